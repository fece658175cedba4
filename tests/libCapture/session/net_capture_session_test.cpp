// NetCaptureSession over real sockets. The library's side holds 10.77.0.1/24
// in the test's private namespace; the simulated device sits in a second
// namespace at 10.77.0.2/24, joined by a veth pair, with its control socket on
// the device's own port 6789 (it would clash with the library's control
// server on one address) and a video socket on any port. The device sends
// keyed datagrams (8-byte id in front) to 10.77.0.1:6789 and :6788.
#include "libCapture/session/net_capture_session.h"
#include "libCapture/session/usb_capture_session.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/kelvo_errors.h"
#include "libCapture/net/async_socket_server.h"
#include "libCapture/video/frame_buffer.h"
#include "tests/sim/udp_peer.h"
#include "tests/sim/video_datagram_builder.h"
#include "tests/support/gate.h"
#include "tests/support/log_recorder.h"
#include "tests/support/netns.h"
#include "utility/byte_order.h"

namespace Kelvo {
namespace {

using kelvo_sim::Keyed;
using kelvo_sim::UdpPeer;
using kelvo_test::Gate;
using kelvo_test::OpenAtExit;
using Bytes = std::vector<uint8_t>;

constexpr char kLibraryIp[] = "10.77.0.1";
constexpr char kDeviceIp[] = "10.77.0.2";
const uint8_t kIdA[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
const uint8_t kIdB[8] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
const uint8_t kIdC[8] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
const uint8_t kIdWild[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

// Stream of the tests: 3000-byte images in 1460-byte datagrams with 8-byte
// trailers (time-stamp mode 2): 3 datagrams per image, 6 per frame.
constexpr int kFrameSize = 3000;
constexpr int kPacketSize = 1460;
constexpr int kTimeStampMode = 2;
constexpr int kStereoReceiverMode = 3;

// Message types of the control path.
enum : uint8_t {
  kNone = 0,
  kNotify = 1,
  kFlashChunk = 2,
  kData = 4,
  kAck = 5,
  kBusy = 6,
  kTriggerEnd = 9,
  kTriggerStart = 10,
  kFlashEnd = 255
};

// The classifier a device object would give: the first byte is the type,
// the rest is the payload.
int TestClassifier(unsigned char*& data, size_t& len) {
  if (len == 0) return kNone;
  const int type = data[0];
  ++data;
  --len;
  return type;
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// Records the events a session raises, with the thread they came on and a
// copy of an EVENT_FRAME frame's bytes.
class EventLog {
 public:
  struct Entry {
    KelvoEvent_t event;
    std::thread::id thread;
    Bytes frame;
  };

  CaptureEventCallback Callback() {
    return [this](KelvoEvent_t event, bool, VCMFrameBuffer* frame) {
      Entry e{event, std::this_thread::get_id(), {}};
      if (frame != nullptr) {
        const VCMFrameBuffer* f = frame;
        e.frame.assign(f->Data(), f->Data() + f->Length());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      entries_.push_back(std::move(e));
      cv_.notify_all();
    };
  }

  // Waits up to timeoutMs until `count` events of the kind were recorded.
  bool WaitFor(KelvoEvent_t event, size_t count, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(event) >= count; });
  }
  // Waits until a frame equal to `bytes` was delivered.
  bool WaitForFrame(const Bytes& bytes, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const Entry& e : entries_)
        if (e.event == EVENT_FRAME && e.frame == bytes) return true;
      return false;
    });
  }
  size_t Count(KelvoEvent_t event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(event);
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }
  // The events other than frames and idle notices, in order.
  std::vector<KelvoEvent_t> ControlEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<KelvoEvent_t> r;
    for (const Entry& e : entries_)
      if (e.event != EVENT_FRAME && e.event != EVENT_STREAM_IDLE) r.push_back(e.event);
    return r;
  }

 private:
  size_t CountLocked(KelvoEvent_t event) const {
    size_t n = 0;
    for (const Entry& e : entries_) n += e.event == event ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

int ServerUsers(const std::unique_ptr<AsyncSocketServer>& slot) {
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  return slot ? slot->UsersForTesting() : 0;
}

bool SlotFilled(const std::unique_ptr<AsyncSocketServer>& slot) {
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  return slot != nullptr;
}

// ---------------------------------------------------------------------------
// Stream geometry (no network).

struct GeometryCase {
  int mode;
  int frameSize;
  int packetSize;
  int result;
  StreamInfo info;
};

TEST(NetCaptureSessionGeometry, StreamInfoTable) {
  const GeometryCase cases[] = {
      {1, 1280 * 720, 1460, 0, {632, 340, 1460, 1264}},
      {1, 2920, 1460, 0, {2, 0, 1460, 4}},
      {3, 1280 * 720 + 16400, 1280, 0, {1440, 0, 1280, 1466, true}},
      {2, 1, 1460, 0, {1, 1, 1460, 2}},
      {0, 1460, 1460, 0, {1, 0, 1460, 2}},
      {3, 16401, 1280, 0, {1, 2, 1280, 27, true}},  // two image bytes, then the laser block
      {1, 3000, 0, ERRCODE_INVALIDARG, {}},       // would divide by zero
      {3, 938000, 0, ERRCODE_INVALIDARG, {}},
      {1, 3000, -1460, ERRCODE_INVALIDARG, {}},
      {1, 0, 1460, ERRCODE_INVALIDARG, {}},
      {1, -5, 1460, ERRCODE_INVALIDARG, {}},
      {3, 16400, 1280, 0, {0, 0, 1280, 26, true}},  // the laser block alone
      {3, 16399, 1280, ERRCODE_INVALIDARG, {}},   // image bytes would wrap
      {3, 100, 1280, ERRCODE_INVALIDARG, {}},     // image bytes would wrap to ~4e9
      {1, 0x7FFFFFFF, 1, ERRCODE_INVALIDARG, {}},  // more packets than an int holds
  };
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << ", frame " << c.frameSize << ", packet " << c.packetSize);
    NetCaptureSession session(1000, 100);
    ASSERT_EQ(session.SetTimeStampMode(c.mode, 0), 0);
    StreamInfo info{7, 7, 7, 7, true};
    EXPECT_EQ(session.ComputeStreamInfo(c.frameSize, c.packetSize, &info), c.result);
    EXPECT_EQ(info.packetsPerImage, c.info.packetsPerImage);
    EXPECT_EQ(info.lastPacketBytes, c.info.lastPacketBytes);
    EXPECT_EQ(info.packetSize, c.info.packetSize);
    EXPECT_EQ(info.packetsPerFrame, c.info.packetsPerFrame);
    EXPECT_EQ(info.laserLayout, c.info.laserLayout);
    EXPECT_EQ(session.SetFrameGeometry(c.frameSize, c.packetSize), c.result);
  }
}

TEST(CreateCaptureSession, KindTable) {
  struct Case {
    int kind;
    bool made;
  };
  for (const Case& c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{-1, false}}) {
    std::unique_ptr<ICaptureSession> session(CreateCaptureSession(c.kind, kFrameSize, kPacketSize));
    EXPECT_EQ(session != nullptr, c.made) << "kind " << c.kind;
    if (c.kind == 0) {
      EXPECT_NE(dynamic_cast<NetCaptureSession*>(session.get()), nullptr);
    }
    if (c.kind == 1) {
      EXPECT_NE(dynamic_cast<UsbCaptureSession*>(session.get()), nullptr);
    }
  }
}

