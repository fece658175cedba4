// Register, configuration and bulk commands of the Ethernet stereo camera end
// to end: through the public interface of libkelvo.so against the simulated
// camera over real sockets. The camera lives in a network namespace of its own
// at 10.77.0.2, joined to this process's private namespace by a veth pair.
//
// Every command case checks what the camera received (code, parameter, data as
// the host passed it), what the host got back, whether the stream was stopped
// and started again around the exchange (commands 17 and 18 in the camera's
// record) and whether the camera streams afterwards. Cases refused for their
// arguments must leave the camera's record untouched: each case ends with a
// SetTimer (command 29) as a barrier, so a datagram still on its way would
// show up before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/kelvo_interface_impl.h"
#include "tests/sim/sim_camera.h"
#include "tests/support/netns.h"
#include "utility/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;
using Kelvo::sim::SimAckMode;
using Kelvo::sim::SimCamera;
using Kelvo::sim::SimCameraConfig;
using Kelvo::sim::SimCommand;
using Kelvo::sim::SimFrame;

constexpr int kWaitMs = 5000;
constexpr int kWidth = 64;
constexpr int kHeight = 32;
constexpr uint16_t kStop = 17;
constexpr uint16_t kStart = 18;
constexpr uint16_t kBarrier = 29;  // SetTimer: sent after every case
constexpr size_t kBulkPacket = 512;  // bulk packet size of the Ethernet kinds

struct CameraDeleter {
  void operator()(IKelvoCamera* camera) const { delete camera; }
};
using Camera = std::unique_ptr<IKelvoCamera, CameraDeleter>;

// The bytes of host words as the host holds them (what the library sends).
Bytes HostBytes(const Words& words) {
  Bytes bytes(words.size() * 2);
  for (size_t i = 0; i < words.size(); ++i) Kelvo::StoreLe16(bytes.data() + 2 * i, words[i]);
  return bytes;
}

// Each word's value big-endian.
Bytes BigEndianBytes(const Words& words) {
  Bytes bytes(words.size() * 2);
  for (size_t i = 0; i < words.size(); ++i) Kelvo::StoreBe16(bytes.data() + 2 * i, words[i]);
  return bytes;
}

// count words, no two alike in a row, different per seed.
Words Pattern(size_t count, uint16_t seed) {
  Words words(count);
  for (size_t i = 0; i < count; ++i) words[i] = static_cast<uint16_t>(seed * 977u + i * 40503u + 1u);
  return words;
}

Bytes ZeroFilled(Bytes bytes, size_t packet) {
  bytes.resize((bytes.size() + packet - 1) / packet * packet, 0);
  return bytes;
}

std::vector<uint16_t> Codes(const std::vector<SimCommand>& commands) {
  std::vector<uint16_t> codes;
  for (const SimCommand& c : commands) codes.push_back(c.code);
  return codes;
}

// The first command with `code`, or null.
const SimCommand* Find(const std::vector<SimCommand>& commands, uint16_t code) {
  for (const SimCommand& c : commands)
    if (c.code == code) return &c;
  return nullptr;
}

// One call through the public interface and everything it must cause.
struct CommandCase {
  std::string what;
  bool streaming;                        // the stream runs before the call
  std::function<int(IKelvoCamera*)> call;
  int result;                            // what the call returns
  std::vector<uint16_t> codes;           // commands the camera receives, in order
  bool capturingAfter;                   // the camera streams afterwards
  // Further checks of what the camera received and the host got.
  std::function<void(SimCamera*, const std::vector<SimCommand>&)> check = nullptr;
};

class RegisterCommandsE2E : public ::testing::Test {
 protected:
  static constexpr char kHostIp[] = "10.77.0.1";
  static constexpr char kDeviceIp[] = "10.77.0.2";

  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("kvh0", "10.77.0.1/24", "kvd0", "10.77.0.2/24", ns_.get()));
  }

  static SimCameraConfig Config() {
    SimCameraConfig config;
    config.hostIp = kHostIp;
    config.width = kWidth;
    config.height = kHeight;
    config.patternSeed = 7;
    return config;
  }

  std::unique_ptr<SimCamera> StartSim(const SimCameraConfig& config) {
    return ns_->Run([&] { return SimCamera::Create(config); });
  }

  // Starts the camera and opens the device on it (raw images of kWidth x
  // kHeight); a failure shows as a null sim_ or camera_.
  void Open(const SimCameraConfig& config = Config(), int format = OUTPUT_RAW) {
    sim_ = StartSim(config);
    ASSERT_NE(sim_, nullptr);
    camera_.reset(CreateKelvoApi(KELVOAPI_ETHERNET));
    ASSERT_TRUE(camera_);
    ASSERT_EQ(camera_->InitDevice(kWidth, kHeight, format, 0, kDeviceIp), 0);
  }

  std::vector<SimCommand> CommandsSince(size_t mark) const {
    const std::vector<SimCommand> all = sim_->Commands();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  void SetStream(bool on) {
    ASSERT_EQ(camera_->EnableStream(on), 0);
    ASSERT_EQ(sim_->IsCapturing(), on);
  }

  void RunCases(const std::vector<CommandCase>& cases) {
    for (const CommandCase& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_NO_FATAL_FAILURE(SetStream(c.streaming));
      const size_t mark = sim_->Commands().size();
      EXPECT_EQ(c.call(camera_.get()), c.result);
      const bool capturing = sim_->IsCapturing();
      ASSERT_EQ(camera_->SetTimer(), 0);
      std::vector<SimCommand> received = CommandsSince(mark);
      ASSERT_FALSE(received.empty());
      EXPECT_EQ(received.back().code, kBarrier);
      received.pop_back();
      EXPECT_EQ(Codes(received), c.codes);
      EXPECT_EQ(capturing, c.capturingAfter);
      if (c.check) c.check(sim_.get(), received);
    }
  }

  // Asks the camera for one frame and grabs it into images of width x height
  // (left, then right), each prefilled with `fill`; the raw frame the camera
  // sent goes to *sent.
  int RequestAndGrab(int width, int height, Bytes* left, Bytes* right, SimFrame* sent, uint8_t fill = 0xEE) {
    left->assign(static_cast<size_t>(width) * height, fill);
    right->assign(static_cast<size_t>(width) * height, fill);
    const uint64_t before = sim_->FramesSent();
    sim_->SendFrames(1);
    if (!sim_->WaitForFramesSent(before + 1, kWaitMs)) return ERRCODE_TIMEOUT;
    *sent = sim_->SentFrames().back();
    FrameImages out;
    out.left = left->data();
    out.right = right->data();
    int timestamp = 0;
    int number = 0;
    return camera_->GrabImage(&out, &timestamp, &number, kWaitMs);
  }

  std::unique_ptr<kelvo_test::NetNamespace> ns_;
  std::unique_ptr<SimCamera> sim_;
  Camera camera_;  // deleted before sim_ (declared after it)
};

// --- stream switch -------------------------------------------------------------------

