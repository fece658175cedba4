// EthLaserInterface without a network, over a FakeCaptureSession: frame sizes,
// the acknowledgement table, the item maps, the control-datagram parser, the
// stream switch with its credits, snaps, frame conversion, the pacing and
// retransmission requests, the heartbeat and the event handler.
#include "device/ethernet/eth_laser_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/image_buffer_pool.h"
#include "imgproc/stereo_img_processor.h"
#include "libCapture/video/frame_buffer.h"
#include "libCapture/net/async_enum_server.h"
#include "tests/sim/fake_capture_session.h"
#include "tests/support/log_recorder.h"
#include "utility/byte_order.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr uint8_t kFactoryId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
constexpr int kBlock = 32800;

class TestableLaser : public EthLaserInterface {
 public:
  explicit TestableLaser(int version = 5) : EthLaserInterface(kFactoryId) { device_version_ = version; }
  // The heartbeat ends before this object's part goes: it calls virtual
  // operations, whose table the destruction of each part switches.
  ~TestableLaser() override {
    closing_ = true;
    StopHeartbeatThread();
  }

  FakeCaptureSession* AttachSession(FakeCaptureSession* session = new FakeCaptureSession()) {
    capture_session_.reset(session);
    device_ready_ = true;
    return session;
  }
  void SetGeometry(int width, int height, int roiW, int roiH, bool debug, bool roiMode = false) {
    image_width_ = width;
    image_height_ = height;
    roi_left_ = RoiRect{0, 0, roiW, roiH};
    roi_right_ = roi_left_;
    debug_mode_ = debug;
    roi_mode_ = roiMode;
  }
  int MakeProcessor(int format) {
    output_format_ = format;
    return CreateImageProcessor(format, device_version_);
  }
  void SetStreaming(bool on) { streaming_ = on; }
  bool Streaming() const { return streaming_.load(); }
  bool DebugMode() const { return debug_mode_.load(); }
  void AgeLastEvent(int64_t ms) { last_event_time_ms_ = NowMs() - ms; }
  // Lets a heartbeat thread that loops for good end after its cycle.
  void ClearHeartbeatFlag() { heartbeat_enabled_ = false; }
  // Whether some thread holds the heartbeat's lock (a host thread that starts
  // or ends the heartbeat holds it while it waits for the thread).
  bool HeartbeatLockHeld() {
    if (!heartbeat_mutex_.try_lock()) return true;
    heartbeat_mutex_.unlock();
    return false;
  }
  int FrameBufferCount() const { return frame_buffer_count_; }
  size_t PoolBuffersInUse() {
    auto pool = CurrentImageBufferPool();
    return pool ? pool->InUseCount() : 0;
  }

  const std::vector<DeviceEthernetInfo_t>& Devices() const { return devices_; }

  using EthLaserInterface::ChunksPlacedWhole;
  using EthLaserInterface::ClassifyMessage;
  using EthLaserInterface::DeviceInfoParse;
  using EthLaserInterface::SendCommand;
  using EthLaserInterface::UpdateDeviceEnumIp;
  using EthLaserInterface::GetAuxDataSize;
  using EthLaserInterface::GetCameraCommand;
  using EthLaserInterface::GetInputImageSize;
  using EthLaserInterface::GetOutputFrameSize;
  using EthLaserInterface::GetProductIDCommand;
  using EthLaserInterface::GetSensorCommand;
  using EthLaserInterface::OnCaptureEvent;
  using EthLaserInterface::ProcessFrame;
  using EthLaserInterface::SetStreamState;
  using EthLaserInterface::UpdateFrameSize;
  using EthLaserInterface::WaitCommandAck;
  using EthLaserInterface::WaitForAck;
  using EthLaserInterface::WaitReadAck;
};

// --- the device's side, as the fake session sees it ---------------------------------

// Code, parameter and payload of a framed command the device object sent.
struct SentCommand {
  uint16_t code = 0;
  uint16_t lengthWords = 0;
  Bytes payload;
};

SentCommand Decode(const Bytes& frame) {
  SentCommand c;
  if (frame.size() < 32 + 10) return c;
  const uint8_t* packet = frame.data() + 24;
  c.code = LoadLe16(packet + 4);
  c.lengthWords = LoadLe16(packet + 6);
  c.payload.assign(packet + 10, frame.data() + frame.size() - 8);
  return c;
}

std::vector<SentCommand> Commands(const FakeCaptureSession& session) {
  std::vector<SentCommand> out;
  for (const Bytes& frame : session.SentPackets()) out.push_back(Decode(frame));
  return out;
}

std::vector<uint16_t> Codes(const FakeCaptureSession& session) {
  std::vector<uint16_t> codes;
  for (const SentCommand& c : Commands(session)) codes.push_back(c.code);
  return codes;
}

Bytes Words(std::initializer_list<uint16_t> words) {
  Bytes out;
  for (uint16_t w : words) {
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}

// How the scripted device answers one code.
enum class Answer { kAck, kBusy, kSilent };

// Answers every command the device object sends as the device would: an
// acknowledgement whose code arrives in byte 1 (after the session's swap),
// unless the code is scripted otherwise. The script lives as long as the
// session's hook (the device object still sends its stop when it is deleted).
class ScriptedDevice {
 public:
  explicit ScriptedDevice(FakeCaptureSession* session) : script_(std::make_shared<Script>()) {
    session->SetSendHook([script = script_](FakeCaptureSession& s, const Bytes& frame) {
      const uint16_t code = Decode(frame).code;
      Answer answer = Answer::kAck;
      {
        std::lock_guard<std::mutex> lock(script->mutex);
        const auto it = script->answers.find(code);
        if (it != script->answers.end()) answer = it->second;
      }
      if (answer == Answer::kAck) s.QueueAck({0, static_cast<uint8_t>(code)});
      if (answer == Answer::kBusy) s.QueueBusyAck();
    });
  }
  void Set(uint16_t code, Answer answer) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->answers[code] = answer;
  }

 private:
  struct Script {
    std::mutex mutex;
    std::map<uint16_t, Answer> answers;
  };
  std::shared_ptr<Script> script_;
};

// What the host callback received.
struct Event {
  KelvoEvent_t event;
  bool flag;
  bool hasData;
  int64_t size;
  uint64_t index;
};

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
  std::vector<Bytes> frames;  // copies of pushed frame data
  // Runs inside the callback when set (e.g. a command of the same device).
  std::function<void(const Event&)> action;

  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::vector<KelvoEvent_t> Kinds() {
    std::vector<KelvoEvent_t> kinds;
    for (const Event& e : Events()) kinds.push_back(e.event);
    return kinds;
  }
  bool WaitForCount(KelvoEvent_t kind, size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      size_t n = 0;
      for (const Event& e : events) n += e.event == kind;
      return n >= count;
    });
  }
};

void OnEvent(KelvoEvent_t event, bool flag, void* data, int64_t size, uint64_t index, void* user) {
  auto* recorder = static_cast<Recorder*>(user);
  const Event e{event, flag, data != nullptr, size, index};
  std::function<void(const Event&)> action;
  {
    std::lock_guard<std::mutex> lock(recorder->mutex);
    recorder->events.push_back(e);
    if (data != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      recorder->frames.emplace_back(bytes, bytes + size);
    }
    action = recorder->action;
  }
  if (action) action(e);
  recorder->changed.notify_all();
}

// A frame filled by its holder (no stream geometry): exactly `bytes`.
std::unique_ptr<VCMFrameBuffer> HolderFrame(const Bytes& bytes) {
  auto frame = std::make_unique<VCMFrameBuffer>(nullptr, bytes.size(), bytes.size());
  std::memcpy(frame->Data(), bytes.data(), bytes.size());
  return frame;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// --- sizes ---------------------------------------------------------------------------------

TEST(EthLaserSizes, ByVariantDebugModeAndRoiMode) {
  struct Case {
    int version;
    bool debug;
    bool roiMode;
    int input;
    int aux;
    int output;
  };
  // Image 64 x 32, regions 40 x 20, no processor: output images of one channel.
  constexpr int kFull = 64 * 32 * 2;
  constexpr int kRoi = 40 * 20 * 2;
  const Case cases[] = {
      {5, true, false, 40 * 20 + 16400, kBlock, kFull + kBlock},
      {5, true, true, 40 * 20 + 16400, kBlock, kRoi + kBlock},
      {5, false, false, 16400, kBlock, kBlock},
      {7, true, false, 40 * 20 + 16400, kBlock, kFull + kBlock},
      {7, false, true, 16400, kBlock, kBlock},
      {6, true, false, 2 * 40 * 20 + 16, 32, kFull},
      {6, false, true, 2 * 40 * 20 + 16, 32, kRoi},
      {8, true, false, 0, 0, kFull},
      {4, false, false, 0, 0, kFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " debug " << c.debug << " roi " << c.roiMode);
    TestableLaser device(c.version);
    device.SetGeometry(64, 32, 40, 20, c.debug, c.roiMode);
    EXPECT_EQ(device.GetInputImageSize(), c.input);
    EXPECT_EQ(device.GetAuxDataSize(), c.aux);
    EXPECT_EQ(device.GetOutputFrameSize(), c.output);
  }
}

// --- acknowledgements -------------------------------------------------------------------------

TEST(EthLaserAcks, CommandCodesWaitTheirTimeout) {
  struct Case {
    uint16_t code;
    int timeoutMs;  // 0: no wait at all
  };
  const Case cases[] = {
      {25, 0},    {31, 0},    {32, 0},    {33, 0},     {53, 0},    {144, 0},  {173, 0},  {196, 0},
      {7, 2000},  {203, 2000}, {14, 5000}, {193, 5000}, {182, 10000}, {17, 1000}, {18, 1000}, {172, 1000},
      {200, 1000}, {54, 1000}, {19, 1000}, {0, 1000},   {999, 1000},
  };
  for (const Case& c : cases) {
    TestableLaser device;
    FakeCaptureSession* session = device.AttachSession();
    const int result = device.WaitCommandAck(c.code);
    if (c.timeoutMs == 0) {
      EXPECT_EQ(result, 0) << c.code;
      EXPECT_TRUE(session->AckTimeouts().empty()) << c.code;
    } else {
      EXPECT_EQ(result, ERRCODE_NO_ACK) << c.code;
      EXPECT_THAT(session->AckTimeouts(), ElementsAre(c.timeoutMs)) << c.code;
    }
  }
}

TEST(EthLaserAcks, ReadAcknowledgementWaits) {
  for (const auto& [code, timeoutMs] : std::vector<std::pair<uint16_t, int>>{{200, 2000}, {172, 500}, {14, 500}}) {
    TestableLaser device;
    FakeCaptureSession* session = device.AttachSession();
    EXPECT_EQ(device.WaitReadAck(code), ERRCODE_NO_ACK);
    EXPECT_THAT(session->AckTimeouts(), ElementsAre(timeoutMs)) << code;
  }
}

TEST(EthLaserAcks, CodeIsReadFromByteOneAndOthersAreSkipped) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  // The code of the stereo camera's layout (byte 0) does not count here.
  session->QueueAck({17, 0});
  session->QueueAck({0, 18});
  session->QueueAck({0, 17});
  EXPECT_EQ(device.WaitForAck(17, 1000), 0);
  EXPECT_EQ(session->PendingAcks(), 0u);

  session->QueueBusyAck();
  EXPECT_EQ(device.WaitForAck(17, 1000), ERRCODE_DEVICE_BUSY);

  // A code above 255 never matches a one-byte code.
  session->QueueAck({0, 0x2C});
  EXPECT_EQ(device.WaitForAck(300, 50), ERRCODE_NO_ACK);
}

