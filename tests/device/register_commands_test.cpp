// Register and configuration commands through the public camera interface,
// against a simulated device behind the fake capture session.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "tests/device/command_test_kind.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<uint16_t>;
using K = CommandTestKind;

// Passed to SetCameraReadBack unchanged, so it needs no item-to-code translation. The tests of a
// missing or skipped reply use code 29 instead, because no reply is scripted for 29.
constexpr uint16_t kReadBackCode = 0x77;  // a raw command the device answers with 4 bytes

// A streaming (or idle) device of CommandTestKind with its SimDevice.
class RegisterCommandsTest : public ::testing::Test {
 protected:
  // The initializers depend on each other: session_ comes from kind_, and device_ answers on
  // session_. Each inner pair is a read code followed by the write code whose data it returns, so
  // a read with 14 gives back what 13 stored.
  explicit RegisterCommandsTest(int deviceVersion = 1)
      : kind_(deviceVersion),
        session_(kind_.AttachSession()),
        device_(session_, {K::kItem3Write},
                {{K::kItem3Read, K::kItem3Write}, {K::kItem7Read, K::kItem7Write}, {14, 13}}) {
    device_.SetReply(kReadBackCode, {0xA1, 0xA2, 0xA3, 0xA4});
  }

  IKelvoCamera& camera() { return kind_; }
  // Sends one start command and waits for one acknowledgement, so tests that compare full code or
  // timeout lists must count both. A failed ASSERT returns from this helper alone; the calling
  // test would carry on.
  void StartStreaming() {
    ASSERT_EQ(camera().EnableStream(true), 0);
    ASSERT_TRUE(kind_.streaming_);
  }
  // Declaration order is construction order, so kind_ must stay before session_ and session_
  // before device_. Destruction runs in reverse, which ends the simulated device before the kind
  // that supplied its session.
  CommandTestKind kind_;
  FakeCaptureSession* session_;
  SimDevice device_;
};

// --- the step matrix: codes sent, stream handling, result -------------------------------------

