/*
 * Checks how a device kind sends commands, waits for their acknowledgements and reads replies,
 * against a fake session instead of hardware. A test scripts the session first (a hook that
 * answers sends, queued acknowledgements, queued data), then calls the kind, then compares the
 * return code with what the session recorded: packets, timeouts and call counts. The script has to
 * come before the call, because the kind reads the answer within that same call. The later tests
 * cover values computed without a device, the session's lifetime and the stream helpers.
 */
#include "device/kelvo_interface_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/command_packet.h"
#include "tests/device/test_kind.h"
#include "tests/sim/fake_capture_session.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds an acknowledgement with the code in byte 0, so 40 becomes {0x28, 0x00}. The cast keeps
// the low 8 bits, which is enough for the codes used here, all below 256.
Bytes Ack(uint16_t code) { return {static_cast<uint8_t>(code), 0x00}; }

// A device answering every command packet with the acknowledgement of its
// code (the software trigger has none).
void AckEveryCommand(FakeCaptureSession* session) {
  // The hook runs for each packet sent and queues the answer from there, so the acknowledgement is
  // waiting when the sender starts to read.
  session->SetSendHook([](FakeCaptureSession& s, const Bytes& packet) {
    // Guards the index below: a packet shorter than its header may have no code byte.
    if (packet.size() < CommandPacket::kHeaderBytes) return;
    const uint8_t code = packet[CommandPacket::kCodeOffset];
    // An acknowledgement queued for the trigger would be read by nobody and would be met by the
    // next command's wait.
    if (code != KelvoInterfaceImpl::kCommandSnap) s.QueueAck({code, 0x00});
  });
}

// GoogleTest builds a new fixture for each test, so packets, queues and call counts start empty.
// The session belongs to kind_ and is destroyed with it; session_ is a borrowed pointer.
class KelvoInterfaceImplTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = kind_.AttachSession(); }

  TestKind kind_;
  FakeCaptureSession* session_ = nullptr;
  std::mutex command_lock_;  // plays the command mutex of a public command
};

// --- SendCommand ----------------------------------------------------------------------

TEST_F(KelvoInterfaceImplTest, SendCommandSendsOneFramedPacketAndWaitsForItsAck) {
  AckEveryCommand(session_);
  const uint8_t payload[4] = {1, 2, 3, 4};

  EXPECT_EQ(kind_.SendCommand(21, 7, payload, 4), 0);

  // Fields are little-endian: 5 in four bytes (3 plus the payload words), code 21 as 0x15, 2
  // payload words, the argument 7, then the payload with the bytes of each word exchanged, so 1 2
  // 3 4 goes out as 2 1 4 3. That makes 10 header bytes and 4 of payload.
  const Bytes expected = {0x05, 0x00, 0x00, 0x00, 0x15, 0x00, 0x02, 0x00, 0x07, 0x00, 0x02, 0x01, 0x04, 0x03};
  ASSERT_EQ(session_->SentPackets().size(), 1u);
  EXPECT_EQ(session_->SentPackets()[0], expected);
  EXPECT_EQ(kind_.FramedFlags(), std::vector<bool>{true});
  EXPECT_EQ(session_->AckTimeouts(), std::vector<int>{TestKind::kCommandAckTimeoutMs});
  EXPECT_EQ(session_->AckLengths(), std::vector<size_t>{TestKind::kAckBytes});
  // The acknowledgement must be consumed; one left behind would be read by the next command.
  EXPECT_EQ(session_->PendingAcks(), 0u);
}

TEST_F(KelvoInterfaceImplTest, RefusedCodeSendsNothing) {
  kind_.refused = {40};
  const uint8_t payload[2] = {1, 2};
  EXPECT_EQ(kind_.SendCommand(40, 0, payload, 2), ERRCODE_NOT_SUPPORTED);
  EXPECT_TRUE(session_->SentPackets().empty());
  EXPECT_EQ(session_->CallCount("ReadAck"), 0);
}

