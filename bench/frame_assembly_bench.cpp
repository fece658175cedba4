// Frame assembly throughput: the datagrams of a 2 x 1280 x 720 8-bit stereo
// stream (1460-byte payloads, 8-byte trailers) through trailer parsing, the
// video receiver and the jitter buffer, beside a plain memcpy of the same
// payload bytes into a frame. The assembly benchmarks also count heap
// allocations inside the timed loop (allocs_per_frame): once the pool is
// warm, assembling a frame must not allocate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "libCapture/video/video_packet_reader.h"
#include "libCapture/video/video_receiver.h"
#include "tests/sim/video_datagram_builder.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Counting replacements of the global allocation functions (this program
// only). They pair malloc with free; the compiler cannot see that pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace Kelvo;

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kPacketSize = 1460;
constexpr int kTrailerType = 2;

struct StereoStream {
  StereoStream()
      : options(sim::MakeStreamOptions(kWidth * kHeight, kPacketSize, 2, kTrailerType)),
        builder(options),
        content(sim::PatternFrame(options.frameBytes, 1)),
        datagrams(builder.Frame(content, {.frameId = 0})) {
    for (const auto& d : datagrams) payloadBytes += d.size() - sim::TrailerBytes(kTrailerType);
  }
  sim::VideoDatagramBuilder::Options options;
  sim::VideoDatagramBuilder builder;
  std::vector<uint8_t> content;
  std::vector<std::vector<uint8_t>> datagrams;
  size_t payloadBytes = 0;
};

// Feeds every datagram of the stream, as frame k, through the trailer parser
// and the receiver, in the order the camera sends them.
void FeedFrame(StereoStream& stream, VideoReceiver& receiver, uint32_t k) {
  const int ppf = stream.options.stream.packetsPerFrame;
  for (auto& d : stream.datagrams) {
    d.back() = static_cast<uint8_t>(k);  // the trailer's frame id
    ReceivedPacket packet(ppf);
    packet.ParseTrailer(d.data(), d.size(), kTrailerType);
    VideoPacketHeader header = InitVideoPacketHeader();
    packet.GetHeader(&header);
    header.frameType = 3;
    receiver.InsertPacket(d.data(), packet.PayloadLength(), &header, false);
  }
}

void Configure(StereoStream& stream, VideoReceiver& receiver) {
  receiver.SetReceiverMode(3);
  receiver.SetFrameGeometry(kPacketSize, stream.options.stream);
  receiver.SetPacketsPerFrame(stream.options.stream.packetsPerFrame);
  receiver.SetFramePool(8, static_cast<int>(stream.options.frameBytes));
}

// Frames fed before timing starts: every pool frame the stream uses has its
// block allocated and touched, as in a stream that has been running.
constexpr uint32_t kWarmUpFrames = 16;

// One iteration = one whole frame: every datagram parsed and inserted; the
// frame is delivered to the event callback and goes back to the pool.
void BM_AssembleFrameCallback(benchmark::State& state) {
  StereoStream stream;
  VideoReceiver receiver;
  Configure(stream, receiver);
  int64_t frames = 0;
  receiver.SetEventCallback([&frames](KelvoEvent_t e, bool, VCMFrameBuffer*) { frames += e == EVENT_FRAME; });
  receiver.Reset();
  uint32_t k = 0;
  for (; k < kWarmUpFrames; ++k) FeedFrame(stream, receiver, k);
  frames = 0;
  const uint64_t allocationsBefore = g_allocations.load();
  for (auto _ : state) FeedFrame(stream, receiver, k++);
  const uint64_t allocations = g_allocations.load() - allocationsBefore;
  if (frames != static_cast<int64_t>(state.iterations())) state.SkipWithError("frames were not delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.payloadBytes));
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  receiver.SetEventCallback(nullptr);
}
BENCHMARK(BM_AssembleFrameCallback)->Unit(benchmark::kMicrosecond);

// As above, with the frame grabbed and released by the consumer instead.
void BM_AssembleFrameGrab(benchmark::State& state) {
  StereoStream stream;
  VideoReceiver receiver;
  Configure(stream, receiver);
  receiver.Reset();
  uint32_t k = 0;
  for (; k < kWarmUpFrames; ++k) {
    FeedFrame(stream, receiver, k);
    receiver.ReleaseFrame(receiver.GetFrame(0));
  }
  const uint64_t allocationsBefore = g_allocations.load();
  for (auto _ : state) {
    FeedFrame(stream, receiver, k++);
    VCMFrameBuffer* frame = receiver.GetFrame(0);
    if (frame == nullptr) {
      state.SkipWithError("no frame");
      break;
    }
    receiver.ReleaseFrame(frame);
  }
  const uint64_t allocations = g_allocations.load() - allocationsBefore;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.payloadBytes));
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AssembleFrameGrab)->Unit(benchmark::kMicrosecond);

// The floor: copying the same payload bytes, datagram by datagram, to their
// places in a frame.
void BM_MemcpyPayloads(benchmark::State& state) {
  StereoStream stream;
  std::vector<uint8_t> frame(stream.options.frameBytes + kPacketSize);
  const size_t T = sim::TrailerBytes(kTrailerType);
  for (auto _ : state) {
    int i = 0;
    for (const auto& d : stream.datagrams) {
      const auto slot = stream.builder.Slot(i++);
      std::memcpy(frame.data() + slot.offset, d.data(), d.size() - T);
    }
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.payloadBytes));
}
BENCHMARK(BM_MemcpyPayloads)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