TEST(NetCaptureSessionUnbuilt, OperationsWithoutChains) {
  NetCaptureSession session(kFrameSize, kPacketSize);
  const char bytes[] = "x";
  EXPECT_EQ(session.SendData(bytes, 1), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(session.SetEventCallback([](KelvoEvent_t, bool, VCMFrameBuffer*) {}), ERRCODE_FAILED);
  EXPECT_EQ(session.GetFrame(0), nullptr);
  EXPECT_EQ(session.SetFrameBuffers(0, 100), ERRCODE_INVALIDARG);
  EXPECT_EQ(session.SetDeviceID(kIdA, 7), ERRCODE_FAILED);
  EXPECT_EQ(session.EnumUSBDevcie(nullptr, nullptr), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(session.GetUsbDeviceInfo(nullptr), ERRCODE_NOT_SUPPORTED);
}

// A flash read longer than the 4 MiB buffer: the classifier hands chunks
// from its own staging, so a chunk can be of any length.
TEST(NetCaptureSessionFlash, ChunkPastBufferEndIsCut) {
  NetCaptureSession session(kFrameSize, kPacketSize);
  const size_t chunk = 3u << 20;
  const Bytes first = Pattern(chunk, 1);
  const Bytes second = Pattern(chunk, 2);
  const Bytes* next = &first;
  int type = kFlashChunk;
  session.SetMessageClassifier([&](unsigned char*& data, size_t& len) {
    if (type == kFlashChunk) {
      data = const_cast<unsigned char*>(next->data());
      len = next->size();
    }
    return type;
  });
  unsigned char dummy[4] = {0x12, 0x34, 0, 0};
  ASSERT_EQ(session.SendData(dummy, 1), ERRCODE_NOT_INITIALIZED);  // a command waits from here on
  session.OnMessage(dummy, sizeof(dummy));
  next = &second;
  session.OnMessage(dummy, sizeof(dummy));
  type = kFlashEnd;
  session.OnMessage(dummy, 2);

  std::vector<uint8_t> got(8u << 20);
  size_t n = 0;
  ASSERT_EQ(session.ReadData(got.data(), got.size(), &n, 1000), 0);
  ASSERT_EQ(n, NetCaptureSession::kFlashDataBytes);
  EXPECT_EQ(std::memcmp(got.data(), first.data(), chunk), 0);
  EXPECT_EQ(std::memcmp(got.data() + chunk, second.data(), n - chunk), 0);
  uint8_t ack[2] = {};
  EXPECT_EQ(session.ReadAck(ack, 2, 1000), 0);
  EXPECT_EQ(ack[0], 0x34);
  EXPECT_EQ(ack[1], 0x12);
}

// Replies come from the network: a session takes them only while a command
// waits for them (a reader waits, or a command went out within the reply
// window), so that stray replies (any sender on the LAN under unkeyed routing)
// are not queued for the next command.
TEST(NetCaptureSessionQueues, RepliesWhileNoCommandWaitsAreDropped) {
  NetCaptureSession session(kFrameSize, kPacketSize);
  session.SetMessageClassifier(TestClassifier);
  session.SetReplyWindowForTesting(50);
  auto deliver = [&](Bytes message) { session.OnMessage(message.data(), message.size()); };
  auto expectNothingQueued = [&](const char* when) {
    SCOPED_TRACE(when);
    uint8_t buf[8] = {};
    size_t got = 0;
    EXPECT_EQ(session.ReadAck(buf, 2, 0), ERRCODE_NO_ACK);
    EXPECT_EQ(session.ReadData(buf, sizeof(buf), &got, 0), ERRCODE_TIMEOUT);
  };
  auto strays = [&] {
    deliver({kAck, 0x00, 0x11});
    deliver({kBusy});
    deliver({kData, 1, 2, 3});
    deliver({kFlashChunk, 9, 9});
    deliver({kFlashEnd, 0x00, 0x12});
  };
  strays();
  expectNothingQueued("before any command");

  const uint8_t command[1] = {0x42};
  session.SendData(command, sizeof(command));  // no transport here: what counts is that a command went out
  deliver({kAck, 0x00, 0x21});
  uint8_t ack[2] = {};
  ASSERT_EQ(session.ReadAck(ack, 2, 0), 0);
  EXPECT_EQ(ack[0], 0x21);

  std::this_thread::sleep_for(std::chrono::milliseconds(120));  // past the window of 50 ms
  strays();
  expectNothingQueued("after the reply window");
  // The dropped flash read left nothing behind for the next one.
  session.SendData(command, sizeof(command));
  deliver({kFlashChunk, 7});
  deliver({kFlashEnd, 0x00, 0x13});
  uint8_t data[8] = {};
  size_t got = 0;
  ASSERT_EQ(session.ReadData(data, sizeof(data), &got, 0), 0);
  EXPECT_EQ(Bytes(data, data + got), Bytes{7});
}

// A flood of replies while a command waits: both queues keep their bounds,
// dropping the oldest entries, and what is left reads back in order.
TEST(NetCaptureSessionQueues, FloodOfRepliesKeepsTheQueuesBounded) {
  NetCaptureSession session(kFrameSize, kPacketSize);
  session.SetMessageClassifier(TestClassifier);
  // The whole flood falls inside the command's reply window, however long it
  // takes on a loaded machine under a sanitizer.
  session.SetReplyWindowForTesting(3600 * 1000);
  const uint8_t command[1] = {0x42};
  session.SendData(command, sizeof(command));

  constexpr uint32_t kReplies = 20000;
  Bytes reply(1 + 16000, 0xAB);
  reply[0] = kData;
  for (uint32_t i = 0; i < kReplies; ++i) {
    StoreLe32(reply.data() + 1, i);
    session.OnMessage(reply.data(), reply.size());
  }
  constexpr uint32_t kAcks = 1000;
  for (uint32_t i = 0; i < kAcks; ++i) {
    const Bytes ack = {kAck, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    session.OnMessage(ack.data(), ack.size());
  }
  EXPECT_LE(session.QueuedDataRepliesForTesting(), NetCaptureSession::kMaxQueuedDataReplies);
  EXPECT_LE(session.QueuedDataBytesForTesting(), NetCaptureSession::kMaxQueuedDataBytes);
  EXPECT_EQ(session.QueuedAcksForTesting(), NetCaptureSession::kMaxQueuedAcks);

  // The newest replies are the ones kept, in arrival order, and each queued
  // entry can be read exactly once.
  const size_t kept = session.QueuedDataRepliesForTesting();
  ASSERT_GT(kept, 0u);
  std::vector<uint8_t> out(reply.size());
  for (size_t k = 0; k < kept; ++k) {
    size_t got = 0;
    ASSERT_EQ(session.ReadData(out.data(), out.size(), &got, 0), 0) << k;
    ASSERT_EQ(got, reply.size() - 1);
    EXPECT_EQ(LoadLe32(out.data()), kReplies - kept + k);
  }
  size_t got = 0;
  EXPECT_EQ(session.ReadData(out.data(), out.size(), &got, 0), ERRCODE_TIMEOUT);
  for (uint32_t k = 0; k < NetCaptureSession::kMaxQueuedAcks; ++k) {
    uint8_t ack[2] = {};
    ASSERT_EQ(session.ReadAck(ack, 2, 0), 0) << k;
    const uint32_t i = kAcks - NetCaptureSession::kMaxQueuedAcks + k;
    EXPECT_EQ(ack[0], static_cast<uint8_t>(i));  // the words come byte-swapped
    EXPECT_EQ(ack[1], static_cast<uint8_t>(i >> 8));
  }
  uint8_t ack[2] = {};
  EXPECT_EQ(session.ReadAck(ack, 2, 0), ERRCODE_NO_ACK);
}

// ---------------------------------------------------------------------------
// Over the network.

class NetCaptureSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    device_ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(device_ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("ks0", "10.77.0.1/24", "kd0", "10.77.0.2/24", device_ns_.get()));
    device_control_ = device_ns_->Run([] { return UdpPeer::Bind(kDeviceIp, kControlPort); });
    device_video_ = device_ns_->Run([] { return UdpPeer::Bind(kDeviceIp, 0); });
    ASSERT_NE(device_control_, nullptr);
    ASSERT_NE(device_video_, nullptr);
  }

  // A session as the Ethernet stereo camera opens it, with the test
  // classifier; `events` (optional) receives its events. Not started.
  std::unique_ptr<NetCaptureSession> Open(const uint8_t id[8], EventLog* events = nullptr,
                                          const char* address = kDeviceIp) {
    auto session = std::make_unique<NetCaptureSession>(kFrameSize, kPacketSize);
    EXPECT_EQ(session->SetDeviceID(id, 8), 0);
    EXPECT_EQ(session->SetDeviceAddress(address, kControlPort), 0);
    EXPECT_EQ(session->SetTimeStampMode(kTimeStampMode, 0), 0);
    EXPECT_EQ(session->SetReceiverMode(kStereoReceiverMode), 0);
    EXPECT_EQ(session->AddControlChannel(kControlPort, 0, false), 0);
    EXPECT_EQ(session->AddVideoChannel(kVideoPort), 0);
    EXPECT_EQ(session->SetMessageClassifier(TestClassifier), 0);
    if (events != nullptr) {
      EXPECT_EQ(session->SetEventCallback(events->Callback()), 0);
    }
    return session;
  }

  // One control message from the device, keyed with `id`.
  void Reply(const uint8_t id[8], uint8_t type, const Bytes& payload = {}) {
    if (type == kNotify) ++notifies_sent_;
    Bytes msg(1 + payload.size());
    msg[0] = type;
    std::copy(payload.begin(), payload.end(), msg.begin() + 1);
    ASSERT_TRUE(device_control_->SendTo(kLibraryIp, kControlPort, Keyed(id, msg)));
  }

  // Sends a notification and waits until every notification sent so far
  // raised its event: every message sent before has been handled by then.
  // For tests with one session.
  void Sync(const uint8_t id[8], EventLog& events) {
    Reply(id, kNotify);
    ASSERT_TRUE(events.WaitFor(EVENT_DEVICE_NOTIFY, notifies_sent_.load()));
  }

  sim::VideoDatagramBuilder Builder() const {
    return sim::VideoDatagramBuilder(sim::MakeStreamOptions(kFrameSize, kPacketSize, kTimeStampMode, 2));
  }

  // Every datagram of one frame, keyed with `id`; returns the frame's bytes.
  Bytes SendFrame(const uint8_t id[8], uint8_t frameId, uint32_t seed) {
    const auto builder = Builder();
    Bytes frame = sim::PatternFrame(builder.options().frameBytes, seed);
    for (const Bytes& d : builder.Frame(frame, {.frameId = frameId}))
      EXPECT_TRUE(device_video_->SendTo(kLibraryIp, kVideoPort, Keyed(id, d)));
    return frame;
  }

  // A session as Open makes it, whose event callback records into `events`
  // and holds the first notification at `notifyGate` and, when given, the
  // first frame at `frameGate`.
  std::unique_ptr<NetCaptureSession> OpenHolding(EventLog& events, Gate& notifyGate, Gate* frameGate = nullptr) {
    auto session = Open(kIdA);
    const CaptureEventCallback record = events.Callback();
    EXPECT_EQ(session->SetEventCallback([record, &notifyGate, frameGate](KelvoEvent_t event, bool flag,
                                                                         VCMFrameBuffer* frame) {
      record(event, flag, frame);
      if (event == EVENT_DEVICE_NOTIFY) notifyGate.HoldOnce();
      if (event == EVENT_FRAME && frameGate != nullptr) frameGate->HoldOnce();
    }),
              0);
    return session;
  }

  // One control message handed to the session as its control worker hands
  // it over (type byte, no payload).
  static void Message(NetCaptureSession& session, uint8_t type) {
    const unsigned char bytes[1] = {type};
    session.OnMessage(bytes, sizeof(bytes));
  }

  // A command goes out from the session: the device's replies are taken
  // from now on (a session drops replies while no command waits for one).
  void Command(NetCaptureSession& session) {
    const Bytes command = {'S', 'B', 0x0F, 0x00};
    ASSERT_EQ(session.SendData(command.data(), command.size()), 0);
    ASSERT_TRUE(device_control_->Receive(5000).has_value());
  }

  // Acknowledgement round trip: the device acknowledges a command with
  // `code`, the session's ReadAck must (or must not) see it.
  bool AckReaches(NetCaptureSession& session, const uint8_t id[8], uint8_t code, int timeoutMs = 2000) {
    Command(session);
    Reply(id, kAck, {0x00, code});
    uint8_t buf[2] = {};
    return session.ReadAck(buf, 2, timeoutMs) == 0 && buf[0] == code;
  }

  std::unique_ptr<kelvo_test::NetNamespace> device_ns_;
  std::unique_ptr<UdpPeer> device_control_;
  std::unique_ptr<UdpPeer> device_video_;
  std::atomic<size_t> notifies_sent_{0};
};

TEST_F(NetCaptureSessionTest, CommandReachesDeviceFromControlPort) {
  auto session = Open(kIdA);
  session->Start();
  const Bytes command = {'S', 'B', 0x05, 0x00, 0x42};
  ASSERT_EQ(session->SendData(command.data(), command.size()), 0);
  const auto got = device_control_->Receive(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, command);
  EXPECT_EQ(got->from_ip, kLibraryIp);
  EXPECT_EQ(got->from_port, kControlPort);
  EXPECT_EQ(got->to_ip, kDeviceIp);
}

TEST_F(NetCaptureSessionTest, AcknowledgementWordsAreByteSwapped) {
  auto session = Open(kIdA);
  session->Start();
  Command(*session);
  Reply(kIdA, kAck, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x99});
  uint8_t buf[9];
  std::memset(buf, 0xEE, sizeof(buf));
  ASSERT_EQ(session->ReadAck(buf, sizeof(buf), 5000), 0);
  EXPECT_EQ(Bytes(buf, buf + 9), (Bytes{0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0xF0, 0xDE, 0xEE}));

  Reply(kIdA, kAck, {0x12, 0x34});
  std::memset(buf, 0xEE, sizeof(buf));
  ASSERT_EQ(session->ReadAck(buf, 2, 5000), 0);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x34, 0x12, 0xEE}));

  Reply(kIdA, kAck, {0x12, 0x34});
  std::memset(buf, 0xEE, sizeof(buf));
  ASSERT_EQ(session->ReadAck(buf, 1, 5000), 0);  // no whole word: nothing copied
  EXPECT_EQ(buf[0], 0xEE);
}

