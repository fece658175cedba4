// The Ethernet laser device end to end, through the public interface of
// libkelvo.so only, against the simulated laser device over real sockets: the
// device lives in a network namespace of its own at 10.77.0.2, joined to this
// process's private namespace by a veth pair.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/cam_param.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_laser.h"
#include "tests/support/netns.h"
#include "utility/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kelvo::sim::SimLaser;
using Kelvo::sim::SimLaserAnswer;
using Kelvo::sim::SimLaserConfig;
using Kelvo::sim::SimLaserFrame;
using ::testing::ElementsAre;

constexpr int kWaitMs = 10000;
constexpr int kBlock = 32800;
// The most credit a device streaming as fast as it may ever holds: the start's
// 52 and one refill of 26, plus a refill for each grant that found the device
// quiet, plus twelve idle refills more for a loaded machine, where the
// library's own threads may be kept from reading for a while and its idle
// passes then grant credit while the device is still sending. A library that
// over-grants (an extra refill per batch) gains credit with every frame and
// runs far past it: over 1000 in these 40-frame streams.
int64_t CreditBound(const SimLaser& sim) {
  return 52 + 26 + 26 * (12 + static_cast<int64_t>(sim.GrantsAfterAQuietSpell()));
}
constexpr char kHostIp[] = "10.77.0.1";
constexpr char kDeviceIp[] = "10.77.0.2";

struct CameraDeleter {
  void operator()(IKelvoCamera* camera) const { delete camera; }
};
using Camera = std::unique_ptr<IKelvoCamera, CameraDeleter>;

using Clock = std::chrono::steady_clock;

// What the host callback received: every event, and a copy of every pushed
// frame (whose buffer goes back at once).
struct Host {
  IKelvoCamera* camera = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<KelvoEvent_t, Clock::time_point>> events;
  std::vector<Bytes> frames;
  int releaseFailures = 0;

  size_t Count(KelvoEvent_t kind) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == kind; }));
  }
  bool WaitFor(KelvoEvent_t kind, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.first == kind; })) >=
             count;
    });
  }
  std::vector<KelvoEvent_t> Kinds(bool withoutFramesAndIdle = true) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<KelvoEvent_t> kinds;
    for (const auto& e : events)
      if (!withoutFramesAndIdle || (e.first != EVENT_FRAME && e.first != EVENT_STREAM_IDLE)) kinds.push_back(e.first);
    return kinds;
  }
  std::vector<Bytes> Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
};

// Runs on: the library's video channel worker (or the heartbeat thread).
void OnEvent(KelvoEvent_t event, bool, void* data, int64_t size, uint64_t frameIndex, void* user) {
  auto* host = static_cast<Host*>(user);
  Bytes copy;
  if (event == EVENT_FRAME && data != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    copy.assign(bytes, bytes + size);
  }
  const int released = (event == EVENT_FRAME && data != nullptr) ? host->camera->ReleaseImageBuffer(frameIndex) : 0;
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    host->events.emplace_back(event, Clock::now());
    if (!copy.empty()) host->frames.push_back(std::move(copy));
    if (released != 0) ++host->releaseFailures;
  }
  host->changed.notify_all();
}

class EthLaserE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("klh0", "10.77.0.1/24", "kld0", "10.77.0.2/24", ns_.get()));
  }

  static SimLaserConfig Config(int variant, bool debug, int width = 64, int height = 32) {
    SimLaserConfig config;
    config.bindIp = kDeviceIp;
    config.hostIp = kHostIp;
    config.variant = variant;
    config.debugMode = debug ? 1 : 0;
    config.width = width;
    config.height = height;
    return config;
  }

  std::unique_ptr<SimLaser> StartSim(const SimLaserConfig& config) {
    return ns_->Run([&] { return SimLaser::Create(config); });
  }

  // A laser device object opened at the simulated device; heartbeat settings
  // (when given) go in before InitDevice.
  static Camera Open(int width, int height, int format, int version, int* result = nullptr,
                     const std::function<void(IKelvoCamera*)>& before = nullptr) {
    Camera camera(CreateKelvoApi(KELVOAPI_ETH_LASER));
    if (!camera) return camera;
    if (before) before(camera.get());
    const int r = camera->InitDevice(width, height, format, version, kDeviceIp);
    if (result != nullptr) *result = r;
    return camera;
  }

  // A device object of `variant` opened at the simulated device with push
  // delivery to *host, `settings` applied, its stream on and `frames` frames
  // in. Null (after a failed assertion) when any step fails.
  static Camera StartStream(Host* host, int variant, int format,
                            const std::function<void(IKelvoCamera*)>& settings = nullptr, size_t frames = 5) {
    int result = -1;
    Camera camera = Open(64, 32, format, variant, &result);
    EXPECT_EQ(result, 0);
    if (result != 0) return nullptr;
    host->camera = camera.get();
    EXPECT_EQ(camera->RegisterEventCallback(true, &OnEvent, host), 0);
    if (settings) settings(camera.get());
    EXPECT_EQ(camera->EnableStream(true), 0);
    const bool streaming = host->WaitFor(EVENT_FRAME, frames, kWaitMs);
    EXPECT_TRUE(streaming);
    return streaming ? std::move(camera) : nullptr;
  }

  // Every pushed frame must be the one the device sent under its number,
  // byte for byte: the images (raw, so the frame's own bytes) and the laser
  // block. Returns the frame numbers seen.
  static std::set<uint32_t> CheckByteExact(const std::vector<Bytes>& pushed, size_t imageBytes, int variant) {
    std::set<uint32_t> numbers;
    for (const Bytes& frame : pushed) {
      EXPECT_EQ(frame.size(), imageBytes + kBlock);
      if (frame.size() != imageBytes + kBlock) continue;
      const uint32_t number = SimLaser::StampedNumber(frame.data() + imageBytes);
      EXPECT_TRUE(SimLaser::DefaultFrame(0, number, frame.size(), variant) == frame)
          << "frame " << number << " differs from what the device sent";
      EXPECT_TRUE(numbers.insert(number).second) << "frame " << number << " delivered twice";
    }
    return numbers;
  }

  std::unique_ptr<kelvo_test::NetNamespace> ns_;
};

