// The USB capture session end to end over the real libusb backend, against an
// emulated camera: frames of a real size arrive whole while commands go over
// the control endpoint, and an unplug while streaming ends the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/kelvo_errors.h"
#include "libCapture/session/capture_session.h"
#include "libCapture/usb/usb_channel.h"
#include "libCapture/video/frame_buffer.h"
#include "tests/sim/usbfs/usb_testbed.h"

namespace Kelvo {
namespace {

using kelvo_test::SimUsbDevice;
using kelvo_test::UsbTestbed;

constexpr int kImage = 1280 * 720;  // one 1280x720 8-bit image per eye: 1,843,232-byte frames

// The callback writes these fields while the test thread reads them, so mutex guards them all and
// changed wakes the waiter.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<KelvoEvent_t> events;
  int frames = 0;
  int whole = 0;
  // The predicate runs with the mutex already held, so it may read the fields directly but must
  // not lock the mutex itself. The result is false if the predicate still fails after 60 seconds.
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), done);
  }
};

class UsbSessionEmulated : public ::testing::Test {
 protected:
  void SetUp() override {
    camera_ = testbed_.Add();
    // Acknowledges every command: its first byte, then 0x5A.
    camera_->SetOutHandler([](SimUsbDevice& device, uint8_t, const std::vector<uint8_t>& bytes) {
      // The 8 bytes match the buffer Command reads into. An empty packet is answered with 0 in the
      // first place, since bytes[0] would not exist.
      device.QueueIn(0x81, std::vector<uint8_t>{bytes.empty() ? uint8_t{0} : bytes[0], 0x5A, 0, 0, 0, 0, 0, 0});
    });
    // Two frames, sent in turn as fast as the host reads.
    frames_[0] = std::make_shared<const std::vector<uint8_t>>(kelvo_test::MakeUsbFrame(kImage, 100));
    frames_[1] = std::make_shared<const std::vector<uint8_t>>(kelvo_test::MakeUsbFrame(kImage, 101));
    // auto on an array yields a pointer, so the source reads the fixture's own frames_, which must
    // live as long as the camera is being read.
    auto frames = frames_;
    // Copies of the lambda share this counter. The remainder gives 0, 1, 0, 1, so the stamps run
    // 100, 101, 100, 101.
    auto next = std::make_shared<int>(0);
    camera_->SetInSource(0x86, [frames, next] { return frames[static_cast<size_t>((*next)++ % 2)]; });

    session_.reset(CreateCaptureSession(1, kImage, 0));
    ASSERT_NE(session_, nullptr);
    session_->SetUsbIds(0x00F1, 0x04B4);
    session_->SetDeviceAddress(nullptr, -1);
    ASSERT_EQ(session_->AddVideoChannel(0x86), 0);
    ASSERT_EQ(session_->AddControlChannel(0x81, 0, false), 0);
    // The pool size reaches only readers built later, so it is set before SetFrameGeometry builds
    // the reader used here.
    ASSERT_EQ(session_->SetFrameBuffers(4, 0), 0);
    ASSERT_EQ(session_->SetFrameGeometry(kImage, 0), 0);
    ASSERT_EQ(session_->SetEventCallback([this](KelvoEvent_t event, bool, VCMFrameBuffer* frame) {
      bool whole = false;
      if (frame != nullptr) {
        const uint32_t stamp = frame->TimeStamp();
        // The stamp comes from the frame itself, so it is first limited to the two values sent;
        // then the contents are compared with the frame of that stamp. This runs before the lock,
        // so the long comparison does not hold up the test thread.
        whole = (stamp == 100 || stamp == 101) && kelvo_test::IsUsbFrame(frame->Data(), frame->Length(), kImage, stamp);
      }
      std::lock_guard<std::mutex> lock(seen_.mutex);
      seen_.events.push_back(event);
      if (frame != nullptr) {
        ++seen_.frames;
        if (whole) ++seen_.whole;
      }
      seen_.changed.notify_all();
    }), 0);
  }

  void TearDown() override {
    // The session goes first because its callback uses seen_.
    session_.reset();
    // The pool size is static and outlives a fixture, so the next test starts from the default.
    UsbChannel::SetFramePoolSize(UsbChannel::kDefaultPoolSize);
  }

  // One command and its acknowledgement, as a device kind sends it.
  int Command(uint8_t code) {
    const uint8_t packet[10] = {code, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int result = session_->SendData(packet, sizeof(packet));
    // The send error is passed on unchanged; the unplug test relies on seeing
    // ERRCODE_USB_NO_DEVICE here.
    if (result != 0) return result;
    uint8_t ack[8] = {};
    result = session_->ReadAck(ack, sizeof(ack), 1000);
    if (result != 0) return result;
    // The acknowledgement must echo this command's code. A leftover answer to 20 read after
    // sending 21 counts as ERRCODE_NO_ACK.
    return ack[0] == code && ack[1] == 0x5A ? 0 : ERRCODE_NO_ACK;
  }

  UsbTestbed testbed_;  // first made, last destroyed
  std::shared_ptr<SimUsbDevice> camera_;
  SimUsbDevice::Message frames_[2];
  Seen seen_;
  std::unique_ptr<ICaptureSession> session_;
};

TEST_F(UsbSessionEmulated, WholeFramesArriveWhileCommandsGoOverTheControlEndpoint) {
  uint8_t info[8] = {};
  camera_->SetControlReply({4, 3, 2, 1, 0, 0, 0, 7});
  ASSERT_EQ(session_->GetUsbDeviceInfo(info), 0);
  EXPECT_EQ(info[7], 7);

  ASSERT_EQ(session_->Start(), 0);
  int commands = 0;
  // Each of the six codes, 20 to 25, is different, so an answer cannot pass for that of another
  // command.
  for (uint8_t code = 20; code < 26; ++code) {
    EXPECT_EQ(Command(code), 0) << "command " << static_cast<int>(code);
    ++commands;
  }
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.frames >= 6; }));
  // Stopping before the checks makes EVENT_STOPPED the last event and leaves the counters at rest.
  session_->Stop();

  std::lock_guard<std::mutex> lock(seen_.mutex);
  EXPECT_EQ(seen_.whole, seen_.frames) << "every frame arrived whole";
  EXPECT_EQ(seen_.events.front(), EVENT_STARTED);
  EXPECT_EQ(seen_.events.back(), EVENT_STOPPED);
  const auto outs = camera_->Outs();
  // One OUT transfer per command, and none from the streaming side.
  ASSERT_EQ(static_cast<int>(outs.size()), commands);
  for (const auto& out : outs) EXPECT_EQ(out.endpoint, 0x01);
}

TEST_F(UsbSessionEmulated, AnUnplugWhileStreamingEndsTheStreamAndTellsTheHost) {
  ASSERT_EQ(session_->Start(), 0);
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.frames >= 2; }));
  testbed_.Unplug(camera_);
  ASSERT_TRUE(seen_.WaitFor([&] {
    return std::find(seen_.events.begin(), seen_.events.end(), EVENT_DEVICE_LOST) != seen_.events.end();
  }));
  session_->Stop();
  EXPECT_EQ(Command(30), ERRCODE_USB_NO_DEVICE);
  std::lock_guard<std::mutex> lock(seen_.mutex);
  EXPECT_EQ(seen_.events.back(), EVENT_STOPPED);
  // A frame cut off by the unplug must not reach the callback, or frames would exceed whole.
  EXPECT_EQ(seen_.whole, seen_.frames);
}

}  // namespace
}  // namespace Kelvo
