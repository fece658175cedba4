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
#include <utility>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "device/ethernet/ethernet_interface.h"
#include "device/usb/usb_interface.h"
#include "device/usb/usb_laser_interface.h"
#include "libCapture/usb/usb_channel.h"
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

// A USB kind, not yet open, beside its simulated device on the fake USB bus.
template <typename Kind>
IKelvoCamera* MakeUsbKind(bool laser, Rig* rig) {
  rig->usb = std::make_unique<kelvo_test::ScopedFakeUsb>();
  kelvo_test::SimUsbCameraConfig config;
  config.laser = laser;
  config.width = kWidth;
  config.height = kHeight;
  rig->usbCamera = std::make_unique<kelvo_test::SimUsbCamera>(rig->usb->bus().Add(), config);
  const uint8_t id[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
  rig->device = std::make_unique<Kind>(id);
  return rig->device.get();
}

int OpenUsbCamera(kelvo_test::NetNamespace*, Rig* rig) {
  return MakeUsbKind<UsbInterface>(false, rig)->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr);
}

int OpenUsbLaser(kelvo_test::NetNamespace*, Rig* rig) {
  return MakeUsbKind<UsbLaserInterface>(true, rig)->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr);
}

// The USB laser device listed, not opened: a callback can be registered on
// the listing's session before the first InitDevice.
int ListUsbLaser(kelvo_test::NetNamespace*, Rig* rig) {
  std::vector<uint8_t> list(4 + sizeof(SDnKelvoDeviceInfo), 0);
  return MakeUsbKind<UsbLaserInterface>(true, rig)->EnumDevices(list.data());
}

// Opens the kind again as its opener did.
int OpenAgain(IKelvoCamera* device) {
  if (dynamic_cast<UsbLaserInterface*>(device) != nullptr) return device->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr);
  if (dynamic_cast<UsbInterface*>(device) != nullptr) return device->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr);
  if (dynamic_cast<EthLaserInterface*>(device) != nullptr) {
    return device->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 5, kDeviceIp);
  }
  return device->InitDevice(kWidth, kHeight, OUTPUT_RAW, 0, kDeviceIp);
}

// Runs `call` on a thread of its own and returns its result; a call still
// running after kDeadline waits for a callback that waits for it: the process
// reports it and ends (a hung test would only show as a timeout).
int CallOrDie(const std::function<int()>& call, const std::string& what) {
  auto result = std::async(std::launch::async, call);
  if (result.wait_for(kDeadline) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return: it waits for the callback's command, which waits for it\n",
                 what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  return result.get();
}

// Sends a command (SetTimer, or `command` when set) from the callback on
// every event but frames, and records what it returned and how long it took;
// frames are given back and counted.
struct EventCommandingHost {
  struct Outcome {
    KelvoEvent_t event;
    int result;
    Clock::duration took;
  };
  std::atomic<IKelvoCamera*> camera{nullptr};
  std::function<int(IKelvoCamera*)> command;  // set before the callback is registered
  std::mutex mutex;
  std::condition_variable changed;
  int frames = 0;
  std::vector<Outcome> outcomes;

  static void Callback(KelvoEvent_t event, bool, void* data, int64_t, uint64_t index, void* user) {
    auto* self = static_cast<EventCommandingHost*>(user);
    IKelvoCamera* camera = self->camera.load();
    if (event == EVENT_FRAME) {
      if (data != nullptr) camera->ReleaseImageBuffer(index);
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->frames;
      }
      self->changed.notify_all();
      return;
    }
    const Clock::time_point start = Clock::now();
    const int result = self->command ? self->command(camera) : camera->SetTimer();
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->outcomes.push_back(Outcome{event, result, Clock::now() - start});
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
  std::vector<Outcome> TakeOutcomes() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(outcomes, {});
  }
  // Opens the kind into *rig for this host, its callback registered when
  // push is true; false (with a failed assertion) when that did not work.
  bool Open(const Opener& open, kelvo_test::NetNamespace* ns, Rig* rig, bool push) {
    const int opened = open(ns, rig);
    EXPECT_EQ(opened, 0);
    if (opened != 0) return false;
    camera = rig->device.get();
    const int registered = push ? rig->device->RegisterEventCallback(true, &EventCommandingHost::Callback, this) : 0;
    EXPECT_EQ(registered, 0);
    return registered == 0;
  }
};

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