// --- opening -----------------------------------------------------------------------

TEST_F(EthLaserE2E, InitReadsTheInformationBlockAndDetectsTheVariant) {
  struct Case {
    uint16_t variantWord;
    uint16_t hardwareVersion;
    int frameVariant;
    int detected;
  };
  const Case cases[] = {{2, 0x1000, 7, 7}, {0, 0x1000, 6, 6}, {0, 0, 5, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "variant word " << c.variantWord << " hardware " << c.hardwareVersion);
    SimLaserConfig config = Config(c.frameVariant, false, 128, 80);
    config.variantWord = c.variantWord;
    config.hardwareVersion = c.hardwareVersion;
    auto sim = StartSim(config);
    ASSERT_NE(sim, nullptr);
    int result = -1;
    Camera camera = Open(128, 80, OUTPUT_GRAY, 8, &result);
    ASSERT_EQ(result, 0);
    std::vector<uint16_t> codes;
    for (const auto& command : sim->Commands()) codes.push_back(command.code);
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], 17);  // the stream is stopped before the block is read
    EXPECT_EQ(codes[1], 172);
    // What only the detected variant allows.
    const uint16_t word = 1;
    EXPECT_EQ(camera->SetCamera(59, &word, 2) == 0, c.detected == 7);
    EXPECT_EQ(camera->SetLaserDebugMode(false, 8, 0) == ERRCODE_NOT_SUPPORTED, c.detected == 6);
  }
}

TEST_F(EthLaserE2E, RegionsWithoutSizeLeaveTheFullFrame) {
  // A region end before its start: the sizes would go negative.
  SimLaserConfig config = Config(5, false);
  config.editInfoBlock = [](std::vector<uint8_t>& block) {
    Kelvo::StoreLe16(block.data() + 30, 0);  // right region: end column 0
  };
  auto sim = StartSim(config);
  ASSERT_NE(sim, nullptr);
  int result = -1;
  Camera camera = Open(64, 32, OUTPUT_GRAY, 5, &result);
  ASSERT_EQ(result, 0);
  ASSERT_EQ(camera->EnableStream(true), 0);
  Bytes laser(kBlock);
  FrameImages out;
  out.laser = laser.data();
  ASSERT_EQ(camera->GrabImage(&out, nullptr, nullptr, kWaitMs), 0);
  EXPECT_EQ(SimLaser::DefaultFrame(0, SimLaser::StampedNumber(laser.data()), kBlock, 5), laser);
}

TEST_F(EthLaserE2E, WrongVersionOpensNothing) {
  int result = 0;
  Camera camera = Open(64, 32, OUTPUT_GRAY, 4, &result);
  EXPECT_EQ(result, ERRCODE_INVALIDARG);
  EXPECT_EQ(camera->GetCaptureSession(), nullptr);
}

// --- streaming ----------------------------------------------------------------------------

TEST_F(EthLaserE2E, StreamsFramesByteExactInBothLayouts) {
  struct Case {
    int variant;
    bool debug;
  };
  for (const Case& c : {Case{7, true}, Case{5, false}}) {
    SCOPED_TRACE(testing::Message() << "variant " << c.variant << " debug " << c.debug);
    auto sim = StartSim(Config(c.variant, c.debug));
    ASSERT_NE(sim, nullptr);
    // Declared first: it outlives the device, whose threads call back into it.
    Host host;
    int result = -1;
    Camera camera = Open(64, 32, OUTPUT_RAW, c.variant, &result);
    ASSERT_EQ(result, 0);
    host.camera = camera.get();
    ASSERT_EQ(camera->RegisterEventCallback(true, &OnEvent, &host), 0);
    ASSERT_EQ(camera->EnableStream(true), 0);
    ASSERT_TRUE(host.WaitFor(EVENT_FRAME, 30, kWaitMs));
    ASSERT_EQ(camera->EnableStream(false), 0);
    const size_t imageBytes = c.debug ? 2 * 64 * 32 : 0;
    const std::set<uint32_t> numbers = CheckByteExact(host.Frames(), imageBytes, c.variant);
    EXPECT_GE(numbers.size(), 30u);
    EXPECT_EQ(host.releaseFailures, 0);
    // The start's credit first, then refills of 26 (none before it).
    const auto commands = sim->Commands();
    auto start = std::find_if(commands.begin(), commands.end(), [](const auto& x) { return x.code == 18; });
    ASSERT_NE(start, commands.end());
    ASSERT_NE(start + 1, commands.end());
    EXPECT_EQ((start + 1)->code, 32);
    EXPECT_EQ((start + 1)->payload, (Bytes{52, 0}));
    for (auto it = start + 2; it != commands.end(); ++it) {
      if (it->code == 32) {
        EXPECT_EQ(it->payload, (Bytes{26, 0}));
      }
    }
    EXPECT_LE(sim->MaxCreditAvailable(), CreditBound(*sim));
  }
}