TEST(RegisterCommandsMatrix, EachOperationSendsItsCommandsAndHandlesTheStreamAsItShould) {
  // The buffers are static so that the captureless lambdas in the table can name them. On a
  // little-endian host the words of four lie in memory as the bytes 1, 2, 3, 4; big spans 600
  // bytes, the longest length passed with it.
  static const uint16_t four[2] = {0x0201, 0x0403};
  static const uint16_t big[300] = {};
  static char out[64];
  // One row is one call on a device that is already streaming. The start command that brings it to
  // that state is not part of codes.
  struct Case {
    const char* name;
    std::function<int(IKelvoCamera&)> call;
    int expected;
    Codes codes;  // command codes the device gets, the stream's stop / start included
    bool streamingAfter;
  };
  // Every refused row expects no codes and a running stream: arguments must be checked before the
  // stop is sent. SetCamera changes path between 512 and 513 bytes, and the longer write leaves
  // the stream stopped, while SetSensor and Configure refuse 513. Some values look valid once
  // narrowed: 0x10000 + 29 becomes 29 in 16 bits, and (1 << 32) + 4 becomes 4 in 32 bits. The
  // region row with 65000 fails because 65000 + 640 = 65640 exceeds 65535. Sensor item 0
  // translates to code 0, so zero must not mean "unsupported".
  const Case cases[] = {
      {"SetCamera", [](IKelvoCamera& c) { return c.SetCamera(3, four, 4); }, 0, {K::kStopCode, K::kItem3Write, K::kStartCode}, true},
      {"SetCameraLargestPacket", [](IKelvoCamera& c) { return c.SetCamera(3, big, 512); }, 0, {K::kStopCode, K::kItem3Write, K::kStartCode}, true},
      {"SetCameraNegativeItem", [](IKelvoCamera& c) { return c.SetCamera(-1, four, 4); }, ERRCODE_INVALIDARG, {}, true},
      {"SetCameraUnknownItem", [](IKelvoCamera& c) { return c.SetCamera(9, four, 4); }, ERRCODE_NOT_SUPPORTED, {}, true},
      {"SetCameraFlashLeavesStreamStopped", [](IKelvoCamera& c) { return c.SetCamera(3, big, 513); }, 0, {K::kStopCode, K::kItem3Write}, false},
      {"SetCamera503", [](IKelvoCamera& c) { return c.SetCamera(3, big, 503); }, 0, {K::kStopCode, K::kItem3Write, K::kStartCode}, true},
      {"SetCameraNegativeLength", [](IKelvoCamera& c) { return c.SetCamera(3, four, -1); }, ERRCODE_INVALIDARG, {}, true},
      {"SetCameraFlashWithoutData", [](IKelvoCamera& c) { return c.SetCamera(3, nullptr, 600); }, ERRCODE_POINTER, {}, true},
      {"SetCameraPacketWithoutData", [](IKelvoCamera& c) { return c.SetCamera(3, nullptr, 2); }, ERRCODE_POINTER, {}, true},
      {"ReadCamera", [](IKelvoCamera& c) { return c.ReadCamera(3, out, 4); }, 0, {K::kStopCode, K::kItem3Read, K::kStartCode}, true},
      {"ReadCameraNegativeItem", [](IKelvoCamera& c) { return c.ReadCamera(-1, out, 4); }, ERRCODE_INVALIDARG, {}, true},
      {"ReadCameraUnknownItem", [](IKelvoCamera& c) { return c.ReadCamera(9, out, 4); }, ERRCODE_NOT_SUPPORTED, {}, true},
      {"ReadCameraNullBuffer", [](IKelvoCamera& c) { return c.ReadCamera(3, nullptr, 4); }, ERRCODE_POINTER, {}, true},
      {"ReadCameraNegativeLength", [](IKelvoCamera& c) { return c.ReadCamera(3, out, -4); }, ERRCODE_INVALIDARG, {}, true},
      {"SetSensor", [](IKelvoCamera& c) { return c.SetSensor(2, 7, four, 2); }, 0, {K::kStopCode, K::kSensor2Write, K::kStartCode}, true},
      {"SetSensorCodeZero", [](IKelvoCamera& c) { return c.SetSensor(0, 0, four, 2); }, 0, {K::kStopCode, 0, K::kStartCode}, true},
      {"SetSensorItem17", [](IKelvoCamera& c) { return c.SetSensor(17, 0, four, 2); }, ERRCODE_INVALIDARG, {}, true},
      {"SetSensorUnknownItem", [](IKelvoCamera& c) { return c.SetSensor(5, 0, four, 2); }, ERRCODE_NOT_SUPPORTED, {}, true},
      {"SetSensorWithoutData", [](IKelvoCamera& c) { return c.SetSensor(2, 0, nullptr, 2); }, ERRCODE_POINTER, {}, true},
      {"SetSensorLongWithoutData", [](IKelvoCamera& c) { return c.SetSensor(2, 0, nullptr, 600); }, ERRCODE_POINTER, {}, true},
      {"SetSensorTooLong", [](IKelvoCamera& c) { return c.SetSensor(2, 0, big, 513); }, ERRCODE_INVALIDARG, {}, true},
      {"ReadSensor", [](IKelvoCamera& c) { return c.ReadSensor(2, 0, out, 4); }, 0, {K::kStopCode, K::kSensor2Read, K::kStartCode}, true},
      {"ReadSensorItem17", [](IKelvoCamera& c) { return c.ReadSensor(17, 0, out, 4); }, ERRCODE_INVALIDARG, {}, true},
      {"ReadSensorUnknownItem", [](IKelvoCamera& c) { return c.ReadSensor(5, 0, out, 4); }, ERRCODE_NOT_SUPPORTED, {}, true},
      {"ReadSensorNullBuffer", [](IKelvoCamera& c) { return c.ReadSensor(2, 0, nullptr, 4); }, ERRCODE_POINTER, {}, true},
      {"ReadSensorNullBufferOneByte", [](IKelvoCamera& c) { return c.ReadSensor(2, 0, nullptr, 1); }, ERRCODE_POINTER, {}, true},
      {"ReadSensorNegativeLength", [](IKelvoCamera& c) { return c.ReadSensor(2, 0, out, -2); }, ERRCODE_INVALIDARG, {}, true},
      {"WriteProductID", [](IKelvoCamera& c) { return c.WriteProductID(2, four, 4); }, 0, {13}, true},
      {"WriteProductIDType1", [](IKelvoCamera& c) { return c.WriteProductID(1, four, 4); }, ERRCODE_INVALIDARG, {}, true},
      {"WriteProductIDTypeMinus3", [](IKelvoCamera& c) { return c.WriteProductID(-3, four, 4); }, ERRCODE_INVALIDARG, {}, true},
      {"WriteProductIDType5", [](IKelvoCamera& c) { return c.WriteProductID(5, four, 4); }, ERRCODE_INVALIDARG, {}, true},
      {"WriteProductIDNullData", [](IKelvoCamera& c) { return c.WriteProductID(2, nullptr, 4); }, ERRCODE_POINTER, {}, true},
      {"WriteProductIDNullDataNoLength", [](IKelvoCamera& c) { return c.WriteProductID(2, nullptr, 0); }, ERRCODE_INVALIDARG, {}, true},
      {"WriteProductIDTooLong", [](IKelvoCamera& c) { return c.WriteProductID(2, big, 600); }, ERRCODE_INVALIDARG, {}, true},
      {"ReadProductID", [](IKelvoCamera& c) { return c.ReadProductID(2, out, 8); }, 0, {14}, true},
      {"ReadProductIDNegativeLength", [](IKelvoCamera& c) { return c.ReadProductID(2, out, -8); }, ERRCODE_INVALIDARG, {}, true},
      {"SetTimer", [](IKelvoCamera& c) { return c.SetTimer(); }, 0, {29}, true},
      {"SendCommand26", [](IKelvoCamera& c) { return c.SendCommand26(); }, 0, {26}, true},
      {"Configure", [](IKelvoCamera& c) { return c.Configure(four, 4, out, 8); }, 0, {K::kStopCode, 48, K::kStartCode}, true},
      {"ConfigureTooLong", [](IKelvoCamera& c) { return c.Configure(big, 513, out, 8); }, ERRCODE_INVALIDARG, {}, true},
      {"ConfigureWithoutData", [](IKelvoCamera& c) { return c.Configure(nullptr, 4, out, 8); }, ERRCODE_POINTER, {}, true},
      {"ConfigureHugeLength", [](IKelvoCamera& c) { return c.Configure(four, (size_t{1} << 32) + 4, out, 8); }, ERRCODE_INVALIDARG, {}, true},
      {"SetCameraReadBack", [](IKelvoCamera& c) { return c.SetCameraReadBack(kReadBackCode, four, 4, out, 4); }, 0, {K::kStopCode, kReadBackCode, K::kStartCode}, true},
      {"SetCameraReadBackNegative", [](IKelvoCamera& c) { return c.SetCameraReadBack(-5, four, 4, out, 4); }, ERRCODE_NOT_SUPPORTED, {}, true},
      {"SetCameraReadBackAbove16Bits", [](IKelvoCamera& c) { return c.SetCameraReadBack(0x10000 + 29, four, 4, out, 4); }, ERRCODE_NOT_SUPPORTED, {}, true},
      {"SetCameraReadBackTooLong", [](IKelvoCamera& c) { return c.SetCameraReadBack(kReadBackCode, big, 514, out, 4); }, ERRCODE_INVALIDARG, {}, true},
      {"SetCameraReadBackWithoutData", [](IKelvoCamera& c) { return c.SetCameraReadBack(kReadBackCode, nullptr, 4, nullptr, 0); }, ERRCODE_POINTER, {}, true},
      {"SetHardwareROI", [](IKelvoCamera& c) { return c.SetHardwareROI(0, 0, 640, 0, 640, 480); }, 0, {144}, true},
      {"SetHardwareROIEmpty", [](IKelvoCamera& c) { return c.SetHardwareROI(0, 0, 640, 0, 0, 480); }, ERRCODE_INVALIDARG, {}, true},
      {"SetHardwareROINegative", [](IKelvoCamera& c) { return c.SetHardwareROI(-1, 0, 640, 0, 640, 480); }, ERRCODE_INVALIDARG, {}, true},
      {"SetHardwareROIOverflow", [](IKelvoCamera& c) { return c.SetHardwareROI(INT_MAX, 0, 0, 0, 640, 480); }, ERRCODE_INVALIDARG, {}, true},
      {"SetHardwareROIBeyond16Bits", [](IKelvoCamera& c) { return c.SetHardwareROI(0, 0, 65000, 0, 640, 480); }, ERRCODE_INVALIDARG, {}, true},
      {"ResetValidROI", [](IKelvoCamera& c) { return c.ResetValidROI(0, 0, 640, 0, 640, 480); }, 0, {}, true},
      {"ResetValidROIEmpty", [](IKelvoCamera& c) { return c.ResetValidROI(0, 0, 640, 0, 640, 0); }, ERRCODE_INVALIDARG, {}, true},
      {"EnableStreamOff", [](IKelvoCamera& c) { return c.EnableStream(false); }, 0, {K::kStopCode}, false},
      {"SetImageRoiMode", [](IKelvoCamera& c) { return c.SetImageRoiMode(true); }, 0, {}, true},
      {"ConfigDeviceIDNull", [](IKelvoCamera& c) { return c.ConfigDeviceID(nullptr); }, ERRCODE_POINTER, {}, true},
  };
  for (const Case& c : cases) {
    // A fresh kind and device for each row, because some rows end with the stream stopped and
    // would change the starting state of the next one.
    CommandTestKind kind;
    FakeCaptureSession* session = kind.AttachSession();
    SimDevice device(session, {K::kItem3Write}, {{K::kItem3Read, K::kItem3Write}, {14, 13}});
    // Without a scripted reply the ReadSensor row would end in a timeout. 36 bytes is the most
    // that ReadSensor hands to the host, so this reply is long enough for any requested length.
    device.SetReply(K::kSensor2Read, Bytes(36, 0x11));
    device.SetReply(kReadBackCode, {1, 2, 3, 4});
    // ASSERT ends the whole test here, dropping the remaining rows, whereas the EXPECT checks
    // below report a failing row and let the loop go on.
    ASSERT_EQ(kind.EnableStream(true), 0) << c.name;
    // Marks the end of the codes that the start produced, so that the comparison below sees just
    // what the tested call sent.
    const size_t before = device.Codes().size();

    EXPECT_EQ(c.call(kind), c.expected) << c.name;

    // The local copy supplies both iterators of the range below; they have to come from the same
    // container.
    const Codes all = device.Codes();
    EXPECT_EQ(Codes(all.begin() + static_cast<long>(before), all.end()), c.codes) << c.name;
    EXPECT_EQ(kind.streaming_.load(), c.streamingAfter) << c.name;
    // An acknowledgement left in the queue could be taken for the answer to a later command, so
    // each call has to consume all that it causes.
    EXPECT_EQ(session->PendingAcks(), 0u) << c.name << ": an answer was left unread";
  }
}

