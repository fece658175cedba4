// USB frame path benchmarks, in the steady state.
//
// SessionVsPlainLibusb: 2560x720 16-bit frames (3,686,432 bytes each with the
// trailer) from one emulated camera (umockdev, one forwarded ioctl per URB
// step), read through the USB capture session (callback delivery) and by a
// plain libusb loop with the same transfer sizes (32768-byte transfers and the
// rest), in alternating rounds (session first in even rounds, the plain loop
// first in odd ones). Each round opens the device, reads kWarmupFrames frames,
// then measures the next kWindowFrames: frames per second and CPU time per
// frame of the thread that reads (the session's reading thread, measured in
// its callback; the loop's own thread), and of the whole process (the
// emulation's worker included). The warm-up keeps out of the window what the
// steady state does not have: the session's start delay and start/stop, and
// the first fill of each pool frame (fresh memory, faulted in page by page
// while the emulation writes the frame and zeroed whole by its first return).
// The rate over the warm-up is printed beside the window's for comparison.
// A table of the rounds (with the load average at each round's start) and the
// CPUs the process may run on go to standard output; the counters hold the
// medians and the spread of the session-over-loop ratio.
//
// ReaderCpuPerFrame: CPU time per frame of the frame reader's thread on the
// fake USB bus (no kernel, no emulation; the fake's transfer is itself a copy
// into the frame), against a plain loop of the same transfers on the same fake
// (into one buffer, and into a pool of buffers each zeroed after its read, as
// the reader's pool clears every returned frame) and one memcpy of the frame,
// all as thread CPU time, in alternating rounds; medians.
//
// MemcpyFrame: one memcpy of the frame.
//
// Run pinned to two cores, as the emulated device lives in the same process:
//   taskset -c 6,7 build/release/bench/usb_capture_bench
// The program runs itself again under the umockdev preload library when it
// was started without it.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libCapture/platform/usb_backend.h"
#include "libCapture/session/capture_session.h"
#include "libCapture/usb/usb_channel.h"
#include "libCapture/usb/usb_device.h"
#include "libCapture/video/frame_buffer.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/sim/usbfs/usb_testbed.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo_test::SimUsbDevice;

constexpr int kImage = 1280 * 720 * 2;  // one 1280x720 16-bit eye; the frame is both eyes side by side
constexpr int kFrameBytes = 2 * kImage + 32;
constexpr int kPoolFrames = 4;
constexpr int kWarmupFrames = 2 * kPoolFrames;  // every pool frame filled and returned twice
constexpr int kWindowFrames = 40;
constexpr int kRounds = 7;
constexpr int kFakeWindowFrames = 100;
constexpr int kFakeRounds = 5;

kelvo_test::UsbTestbed* g_testbed = nullptr;

SimUsbDevice::Message Frame(uint32_t stamp) {
  return std::make_shared<const std::vector<uint8_t>>(kelvo_test::MakeUsbFrame(kImage, stamp));
}

// Serves two frames in turn, as fast as the host reads.
void Stream(SimUsbDevice& camera) {
  SimUsbDevice::Message frames[2] = {Frame(1), Frame(2)};
  auto next = std::make_shared<unsigned>(0);
  camera.SetInSource(0x86, [frames, next] { return frames[(*next)++ % 2]; });
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The CPUs this process may run on, as a list ("6,7").
std::string AllowedCpus(int* count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string list;
  *count = 0;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "?";
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!list.empty()) list += ',';
    list += std::to_string(cpu);
    ++*count;
  }
  return list;
}

// Time and CPU times at one frame; taken on the thread that read the frame.
struct Mark {
  Clock::time_point wall;
  double threadCpu = 0;
  double processCpu = 0;
  long faults = 0;  // minor page faults of the process so far
  static Mark Now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Mark{Clock::now(), CpuSeconds(CLOCK_THREAD_CPUTIME_ID), CpuSeconds(CLOCK_PROCESS_CPUTIME_ID),
                usage.ru_minflt};
  }
};

// Reads one frame as the frame reader does: 32768-byte transfers and one of
// the rest. transfer(data, length) tells whether it moved length bytes.
template <typename Transfer>
bool ReadFrameInBlocks(std::vector<uint8_t>& frame, Transfer transfer) {
  for (int offset = 0; offset < kFrameBytes;) {
    const int length = std::min(Kelvo::UsbChannel::kBlockBytes, kFrameBytes - offset);
    if (!transfer(frame.data() + offset, length)) return false;
    offset += length;
  }
  return true;
}