// A restart cuts the frame on the wire. The device numbers its frames from 0
// again after the start, so datagrams of the stopped stream still queued in
// the host, and resends asked for a frame the stop cut, name frames of the new
// stream: none of them may end up in one. Back-to-back restarts of a stream
// that runs a few frames each time; every frame delivered, by callback and by
// grab, must be byte for byte the one the device sent under its number.
TEST_F(EthLaserE2E, BackToBackRestartsDeliverOnlyTheDevicesBytes) {
  struct Case {
    int variant;
    bool debug;
    bool push;
  };
  constexpr int kCycles = 120;
  for (const Case& c : {Case{7, true, true}, Case{5, false, true}, Case{5, false, false}}) {
    SCOPED_TRACE(testing::Message() << "variant " << c.variant << " debug " << c.debug << " push " << c.push);
    SimLaserConfig config = Config(c.variant, c.debug);
    config.framesPerSecond = 200;
    auto sim = StartSim(config);
    ASSERT_NE(sim, nullptr);
    Host host;
    int result = -1;
    Camera camera = Open(64, 32, OUTPUT_RAW, c.variant, &result);
    ASSERT_EQ(result, 0);
    host.camera = camera.get();
    if (c.push) {
      ASSERT_EQ(camera->RegisterEventCallback(true, &OnEvent, &host), 0);
    }
    const size_t imageBytes = c.debug ? 2 * 64 * 32 : 0;
    std::vector<Bytes> grabbed;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (int cycle = 0; cycle < kCycles && Clock::now() < deadline; ++cycle) {
      ASSERT_EQ(camera->EnableStream(true), 0) << cycle;
      if (c.push) {
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
      } else {
        Bytes laser(kBlock);
        FrameImages out;
        out.laser = laser.data();
        for (int k = 0; k < 2; ++k) {
          if (camera->GrabImage(&out, nullptr, nullptr, 1000) == 0) grabbed.push_back(laser);
        }
      }
      ASSERT_EQ(camera->EnableStream(false), 0) << cycle;
    }
    const std::vector<Bytes> frames = c.push ? host.Frames() : grabbed;
    int wrong = 0;
    for (const Bytes& frame : frames) {
      if (frame.size() != imageBytes + kBlock) {
        ++wrong;
        continue;
      }
      const uint32_t number = SimLaser::StampedNumber(frame.data() + imageBytes);
      if (SimLaser::DefaultFrame(0, number, frame.size(), c.variant) != frame) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "of " << frames.size() << " frames carry bytes the device did not send under their number";
    EXPECT_GE(frames.size(), static_cast<size_t>(kCycles / 2));
  }
}

// Push delivery lasts from RegisterEventCallback(true) to
// RegisterEventCallback(false): opening the device again while it streams to
// the callback keeps it, and the frames of the next stream reach the
// callback, byte for byte.
TEST_F(EthLaserE2E, InitDeviceAgainKeepsPushDelivery) {
  auto sim = StartSim(Config(7, true));
  ASSERT_NE(sim, nullptr);
  Host host;  // outlives the device, whose threads call back into it
  Camera camera = StartStream(&host, 7, OUTPUT_RAW);
  ASSERT_TRUE(camera);
  ASSERT_EQ(camera->InitDevice(64, 32, OUTPUT_RAW, 7, kDeviceIp), 0);
  const size_t before = host.Frames().size();
  ASSERT_EQ(camera->EnableStream(true), 0);
  ASSERT_TRUE(host.WaitFor(EVENT_FRAME, before + 5, kWaitMs)) << "no frame reached the callback after InitDevice";
  ASSERT_EQ(camera->EnableStream(false), 0);
  const std::vector<Bytes> frames = host.Frames();
  CheckByteExact(std::vector<Bytes>(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end()), 2 * 64 * 32,
                 7);
  EXPECT_EQ(host.releaseFailures, 0);
}

TEST_F(EthLaserE2E, CreditFollowsTheConfiguredCounts) {
  struct Case {
    int refill;
    int first;
  };
  for (const Case& c : {Case{26, 52}, Case{40, 100}, Case{13, 13}}) {
    SCOPED_TRACE(testing::Message() << "refill " << c.refill << " first " << c.first);
    auto sim = StartSim(Config(5, false));
    ASSERT_NE(sim, nullptr);
    Host host;
    Camera camera = StartStream(&host, 5, OUTPUT_GRAY,
                                [&](IKelvoCamera* cam) { cam->SetFrameRequestCounts(c.refill, c.first); }, 20);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->EnableStream(false), 0);
    const auto commands = sim->Commands();
    const auto start = std::find_if(commands.begin(), commands.end(), [](const auto& x) { return x.code == 18; });
    ASSERT_NE(start, commands.end());
    std::vector<uint16_t> grants;
    for (auto it = start; it != commands.end(); ++it)
      if (it->code == 32 && it->payload.size() == 2) grants.push_back(Kelvo::LoadLe16(it->payload.data()));
    ASSERT_FALSE(grants.empty());
    EXPECT_EQ(grants[0], c.first);
    for (size_t i = 1; i < grants.size(); ++i) EXPECT_EQ(grants[i], c.refill) << i;
    // One refill per `refill` datagrams delivered: the device sent at most the
    // window more than the library took in, and a loaded machine may add an
    // idle refill or three.
    const int64_t sent = static_cast<int64_t>(sim->DatagramsSent());
    const int64_t refills = static_cast<int64_t>(grants.size()) - 1;
    EXPECT_GE(refills, (sent - c.first - c.refill) / c.refill - 1);
    EXPECT_LE(refills, sent / c.refill + 3);
  }
}