TEST_F(NetCaptureSessionTest, BusyAcknowledgementThenWaitForTheNext) {
  auto session = Open(kIdA);
  session->Start();
  Command(*session);
  Reply(kIdA, kBusy, {0x01, 0x02});
  uint8_t buf[2] = {0xEE, 0xEE};
  ASSERT_EQ(session->ReadAck(buf, 2, 5000), ERRCODE_DEVICE_BUSY);
  EXPECT_EQ(buf[0], 0xEE);
  EXPECT_EQ(session->ReadAck(buf, 2, 100), ERRCODE_NO_ACK);
  Reply(kIdA, kAck, {0xAB, 0xCD});
  ASSERT_EQ(session->ReadAck(buf, 2, 5000), 0);
  EXPECT_EQ(buf[0], 0xCD);
  EXPECT_EQ(buf[1], 0xAB);
}

TEST_F(NetCaptureSessionTest, WaitsTimeOutWithTheirCodes) {
  auto session = Open(kIdA);
  session->Start();
  uint8_t buf[8];
  size_t got = 77;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(session->ReadAck(buf, 2, 60), ERRCODE_NO_ACK);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(session->ReadData(buf, sizeof(buf), &got, 60), ERRCODE_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_EQ(got, 77u);
}

TEST_F(NetCaptureSessionTest, DataReplyLongerThanCapIsCut) {
  auto session = Open(kIdA);
  session->Start();
  Command(*session);
  const Bytes reply = Pattern(10, 3);
  Reply(kIdA, kData, reply);
  Reply(kIdA, kData, {0x77});
  uint8_t buf[16] = {};
  size_t got = 0;
  ASSERT_EQ(session->ReadData(buf, 4, &got, 5000), 0);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(Bytes(buf, buf + 4), Bytes(reply.begin(), reply.begin() + 4));
  // The rest of the first reply is gone: the next read gets the second one.
  ASSERT_EQ(session->ReadData(buf, sizeof(buf), &got, 5000), 0);
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(buf[0], 0x77);
}

TEST_F(NetCaptureSessionTest, ClearBuffersEmptiesBothQueuesAndSemaphores) {
  EventLog events;
  auto session = Open(kIdA, &events);
  session->Start();
  Command(*session);
  Reply(kIdA, kAck, {1, 2});
  Reply(kIdA, kAck, {3, 4});
  Reply(kIdA, kData, {5, 6, 7});
  Reply(kIdA, kData, {8});
  Sync(kIdA, events);
  ASSERT_EQ(session->ClearBuffers(), 0);
  uint8_t buf[8];
  size_t got = 0;
  EXPECT_EQ(session->ReadAck(buf, 2, 150), ERRCODE_NO_ACK);
  EXPECT_EQ(session->ReadData(buf, sizeof(buf), &got, 150), ERRCODE_TIMEOUT);
  // Later messages queue as before.
  EXPECT_TRUE(AckReaches(*session, kIdA, 0x42));
}

TEST_F(NetCaptureSessionTest, FlashChunksBecomeOneDataReplyThenAck) {
  auto session = Open(kIdA);
  session->Start();
  Command(*session);
  const Bytes a = Pattern(1000, 1), b = Pattern(1000, 2), c = Pattern(500, 3);
  Reply(kIdA, kFlashChunk, a);
  Reply(kIdA, kFlashChunk, b);
  Reply(kIdA, kFlashChunk, c);
  Reply(kIdA, kFlashEnd, {0x00, 0x2A});
  Bytes got(4096);
  size_t n = 0;
  ASSERT_EQ(session->ReadData(got.data(), got.size(), &n, 5000), 0);
  got.resize(n);
  EXPECT_EQ(got, Concat(Concat(a, b), c));
  uint8_t ack[2] = {};
  ASSERT_EQ(session->ReadAck(ack, 2, 5000), 0);
  EXPECT_EQ(ack[0], 0x2A);

  // The next flash read starts at length 0.
  const Bytes d = Pattern(300, 4);
  Reply(kIdA, kFlashChunk, d);
  Reply(kIdA, kFlashEnd, {0x00, 0x2A});
  got.assign(4096, 0);
  ASSERT_EQ(session->ReadData(got.data(), got.size(), &n, 5000), 0);
  got.resize(n);
  EXPECT_EQ(got, d);
}

// A flash read that never got its closing reply must not put its bytes in
// front of the next read's data.
TEST_F(NetCaptureSessionTest, ClearBuffersDropsStaleFlashData) {
  EventLog events;
  auto session = Open(kIdA, &events);
  session->Start();
  Command(*session);
  Reply(kIdA, kFlashChunk, Pattern(700, 9));
  Sync(kIdA, events);
  ASSERT_EQ(session->ClearBuffers(), 0);  // what the next flash read does first
  const Bytes fresh = Pattern(300, 5);
  Reply(kIdA, kFlashChunk, fresh);
  Reply(kIdA, kFlashEnd, {0x00, 0x2A});
  Bytes got(4096);
  size_t n = 0;
  ASSERT_EQ(session->ReadData(got.data(), got.size(), &n, 5000), 0);
  got.resize(n);
  EXPECT_EQ(got, fresh);
}

// The host code a control event runs may take long: a command it issues
// waits for the command mutex, which a host thread holds while it waits for
// its own acknowledgement. Acknowledgements that arrive meanwhile still reach
// the waiting reader.
TEST_F(NetCaptureSessionTest, AcknowledgementsReachTheReaderWhileAControlEventCallbackRuns) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  auto session = Open(kIdA);
  ASSERT_EQ(session->SetEventCallback([&](KelvoEvent_t event, bool, VCMFrameBuffer*) {
    if (event != EVENT_DEVICE_NOTIFY) return;
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
  }),
            0);
  session->Start();
  Command(*session);
  Reply(kIdA, kNotify);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return inside; }));
  }
  Reply(kIdA, kAck, {0x12, 0x34});
  uint8_t buf[2] = {};
  const int result = session->ReadAck(buf, sizeof(buf), 2000);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_EQ(result, 0) << "the acknowledgement waited behind the event callback";
  EXPECT_EQ(buf[0], 0x34);
}