TEST_F(KelvoInterfaceImplTest, FailedSendIsReturnedWithoutWaiting) {
  // One below the named constant, so the test can tell the session's own code being passed on from
  // a fixed ERRCODE_SEND_ERROR.
  session_->SetSendResult(ERRCODE_SEND_ERROR - 1);
  EXPECT_EQ(kind_.SendCommand(18, 0, nullptr, 0), ERRCODE_SEND_ERROR - 1);
  EXPECT_EQ(session_->SentPackets().size(), 1u);
  EXPECT_EQ(session_->CallCount("ReadAck"), 0);
}

// The staging buffer holds 522 bytes, of which the header takes 10, so 512 is the longest payload.
// 513 is the first length refused.
TEST_F(KelvoInterfaceImplTest, HostLengthsBeyondTheStagingBufferAreRefused) {
  AckEveryCommand(session_);
  // Exact-size host buffers: a copy of more than they hold is caught by ASan,
  // a write past the 522-byte staging buffer likewise.
  for (const int len : {513, 514, 4096, 70000}) {
    std::unique_ptr<uint8_t[]> data(new uint8_t[len]());
    EXPECT_EQ(kind_.SendCommand(40, 0, data.get(), len), ERRCODE_INVALIDARG) << "len " << len;
  }
  const uint8_t two[2] = {0, 0};
  // Negative lengths need their own check: they pass a plain upper bound, and -1 turned into an
  // unsigned size would be huge.
  EXPECT_EQ(kind_.SendCommand(40, 0, two, -1), ERRCODE_INVALIDARG);
  EXPECT_EQ(kind_.SendCommand(40, 0, two, INT32_MIN), ERRCODE_INVALIDARG);
  EXPECT_TRUE(session_->SentPackets().empty());

  // The largest payload that fits goes out whole, as one packet.
  std::unique_ptr<uint8_t[]> largest(new uint8_t[512]());
  EXPECT_EQ(kind_.SendCommand(40, 0, largest.get(), 512), 0);
  ASSERT_EQ(session_->SentPackets().size(), 1u);
  EXPECT_EQ(session_->SentPackets()[0].size(), KelvoInterfaceImpl::kCommandBufferBytes);
}

TEST_F(KelvoInterfaceImplTest, OddSwappedPayloadCarriesNoStaleByte) {
  AckEveryCommand(session_);
  std::vector<uint8_t> big(100, 0xEE);
  ASSERT_EQ(kind_.SendCommand(40, 0, big.data(), 100), 0);  // fills the staging buffer with 0xEE
  const uint8_t odd[3] = {0x01, 0x02, 0x03};
  ASSERT_EQ(kind_.SendCommand(21, 0, odd, 3), 0);
  // Three bytes count as one word (3 / 2), so the first field is 3 + 1 = 4. The pair 01 02 is
  // exchanged and 03 goes out as it is, ending the packet at 13 bytes. Padding to a full word
  // would show 0xEE from the previous command.
  const Bytes expected = {0x04, 0x00, 0x00, 0x00, 0x15, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03};
  EXPECT_EQ(session_->SentPackets().back(), expected);
}