TEST_F(EthLaserE2E, GrabAndSnapDeliverTheLaserBlock) {
  auto sim = StartSim(Config(5, false));
  ASSERT_NE(sim, nullptr);
  int result = -1;
  Camera camera = Open(64, 32, OUTPUT_GRAY, 5, &result);
  ASSERT_EQ(result, 0);

  Bytes laser(kBlock);
  FrameImages out;
  out.laser = laser.data();
  int timestamp = 0;
  int number = 0;
  ASSERT_EQ(camera->SnapImage(&out, &timestamp, &number, kWaitMs), 0);
  const uint32_t snapped = SimLaser::StampedNumber(laser.data());
  ASSERT_TRUE(sim->SentFrame(snapped).has_value());
  EXPECT_EQ(sim->SentFrame(snapped)->bytes, laser);
  // The snap is followed by one grant of exactly one laser frame's datagrams
  // (a quiet stream may add idle refills later, so the total is not checked).
  const auto commands = sim->Commands();
  const auto snap = std::find_if(commands.begin(), commands.end(), [](const auto& c) { return c.code == 53; });
  ASSERT_NE(snap, commands.end());
  ASSERT_NE(snap + 1, commands.end());
  EXPECT_EQ((snap + 1)->code, 32);
  ASSERT_EQ((snap + 1)->payload.size(), 2u);
  EXPECT_EQ(Kelvo::LoadLe16((snap + 1)->payload.data()), 26);

  ASSERT_EQ(camera->EnableStream(true), 0);
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(camera->GrabImage(&out, &timestamp, &number, kWaitMs), 0);
    const auto sent = sim->SentFrame(SimLaser::StampedNumber(laser.data()));
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->bytes, laser);
  }
}

TEST_F(EthLaserE2E, DebugModeSwitchChangesTheLayoutOfDeliveredFrames) {
  auto sim = StartSim(Config(7, false));
  ASSERT_NE(sim, nullptr);
  // Declared first: it outlives the device, whose threads call back into it.
  Host host;
  Camera camera = StartStream(&host, 7, OUTPUT_RAW);
  ASSERT_NE(camera, nullptr);
  ASSERT_EQ(camera->SetLaserDebugMode(true, 8, 0), 0);
  EXPECT_TRUE(sim->DebugMode());
  const size_t before = host.Count(EVENT_FRAME);
  ASSERT_TRUE(host.WaitFor(EVENT_FRAME, before + 10, kWaitMs));
  ASSERT_EQ(camera->EnableStream(false), 0);
  // Laser-only frames first, frames with images after; each byte-exact.
  std::vector<Bytes> laserOnly, withImages;
  for (const Bytes& frame : host.Frames()) (frame.size() == kBlock ? laserOnly : withImages).push_back(frame);
  EXPECT_GE(laserOnly.size(), 5u);
  EXPECT_GE(withImages.size(), 5u);
  CheckByteExact(laserOnly, 0, 7);
  CheckByteExact(withImages, 2 * 64 * 32, 7);
}