TEST_F(NetCaptureSessionTest, NotificationsAndTriggersRaiseEventsOnASessionThread) {
  EventLog events;
  auto session = Open(kIdA, &events);
  session->Start();
  Reply(kIdA, kNotify);
  Reply(kIdA, kTriggerStart);
  Reply(kIdA, kTriggerEnd);
  // Types that mean nothing: no queue entry, no event.
  for (uint8_t type : {uint8_t{kNone}, uint8_t{3}, uint8_t{7}, uint8_t{8}, uint8_t{200}}) Reply(kIdA, type, {1, 2});
  Sync(kIdA, events);
  EXPECT_EQ(events.ControlEvents(), (std::vector<KelvoEvent_t>{EVENT_STARTED, EVENT_DEVICE_NOTIFY, EVENT_TRIGGER_START,
                                                               EVENT_TRIGGER_END, EVENT_DEVICE_NOTIFY}));
  for (const auto& e : events.Entries())
    if (e.event != EVENT_STARTED) {
      EXPECT_NE(e.thread, std::this_thread::get_id());
    }
  uint8_t buf[8];
  size_t got = 0;
  EXPECT_EQ(session->ReadAck(buf, 2, 100), ERRCODE_NO_ACK);
  EXPECT_EQ(session->ReadData(buf, sizeof(buf), &got, 100), ERRCODE_TIMEOUT);
}