TEST_F(RegisterCommandsE2E, EnableStreamSwitchesTheCameraAndUndoesAHalfStart) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto enable = [](bool on) { return [on](IKelvoCamera* c) { return c->EnableStream(on); }; };
  RunCases({
      {"on", false, enable(true), 0, {kStart}, true},
      {"on again", true, enable(true), 0, {kStart}, true},
      {"off", true, enable(false), 0, {kStop}, false},
      {"off again", false, enable(false), 0, {kStop}, false},
  });

  // A start whose acknowledgement never comes: the camera did start, so the
  // library stops it again and reports the missing acknowledgement.
  sim_->SetAckModeFor(kStart, SimAckMode::kSilent);
  RunCases({{"on without acknowledgement", false, enable(true), ERRCODE_NO_ACK, {kStart, kStop}, false}});
  // A busy camera does not start: its answer is passed on and nothing is
  // undone (only a missing acknowledgement leaves the start in doubt).
  sim_->SetAckModeFor(kStart, SimAckMode::kBusy);
  RunCases({{"on, camera busy", false, enable(true), ERRCODE_DEVICE_BUSY, {kStart}, false}});
  sim_->SetAckModeFor(kStop, SimAckMode::kSilent);
  sim_->SetAckModeFor(kStart, SimAckMode::kNormal);
  RunCases({{"off without acknowledgement", true, enable(false), ERRCODE_NO_ACK, {kStop}, false}});
  sim_->ClearAckModes();
  RunCases({{"on after the failures", false, enable(true), 0, {kStart}, true}});
}

// --- plain commands -------------------------------------------------------------------

TEST_F(RegisterCommandsE2E, PlainCommandsLeaveTheStreamRunning) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto bare = [](uint16_t code) {
    return [code](SimCamera*, const std::vector<SimCommand>& got) {
      const SimCommand* c = Find(got, code);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->param, 0);
      EXPECT_EQ(c->lengthWords, 0);
      EXPECT_TRUE(c->payload.empty());
    };
  };
  RunCases({
      {"SendCommand26 streaming", true, [](IKelvoCamera* c) { return c->SendCommand26(); }, 0, {26}, true, bare(26)},
      {"SendCommand26 stopped", false, [](IKelvoCamera* c) { return c->SendCommand26(); }, 0, {26}, false, bare(26)},
      {"SetTimer streaming", true, [](IKelvoCamera* c) { return c->SetTimer(); }, 0, {29}, true, bare(29)},
      {"SetTimer stopped", false, [](IKelvoCamera* c) { return c->SetTimer(); }, 0, {29}, false, bare(29)},
  });
  sim_->SetAckModeFor(26, SimAckMode::kSilent);
  RunCases({{"SendCommand26 unacknowledged", true, [](IKelvoCamera* c) { return c->SendCommand26(); },
             ERRCODE_NO_ACK, {26}, true}});
  sim_->SetAckModeFor(29, SimAckMode::kBusy);
  const size_t mark = sim_->Commands().size();
  EXPECT_EQ(camera_->SetTimer(), ERRCODE_DEVICE_BUSY);
  EXPECT_EQ(Codes(CommandsSince(mark)), std::vector<uint16_t>{29});
}

// --- camera items -----------------------------------------------------------------------

TEST_F(RegisterCommandsE2E, CameraItemsAreWrittenAndReadBack) {
  SimCameraConfig config = Config();
  config.debugMode = 1;
  config.infoWordA = 0x1234;
  config.hardwareVersion = 0x0A0B;
  ASSERT_NO_FATAL_FAILURE(Open(config));

  struct Item {
    int cmd;
    uint16_t write;
    uint16_t read;
    size_t words;
  };
  // Item 6 goes with its words byte-swapped (code 24), the others as they are.
  const Item items[] = {{6, 24, 25, 4}, {36, 154, 155, 8}, {40, 80, 81, 1}, {43, 156, 157, 16}};
  for (const Item& item : items) {
    SCOPED_TRACE(testing::Message() << "item " << item.cmd);
    const Words words = Pattern(item.words, static_cast<uint16_t>(item.cmd));
    const Bytes host = HostBytes(words);
    Bytes got(host.size(), 0xEE);
    RunCases({
        {"write", true, [&](IKelvoCamera* c) { return c->SetCamera(item.cmd, words.data(), static_cast<int>(host.size())); },
         0, {kStop, item.write, kStart}, true,
         [&](SimCamera* sim, const std::vector<SimCommand>& received) {
           const SimCommand* c = Find(received, item.write);
           ASSERT_NE(c, nullptr);
           EXPECT_EQ(c->param, 0);
           EXPECT_EQ(c->data, host);
           EXPECT_EQ(sim->Data(item.write, 0), host);
         }},
        {"read", true, [&](IKelvoCamera* c) { return c->ReadCamera(item.cmd, reinterpret_cast<char*>(got.data()), static_cast<int>(got.size())); },
         0, {kStop, item.read, kStart}, true,
         [&](SimCamera*, const std::vector<SimCommand>& received) {
           const SimCommand* c = Find(received, item.read);
           ASSERT_NE(c, nullptr);
           EXPECT_EQ(c->lengthWords, item.words);  // the request states what it asks for
           EXPECT_EQ(got, host);
         }},
        {"read while stopped", false, [&](IKelvoCamera* c) {
           got.assign(host.size(), 0xEE);
           return c->ReadCamera(item.cmd, reinterpret_cast<char*>(got.data()), static_cast<int>(got.size()));
         }, 0, {item.read}, false, [&](SimCamera*, const std::vector<SimCommand>&) { EXPECT_EQ(got, host); }},
    });
  }

  // Item 54 reads the raw information block: host-order words.
  Bytes block(Kelvo::sim::kInfoBlockBytes, 0xEE);
  RunCases({{"information block", true,
             [&](IKelvoCamera* c) { return c->ReadCamera(54, reinterpret_cast<char*>(block.data()), static_cast<int>(block.size())); },
             0, {kStop, 172, kStart}, true, [&](SimCamera* sim, const std::vector<SimCommand>&) {
               EXPECT_EQ(block, sim->Data(172, 0));
               EXPECT_EQ(Kelvo::LoadLe16(block.data() + 30), kWidth);   // right region end x
               EXPECT_EQ(Kelvo::LoadLe16(block.data() + 34), kHeight);  // right region end y
               EXPECT_EQ(Kelvo::LoadLe16(block.data() + 40), 1);
               EXPECT_EQ(Kelvo::LoadLe16(block.data() + 42), 0x1234);
               EXPECT_EQ(Kelvo::LoadLe16(block.data() + 48), 0x0A0B);
             }}});

  // Refusals: item numbers the kind has no command for, lengths and
  // pointers the library cannot send are refused before anything goes out,
  // the stream left running.
  const Words words = Pattern(4, 1);
  char buf[16] = {};
  RunCases({
      {"write item -1", true, [&](IKelvoCamera* c) { return c->SetCamera(-1, words.data(), 8); }, ERRCODE_INVALIDARG,
       {}, true},
      {"write item 11 (none)", true, [&](IKelvoCamera* c) { return c->SetCamera(11, words.data(), 8); },
       ERRCODE_NOT_SUPPORTED, {}, true},
      {"write read-only item 54", true, [&](IKelvoCamera* c) { return c->SetCamera(54, words.data(), 8); },
       ERRCODE_NOT_SUPPORTED, {}, true},
      {"read item -1", true, [&](IKelvoCamera* c) { return c->ReadCamera(-1, buf, 8); }, ERRCODE_INVALIDARG,
       {}, true},
      {"read write-only item 2", true, [&](IKelvoCamera* c) { return c->ReadCamera(2, buf, 8); },
       ERRCODE_NOT_SUPPORTED, {}, true},
      {"write negative length", true, [&](IKelvoCamera* c) { return c->SetCamera(6, words.data(), -2); },
       ERRCODE_INVALIDARG, {}, true},
      {"flash write without data", true, [&](IKelvoCamera* c) { return c->SetCamera(36, nullptr, 600); },
       ERRCODE_POINTER, {}, true},
      {"read negative length", true, [&](IKelvoCamera* c) { return c->ReadCamera(6, buf, -1); }, ERRCODE_INVALIDARG,
       {}, true},
      {"read into null", true, [&](IKelvoCamera* c) { return c->ReadCamera(6, nullptr, 8); }, ERRCODE_POINTER, {},
       true},
  });

  // A read whose reply never comes: the stream is started again.
  sim_->SetAckModeFor(25, SimAckMode::kSilent);
  RunCases({{"read without reply", true, [&](IKelvoCamera* c) { return c->ReadCamera(6, buf, 8); }, ERRCODE_TIMEOUT,
             {kStop, 25, kStart}, true}});
}