// Datagrams of the layout before a switch can still come in after the stream
// restarts in the new one, numbered as the new stream's first frames: no frame
// cut from datagrams of both layouts may reach the host. Many switches while
// the stream runs; every pushed frame must be, byte for byte, the frame the
// device sent under its number, in the layout the device sent it in.
TEST_F(EthLaserE2E, DebugModeSwitchesWhileStreamingDeliverNoFrameOfTwoLayouts) {
  constexpr int kSwitches = 120;
  SimLaserConfig config = Config(7, false);
  config.framesPerSecond = 400;
  config.keepFrames = 4096;  // every frame stays on record for the comparison
  auto sim = StartSim(config);
  ASSERT_NE(sim, nullptr);
  // Declared first: it outlives the device, whose threads call back into it.
  Host host;
  Camera camera = StartStream(&host, 7, OUTPUT_RAW);
  ASSERT_NE(camera, nullptr);
  const auto deadline = Clock::now() + std::chrono::seconds(40);
  int switches = 0;
  for (; switches < kSwitches && Clock::now() < deadline; ++switches) {
    const bool debug = switches % 2 == 0;
    ASSERT_EQ(camera->SetLaserDebugMode(debug, 8, 0), 0) << switches;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + switches % 4 * 5));
  }
  ASSERT_EQ(camera->EnableStream(false), 0);
  const std::vector<Bytes> frames = host.Frames();
  int wrong = 0;
  for (const Bytes& frame : frames) {
    const bool debugLayout = frame.size() == 2 * 64 * 32 + kBlock;
    if (!debugLayout && frame.size() != static_cast<size_t>(kBlock)) {
      ++wrong;
      continue;
    }
    const uint32_t number = SimLaser::StampedNumber(frame.data() + (debugLayout ? 2 * 64 * 32 : 0));
    const std::optional<SimLaserFrame> sent = sim->SentFrame(number);
    if (!sent || sent->debugLayout != debugLayout || sent->bytes != frame) ++wrong;
  }
  EXPECT_EQ(wrong, 0) << "of " << frames.size() << " frames over " << switches
                      << " switches are not the device's frame of their number";
  EXPECT_GE(frames.size(), static_cast<size_t>(switches));
}

// --- identity ---------------------------------------------------------------------------------

TEST_F(EthLaserE2E, WriteDeviceIdRekeysOrRestores) {
  auto sim = StartSim(Config(5, false));
  ASSERT_NE(sim, nullptr);
  int result = -1;
  Camera camera = Open(64, 32, OUTPUT_GRAY, 5, &result);
  ASSERT_EQ(result, 0);
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint16_t words[4];
  std::memcpy(words, id, sizeof(id));

  // Refused by the device: its answer comes from the old id, which the
  // library no longer hears while it waits under the new one, so the wait
  // times out; the old id is restored and the device is still reached.
  sim->SetAnswer(19, SimLaserAnswer::kBusy);
  EXPECT_EQ(camera->WriteProductID(4, words, 8), ERRCODE_NO_ACK);
  EXPECT_THAT(sim->DeviceId(), ElementsAre(0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8));
  EXPECT_EQ(camera->SetTimer(), 0);

  sim->ClearAnswers();
  ASSERT_EQ(camera->WriteProductID(4, words, 8), 0);
  EXPECT_THAT(sim->DeviceId(), ElementsAre(2, 1, 4, 3, 6, 5, 8, 7));
  // Commands and frames go on under the new id.
  EXPECT_EQ(camera->SetTimer(), 0);
  Bytes laser(kBlock);
  FrameImages out;
  out.laser = laser.data();
  ASSERT_EQ(camera->EnableStream(true), 0);
  EXPECT_EQ(camera->GrabImage(&out, nullptr, nullptr, kWaitMs), 0);
}

// The process routes the datagrams of all its Ethernet devices one way:
// keyed for laser devices, which put their id in front of every datagram,
// unkeyed for stereo cameras, which do not. A stereo camera opened beside a
// laser device, or a laser device beside a stereo camera, is refused with
// ERRCODE_CHANNEL_EXISTS before it sends anything, whatever the laser
// device's id, and the device opened first goes on streaming, also once the
// refused object is deleted.
TEST_F(EthLaserE2E, StereoCameraAndLaserDeviceAreNeverOpenedSideBySide) {
  constexpr char kCameraIp[] = "10.77.0.3";
  ASSERT_TRUE(ns_->Command("ip addr add 10.77.0.3/24 dev kld0"));
  const std::array<uint8_t, 8> ownId = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
  struct Case {
    const char* name;
    bool laserFirst;
    bool laserOwnId;
  };
  for (const Case& c : {Case{"laser device with its own id first", true, true},
                        Case{"laser device with the factory id first", true, false},
                        Case{"stereo camera first, laser device with its own id", false, true},
                        Case{"stereo camera first, laser device with the factory id", false, false}}) {
    SCOPED_TRACE(c.name);
    SimLaserConfig laserConfig = Config(5, false);
    if (c.laserOwnId) laserConfig.deviceId = ownId;
    auto laserSim = StartSim(laserConfig);
    ASSERT_NE(laserSim, nullptr);
    Kelvo::sim::SimCameraConfig cameraConfig;
    cameraConfig.bindIp = kCameraIp;
    cameraConfig.hostIp = kHostIp;
    cameraConfig.framesPerSecond = 50;
    auto cameraSim = ns_->Run([&] { return Kelvo::sim::SimCamera::Create(cameraConfig); });
    ASSERT_NE(cameraSim, nullptr);

    Camera laser(CreateKelvoApi(KELVOAPI_ETH_LASER));
    Camera stereo(CreateKelvoApi(KELVOAPI_ETHERNET));
    ASSERT_TRUE(laser && stereo);
    if (c.laserOwnId) {
      ASSERT_EQ(laser->ConfigDeviceID(ownId.data()), 0);
    }
    Bytes left(64 * 32), right(64 * 32), block(kBlock);
    struct Device {
      Camera& camera;
      std::function<int()> open;
      std::function<int()> grab;
      std::function<bool()> heardNothing;  // its simulated device got no command
    };
    Device laserDevice{laser, [&] { return laser->InitDevice(64, 32, OUTPUT_GRAY, 5, kDeviceIp); },
                       [&] {
                         FrameImages out;
                         out.laser = block.data();
                         return laser->GrabImage(&out, nullptr, nullptr, kWaitMs);
                       },
                       [&] { return laserSim->Commands().empty(); }};
    Device stereoDevice{stereo, [&] { return stereo->InitDevice(64, 32, OUTPUT_RAW, 0, kCameraIp); },
                        [&] {
                          FrameImages out{left.data(), right.data(), nullptr};
                          return stereo->GrabImage(&out, nullptr, nullptr, kWaitMs);
                        },
                        [&] { return cameraSim->Commands().empty(); }};
    Device& first = c.laserFirst ? laserDevice : stereoDevice;
    Device& second = c.laserFirst ? stereoDevice : laserDevice;
    ASSERT_EQ(first.open(), 0);
    ASSERT_EQ(first.camera->EnableStream(true), 0);
    ASSERT_EQ(first.grab(), 0);
    EXPECT_EQ(second.open(), ERRCODE_CHANNEL_EXISTS);
    EXPECT_TRUE(second.heardNothing());
    EXPECT_EQ(first.grab(), 0);
    second.camera.reset();
    EXPECT_EQ(first.grab(), 0);
    EXPECT_EQ(first.camera->EnableStream(false), 0);
  }
}