// --- byte-exact packets and replies ----------------------------------------------------------------

TEST_F(RegisterCommandsTest, CommandPacketsCarryTheTranslatedCodeParameterAndPayload) {
  const uint16_t word[1] = {0xBBAA};
  const uint16_t serial[4] = {0x0201, 0x0403, 0x0605, 0x0807};
  // The stream was never started, so this test expects no stop or start commands around the sensor
  // and camera writes. The parameter is cut to 16 bits: 70000 is 0x11170, which leaves 0x1170,
  // sent as 0x70, 0x11.
  ASSERT_EQ(camera().SetSensor(2, 70000, word, 2), 0);
  ASSERT_EQ(camera().WriteProductID(2, serial, 8), 0);
  ASSERT_EQ(camera().SetTimer(), 0);
  ASSERT_EQ(camera().SendCommand26(), 0);
  ASSERT_EQ(camera().SetCamera(7, word, 2), 0);

  // Each packet is a row of little-endian 16-bit words: a length, a zero word, the code, the
  // payload word count, the parameter, then the payload. The length is the payload word count plus
  // 3: one word gives 4, the four serial words give 7, and an empty payload gives 3.
  const std::vector<Bytes> expected = {
      {0x04, 0x00, 0x00, 0x00, 0x5A, 0x00, 0x01, 0x00, 0x70, 0x11, 0xAA, 0xBB},
      {0x07, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x04, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8},
      {0x03, 0x00, 0x00, 0x00, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x03, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x04, 0x00, 0x00, 0x00, 0x46, 0x00, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB},
  };
  EXPECT_EQ(device_.Commands(), expected);
  // One flag per packet, all true: none of these five commands may go out unframed.
  EXPECT_EQ(kind_.FramedFlags(), std::vector<bool>(expected.size(), true));
}