// A payload of up to 512 bytes goes as one command packet on every operation
// that writes one; a camera item one byte longer goes by flash, and the other
// operations refuse it before anything goes out.
TEST_F(RegisterCommandsE2E, PayloadsUpTo512BytesGoAsOneCommandPacket) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Words words = Pattern(257, 40);  // 514 bytes: room for every length below
  const Bytes host = HostBytes(words);
  auto onePacket = [&](uint16_t code, size_t len) {
    return [&, code, len](SimCamera* sim, const std::vector<SimCommand>& received) {
      const SimCommand* c = Find(received, code);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->lengthWords, len / 2);
      EXPECT_EQ(c->data, Bytes(host.begin(), host.begin() + static_cast<std::ptrdiff_t>(len)));
      EXPECT_EQ(sim->Data(code, 0), c->data);
    };
  };
  constexpr uint16_t kItem40 = 80;     // camera item 40 written
  constexpr uint16_t kSensor0 = 128;   // sensor item 0 written
  constexpr uint16_t kConfigure = 48;
  constexpr uint16_t kSerialId = 13;   // product id type 2 written
  constexpr uint16_t kRawCode = 154;
  auto setCamera = [&](int len) { return [&, len](IKelvoCamera* c) { return c->SetCamera(40, words.data(), len); }; };
  auto setSensor = [&](int len) { return [&, len](IKelvoCamera* c) { return c->SetSensor(0, 0, words.data(), len); }; };
  auto configure = [&](size_t len) {
    return [&, len](IKelvoCamera* c) { return c->Configure(words.data(), len, nullptr, 0); };
  };
  auto readBack = [&](int len) {
    return [&, len](IKelvoCamera* c) { return c->SetCameraReadBack(kRawCode, words.data(), len, nullptr, 0); };
  };
  auto productId = [&](int len) { return [&, len](IKelvoCamera* c) { return c->WriteProductID(2, words.data(), len); }; };
  RunCases({
      {"SetCamera 502 bytes", true, setCamera(502), 0, {kStop, kItem40, kStart}, true, onePacket(kItem40, 502)},
      {"SetCamera 503 bytes", true, setCamera(503), 0, {kStop, kItem40, kStart}, true, onePacket(kItem40, 503)},
      {"SetCamera 512 bytes", true, setCamera(512), 0, {kStop, kItem40, kStart}, true, onePacket(kItem40, 512)},
      {"SetCamera 513 bytes by flash", true, setCamera(513), 0, {kStop, kItem40}, false,
       [&](SimCamera* sim, const std::vector<SimCommand>& received) {
         const SimCommand* c = Find(received, kItem40);
         ASSERT_NE(c, nullptr);
         EXPECT_TRUE(c->payload.empty());
         EXPECT_EQ(c->param, 2);  // two bulk packets
         EXPECT_EQ(sim->Data(kItem40, 0), ZeroFilled(Bytes(host.begin(), host.begin() + 513), kBulkPacket));
       }},
      {"SetSensor 512 bytes", true, setSensor(512), 0, {kStop, kSensor0, kStart}, true, onePacket(kSensor0, 512)},
      {"SetSensor 513 bytes", true, setSensor(513), ERRCODE_INVALIDARG, {}, true},
      {"Configure 512 bytes", true, configure(512), 0, {kStop, kConfigure, kStart}, true, onePacket(kConfigure, 512)},
      {"Configure 513 bytes", true, configure(513), ERRCODE_INVALIDARG, {}, true},
      {"SetCameraReadBack 512 bytes", true, readBack(512), 0, {kStop, kRawCode, kStart}, true, onePacket(kRawCode, 512)},
      {"SetCameraReadBack 513 bytes", true, readBack(513), ERRCODE_INVALIDARG, {}, true},
      {"WriteProductID 512 bytes", true, productId(512), 0, {kSerialId}, true, onePacket(kSerialId, 512)},
      {"WriteProductID 513 bytes", true, productId(513), ERRCODE_INVALIDARG, {}, true},
  });
}

// --- sensor items ------------------------------------------------------------------------