TEST(EthLaserAcks, WrongAcknowledgementsCannotHoldTheWaitBeyondItsTimeout) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  session->SetMaxWaitMs(1000);
  std::atomic<bool> done{false};
  std::thread flood([&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done && std::chrono::steady_clock::now() < end) {
      session->QueueAck({0, 18});
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const int result = device.WaitForAck(17, 200);
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  flood.join();
  EXPECT_EQ(result, ERRCODE_NO_ACK);
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

// --- maps ------------------------------------------------------------------------------------------

TEST(EthLaserMaps, CameraItemsPerVariant) {
  // item -> {write, read}; every item not listed is 0 both ways.
  const std::map<int, std::pair<int, int>> common = {
      {0, {18, 0}},    {1, {17, 0}},    {2, {21, 0}},    {3, {22, 0}},    {4, {23, 0}},    {5, {24, 0}},
      {6, {0, 25}},    {7, {240, 0}},   {8, {0, 241}},   {9, {0, 242}},   {10, {27, 0}},   {32, {64, 0}},
      {33, {66, 0}},   {34, {68, 0}},   {36, {154, 155}}, {37, {84, 0}},  {40, {80, 81}},  {41, {183, 0}},
      {43, {156, 157}}, {44, {158, 0}}, {46, {174, 35}}, {47, {164, 165}}, {48, {170, 171}}, {49, {182, 0}},
      {50, {194, 195}}, {51, {193, 0}}, {52, {179, 0}},  {53, {56, 57}},  {54, {0, 172}},  {55, {198, 0}},
      {56, {201, 204}}, {57, {202, 205}}, {58, {203, 206}},
  };
  for (const int version : {5, 6, 7}) {
    TestableLaser device(version);
    auto expected = common;
    if (version == 7) {
      expected[59] = {1, 0};
      expected[60] = {207, 0};
    }
    for (int item = -1; item <= 64; ++item) {
      const auto it = expected.find(item);
      const std::pair<int, int> codes = it != expected.end() ? it->second : std::pair<int, int>{0, 0};
      EXPECT_EQ(device.GetCameraCommand(item, false), codes.first) << "variant " << version << " item " << item;
      EXPECT_EQ(device.GetCameraCommand(item, true), codes.second) << "variant " << version << " item " << item;
    }
  }
}

TEST(EthLaserMaps, SensorItemsPerVariant) {
  const std::map<int, std::pair<int, int>> stereoOnly = {
      {0, {128, 129}}, {1, {130, 131}}, {2, {132, 133}}, {3, {30, -1}},   {4, {136, 137}},
      {5, {140, 141}}, {7, {158, 159}}, {10, {126, 127}}, {11, {153, -1}}, {12, {68, 69}},
      {14, {0, 2}},    {15, {1, 3}},    {16, {186, -1}},
  };
  const std::map<int, std::pair<int, int>> laser = {
      {1, {130, 131}}, {7, {158, 159}}, {8, {148, 149}}, {12, {68, -1}}, {13, {180, -1}}, {14, {0, 2}}, {15, {1, 3}},
  };
  for (const int version : {5, 6, 7, 8}) {
    TestableLaser device(version);
    const std::map<int, std::pair<int, int>> none;
    const auto& expected = version == 6 ? stereoOnly : (version == 8 ? none : laser);
    for (int item = -1; item <= 20; ++item) {
      const auto it = expected.find(item);
      const std::pair<int, int> codes = it != expected.end() ? it->second : std::pair<int, int>{-1, -1};
      EXPECT_EQ(device.GetSensorCommand(item, false), codes.first) << "variant " << version << " item " << item;
      EXPECT_EQ(device.GetSensorCommand(item, true), codes.second) << "variant " << version << " item " << item;
    }
  }
}

TEST(EthLaserMaps, ProductIdentityTypes) {
  TestableLaser device;
  for (int type = -1; type <= 6; ++type) {
    const int write = type == 2 ? 13 : type == 4 ? 19 : 0;
    const int read = type == 2 ? 14 : type == 4 ? 20 : 0;
    EXPECT_EQ(device.GetProductIDCommand(type, false), write) << type;
    EXPECT_EQ(device.GetProductIDCommand(type, true), read) << type;
  }
}

// --- control datagrams ---------------------------------------------------------------------------

// A reply of this device: 'S' 'B', type little-endian, 18-byte header,
// payload, two bytes, then the 10-byte trailer with the kind big-endian at
// its byte 4 (len - 6) and the packet number at its byte 6 (len - 4).
Bytes LaserReply(uint16_t type, const Bytes& payload, uint16_t kind = 64, uint16_t number = 0) {
  Bytes d(18, 0);
  d[0] = 'S';
  d[1] = 'B';
  StoreLe16(d.data() + 2, type);
  d.insert(d.end(), payload.begin(), payload.end());
  d.resize(d.size() + 2 + 10, 0);
  StoreBe16(d.data() + d.size() - 6, kind);
  StoreBe16(d.data() + d.size() - 4, number);
  return d;
}

MsgData Parse(TestableLaser& device, const Bytes& datagram) {
  // An exact-size heap copy: any read outside it is caught under ASan.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[datagram.size() ? datagram.size() : 1]);
  if (!datagram.empty()) std::memcpy(buf.get(), datagram.data(), datagram.size());
  return device.ParsePacket(datagram.empty() ? nullptr : buf.get(), datagram.size());
}

TEST(EthLaserParsePacket, KindAndTypeTable) {
  TestableLaser device;
  Bytes wrongHeader = LaserReply(5, {});
  wrongHeader[0] = 0x42;
  wrongHeader[1] = 0x53;
  Bytes otherKind = LaserReply(5, {});
  StoreBe16(otherKind.data() + otherKind.size() - 6, 0x4000);  // little-endian 64: not this device's layout
  struct Case {
    const char* name;
    Bytes datagram;
    uint32_t id;
    uint32_t kind;
  };
  const Case cases[] = {
      {"ack", LaserReply(5, {0x12, 0}), 5, 64},
      {"data reply", LaserReply(4, Bytes(52, 1)), 4, 64},
      {"type above 255", LaserReply(0x0105, {}), 0x0105, 64},
      {"wrong header", wrongHeader, 0, 255},
      {"message data", LaserReply(0, Bytes(100, 7), 65, 3), 2, 65},
      {"kind byte order swapped", otherKind, 0, 255},
      {"shortest with kind", {'S', 'B', 5, 0, 0x00, 0x40, 0, 0, 0, 0}, 5, 64},
  };
  for (const Case& c : cases) {
    const MsgData msg = Parse(device, c.datagram);
    EXPECT_EQ(msg.id, c.id) << c.name;
    EXPECT_EQ(msg.kind, c.kind) << c.name;
  }
}

TEST(EthLaserParsePacket, DatagramsShorterThanTheTrailerAreNotRead) {
  TestableLaser device;
  for (size_t len = 0; len < 10; ++len) {
    // Every byte set so that a read before the buffer could find a kind.
    Bytes datagram(len, 0x40);
    if (len >= 2) {
      datagram[0] = 'S';
      datagram[1] = 'B';
    }
    const MsgData msg = Parse(device, datagram);
    EXPECT_EQ(msg.kind, 255u) << len;
    EXPECT_EQ(msg.id, 0u) << len;
  }
}

TEST(EthLaserClassifier, AcknowledgementPayloadAndShortReplies) {
  TestableLaser device;
  struct Case {
    Bytes datagram;
    int type;
    Bytes payload;
  };
  const Case cases[] = {
      {LaserReply(5, {0x21, 0x00}), 5, {0x21, 0x00}},
      {LaserReply(4, {1, 2, 3, 4}), 4, {1, 2, 3, 4}},
      {LaserReply(6, {}), 6, LaserReply(6, {})},  // no header to strip: the session reads no payload
      // A data reply without room for its header and trailer has no payload.
      {Bytes{'S', 'B', 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0}, 0, {}},
  };
  for (const Case& c : cases) {
    Bytes copy = c.datagram;
    uint8_t* data = copy.data();
    size_t len = copy.size();
    EXPECT_EQ(device.ClassifyMessage(data, len), c.type);
    if (c.type != 0) {
      EXPECT_EQ(Bytes(data, data + len), c.payload);
    }
  }
}

// A page read's message-data chunk: the page's bytes of chunk `number`
// (chunks of chunkBytes, the last one shorter), cut or grown by `delta`
// bytes, `fill` in place of the page's bytes when not 0, then the trailer with
// the kind and the number.
Bytes PageChunk(const Bytes& page, size_t chunkBytes, uint16_t number, int delta = 0, uint8_t fill = 0) {
  const size_t at = std::min(page.size(), static_cast<size_t>(number) * chunkBytes);
  const size_t n = std::min(chunkBytes, page.size() - at);
  Bytes d(page.begin() + static_cast<std::ptrdiff_t>(at), page.begin() + static_cast<std::ptrdiff_t>(at + n));
  d.resize(static_cast<size_t>(static_cast<int>(n) + delta), 0x5A);
  if (fill != 0) std::fill(d.begin(), d.end(), fill);
  d.resize(d.size() + 10, 0);
  StoreBe16(d.data() + d.size() - 6, 65);
  StoreBe16(d.data() + d.size() - 4, number);
  return d;
}

// Chunks are placed by their number whatever their order, the short last one
// first included; a read is whole only when every chunk of the page came and
// each fits its place.
TEST(EthLaserClassifier, PageChunksInAnyOrderAssembleThePage) {
  constexpr size_t kChunk = 1000;
  Bytes page(4096);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + i / 251);
  struct Chunk {
    uint16_t number;
    int delta = 0;     // bytes added to (or taken from) the chunk
    uint8_t fill = 0;  // other bytes than the page's
  };
  struct Row {
    const char* name;
    std::vector<Chunk> chunks;
    bool read;  // the page is read whole
  };
  const Row rows[] = {
      {"in order", {{0}, {1}, {2}, {3}, {4}}, true},
      {"full chunk first, short last one next", {{3}, {4}, {2}, {1}, {0}}, true},
      {"short last chunk first, then backwards", {{4}, {3}, {2}, {1}, {0}}, true},
      {"short last chunk first, then in order", {{4}, {0}, {1}, {2}, {3}}, true},
      {"short last chunk first and repeated", {{4}, {4}, {1}, {4}, {0}, {3}, {2}, {4}}, true},
      {"short last chunk first, a full one repeated", {{4}, {2}, {2}, {0}, {1}, {2}, {3}}, true},
      {"short last chunk first, a gap", {{4}, {0}, {1}, {3}}, false},
      {"short last chunk alone", {{4}}, false},
      {"last chunk missing", {{0}, {1}, {2}, {3}}, false},
      {"short last chunk first, a longer one", {{4}, {0, 1}, {0}, {1}, {2}, {3}}, false},
      {"short last chunk first, two short chunks", {{4}, {2, -500}, {0}, {1}, {2}, {3}}, false},
      {"short last chunk first, a full one behind it", {{4}, {5, 1000}, {0}, {1}, {2}, {3}}, false},
      {"short last chunk first, repeated with other bytes", {{4}, {0}, {1}, {2}, {3}, {4, 0, 0x33}}, false},
      {"short last chunk first, moved past the staging area",
       {{4}, {0, static_cast<int>(EthernetInterface::kMessageBufferBytes) / 4}, {0}, {1}, {2}, {3}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestableLaser device;
    Bytes read;
    for (const Chunk& c : row.chunks) {
      Bytes datagram = PageChunk(page, kChunk, c.number, c.delta, c.fill);
      uint8_t* data = datagram.data();
      size_t len = datagram.size();
      if (device.ClassifyMessage(data, len) == 2) read.insert(read.end(), data, data + len);
    }
    Bytes closing = LaserReply(5, {0x62, 0});
    uint8_t* data = closing.data();
    size_t len = closing.size();
    device.ClassifyMessage(data, len);
    EXPECT_EQ(device.ChunksPlacedWhole() && read == page, row.read)
        << "whole " << device.ChunksPlacedWhole() << ", " << read.size() << " bytes";
  }
}

// --- stream switch and credits ---------------------------------------------------------------

TEST(EthLaserStream, StartGrantsTheFirstCreditAfterItsAcknowledgement) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  ASSERT_EQ(device.SetFrameRequestCounts(0, 1000), 0);  // clamped to 1 and 256
  ASSERT_EQ(device.SetStreamState(true), 0);
  EXPECT_TRUE(device.Streaming());
  const auto sent = Commands(*session);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].code, 18);
  EXPECT_EQ(sent[1].code, 32);
  EXPECT_EQ(sent[1].payload, Words({256}));
  EXPECT_THAT(session->FrameRequests(), ElementsAre(std::make_pair(256, 1)));
  // Flush before the start; the request registered before the credit goes out.
  const auto calls = session->Calls();
  const auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
  EXPECT_LT(at("Flush"), at("SendData"));
  EXPECT_LT(at("SetFrameRequest"), at("SetCaptureActive"));

  ASSERT_EQ(device.SetFrameRequestCounts(300, -5), 0);  // 256 and 1
  ASSERT_EQ(device.SetStreamState(true), 0);
  EXPECT_EQ(session->FrameRequests().back(), std::make_pair(1, 256));
  EXPECT_EQ(Commands(*session).back().payload, Words({1}));
}

