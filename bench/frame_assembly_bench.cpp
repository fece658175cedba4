// Frame assembly throughput: the datagrams of a 2 x 1280 x 720 8-bit stereo
// stream (1460-byte payloads, 8-byte trailers) through trailer parsing, the
// video receiver and the jitter buffer, beside a plain memcpy of the same
// payload bytes into a frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "libCapture/video_packet_reader.h"
#include "libCapture/video_receiver.h"
#include "tests/sim/video_datagram_builder.h"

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
  // Gives every datagram the frame id of frame k (the trailer's last byte).
  void SetFrameId(uint32_t k) {
    for (auto& d : datagrams) d.back() = static_cast<uint8_t>(k);
  }
  sim::VideoDatagramBuilder::Options options;
  sim::VideoDatagramBuilder builder;
  std::vector<uint8_t> content;
  std::vector<std::vector<uint8_t>> datagrams;
  size_t payloadBytes = 0;
};

// One iteration = one whole frame: every datagram parsed and inserted; the
// frame is delivered to the event callback and goes back to the pool.
void BM_AssembleFrameCallback(benchmark::State& state) {
  StereoStream stream;
  VideoReceiver receiver;
  receiver.SetReceiverMode(3);
  receiver.SetFrameGeometry(kPacketSize, stream.options.stream);
  receiver.SetPacketsPerFrame(stream.options.stream.packetsPerFrame);
  receiver.SetFramePool(8, static_cast<int>(stream.options.frameBytes));
  int64_t frames = 0;
  receiver.SetEventCallback([&frames](KelvoEvent_t e, bool, VCMFrameBuffer*) { frames += e == EVENT_FRAME; });
  receiver.Reset();
  const int ppf = stream.options.stream.packetsPerFrame;
  uint32_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stream.SetFrameId(k++);
    state.ResumeTiming();
    for (const auto& d : stream.datagrams) {
      ReceivedPacket packet(ppf);
      packet.ParseTrailer(d.data(), d.size(), kTrailerType);
      VideoPacketHeader header = InitVideoPacketHeader();
      packet.GetHeader(&header);
      header.frameType = 3;
      receiver.InsertPacket(d.data(), packet.PayloadLength(), &header, false);
    }
  }
  if (frames != static_cast<int64_t>(state.iterations())) state.SkipWithError("frames were not delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.payloadBytes));
  receiver.SetEventCallback(nullptr);
}
BENCHMARK(BM_AssembleFrameCallback)->Unit(benchmark::kMicrosecond);

// As above, with the frame grabbed and released by the consumer instead.
void BM_AssembleFrameGrab(benchmark::State& state) {
  StereoStream stream;
  VideoReceiver receiver;
  receiver.SetReceiverMode(3);
  receiver.SetFrameGeometry(kPacketSize, stream.options.stream);
  receiver.SetPacketsPerFrame(stream.options.stream.packetsPerFrame);
  receiver.SetFramePool(8, static_cast<int>(stream.options.frameBytes));
  receiver.Reset();
  const int ppf = stream.options.stream.packetsPerFrame;
  uint32_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stream.SetFrameId(k++);
    state.ResumeTiming();
    for (const auto& d : stream.datagrams) {
      ReceivedPacket packet(ppf);
      packet.ParseTrailer(d.data(), d.size(), kTrailerType);
      VideoPacketHeader header = InitVideoPacketHeader();
      packet.GetHeader(&header);
      header.frameType = 3;
      receiver.InsertPacket(d.data(), packet.PayloadLength(), &header, false);
    }
    VCMFrameBuffer* frame = receiver.GetFrame(0);
    if (frame == nullptr) {
      state.SkipWithError("no frame");
      break;
    }
    receiver.ReleaseFrame(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.payloadBytes));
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