// Marks at the first frame, at the end of the warm-up and at the end of the
// window (frame numbers from 1).
struct Run {
  Mark first, warm, last;
  bool complete = false;

  // Records frame n; true once the window is complete.
  bool Record(int n) {
    if (n == 1) first = Mark::Now();
    if (n == kWarmupFrames) warm = Mark::Now();
    if (n == kWarmupFrames + kWindowFrames) {
      last = Mark::Now();
      complete = true;
    }
    return complete;
  }
  double WarmupFps() const { return complete ? (kWarmupFrames - 1) / Seconds(warm.wall - first.wall) : 0; }
  double Fps() const { return complete ? kWindowFrames / Seconds(last.wall - warm.wall) : 0; }
  double ThreadCpuMsPerFrame() const { return complete ? 1e3 * (last.threadCpu - warm.threadCpu) / kWindowFrames : 0; }
  double WarmupFaultsPerFrame() const {
    return complete ? static_cast<double>(warm.faults - first.faults) / (kWarmupFrames - 1) : 0;
  }
  double FaultsPerFrame() const { return complete ? static_cast<double>(last.faults - warm.faults) / kWindowFrames : 0; }
  double ProcessCpuMsPerFrame() const {
    return complete ? 1e3 * (last.processCpu - warm.processCpu) / kWindowFrames : 0;
  }
};

// Frames through the session, marked in its callback on the reading thread.
Run SessionRun() {
  std::mutex mutex;
  std::condition_variable changed;
  int frames = 0;
  Run run;
  std::unique_ptr<Kelvo::ICaptureSession> session(Kelvo::CreateCaptureSession(1, kImage, 0));
  session->SetUsbIds(0x00F1, 0x04B4);
  session->SetDeviceAddress(nullptr, -1);
  if (session->AddVideoChannel(0x86) != 0 || session->AddControlChannel(0x81, 0, false) != 0) return run;
  session->SetFrameBuffers(kPoolFrames, 0);
  session->SetFrameGeometry(kImage, 0);
  session->SetEventCallback([&](KelvoEvent_t event, bool, Kelvo::VCMFrameBuffer* frame) {
    if (event != EVENT_FRAME || frame == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (!run.complete && run.Record(++frames)) changed.notify_all();
  });
  session->Start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return run.complete; });
  }
  session->Stop();
  std::lock_guard<std::mutex> lock(mutex);
  return run;
}

// The same frames read by a plain libusb loop with the same transfer sizes.
Run PlainLibusbRun() {
  Run run;
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return run;
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F1);
  if (handle != nullptr && libusb_claim_interface(handle, 0) == 0) {
    std::vector<uint8_t> frame(kFrameBytes);
    auto transfer = [&](uint8_t* data, int length) {
      int moved = 0;
      return libusb_bulk_transfer(handle, 0x86, data, length, &moved, 3000) == 0 && moved == length;
    };
    for (int n = 1; ReadFrameInBlocks(frame, transfer) && !run.Record(n); ++n) {
    }
    libusb_release_interface(handle, 0);
  }
  if (handle != nullptr) libusb_close(handle);
  libusb_exit(context);
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