TEST_F(RegisterCommandsE2E, SensorItemsAreWrittenAndReadBackBigEndian) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Words words = {0x1234, 0xABCD, 0x0102};
  const Bytes host = HostBytes(words);
  Bytes got(100, 0xEE);
  auto read = [&](int cmd, int param, int len) {
    return [&, cmd, param, len](IKelvoCamera* c) {
      got.assign(100, 0xEE);
      return c->ReadSensor(cmd, param, reinterpret_cast<char*>(got.data()), len);
    };
  };
  RunCases({
      {"write item 0", true, [&](IKelvoCamera* c) { return c->SetSensor(0, 3, words.data(), 6); }, 0,
       {kStop, 128, kStart}, true,
       [&](SimCamera*, const std::vector<SimCommand>& received) {
         const SimCommand* c = Find(received, 128);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->param, 3);
         EXPECT_EQ(c->data, host);
       }},
      // The camera sends its words big-endian and the host receives them so.
      {"read item 0", true, read(0, 3, 6), 0, {kStop, 129, kStart}, true,
       [&](SimCamera*, const std::vector<SimCommand>& received) {
         const SimCommand* c = Find(received, 129);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->param, 3);
         EXPECT_EQ(c->lengthWords, 0);  // a sensor read states no length
         EXPECT_EQ(Bytes(got.begin(), got.begin() + 6), BigEndianBytes(words));
         EXPECT_EQ(got[6], 0xEE);
       }},
      // Asked for 100 bytes, the host can get the 36 of one sensor reply:
      // this one brings 6, so the read fails; the words that did not come
      // are zero, the rest of its buffer untouched.
      {"read item 0, 100 bytes", false, read(0, 3, 100), ERRCODE_FAILED, {129}, false,
       [&](SimCamera*, const std::vector<SimCommand>&) {
         Bytes expected = BigEndianBytes(words);
         expected.resize(36, 0);
         expected.resize(100, 0xEE);
         EXPECT_EQ(got, expected);
       }},
      {"write item 12 (code 68), another parameter", false,
       [&](IKelvoCamera* c) { return c->SetSensor(12, 9, words.data(), 2); }, 0, {68}, false,
       [&](SimCamera* sim, const std::vector<SimCommand>&) { EXPECT_EQ(sim->Data(68, 9), Bytes(host.begin(), host.begin() + 2)); }},
      {"read item 12", true, read(12, 9, 2), 0, {kStop, 69, kStart}, true,
       [&](SimCamera*, const std::vector<SimCommand>&) {
         EXPECT_EQ(Bytes(got.begin(), got.begin() + 2), BigEndianBytes({0x1234}));
       }},
      // Item numbers refused before the stream is touched.
      {"write item 17", true, [&](IKelvoCamera* c) { return c->SetSensor(17, 0, words.data(), 2); },
       ERRCODE_INVALIDARG, {}, true},
      {"read item -1", true, read(-1, 0, 2), ERRCODE_INVALIDARG, {}, true},
      {"write item 6 (refused by the kind)", true, [&](IKelvoCamera* c) { return c->SetSensor(6, 0, words.data(), 2); },
       ERRCODE_NOT_SUPPORTED, {}, true},
      {"write item 9 (none)", true, [&](IKelvoCamera* c) { return c->SetSensor(9, 0, words.data(), 2); },
       ERRCODE_NOT_SUPPORTED, {}, true},
      {"read write-only item 3", true, read(3, 0, 2), ERRCODE_NOT_SUPPORTED, {}, true},
      // Refusals before anything is sent.
      {"write longer than a packet", true,
       [&](IKelvoCamera* c) {
         const Words many(300, 1);
         return c->SetSensor(0, 0, many.data(), 600);
       },
       ERRCODE_INVALIDARG, {}, true},
      {"write negative length", true, [&](IKelvoCamera* c) { return c->SetSensor(0, 0, words.data(), -2); },
       ERRCODE_INVALIDARG, {}, true},
      {"read into null", true, [&](IKelvoCamera* c) { return c->ReadSensor(0, 0, nullptr, 4); }, ERRCODE_POINTER, {},
       true},
  });

  sim_->SetAckModeFor(128, SimAckMode::kSilent);
  RunCases({{"write unacknowledged", true, [&](IKelvoCamera* c) { return c->SetSensor(0, 3, words.data(), 6); },
             ERRCODE_NO_ACK, {kStop, 128, kStart}, true}});
  sim_->SetAckModeFor(129, SimAckMode::kSilent);
  RunCases({{"read without reply", true, read(0, 3, 6), ERRCODE_TIMEOUT, {kStop, 129, kStart}, true}});
}

// --- product identifier -----------------------------------------------------------------------

TEST_F(RegisterCommandsE2E, ProductIdIsWrittenAndReadBackWithoutStoppingTheStream) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Words id = {0x3130, 0x3332, 0x3534, 0x3736};
  const Bytes host = HostBytes(id);
  Bytes got(8, 0xEE);
  RunCases({
      {"write type 2", true, [&](IKelvoCamera* c) { return c->WriteProductID(2, id.data(), 8); }, 0, {13}, true,
       [&](SimCamera*, const std::vector<SimCommand>& received) {
         ASSERT_EQ(received.size(), 1u);
         EXPECT_EQ(received[0].param, 0);
         EXPECT_EQ(received[0].data, host);
       }},
      {"read type 2", true, [&](IKelvoCamera* c) { return c->ReadProductID(2, reinterpret_cast<char*>(got.data()), 8); },
       0, {14}, true,
       [&](SimCamera*, const std::vector<SimCommand>& received) {
         ASSERT_EQ(received.size(), 1u);
         EXPECT_EQ(received[0].lengthWords, 4);
         EXPECT_EQ(got, host);
       }},
      {"write type 1", true, [&](IKelvoCamera* c) { return c->WriteProductID(1, id.data(), 8); }, ERRCODE_INVALIDARG,
       {}, true},
      {"write type -3", true, [&](IKelvoCamera* c) { return c->WriteProductID(-3, id.data(), 8); },
       ERRCODE_INVALIDARG, {}, true},
      {"write type 5", true, [&](IKelvoCamera* c) { return c->WriteProductID(5, id.data(), 8); }, ERRCODE_INVALIDARG,
       {}, true},
      {"write null", true, [&](IKelvoCamera* c) { return c->WriteProductID(2, nullptr, 8); }, ERRCODE_POINTER, {},
       true},
      {"write longer than a packet", true,
       [&](IKelvoCamera* c) {
         const Words many(300, 1);
         return c->WriteProductID(2, many.data(), 600);
       },
       ERRCODE_INVALIDARG, {}, true},
      {"read type 4 (laser only)", true,
       [&](IKelvoCamera* c) { return c->ReadProductID(4, reinterpret_cast<char*>(got.data()), 8); },
       ERRCODE_INVALIDARG, {}, true},
      {"read negative length", true,
       [&](IKelvoCamera* c) { return c->ReadProductID(2, reinterpret_cast<char*>(got.data()), -8); },
       ERRCODE_INVALIDARG, {}, true},
  });
}

// --- configuration block -----------------------------------------------------------------------

TEST_F(RegisterCommandsE2E, ConfigureSendsItsBlockAroundAStreamStop) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Words block = Pattern(6, 48);
  const Bytes host = HostBytes(block);
  Bytes reply(8, 0xEE);
  auto configure = [&](size_t len) {
    return [&, len](IKelvoCamera* c) { return c->Configure(block.data(), len, reply.data(), 8); };
  };
  // The receive buffer is not written: the camera answers a configuration
  // block with its acknowledgement only.
  auto untouched = [&](SimCamera*, const std::vector<SimCommand>&) { EXPECT_EQ(reply, Bytes(8, 0xEE)); };
  RunCases({
      {"streaming", true, configure(12), 0, {kStop, 48, kStart}, true,
       [&](SimCamera* sim, const std::vector<SimCommand>& received) {
         const SimCommand* c = Find(received, 48);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->param, 0);
         EXPECT_EQ(c->data, host);
         untouched(sim, received);
       }},
      {"stopped", false, configure(4), 0, {48}, false,
       [&](SimCamera*, const std::vector<SimCommand>& received) {
         EXPECT_EQ(received.at(0).data, Bytes(host.begin(), host.begin() + 4));
       }},
      {"longer than a packet", true,
       [&](IKelvoCamera* c) {
         const Words many(300, 1);
         return c->Configure(many.data(), 600, reply.data(), 8);
       },
       ERRCODE_INVALIDARG, {}, true, untouched},
      {"length beyond an int", true, configure(size_t{1} << 33), ERRCODE_INVALIDARG, {}, true},
  });
  sim_->SetAckModeFor(48, SimAckMode::kSilent);
  RunCases({{"unacknowledged: the stream is started again", true, configure(12), ERRCODE_NO_ACK,
             {kStop, 48, kStart}, true, untouched}});
}

