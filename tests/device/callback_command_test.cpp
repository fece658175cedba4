// Commands from inside the host's callback while another host thread stops or
// reconfigures the capture session, for each device kind against its
// simulated device: the Ethernet stereo camera and the Ethernet laser device
// over real sockets (in a namespace of their own at 10.77.0.2, joined to this
// process's private namespace by a veth pair), the USB stereo camera on the
// fake USB bus.
//
// The host thread holds the command mutex while it stops the session and joins
// the thread that runs the callback (or waits for the jitter lock that thread
// holds there); a command waiting for that mutex on the callback's thread must
// give up instead of waiting for ever.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "device/ethernet/ethernet_interface.h"
#include "device/usb/usb_interface.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_laser.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/sim/usb/sim_usb_camera.h"
#include "tests/support/netns.h"
#include "utility/byte_order.h"

namespace Kelvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 64;
constexpr int kHeight = 32;
constexpr char kHostIp[] = "10.77.0.1";
constexpr char kDeviceIp[] = "10.77.0.2";
constexpr int kWaitMs = 10000;
// The host thread's operations: at most this many, for at most this long.
constexpr int kRounds = 20;
constexpr auto kRunFor = std::chrono::seconds(3);
// A host thread still busy this long after its last round waits for the
// callback's thread, which waits for it.
constexpr auto kDeadline = std::chrono::seconds(30);

// Issues a command on every frame it is handed and records what it returned.
struct CommandingHost {
  std::atomic<IKelvoCamera*> camera{nullptr};
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;  // frames whose callback has begun
  int frames = 0;   // frames whose callback has issued its command
  std::map<int, int> commandResults;  // result -> how often

  // Runs on: the session's thread that delivers frames (video channel worker,
  // USB reading thread).
  static void Callback(KelvoEvent_t event, bool, void* data, int64_t, uint64_t index, void* user) {
    auto* self = static_cast<CommandingHost*>(user);
    if (event != EVENT_FRAME || data == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->entered;
    }
    self->changed.notify_all();
    IKelvoCamera* camera = self->camera.load();
    camera->ReleaseImageBuffer(index);
    // Some work with the frame first: a host operation started on this
    // frame's arrival takes the command mutex meanwhile, and the command below
    // waits for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int result = camera->SetTimer();  // takes the command mutex
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->frames;
      ++self->commandResults[result];
    }
    self->changed.notify_all();
  }
  int Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  bool WaitForFrames(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return frames >= count; });
  }
  // Waits up to timeoutMs for the callback of a frame after the ones begun so
  // far to begin; false when none did.
  bool WaitForNextCallback(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    const int seen = entered;
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return entered > seen; });
  }
};

// One device kind opened at its simulated device. The device object goes
// first (it still speaks to the device as it is deleted).
struct Rig {
  std::unique_ptr<sim::SimCamera> camera;
  std::unique_ptr<sim::SimLaser> laser;
  std::unique_ptr<kelvo_test::ScopedFakeUsb> usb;
  std::unique_ptr<kelvo_test::SimUsbCamera> usbCamera;
  std::unique_ptr<IKelvoCamera> device;
};

// Opens the kind into *rig; the result of its InitDevice.
using Opener = std::function<int(kelvo_test::NetNamespace* ns, Rig* rig)>;

int OpenEthernetCamera(kelvo_test::NetNamespace* ns, Rig* rig) {
  sim::SimCameraConfig config;
  config.bindIp = kDeviceIp;
  config.hostIp = kHostIp;
  config.width = kWidth;
  config.height = kHeight;
  config.framesPerSecond = 400;
  rig->camera = ns->Run([&] { return sim::SimCamera::Create(config); });
  if (!rig->camera) return ERRCODE_FAILED;
  rig->device = std::make_unique<EthernetInterface>(sim::kFactoryDeviceId.data());
  return rig->device->InitDevice(kWidth, kHeight, OUTPUT_RAW, 0, kDeviceIp);
}

