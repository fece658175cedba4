// USB frame path benchmarks.
//
// SessionVsPlainLibusb: frames per second of 2560x720 16-bit frames (3,686,432
// bytes each with the trailer) through the USB capture session (callback
// delivery) against a plain libusb loop reading the same frames with the same
// transfer sizes (32768-byte transfers and the rest), both from the same
// emulated camera in the same run, in alternating rounds. The emulation
// (umockdev, one forwarded ioctl per URB step) bounds both; the ratio shows
// what the session adds on top of libusb.
//
// ReaderCpuPerFrame / MemcpyFrame: CPU time per frame of the frame reader on
// the fake USB bus (no kernel, no emulation; the fake's transfer is itself a
// copy of the frame) against one memcpy of the frame.
//
// The program runs itself again under the umockdev preload library when it
// was started without it.
#include <benchmark/benchmark.h>
#include <libusb.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
constexpr int kFramesPerRound = 8;
constexpr int kRounds = 3;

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

// Frames through the session: the time from its first frame to its
// kFramesPerRound-th next one.
double SessionFps() {
  std::mutex mutex;
  std::condition_variable changed;
  int frames = 0;
  Clock::time_point first;
  Clock::time_point last;
  std::unique_ptr<Kelvo::ICaptureSession> session(Kelvo::CreateCaptureSession(1, kImage, 0));
  session->SetUsbIds(0x00F1, 0x04B4);
  session->SetDeviceAddress(nullptr, -1);
  if (session->AddVideoChannel(0x86) != 0 || session->AddControlChannel(0x81, 0, false) != 0) return 0;
  session->SetFrameBuffers(4, 0);
  session->SetFrameGeometry(kImage, 0);
  session->SetEventCallback([&](KelvoEvent_t event, bool, Kelvo::VCMFrameBuffer* frame) {
    if (event != EVENT_FRAME || frame == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (frames == 0) first = Clock::now();
    last = Clock::now();
    ++frames;
    changed.notify_all();
  });
  session->Start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(120), [&] { return frames > kFramesPerRound; });
  }
  session->Stop();
  std::lock_guard<std::mutex> lock(mutex);
  return frames > 1 ? (frames - 1) / Seconds(last - first) : 0;
}

// The same frames read by a plain libusb loop with the same transfer sizes.
double PlainLibusbFps() {
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return 0;
  double fps = 0;
  libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x04B4, 0x00F1);
  if (handle != nullptr && libusb_claim_interface(handle, 0) == 0) {
    std::vector<uint8_t> frame(kFrameBytes);
    auto readFrame = [&] {
      for (int offset = 0; offset < kFrameBytes;) {
        const int length = std::min(Kelvo::UsbChannel::kBlockBytes, kFrameBytes - offset);
        int moved = 0;
        if (libusb_bulk_transfer(handle, 0x86, frame.data() + offset, length, &moved, 3000) != 0 || moved != length) {
          return false;
        }
        offset += length;
      }
      return true;
    };
    bool ok = readFrame();
    const auto start = Clock::now();
    for (int i = 0; ok && i < kFramesPerRound; ++i) ok = readFrame();
    if (ok) fps = kFramesPerRound / Seconds(Clock::now() - start);
    libusb_release_interface(handle, 0);
  }
  if (handle != nullptr) libusb_close(handle);
  libusb_exit(context);
  return fps;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void SessionVsPlainLibusb(benchmark::State& state) {
  std::shared_ptr<SimUsbDevice> camera = g_testbed->Add();
  Stream(*camera);
  std::vector<double> session, plain, ratio;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      session.push_back(SessionFps());
      plain.push_back(PlainLibusbFps());
      ratio.push_back(plain.back() > 0 ? session.back() / plain.back() : 0);
    }
  }
  state.counters["session_fps"] = Median(session);
  state.counters["plain_libusb_fps"] = Median(plain);
  state.counters["session_over_plain"] = Median(ratio);
  state.counters["frame_MB"] = kFrameBytes / 1e6;
}
BENCHMARK(SessionVsPlainLibusb)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// CPU time of the whole process (the reading thread does the work; this
// thread sleeps on a condition variable) per frame delivered.
void ReaderCpuPerFrame(benchmark::State& state) {
  kelvo_test::ScopedFakeUsb usb;
  std::shared_ptr<SimUsbDevice> camera = usb.bus().Add();
  Stream(*camera);
  Kelvo::UsbDevice device(0x00F1, 0x04B4);
  device.Open(0);
  Kelvo::UsbTransport transport(&device);
  transport.SetEndpoint(0x86);
  Kelvo::UsbChannel::SetFramePoolSize(4);
  Kelvo::UsbChannel channel(kImage);
  Kelvo::UsbChannel::SetFramePoolSize(Kelvo::UsbChannel::kDefaultPoolSize);
  channel.SetTransport(&transport);
  std::mutex mutex;
  std::condition_variable changed;
  int64_t frames = 0;
  channel.SetEventCallback([&](KelvoEvent_t event, bool, Kelvo::VCMFrameBuffer* frame) {
    if (event != EVENT_FRAME || frame == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++frames;
    changed.notify_all();
  });
  channel.Start();
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return frames > 0; });
  }
  for (auto _ : state) {
    const double cpu = ProcessCpuSeconds();
    int64_t target = 0;
    {
      std::unique_lock<std::mutex> lock(mutex);
      target = frames + 10;
      changed.wait(lock, [&] { return frames >= target; });
    }
    state.SetIterationTime((ProcessCpuSeconds() - cpu) / 10);
  }
  channel.Stop();
  state.SetBytesProcessed(state.iterations() * int64_t{kFrameBytes});
}
BENCHMARK(ReaderCpuPerFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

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