TEST(EthLaserStream, UnacknowledgedStartChangesNothingElse) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  scripted.Set(18, Answer::kSilent);
  EXPECT_EQ(device.SetStreamState(true), ERRCODE_NO_ACK);
  EXPECT_FALSE(device.Streaming());
  EXPECT_THAT(Codes(*session), ElementsAre(18));
  EXPECT_TRUE(session->FrameRequests().empty());
  EXPECT_EQ(session->CallCount("SetCaptureActive"), 0);
}

TEST(EthLaserStream, StopClearsTheFlagEvenWhenUnacknowledged) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  ASSERT_EQ(device.SetStreamState(true), 0);
  const int activeCalls = session->CallCount("SetCaptureActive");
  scripted.Set(17, Answer::kSilent);
  EXPECT_EQ(device.SetStreamState(false), ERRCODE_NO_ACK);
  EXPECT_FALSE(device.Streaming());
  EXPECT_EQ(session->CallCount("SetCaptureActive"), activeCalls);  // the device may still stream
  scripted.Set(17, Answer::kAck);
  EXPECT_EQ(device.SetStreamState(false), 0);
  EXPECT_EQ(session->CallCount("SetCaptureActive"), activeCalls + 1);
}

TEST(EthLaserPacing, RequestsGoOutOnlyWhileStreaming) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  device.SetGeometry(64, 32, 64, 32, false);
  ASSERT_EQ(device.UpdateFrameSize(device.GetInputImageSize()), 0);  // registers the retransmission request
  ASSERT_EQ(device.SetStreamState(true), 0);
  const size_t before = session->SentPackets().size();

  session->RaiseFrameRequest();
  session->RaiseRetransmission(7, 100, 255);
  session->RaiseRetransmission(7, 100, 256);  // too many: not asked for
  ASSERT_EQ(device.SetFrameRequestCounts(40, 52), 0);
  session->RaiseFrameRequest();  // the refill takes the new count at once
  auto sent = Commands(*session);
  ASSERT_EQ(sent.size(), before + 3);
  EXPECT_EQ(sent[before].code, 32);
  EXPECT_EQ(sent[before].payload, Words({26}));
  EXPECT_EQ(sent[before + 1].code, 33);
  EXPECT_EQ(sent[before + 1].lengthWords, 3);
  EXPECT_EQ(sent[before + 1].payload, Words({7, 100, 255}));
  EXPECT_EQ(sent[before + 2].payload, Words({40}));
  // Neither request waited for an acknowledgement.
  EXPECT_TRUE(session->AckTimeouts().size() == 1u);  // the start's only

  ASSERT_EQ(device.SetStreamState(false), 0);
  const size_t afterStop = session->SentPackets().size();
  session->RaiseFrameRequest();
  session->RaiseRetransmission(7, 100, 3);
  EXPECT_EQ(session->SentPackets().size(), afterStop);
}

TEST(EthLaserPacing, RetransmissionRequestBytesOnTheWire) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  device.SetGeometry(64, 32, 64, 32, false);
  ASSERT_EQ(device.UpdateFrameSize(device.GetInputImageSize()), 0);
  ASSERT_EQ(device.SetStreamState(true), 0);
  session->RaiseRetransmission(7, 100, 255);
  const Bytes frame = session->SentPackets().back();
  ASSERT_EQ(frame.size(), 48u);
  EXPECT_THAT(Bytes(frame.begin() + 24, frame.begin() + 40),
              ElementsAre(0x06, 0, 0, 0, 0x21, 0, 0x03, 0, 0, 0, 0x07, 0, 0x64, 0, 0xFF, 0));
}

// --- snaps -------------------------------------------------------------------------------------------

TEST(EthLaserSnap, CreditForOneFrame) {
  struct Case {
    int version;
    bool debug;
    std::pair<int, int> request;
    uint16_t grant;
  };
  const Case cases[] = {{5, false, {26, 27}, 26}, {7, false, {26, 27}, 26}, {5, true, {52, 26}, 52}, {6, false, {52, 26}, 52}};
  for (const Case& c : cases) {
    TestableLaser device(c.version);
    FakeCaptureSession* session = device.AttachSession();
    ScriptedDevice scripted(session);
    device.SetGeometry(64, 32, 64, 32, c.debug);
    ASSERT_EQ(device.MakeProcessor(OUTPUT_GRAY), 0);
    Bytes laser(kBlock);
    FrameImages out;
    out.laser = laser.data();
    EXPECT_EQ(device.SnapImage(&out, nullptr, nullptr, 0), ERRCODE_EMPTY_DATA);
    EXPECT_THAT(session->FrameRequests(), ElementsAre(c.request)) << c.version;
    const auto sent = Commands(*session);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].code, 53);
    EXPECT_EQ(sent[0].payload, Words({1, 0}));
    EXPECT_EQ(sent[1].code, 32);
    EXPECT_EQ(sent[1].payload, Words({c.grant}));
    EXPECT_EQ(sent.back().code, 17);  // no frame: the device is told to stop
    EXPECT_FALSE(device.Streaming());
  }
}

TEST(EthLaserSnap, FailedCreditRequestClearsStreamingAndGrab) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  device.SetGeometry(64, 32, 64, 32, false);
  ASSERT_EQ(device.MakeProcessor(OUTPUT_GRAY), 0);
  session->SetSendResult(ERRCODE_SEND_ERROR - 1);
  Bytes laser(kBlock);
  FrameImages out;
  out.laser = laser.data();
  // The snap command itself fails first: nothing else happens.
  EXPECT_EQ(device.SnapImage(&out, nullptr, nullptr, 0), ERRCODE_SEND_ERROR - 1);
  EXPECT_FALSE(device.Streaming());
  EXPECT_EQ(session->CallCount("SetGrabActive"), 0);
}

TEST(EthLaserSnap, RunningStreamKeepsStreamingAndIsNotStopped) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  device.SetGeometry(64, 32, 64, 32, false);
  ASSERT_EQ(device.MakeProcessor(OUTPUT_GRAY), 0);
  ASSERT_EQ(device.SetStreamState(true), 0);
  Bytes laser(kBlock);
  FrameImages out;
  out.laser = laser.data();
  EXPECT_EQ(device.SnapImage(&out, nullptr, nullptr, 0), ERRCODE_EMPTY_DATA);
  EXPECT_TRUE(device.Streaming());
  EXPECT_NE(Codes(*session).back(), 17);
  // The stream's own credits, not those of one laser frame.
  EXPECT_EQ(session->FrameRequests().back(), std::make_pair(52, 26));
  // Refills still go out afterwards.
  const size_t before = session->SentPackets().size();
  session->RaiseFrameRequest();
  EXPECT_EQ(session->SentPackets().size(), before + 1);
}

TEST(EthLaserSnap, GrabbedLaserFrameIsConvertedAndHandedBack) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  device.SetGeometry(64, 32, 64, 32, false);
  ASSERT_EQ(device.MakeProcessor(OUTPUT_GRAY), 0);
  const Bytes block = Pattern(kBlock, 9);
  auto frame = HolderFrame(block);
  frame->SetTimeStamp(1234);
  session->QueueFrame(frame.get());
  Bytes laser(kBlock);
  FrameImages out;
  out.laser = laser.data();
  int timestamp = 0;
  EXPECT_EQ(device.SnapImage(&out, &timestamp, nullptr, 100), 0);
  EXPECT_EQ(laser, block);
  EXPECT_EQ(timestamp, 1234);
  EXPECT_THAT(session->ReleasedFrames(), ElementsAre(frame.get()));
  EXPECT_FALSE(device.Streaming());
}

// --- frame conversion ------------------------------------------------------------------------------

struct ConvertFixture {
  TestableLaser device{5};
  Bytes left, right, laser;
  FrameImages out;
  ConvertFixture(bool debug) {
    device.SetGeometry(16, 8, 16, 8, debug);
    EXPECT_EQ(device.MakeProcessor(OUTPUT_RAW), 0);
    left.assign(16 * 8, 0xCC);
    right.assign(16 * 8, 0xCC);
    laser.assign(kBlock, 0xCC);
    out.left = left.data();
    out.right = right.data();
    out.laser = laser.data();
  }
};

TEST(EthLaserProcessFrame, DebugFrameGivesImagesThenTheLaserBlock) {
  ConvertFixture f(true);
  const Bytes raw = Pattern(2 * 16 * 8 + kBlock, 3);
  auto frame = HolderFrame(raw);
  ASSERT_EQ(f.device.ProcessFrame(&f.out, frame.get()), 0);
  EXPECT_EQ(f.laser, Bytes(raw.begin() + 256, raw.end()));
  EXPECT_NE(f.left, Bytes(16 * 8, 0xCC));
  EXPECT_NE(f.right, Bytes(16 * 8, 0xCC));

  // A null laser address: the images are written, then the error.
  ConvertFixture g(true);
  g.out.laser = nullptr;
  EXPECT_EQ(g.device.ProcessFrame(&g.out, frame.get()), ERRCODE_POINTER);
  EXPECT_EQ(g.left, f.left);
}

TEST(EthLaserProcessFrame, LaserOnlyFrameIgnoresTheImageAddresses) {
  ConvertFixture f(false);
  f.out.left = nullptr;
  f.out.right = nullptr;
  const Bytes raw = Pattern(kBlock, 5);
  auto frame = HolderFrame(raw);
  ASSERT_EQ(f.device.ProcessFrame(&f.out, frame.get()), 0);
  EXPECT_EQ(f.laser, raw);
}

TEST(EthLaserProcessFrame, FramesOfTheOtherLayoutAreRefused) {
  // After a debug-mode switch frames cut for the old layout still arrive.
  {
    ConvertFixture f(true);  // expects images: a laser-only frame would be read past its end
    auto frame = HolderFrame(Pattern(kBlock, 1));
    EXPECT_EQ(f.device.ProcessFrame(&f.out, frame.get()), ERRCODE_BUFFER_SIZE);
    EXPECT_EQ(f.laser, Bytes(kBlock, 0xCC));
  }
  {
    ConvertFixture f(false);  // laser-only: image bytes must not be handed out as the laser block
    auto frame = HolderFrame(Pattern(2 * 16 * 8 + kBlock, 1));
    EXPECT_EQ(f.device.ProcessFrame(&f.out, frame.get()), ERRCODE_BUFFER_SIZE);
    EXPECT_EQ(f.laser, Bytes(kBlock, 0xCC));
  }
  // Frames cut by the session carry their geometry: a laser-only frame (26
  // packets) read while images are expected.
  {
    ConvertFixture f(true);
    StreamInfo laserOnly{0, 0, 1280, 26, true};
    VCMFrameBuffer frame(&laserOnly, 0, 65536);
    const Bytes payload(1280, 0x11);
    for (int i = 0; i < 26; ++i) {
      VideoPacketHeader header = InitVideoPacketHeader();
      header.packetIndex = static_cast<uint16_t>(i);
      header.frameType = kFrameTypeNormal;
      header.last = i == 25;
      VCMPacket packet(payload.data(), i == 25 ? 800 : 1280, &header);
      ASSERT_GT(frame.InsertPacket(packet, static_cast<uint32_t>(i * 1280 + 1280)), 0);
    }
    EXPECT_EQ(f.device.ProcessFrame(&f.out, &frame), ERRCODE_BUFFER_SIZE);
    ConvertFixture g(false);
    EXPECT_EQ(g.device.ProcessFrame(&g.out, &frame), 0);
    EXPECT_EQ(g.laser, Bytes(kBlock, 0x11));
  }
}