TEST_F(RegisterCommandsTest, ProductIdWrittenIsReadBack) {
  const uint16_t serial[4] = {0x1234, 0x5678, 0x9ABC, 0xDEF0};
  ASSERT_EQ(camera().WriteProductID(2, serial, 8), 0);
  char back[8] = {};
  // The simulated device answers code 14 with what code 13 stored, which is why no SetReply is
  // needed for this read.
  ASSERT_EQ(camera().ReadProductID(2, back, 8), 0);
  EXPECT_EQ(0, std::memcmp(back, serial, 8));
  // The read request asks for 4 words and carries none.
  EXPECT_EQ(device_.Commands().back(), (Bytes{0x03, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x04, 0x00, 0x00, 0x00}));
  // The product id commands must not switch the stream, even when it is idle; the matrix checks
  // the same for a running one.
  EXPECT_TRUE(kind_.StreamCalls().empty());
}

TEST(RegisterCommandsReadSensor, ReplyWordsReachTheHostInTheKindsByteOrder) {
  struct Case {
    // Selects the kind's byte order: version 0 hands over the device's order, versions 1 and 5
    // exchange the two bytes of each word.
    int deviceVersion;
    int len;
    Bytes reply;
    Bytes expected;  // the host buffer's first bytes; the rest keeps its 0x55 fill
    // Rows that expect success leave this out; the row with the short reply sets it.
    int result = 0;
  };
  // Length 5 holds two whole words, so four bytes are written and the fifth keeps its fill. Length
  // 8 with a 2-byte reply yields 0x22, 0x11 and six zeros together with ERRCODE_FAILED: the buffer
  // is written even though the call fails.
  const Case cases[] = {
      // The Ethernet stereo camera's reply is exchanged once by the reply read
      // and back again here: the host gets the device's order.
      {0, 4, {0x11, 0x22, 0x33, 0x44}, {0x11, 0x22, 0x33, 0x44}},
      {1, 4, {0x11, 0x22, 0x33, 0x44}, {0x22, 0x11, 0x44, 0x33}},
      {5, 4, {0x11, 0x22, 0x33, 0x44}, {0x22, 0x11, 0x44, 0x33}},
      {1, 5, {0x11, 0x22, 0x33, 0x44}, {0x22, 0x11, 0x44, 0x33}},  // odd length: whole words only
      // A short reply fails: the words it did not bring read as 0, not as
      // stack bytes or the host's.
      {1, 8, {0x11, 0x22}, {0x22, 0x11, 0, 0, 0, 0, 0, 0}, ERRCODE_FAILED},
  };
  for (const Case& c : cases) {
    CommandTestKind kind(c.deviceVersion);
    // No read and write pairs are needed here, since the reply is scripted directly for the read
    // code.
    SimDevice device(kind.AttachSession(), {}, {});
    device.SetReply(K::kSensor2Read, c.reply);
    char out[64];
    // A fill other than zero tells a byte that was never written from one that was written as 0,
    // which the short-reply row depends on.
    std::memset(out, 0x55, sizeof(out));
    ASSERT_EQ(kind.ReadSensor(2, 3, out, c.len), c.result) << c.deviceVersion << "/" << c.len;
    EXPECT_EQ(Bytes(out, out + c.expected.size()), c.expected) << c.deviceVersion << "/" << c.len;
    // The byte right after the expected ones proves that the write stopped there.
    EXPECT_EQ(static_cast<uint8_t>(out[c.expected.size()]), 0x55);
    // The request states no length; the parameter is passed on.
    EXPECT_EQ(device.Commands().back(), (Bytes{0x03, 0x00, 0x00, 0x00, 0x5B, 0x00, 0x00, 0x00, 0x03, 0x00}));
  }
}