int OpenEthernetLaser(kelvo_test::NetNamespace* ns, Rig* rig) {
  sim::SimLaserConfig config;
  config.bindIp = kDeviceIp;
  config.hostIp = kHostIp;
  config.width = kWidth;
  config.height = kHeight;
  rig->laser = ns->Run([&] { return sim::SimLaser::Create(config); });
  if (!rig->laser) return ERRCODE_FAILED;
  rig->device = std::make_unique<EthLaserInterface>(sim::kFactoryDeviceId.data());
  return rig->device->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 5, kDeviceIp);
}

int OpenUsbCamera(kelvo_test::NetNamespace*, Rig* rig) {
  rig->usb = std::make_unique<kelvo_test::ScopedFakeUsb>();
  kelvo_test::SimUsbCameraConfig config;
  config.width = kWidth;
  config.height = kHeight;
  rig->usbCamera = std::make_unique<kelvo_test::SimUsbCamera>(rig->usb->bus().Add(), config);
  const uint8_t id[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
  rig->device = std::make_unique<UsbInterface>(id);
  return rig->device->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr);
}

// Runs `operation` on a thread of its own, kRounds times or for kRunFor,
// whichever ends first, each time as soon as a frame's callback has begun
// (or after a second without one), and returns how often each result came
// and, in *overlaps, how many operations started while a callback was under
// way. A thread that has not finished by kDeadline is deadlocked: the process
// reports it and ends (a hung test would only show as a timeout).
std::map<int, int> RunOnHostThreadOrDie(CommandingHost* host, const std::function<int()>& operation,
                                        const std::string& what, int* overlaps) {
  auto rounds = std::async(std::launch::async, [&] {
    std::map<int, int> results;
    int started = 0;
    const Clock::time_point end = Clock::now() + kRunFor;
    for (int i = 0; i < kRounds && Clock::now() < end; ++i) {
      if (host->WaitForNextCallback(1000)) ++started;
      ++results[operation()];
    }
    *overlaps = started;
    return results;
  });
  if (rounds.wait_for(kRunFor + kDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return: the host thread and the callback's commands wait for each other\n",
                 what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return rounds.get();
}

// A network namespace of its own for the simulated device at kDeviceIp,
// joined to this process's namespace (kHostIp) by a veth pair with the given
// end names; null when it cannot be made.
std::unique_ptr<kelvo_test::NetNamespace> DeviceNamespace(const char* hostEnd, const char* deviceEnd) {
  auto ns = kelvo_test::NetNamespace::Create();
  if (ns && !kelvo_test::CreateVethPair(hostEnd, "10.77.0.1/24", deviceEnd, "10.77.0.2/24", ns.get())) ns.reset();
  return ns;
}

TEST(CallbackCommand, CommandsFromTheCallbackEndWhileAHostThreadStopsTheSession) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto ns = DeviceNamespace("kch0", "kcd0");
  ASSERT_NE(ns, nullptr);

  const uint16_t value = 1;
  struct Case {
    const char* kind;
    Opener open;
    const char* operation;
    std::function<int(IKelvoCamera*)> run;
  };
  const auto resetRegions = [](IKelvoCamera* d) { return d->ResetValidROI(0, 0, 0, 0, kWidth, kHeight); };
  const auto setCameraItem = [&](IKelvoCamera* d) { return d->SetCamera(32, &value, 2); };
  const Case cases[] = {
      // Stops the session (joins the video channel worker) and starts it again.
      {"Ethernet stereo camera", OpenEthernetCamera, "ResetValidROI", resetRegions},
      // Starts the running stream again, flushing the jitter buffer whose
      // lock the worker holds around the callback.
      {"Ethernet stereo camera", OpenEthernetCamera, "EnableStream(true)",
       [](IKelvoCamera* d) { return d->EnableStream(true); }},
      {"Ethernet laser device", OpenEthernetLaser, "SetLaserDebugMode",
       [](IKelvoCamera* d) { return d->SetLaserDebugMode(true, 8, 0); }},
      {"Ethernet laser device", OpenEthernetLaser, "ResetValidROI", resetRegions},
      // Every command that pauses the stream stops the reading thread.
      {"USB stereo camera", OpenUsbCamera, "SetCamera", setCameraItem},
      {"USB stereo camera", OpenUsbCamera, "ResetValidROI", resetRegions},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.kind) + ", " + c.operation + " on a host thread";
    SCOPED_TRACE(what);
    CommandingHost host;  // outlives the device, whose threads call into it
    Rig rig;
    ASSERT_EQ(c.open(ns.get(), &rig), 0);
    IKelvoCamera* device = rig.device.get();
    host.camera = device;
    ASSERT_EQ(device->RegisterEventCallback(true, &CommandingHost::Callback, &host), 0);
    ASSERT_EQ(device->EnableStream(true), 0);
    ASSERT_TRUE(host.WaitForFrames(3)) << "no delivery";

    int overlaps = 0;
    const std::map<int, int> hostResults =
        RunOnHostThreadOrDie(&host, [&] { return c.run(device); }, what, &overlaps);
    EXPECT_EQ(hostResults.size(), 1u);
    EXPECT_EQ(hostResults.begin()->first, 0) << "the host operation failed";
    EXPECT_GT(overlaps, 0) << "no operation met a callback under way";
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      for (const auto& [result, count] : host.commandResults) {
        EXPECT_TRUE(result == 0 || result == ERRCODE_DEVICE_BUSY) << count << " commands returned " << result;
      }
    }
    // Delivery goes on, and so do the callback's commands.
    const int framesAfter = host.Frames();
    ASSERT_TRUE(host.WaitForFrames(framesAfter + 3)) << "delivery ended";
    ASSERT_EQ(device->EnableStream(false), 0);
  }
}