// Control events that come while the host's callback is held on a
// notification stay within their bounds (64 notifications and 64 trigger
// events), and what is raised still tells the device's trigger state: a
// flood of notifications drops no trigger event; trigger events are dropped
// so that starts and ends alternate where the device's did, none is raised
// whose partner was dropped, and the last kind raised is the last kind
// received. Every drop is logged.
TEST_F(NetCaptureSessionTest, ControlEventsBehindAHeldCallbackStayBoundedAndTellTheTriggerState) {
  using Kinds = std::vector<KelvoEvent_t>;
  constexpr KelvoEvent_t N = EVENT_DEVICE_NOTIFY;
  constexpr KelvoEvent_t S = EVENT_TRIGGER_START;
  constexpr KelvoEvent_t E = EVENT_TRIGGER_END;
  // `head`, `times` copies of `unit`, then `tail`.
  const auto repeated = [](const Kinds& head, const Kinds& unit, size_t times, const Kinds& tail) {
    Kinds r = head;
    for (size_t i = 0; i < times; ++i) r.insert(r.end(), unit.begin(), unit.end());
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
  };
  constexpr size_t kNotifications = NetCaptureSession::kMaxPendingNotifications;
  constexpr size_t kTriggers = NetCaptureSession::kMaxPendingTriggerEvents;
  struct Case {
    const char* name;
    Kinds sent;
    Kinds raised;
    size_t mostTriggersQueued;
  };
  const Case cases[] = {
      {"notifications between a start and its end", repeated({S}, {N}, 200, {E}),
       repeated({S}, {N}, kNotifications, {E}), 2},
      {"starts alone", repeated({}, {S}, 200, {}), repeated({}, {S}, kTriggers, {}), kTriggers},
      {"whole pulses, then a start", repeated({}, {S, E}, 200, {S}), repeated({}, {S, E}, kTriggers / 2 - 1, {S}),
       kTriggers},
      {"starts, then an end", repeated({}, {S}, 100, {E}), repeated({}, {S}, kTriggers - 1, {E}), kTriggers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLog events;
    Gate gate;
    auto session = OpenHolding(events, gate);
    OpenAtExit opener{gate};
    kelvo_test::LogRecorder log;
    ASSERT_EQ(session->Start(), 0);
    Message(*session, kNotify);
    ASSERT_TRUE(gate.WaitUntilHeld());
    size_t most = 0;
    for (const KelvoEvent_t kind : c.sent) {
      Message(*session, kind == N ? kNotify : kind == S ? kTriggerStart : kTriggerEnd);
      most = std::max(most, session->QueuedTriggerEventsForTesting());
    }
    EXPECT_EQ(most, c.mostTriggersQueued);
    gate.Open();
    const KelvoEvent_t last = c.raised.back();
    ASSERT_NE(last, N);  // the held notification would count
    ASSERT_TRUE(events.WaitFor(last, static_cast<size_t>(std::count(c.raised.begin(), c.raised.end(), last))));
    // Events are raised in order on one thread: once a notification queued
    // now is raised, every event queued before it has been.
    Message(*session, kNotify);
    const size_t notifications = static_cast<size_t>(std::count(c.raised.begin(), c.raised.end(), N)) + 2;
    ASSERT_TRUE(events.WaitFor(N, notifications));
    Kinds expected = {EVENT_STARTED, N};
    expected.insert(expected.end(), c.raised.begin(), c.raised.end());
    expected.push_back(N);
    EXPECT_EQ(events.ControlEvents(), expected);
    EXPECT_GT(log.Count("Event Dropped, Event Queue Full"), 0u);
  }
}

// A reconfiguration stops the session and starts it again at once. The stop
// waits for the callback that runs and raises nothing queued; the events
// queued before it and the trigger end that comes while it stops are raised
// after the restart, in their order.
TEST_F(NetCaptureSessionTest, EventsQueuedOrComingWhileTheSessionStopsAreRaisedAfterTheRestart) {
  EventLog events;
  Gate gate;
  auto session = OpenHolding(events, gate);
  OpenAtExit opener{gate};
  ASSERT_EQ(session->Start(), 0);
  Message(*session, kNotify);
  ASSERT_TRUE(gate.WaitUntilHeld());
  Message(*session, kTriggerStart);
  Message(*session, kNotify);
  auto stopped = std::async(std::launch::async, [&] { return session->Stop(); });
  OpenAtExit openerBeforeStopped{gate};  // a failed assertion lets the stop return
  for (int i = 0; i < 5000 && !session->EventThreadStoppingForTesting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(session->EventThreadStoppingForTesting());
  Message(*session, kTriggerEnd);  // while the session stops
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "Stop did not wait for the running callback";
  gate.Open();
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_EQ(events.ControlEvents(), (std::vector<KelvoEvent_t>{EVENT_STARTED, EVENT_DEVICE_NOTIFY}))
      << "the stop raised queued events";

  ASSERT_EQ(session->Start(), 0);
  ASSERT_TRUE(events.WaitFor(EVENT_TRIGGER_END, 1)) << "the trigger end was lost across the restart";
  EXPECT_EQ(events.ControlEvents(), (std::vector<KelvoEvent_t>{EVENT_STARTED, EVENT_DEVICE_NOTIFY, EVENT_TRIGGER_START,
                                                               EVENT_DEVICE_NOTIFY, EVENT_TRIGGER_END}));
}

// Deleting the session ends its events: delete waits for the callback that
// runs, then drops (and logs) those still queued, raising none of them.
TEST_F(NetCaptureSessionTest, DeleteWaitsForTheRunningCallbackAndRaisesNoQueuedEvent) {
  EventLog events;
  Gate gate;
  auto session = OpenHolding(events, gate);
  NetCaptureSession* raw = session.get();
  OpenAtExit opener{gate};
  kelvo_test::LogRecorder log;
  ASSERT_EQ(session->Start(), 0);
  Message(*session, kNotify);
  ASSERT_TRUE(gate.WaitUntilHeld());
  Message(*session, kTriggerStart);
  for (int i = 0; i < 10; ++i) Message(*session, kNotify);
  Message(*session, kTriggerEnd);
  auto deleted = std::async(std::launch::async, [&] { session.reset(); });
  OpenAtExit openerBeforeDeleted{gate};  // a failed assertion lets the delete return
  // The session stays while its destructor waits for the held callback.
  for (int i = 0; i < 5000 && !raw->EventThreadStoppingForTesting(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(raw->EventThreadStoppingForTesting());
  EXPECT_EQ(deleted.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout)
      << "delete did not wait for the running callback";
  gate.Open();
  ASSERT_EQ(deleted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(events.ControlEvents(), (std::vector<KelvoEvent_t>{EVENT_STARTED, EVENT_DEVICE_NOTIFY, EVENT_STOPPED}));
  EXPECT_EQ(log.Count("Event Dropped, Session Ended"), 1u);
}

// A trigger end lets the video channel deliver what it holds for
// kTriggerDrainMs from the trigger end's arrival, dropping what comes
// meanwhile. A host callback slower than that before the trigger end has
// used the time up: the trigger end is raised without a drain of its own,
// and a frame that comes then is delivered. (The video worker waits in the
// first frame's callback with the next frame queued, so a drain would last
// its whole time.)
TEST_F(NetCaptureSessionTest, TriggerEndDrainsTheVideoForItsTimeFromItsArrival) {
  EventLog events;
  Gate notifyGate;
  Gate frameGate;
  auto session = OpenHolding(events, notifyGate, &frameGate);
  OpenAtExit notifyOpener{notifyGate};
  OpenAtExit frameOpener{frameGate};
  ASSERT_EQ(session->Start(), 0);
  SendFrame(kIdA, 0, 1);
  ASSERT_TRUE(frameGate.WaitUntilHeld());
  const Bytes queued = SendFrame(kIdA, 1, 2);
  Message(*session, kNotify);
  ASSERT_TRUE(notifyGate.WaitUntilHeld());
  Message(*session, kTriggerEnd);
  const auto arrived = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(arrived + std::chrono::milliseconds(NetCaptureSession::kTriggerDrainMs + 50));
  notifyGate.Open();
  // Well inside the time a drain started now would take.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Bytes later = SendFrame(kIdA, 2, 3);
  ASSERT_TRUE(events.WaitFor(EVENT_TRIGGER_END, 1));
  frameGate.Open();
  EXPECT_TRUE(events.WaitForFrame(queued));
  EXPECT_TRUE(events.WaitForFrame(later, 5000)) << "the video was drained again when the trigger end was raised";
}

TEST_F(NetCaptureSessionTest, FramesArriveWholeThroughGetFrame) {
  auto session = Open(kIdA);
  // An impossible geometry is refused and the stream keeps the one it had.
  EXPECT_EQ(session->SetFrameGeometry(kFrameSize, 0), ERRCODE_INVALIDARG);
  ASSERT_EQ(session->Start(), 0);
  for (uint8_t id = 0; id < 3; ++id) {
    const Bytes sent = SendFrame(kIdA, id, 100 + id);
    VCMFrameBuffer* frame = session->GetFrame(5000);
    ASSERT_NE(frame, nullptr) << "frame " << int(id);
    const VCMFrameBuffer* f = frame;
    EXPECT_EQ(Bytes(f->Data(), f->Data() + f->Length()), sent);
    EXPECT_EQ(session->ReleaseFrame(frame), 0);
  }
  EXPECT_EQ(session->GrabFrame(50), nullptr);
}

TEST_F(NetCaptureSessionTest, FramesAndEventsThroughCallback) {
  EventLog events;
  auto session = Open(kIdA, &events);
  ASSERT_EQ(session->Start(), 0);
  ASSERT_EQ(events.Count(EVENT_STARTED), 1u);
  EXPECT_EQ(events.Entries().front().thread, std::this_thread::get_id());
  std::vector<Bytes> sent;
  for (uint8_t id = 10; id < 13; ++id) sent.push_back(SendFrame(kIdA, id, id));
  for (const Bytes& s : sent) EXPECT_TRUE(events.WaitForFrame(s));
  // Stop and Start again: frames still arrive.
  ASSERT_EQ(session->Stop(), 0);
  ASSERT_EQ(session->Start(), 0);
  const Bytes again = SendFrame(kIdA, 20, 20);
  EXPECT_TRUE(events.WaitForFrame(again));
  for (const auto& e : events.Entries())
    if (e.event == EVENT_FRAME) {
      EXPECT_NE(e.thread, std::this_thread::get_id());
    }
  session.reset();
  const auto all = events.Entries();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().event, EVENT_STOPPED);
  EXPECT_EQ(all.back().thread, std::this_thread::get_id());
}

TEST_F(NetCaptureSessionTest, SessionsShareServersAndTheLastRemovesThem) {
  EventLog eventsA, eventsB;
  auto a = Open(kIdA, &eventsA);
  AsyncSocketServer* video = g_video_socket_server.get();
  AsyncSocketServer* control = g_control_socket_server.get();
  auto b = Open(kIdB, &eventsB);
  EXPECT_EQ(g_video_socket_server.get(), video);
  EXPECT_EQ(g_control_socket_server.get(), control);
  EXPECT_EQ(ServerUsers(g_video_socket_server), 2);
  EXPECT_EQ(ServerUsers(g_control_socket_server), 2);
  a->Start();
  b->Start();
  EXPECT_TRUE(AckReaches(*a, kIdA, 0x0A));
  EXPECT_TRUE(AckReaches(*b, kIdB, 0x0B));
  EXPECT_TRUE(eventsB.WaitForFrame(SendFrame(kIdB, 1, 1)));
  EXPECT_EQ(eventsA.Count(EVENT_FRAME), 0u);

  a.reset();
  EXPECT_EQ(ServerUsers(g_video_socket_server), 1);
  EXPECT_EQ(ServerUsers(g_control_socket_server), 1);
  EXPECT_TRUE(AckReaches(*b, kIdB, 0x0C));
  EXPECT_TRUE(eventsB.WaitForFrame(SendFrame(kIdB, 2, 2)));
  const Bytes command = {'S', 'B', 1, 0};
  ASSERT_EQ(b->SendData(command.data(), command.size()), 0);
  const auto got = device_control_->Receive(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, command);

  b.reset();
  EXPECT_FALSE(SlotFilled(g_video_socket_server));
  EXPECT_FALSE(SlotFilled(g_control_socket_server));
}

TEST_F(NetCaptureSessionTest, DeletedWhileStreamingStopsPromptly) {
  EventLog events;
  auto session = Open(kIdA, &events);
  ASSERT_EQ(session->Start(), 0);
  std::atomic<bool> stop{false};
  std::thread streamer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (uint32_t n = 0; n < 20000 && !stop.load() && std::chrono::steady_clock::now() < deadline; ++n) {
      SendFrame(kIdA, static_cast<uint8_t>(n), n);
      Reply(kIdA, kNotify);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(events.WaitFor(EVENT_FRAME, 3));
  EXPECT_TRUE(events.WaitFor(EVENT_DEVICE_NOTIFY, 3));
  auto deleted = std::async(std::launch::async, [&] { session.reset(); });
  // A hang here (a worker that never stops) fails instead of blocking ctest.
  const bool done = deleted.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  stop = true;
  streamer.join();
  ASSERT_TRUE(done);
  EXPECT_FALSE(SlotFilled(g_video_socket_server));
  EXPECT_FALSE(SlotFilled(g_control_socket_server));
  EXPECT_EQ(events.Entries().back().event, EVENT_STOPPED);
}

TEST_F(NetCaptureSessionTest, FlushWhileStreamingKeepsAssemblingFrames) {
  EventLog events;
  auto session = Open(kIdA, &events);
  ASSERT_EQ(session->Start(), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sentFrames{0};
  std::thread streamer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (uint32_t n = 0; n < 20000 && !stop.load() && std::chrono::steady_clock::now() < deadline; ++n) {
      SendFrame(kIdA, static_cast<uint8_t>(n), n);
      sentFrames = n + 1;
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  EXPECT_TRUE(events.WaitFor(EVENT_FRAME, 2));
  for (int i = 0; i < 40; ++i) {
    session->Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  streamer.join();
  // After the flushes the stream goes on: the next frames arrive whole.
  const uint32_t n = sentFrames.load();
  Bytes last;
  for (uint32_t k = n; k < n + 3; ++k) last = SendFrame(kIdA, static_cast<uint8_t>(k), 50000 + k);
  EXPECT_TRUE(events.WaitForFrame(last));
}

// The video channel's queue overflows while its worker is held up (a slow
// frame callback): it drops the oldest stream datagrams it holds. A later
// flush drops what the socket server handed over before it; the datagrams the
// overflow already dropped are among them and must not be made up for with
// datagrams of the next stream, whose first frame arrives whole.
TEST_F(NetCaptureSessionTest, FlushAfterQueueOverflowDropsNoDatagramOfTheNextStream) {
  EventLog events;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  // Opens the callback on every way out of the test, before the session goes.
  struct Opener {
    std::promise<void>* p;
    bool done = false;
    void Open() {
      if (!std::exchange(done, true)) p->set_value();
    }
    ~Opener() { Open(); }
  };
  auto session = Open(kIdA);
  Opener opener{&release};
  const CaptureEventCallback record = events.Callback();
  ASSERT_EQ(session->SetEventCallback([&](KelvoEvent_t event, bool b, VCMFrameBuffer* frame) {
    record(event, b, frame);
    if (event == EVENT_FRAME && !held.exchange(true)) released.wait();
  }),
            0);
  ASSERT_EQ(session->Start(), 0);
  SendFrame(kIdA, 0, 1);
  ASSERT_TRUE(events.WaitFor(EVENT_FRAME, 1));  // the worker now waits in the callback

  // More datagrams than the channel queues: the oldest are dropped.
  const size_t frames = NetCaptureSession::kChannelCapacity / 6 + 400;
  for (size_t n = 0; n < frames; ++n) {
    SendFrame(kIdA, static_cast<uint8_t>(1 + n % 200), static_cast<uint32_t>(1000 + n));
    if (n % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    std::lock_guard<std::mutex> lock(g_socket_server_mutex);
    ASSERT_TRUE(g_video_socket_server->WaitForEarlierDatagrams(10000));
  }
  opener.Open();  // the callback runs with the jitter lock held, which a flush takes
  session->Flush();

  const Bytes next = SendFrame(kIdA, 0, 5000);
  EXPECT_TRUE(events.WaitForFrame(next));
}

// A laser device switched to frames with images keeps sending until it
// switches: its laser-only frames (26 datagrams) still in flight arrive after
// the session took the new geometry (30 datagrams). Their last datagram is not
// the new frame end, so they never complete and are never handed out as
// frames with images; the frames of the new geometry are.
TEST_F(NetCaptureSessionTest, LaserFramesOfTheGeometryLeftAreNotAssembledUnderTheNew) {
  constexpr uint32_t kLaserOnly = 16400;            // half of the 32800-byte block
  constexpr uint32_t kWithImages = 16400 + 2048;    // and half of two 32 x 32 images
  auto session = Open(kIdA);
  ASSERT_EQ(session->SetTimeStampMode(3, 0), 0);
  ASSERT_EQ(session->SetReceiverMode(1), 0);
  ASSERT_EQ(session->SetFrameGeometry(kLaserOnly, 1280), 0);
  ASSERT_EQ(session->SetFrameGeometry(kWithImages, 1280), 0);
  ASSERT_EQ(session->Start(), 0);
  auto send = [&](uint32_t frameSize, uint8_t frameId) {
    const sim::VideoDatagramBuilder builder(sim::MakeStreamOptions(frameSize, 1280, 3, 3));
    Bytes frame = sim::PatternFrame(builder.options().frameBytes, frameId);
    for (const Bytes& d : builder.Frame(frame, {.frameId = frameId}))
      EXPECT_TRUE(device_video_->SendTo(kLibraryIp, kVideoPort, Keyed(kIdA, d)));
    return frame;
  };
  send(kLaserOnly, 5);
  const Bytes next = send(kWithImages, 6);
  send(kLaserOnly, 7);
  VCMFrameBuffer* frame = session->GetFrame(5000);
  ASSERT_NE(frame, nullptr);
  const VCMFrameBuffer* f = frame;
  EXPECT_EQ(f->FrameNumber(), 6u);
  ASSERT_GE(f->ReadableBytes(), next.size());
  EXPECT_EQ(Bytes(f->Data(), f->Data() + next.size()), next);
  EXPECT_EQ(session->ReleaseFrame(frame), 0);
  EXPECT_EQ(session->GetFrame(200), nullptr);
}

TEST_F(NetCaptureSessionTest, ReceiveKeyingOfOneSessionRoutesForAll) {
  EventLog eventsA, eventsB;
  auto a = Open(kIdWild, &eventsA);  // holds the wildcard entry
  auto b = Open(kIdB, &eventsB);
  a->Start();
  b->Start();
  ASSERT_TRUE(AckReaches(*b, kIdB, 0x01));

  // Wildcard routing on the control server: B's acknowledgement lands at the
  // wildcard entry. The video server stays keyed: B's frames stay B's.
  ASSERT_EQ(b->SetReceiveKeying(1, 1), 0);
  Command(*a);
  Reply(kIdB, kAck, {0x00, 0x02});
  uint8_t buf[2] = {};
  ASSERT_EQ(a->ReadAck(buf, 2, 5000), 0);
  EXPECT_EQ(buf[0], 0x02);
  EXPECT_EQ(b->ReadAck(buf, 2, 100), ERRCODE_NO_ACK);
  EXPECT_TRUE(eventsB.WaitForFrame(SendFrame(kIdB, 1, 1)));

  // Unkeyed: datagrams carry no key and all go to the wildcard entry.
  ASSERT_EQ(a->SetReceiveKeying(0, 0), 0);
  Command(*a);
  ASSERT_TRUE(device_control_->SendTo(kLibraryIp, kControlPort, Bytes{kAck, 0x00, 0x03}));
  ASSERT_EQ(a->ReadAck(buf, 2, 5000), 0);
  EXPECT_EQ(buf[0], 0x03);

  // Keyed again, set through A: B gets its own acknowledgements back.
  ASSERT_EQ(a->SetReceiveKeying(1, 0), 0);
  EXPECT_TRUE(AckReaches(*b, kIdB, 0x04));
}

// The servers route every device of the process one way. A session that
// asks for unkeyed routing before it builds its chains (as the stereo camera
// does) is refused while a keyed device uses the servers: switched under that
// device, they would never find its receivers again. The keyed device goes
// on hearing its acknowledgements and frames.
TEST_F(NetCaptureSessionTest, UnkeyedSessionIsRefusedWhileAKeyedDeviceUsesTheServers) {
  EventLog events;
  auto keyed = Open(kIdA, &events);
  keyed->Start();
  ASSERT_TRUE(AckReaches(*keyed, kIdA, 0x01));

  NetCaptureSession unkeyed(kFrameSize, kPacketSize);
  ASSERT_EQ(unkeyed.SetDeviceID(kIdWild, 8), 0);
  ASSERT_EQ(unkeyed.SetDeviceAddress("10.77.0.3", kControlPort), 0);
  ASSERT_EQ(unkeyed.SetReceiveKeying(0, 0), 0);
  EXPECT_EQ(unkeyed.AddControlChannel(kControlPort, 0, false), ERRCODE_CHANNEL_EXISTS);
  EXPECT_EQ(unkeyed.AddVideoChannel(kVideoPort), ERRCODE_CHANNEL_EXISTS);
  EXPECT_EQ(ServerUsers(g_control_socket_server), 1);
  EXPECT_EQ(ServerUsers(g_video_socket_server), 1);
  EXPECT_TRUE(AckReaches(*keyed, kIdA, 0x02));
  EXPECT_TRUE(events.WaitForFrame(SendFrame(kIdA, 1, 1)));
}

TEST_F(NetCaptureSessionTest, FrameRequestCounterAdvancesByBatch) {
  struct Case {
    int first, batch;
    uint64_t expected[3];
  };
  auto session = Open(kIdA);
  for (const Case& c : {Case{26, 27, {26, 53, 80}}, Case{26, 256, {26, 282, 538}}}) {
    int triggers = 0;
    ASSERT_EQ(session->SetFrameRequest(c.first, c.batch, [&] { ++triggers; }), 0);
    EXPECT_EQ(session->RequestCounterForTesting(), c.expected[0]);
    session->OnPacketNotify();
    EXPECT_EQ(session->RequestCounterForTesting(), c.expected[1]);
    session->OnPacketNotify();
    EXPECT_EQ(session->RequestCounterForTesting(), c.expected[2]);
    EXPECT_EQ(triggers, 2);
  }
}

TEST_F(NetCaptureSessionTest, FrameRequestsRunOnVideoWorkerPerBatch) {
  auto session = Open(kIdA);
  std::mutex mutex;
  std::condition_variable cv;
  int triggers = 0;
  std::thread::id triggerThread;
  ASSERT_EQ(session->SetFrameRequest(26, 3, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++triggers;
    triggerThread = std::this_thread::get_id();
    cv.notify_all();
  }), 0);
  ASSERT_EQ(session->Start(), 0);
  SendFrame(kIdA, 0, 1);
  SendFrame(kIdA, 1, 2);  // 12 datagrams: at least 4 batches of 3
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return triggers >= 4; }));
  }
  session->Stop();  // no further notification
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_NE(triggerThread, std::this_thread::get_id());
  EXPECT_EQ(session->RequestCounterForTesting(), 26u + 3u * static_cast<uint64_t>(triggers));
}

TEST_F(NetCaptureSessionTest, EnumerationModeRefusedWhileAnotherSessionIsOpen) {
  auto open = Open(kIdA);
  NetCaptureSession discovery(kFrameSize, kPacketSize);
  ASSERT_EQ(discovery.SetDeviceID(kIdWild, 8), 0);
  ASSERT_EQ(discovery.SetDeviceAddress("255.255.255.255", kControlPort), 0);
  EXPECT_EQ(discovery.AddControlChannel(kControlPort, 0, true), ERRCODE_CHANNEL_EXISTS);
  EXPECT_EQ(ServerUsers(g_control_socket_server), 1);
  open->Start();
  EXPECT_TRUE(AckReaches(*open, kIdA, 0x05));
}

// A plain session that joined a discovery server keeps it when the
// discovery session ends.
TEST_F(NetCaptureSessionTest, DiscoveryServerOutlivesItsSessionWhileUsed) {
  auto discovery = std::make_unique<NetCaptureSession>(kFrameSize, kPacketSize);
  ASSERT_EQ(discovery->SetDeviceID(kIdWild, 8), 0);
  ASSERT_EQ(discovery->SetDeviceAddress("255.255.255.255", kControlPort), 0);
  ASSERT_EQ(discovery->AddControlChannel(kControlPort, 0, true), 0);
  auto session = Open(kIdA);
  session->Start();
  EXPECT_EQ(ServerUsers(g_control_socket_server), 2);
  discovery.reset();
  ASSERT_TRUE(SlotFilled(g_control_socket_server));
  const Bytes command = {'S', 'B', 2, 0};
  ASSERT_EQ(session->SendData(command.data(), command.size()), 0);
  const auto got = device_control_->Receive(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, command);
  EXPECT_TRUE(AckReaches(*session, kIdA, 0x06));
  session.reset();
  EXPECT_FALSE(SlotFilled(g_control_socket_server));
}

// A second session for a device id already open is refused instead of being
// built deaf (and later cutting the first one off when it is deleted).
TEST_F(NetCaptureSessionTest, SecondSessionWithSameIdIsRefused) {
  auto first = Open(kIdA);
  first->Start();
  auto second = std::make_unique<NetCaptureSession>(kFrameSize, kPacketSize);
  ASSERT_EQ(second->SetDeviceID(kIdA, 8), 0);
  ASSERT_EQ(second->SetDeviceAddress(kDeviceIp, kControlPort), 0);
  EXPECT_EQ(second->AddControlChannel(kControlPort, 0, false), ERRCODE_CHANNEL_EXISTS);
  EXPECT_EQ(second->AddVideoChannel(kVideoPort), ERRCODE_CHANNEL_EXISTS);
  EXPECT_EQ(ServerUsers(g_control_socket_server), 1);
  EXPECT_EQ(ServerUsers(g_video_socket_server), 1);
  const char bytes[] = "x";
  EXPECT_EQ(second->SendData(bytes, 1), ERRCODE_NOT_INITIALIZED);
  second.reset();
  EXPECT_TRUE(AckReaches(*first, kIdA, 0x07));
  const Bytes command = {'S', 'B', 3, 0};
  ASSERT_EQ(first->SendData(command.data(), command.size()), 0);
  ASSERT_TRUE(device_control_->Receive(5000).has_value());
}

TEST_F(NetCaptureSessionTest, ChannelsAreBuiltOnce) {
  auto session = Open(kIdA);
  EXPECT_EQ(session->AddControlChannel(kControlPort, 0, false), ERRCODE_CHANNEL_EXISTS);
  EXPECT_EQ(session->AddVideoChannel(kVideoPort), ERRCODE_CHANNEL_EXISTS);
  EXPECT_EQ(ServerUsers(g_control_socket_server), 1);
  EXPECT_EQ(ServerUsers(g_video_socket_server), 1);
  session.reset();
  EXPECT_FALSE(SlotFilled(g_video_socket_server));
  EXPECT_FALSE(SlotFilled(g_control_socket_server));
}

TEST_F(NetCaptureSessionTest, SetDeviceIdMovesTheChannels) {
  EventLog events;
  auto a = Open(kIdA, &events);
  auto b = Open(kIdB);
  a->Start();
  ASSERT_EQ(a->SetDeviceID(kIdC, 8), 0);
  Command(*a);
  Reply(kIdA, kAck, {0x00, 0x01});
  uint8_t buf[2] = {};
  EXPECT_EQ(a->ReadAck(buf, 2, 150), ERRCODE_NO_ACK);
  EXPECT_TRUE(AckReaches(*a, kIdC, 0x02));
  EXPECT_TRUE(events.WaitForFrame(SendFrame(kIdC, 1, 1)));
  const Bytes command = {'S', 'B', 4, 0};
  ASSERT_EQ(a->SendData(command.data(), command.size()), 0);
  ASSERT_TRUE(device_control_->Receive(5000).has_value());

  // An id another session holds is refused; the channels stay where they are.
  EXPECT_EQ(a->SetDeviceID(kIdB, 8), ERRCODE_CHANNEL_EXISTS);
  EXPECT_TRUE(AckReaches(*a, kIdC, 0x03));
  EXPECT_EQ(a->SetDeviceID(kIdB, 4), ERRCODE_FAILED);
}

// With unkeyed routing every receiver sits under the wildcard key; a session
// holding it must still be able to change its id (a device object given a new
// id after it chose unkeyed routing), and go on hearing its device.
TEST_F(NetCaptureSessionTest, SetDeviceIdOnAnUnkeyedServerKeepsTheSessionHearing) {
  auto a = Open(kIdWild);
  a->Start();
  ASSERT_EQ(a->SetReceiveKeying(0, 0), 0);
  uint8_t buf[2] = {};
  for (const uint8_t* id : {kIdC, kIdWild}) {
    ASSERT_EQ(a->SetDeviceID(id, 8), 0);
    Command(*a);
    ASSERT_TRUE(device_control_->SendTo(kLibraryIp, kControlPort, Bytes{kAck, 0x00, id[0]}));
    ASSERT_EQ(a->ReadAck(buf, 2, 5000), 0);
    EXPECT_EQ(buf[0], id[0]);
    const Bytes command = {'S', 'B', id[0], 0};
    ASSERT_EQ(a->SendData(command.data(), command.size()), 0);
    const auto got = device_control_->Receive(5000);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->bytes, command);
  }
  // A second session cannot take the wildcard entry from it.
  auto b = std::make_unique<NetCaptureSession>(kFrameSize, kPacketSize);
  ASSERT_EQ(b->SetDeviceID(kIdB, 8), 0);
  ASSERT_EQ(b->SetDeviceAddress(kDeviceIp, kControlPort), 0);
  EXPECT_EQ(b->AddControlChannel(kControlPort, 0, false), ERRCODE_CHANNEL_EXISTS);
  b.reset();
  Command(*a);
  ASSERT_TRUE(device_control_->SendTo(kLibraryIp, kControlPort, Bytes{kAck, 0x00, 0x09}));
  ASSERT_EQ(a->ReadAck(buf, 2, 5000), 0);
  EXPECT_EQ(buf[0], 0x09);
}

// Another host that reaches the library's ports must not speak for an open
// device: its frames, acknowledgements and notifications under the device's
// key are dropped, whether the device was opened by its address or by
// broadcast (its address learned from its answer to the first command), and
// the device's own stream goes on untouched.
TEST_F(NetCaptureSessionTest, DatagramsOfAnotherSenderNeverReachTheHost) {
  struct Case {
    const char* name;
    const char* address;
  };
  for (const Case& c : {Case{"by address", kDeviceIp}, Case{"by broadcast", "255.255.255.255"}}) {
    SCOPED_TRACE(c.name);
    EventLog events;
    auto session = Open(kIdA, &events, c.address);
    ASSERT_EQ(session->Start(), 0);
    uint8_t buf[2] = {};
    // The answer to the first command names the device.
    const Bytes first = {'S', 'B', 1, 0};
    ASSERT_EQ(session->SendData(first.data(), first.size()), 0);
    Reply(kIdA, kAck, {0x00, 0x01});
    ASSERT_EQ(session->ReadAck(buf, 2, 5000), 0);
    ASSERT_EQ(buf[0], 0x01);

    // The stranger sits on this host's own address, beside the library.
    auto stranger = UdpPeer::Bind(kLibraryIp, 0);
    ASSERT_NE(stranger, nullptr);
    const auto builder = Builder();
    const Bytes forged = sim::PatternFrame(builder.options().frameBytes, 77);
    for (const Bytes& d : builder.Frame(forged, {.frameId = 1}))
      ASSERT_TRUE(stranger->SendTo(kLibraryIp, kVideoPort, Keyed(kIdA, d)));
    const Bytes own = SendFrame(kIdA, 2, 78);
    ASSERT_TRUE(events.WaitForFrame(own));

    const Bytes command = {'S', 'B', 2, 0};
    ASSERT_EQ(session->SendData(command.data(), command.size()), 0);
    ASSERT_TRUE(stranger->SendTo(kLibraryIp, kControlPort, Keyed(kIdA, Bytes{kAck, 0x00, 0x02})));
    ASSERT_TRUE(stranger->SendTo(kLibraryIp, kControlPort, Keyed(kIdA, Bytes{kNotify})));
    EXPECT_EQ(session->ReadAck(buf, 2, 300), ERRCODE_NO_ACK);
    Sync(kIdA, events);  // every datagram sent before has been handled
    EXPECT_EQ(events.Count(EVENT_DEVICE_NOTIFY), notifies_sent_.load());
    for (const auto& e : events.Entries())
      if (e.event == EVENT_FRAME) {
        EXPECT_TRUE(e.frame == own) << "a forged frame reached the host";
      }
    EXPECT_TRUE(AckReaches(*session, kIdA, 0x03));
    EXPECT_TRUE(events.WaitForFrame(SendFrame(kIdA, 3, 79)));
    session.reset();
    notifies_sent_ = 0;
  }
}

TEST_F(NetCaptureSessionTest, VideoServerThatCannotOpenLeavesSlotEmpty) {
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kVideoPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(blocker, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  NetCaptureSession session(kFrameSize, kPacketSize);
  ASSERT_EQ(session.SetDeviceID(kIdA, 8), 0);
  EXPECT_EQ(session.AddVideoChannel(kVideoPort), ERRCODE_INIT_NETWORK);
  EXPECT_FALSE(SlotFilled(g_video_socket_server));
  close(blocker);
  EXPECT_EQ(session.AddVideoChannel(kVideoPort), 0);
  EXPECT_TRUE(SlotFilled(g_video_socket_server));
}

}  // namespace
}  // namespace Kelvo