// --- raw command with read-back ------------------------------------------------------------------

TEST_F(RegisterCommandsE2E, SetCameraReadBackSendsRawCodesAndReturnsTheReply) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const Words words = Pattern(3, 30);
  // A long item the camera answers with message-data chunks closed by an
  // acknowledgement: the reply comes as the camera sent it.
  const Bytes stored = [] {
    Bytes b(1500);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
  }();
  sim_->SetData(154, 0, stored);
  Bytes reply;
  RunCases({
      {"command without reply", true, [&](IKelvoCamera* c) { return c->SetCameraReadBack(30, words.data(), 6, nullptr, 0); },
       0, {kStop, 30, kStart}, true,
       [&](SimCamera*, const std::vector<SimCommand>& received) {
         const SimCommand* c = Find(received, 30);
         ASSERT_NE(c, nullptr);
         EXPECT_EQ(c->data, HostBytes(words));
       }},
      {"read-back of 1500 bytes", true,
       [&](IKelvoCamera* c) {
         reply.assign(1500, 0xEE);
         return c->SetCameraReadBack(155, nullptr, 1500, reinterpret_cast<char*>(reply.data()), 1500);
       },
       0, {kStop, 155, kStart}, true,
       [&](SimCamera*, const std::vector<SimCommand>& received) {
         EXPECT_EQ(received.at(1).lengthWords, 750);
         EXPECT_EQ(reply, stored);
       }},
      {"negative code", true, [&](IKelvoCamera* c) { return c->SetCameraReadBack(-5, words.data(), 6, nullptr, 0); },
       ERRCODE_NOT_SUPPORTED, {}, true},
      {"code beyond 16 bits", true,
       [&](IKelvoCamera* c) { return c->SetCameraReadBack(0x10000 + 30, words.data(), 6, nullptr, 0); },
       ERRCODE_NOT_SUPPORTED, {}, true},
      {"payload longer than a packet", true,
       [&](IKelvoCamera* c) {
         const Words many(300, 1);
         return c->SetCameraReadBack(30, many.data(), 600, nullptr, 0);
       },
       ERRCODE_INVALIDARG, {}, true},
      // A USB-only code is refused by the kind before the stream is touched.
      {"code refused by the kind", true, [&](IKelvoCamera* c) { return c->SetCameraReadBack(160, nullptr, 0, nullptr, 0); },
       ERRCODE_NOT_SUPPORTED, {}, true},
  });
  // No reply: the stream stays stopped.
  sim_->SetAckModeFor(155, SimAckMode::kSilent);
  RunCases({{"read-back without reply", true,
             [&](IKelvoCamera* c) {
               reply.assign(1500, 0xEE);
               return c->SetCameraReadBack(155, nullptr, 1500, reinterpret_cast<char*>(reply.data()), 1500);
             },
             ERRCODE_TIMEOUT, {kStop, 155}, false}});
}

// --- hardware regions ------------------------------------------------------------------------------

// The camera cuts its images to the region it is told; the library delivers
// images of the new size without a stream stop.
TEST_F(RegisterCommandsE2E, HardwareRegionResizesTheDeliveredImages) {
  ASSERT_NO_FATAL_FAILURE(Open());
  constexpr int kLx = 8, kLy = 4, kRx = 16, kRy = 6, kW = 32, kH = 16;
  RunCases({
      {"zero width", true, [](IKelvoCamera* c) { return c->SetHardwareROI(0, 0, 0, 0, 0, 16); }, ERRCODE_INVALIDARG,
       {}, true},
      {"negative corner", true, [](IKelvoCamera* c) { return c->SetHardwareROI(-1, 0, 0, 0, 16, 16); },
       ERRCODE_INVALIDARG, {}, true},
      {"end beyond 16 bits", true, [](IKelvoCamera* c) { return c->SetHardwareROI(0, 0, 0xFFF0, 0, 32, 16); },
       ERRCODE_INVALIDARG, {}, true},
  });

  // A busy camera does not take the region: the images keep their size.
  sim_->SetAckModeFor(144, SimAckMode::kBusy);
  RunCases({{"camera busy", true, [&](IKelvoCamera* c) { return c->SetHardwareROI(kLx, kLy, kRx, kRy, kW, kH); },
             ERRCODE_DEVICE_BUSY, {144}, true}});
  sim_->ClearAckModes();
  EXPECT_EQ(sim_->ImageSize(), std::make_pair(kWidth, kHeight));
  Bytes left, right;
  SimFrame sent;
  ASSERT_EQ(RequestAndGrab(kWidth, kHeight, &left, &right, &sent), 0);
  EXPECT_EQ(sent.width, kWidth);
  left.insert(left.end(), right.begin(), right.end());
  EXPECT_EQ(left, sent.bytes);

  RunCases({{"region", true, [&](IKelvoCamera* c) { return c->SetHardwareROI(kLx, kLy, kRx, kRy, kW, kH); }, 0,
             {144}, true,
             [&](SimCamera* sim, const std::vector<SimCommand>& received) {
               // Start and end corners of the left region, then the right one's.
               const Words corners = {kLx, kLy, kLx + kW, kLy + kH, kRx, kRy, kRx + kW, kRy + kH};
               EXPECT_EQ(received.at(0).data, HostBytes(corners));
               EXPECT_EQ(sim->ImageSize(), std::make_pair(kW, kH));
             }}});

  // Full-size images: only the regions are written, the rest of the host's
  // buffers keeps what it held.
  ASSERT_EQ(RequestAndGrab(kWidth, kHeight, &left, &right, &sent), 0);
  ASSERT_EQ(sent.width, kW);
  ASSERT_EQ(sent.height, kH);
  const size_t plane = static_cast<size_t>(kW) * kH;
  for (int side = 0; side < 2; ++side) {
    const Bytes& image = side == 0 ? left : right;
    const int x0 = side == 0 ? kLx : kRx;
    const int y0 = side == 0 ? kLy : kRy;
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const bool inside = x >= x0 && x < x0 + kW && y >= y0 && y < y0 + kH;
        const uint8_t expected =
            inside ? sent.bytes[side * plane + static_cast<size_t>(y - y0) * kW + (x - x0)] : uint8_t{0xEE};
        if (image[static_cast<size_t>(y) * kWidth + x] != expected) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << "side " << side;
  }

  // Region-size images: exactly the camera's.
  ASSERT_EQ(camera_->SetImageRoiMode(true), 0);
  ASSERT_EQ(RequestAndGrab(kW, kH, &left, &right, &sent), 0);
  left.insert(left.end(), right.begin(), right.end());
  EXPECT_EQ(left, sent.bytes);

  // Back to the full frame, with the stream stopped.
  RunCases({{"full frame, stopped", false, [](IKelvoCamera* c) { return c->SetHardwareROI(0, 0, 0, 0, kWidth, kHeight); },
             0, {144}, false}});
  ASSERT_NO_FATAL_FAILURE(SetStream(true));
  ASSERT_EQ(RequestAndGrab(kWidth, kHeight, &left, &right, &sent), 0);
  left.insert(left.end(), right.begin(), right.end());
  EXPECT_EQ(left, sent.bytes);
}