double Min(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double Max(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void SessionVsPlainLibusb(benchmark::State& state) {
  std::shared_ptr<SimUsbDevice> camera = g_testbed->Add();
  Stream(*camera);
  int cpuCount = 0;
  const std::string cpus = AllowedCpus(&cpuCount);
  std::vector<double> sessionFps, plainFps, ratio, sessionCpu, plainCpu, sessionProcessCpu, plainProcessCpu, load;
  for (auto _ : state) {
    std::printf("\nSessionVsPlainLibusb: CPUs %s (%d); warm-up %d frames, window %d frames of %d bytes\n",
                cpus.c_str(), cpuCount, kWarmupFrames, kWindowFrames, kFrameBytes);
    std::printf("%5s %6s | %7s %7s %6s %6s %6s %6s | %7s %7s %6s %6s %6s %6s | %6s\n", "round", "load", "s_fps",
                "s_warm", "s_cpu", "s_proc", "s_pf", "s_pfw", "p_fps", "p_warm", "p_cpu", "p_proc", "p_pf", "p_pfw",
                "ratio");
    for (int round = 0; round < kRounds; ++round) {
      load.push_back(LoadAverage());
      Run session, plain;
      if (round % 2 == 0) {
        session = SessionRun();
        plain = PlainLibusbRun();
      } else {
        plain = PlainLibusbRun();
        session = SessionRun();
      }
      sessionFps.push_back(session.Fps());
      plainFps.push_back(plain.Fps());
      ratio.push_back(plain.Fps() > 0 ? session.Fps() / plain.Fps() : 0);
      sessionCpu.push_back(session.ThreadCpuMsPerFrame());
      plainCpu.push_back(plain.ThreadCpuMsPerFrame());
      sessionProcessCpu.push_back(session.ProcessCpuMsPerFrame());
      plainProcessCpu.push_back(plain.ProcessCpuMsPerFrame());
      std::printf("%5d %6.1f | %7.2f %7.2f %6.2f %6.2f %6.0f %6.0f | %7.2f %7.2f %6.2f %6.2f %6.0f %6.0f | %6.3f\n",
                  round, load.back(), session.Fps(), session.WarmupFps(), session.ThreadCpuMsPerFrame(),
                  session.ProcessCpuMsPerFrame(), session.FaultsPerFrame(), session.WarmupFaultsPerFrame(),
                  plain.Fps(), plain.WarmupFps(), plain.ThreadCpuMsPerFrame(), plain.ProcessCpuMsPerFrame(),
                  plain.FaultsPerFrame(), plain.WarmupFaultsPerFrame(), ratio.back());
    }
    std::printf("s_: session, p_: plain loop; fps: frames per second in the window; warm: over the warm-up; cpu: ms "
                "of the reading thread per frame; proc: ms of the process per frame; pf, pfw: minor page faults of "
                "the process per frame in the window, in the warm-up; ratio: session fps / plain fps\n\n");
    std::fflush(stdout);
  }
  state.counters["session_fps"] = Median(sessionFps);
  state.counters["plain_libusb_fps"] = Median(plainFps);
  state.counters["session_over_plain"] = Median(ratio);
  state.counters["ratio_min"] = Min(ratio);
  state.counters["ratio_max"] = Max(ratio);
  state.counters["session_cpu_ms"] = Median(sessionCpu);
  state.counters["plain_cpu_ms"] = Median(plainCpu);
  state.counters["session_proc_ms"] = Median(sessionProcessCpu);
  state.counters["plain_proc_ms"] = Median(plainProcessCpu);
  state.counters["load"] = Median(load);
  state.counters["cpus"] = cpuCount;
}
BENCHMARK(SessionVsPlainLibusb)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Thread CPU time of the frame reader per frame, marked in its callback.
double ReaderCpuMsPerFrame() {
  Kelvo::UsbDevice device(0x00F1, 0x04B4);
  if (device.Open(0) != 0) return 0;
  Kelvo::UsbTransport transport(&device);
  transport.SetEndpoint(0x86);
  Kelvo::UsbChannel::SetFramePoolSize(kPoolFrames);
  Kelvo::UsbChannel channel(kImage);
  Kelvo::UsbChannel::SetFramePoolSize(Kelvo::UsbChannel::kDefaultPoolSize);
  channel.SetTransport(&transport);
  std::mutex mutex;
  std::condition_variable changed;
  int frames = 0;
  double start = 0;
  double cpu = 0;
  channel.SetEventCallback([&](KelvoEvent_t event, bool, Kelvo::VCMFrameBuffer* frame) {
    if (event != EVENT_FRAME || frame == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    if (frames == kWarmupFrames) start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    if (frames == kWarmupFrames + kFakeWindowFrames) {
      cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
      changed.notify_all();
    }
  });
  channel.Start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return frames >= kWarmupFrames + kFakeWindowFrames; });
  }
  channel.Stop();
  return 1e3 * cpu / kFakeWindowFrames;
}

// Thread CPU time per frame of the same transfers made straight on the fake
// backend: into one buffer, or (zeroing) into kPoolFrames buffers in turn,
// each zeroed after its read as the reader's pool does with a returned frame.
double PlainFakeCpuMsPerFrame(bool zeroing) {
  std::unique_ptr<Kelvo::IUsbBackend> kit = Kelvo::CreateUsbBackend(0x00F1, 0x04B4);
  if (!kit || !kit->Open(0)) return 0;
  std::vector<std::vector<uint8_t>> frames(zeroing ? kPoolFrames : 1, std::vector<uint8_t>(kFrameBytes));
  auto transfer = [&](uint8_t* data, int length) {
    int moved = 0;
    return kit->BulkTransfer(0x86, data, length, 3000, &moved) == Kelvo::kUsbOk && moved == length;
  };
  auto readFrame = [&](int n) {
    std::vector<uint8_t>& frame = frames[static_cast<size_t>(n) % frames.size()];
    if (!ReadFrameInBlocks(frame, transfer)) return false;
    if (zeroing) std::memset(frame.data(), 0, frame.size());
    benchmark::DoNotOptimize(frame.data());
    return true;
  };
  for (int n = 0; n < kWarmupFrames; ++n) {
    if (!readFrame(n)) return 0;
  }
  const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int n = 0; n < kFakeWindowFrames; ++n) {
    if (!readFrame(n)) return 0;
  }
  const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
  kit->Close();
  return 1e3 * cpu / kFakeWindowFrames;
}