// The frame in flight at a debug-mode switch goes on in the layout it
// started in, and its datagrams fill the frame of the same id that the new
// layout's session cuts: the datagrams' sizes against the places the new
// layout gives them tell such a frame from the device's own. Images of 16x8:
// one 256-byte image datagram, then the laser block in 26 datagrams.
TEST(EthLaserProcessFrame, FrameFilledWithDatagramsOfTheOtherLayoutIsRefused) {
  struct Case {
    const char* name;
    bool debugCut;             // the layout the device object reads (and the session cut)
    std::vector<int> sizes;    // payload bytes of datagrams 0, 1, ...
    int expected;
  };
  const auto sizes = [](std::initializer_list<std::pair<int, int>> runs) {
    std::vector<int> out;
    for (const auto& [bytes, count] : runs) out.insert(out.end(), count, bytes);
    return out;
  };
  const std::vector<Case> cases = {
      {"laser-only frame", false, sizes({{1280, 25}, {800, 1}}), 0},
      {"laser-only frame, padded end", false, sizes({{1280, 26}}), 0},
      {"frame with images cut as laser-only", false, sizes({{256, 1}, {1280, 25}}), ERRCODE_BUFFER_SIZE},
      {"frame with images", true, sizes({{256, 1}, {1280, 25}, {800, 1}}), 0},
      {"frame with images, padded ends", true, sizes({{1280, 27}}), 0},
      {"laser-only frame cut with images", true, sizes({{1280, 25}, {800, 1}, {1280, 1}}), ERRCODE_BUFFER_SIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertFixture f(c.debugCut);
    StreamInfo cut = c.debugCut ? StreamInfo{1, 256, 1280, 27, true} : StreamInfo{0, 0, 1280, 26, true};
    VCMFrameBuffer frame(&cut, 0, 65536);
    const Bytes payload(1280, 0x11);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      VideoPacketHeader header = InitVideoPacketHeader();
      header.packetIndex = static_cast<uint16_t>(i);
      header.frameType = kFrameTypeNormal;
      header.last = static_cast<int>(i) == cut.packetsPerFrame - 1;
      VCMPacket packet(payload.data(), static_cast<size_t>(c.sizes[i]), &header);
      ASSERT_GT(frame.InsertPacket(packet, static_cast<uint32_t>(i * 1280 + 1280)), 0) << i;
    }
    ASSERT_TRUE(frame.IsComplete());
    EXPECT_EQ(f.device.ProcessFrame(&f.out, &frame), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(f.laser, Bytes(kBlock, 0xCC)) << "the laser block was written";
    }
  }
}

TEST(EthLaserProcessFrame, UndetectedVariantFails) {
  TestableLaser device(8);
  auto frame = HolderFrame(Pattern(kBlock, 1));
  Bytes laser(kBlock);
  FrameImages out;
  out.laser = laser.data();
  EXPECT_EQ(device.ProcessFrame(&out, frame.get()), ERRCODE_FAILED);
}

// --- event handler --------------------------------------------------------------------------------

struct PushFixture {
  Recorder recorder;  // first: it outlives the device, whose threads call back into it
  TestableLaser device;
  FakeCaptureSession* session;
  explicit PushFixture(int version = 5, bool debug = false, int format = OUTPUT_GRAY) : device(version) {
    session = device.AttachSession();
    device.SetGeometry(16, 8, 16, 8, debug);
    EXPECT_EQ(device.MakeProcessor(format), 0);
    EXPECT_EQ(device.RegisterEventCallback(true, &OnEvent, &recorder), 0);
  }
};

TEST(EthLaserEvents, IdleOfAStoppedStreamIsDroppedButCounted) {
  PushFixture f;
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  EXPECT_TRUE(f.recorder.Events().empty());
  f.session->RaiseEvent(EVENT_DEVICE_NOTIFY, nullptr);
  auto frame = HolderFrame(Pattern(kBlock, 2));
  f.session->RaiseEvent(EVENT_FRAME, frame.get());  // stream off: dropped, no index taken
  f.session->RaiseEvent(EVENT_DEVICE_NOTIFY, nullptr);
  const auto events = f.recorder.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, EVENT_DEVICE_NOTIFY);
  EXPECT_EQ(events[0].index, 2u);
  EXPECT_EQ(events[1].event, EVENT_DEVICE_NOTIFY);
  EXPECT_EQ(events[1].index, 3u);
}

// Stop / start cycles of the pushed stream. The stream counts as off as soon
// as the stop goes out, and the device still completes the frame it was
// sending: here that frame arrives during every stop's round trip, before its
// acknowledgement. Such a frame has no buffer to go with it: it is dropped
// (counted, logged at powers of two), and every EVENT_FRAME the host gets
// carries its image and an index that gives its buffer back.
TEST(EthLaserEvents, StopStartCyclesPushOnlyFramesWithTheirImages) {
  constexpr int kCycles = 30;
  kelvo_test::LogRecorder log;
  PushFixture f;
  const Bytes block = Pattern(kBlock, 6);
  auto frame = HolderFrame(block);
  f.session->SetSendHook([&](FakeCaptureSession& s, const Bytes& packet) {
    const uint16_t code = Decode(packet).code;
    if (code == 17) s.RaiseEvent(EVENT_FRAME, frame.get());  // the stop's round trip
    s.QueueAck({0, static_cast<uint8_t>(code)});
  });
  size_t checked = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(f.device.EnableStream(true), 0);
    f.session->RaiseEvent(EVENT_FRAME, frame.get());  // a frame of the running stream
    ASSERT_EQ(f.device.EnableStream(false), 0);
    const auto events = f.recorder.Events();
    for (; checked < events.size(); ++checked) {
      const Event& e = events[checked];
      ASSERT_EQ(e.event, EVENT_FRAME);
      EXPECT_TRUE(e.hasData) << "a frame event without its image, index " << e.index;
      EXPECT_EQ(e.size, kBlock);
      EXPECT_EQ(f.device.PoolBuffersInUse(), 1u);
      EXPECT_EQ(f.device.ReleaseImageBuffer(e.index), 0);
      EXPECT_EQ(f.device.PoolBuffersInUse(), 0u);
    }
  }
  EXPECT_EQ(checked, static_cast<size_t>(kCycles));
  {
    std::lock_guard<std::mutex> lock(f.recorder.mutex);
    for (const Bytes& pushed : f.recorder.frames) EXPECT_EQ(pushed, block);
  }
  // 30 drops, logged at the 1st, 2nd, 4th, 8th and 16th.
  EXPECT_EQ(log.Count("Internal: Frame Dropped, Stream Off"), 5u);
}

TEST(EthLaserEvents, LaserFramePushedWhileStreaming) {
  PushFixture f;
  f.device.SetStreaming(true);
  const Bytes block = Pattern(kBlock, 4);
  auto frame = HolderFrame(block);
  f.session->RaiseEvent(EVENT_FRAME, frame.get());
  const auto events = f.recorder.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, EVENT_FRAME);
  EXPECT_FALSE(events[0].flag);
  EXPECT_EQ(events[0].size, kBlock);
  EXPECT_EQ(f.recorder.frames.at(0), block);
  EXPECT_EQ(f.device.PoolBuffersInUse(), 1u);
  EXPECT_EQ(f.device.ReleaseImageBuffer(events[0].index), 0);
  EXPECT_EQ(f.device.PoolBuffersInUse(), 0u);
}

TEST(EthLaserEvents, FailedConversionGivesNoCallbackAndKeepsNoBuffer) {
  PushFixture f(5, true);
  f.device.SetStreaming(true);
  auto frame = HolderFrame(Pattern(kBlock, 4));  // laser-only while images are expected
  f.session->RaiseEvent(EVENT_FRAME, frame.get());
  EXPECT_TRUE(f.recorder.Events().empty());
  EXPECT_EQ(f.device.PoolBuffersInUse(), 0u);
}

TEST(EthLaserEvents, StereoOnlyVariantKeepsBothImagesApartWithoutDebugMode) {
  PushFixture f(6, false, OUTPUT_GRAY);
  f.device.SetStreaming(true);
  const Bytes raw = Pattern(4 * 16 * 8 + 32, 8);
  auto frame = HolderFrame(raw);
  // What the processor makes of the frame, into separate images.
  auto processor = CreateStereoImgProcessor(16, 8, OUTPUT_GRAY, REORDER_ALTERNATE_WIDE, PIXEL_YUYV);
  ASSERT_NE(processor, nullptr);
  Bytes left(16 * 8), right(16 * 8);
  const StereoImagePtrs dst{left.data(), right.data()};
  ASSERT_EQ(processor->Process(raw.data(), raw.size(), &dst), 0);
  ASSERT_NE(left, right);

  f.session->RaiseEvent(EVENT_FRAME, frame.get());
  const auto events = f.recorder.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].flag);
  const Bytes pushed = f.recorder.frames.at(0);
  ASSERT_EQ(pushed.size(), 2u * 16 * 8);
  EXPECT_EQ(Bytes(pushed.begin(), pushed.begin() + 128), left);
  EXPECT_EQ(Bytes(pushed.begin() + 128, pushed.end()), right);
}

TEST(EthLaserEvents, ShortBayerSwitchWhileFramesArePushed) {
  // The switch replaces the image processor; frames converted meanwhile on
  // the capture thread must keep the one they started with.
  PushFixture f(6, false, OUTPUT_GRAY);
  ScriptedDevice scripted(f.session);
  f.device.SetStreaming(true);
  const Bytes raw = Pattern(4 * 16 * 8 + 32, 3);
  auto frame = HolderFrame(raw);
  std::thread capture([&] {
    for (int i = 0; i < 300; ++i) f.session->RaiseEvent(EVENT_FRAME, frame.get());
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(f.device.SetShortBayerMode(i % 2 == 0), 0);
  capture.join();
  f.session->RaiseEvent(EVENT_FRAME, frame.get());  // the stream runs again after the last switch
  size_t pushed = 0;
  for (const Event& e : f.recorder.Events()) pushed += e.hasData;
  EXPECT_GT(pushed, 0u);
  EXPECT_EQ(f.device.PoolBuffersInUse(), pushed);
}

// Operations that stop or replace the capture session, called from inside the
// callback on the session's own thread, are refused and change nothing; the
// frames keep coming to the callback.
TEST(EthLaserEvents, CallbackCannotStopItsOwnSession) {
  std::atomic<int> heartbeatResult{1};  // outlives the device, whose heartbeat writes it
  PushFixture f;
  ScriptedDevice scripted(f.session);
  f.device.SetStreaming(true);
  std::vector<int> results;
  f.recorder.action = [&](const Event& e) {
    if (e.event != EVENT_FRAME || !results.empty()) return;
    results.push_back(f.device.SetLaserDebugMode(true, 4, 0));
    results.push_back(f.device.InitDevice(16, 8, OUTPUT_GRAY, 5, "127.0.0.1"));
    results.push_back(f.device.RegisterEventCallback(false, nullptr, nullptr));
  };
  const size_t sentBefore = f.session->SentPackets().size();
  auto frame = HolderFrame(Pattern(kBlock, 4));
  std::thread capture([&] { f.session->RaiseEvent(EVENT_FRAME, frame.get()); });
  capture.join();
  EXPECT_THAT(results, ElementsAre(ERRCODE_DEVICE_BUSY, ERRCODE_DEVICE_BUSY, ERRCODE_DEVICE_BUSY));
  EXPECT_FALSE(f.device.DebugMode());
  EXPECT_EQ(f.session->SentPackets().size(), sentBefore);
  EXPECT_TRUE(f.session->FrameGeometries().empty());
  // Outside the callback the same calls are taken again.
  f.session->RaiseEvent(EVENT_FRAME, frame.get());
  const auto events = f.recorder.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].hasData);
  EXPECT_EQ(f.device.SetLaserDebugMode(true, 4, 0), 0);

  // The heartbeat thread's callbacks are inside the callback too.
  f.recorder.action = [&](const Event& e) {
    if (e.event == EVENT_DEVICE_BUSY) heartbeatResult = f.device.SetLaserDebugMode(false, 4, 0);
  };
  scripted.Set(173, Answer::kBusy);
  f.device.SetStreaming(false);
  ASSERT_EQ(f.device.SetHeartbeat(true, 100, 20), 0);
  ASSERT_TRUE(f.recorder.WaitForCount(EVENT_DEVICE_BUSY, 1, 5000));
  f.device.SetHeartbeat(false, 100, 20);
  EXPECT_EQ(heartbeatResult.load(), ERRCODE_DEVICE_BUSY);
  EXPECT_TRUE(f.device.DebugMode());
}