// --- device id -------------------------------------------------------------------------------------

// A new id goes into every following command frame: the camera that had the
// factory id no longer answers, a camera configured with the new id does.
TEST_F(RegisterCommandsE2E, ConfigDeviceIdChangesTheIdOfTheFollowingCommands) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::array<uint8_t, 8> id = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
  EXPECT_EQ(camera_->ConfigDeviceID(nullptr), ERRCODE_POINTER);
  size_t mark = sim_->Commands().size();
  ASSERT_EQ(camera_->ConfigDeviceID(id.data()), 0);
  EXPECT_TRUE(CommandsSince(mark).empty());  // nothing is sent

  const uint64_t ignored = sim_->IgnoredDatagrams();
  EXPECT_EQ(camera_->SetTimer(), ERRCODE_NO_ACK);
  EXPECT_EQ(sim_->IgnoredDatagrams(), ignored + 1);
  EXPECT_TRUE(CommandsSince(mark).empty());

  // The camera with the new id at the same address.
  sim_.reset();
  SimCameraConfig config = Config();
  config.deviceId = id;
  sim_ = StartSim(config);
  ASSERT_NE(sim_, nullptr);
  EXPECT_EQ(camera_->SetTimer(), 0);
  ASSERT_NO_FATAL_FAILURE(SetStream(true));
  Bytes left, right;
  SimFrame sent;
  ASSERT_EQ(RequestAndGrab(kWidth, kHeight, &left, &right, &sent), 0);
  left.insert(left.end(), right.begin(), right.end());
  EXPECT_EQ(left, sent.bytes);
  EXPECT_EQ(sim_->IgnoredDatagrams(), 0u);

  // And back to the factory id.
  mark = sim_->Commands().size();
  ASSERT_EQ(camera_->ConfigDeviceID(Kelvo::sim::kFactoryDeviceId.data()), 0);
  EXPECT_EQ(camera_->SetTimer(), ERRCODE_NO_ACK);
  EXPECT_EQ(sim_->IgnoredDatagrams(), 1u);
  EXPECT_TRUE(CommandsSince(mark).empty());
}

// --- bulk transfers --------------------------------------------------------------------------------

TEST_F(RegisterCommandsE2E, MapsAndLensShadingTablesReachTheCameraByteExact) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // 1 x 100 pixels: 800 bytes in 2 packets; 3 x 50: 1200 bytes in 3.
  Bytes leftMap(800), rightMap(1200);
  for (size_t i = 0; i < leftMap.size(); ++i) leftMap[i] = static_cast<uint8_t>(i * 3 + 1);
  for (size_t i = 0; i < rightMap.size(); ++i) rightMap[i] = static_cast<uint8_t>(i * 5 + 2);
  PixelMap left, right;
  left.width = 1;
  left.height = 100;
  left.data = leftMap.data();
  right.width = 3;
  right.height = 50;
  right.data = rightMap.data();
  const Words leftTable = Pattern(300, 184), rightTable = Pattern(100, 185);
  LscTable leftLsc{300, leftTable.data()}, rightLsc{100, rightTable.data()};

  auto requests = [](uint16_t leftCode, int leftPackets, uint16_t rightCode, int rightPackets) {
    return [=](SimCamera*, const std::vector<SimCommand>& received) {
      const SimCommand* l = Find(received, leftCode);
      const SimCommand* r = Find(received, rightCode);
      ASSERT_NE(l, nullptr);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(l->param, leftPackets);
      EXPECT_EQ(r->param, rightPackets);
      EXPECT_TRUE(l->payload.empty());
      EXPECT_TRUE(r->payload.empty());
    };
  };
  // The downloads do not stop the stream; a streaming camera gets the start
  // command again afterwards.
  RunCases({
      {"maps, streaming", true, [&](IKelvoCamera* c) { return c->DownloadMap(&left, &right); }, 0, {5, 6, kStart},
       true, requests(5, 2, 6, 3)},
      {"maps, stopped", false, [&](IKelvoCamera* c) { return c->DownloadMap(&left, &right); }, 0, {5, 6}, false,
       requests(5, 2, 6, 3)},
      {"tables, streaming", true, [&](IKelvoCamera* c) { return c->DownloadLscTable(&leftLsc, &rightLsc); }, 0,
       {184, 185, kStart}, true, requests(184, 2, 185, 1)},
  });
  EXPECT_EQ(sim_->BulkPacketsReceived(), 2u * (2 + 3) + (2 + 1));
  EXPECT_EQ(sim_->Data(5, 0), ZeroFilled(leftMap, kBulkPacket));
  EXPECT_EQ(sim_->Data(6, 0), ZeroFilled(rightMap, kBulkPacket));
  EXPECT_EQ(sim_->Data(184, 0), ZeroFilled(HostBytes(leftTable), kBulkPacket));
  EXPECT_EQ(sim_->Data(185, 0), ZeroFilled(HostBytes(rightTable), kBulkPacket));

  // Refused before anything is sent: also when only the right side is bad.
  PixelMap noData;
  noData.width = 4;
  noData.height = 4;
  PixelMap negative = right;
  negative.height = -1;
  PixelMap tooLarge = right;  // more packets than the 16-bit count can state
  tooLarge.width = 4097;
  tooLarge.height = 1024;
  LscTable noTable{10, nullptr};
  LscTable negativeTable{-1, rightTable.data()};
  RunCases({
      {"right map without data", true, [&](IKelvoCamera* c) { return c->DownloadMap(&left, &noData); },
       ERRCODE_INVALIDARG, {}, true},
      {"left map null", true, [&](IKelvoCamera* c) { return c->DownloadMap(nullptr, &right); }, ERRCODE_INVALIDARG,
       {}, true},
      {"negative height", true, [&](IKelvoCamera* c) { return c->DownloadMap(&negative, &right); },
       ERRCODE_INVALIDARG, {}, true},
      {"too many packets", true, [&](IKelvoCamera* c) { return c->DownloadMap(&left, &tooLarge); },
       ERRCODE_INVALIDARG, {}, true},
      {"right table without data", true, [&](IKelvoCamera* c) { return c->DownloadLscTable(&leftLsc, &noTable); },
       ERRCODE_INVALIDARG, {}, true},
      {"negative table", true, [&](IKelvoCamera* c) { return c->DownloadLscTable(&negativeTable, &rightLsc); },
       ERRCODE_INVALIDARG, {}, true},
  });
}