// Every host call that raises EVENT_STARTED or EVENT_STOPPED, on every kind,
// with a callback that sends a command on each: the call returns, the command
// runs or is refused with ERRCODE_DEVICE_BUSY at once (or finds the session
// closed), and frames reach the callback afterwards. Which events a call
// raises, and what the command gets on each, is part of the table: a row
// whose event never came would test nothing.
TEST(CallbackCommand, CommandsOnStartedAndStoppedNeverHoldUpTheHostCallThatRaisedThem) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto ns = DeviceNamespace("ksh0", "ksd0");
  ASSERT_NE(ns, nullptr);
  constexpr int kNotRaised = 1;  // no event of this kind reaches the callback
  constexpr int kBusy = ERRCODE_DEVICE_BUSY;
  constexpr int kClosed = ERRCODE_NOT_INITIALIZED;
  using Call = std::function<int(IKelvoCamera*)>;
  const Call initAgain = [](IKelvoCamera* d) { return OpenAgain(d); };
  const Call streamOn = [](IKelvoCamera* d) { return d->EnableStream(true); };
  const Call streamOff = [](IKelvoCamera* d) { return d->EnableStream(false); };
  const Call resetRegions = [](IKelvoCamera* d) { return d->ResetValidROI(0, 0, 0, 0, kWidth, kHeight); };
  const Call hardwareRegions = [](IKelvoCamera* d) { return d->SetHardwareROI(0, 0, 0, 0, kWidth, kHeight); };
  const Call debugMode = [](IKelvoCamera* d) { return d->SetLaserDebugMode(true, 8, 0); };
  const Call remove = nullptr;  // the device is deleted
  struct Row {
    const char* kind;
    Opener open;
    const char* call;
    bool streaming;    // the stream runs when the call is made
    Call run;
    bool streamsAfter;  // the stream runs after the call
    int started;        // what the command returns on EVENT_STARTED
    int stopped;        // ... and on EVENT_STOPPED
  };
  const Row rows[] = {
      // Ethernet kinds: the session starts inside InitDevice (EVENT_STARTED
      // on its thread, under the command lock) and closes when InitDevice
      // opens it again or the device goes (EVENT_STOPPED). The stereo camera
      // raises them while its stream runs, the laser device always.
      {"Ethernet stereo camera", OpenEthernetCamera, "InitDevice again", true, initAgain, false, kBusy, kClosed},
      {"Ethernet stereo camera", OpenEthernetCamera, "ResetValidROI", true, resetRegions, true, kNotRaised, kNotRaised},
      {"Ethernet stereo camera", OpenEthernetCamera, "SetHardwareROI", true, hardwareRegions, true, kNotRaised,
       kNotRaised},
      {"Ethernet stereo camera", OpenEthernetCamera, "EnableStream(false)", true, streamOff, false, kNotRaised,
       kNotRaised},
      {"Ethernet stereo camera", OpenEthernetCamera, "EnableStream(true)", false, streamOn, true, kNotRaised,
       kNotRaised},
      {"Ethernet stereo camera", OpenEthernetCamera, "delete", true, remove, false, kNotRaised, kClosed},
      {"Ethernet laser device", OpenEthernetLaser, "InitDevice again", true, initAgain, false, kBusy, kClosed},
      {"Ethernet laser device", OpenEthernetLaser, "InitDevice again", false, initAgain, false, kBusy, kClosed},
      {"Ethernet laser device", OpenEthernetLaser, "SetLaserDebugMode", true, debugMode, true, kNotRaised, kNotRaised},
      {"Ethernet laser device", OpenEthernetLaser, "ResetValidROI", true, resetRegions, true, kNotRaised, kNotRaised},
      {"Ethernet laser device", OpenEthernetLaser, "SetHardwareROI", true, hardwareRegions, true, kNotRaised,
       kNotRaised},
      {"Ethernet laser device", OpenEthernetLaser, "EnableStream(false)", true, streamOff, false, kNotRaised,
       kNotRaised},
      {"Ethernet laser device", OpenEthernetLaser, "EnableStream(true)", false, streamOn, true, kNotRaised,
       kNotRaised},
      {"Ethernet laser device", OpenEthernetLaser, "delete", true, remove, false, kNotRaised, kClosed},
      // USB kinds: EVENT_STARTED on the reading thread (or handed to the host
      // thread after its call), EVENT_STOPPED on the host thread after its call
      // left the command lock, or inside the deletion. The first InitDevice
      // (a callback can be registered before it only on the listed laser
      // device) raises neither: the stream is off.
      {"USB stereo camera", OpenUsbCamera, "InitDevice again", true, initAgain, false, kNotRaised, 0},
      {"USB stereo camera", OpenUsbCamera, "ResetValidROI", true, resetRegions, true, 0, 0},
      {"USB stereo camera", OpenUsbCamera, "SetHardwareROI", true, hardwareRegions, true, 0, 0},
      {"USB stereo camera", OpenUsbCamera, "EnableStream(false)", true, streamOff, false, kNotRaised, 0},
      {"USB stereo camera", OpenUsbCamera, "EnableStream(true)", false, streamOn, true, 0, kNotRaised},
      {"USB stereo camera", OpenUsbCamera, "delete", true, remove, false, kNotRaised, kBusy},
      {"USB laser device", ListUsbLaser, "InitDevice (first)", false, initAgain, false, kNotRaised, kNotRaised},
      {"USB laser device", OpenUsbLaser, "InitDevice again", true, initAgain, false, kNotRaised, 0},
      {"USB laser device", OpenUsbLaser, "SetLaserDebugMode", true, debugMode, true, 0, 0},
      {"USB laser device", OpenUsbLaser, "ResetValidROI", true, resetRegions, true, 0, 0},
      {"USB laser device", OpenUsbLaser, "SetHardwareROI", true, hardwareRegions, true, 0, 0},
      {"USB laser device", OpenUsbLaser, "EnableStream(false)", true, streamOff, false, kNotRaised, 0},
      {"USB laser device", OpenUsbLaser, "EnableStream(true)", false, streamOn, true, 0, kNotRaised},
      {"USB laser device", OpenUsbLaser, "delete", true, remove, false, kNotRaised, kBusy},
  };
  for (const Row& row : rows) {
    const std::string what = std::string(row.kind) + ", " + row.call + (row.streaming ? " while streaming" : "");
    SCOPED_TRACE(what);
    EventCommandingHost host;  // outlives the device, whose threads call into it
    Rig rig;
    ASSERT_TRUE(host.Open(row.open, ns.get(), &rig, true));
    IKelvoCamera* device = rig.device.get();
    if (row.streaming) {
      ASSERT_EQ(device->EnableStream(true), 0);
      ASSERT_TRUE(host.WaitForFrames(3)) << "no delivery";
    }
    host.TakeOutcomes();
    if (row.run) {
      EXPECT_EQ(CallOrDie([&] { return row.run(device); }, what), 0);
    } else {
      CallOrDie(
          [&] {
            rig.device.reset();
            return 0;
          },
          what);
    }
    // Counted from the call's return: the stream may deliver while a call
    // awaits its acknowledgement, before it stops and restarts the stream.
    if (row.streamsAfter) {
      ASSERT_TRUE(host.WaitForFrames(host.Frames() + 3)) << "no frame after the call";
    }
    const std::vector<EventCommandingHost::Outcome> outcomes = host.TakeOutcomes();
    int started = 0;
    int stopped = 0;
    for (const EventCommandingHost::Outcome& outcome : outcomes) {
      EXPECT_LT(outcome.took, std::chrono::seconds(2)) << "the command waited on event " << outcome.event;
      if (outcome.event == EVENT_STARTED) {
        ++started;
        EXPECT_EQ(outcome.result, row.started) << "command on EVENT_STARTED";
      } else if (outcome.event == EVENT_STOPPED) {
        ++stopped;
        EXPECT_EQ(outcome.result, row.stopped) << "command on EVENT_STOPPED";
      }
    }
    EXPECT_EQ(started > 0, row.started != kNotRaised) << started << " EVENT_STARTED";
    EXPECT_EQ(stopped > 0, row.stopped != kNotRaised) << stopped << " EVENT_STOPPED";
    if (!rig.device || row.streamsAfter) continue;
    // The device goes on: a stream started now reaches the callback.
    const int framesAfter = host.Frames();
    ASSERT_EQ(device->EnableStream(true), 0);
    ASSERT_TRUE(host.WaitForFrames(framesAfter + 3)) << "no frame after the call";
    ASSERT_EQ(device->EnableStream(false), 0);
  }
}