// Converts one armed frame, then holds the capture thread until the host's
// debug-mode switch has happened: the switch lands between the conversion and
// the hand-over, as a host thread's switch may at any moment.
class SwitchDuringConversionLaser : public TestableLaser {
 public:
  std::atomic<bool> armed{false};
  std::promise<void> converted;
  std::promise<void> switched;

 protected:
  int ProcessFrame(FrameImages* out, VCMFrameBuffer* frame) override {
    const int result = TestableLaser::ProcessFrame(out, frame);
    if (armed.exchange(false)) {
      converted.set_value();
      switched.get_future().wait_for(std::chrono::seconds(10));
    }
    return result;
  }
};

TEST(EthLaserEvents, FrameConvertedAcrossADebugModeSwitchIsNotPushedInTheNewLayout) {
  constexpr size_t kImages = 2 * 16 * 8;
  struct Case {
    bool from;
    size_t oldBytes;  // the frame of the layout left
    size_t newBytes;  // a frame of the layout switched to
  };
  const Case cases[] = {{false, kBlock, kImages + kBlock}, {true, kImages + kBlock, kBlock}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "debug mode " << c.from << " -> " << !c.from);
    Recorder recorder;  // first: it outlives the device, whose threads call back into it
    SwitchDuringConversionLaser device;
    FakeCaptureSession* session = device.AttachSession();
    ScriptedDevice scripted(session);
    device.SetGeometry(16, 8, 16, 8, c.from);
    ASSERT_EQ(device.MakeProcessor(OUTPUT_GRAY), 0);
    ASSERT_EQ(device.RegisterEventCallback(true, &OnEvent, &recorder), 0);
    device.SetStreaming(true);

    auto old = HolderFrame(Pattern(c.oldBytes, 1));
    device.armed = true;
    std::thread capture([&] { session->RaiseEvent(EVENT_FRAME, old.get()); });
    ASSERT_EQ(device.converted.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(device.SetLaserDebugMode(!c.from, 4, 0), 0);
    device.switched.set_value();
    capture.join();
    // Stated at the new layout's size, the old frame would be read as that
    // layout by the host (its laser block where the images belong).
    for (const Event& e : recorder.Events()) ADD_FAILURE() << "old frame pushed, size " << e.size << ", flag " << e.flag;
    EXPECT_EQ(device.PoolBuffersInUse(), 0u);

    // Frames of the layout switched to are pushed as before.
    const Bytes raw = Pattern(c.newBytes, 9);
    auto next = HolderFrame(raw);
    session->RaiseEvent(EVENT_FRAME, next.get());
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].hasData);
    EXPECT_EQ(events[0].flag, !c.from);
    EXPECT_EQ(events[0].size, static_cast<int64_t>(c.newBytes));
    const Bytes pushed = recorder.frames.at(0);
    ASSERT_EQ(pushed.size(), c.newBytes);
    EXPECT_EQ(Bytes(pushed.end() - kBlock, pushed.end()), Bytes(raw.end() - kBlock, raw.end()));
  }
}

// --- stream watch ---------------------------------------------------------------------------------

struct WatchFixture : PushFixture {
  std::unique_ptr<ScriptedDevice> scripted;
  WatchFixture() {
    scripted = std::make_unique<ScriptedDevice>(session);
    EXPECT_EQ(device.SetStreamState(true), 0);
  }
};

TEST(EthLaserStreamWatch, RestartThenProbeThenPassThrough) {
  WatchFixture f;
  f.device.SetAutoRestart(true, 1000);
  f.device.SetStreamBeat(true, 2000);
  f.device.AgeLastEvent(2500);
  const size_t before = f.session->SentPackets().size();
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  EXPECT_THAT(f.recorder.Kinds(), ElementsAre(EVENT_CAPTURE_STOPPED, EVENT_CAPTURE_RESTARTED, EVENT_STREAM_IDLE));
  const auto sent = Commands(*f.session);
  std::vector<uint16_t> codes;
  for (size_t i = before; i < sent.size(); ++i) codes.push_back(sent[i].code);
  EXPECT_THAT(codes, ElementsAre(17, 18, 32, 173));
  EXPECT_TRUE(f.device.Streaming());
  // One event, one index for every callback it caused.
  for (const Event& e : f.recorder.Events()) EXPECT_EQ(e.index, f.recorder.Events()[0].index);
}

TEST(EthLaserStreamWatch, BothOffReportsIdleTwice) {
  WatchFixture f;
  f.device.AgeLastEvent(2500);
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  EXPECT_THAT(f.recorder.Kinds(), ElementsAre(EVENT_STREAM_IDLE, EVENT_STREAM_IDLE));
}

TEST(EthLaserStreamWatch, UnansweredProbeReportsErrorOnEveryIdleEvent) {
  WatchFixture f;
  f.scripted->Set(173, Answer::kSilent);
  f.device.SetStreamBeat(true, 2000);
  f.device.AgeLastEvent(2500);
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  EXPECT_THAT(f.recorder.Kinds(),
              ElementsAre(EVENT_DEVICE_ERROR, EVENT_STREAM_IDLE, EVENT_DEVICE_ERROR, EVENT_STREAM_IDLE));
  // Busy: reported as idle, and the clock restarts.
  f.scripted->Set(173, Answer::kBusy);
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  const auto kinds = f.recorder.Kinds();
  EXPECT_THAT(std::vector<KelvoEvent_t>(kinds.begin() + 4, kinds.end()),
              ElementsAre(EVENT_STREAM_IDLE, EVENT_STREAM_IDLE, EVENT_STREAM_IDLE));
}

// The stream beat's setting is read once per idle event: switched off by the
// host while the probe waits, the busy answer's idle report is the only one
// besides the pass-through (not a second one for "stream beat off").
TEST(EthLaserStreamWatch, StreamBeatSwitchedOffDuringItsProbeReportsIdleOnce) {
  WatchFixture f;
  f.session->SetSendHook([&](FakeCaptureSession& s, const Bytes& frame) {
    const uint16_t code = Decode(frame).code;
    if (code == 173) {
      f.device.SetStreamBeat(false, 2000);
      s.QueueBusyAck();
    } else {
      s.QueueAck({0, static_cast<uint8_t>(code)});
    }
  });
  f.device.SetStreamBeat(true, 2000);
  f.device.AgeLastEvent(2500);
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  EXPECT_THAT(f.recorder.Kinds(), ElementsAre(EVENT_STREAM_IDLE, EVENT_STREAM_IDLE));
}

TEST(EthLaserStreamWatch, UnansweredStopReportsErrorAndLaterIdleIsDropped) {
  WatchFixture f;
  f.scripted->Set(17, Answer::kSilent);
  f.device.SetAutoRestart(true, 1000);
  f.device.AgeLastEvent(1500);
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  EXPECT_THAT(f.recorder.Kinds(), ElementsAre(EVENT_DEVICE_ERROR, EVENT_STREAM_IDLE));
  EXPECT_FALSE(f.device.Streaming());
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  EXPECT_EQ(f.recorder.Events().size(), 2u);
}

TEST(EthLaserStreamWatch, RestartWhoseStartFailsReportsStoppedThenError) {
  WatchFixture f;
  f.scripted->Set(18, Answer::kSilent);
  f.device.SetAutoRestart(true, 1000);
  f.device.AgeLastEvent(1500);
  f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr);
  EXPECT_THAT(f.recorder.Kinds(), ElementsAre(EVENT_CAPTURE_STOPPED, EVENT_DEVICE_ERROR, EVENT_STREAM_IDLE));
  EXPECT_FALSE(f.device.Streaming());
}

TEST(EthLaserStreamWatch, CallbackMayIssueACommandOfTheSameDevice) {
  WatchFixture f;
  f.device.SetAutoRestart(true, 1000);
  f.device.AgeLastEvent(1500);
  std::atomic<int> commandResult{1};
  f.recorder.action = [&](const Event& e) {
    if (e.event == EVENT_CAPTURE_STOPPED) commandResult = f.device.SetTimer();
  };
  std::thread worker([&] { f.session->RaiseEvent(EVENT_STREAM_IDLE, nullptr); });
  ASSERT_TRUE(f.recorder.WaitForCount(EVENT_STREAM_IDLE, 1, 5000)) << "the callback waits for a lock its caller holds";
  worker.join();
  EXPECT_EQ(commandResult.load(), 0);
}

// --- heartbeat ---------------------------------------------------------------------------------------

TEST(EthLaserHeartbeat, PeriodBelowOneAndNegativeTimeoutAreRefused) {
  TestableLaser device;
  EXPECT_EQ(device.SetHeartbeat(true, 1000, 0), ERRCODE_INVALIDARG);
  EXPECT_EQ(device.SetHeartbeat(true, 1000, -5), ERRCODE_INVALIDARG);
  EXPECT_EQ(device.SetHeartbeat(true, -1, 100), ERRCODE_INVALIDARG);
  EXPECT_EQ(device.SetHeartbeat(true, 0, 100), 0);
}

TEST(EthLaserHeartbeat, SilentDeviceIsLostAfterTheMissLimitAndAnswersResetIt) {
  PushFixture f;
  ScriptedDevice scripted(f.session);
  scripted.Set(173, Answer::kSilent);
  // 300 / 50: six misses in a row make one loss.
  ASSERT_EQ(f.device.SetHeartbeat(true, 300, 50), 0);
  ASSERT_TRUE(f.recorder.WaitForCount(EVENT_DEVICE_LOST, 2, 5000));
  const auto events = f.recorder.Events();
  EXPECT_EQ(events[0].event, EVENT_DEVICE_LOST);
  EXPECT_EQ(events[0].index, 0u);
  EXPECT_FALSE(events[0].flag);  // debug mode off
  EXPECT_GE(f.session->CallCount("ClearBuffers"), 12);

  scripted.Set(173, Answer::kBusy);
  ASSERT_TRUE(f.recorder.WaitForCount(EVENT_DEVICE_BUSY, 2, 5000));
  scripted.Set(173, Answer::kAck);
  f.device.SetHeartbeat(false, 300, 50);
}