// A camera item longer than one command packet goes by flash transfer and
// leaves the stream stopped; reading it back takes message-data chunks.
TEST_F(RegisterCommandsE2E, FlashItemIsWrittenAndReadBackByteExact) {
  SimCameraConfig config = Config();
  config.messageChunkBytes = 1000;  // chunks that do not line up with the packets
  ASSERT_NO_FATAL_FAILURE(Open(config));
  const Words item = Pattern(2500, 36);  // 5000 bytes: 10 packets, 5 chunks
  const Bytes host = HostBytes(item);
  Bytes got;
  RunCases({
      {"write", true, [&](IKelvoCamera* c) { return c->SetCamera(36, item.data(), 5000); }, 0, {kStop, 154}, false,
       [&](SimCamera* sim, const std::vector<SimCommand>& received) {
         EXPECT_EQ(received.at(1).param, 10);
         EXPECT_TRUE(received.at(1).payload.empty());
         EXPECT_EQ(sim->Data(154, 0), ZeroFilled(host, kBulkPacket));
         EXPECT_EQ(sim->BulkPacketsReceived(), 10u);
       }},
      {"read", true,
       [&](IKelvoCamera* c) {
         got.assign(host.size(), 0xEE);
         return c->ReadCamera(36, reinterpret_cast<char*>(got.data()), static_cast<int>(got.size()));
       },
       0, {kStop, 155, kStart}, true,
       [&](SimCamera*, const std::vector<SimCommand>& received) {
         EXPECT_EQ(received.at(1).lengthWords, 2500);
         EXPECT_EQ(got, host);
       }},
      // One byte over a packet's worth: flash, last packet one byte and zeros.
      {"write 513 bytes", false, [&](IKelvoCamera* c) { return c->SetCamera(43, item.data(), 513); }, 0, {156}, false,
       [&](SimCamera* sim, const std::vector<SimCommand>& received) {
         EXPECT_EQ(received.at(0).param, 2);
         EXPECT_EQ(sim->Data(156, 0), ZeroFilled(Bytes(host.begin(), host.begin() + 513), kBulkPacket));
       }},
      // Read back as whole words: the 513 bytes and the first fill byte.
      {"read 514 bytes", false,
       [&](IKelvoCamera* c) {
         got.assign(514, 0xEE);
         return c->ReadCamera(43, reinterpret_cast<char*>(got.data()), 514);
       },
       0, {157}, false,
       [&](SimCamera*, const std::vector<SimCommand>&) {
         Bytes expected(host.begin(), host.begin() + 513);
         expected.push_back(0);
         EXPECT_EQ(got, expected);
       }},
  });
}

// --- transfers whose acknowledgements stop ----------------------------------------------------------

// Silences the camera's answers to `code` once it has answered the request
// for `code`: the request is acknowledged, the transfer's end is not.
void SilenceAfterRequest(SimCamera* sim, uint16_t code) {
  sim->SetCommandObserver([sim, code](const SimCommand& c) {
    if (c.code == code) sim->SetAckModeFor(code, SimAckMode::kSilent);
  });
}

TEST_F(RegisterCommandsE2E, TransfersWhoseAcknowledgementsStopFailAndLeaveTheCameraUsable) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Bytes mapBytes(800, 0x5A);
  PixelMap map;
  map.width = 1;
  map.height = 100;
  map.data = mapBytes.data();
  const Words table = Pattern(300, 3);
  LscTable lsc{300, table.data()};

  auto recover = [&](uint16_t code) {
    sim_->SetCommandObserver(nullptr);
    sim_->ClearAckModes();
    // The camera answers again: a command and the same transfer succeed.
    EXPECT_EQ(camera_->SetTimer(), 0) << code;
  };

  // The right map's request goes unanswered: the left map went, the right
  // did not, and the stream is not started again.
  sim_->SetAckModeFor(6, SimAckMode::kSilent);
  RunCases({{"map request unanswered", true, [&](IKelvoCamera* c) { return c->DownloadMap(&map, &map); },
             ERRCODE_NO_ACK, {5, 6}, true,
             [&](SimCamera* sim, const std::vector<SimCommand>&) {
               EXPECT_EQ(sim->Data(5, 0), ZeroFilled(mapBytes, kBulkPacket));
             }}});
  recover(6);
  RunCases({{"maps again", true, [&](IKelvoCamera* c) { return c->DownloadMap(&map, &map); }, 0, {5, 6, kStart},
             true}});

  // The left table's end is never acknowledged (6 s): the right table is not
  // sent.
  SilenceAfterRequest(sim_.get(), 184);
  const auto start = std::chrono::steady_clock::now();
  RunCases({{"table end unacknowledged", true, [&](IKelvoCamera* c) { return c->DownloadLscTable(&lsc, &lsc); },
             ERRCODE_NO_ACK, {184}, true}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5500));
  recover(184);
  RunCases({{"tables again", false, [&](IKelvoCamera* c) { return c->DownloadLscTable(&lsc, &lsc); }, 0, {184, 185},
             false}});

  // A flash request the camera does not acknowledge.
  sim_->SetAckModeFor(154, SimAckMode::kSilent);
  RunCases({{"flash request unanswered", true, [&](IKelvoCamera* c) { return c->SetCamera(36, table.data(), 600); },
             ERRCODE_NO_ACK, {kStop, 154}, false}});
  EXPECT_EQ(sim_->BulkPacketsReceived(), 2u + 4u + 2u + 4u);  // no flash packet went out
  recover(154);

  // A long read whose chunks never come: the stream is started again.
  sim_->SetAckModeFor(155, SimAckMode::kSilent);
  Bytes got(600, 0xEE);
  RunCases({{"long read unanswered", true,
             [&](IKelvoCamera* c) { return c->ReadCamera(36, reinterpret_cast<char*>(got.data()), 600); },
             ERRCODE_TIMEOUT, {kStop, 155, kStart}, true}});
  recover(155);
}