TEST_F(EthLaserE2E, QMatrixTravelsInFixedPoint) {
  auto sim = StartSim(Config(5, false));
  ASSERT_NE(sim, nullptr);
  int result = -1;
  Camera camera = Open(64, 32, OUTPUT_GRAY, 5, &result);
  ASSERT_EQ(result, 0);
  const double q[16] = {1, 0, 0, -320.5, 0, 1, 0, -240.25, 0, 0, 0, 700.125, 0, 0, 0.0166015625, 0};
  ASSERT_EQ(camera->WriteQMatrix(q), 0);
  const auto stored = sim->Commands().back();
  ASSERT_EQ(stored.code, 7);
  // This device's fixed-point layout: every element a little-endian 32-bit
  // integer, row by row (the stereo camera sends doubles).
  ASSERT_GE(stored.payload.size(), 64u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(static_cast<int32_t>(Kelvo::LoadLe32(stored.payload.data() + 4 * i)),
              Kelvo::QElementToFixedPoint(i / 4, i % 4, q[i]))
        << i;
  }
  double back[16] = {};
  ASSERT_EQ(camera->ReadQMatrix(back), 0);
  for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(back[i], q[i]) << i;
}

TEST_F(EthLaserE2E, DeleteWhileStreamingReturnsPromptlyAndStopsTheDeviceLast) {
  auto sim = StartSim(Config(7, true));
  ASSERT_NE(sim, nullptr);
  // Declared first: it outlives the device, whose threads call back into it.
  Host host;
  Camera camera = StartStream(&host, 7, OUTPUT_RAW, [](IKelvoCamera* c) { c->SetAutoRestart(true, 50); });
  ASSERT_NE(camera, nullptr);
  const auto start = Clock::now();
  camera.reset();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto commands = sim->Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back().code, 17);
  EXPECT_FALSE(sim->IsCapturing());
}

// --- loss ------------------------------------------------------------------------------------------