// Deleting a device whose callback sends a command on every event but frames,
// for every kind, streaming or not, and every command a callback may send: the
// events raised during the deletion (EVENT_STOPPED, as the capture session
// closes) reach the callback while every part of the device that a command
// uses is still there, and the command gets what the public header states
// (Ethernet kinds: the session is closed; USB kinds: the deletion stops the
// stream). A command that reached a part already gone would end the process
// ("pure virtual method called") or show under ASan.
TEST(CallbackCommand, CommandsFromTheCallbackWhileTheDeviceIsDeletedFindItClosing) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto ns = DeviceNamespace("kdh0", "kdd0");
  ASSERT_NE(ns, nullptr);
  enum Kinds { kAll, kLasers, kEthernetLaser };
  struct Kind {
    const char* name;
    Opener open;
    Kinds is;              // kAll: a stereo camera
    int closing;           // what a command gets on EVENT_STOPPED
    bool stoppedWhenIdle;  // EVENT_STOPPED also when the stream is off
  };
  const Kind kinds[] = {
      {"Ethernet stereo camera", OpenEthernetCamera, kAll, ERRCODE_NOT_INITIALIZED, false},
      {"Ethernet laser device", OpenEthernetLaser, kEthernetLaser, ERRCODE_NOT_INITIALIZED, true},
      {"USB stereo camera", OpenUsbCamera, kAll, ERRCODE_DEVICE_BUSY, false},
      {"USB laser device", OpenUsbLaser, kLasers, ERRCODE_DEVICE_BUSY, false},
  };
  const uint16_t words[5] = {1, 0, 0, 0, 0};
  std::vector<char> page(4096, 0);
  char reply[64] = {};
  struct Command {
    const char* name;
    Kinds on;      // the kinds that have it
    bool refused;  // refused inside the callback on every kind: ERRCODE_DEVICE_BUSY
    std::function<int(IKelvoCamera*)> run;
  };
  const Command commands[] = {
      {"SetTimer", kAll, false, [](IKelvoCamera* d) { return d->SetTimer(); }},
      {"SetCamera", kAll, false, [&](IKelvoCamera* d) { return d->SetCamera(32, words, 2); }},
      {"ReadCamera", kAll, false, [&](IKelvoCamera* d) { return d->ReadCamera(32, reply, 2); }},
      {"Configure", kAll, false, [&](IKelvoCamera* d) { return d->Configure(words, 2, nullptr, 0); }},
      {"EnableStream(true)", kAll, false, [](IKelvoCamera* d) { return d->EnableStream(true); }},
      {"SetCameraReadBack", kAll, false,
       [&](IKelvoCamera* d) { return d->SetCameraReadBack(32, words, 2, reply, 2); }},
      {"ReadPageData", kLasers, false,
       [&](IKelvoCamera* d) { return d->ReadPageData(0, page.data(), static_cast<int>(page.size())); }},
      {"WritePageData", kLasers, false,
       [&](IKelvoCamera* d) { return d->WritePageData(0, page.data(), static_cast<int>(page.size())); }},
      {"SetLaserDebugMode", kLasers, true, [](IKelvoCamera* d) { return d->SetLaserDebugMode(true, 8, 0); }},
      {"SendCommand200", kEthernetLaser, false,
       [&](IKelvoCamera* d) { return d->SendCommand200(words, reply); }},
  };
  const auto has = [](Kinds kind, Kinds needed) {
    return needed == kAll || needed == kind || (needed == kLasers && kind == kEthernetLaser);
  };
  for (const Kind& kind : kinds) {
    for (const Command& command : commands) {
      if (!has(kind.is, command.on)) continue;
      for (const bool streaming : {true, false}) {
        const std::string what =
            std::string(kind.name) + ", " + command.name + (streaming ? ", deleted while streaming" : ", deleted");
        SCOPED_TRACE(what);
        EventCommandingHost host;  // outlives the device, whose threads call into it
        host.command = command.run;
        Rig rig;
        ASSERT_TRUE(host.Open(kind.open, ns.get(), &rig, true));
        if (streaming) {
          ASSERT_EQ(rig.device->EnableStream(true), 0);
          ASSERT_TRUE(host.WaitForFrames(3)) << "no delivery";
        }
        host.TakeOutcomes();
        CallOrDie(
            [&] {
              rig.device.reset();
              return 0;
            },
            what);
        const bool raised = streaming || kind.stoppedWhenIdle;
        const int expected = command.refused ? ERRCODE_DEVICE_BUSY : kind.closing;
        int stopped = 0;
        for (const EventCommandingHost::Outcome& outcome : host.TakeOutcomes()) {
          EXPECT_EQ(outcome.event, EVENT_STOPPED) << "an event other than EVENT_STOPPED during the deletion";
          if (outcome.event == EVENT_STOPPED) ++stopped;
          EXPECT_EQ(outcome.result, expected) << "command on event " << outcome.event;
          EXPECT_LT(outcome.took, std::chrono::seconds(2)) << "the command waited on event " << outcome.event;
        }
        EXPECT_EQ(stopped, raised ? 1 : 0) << "EVENT_STOPPED during the deletion";
      }
    }
  }
}