TEST(RegisterCommandsReadSensor, AtMost36BytesAreWritten) {
  CommandTestKind kind(1);
  SimDevice device(kind.AttachSession(), {}, {});
  // Exactly 36 bytes, or 18 words, so that the reply itself is complete and the limit is what the
  // test measures.
  Bytes reply(36);
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i + 1);
  device.SetReply(K::kSensor2Read, reply);
  char out[100];
  std::memset(out, 0x55, sizeof(out));
  // Asking for more than the limit is not an error: the request for 100 bytes succeeds and is cut
  // to 36.
  ASSERT_EQ(kind.ReadSensor(2, 0, out, 100), 0);
  // The reply counts from 1, and version 1 exchanges the bytes of each word: the first pair 1, 2
  // arrives as 2, 1 and the last pair 35, 36 as 36, 35.
  EXPECT_EQ(static_cast<uint8_t>(out[0]), 2);
  EXPECT_EQ(static_cast<uint8_t>(out[35]), 35);
  for (int i = 36; i < 100; ++i) ASSERT_EQ(static_cast<uint8_t>(out[i]), 0x55) << i;
}

TEST_F(RegisterCommandsTest, ReadSensorRefusedByTheKindLeavesTheStreamRunning) {
  StartStreaming();
  // Makes the kind turn down the translated code although the item itself is known. This check has
  // to come before the stop, or the code list below would hold a stop as well.
  kind_.refused = {K::kSensor2Read};
  char out[4];
  EXPECT_EQ(camera().ReadSensor(2, 0, out, 4), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(device_.Codes(), (Codes{K::kStartCode}));
  EXPECT_TRUE(kind_.streaming_);
}

TEST_F(RegisterCommandsTest, ReadSensorReplyMissingRestartsTheStream) {
  StartStreaming();
  char out[4];
  EXPECT_EQ(camera().ReadSensor(0, 0, out, 4), ERRCODE_TIMEOUT);  // item 0 has no scripted reply
  // A single entry means that the read waits once, for 500 ms, and does not retry. The stream must
  // be running again afterwards, unlike after a failed SetCameraReadBack.
  EXPECT_EQ(session_->DataTimeouts(), std::vector<int>{500});
  EXPECT_TRUE(kind_.streaming_);
}

TEST_F(RegisterCommandsTest, CameraReadBackReturnsTheRawReplyThenAwaitsTheAck) {
  StartStreaming();
  const uint16_t word[1] = {0x0102};
  char reply[4] = {};
  // With a reply buffer the call goes through three waits in order: the command's acknowledgement,
  // the reply data, then a second acknowledgement. Skipping the last would leave it queued.
  ASSERT_EQ(camera().SetCameraReadBack(kReadBackCode, word, 2, reply, 4), 0);
  EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{0xA1, 0xA2, 0xA3, 0xA4}));  // no exchange, on any kind
  EXPECT_EQ(session_->DataTimeouts(), std::vector<int>{1000});
  // Start's ack, stop's ack, the command's, the one after the reply, start's.
  EXPECT_EQ(session_->AckTimeouts(), (std::vector<int>{1000, 1000, 1000, 500, 1000}));
}