TEST_F(EthLaserE2E, LossIsRepairedEveryFrameDeliveredByteExact) {
  struct Case {
    const char* name;
    std::function<Kelvo::sim::SimLaserDropFilter()> filter;
    bool resendCostsCredit;
    // 0: as fast as credit allows. A lost resend is asked for again only
    // after 150 ms, while the frames behind it wait in the 16-frame pool: the
    // device then runs at a camera's frame rate.
    double framesPerSecond;
  };
  const Case cases[] = {
      {"1% random", [] { return SimLaser::DropRandom(1, 11); }, false, 0},
      {"5% random", [] { return SimLaser::DropRandom(5, 12); }, false, 0},
      {"5% random, resends cost credit", [] { return SimLaser::DropRandom(5, 13); }, true, 0},
      {"burst of 20", [] { return SimLaser::DropRun(3, 2, 20); }, false, 0},
      {"lost tail", [] { return SimLaser::DropRun(4, 27, 3); }, false, 0},
      {"whole frame", [] { return SimLaser::DropFrame(5); }, false, 0},
      {"single packets", [] { return SimLaser::DropPackets({{2, 0}, {6, 29}, {7, 13}}); }, false, 0},
      // The datagram and its first resend: the library's next request repairs it.
      {"lost resends",
       [] {
         return [](const Kelvo::sim::SimLaserPacket& p) {
           return (p.frameNumber == 3 || p.frameNumber == 9 || p.frameNumber == 15) && p.index == 12 && p.attempt <= 1;
         };
       },
       false, 50},
  };
  constexpr int kFrames = 40;
  constexpr size_t kImages = 2 * 64 * 32;  // 4 image datagrams and 26 of the block
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimLaserConfig config = Config(7, true);
    config.resendCostsCredit = c.resendCostsCredit;
    config.frameLimit = kFrames;
    config.framesPerSecond = c.framesPerSecond;
    auto sim = StartSim(config);
    ASSERT_NE(sim, nullptr);
    sim->SetDropFilter(c.filter());
    // Declared first: it outlives the device, whose threads call back into it.
    Host host;
    int result = -1;
    Camera camera = Open(64, 32, OUTPUT_RAW, 7, &result);
    ASSERT_EQ(result, 0);
    host.camera = camera.get();
    ASSERT_EQ(camera->RegisterEventCallback(true, &OnEvent, &host), 0);
    ASSERT_EQ(camera->EnableStream(true), 0);
    // Every frame up to kFrames, as the device numbered them, arrives.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::set<uint32_t> numbers;
    while (Clock::now() < deadline) {
      numbers = CheckByteExact(host.Frames(), kImages, 7);
      if (numbers.size() >= kFrames) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(camera->EnableStream(false), 0);
    std::set<uint32_t> expected;
    for (uint32_t n = 0; n < kFrames; ++n) expected.insert(n);
    EXPECT_EQ(numbers, expected) << "frames lost";
    EXPECT_GT(sim->DatagramsDropped(), 0u);
    EXPECT_GT(sim->ResendsSent(), 0u);
    // While it had frames to send, the device held no more credit than the
    // window. (A paced device falls quiet between frames, and every other
    // idle timeout grants it more.)
    if (c.framesPerSecond == 0) {
      EXPECT_LE(sim->MaxCreditAvailable(), CreditBound(*sim));
    }
  }
}

TEST_F(EthLaserE2E, RunOfMoreThan255IsGivenUpAndTheStreamGoesOn) {
  // 640 x 256: 256 image datagrams and 26 of the block per frame.
  SimLaserConfig config = Config(7, true, 640, 256);
  config.keepFrames = 32;
  auto sim = StartSim(config);
  ASSERT_NE(sim, nullptr);
  // The head of frame 2: the library hears of the frame only when its packet
  // 260 arrives, and the loss is one run that no request may cover.
  sim->SetDropFilter(SimLaser::DropRun(2, 0, 260));
  // Declared first: it outlives the device, whose threads call back into it.
  Host host;
  int result = -1;
  Camera camera = Open(640, 256, OUTPUT_RAW, 7, &result);
  ASSERT_EQ(result, 0);
  host.camera = camera.get();
  ASSERT_EQ(camera->RegisterEventCallback(true, &OnEvent, &host), 0);
  ASSERT_EQ(camera->EnableStream(true), 0);
  const size_t imageBytes = 2 * 640 * 256;
  std::set<uint32_t> numbers;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && (numbers.empty() || *numbers.rbegin() < 8)) {
    host.WaitFor(EVENT_FRAME, host.Count(EVENT_FRAME) + 1, 500);
    numbers = CheckByteExact(host.Frames(), imageBytes, 7);
  }
  ASSERT_EQ(camera->EnableStream(false), 0);
  EXPECT_EQ(numbers.count(2), 0u) << "the frame missing 260 datagrams cannot be repaired";
  for (uint32_t n : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 8u}) EXPECT_EQ(numbers.count(n), 1u) << n;
  // No request for 256 or more datagrams went out.
  for (const auto& command : sim->Commands()) {
    if (command.code != 33) continue;
    ASSERT_EQ(command.payload.size(), 6u);
    EXPECT_LT(Kelvo::LoadLe16(command.payload.data() + 4), 256);
  }
}

// --- heartbeat and stream watch ---------------------------------------------------------------------