// A silent device is lost at every probe (timeout = period); at the first
// loss the timeout is raised to ten periods, from the loss callback itself or
// from a host thread while that callback waits. From the next cycle on the
// new timeout decides: the next loss comes after ten more unanswered probes,
// no sooner.
TEST(EthLaserHeartbeat, RaisedTimeoutDecidesTheNextLoss) {
  constexpr int kPeriodMs = 20;
  constexpr int kRaisedMs = 10 * kPeriodMs;
  struct Case {
    const char* name;
    bool fromCallback;
  };
  const Case cases[] = {{"raised from the loss callback", true}, {"raised from a host thread", false}};
  const auto probes = [](const FakeCaptureSession& session) {
    const auto codes = Codes(session);
    return static_cast<int>(std::count(codes.begin(), codes.end(), 173));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the device: its heartbeat thread reads them.
    std::mutex mutex;
    std::vector<int> probesAtLoss;  // mutex
    std::atomic<bool> hostRaised{false};
    std::atomic<int> callbackResult{1};
    auto f = std::make_unique<PushFixture>();
    FakeCaptureSession* session = f->session;
    TestableLaser* device = &f->device;
    ScriptedDevice scripted(session);
    scripted.Set(173, Answer::kSilent);
    f->recorder.action = [&, session, device](const Event& e) {
      if (e.event != EVENT_DEVICE_LOST) return;
      size_t losses = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        probesAtLoss.push_back(probes(*session));
        losses = probesAtLoss.size();
      }
      if (losses != 1) return;
      if (c.fromCallback) {
        callbackResult = device->SetHeartbeat(true, kRaisedMs, kPeriodMs);
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!hostRaised && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const auto lossesSeen = [&] {
      std::lock_guard<std::mutex> lock(mutex);
      return probesAtLoss.size();
    };
    ASSERT_EQ(device->SetHeartbeat(true, kPeriodMs, kPeriodMs), 0);
    if (!c.fromCallback) {
      // The callback of the first loss is running (and waits) once it is seen.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (lossesSeen() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_EQ(lossesSeen(), 1u);
      EXPECT_EQ(device->SetHeartbeat(true, kRaisedMs, kPeriodMs), 0);
      hostRaised = true;
    }
    ASSERT_TRUE(f->recorder.WaitForCount(EVENT_DEVICE_LOST, 2, 5000));
    device->SetHeartbeat(false, kRaisedMs, kPeriodMs);
    f.reset();  // the heartbeat thread has ended: what it recorded is complete
    if (c.fromCallback) {
      EXPECT_EQ(callbackResult.load(), 0);
    }
    ASSERT_GE(probesAtLoss.size(), 2u);
    EXPECT_GE(probesAtLoss[1] - probesAtLoss[0], kRaisedMs / kPeriodMs)
        << "the next loss came before the raised timeout";
  }
}

TEST(EthLaserHeartbeat, NoProbeWhileStreaming) {
  PushFixture f;
  ScriptedDevice scripted(f.session);
  f.device.SetStreaming(true);
  ASSERT_EQ(f.device.SetHeartbeat(true, 100, 20), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (uint16_t code : Codes(*f.session)) EXPECT_NE(code, 173);
  f.device.SetHeartbeat(false, 100, 20);
}

TEST(EthLaserHeartbeat, CallbackMayIssueACommandOfTheSameDevice) {
  PushFixture f;
  ScriptedDevice scripted(f.session);
  scripted.Set(173, Answer::kBusy);
  std::atomic<int> commandResult{1};
  f.recorder.action = [&](const Event& e) {
    if (e.event == EVENT_DEVICE_BUSY) commandResult = f.device.SetTimer();
  };
  ASSERT_EQ(f.device.SetHeartbeat(true, 100, 20), 0);
  ASSERT_TRUE(f.recorder.WaitForCount(EVENT_DEVICE_BUSY, 2, 5000)) << "the callback waits for the command mutex";
  EXPECT_EQ(commandResult.load(), 0);
  f.device.SetHeartbeat(false, 100, 20);
}

// SetHeartbeat(true, ...) while a thread whose flag is clear is still in its
// period: the one cycle that opening the device starts (SetHeartbeat(false)
// on an open device starts the same one), or a thread just disabled. The
// call joins that thread and starts a new one, which keeps probing; the
// device can be deleted after. A short period keeps the waits short.
TEST(EthLaserHeartbeat, EnablingWhileAThreadIsInItsPeriodReturnsAndKeepsProbing) {
  constexpr int kPeriodMs = 50;
  struct Case {
    const char* name;
    std::vector<bool> before;  // SetHeartbeat calls before the enabling one
  };
  const Case cases[] = {
      {"after the one cycle opening starts", {false}},
      {"enabled, disabled, enabled within one period", {true, false}},
  };
  const auto probes = [](const FakeCaptureSession& session) {
    const auto codes = Codes(session);
    return std::count(codes.begin(), codes.end(), 173);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_unique<PushFixture>();
    ScriptedDevice scripted(f->session);
    for (bool enable : c.before) ASSERT_EQ(f->device.SetHeartbeat(enable, 5000, kPeriodMs), 0);
    auto enabling = std::async(std::launch::async, [&] { return f->device.SetHeartbeat(true, 5000, kPeriodMs); });
    if (enabling.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "SetHeartbeat(true) did not return: the thread it joins runs for good";
      f->device.ClearHeartbeatFlag();
    }
    EXPECT_EQ(enabling.get(), 0);
    // Enabled: probes go on period after period.
    const auto first = probes(*f->session);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (probes(*f->session) < first + 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(probes(*f->session), first + 3) << "the heartbeat stopped probing";
    auto deleting = std::async(std::launch::async, [&] { f.reset(); });
    if (deleting.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      std::fprintf(stderr, "FAILED: %s: deleting the device did not return\n", c.name);
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
}

// A callback of the heartbeat thread (here a busy device) sets the heartbeat
// while a host thread holds the heartbeat's lock and waits for that very
// thread to end: enabling the heartbeat again right after disabling it, or
// deleting the device. Neither call may wait for the other: both return, and
// the heartbeat the host enabled keeps probing.
TEST(EthLaserHeartbeat, CallbackSettingTheHeartbeatWhileAHostThreadAwaitsItReturns) {
  constexpr int kPeriodMs = 20;
  struct Case {
    const char* name;
    bool deleting;         // the host deletes the device, else enables the heartbeat again
    bool callbackEnables;  // what the callback sets
  };
  const Case cases[] = {
      {"enabling again, the callback disables", false, false},
      {"enabling again, the callback enables", false, true},
      {"deleting, the callback disables", true, false},
      {"deleting, the callback enables", true, true},
  };
  const auto probes = [](const FakeCaptureSession& session) {
    const auto codes = Codes(session);
    return std::count(codes.begin(), codes.end(), 173);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the device: its heartbeat thread reads them.
    std::atomic<bool> armed{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> hostCalls{false};
    std::atomic<int> callbackResult{1};
    auto f = std::make_unique<PushFixture>();
    TestableLaser* device = &f->device;
    ScriptedDevice scripted(f->session);
    scripted.Set(173, Answer::kBusy);
    // The first busy report after arming holds the heartbeat thread in the
    // callback until the host thread has taken the heartbeat's lock.
    f->recorder.action = [&, device](const Event& e) {
      if (e.event != EVENT_DEVICE_BUSY || !armed.exchange(false)) return;
      entered = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!hostCalls && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      while (!device->HeartbeatLockHeld() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      callbackResult = device->SetHeartbeat(c.callbackEnables, 100, kPeriodMs);
    };
    ASSERT_EQ(device->SetHeartbeat(true, 100, kPeriodMs), 0);
    armed = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!entered && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(entered) << "no busy report";
    // Disabled: the thread ends after this cycle, and enabling joins it.
    if (!c.deleting) {
      ASSERT_EQ(device->SetHeartbeat(false, 100, kPeriodMs), 0);
    }
    hostCalls = true;
    auto call = std::async(std::launch::async, [&] {
      if (!c.deleting) return device->SetHeartbeat(true, 100, kPeriodMs);
      f.reset();
      return 0;
    });
    if (call.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      // Two threads wait for each other: neither can be freed.
      std::fprintf(stderr, "FAILED: %s: the host's call did not return\n", c.name);
      std::fflush(stderr);
      std::_Exit(1);
    }
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(callbackResult.load(), 0);
    if (c.deleting) continue;
    const auto first = probes(*f->session);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (probes(*f->session) < first + 3 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(probes(*f->session), first + 3) << "the heartbeat stopped probing";
  }
}

TEST(EthLaserHeartbeat, DeletingTheDeviceWakesASleepingHeartbeat) {
  auto device = std::make_unique<TestableLaser>();
  FakeCaptureSession* session = device->AttachSession();
  ScriptedDevice scripted(session);
  ASSERT_EQ(device->SetHeartbeat(true, 60000, 30000), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// --- debug mode and identity --------------------------------------------------------------------------

TEST(EthLaserDebugMode, FailedCommandKeepsTheFlagButNotTheGeometry) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  device.SetGeometry(64, 32, 64, 32, false);
  scripted.Set(54, Answer::kSilent);
  EXPECT_EQ(device.SetLaserDebugMode(true, 4, 0), ERRCODE_NO_ACK);
  EXPECT_TRUE(device.DebugMode());
  EXPECT_EQ(device.FrameBufferCount(), 16);
  EXPECT_TRUE(session->FrameGeometries().empty());

  scripted.Set(54, Answer::kAck);
  EXPECT_EQ(device.SetLaserDebugMode(true, 4, 0), 0);
  EXPECT_THAT(session->FrameGeometries(), ElementsAre(std::make_pair(64 * 32 + 16400, 1280)));
  EXPECT_THAT(session->FrameBufferCalls(), ElementsAre(std::make_pair(4, 2 * (64 * 32 + 16400))));
  EXPECT_EQ(Commands(*session).back().payload, Words({1}));
}

// A session whose frame pool cannot be allocated beyond `maxFrames` frames.
class PoolLimitedSession : public FakeCaptureSession {
 public:
  explicit PoolLimitedSession(int maxFrames) : max_frames_(maxFrames) {}
  int SetFrameBuffers(int count, int frameBytes) override {
    if (count > max_frames_) throw std::bad_alloc();
    return FakeCaptureSession::SetFrameBuffers(count, frameBytes);
  }

 private:
  int max_frames_;
};

TEST(EthLaserDebugMode, PoolThatCannotBeAllocatedLeavesTheModeAsItWas) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession(new PoolLimitedSession(16));
  ScriptedDevice scripted(session);
  device.SetGeometry(64, 32, 64, 32, false);
  EXPECT_EQ(device.SetLaserDebugMode(true, EthLaserInterface::kMaxLaserDebugBuffers, 0), ERRCODE_OUTOFMEMORY);
  EXPECT_FALSE(device.DebugMode());
  EXPECT_EQ(device.FrameBufferCount(), 16);
  // The device is switched back, and the session gets the old pool again at
  // the laser-only frame size.
  std::vector<Bytes> modes;
  for (const SentCommand& c : Commands(*session)) {
    if (c.code == EthLaserInterface::COMMAND_LASER_DEBUG_MODE) modes.push_back(c.payload);
  }
  EXPECT_THAT(modes, ElementsAre(Words({1}), Words({0})));
  EXPECT_THAT(session->FrameBufferCalls(), ElementsAre(std::make_pair(16, 2 * 16400)));
}

TEST(EthLaserDebugMode, RefusedWhereItCannotApply) {
  TestableLaser stereoOnly(6);
  stereoOnly.AttachSession();
  EXPECT_EQ(stereoOnly.SetLaserDebugMode(true, 4, 0), ERRCODE_NOT_SUPPORTED);
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  device.SetGeometry(64, 32, 64, 32, false);
  EXPECT_EQ(device.SetLaserDebugMode(true, 0, 0), ERRCODE_INVALIDARG);
  EXPECT_FALSE(device.DebugMode());
  EXPECT_TRUE(session->SentPackets().empty());
}

TEST(EthLaserIdentity, WriteProductIdTable) {
  struct Case {
    int type;
    int len;
    bool nullData;
    int result;
    int sentCode;  // 0: nothing sent
  };
  const Case cases[] = {
      {2, 8, false, 0, 13}, {4, 6, false, ERRCODE_FAILED, 0}, {5, 8, false, ERRCODE_INVALIDARG, 0},
      {1, 8, false, ERRCODE_INVALIDARG, 0}, {2, 8, true, ERRCODE_POINTER, 0}, {2, 0, true, ERRCODE_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    TestableLaser device;
    FakeCaptureSession* session = device.AttachSession();
    ScriptedDevice scripted(session);
    const uint16_t data[4] = {0x0201, 0x0403, 0x0605, 0x0807};
    EXPECT_EQ(device.WriteProductID(c.type, c.nullData ? nullptr : data, c.len), c.result) << c.type;
    const auto codes = Codes(*session);
    if (c.sentCode == 0) {
      EXPECT_TRUE(codes.empty()) << c.type;
    } else {
      EXPECT_THAT(codes, ElementsAre(c.sentCode)) << c.type;
    }
  }
}

TEST(EthLaserIdentity, DeviceIdFollowsTheAcknowledgementOrIsRestored) {
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint16_t words[4];
  std::memcpy(words, id, sizeof(id));
  {
    TestableLaser device;
    FakeCaptureSession* session = device.AttachSession();
    ScriptedDevice scripted(session);
    // The device answers at once, from its new id: the answer is heard only
    // if the session already listens under that id when the command leaves.
    session->SetSendHook([](FakeCaptureSession& s, const Bytes& frame) {
      const uint16_t code = Decode(frame).code;
      if (code != 19 || s.DeviceId() == Bytes{2, 1, 4, 3, 6, 5, 8, 7}) s.QueueAck({0, static_cast<uint8_t>(code)});
    });
    ASSERT_EQ(device.WriteProductID(4, words, 8), 0);
    const auto sent = Commands(*session);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, 19);
    EXPECT_THAT(sent[0].payload, ElementsAreArray(id));  // sent as given
    EXPECT_THAT(session->DeviceId(), ElementsAre(2, 1, 4, 3, 6, 5, 8, 7));
    // Later frames carry the new id.
    device.SetTimer();
    const Bytes frame = session->SentPackets().back();
    EXPECT_THAT(Bytes(frame.begin() + 16, frame.begin() + 24), ElementsAre(2, 1, 4, 3, 6, 5, 8, 7));
  }
  {
    TestableLaser device;
    FakeCaptureSession* session = device.AttachSession();
    ScriptedDevice scripted(session);
    scripted.Set(19, Answer::kSilent);
    EXPECT_EQ(device.WriteProductID(4, words, 8), ERRCODE_NO_ACK);
    EXPECT_THAT(session->DeviceId(), ElementsAreArray(kFactoryId));
    device.SetTimer();
    const Bytes frame = session->SentPackets().back();
    EXPECT_THAT(Bytes(frame.begin() + 16, frame.begin() + 24), ElementsAreArray(kFactoryId));
  }
}

TEST(EthLaserRaw200, StreamPausedAndResumedAroundTheExchange) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  ASSERT_EQ(device.SetStreamState(true), 0);
  session->SetSendHook([](FakeCaptureSession& s, const Bytes& frame) {
    const uint16_t code = Decode(frame).code;
    s.QueueAck({0, static_cast<uint8_t>(code)});
    if (code == 200) {
      s.QueueData({9, 8, 7, 6});
      s.QueueAck({0, 200});
    }
  });
  const uint16_t data[5] = {1, 2, 3, 4, 5};
  char reply[4] = {};
  ASSERT_EQ(device.SendCommand200(data, reply), 0);
  EXPECT_THAT(Bytes(reply, reply + 4), ElementsAre(9, 8, 7, 6));
  const auto sent = Commands(*session);
  std::vector<uint16_t> codes;
  for (size_t i = 2; i < sent.size(); ++i) codes.push_back(sent[i].code);
  EXPECT_THAT(codes, ElementsAre(17, 200, 18, 32));
  EXPECT_EQ(sent[3].payload, Words({1, 2, 3, 4, 5}));
  EXPECT_TRUE(device.Streaming());
  EXPECT_EQ(device.SendCommand200(nullptr, reply), ERRCODE_POINTER);
}

// --- discovery -------------------------------------------------------------------------------------

// The discovery request exactly as the device object frames it.
Bytes SearchRequest(const Bytes& ip4, const Bytes& mac6) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  Bytes ipMac = ip4;
  ipMac.insert(ipMac.end(), mac6.begin(), mac6.end());
  EXPECT_EQ(device.SendCommand(EthLaserInterface::COMMAND_SEARCH_DEVICE, 0, ipMac.data(), 10), 0);
  const auto sent = session->SentPackets();
  return sent.empty() ? Bytes() : sent[0];
}

Bytes Range(uint8_t first, size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(first + i);
  return out;
}

TEST(EthLaserDiscovery, RequestCarriesAddressAndHardwareAddressWordSwapped) {
  // 192.168.1.10 (its 32-bit value, little-endian) and 00 11 22 33 44 55.
  const Bytes request = SearchRequest({0x0A, 0x01, 0xA8, 0xC0}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  ASSERT_EQ(request.size(), 52u);
  EXPECT_THAT(Bytes(request.begin() + 24, request.begin() + 44),
              ElementsAre(0x08, 0, 0, 0, 0x19, 0, 0x05, 0, 0, 0, 0x01, 0x0A, 0xC0, 0xA8, 0x11, 0x00, 0x33, 0x22,
                          0x55, 0x44));
}

TEST(EthLaserDiscovery, PatcherPutsTheAdapterOnlyIntoAnOpenAddress) {
  struct Case {
    const char* name;
    Bytes ip4;
    Bytes bytes34to43;  // after the patcher ran for adapter 192.168.1.5, 00 11 22 33 44 55
  };
  const Bytes hostMac = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const Case cases[] = {
      {"open address", {0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x05, 0xC0, 0xA8, 0x11, 0x00, 0x33, 0x22, 0x55, 0x44}},
      {"given address", {0x0A, 0x01, 0xA8, 0xC0}, {0x01, 0x0A, 0xC0, 0xA8, 0xA1, 0xA0, 0xA3, 0xA2, 0xA5, 0xA4}},
      {"three bytes open", {0xFF, 0xFF, 0xFF, 0x00}, {0xFF, 0xFF, 0x00, 0xFF, 0xA1, 0xA0, 0xA3, 0xA2, 0xA5, 0xA4}},
  };
  char adapterMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes request = SearchRequest(c.ip4, hostMac);
    ASSERT_EQ(request.size(), 52u);
    // The discovery server's private copy: 1024 bytes.
    Bytes staging(AsyncEnumServer::kStagingBytes, 0);
    std::copy(request.begin(), request.end(), staging.begin());
    const Bytes before = staging;
    TestableLaser device;
    device.UpdateDeviceEnumIp(reinterpret_cast<char*>(staging.data()), 0xC0A80105ul, adapterMac);
    EXPECT_THAT(Bytes(staging.begin() + 34, staging.begin() + 44), ElementsAreArray(c.bytes34to43));
    Bytes rest = staging;
    std::copy(before.begin() + 34, before.begin() + 44, rest.begin() + 34);
    EXPECT_EQ(rest, before);  // nothing else touched
  }
}

// A discovery reply of len bytes as the discovery server hands it over: the
// device id, 'S' 'B', the message type, the kind at len - 6, and every other
// byte its own offset, so that a record byte names where it came from.
Bytes DiscoveryReply(size_t len, uint16_t type = 4, uint16_t kind = 64, bool sb = true) {
  Bytes reply = Range(0, len);
  if (len >= 12) {
    reply[8] = sb ? 'S' : 'B';
    reply[9] = sb ? 'B' : 'S';
    StoreLe16(reply.data() + 10, type);
  }
  if (len >= 14) StoreBe16(reply.data() + len - 6, kind);
  return reply;
}

NetwrokInterfaceInfo_t Adapter() {
  NetwrokInterfaceInfo_t adapter{};
  adapter.index = 0x14131211;
  adapter.ip = 0x0A4D0101;  // 10.77.1.1
  const uint8_t mac[6] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  std::memcpy(adapter.mac, mac, sizeof(mac));
  return adapter;
}

TEST(EthLaserDiscovery, ReplyHandlerTakesOnlyWholeDataReplies) {
  struct Case {
    const char* name;
    Bytes reply;
    bool taken;
  };
  const Case cases[] = {
      {"69 bytes", DiscoveryReply(69), false},
      {"70 bytes", DiscoveryReply(70), true},
      {"82 bytes", DiscoveryReply(82), true},
      {"acknowledgement", DiscoveryReply(82, 5), false},
      {"notification", DiscoveryReply(82, 1), false},
      {"no 'SB'", DiscoveryReply(82, 4, 64, false), false},
      {"message data", DiscoveryReply(82, 4, 65), false},
      {"unknown kind", DiscoveryReply(82, 4, 0x4000), false},
      {"only an id", DiscoveryReply(8), false},
      {"empty", Bytes(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestableLaser device;
    // Exactly the reply's bytes on the heap: a read past them is caught.
    std::unique_ptr<char[]> exact(c.reply.empty() ? nullptr : new char[c.reply.size()]);
    if (!c.reply.empty()) std::memcpy(exact.get(), c.reply.data(), c.reply.size());
    EXPECT_EQ(device.DeviceInfoParse(exact.get(), static_cast<int>(c.reply.size()), Adapter()), c.taken);
    ASSERT_EQ(device.Devices().size(), c.taken ? 1u : 0u);
    // Even at 70 bytes, where the trailer lies inside the record.
    if (c.taken) {
      const uint8_t* info8_0 = device.Devices()[0].info8_0;
      EXPECT_EQ(Bytes(info8_0, info8_0 + 8), Range(26, 8));
    }
  }
}

TEST(EthLaserDiscovery, EveryRecordFieldComesFromItsReplyOffset) {
  TestableLaser device;
  Bytes reply = DiscoveryReply(82);
  ASSERT_TRUE(device.DeviceInfoParse(reinterpret_cast<char*>(reply.data()), 82, Adapter()));
  ASSERT_EQ(device.Devices().size(), 1u);
  const DeviceEthernetInfo_t& r = device.Devices()[0];
  auto bytes = [](const uint8_t* field, size_t n) { return Bytes(field, field + n); };
  EXPECT_EQ(bytes(r.info4_0, 4), Range(42, 4));
  EXPECT_EQ(bytes(r.info4_1, 4), Range(46, 4));
  EXPECT_EQ(bytes(r.info6_0, 6), Range(50, 6));
  EXPECT_EQ(bytes(r.info6_1, 6), Range(56, 6));
  EXPECT_EQ(bytes(r.info8_0, 8), Range(26, 8));
  EXPECT_EQ(bytes(r.info8_1, 8), Range(34, 8));
  EXPECT_EQ(bytes(r.info8_2, 8), Range(62, 8));
  // The adapter: index and address little-endian, hardware address, two zeros.
  EXPECT_THAT(bytes(r.adapter, 16), ElementsAre(0x11, 0x12, 0x13, 0x14, 0x01, 0x01, 0x4D, 0x0A, 0xA1, 0xA2, 0xA3,
                                                0xA4, 0xA5, 0xA6, 0, 0));
}

TEST(EthLaserDiscovery, RepliesBeyondTheListRoomAreDropped) {
  TestableLaser device;
  Bytes reply = DiscoveryReply(82);
  int taken = 0;
  for (int i = 0; i < EthLaserInterface::kMaxSearchDevices + 3; ++i) {
    reply[26] = static_cast<uint8_t>(i);  // each device its own record
    taken += device.DeviceInfoParse(reinterpret_cast<char*>(reply.data()), 82, Adapter()) ? 1 : 0;
  }
  EXPECT_EQ(taken, EthLaserInterface::kMaxSearchDevices);
  ASSERT_EQ(device.Devices().size(), static_cast<size_t>(EthLaserInterface::kMaxSearchDevices));
  EXPECT_EQ(device.Devices().back().info8_0[0], EthLaserInterface::kMaxSearchDevices - 1);
}

TEST(EthLaserDiscovery, SearchNeedsAnUnopenedObjectAndItsArguments) {
  const uint8_t ip4[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t mac6[6] = {};
  std::vector<uint8_t> list(4 + 60 * EthLaserInterface::kMaxSearchDevices, 0xEE);
  {
    TestableLaser open;
    FakeCaptureSession* session = open.AttachSession();
    EXPECT_EQ(open.SearchDevices(ip4, mac6, list.data()), ERRCODE_EXCEPTION);
    EXPECT_TRUE(session->SentPackets().empty());
    EXPECT_EQ(open.GetCaptureSession(), session);
  }
  TestableLaser fresh;
  EXPECT_EQ(fresh.SearchDevices(nullptr, mac6, list.data()), ERRCODE_POINTER);
  EXPECT_EQ(fresh.SearchDevices(ip4, nullptr, list.data()), ERRCODE_POINTER);
  EXPECT_EQ(fresh.SearchDevices(ip4, mac6, nullptr), ERRCODE_POINTER);
  EXPECT_EQ(fresh.GetCaptureSession(), nullptr);
  EXPECT_EQ(list[0], 0xEE);
}

// --- flash pages -----------------------------------------------------------------------------------

// A raw page packet the device object sent: the prefix, then 512 bytes.
bool IsPagePacket(const Bytes& packet) {
  const Bytes prefix = {0xA5, 0xA5, 0xA5, 0xAA, 0x00, 0x00};
  return packet.size() == 518 && std::equal(prefix.begin(), prefix.end(), packet.begin());
}

TEST(EthLaserPages, ArgumentsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    int addr;
    int len;
    bool nullData;
    int result;
  };
  const Case cases[] = {
      {"no length", 0, 0, false, ERRCODE_INVALIDARG},
      {"part of a page", 0, 100, false, ERRCODE_INVALIDARG},
      {"address inside a page", 100, 4096, false, ERRCODE_INVALIDARG},
      {"negative length", 0, -4096, false, ERRCODE_INVALIDARG},
      {"negative address", -4096, 4096, false, ERRCODE_INVALIDARG},
      {"ends past the flash", 4190208, 8192, false, ERRCODE_INVALIDARG},
      {"starts at the flash end", 4194304, 4096, false, ERRCODE_INVALIDARG},
      {"end beyond the int range", 2147479552, 4096, false, ERRCODE_INVALIDARG},
      {"null data", 0, 4096, true, ERRCODE_POINTER},
  };
  Bytes buffer(8192, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* data = c.nullData ? nullptr : reinterpret_cast<char*>(buffer.data());
    TestableLaser device;
    FakeCaptureSession* session = device.AttachSession();
    ScriptedDevice scripted(session);
    EXPECT_EQ(device.WritePageData(c.addr, data, c.len), c.result);
    EXPECT_EQ(device.ReadPageData(c.addr, data, c.len), c.result);
    EXPECT_TRUE(session->SentPackets().empty());
    EXPECT_EQ(session->CallCount("ClearBuffers"), 0);
  }
  // The last page of the flash is a page like any other.
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  ScriptedDevice scripted(session);
  device.ReadPageData(4190208, reinterpret_cast<char*>(buffer.data()), 4096);
  const auto sent = Commands(*session);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].code, EthLaserInterface::COMMAND_READ_PAGE);
}

TEST(EthLaserPages, BeforeTheDeviceIsOpenedNothingIsSent) {
  kelvo_test::LogRecorder log;
  TestableLaser device;
  char page[4096] = {'h', 'i'};
  EXPECT_EQ(device.WritePageData(0, page, 4096), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(device.ReadPageData(0, page, 4096), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(log.Count("device not init"), 2u);
  // The trace shows the data as text up to its first zero byte.
  EXPECT_EQ(log.Count("Command: WritePageData( Addr_0, Data_hi, Length_4096)"), 1u);
  EXPECT_EQ(log.Count("Command: ReadPageData( Addr_0, Data_hi, Length_4096)"), 1u);
}

TEST(EthLaserPages, WriteSendsRequestThenPacedPacketsThenAwaitsTheAcknowledgement) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  std::vector<int> pauses;
  device.SetSleepForTesting([&](int ms) { pauses.push_back(ms); });
  // The device acknowledges the write after its 16th packet.
  session->SetSendHook([](FakeCaptureSession& s, const Bytes&) {
    const auto sent = s.SentPackets();
    if (std::count_if(sent.begin(), sent.end(), IsPagePacket) == 16 && IsPagePacket(sent.back())) s.QueueAck({0, 196});
  });
  const Bytes data = Pattern(8192, 3);
  ASSERT_EQ(device.WritePageData(4096, reinterpret_cast<const char*>(data.data()), 8192), 0);
  const auto sent = session->SentPackets();
  ASSERT_EQ(sent.size(), 17u);
  ASSERT_EQ(sent[0].size(), 44u);
  // Page 1, 16 packets of 512 bytes; neither is byte-swapped.
  EXPECT_THAT(Bytes(sent[0].begin() + 24, sent[0].begin() + 36),
              ElementsAre(0x04, 0, 0, 0, 0xC4, 0, 0x01, 0, 0x01, 0, 0x10, 0));
  for (size_t i = 1; i < sent.size(); ++i) {
    ASSERT_TRUE(IsPagePacket(sent[i])) << i;
    EXPECT_TRUE(std::equal(sent[i].begin() + 6, sent[i].end(), data.begin() + (i - 1) * 512)) << i;
  }
  std::vector<int> expected(1, 500);
  expected.insert(expected.end(), 16, 50);
  EXPECT_EQ(pauses, expected);
  // Acknowledgements queued after the settling pause are dropped (50 ms for
  // one more), then the final one is awaited for 30 s.
  EXPECT_THAT(session->AckTimeouts(), ElementsAre(50, 30000));
}

// The write's request and its end are acknowledged with one code: the
// acknowledgements of the request that are in when the packets go (the
// device's, one the network doubled) are dropped, so they never pass for the
// end when the device does not acknowledge it.
TEST(EthLaserPages, AcknowledgementsOfTheRequestNeverPassForTheWritesEnd) {
  for (const int acks : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << acks << " acknowledgements of the request");
    TestableLaser device;
    FakeCaptureSession* session = device.AttachSession();
    device.SetSleepForTesting([](int) {});
    session->SetSendHook([acks](FakeCaptureSession& s, const Bytes&) {
      if (s.SentPackets().size() != 1) return;  // the request
      for (int i = 0; i < acks; ++i) s.QueueAck({0, 196});
    });
    kelvo_test::LogRecorder log;
    const Bytes data = Pattern(4096, 5);
    EXPECT_EQ(device.WritePageData(0, reinterpret_cast<const char*>(data.data()), 4096), ERRCODE_NO_ACK);
    EXPECT_EQ(log.Count("Command 196 Dropped " + std::to_string(acks) + " Queued Acks"), 1u);
  }
}

TEST(EthLaserPages, WriteRestartsARunningStreamWhateverTheAcknowledgement) {
  for (const bool acknowledged : {true, false}) {
    SCOPED_TRACE(acknowledged);
    TestableLaser device;
    FakeCaptureSession* session = device.AttachSession();
    device.SetSleepForTesting([](int) {});
    // Every command is acknowledged; 196 is not awaited after the request:
    // the device acknowledges the write after its last (8th) packet, and
    // only then is it read.
    session->SetSendHook([acknowledged](FakeCaptureSession& s, const Bytes& frame) {
      if (!IsPagePacket(frame)) {
        const uint16_t code = Decode(frame).code;
        if (code != 196) s.QueueAck({0, static_cast<uint8_t>(code)});
        return;
      }
      const auto sent = s.SentPackets();
      if (acknowledged && std::count_if(sent.begin(), sent.end(), IsPagePacket) == 8) s.QueueAck({0, 196});
    });
    ASSERT_EQ(device.SetStreamState(true), 0);
    const Bytes data = Pattern(4096, 1);
    EXPECT_EQ(device.WritePageData(0, reinterpret_cast<const char*>(data.data()), 4096),
              acknowledged ? 0 : ERRCODE_NO_ACK);
    std::vector<uint16_t> codes;
    for (const Bytes& packet : session->SentPackets()) {
      if (!IsPagePacket(packet)) codes.push_back(Decode(packet).code);
    }
    EXPECT_THAT(codes, ElementsAre(18, 32, 196, 18, 32));
    EXPECT_TRUE(device.Streaming());
  }
}

TEST(EthLaserPages, WriteRequestNotSentIsReportedAndNoPacketFollows) {
  kelvo_test::LogRecorder log;
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  device.SetSleepForTesting([](int) {});
  session->SetSendResult(ERRCODE_SEND_ERROR - 1);
  const Bytes data = Pattern(4096, 1);
  EXPECT_EQ(device.WritePageData(0, reinterpret_cast<const char*>(data.data()), 4096), ERRCODE_SEND_ERROR - 1);
  EXPECT_EQ(session->SentPackets().size(), 1u);
  EXPECT_EQ(log.Count("Send PageData Request Failed"), 1u);
}

TEST(EthLaserPages, ReadDropsStaleAnswersAndWaitsForTwoAcknowledgementsAndTheData) {
  TestableLaser device;
  FakeCaptureSession* session = device.AttachSession();
  // Left over from an earlier exchange: neither may stand for this read.
  session->QueueAck({0, 197});
  session->QueueData(Pattern(4096, 7));
  const Bytes page = Pattern(4096, 1);
  session->SetSendHook([page](FakeCaptureSession& s, const Bytes&) {
    s.QueueAck({0, 197});
    s.QueueAck({0, 197});
    s.QueueData(page);
  });
  Bytes got(4096, 0);
  ASSERT_EQ(device.ReadPageData(0, reinterpret_cast<char*>(got.data()), 4096), 0);
  EXPECT_EQ(got, page);
  const auto sent = session->SentPackets();
  ASSERT_EQ(sent.size(), 1u);
  // Page 0, 4096 bytes as a little-endian 32-bit count.
  EXPECT_THAT(Bytes(sent[0].begin() + 24, sent[0].begin() + 38),
              ElementsAre(0x05, 0, 0, 0, 0xC5, 0, 0x02, 0, 0, 0, 0x00, 0x10, 0x00, 0x00));
  EXPECT_THAT(session->AckTimeouts(), ElementsAre(1000, 3000));
  EXPECT_THAT(session->DataTimeouts(), ElementsAre(15000));
}

TEST(EthLaserPages, ReadFailuresTable) {
  struct Case {
    const char* name;
    int acks;         // acknowledgements of 197 the device sends
    int dataBytes;    // -1: no data reply
    int result;
    size_t requestFailedLines;
  };
  const Case cases[] = {
      {"request refused", 0, -1, ERRCODE_NO_ACK, 1},
      {"second acknowledgement missing", 1, 4096, ERRCODE_NO_ACK, 0},
      {"no data", 2, -1, ERRCODE_TIMEOUT, 0},
      {"short data", 2, 4000, ERRCODE_FAILED, 0},
      {"whole data", 2, 4096, 0, 0},
      {"more than asked for", 2, 5000, ERRCODE_FAILED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelvo_test::LogRecorder log;
    TestableLaser device;
    FakeCaptureSession* session = device.AttachSession();
    session->SetSendHook([c](FakeCaptureSession& s, const Bytes&) {
      for (int i = 0; i < c.acks; ++i) s.QueueAck({0, 197});
      if (c.dataBytes >= 0) s.QueueData(Pattern(static_cast<size_t>(c.dataBytes), 4));
    });
    Bytes got(4096, 0);
    EXPECT_EQ(device.ReadPageData(0, reinterpret_cast<char*>(got.data()), 4096), c.result);
    EXPECT_EQ(log.Count("Read PageData Request Failed"), c.requestFailedLines);
    EXPECT_EQ(log.Count("Read PageData: Short Reply"), c.dataBytes >= 0 && c.dataBytes < 4096 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace Kelvo