TEST_F(RegisterCommandsTest, CameraReadBackWithoutReplyBufferSkipsTheSecondAck) {
  const uint16_t word[1] = {0x0102};
  char reply[4] = {};
  // Either a zero length or a null buffer is enough to skip the reply. Code 29 has no scripted
  // reply, so an attempted read would time out. The device is idle, which leaves one
  // acknowledgement wait per call.
  EXPECT_EQ(camera().SetCameraReadBack(29, word, 2, reply, 0), 0);
  EXPECT_EQ(camera().SetCameraReadBack(29, word, 2, nullptr, 4), 0);
  EXPECT_EQ(session_->CallCount("ReadData"), 0);
  EXPECT_EQ(session_->AckTimeouts(), (std::vector<int>{1000, 1000}));
}

TEST_F(RegisterCommandsTest, CameraReadBackWithoutReplyLeavesTheStreamStopped) {
  StartStreaming();
  const uint16_t word[1] = {0x0102};
  char reply[4] = {};
  // The command itself is acknowledged, but its data never comes. The call then returns without
  // restarting the stream, so the code list ends with 29 and the caller has to start the stream
  // again.
  EXPECT_EQ(camera().SetCameraReadBack(29, word, 2, reply, 4), ERRCODE_TIMEOUT);
  EXPECT_FALSE(kind_.streaming_);
  EXPECT_EQ(device_.Codes(), (Codes{K::kStartCode, K::kStopCode, 29}));
}

// --- stream switch -----------------------------------------------------------------------------------