TEST_F(EthLaserE2E, HeartbeatReportsASilentDeviceLostAndABusyOneBusy) {
  auto sim = StartSim(Config(5, false));
  ASSERT_NE(sim, nullptr);
  Host host;
  int result = -1;
  // 300 / 100: three unanswered probes in a row make a loss.
  Camera camera = Open(64, 32, OUTPUT_GRAY, 5, &result, [](IKelvoCamera* c) { c->SetHeartbeat(true, 300, 100); });
  ASSERT_EQ(result, 0);
  host.camera = camera.get();
  ASSERT_EQ(camera->RegisterEventCallback(true, &OnEvent, &host), 0);
  ASSERT_TRUE(sim->WaitForCommand(173, 2, kWaitMs));
  EXPECT_EQ(host.Count(EVENT_DEVICE_LOST), 0u);

  const auto silentSince = Clock::now();
  sim->SetAnswer(173, SimLaserAnswer::kSilent);
  ASSERT_TRUE(host.WaitFor(EVENT_DEVICE_LOST, 1, kWaitMs));
  const auto lostAfter = Clock::now() - silentSince;
  // Three probes of at least 200 ms each; well before ten periods and waits.
  EXPECT_GE(lostAfter, std::chrono::milliseconds(400));
  EXPECT_LT(lostAfter, std::chrono::milliseconds(3000));

  sim->SetAnswer(173, SimLaserAnswer::kBusy);
  ASSERT_TRUE(host.WaitFor(EVENT_DEVICE_BUSY, 2, kWaitMs));
  // Disabled: the thread ends after its cycle, no probe after that.
  ASSERT_EQ(camera->SetHeartbeat(false, 300, 100), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t probes = sim->CommandCount(173);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(sim->CommandCount(173), probes);
}

TEST_F(EthLaserE2E, StalledStreamIsRestartedAndFramesResume) {
  auto sim = StartSim(Config(5, false));
  ASSERT_NE(sim, nullptr);
  // Declared first: it outlives the device, whose threads call back into it.
  Host host;
  Camera camera = StartStream(&host, 5, OUTPUT_GRAY, [](IKelvoCamera* c) { c->SetAutoRestart(true, 300); }, 10);
  ASSERT_NE(camera, nullptr);

  sim->SetVideoSilent(true, /*untilStart=*/true);
  ASSERT_TRUE(host.WaitFor(EVENT_CAPTURE_RESTARTED, 1, kWaitMs));
  {
    // The restart came once the stream had been quiet for its timeout.
    std::lock_guard<std::mutex> lock(host.mutex);
    const auto stopped = std::find_if(host.events.begin(), host.events.end(),
                                      [](const auto& e) { return e.first == EVENT_CAPTURE_STOPPED; });
    ASSERT_NE(stopped, host.events.end());
    const auto lastFrame = std::find_if(std::make_reverse_iterator(stopped), host.events.rend(),
                                        [](const auto& e) { return e.first == EVENT_FRAME; });
    ASSERT_NE(lastFrame, host.events.rend());
    const auto quiet = stopped->second - lastFrame->second;
    EXPECT_GE(quiet, std::chrono::milliseconds(290));
    EXPECT_LT(quiet, std::chrono::milliseconds(3000));
  }
  const auto kinds = host.Kinds();
  const auto stopped = std::find(kinds.begin(), kinds.end(), EVENT_CAPTURE_STOPPED);
  ASSERT_NE(stopped, kinds.end());
  ASSERT_NE(stopped + 1, kinds.end());
  EXPECT_EQ(*(stopped + 1), EVENT_CAPTURE_RESTARTED);
  EXPECT_EQ(sim->CommandCount(18), 2u);

  const size_t framesBefore = host.Count(EVENT_FRAME);
  EXPECT_TRUE(host.WaitFor(EVENT_FRAME, framesBefore + 10, kWaitMs)) << "frames did not resume";
  CheckByteExact(host.Frames(), 0, 5);
}

TEST_F(EthLaserE2E, RestartWhoseStopIsUnansweredReportsDeviceError) {
  auto sim = StartSim(Config(5, false));
  ASSERT_NE(sim, nullptr);
  // Declared first: it outlives the device, whose threads call back into it.
  Host host;
  Camera camera = StartStream(&host, 5, OUTPUT_GRAY, [](IKelvoCamera* c) { c->SetAutoRestart(true, 200); });
  ASSERT_NE(camera, nullptr);
  sim->SetAnswer(17, SimLaserAnswer::kSilent);
  sim->SetVideoSilent(true);
  ASSERT_TRUE(host.WaitFor(EVENT_DEVICE_ERROR, 1, kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(host.Count(EVENT_CAPTURE_STOPPED), 0u);
  EXPECT_EQ(host.Count(EVENT_CAPTURE_RESTARTED), 0u);
  EXPECT_EQ(host.Count(EVENT_DEVICE_ERROR), 1u);  // the stream is off: later idle events are dropped
  EXPECT_EQ(sim->CommandCount(18), 1u);
}

TEST_F(EthLaserE2E, StreamBeatProbesAStalledStream) {
  auto sim = StartSim(Config(5, false));
  ASSERT_NE(sim, nullptr);
  // Declared first: it outlives the device, whose threads call back into it.
  Host host;
  Camera camera = StartStream(&host, 5, OUTPUT_GRAY, [](IKelvoCamera* c) { c->SetStreamBeat(true, 200); });
  ASSERT_NE(camera, nullptr);
  sim->SetAnswer(173, SimLaserAnswer::kSilent);
  sim->SetVideoSilent(true);
  // Unanswered: an error on every idle event until something answers.
  ASSERT_TRUE(host.WaitFor(EVENT_DEVICE_ERROR, 2, kWaitMs));
  EXPECT_GE(sim->CommandCount(173), 2u);
  sim->ClearAnswers();
  const size_t errors = host.Count(EVENT_DEVICE_ERROR);
  ASSERT_TRUE(sim->WaitForCommand(173, sim->CommandCount(173) + 1, kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Answered: the clock restarts, so no error for a while.
  EXPECT_LE(host.Count(EVENT_DEVICE_ERROR), errors + 1);
}

}  // namespace