// A notification's callback issues a command while a host thread's command
// of the same device waits for its acknowledgement: the camera notifies, then
// acknowledges the host's command. The callback's command waits for the
// command mutex the host thread holds; the host's acknowledgement must reach
// it meanwhile, and the callback's command then runs and is answered too.
TEST(CallbackCommand, HostCommandIsAnsweredWhileTheNotifyCallbackCommands) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto ns = DeviceNamespace("kna0", "knd0");
  ASSERT_NE(ns, nullptr);
  constexpr uint16_t kSetTimer = 29;
  struct Host {
    IKelvoCamera* device = nullptr;
    std::promise<int> result;  // of the callback's command
    std::atomic<bool> done{false};
  } host;  // outlives the device, whose threads call into it
  Rig rig;
  ASSERT_EQ(OpenEthernetCamera(ns.get(), &rig), 0);
  sim::SimCamera* camera = rig.camera.get();
  // The first SetTimer is notified before it is acknowledged.
  camera->SetAckModeFor(kSetTimer, sim::SimAckMode::kSilent);
  auto notified = std::make_shared<std::atomic<bool>>(false);
  camera->SetCommandObserver([camera, notified](const sim::SimCommand& command) {
    if (command.code != kSetTimer) return;
    if (!notified->exchange(true)) camera->SendNotification();
    uint8_t ack[2];
    StoreBe16(ack, kSetTimer);
    camera->SendReply(sim::kReplyAck, ack);
  });
  host.device = rig.device.get();
  const KelvoEventCallback callback = [](KelvoEvent_t event, bool, void* data, int64_t, uint64_t index, void* user) {
    auto* self = static_cast<Host*>(user);
    if (event == EVENT_FRAME && data != nullptr) self->device->ReleaseImageBuffer(index);
    if (event != EVENT_DEVICE_NOTIFY || self->done.exchange(true)) return;
    self->result.set_value(self->device->SetTimer());
  };
  ASSERT_EQ(rig.device->RegisterEventCallback(true, callback, &host), 0);
  std::future<int> fromCallback = host.result.get_future();
  // Events reach the host while the stream runs.
  ASSERT_EQ(rig.device->EnableStream(true), 0);

  EXPECT_EQ(rig.device->SetTimer(), 0) << "the acknowledgement waited behind the callback";
  ASSERT_EQ(fromCallback.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fromCallback.get(), 0);
  camera->SetCommandObserver(nullptr);
  EXPECT_EQ(rig.device->EnableStream(false), 0);
}

}  // namespace
}  // namespace Kelvo