TEST_F(KelvoInterfaceImplTest, SoftwareTriggerIsSentWithoutAckWait) {
  EXPECT_EQ(kind_.TriggerSnap(), 0);
  ASSERT_EQ(session_->SentPackets().size(), 1u);
  EXPECT_EQ(session_->SentPackets()[0],
            (Bytes{0x03, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(session_->CallCount("ReadAck"), 0);
  // 31 is the trigger's code, 0x1F in the packet above.
  EXPECT_TRUE(kind_.IsQuietCommand(31));
  EXPECT_FALSE(kind_.IsQuietCommand(53));
}

// --- acknowledgement wait ---------------------------------------------------------------

TEST_F(KelvoInterfaceImplTest, AckOfAnotherCommandIsSkipped) {
  session_->SetSendHook([](FakeCaptureSession& s, const Bytes&) {
    s.QueueAck(Ack(17));  // a late acknowledgement of an earlier stop
    s.QueueAck(Ack(18));
  });
  EXPECT_EQ(kind_.SendCommand(18, 0, nullptr, 0), 0);
  // One read for the stale 17, which is dropped, and one for the matching 18.
  EXPECT_EQ(session_->CallCount("ReadAck"), 2);
  EXPECT_EQ(session_->PendingAcks(), 0u);
}

TEST_F(KelvoInterfaceImplTest, AckWaitFailuresAreReturned) {
  struct Case {
    const char* name;
    int scripted;  // 0: nothing queued
    int expected;
  };
  const Case cases[] = {
      {"NoAck", 0, ERRCODE_NO_ACK},
      {"Busy", ERRCODE_DEVICE_BUSY, ERRCODE_DEVICE_BUSY},
      {"ReadError", ERRCODE_USB_READ_ERROR, ERRCODE_USB_READ_ERROR},
  };
  for (const Case& c : cases) {
    // A new kind per case keeps the ReadAck count below at one and leaves no answer over from the
    // case before.
    TestKind kind;
    FakeCaptureSession* session = kind.AttachSession();
    const int scripted = c.scripted;
    session->SetSendHook([scripted](FakeCaptureSession& s, const Bytes&) {
      if (scripted != 0) s.QueueAckFailure(scripted);
    });
    EXPECT_EQ(kind.SendCommand(40, 0, nullptr, 0), c.expected) << c.name;
    // A failed read ends the wait at once; unlike a mismatched acknowledgement, it is not followed
    // by another read.
    EXPECT_EQ(session->CallCount("ReadAck"), 1) << c.name;
  }
}

TEST_F(KelvoInterfaceImplTest, SkippedAcksCannotStretchTheWaitBeyondItsTimeout) {
  // Every read takes 5 ms and brings the acknowledgement of another command.
  constexpr int kWrongAcks = 200;
  constexpr int kTimeoutMs = 50;
  // 200 answers at 5 ms each would last about 1000 ms, far beyond the 50 ms limit, so roughly ten
  // reads fit before the deadline.
  for (int i = 0; i < kWrongAcks; ++i) session_->QueueAck(Ack(99));
  session_->SetReadDelayMs(5);

  EXPECT_EQ(kind_.AwaitAck(40, kTimeoutMs, 2, "mismatch: "), ERRCODE_NO_ACK);

  // The wait ended at its deadline, not when the device ran out of answers.
  EXPECT_GT(session_->PendingAcks(), 0u);
  const std::vector<int> timeouts = session_->AckTimeouts();
  ASSERT_FALSE(timeouts.empty());
  EXPECT_EQ(timeouts.front(), kTimeoutMs);
  // Each further read gets the time still left, not the full timeout again. After a first read of
  // 5 ms, about 45 ms remain.
  for (size_t i = 1; i < timeouts.size(); ++i) EXPECT_LT(timeouts[i], kTimeoutMs) << "read " << i;
}

TEST_F(KelvoInterfaceImplTest, AwaitAckWithoutSessionIsNotInitialized) {
  TestKind closed;
  EXPECT_EQ(closed.AwaitAck(18, 10, 2, ""), ERRCODE_NOT_INITIALIZED);
}

// --- send mutex scope -------------------------------------------------------------------

TEST_F(KelvoInterfaceImplTest, AnotherSenderIsNotBlockedWhileAnAckIsAwaited) {
  session_->SetMaxWaitMs(10000);
  auto waiting = std::async(std::launch::async, [this] { return kind_.SendCommand(40, 0, nullptr, 0); });
  // Makes sure the first command has sent its packet and is inside its wait; otherwise the trigger
  // could go first and the test would prove nothing.
  ASSERT_TRUE(session_->WaitForBlockedAckRead(10000));

  // A sender without the command mutex (the Ethernet laser worker's frame
  // requests) gets through while the first command awaits its answer.
  EXPECT_EQ(kind_.TriggerSnap(), 0);
  // A wait of zero just polls: the first command must still be pending, so the trigger did not get
  // through merely because that command had finished.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(session_->SentPackets().size(), 2u);

  // Releases the waiting command with the code it expects.
  session_->QueueAck(Ack(40));
  EXPECT_EQ(waiting.get(), 0);
}

TEST_F(KelvoInterfaceImplTest, ConcurrentSendersNeverMixPackets) {
  AckEveryCommand(session_);
  constexpr int kPerThread = 200;
  auto sender = [this](uint16_t code, uint8_t fill) {
    std::vector<uint8_t> payload(64, fill);
    for (int i = 0; i < kPerThread; ++i) kind_.TriggerSnap();  // no ack wait: races only on the staging
    for (int i = 0; i < kPerThread; ++i) {
      // Both threads read acknowledgements from one queue, and a wait drops those of other codes.
      // Without this lock one thread could discard the answer the other is waiting for.
      std::lock_guard<std::mutex> lock(command_lock_);  // as the command idiom holds command_mutex_
      kind_.SendCommand(code, 0, payload.data(), 64);
    }
  };
  std::thread a(sender, 40, 0xAA);
  std::thread b(sender, 41, 0xBB);
  a.join();
  b.join();

  for (const Bytes& packet : session_->SentPackets()) {
    if (packet[CommandPacket::kCodeOffset] == 31) {
      EXPECT_EQ(packet.size(), 10u);
      continue;
    }
    // 10 header bytes plus 64 of payload. Exchanging bytes within a word leaves a uniform fill
    // unchanged, so a differing byte means two packets were mixed.
    ASSERT_EQ(packet.size(), 74u);
    const uint8_t fill = packet[CommandPacket::kCodeOffset] == 40 ? 0xAA : 0xBB;
    for (size_t i = CommandPacket::kPayloadOffset; i < packet.size(); ++i) ASSERT_EQ(packet[i], fill);
  }
  // Two threads, each with 200 triggers and 200 commands, give 800 packets.
  EXPECT_EQ(session_->SentPackets().size(), 4u * kPerThread);
}

// --- ReadReply ---------------------------------------------------------------------------

TEST(KelvoInterfaceImplReadReply, EthernetStereoCameraSwapsCompleteWordsOnly) {
  struct Case {
    int deviceVersion;
    Bytes expected;
  };
  // Version 0 exchanges the bytes of each full word, turning 0A 0B 0C 0D into 0B 0A 0D 0C. The
  // fifth byte has no partner and stays in place. The other versions pass the reply through.
  const Case cases[] = {
      {0, {0x0B, 0x0A, 0x0D, 0x0C, 0x0E}},
      {1, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E}},
      {3, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E}},
      {5, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E}},
  };
  for (const Case& c : cases) {
    TestKind kind(c.deviceVersion);
    FakeCaptureSession* session = kind.AttachSession();
    session->QueueData({0x0A, 0x0B, 0x0C, 0x0D, 0x0E});
    session->QueueAck(Ack(14));
    char buf[36];
    std::memset(buf, 0x55, sizeof(buf));
    size_t got = 99;

    EXPECT_EQ(kind.ReadReply(14, buf, sizeof(buf), &got, 700), 0) << c.deviceVersion;
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(Bytes(buf, buf + 5), c.expected) << "version " << c.deviceVersion;
    // The prefilled 0x55 shows that nothing was written past the 5 bytes received.
    EXPECT_EQ(static_cast<uint8_t>(buf[5]), 0x55);
    // The caller's 700 ms applies to the data; the closing acknowledgement has a limit of its own.
    EXPECT_EQ(session->DataTimeouts(), std::vector<int>{700});
    EXPECT_EQ(session->AckTimeouts(), std::vector<int>{TestKind::kReadAckTimeoutMs});
  }
}