TEST_F(RegisterCommandsTest, StartWithoutAckIsUndone) {
  // The device still receives and records a silenced command; it just does not acknowledge it. The
  // host cannot tell whether the start took effect, so a stop must follow.
  device_.Silence(K::kStartCode);
  EXPECT_EQ(camera().EnableStream(true), ERRCODE_NO_ACK);
  EXPECT_EQ(device_.Codes(), (Codes{K::kStartCode, K::kStopCode}));
  EXPECT_EQ(kind_.StreamCalls(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(kind_.streaming_);
}

TEST_F(RegisterCommandsTest, StopResultIsReturnedUnchanged) {
  StartStreaming();
  // The undo step belongs to a failed start. A failed stop is reported as it is, without a
  // repeated command.
  device_.Silence(K::kStopCode);
  EXPECT_EQ(camera().EnableStream(false), ERRCODE_NO_ACK);
  EXPECT_EQ(device_.Codes(), (Codes{K::kStartCode, K::kStopCode}));  // no second stop
}

// --- regions of interest ---------------------------------------------------------------------------------

TEST_F(RegisterCommandsTest, HardwareRegionIsSentThenAppliedAfterItsAck) {
  StartStreaming();
  ASSERT_EQ(camera().SetHardwareROI(0, 0, 640, 0, 640, 480), 0);

  // The region goes out as corners, not sizes: the right edge is 640 + 640 = 1280, or 0x0500, sent
  // as 0x00, 0x05. Eight payload words make the length word 3 + 8 = 11, or 0x0B.
  const Bytes expected = {0x0B, 0x00, 0x00, 0x00, 0x90, 0x00, 0x08, 0x00, 0x00, 0x00,  // header
                          0x00, 0x00, 0x00, 0x00, 0x80, 0x02, 0xE0, 0x01,              // 0, 0, 640, 480
                          0x80, 0x02, 0x00, 0x00, 0x00, 0x05, 0xE0, 0x01};             // 640, 0, 1280, 480
  EXPECT_EQ(device_.Commands().back(), expected);
  // The stream is not switched around this command, so the last wait on record is its own. It is
  // allowed 3000 ms, against 1000 ms for the start command.
  EXPECT_EQ(session_->AckTimeouts().back(), 3000);
  // The kind stores position and size, so the corners from the packet must not appear here: the
  // right region has width 640, not 1280.
  EXPECT_EQ(kind_.roi_left_.x, 0);
  EXPECT_EQ(kind_.roi_left_.width, 640);
  EXPECT_EQ(kind_.roi_left_.height, 480);
  EXPECT_EQ(kind_.roi_right_.x, 640);
  EXPECT_EQ(kind_.roi_right_.y, 0);
  EXPECT_EQ(kind_.roi_right_.width, 640);
  // The session stopped before the rebuild; the new raw size was pushed.
  EXPECT_EQ(session_->CallCount("Stop"), 1);
  EXPECT_EQ(kind_.FrameSizeUpdates(), std::vector<int>{640 * 480 * 2});
  EXPECT_EQ(kind_.StreamCalls(), std::vector<bool>{true});  // the stream was not switched
}

TEST_F(RegisterCommandsTest, HardwareRegionWithoutAckChangesNothing) {
  // Four distinct values that the call would overwrite, so that a region applied before the
  // acknowledgement shows up.
  kind_.roi_left_ = RoiRect{1, 2, 3, 4};
  device_.Silence(144);
  EXPECT_EQ(camera().SetHardwareROI(0, 0, 640, 0, 640, 480), ERRCODE_NO_ACK);
  EXPECT_EQ(kind_.roi_left_.x, 1);
  EXPECT_EQ(kind_.roi_left_.width, 3);
  EXPECT_EQ(session_->CallCount("Stop"), 0);
  EXPECT_TRUE(kind_.FrameSizeUpdates().empty());
}

TEST_F(RegisterCommandsTest, ValidRegionIsAppliedWithoutSending) {
  // Takes the same arguments as SetHardwareROI: left x and y, right x and y, then the width and
  // height that both regions share. It changes the host's state alone, so no acknowledgement is
  // involved.
  ASSERT_EQ(camera().ResetValidROI(10, 20, 700, 20, 320, 240), 0);
  EXPECT_TRUE(session_->SentPackets().empty());
  EXPECT_EQ(kind_.roi_left_.x, 10);
  EXPECT_EQ(kind_.roi_left_.y, 20);
  EXPECT_EQ(kind_.roi_right_.x, 700);
  EXPECT_EQ(kind_.roi_right_.height, 240);
  // The frame size follows the new region at once: 320 * 240 * 2 = 153600 bytes.
  EXPECT_EQ(kind_.FrameSizeUpdates(), std::vector<int>{320 * 240 * 2});
}

// --- not ready, no session ------------------------------------------------------------------------------

TEST(RegisterCommandsNotReady, OperationsWithAReadyCheckSendNothing) {
  CommandTestKind kind;
  FakeCaptureSession* session = kind.AttachSession();
  // Cleared after the session is attached, so that the errors below come from the ready check and
  // not from a missing session.
  kind.device_ready_ = false;
  const uint16_t data[2] = {1, 2};
  char out[8];
  IKelvoCamera& c = kind;
  EXPECT_EQ(c.SetCamera(3, data, 4), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.ReadCamera(3, out, 4), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.SetSensor(2, 0, data, 4), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.ReadSensor(2, 0, out, 4), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.Configure(data, 4, out, 8), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.SetHardwareROI(0, 0, 640, 0, 640, 480), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.ResetValidROI(0, 0, 640, 0, 640, 480), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.SetCameraReadBack(29, data, 4, out, 4), ERRCODE_NOT_INITIALIZED);
  // The command code is checked before readiness.
  EXPECT_EQ(c.SetCameraReadBack(-5, data, 4, out, 4), ERRCODE_NOT_SUPPORTED);
  // No session call of any kind is allowed, which also rules out a stop sent before the check.
  EXPECT_TRUE(session->Calls().empty());
  EXPECT_TRUE(kind.StreamCalls().empty());
}

TEST(RegisterCommandsNotReady, OperationsWithoutAReadyCheckNeedASession) {
  // These operations do not look at the ready flag; the missing session alone must produce the
  // error.
  CommandTestKind kind;  // never opened
  const uint16_t data[4] = {1, 2, 3, 4};
  char out[8];
  IKelvoCamera& c = kind;
  EXPECT_EQ(c.EnableStream(true), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.SendCommand26(), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.SetTimer(), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.WriteProductID(2, data, 8), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(c.ReadProductID(2, out, 8), ERRCODE_NOT_INITIALIZED);
  EXPECT_TRUE(kind.FramedFlags().empty());
  // EnableStream(true) has to fail before the kind's stream switch is reached, so there is no
  // start to undo, unlike after a start without acknowledgement.
  EXPECT_TRUE(kind.StreamCalls().empty());
  EXPECT_FALSE(kind.streaming_);
}

// --- device id and region mode --------------------------------------------------------------------------

TEST(RegisterCommandsDeviceId, IdIsKeptBeforeOpenAndPassedToTheSessionAfter) {
  const uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t second[8] = {9, 10, 11, 12, 13, 14, 15, 16};
  CommandTestKind kind;
  IKelvoCamera& c = kind;
  // With no session yet, the id has to be kept in the kind, and setting it still counts as
  // success.
  EXPECT_EQ(c.ConfigDeviceID(first), 0);
  EXPECT_EQ(0, std::memcmp(kind.device_id_, first, 8));

  FakeCaptureSession* session = kind.AttachSession();
  EXPECT_EQ(c.ConfigDeviceID(second), 0);
  // Once a session exists, a new id must reach both places: the session, which uses it from now
  // on, and the kind's own copy checked below.
  EXPECT_EQ(session->DeviceId(), Bytes(second, second + 8));
  EXPECT_EQ(0, std::memcmp(kind.device_id_, second, 8));
  EXPECT_TRUE(session->SentPackets().empty());
}

TEST(RegisterCommandsRoiMode, ModeSelectsTheRegionSizeForOutput) {
  CommandTestKind kind;
  kind.output_channels_ = 3;
  // Only the left region is set, so the output size with the mode on must come from it: 640 * 480
  // * 3 * 2 = 1843200.
  kind.roi_left_ = RoiRect{0, 0, 640, 480};
  IKelvoCamera& c = kind;
  ASSERT_EQ(c.SetImageRoiMode(true), 0);
  EXPECT_EQ(kind.GetOutputFrameSize(), 640 * 480 * 3 * 2);
  ASSERT_EQ(c.SetImageRoiMode(false), 0);
  // The region is still set, but with the mode off it must be ignored. The 1280 x 960 is not set
  // in this test; it is the size that a new CommandTestKind starts with.
  EXPECT_EQ(kind.GetOutputFrameSize(), 1280 * 960 * 3 * 2);
}

}  // namespace
}  // namespace Kelvo