// Thread CPU time of one memcpy of the frame.
double MemcpyCpuMsPerFrame() {
  std::vector<uint8_t> from(kFrameBytes, 0x5A);
  std::vector<uint8_t> to(kFrameBytes, 0);
  for (int n = 0; n < kWarmupFrames; ++n) std::memcpy(to.data(), from.data(), from.size());
  const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int n = 0; n < kFakeWindowFrames; ++n) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  return 1e3 * (CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start) / kFakeWindowFrames;
}

void ReaderCpuPerFrame(benchmark::State& state) {
  kelvo_test::ScopedFakeUsb usb;
  std::shared_ptr<SimUsbDevice> camera = usb.bus().Add();
  Stream(*camera);
  std::vector<double> reader, plain, zeroing, memcpyMs, load;
  for (auto _ : state) {
    std::printf("\nReaderCpuPerFrame (fake bus): thread CPU ms per frame, %d frames a round\n", kFakeWindowFrames);
    std::printf("%5s %6s | %8s %8s %8s %8s | %8s %8s\n", "round", "load", "reader", "plain", "zeroing", "memcpy",
                "r/memcpy", "r/zero");
    for (int round = 0; round < kFakeRounds; ++round) {
      load.push_back(LoadAverage());
      reader.push_back(ReaderCpuMsPerFrame());
      plain.push_back(PlainFakeCpuMsPerFrame(false));
      zeroing.push_back(PlainFakeCpuMsPerFrame(true));
      memcpyMs.push_back(MemcpyCpuMsPerFrame());
      std::printf("%5d %6.1f | %8.3f %8.3f %8.3f %8.3f | %8.2f %8.2f\n", round, load.back(), reader.back(),
                  plain.back(), zeroing.back(), memcpyMs.back(), reader.back() / memcpyMs.back(),
                  reader.back() / zeroing.back());
    }
    std::printf("reader: the frame reader's thread; plain: the same transfers in a loop into one buffer; zeroing: "
                "into %d buffers in turn, each zeroed after its read; memcpy: one copy of the frame\n\n",
                kPoolFrames);
    std::fflush(stdout);
  }
  const double memcpyMedian = Median(memcpyMs);
  state.counters["reader_cpu_ms"] = Median(reader);
  state.counters["plain_cpu_ms"] = Median(plain);
  state.counters["zeroing_cpu_ms"] = Median(zeroing);
  state.counters["memcpy_ms"] = memcpyMedian;
  state.counters["reader_over_memcpy"] = memcpyMedian > 0 ? Median(reader) / memcpyMedian : 0;
  state.counters["plain_over_memcpy"] = memcpyMedian > 0 ? Median(plain) / memcpyMedian : 0;
  state.counters["reader_over_zeroing"] = Median(zeroing) > 0 ? Median(reader) / Median(zeroing) : 0;
  state.counters["load"] = Median(load);
}
BENCHMARK(ReaderCpuPerFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void MemcpyFrame(benchmark::State& state) {
  std::vector<uint8_t> from(kFrameBytes, 0x5A);
  std::vector<uint8_t> to(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kFrameBytes});
}
BENCHMARK(MemcpyFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!kelvo_test::UsbTestbed::InMockEnvironment()) {
    // Again, under the preload library that makes the emulated camera visible.
    const char* preload = std::getenv("LD_PRELOAD");
    const std::string value = std::string("libumockdev-preload.so.0") + (preload ? std::string(":") + preload : "");
    setenv("LD_PRELOAD", value.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("execv");
    return 1;
  }
  prctl(PR_SET_TIMERSLACK, 1);
  benchmark::Initialize(&argc, argv);
  {
    kelvo_test::UsbTestbed testbed;
    g_testbed = &testbed;
    benchmark::RunSpecifiedBenchmarks();
    g_testbed = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