// The final acknowledgements of maps and flash writes are awaited 15 s and
// 30 s. This test caps the waits through the device object's test seam, which
// the public interface does not reach: the object CreateKelvoApi returns is a
// Kelvo::KelvoInterfaceImpl (the api tests link the device layer, so the class
// and its SetWaitLimitForTesting are known here).
TEST_F(RegisterCommandsE2E, FinalAcknowledgementsThatNeverComeOfMapsAndFlash) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto* device = dynamic_cast<Kelvo::KelvoInterfaceImpl*>(camera_.get());
  ASSERT_NE(device, nullptr);
  device->SetWaitLimitForTesting(1500);

  // A map is taken as sent once its packets went out.
  Bytes mapBytes(1200, 0xA5);
  PixelMap map;
  map.width = 3;
  map.height = 50;
  map.data = mapBytes.data();
  SilenceAfterRequest(sim_.get(), 6);
  RunCases({{"right map end unacknowledged", true, [&](IKelvoCamera* c) { return c->DownloadMap(&map, &map); }, 0,
             {5, 6, kStart}, true,
             [&](SimCamera* sim, const std::vector<SimCommand>&) {
               EXPECT_EQ(sim->Data(6, 0), ZeroFilled(mapBytes, kBulkPacket));
             }}});
  sim_->SetCommandObserver(nullptr);
  sim_->ClearAckModes();

  // A flash write is not.
  const Words item = Pattern(700, 9);
  SilenceAfterRequest(sim_.get(), 154);
  const auto start = std::chrono::steady_clock::now();
  RunCases({{"flash end unacknowledged", true, [&](IKelvoCamera* c) { return c->SetCamera(36, item.data(), 1400); },
             ERRCODE_NO_ACK, {kStop, 154}, false}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  sim_->SetCommandObserver(nullptr);
  sim_->ClearAckModes();

  // The camera took the data all the same, and answers the next read.
  Bytes got(1400, 0xEE);
  RunCases({{"read back", true,
             [&](IKelvoCamera* c) { return c->ReadCamera(36, reinterpret_cast<char*>(got.data()), 1400); }, 0,
             {kStop, 155, kStart}, true,
             [&](SimCamera*, const std::vector<SimCommand>&) { EXPECT_EQ(got, HostBytes(item)); }}});
}


// --- answers that do not match the read -------------------------------------------------------------

// A read returns 0 only with every byte it asked for from the camera; any
// other answer fails and leaves the bytes that came at the start of the
// host's buffer, zeros after them, and nothing of what the buffer held (it is
// prefilled with 0xEE). The camera's chunks carry no number: a reply that
// grew beyond the read is refused whole, chunks swapped in flight cannot be
// told and are joined in the order they came.
TEST_F(RegisterCommandsE2E, AReadReturnsTheCamerasBytesOrFailsWithNoStaleByte) {
  SimCameraConfig config = Config();
  config.messageChunkBytes = 256;  // a 1024-byte read comes in 4 chunks
  ASSERT_NO_FATAL_FAILURE(Open(config));
  auto* device = dynamic_cast<Kelvo::KelvoInterfaceImpl*>(camera_.get());
  ASSERT_NE(device, nullptr);
  device->SetWaitLimitForTesting(500);  // the unanswered long read
  const Bytes item = HostBytes(Pattern(512, 61));
  struct Row {
    const char* what;
    uint16_t code;                // what the read sends
    int len;                      // bytes asked for
    size_t stored;                // bytes the camera holds and sends
    std::vector<size_t> chunks;   // chunk order of a long read (empty: as they are)
    int result;
    bool readBack = false;        // read by SetCameraReadBack(155, null, len, buf, len), not ReadCamera
  };
  const Row rows[] = {
      {"complete", 155, 1024, 1024, {}, 0},
      {"closed early", 155, 1024, 512, {}, ERRCODE_FAILED},
      {"chunk duplicated", 155, 1024, 1024, {0, 1, 1, 2, 3}, ERRCODE_FAILED},
      {"chunks swapped (joined as they came)", 155, 1024, 1024, {0, 2, 1, 3}, 0},
      {"chunk lost", 155, 1024, 1024, {0, 1, 3}, ERRCODE_FAILED},
      {"long read, nothing sent", 155, 1024, 0, {}, ERRCODE_TIMEOUT},
      {"short read complete", 155, 64, 64, {}, 0},
      {"short read truncated", 155, 64, 8, {}, ERRCODE_FAILED},
      {"short read empty", 155, 64, 0, {}, ERRCODE_FAILED},
      {"product id truncated", 14, 8, 4, {}, ERRCODE_FAILED},
      // The same long read as a raw read-back with a reply.
      {"read-back complete", 155, 1024, 1024, {}, 0, true},
      {"read-back closed early", 155, 1024, 512, {}, ERRCODE_FAILED, true},
      {"read-back chunk duplicated", 155, 1024, 1024, {0, 1, 1, 2, 3}, ERRCODE_FAILED, true},
      {"read-back chunk lost", 155, 1024, 1024, {0, 1, 3}, ERRCODE_FAILED, true},
      {"read-back, nothing sent", 155, 1024, 0, {}, ERRCODE_TIMEOUT, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes stored(item.begin(), item.begin() + static_cast<std::ptrdiff_t>(row.stored));
    sim_->SetData(row.code == 14 ? 13 : 154, 0, stored);
    sim_->SetMessageChunkOrder(row.chunks);
    // What reached the host, in the order it came.
    Bytes arrived = stored;
    if (row.len >= 512 && !row.chunks.empty()) {
      arrived.clear();
      for (const size_t chunk : row.chunks) {
        arrived.insert(arrived.end(), stored.begin() + static_cast<std::ptrdiff_t>(chunk * 256),
                       stored.begin() + static_cast<std::ptrdiff_t>((chunk + 1) * 256));
      }
    }
    Bytes got(static_cast<size_t>(row.len), 0xEE);
    auto read = [&](IKelvoCamera* c) {
      char* buf = reinterpret_cast<char*>(got.data());
      if (row.readBack) return c->SetCameraReadBack(155, nullptr, row.len, buf, row.len);
      return row.code == 14 ? c->ReadProductID(2, buf, row.len) : c->ReadCamera(36, buf, row.len);
    };
    RunCases({{row.what, false, read, row.result, {row.code}, false}});
    // A reply longer than the read is taken as nothing.
    Bytes expected = arrived.size() > got.size() ? Bytes{} : arrived;
    expected.resize(got.size(), 0);
    EXPECT_EQ(got, expected);
    if (row.result == 0) {
      EXPECT_EQ(arrived.size(), got.size());
    }
  }
}

// A transfer's request and its final acknowledgement carry one code: a
// request acknowledged twice must not pass for a transfer that ended, when
// the camera never acknowledges its end.
TEST_F(RegisterCommandsE2E, ARequestAcknowledgedTwiceIsNotTakenForTheTransfersEnd) {
  ASSERT_NO_FATAL_FAILURE(Open());
  auto* device = dynamic_cast<Kelvo::KelvoInterfaceImpl*>(camera_.get());
  ASSERT_NE(device, nullptr);
  device->SetWaitLimitForTesting(500);
  const Words table = Pattern(300, 5);
  LscTable lsc{300, table.data()};
  const Words item = Pattern(700, 6);
  struct Row {
    const char* what;
    uint16_t code;
    std::function<int(IKelvoCamera*)> call;
    std::vector<uint16_t> codes;
  };
  const Row rows[] = {
      {"lens-shading table", 184, [&](IKelvoCamera* c) { return c->DownloadLscTable(&lsc, &lsc); }, {184}},
      {"flash item of 1400 bytes", 154, [&](IKelvoCamera* c) { return c->SetCamera(36, item.data(), 1400); }, {154}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const uint16_t code = row.code;
    SimCamera* sim = sim_.get();
    sim_->SetCommandObserver([sim, code](const SimCommand& c) {
      if (c.code != code) return;
      uint8_t again[2];
      Kelvo::StoreBe16(again, code);
      sim->SendReply(Kelvo::sim::kReplyAck, again);  // right behind the first one
      sim->SetAckModeFor(code, SimAckMode::kSilent);  // and the end never
    });
    RunCases({{row.what, false, row.call, ERRCODE_NO_ACK, row.codes, false}});
    sim_->SetCommandObserver(nullptr);
    sim_->ClearAckModes();
  }
}

}  // namespace