// InitDevice again and again on a streaming device whose callback sends a
// command on every event but frames (the Ethernet stereo camera also sends
// notifications and trigger pulses throughout): every call returns, every
// command runs, is refused as busy or finds the session closed, and frames
// come after each re-open. Run under TSan, nothing the re-open replaces or
// rewrites is read by the old session's threads unguarded.
TEST(CallbackCommand, StreamingReInitCyclesWithACommandingCallbackKeepDelivering) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto ns = DeviceNamespace("kri0", "krd0");
  ASSERT_NE(ns, nullptr);
  constexpr int kCycles = 10;
  struct Row {
    const char* kind;
    Opener open;
    bool controlEvents;  // the device sends notifications and trigger pulses meanwhile
  };
  const Row rows[] = {
      {"Ethernet stereo camera", OpenEthernetCamera, true},
      {"Ethernet laser device", OpenEthernetLaser, false},
      {"USB stereo camera", OpenUsbCamera, false},
      {"USB laser device", OpenUsbLaser, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    EventCommandingHost host;  // outlives the device, whose threads call into it
    Rig rig;
    ASSERT_TRUE(host.Open(row.open, ns.get(), &rig, true));
    IKelvoCamera* device = rig.device.get();
    std::atomic<bool> stop{false};
    std::thread pulses;
    if (row.controlEvents) {
      pulses = std::thread([&] {
        const Clock::time_point end = Clock::now() + kDeadline;
        for (int i = 0; i < 100000 && !stop.load() && Clock::now() < end; ++i) {
          rig.camera->SendNotification();
          rig.camera->SendTriggerStart();
          rig.camera->SendTriggerEnd();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      SCOPED_TRACE(cycle);
      ASSERT_EQ(device->EnableStream(true), 0);
      ASSERT_TRUE(host.WaitForFrames(host.Frames() + 2)) << "no delivery";
      ASSERT_EQ(CallOrDie([&] { return OpenAgain(device); }, std::string(row.kind) + ", InitDevice again"), 0);
    }
    ASSERT_EQ(device->EnableStream(true), 0);
    EXPECT_TRUE(host.WaitForFrames(host.Frames() + 2)) << "no delivery after the last InitDevice";
    stop = true;
    if (pulses.joinable()) pulses.join();
    EXPECT_EQ(device->EnableStream(false), 0);
    for (const EventCommandingHost::Outcome& outcome : host.TakeOutcomes()) {
      EXPECT_TRUE(outcome.result == 0 || outcome.result == ERRCODE_DEVICE_BUSY ||
                  outcome.result == ERRCODE_NOT_INITIALIZED)
          << "event " << outcome.event << ": " << outcome.result;
      EXPECT_LT(outcome.took, std::chrono::seconds(2)) << "the command waited on event " << outcome.event;
    }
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

// Push delivery switched on after a while without callback and without
// grabs: the frames filed for grabs meanwhile (on the USB kinds the reader's
// whole pool) are let go, and the next frames reach the callback at once;
// switched off again, grabs get frames, none of those that waited.
TEST(PushDelivery, SwitchedOnAfterFramesWaitedForAGrabResumesAtOnce) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto ns = DeviceNamespace("kpu0", "kpd0");
  ASSERT_NE(ns, nullptr);
  // A small reader pool on the USB kinds, so that it is soon all waiting.
  constexpr int kUsbPool = 4;
  struct PoolSize {
    PoolSize() { UsbChannel::SetFramePoolSize(kUsbPool); }
    ~PoolSize() { UsbChannel::SetFramePoolSize(UsbChannel::kDefaultPoolSize); }
  } poolSize;
  // A grabbed frame's place in its stream, counted from 1: the Ethernet kinds
  // number a stream's frames from 0, the USB devices stamp their frames 1, 2,
  // ... over the device's life.
  const auto byNumber = [](int /*stamp*/, int number) { return static_cast<uint64_t>(number) + 1; };
  const auto byStamp = [](int stamp, int /*number*/) { return static_cast<uint64_t>(static_cast<uint32_t>(stamp)); };
  struct Row {
    const char* kind;
    Opener open;
    // Waits until more frames were sent than the session keeps for grabs.
    std::function<bool(Rig*)> backlog;
    std::function<uint64_t(Rig*)> sent;  // frames the device has sent so far
    std::function<uint64_t(int stamp, int number)> place;
  };
  const Row rows[] = {
      {"Ethernet stereo camera", OpenEthernetCamera, [](Rig* r) { return r->camera->WaitForFramesSent(40, kWaitMs); },
       [](Rig* r) { return r->camera->FramesSent(); }, byNumber},
      {"Ethernet laser device", OpenEthernetLaser, [](Rig* r) { return r->laser->WaitForFramesSent(40, kWaitMs); },
       [](Rig* r) { return r->laser->FramesSent(); }, byNumber},
      {"USB stereo camera", OpenUsbCamera, [](Rig* r) { return r->usbCamera->WaitForFramesSent(kUsbPool, kWaitMs); },
       [](Rig* r) { return r->usbCamera->FramesSent(); }, byStamp},
      {"USB laser device", OpenUsbLaser, [](Rig* r) { return r->usbCamera->WaitForFramesSent(kUsbPool, kWaitMs); },
       [](Rig* r) { return r->usbCamera->FramesSent(); }, byStamp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    EventCommandingHost host;  // outlives the device, whose threads call into it
    Rig rig;
    ASSERT_TRUE(host.Open(row.open, ns.get(), &rig, false));
    IKelvoCamera* device = rig.device.get();
    ASSERT_EQ(device->EnableStream(true), 0);
    ASSERT_TRUE(row.backlog(&rig)) << "the device sent too few frames";
    // The last frame sent is read into the pool meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Every frame that waits for a grab now is one of these.
    const uint64_t waited = row.sent(&rig);
    ASSERT_EQ(device->RegisterEventCallback(true, &EventCommandingHost::Callback, &host), 0);
    {
      std::unique_lock<std::mutex> lock(host.mutex);
      EXPECT_TRUE(host.changed.wait_for(lock, std::chrono::seconds(1), [&] { return host.frames >= 2; }))
          << host.frames << " frames reached the callback within a second";
    }

    ASSERT_EQ(device->RegisterEventCallback(false, nullptr, nullptr), 0);
    std::vector<uint8_t> left(kWidth * kHeight * 3), right(kWidth * kHeight * 3), laser(32800);
    FrameImages out{left.data(), right.data(), laser.data()};
    int stamp = 0;
    int number = 0;
    EXPECT_EQ(device->GrabImage(&out, &stamp, &number, kWaitMs), 0) << "push off: no frame grabbed";
    EXPECT_GT(row.place(stamp, number), waited) << "the grab got a frame that waited while push was switched on";
    EXPECT_EQ(device->EnableStream(false), 0);
  }
}

}  // namespace
}  // namespace Kelvo