TEST(KelvoInterfaceImplReadReply, WithoutSessionLeavesTheCountUntouched) {
  TestKind kind;
  char buf[8];
  size_t got = 77;
  EXPECT_EQ(kind.ReadReply(14, buf, sizeof(buf), &got, 100), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(got, 77u);
}

TEST(KelvoInterfaceImplReadReply, FailedReadIsReturnedWithoutAckWait) {
  TestKind kind;
  FakeCaptureSession* session = kind.AttachSession();
  char buf[8];
  size_t got = 77;
  EXPECT_EQ(kind.ReadReply(14, buf, sizeof(buf), &got, 100), ERRCODE_TIMEOUT);
  // Once a session exists, a failed read sets the count to 0, whereas without a session it keeps
  // the caller's value.
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(session->CallCount("ReadAck"), 0);
}

TEST(KelvoInterfaceImplReadReply, ReplyLongerThanTheBufferIsCut) {
  TestKind kind(0);
  FakeCaptureSession* session = kind.AttachSession();
  session->QueueData({1, 2, 3, 4, 5, 6, 7, 8});
  session->QueueAck(Ack(14));
  std::unique_ptr<char[]> buf(new char[3]);  // exact size for ASan
  size_t got = 0;
  EXPECT_EQ(kind.ReadReply(14, buf.get(), 3, &got, 100), 0);
  EXPECT_EQ(got, 3u);
  // A cut reply is still a success, and the count gives the bytes stored. The exchange works on
  // those 3 bytes: 1 2 becomes 2 1, and 3 stays.
  EXPECT_EQ(Bytes(buf.get(), buf.get() + 3), (Bytes{2, 1, 3}));
}

// --- sizes and small internals ------------------------------------------------------------

TEST(KelvoInterfaceImplSizes, OutputFrameSizeFollowsRegionModeAndChannels) {
  struct Case {
    int width, height, channels;
    bool roiMode;
    int roiWidth, roiHeight;
    int expected;
  };
  // The size is width * height * channels * 2, with the region's sides replacing the image's in
  // region mode: 640 * 480 * 3 * 2 = 1843200 for either image size. An empty region gives 0 and
  // does not fall back to the full image.
  const Case cases[] = {
      {1280, 960, 3, false, 640, 480, 1280 * 960 * 3 * 2},
      {1280, 960, 1, false, 640, 480, 1280 * 960 * 1 * 2},
      {1280, 960, 3, true, 640, 480, 640 * 480 * 3 * 2},
      {2560, 720, 3, true, 640, 480, 640 * 480 * 3 * 2},
      {1280, 960, 1, true, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TestKind kind;
    kind.image_width_ = c.width;
    kind.image_height_ = c.height;
    kind.output_channels_ = c.channels;
    kind.roi_mode_ = c.roiMode;
    kind.roi_left_ = RoiRect{0, 0, c.roiWidth, c.roiHeight};
    EXPECT_EQ(kind.GetOutputFrameSize(), c.expected);
  }
}

TEST(KelvoInterfaceImplSizes, ProductIdTypeTwoIsTheSerialId) {
  TestKind kind;
  EXPECT_EQ(kind.GetProductIDCommand(2, true), 14);
  EXPECT_EQ(kind.GetProductIDCommand(2, false), 13);
  // Types other than 2 have no command, which is reported as 0 for both values of the flag.
  for (const int type : {-3, 0, 1, 3, 4, 5, 100}) {
    EXPECT_EQ(kind.GetProductIDCommand(type, true), 0) << type;
    EXPECT_EQ(kind.GetProductIDCommand(type, false), 0) << type;
  }
}

// --- lifetime and the command idiom helpers -------------------------------------------------

TEST(KelvoInterfaceImplLifetime, ConstructorCopiesTheDeviceIdAndSendsNothing) {
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  auto kind = std::make_unique<TestKind>(0, id);
  EXPECT_EQ(0, std::memcmp(kind->device_id_, id, 8));
  EXPECT_FALSE(kind->device_ready_);
  EXPECT_FALSE(kind->streaming_);
  EXPECT_EQ(kind->GetCaptureSession(), nullptr);
  EXPECT_EQ(kind->StartCaptureSession(), 0);  // no session: nothing to start
  EXPECT_EQ(kind->StopCaptureSession(), 0);
}

TEST(KelvoInterfaceImplLifetime, DestructionStopsAndDestroysTheSessionWithoutSending) {
  auto kind = std::make_unique<TestKind>();
  FakeCaptureSession* session = kind->AttachSession();
  // Set so that the destructor meets a running stream, the case in which it might be tempted to
  // send a stop command.
  kind->streaming_ = true;
  EXPECT_EQ(kind->GetCaptureSession(), session);
  // Fetched before the reset, since the session pointer dangles afterwards while the journal must
  // still be readable.
  auto journal = session->journal();

  kind.reset();

  ASSERT_FALSE(journal->empty());
  // The destructor being the last entry shows that no call reached the session after its end.
  EXPECT_EQ(journal->back(), "~FakeCaptureSession");
  EXPECT_GE(std::count(journal->begin(), journal->end(), "Stop"), 1);
  EXPECT_EQ(std::count(journal->begin(), journal->end(), "SendData"), 0);
}

TEST_F(KelvoInterfaceImplTest, StreamIsPausedAndResumedOnlyWhenItRan) {
  kind_.streaming_ = false;
  EXPECT_FALSE(kind_.PauseStream());
  kind_.ResumeStream(false);
  EXPECT_TRUE(kind_.StreamCalls().empty());

  kind_.streaming_ = true;
  // The result of the pause has to be handed to the resume: streaming_ is already cleared by then
  // and no longer tells whether the stream ran.
  const bool was = kind_.PauseStream();
  EXPECT_TRUE(was);
  EXPECT_FALSE(kind_.streaming_);
  kind_.ResumeStream(was);
  EXPECT_EQ(kind_.StreamCalls(), (std::vector<bool>{false, true}));
}

TEST(KelvoInterfaceImplReady, NotReadyIsNotInitialized) {
  TestKind kind;
  EXPECT_EQ(kind.CheckDeviceReady(KelvoInterfaceImpl::kTextDeviceNotReady), ERRCODE_NOT_INITIALIZED);
  // The message text is optional; a null one gives the same error.
  EXPECT_EQ(kind.CheckDeviceReady(nullptr), ERRCODE_NOT_INITIALIZED);
  kind.AttachSession();
  EXPECT_EQ(kind.CheckDeviceReady(KelvoInterfaceImpl::kTextDeviceNotReady), 0);
}

TEST(KelvoInterfaceImplDefaults, OperationsOnlySomeKindsHaveAreNotSupported) {
  TestKind kind;
  // With a session attached, a refusal cannot be mistaken for the not-initialized error.
  FakeCaptureSession* session = kind.AttachSession();
  uint8_t list[256] = {};
  EXPECT_EQ(kind.EnumDevices(list), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(kind.ReservedCameraOperation(1, 2, 3), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(kind.SearchDevices(nullptr, nullptr, list), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(kind.SendCommand200(nullptr, nullptr), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(kind.SetHeartbeat(true, 1000, 500), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(kind.SetStreamBeat(true, 1000), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(kind.SetAutoRestart(true, 1000), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(kind.SetLaserDebugMode(true, 4, 1024), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(session->Calls(), FakeCaptureSession::Journal{});  // nothing reached the device
}

}  // namespace
}  // namespace Kelvo
