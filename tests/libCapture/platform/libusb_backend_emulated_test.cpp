// The USB device access over the real libusb backend, against emulated USB
// devices: libusb enumerates them through udev and every usbfs ioctl it
// issues is answered by the emulation (tests/sim/usbfs).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "libCapture/usb/usb_channel.h"
#include "libCapture/usb/usb_device.h"
#include "libCapture/video/frame_buffer.h"
#include "tests/sim/usbfs/usb_testbed.h"
#include "tests/support/log_recorder.h"
#include "tests/support/usb_info_request.h"

namespace Kelvo {
namespace {

using kelvo_test::LogRecorder;
using kelvo_test::SimUsbDevice;
using kelvo_test::UsbTestbed;
using Clock = std::chrono::steady_clock;

// UsbDevice takes the product id first and the vendor id second. A device added to the testbed
// without a config answers to this pair.
constexpr int kPid = 0x00F1;
constexpr int kVid = 0x04B4;

// Whole milliseconds, rounded down, on a clock that setting the system time does not move.
int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class LibusbEmulated : public ::testing::Test {
 protected:
  // Made first and destroyed last: every libusb context ends before it goes.
  UsbTestbed testbed_;
};

TEST_F(LibusbEmulated, OpensByIdsAmongSeveralDevices) {
  SimUsbDevice::Config other;
  other.vendorId = 0x1111;
  other.productId = 0x2222;
  SimUsbDevice::Config refusing;
  // This device keeps the default ids, so it matches and takes index 0, but opening it fails.
  refusing.refuseOpen = true;
  auto foreign = testbed_.Add(other);
  auto busy = testbed_.Add(refusing);
  auto camera = testbed_.Add();
  LogRecorder log;
  {
    UsbDevice device(kPid, kVid);
    // Index -1 names no particular device: the matching ones are tried in order until one opens.
    ASSERT_EQ(device.Open(-1), 0);
    // The index space holds the devices with the ids: the busy one, then ours.
    EXPECT_EQ(device.DeviceIndex(), 1);
    EXPECT_EQ(log.Count("Enum USB device 0 failed"), 1u);
    EXPECT_TRUE(camera->Claimed());
    EXPECT_EQ(foreign->Opens(), 0) << "a device with other ids is never opened";
    // Three devices are attached but only two match, so the valid indexes are 0 and 1.
    EXPECT_EQ(device.Open(2), ERRCODE_USB_OPEN_FAIL);
  }
  EXPECT_FALSE(camera->Claimed());
}

TEST_F(LibusbEmulated, EnumeratesTheDevicesWithTheIds) {
  SimUsbDevice::Config other;
  other.vendorId = 0x1111;
  testbed_.Add();
  testbed_.Add(other);
  auto second = testbed_.Add();
  UsbDevice device(kPid, kVid);
  // A 4-byte head with the count in its first byte, then room for four records of 76 bytes.
  std::vector<uint8_t> list(4 + 76 * 4, 0);
  std::vector<bool> open;
  // The callback runs once for each matching device while that device is open. Enumerate closes it
  // again, so nothing stays claimed afterwards.
  EXPECT_EQ(device.Enumerate(list.data(), [&](SDnKelvoDeviceInfo*, int) {
    open.push_back(device.IsOpen());
    return 0;
  }),
            0);
  EXPECT_EQ(list[0], 2);
  // Offset 84 is byte 4 of the second record: 4 for the head, 76 for the first record, 4 into the
  // next.
  EXPECT_EQ(list[4 + 76 + 4], 1);
  EXPECT_EQ(open, std::vector<bool>({true, true}));
  EXPECT_FALSE(second->Claimed());
  EXPECT_FALSE(device.IsOpen());
}

TEST_F(LibusbEmulated, DetachesAKernelDriverWhileOpenAndGivesItBack) {
  SimUsbDevice::Config config;
  // Linux refuses to let usbfs claim an interface that a kernel driver holds, so the driver has to
  // go before the claim and can return only after the release.
  config.kernelDriver = true;
  auto camera = testbed_.Add(config);
  {
    UsbDevice device(kPid, kVid);
    ASSERT_EQ(device.Open(0), 0);
    EXPECT_TRUE(camera->Claimed());
    EXPECT_FALSE(camera->KernelDriverBound());
  }
  EXPECT_FALSE(camera->Claimed());
  EXPECT_TRUE(camera->KernelDriverBound());
}

TEST_F(LibusbEmulated, InformationRequestBytesAndReply) {
  auto camera = testbed_.Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  kelvo_test::ExpectInformationRequest(*camera, device, {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04});
}

TEST_F(LibusbEmulated, ReadsWaitAtLeast500Ms) {
  testbed_.Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  LogRecorder log;
  uint8_t ack[8];
  // One value below the 500 ms minimum and one above it: 100 is raised to 500, 700 is kept.
  for (int timeout : {100, 700}) {
    const auto start = Clock::now();
    EXPECT_EQ(device.BulkRead(0x81, ack, sizeof(ack), timeout), ERRCODE_USB_READ_ERROR);
    // The 20 ms of slack allow for timer rounding, so the bounds are 480 and 680 ms.
    EXPECT_GE(MsSince(start), std::max(timeout, 500) - 20) << "asked " << timeout;
  }
  EXPECT_EQ(log.Count("HopeDataLength=8, RealGetLength=0, Hope-Real=8"), 2u);
}

TEST_F(LibusbEmulated, AShortReadFailsAndResetsThePipe) {
  auto camera = testbed_.Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  // 1000 is no multiple of a bulk packet size (64 or 512), so the data ends in a short packet,
  // which completes the transfer long before 32768 bytes.
  camera->QueueIn(0x81, std::vector<uint8_t>(1000, 0x33));
  LogRecorder log;
  std::vector<uint8_t> buffer(32768, 0);
  EXPECT_EQ(device.BulkRead(0x81, buffer.data(), buffer.size(), 500), ERRCODE_USB_READ_ERROR);
  // The bytes that did arrive are in the caller's buffer although the read reports an error; the
  // rest is untouched.
  EXPECT_EQ(buffer[999], 0x33);
  EXPECT_EQ(buffer[1000], 0);
  EXPECT_EQ(log.Count("HopeDataLength=32768, RealGetLength=1000, Hope-Real=31768"), 1u);
  EXPECT_EQ(camera->ClearHalts(), std::vector<uint8_t>({0x81}));
}

TEST_F(LibusbEmulated, AStallIsClearedByThePipeReset) {
  auto camera = testbed_.Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  camera->Stall(0x86);
  // Queued behind the stall: the first read fails without consuming these bytes, and the second
  // gets them once the halt is cleared.
  camera->QueueIn(0x86, std::vector<uint8_t>(512, 0x44));
  std::vector<uint8_t> buffer(512, 0);
  EXPECT_EQ(device.BulkRead(0x86, buffer.data(), buffer.size(), 500), ERRCODE_USB_READ_ERROR);
  EXPECT_EQ(camera->ClearHalts(), std::vector<uint8_t>({0x86}));
  EXPECT_EQ(device.BulkRead(0x86, buffer.data(), buffer.size(), 500), 0);
  EXPECT_EQ(buffer[511], 0x44);
}

TEST_F(LibusbEmulated, AFailedWriteReopensTheDevice) {
  auto camera = testbed_.Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(-1), 0);
  const std::vector<uint8_t> packet = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  camera->FailOut(0, SimUsbDevice::OutFault::kError);
  // The write reports the failure even though the reopen succeeds, and it does not resend the
  // packet. The caller has to write again.
  EXPECT_EQ(device.BulkWrite(0x01, packet.data(), packet.size()), ERRCODE_USB_NO_DEVICE);
  // One open from the test and one from the recovery.
  EXPECT_EQ(camera->Opens(), 2);
  EXPECT_TRUE(camera->Claimed());
  EXPECT_EQ(device.BulkWrite(0x01, packet.data(), packet.size()), 0);
  const auto outs = camera->Outs();
  ASSERT_EQ(outs.size(), 1u) << "the failed transfer delivered nothing";
  EXPECT_EQ(outs[0].endpoint, 0x01);
  EXPECT_EQ(outs[0].bytes, packet);
}

TEST_F(LibusbEmulated, AnUnplugEndsAWaitingReadAndLaterCallsFailAtOnce) {
  auto camera = testbed_.Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  std::atomic<int> result{1};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(32768);
    // The 60 s time-out is far above the 30 s limit checked below, so only the unplug can end the
    // read in time.
    result = device.BulkRead(0x86, buffer.data(), buffer.size(), 60000);
  });
  // The unplug must hit a read already under way, so wait until its transfer has reached the
  // device.
  ASSERT_TRUE(camera->WaitForIns(0x86, 1, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto start = Clock::now();
  testbed_.Unplug(camera);
  reader.join();
  EXPECT_LT(MsSince(start), 30000) << "the read waited for its time-out";
  EXPECT_EQ(result.load(), ERRCODE_USB_READ_ERROR);
  EXPECT_FALSE(device.IsOpen());
  uint8_t buffer[8];
  // The interrupted read gave a read error; with the device now closed, new calls report that
  // there is none.
  EXPECT_EQ(device.BulkRead(0x81, buffer, sizeof(buffer), 500), ERRCODE_USB_NO_DEVICE);
  EXPECT_EQ(device.BulkWrite(0x01, buffer, sizeof(buffer)), ERRCODE_USB_NO_DEVICE);
}

TEST_F(LibusbEmulated, AFrameIsReadIn32KiBTransfersAndTheRest) {
  // 49152 bytes, so two images fill exactly three 32768-byte transfers (98304) and the frame's
  // remaining 32 bytes need a fourth.
  constexpr int kImage = 3 * 32768 / 2;
  auto camera = testbed_.Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  // Device, transport and channel are declared in this order so that each is destroyed before the
  // one it points to.
  UsbTransport transport(&device);
  transport.SetEndpoint(0x86);
  // The pool size is shared by all channels, so it is set just for this constructor and put back
  // right after it.
  UsbChannel::SetFramePoolSize(2);
  UsbChannel channel(kImage);
  UsbChannel::SetFramePoolSize(UsbChannel::kDefaultPoolSize);
  channel.SetTransport(&transport);
  camera->QueueIn(0x86, kelvo_test::MakeUsbFrame(kImage, 99));
  VCMFrameBuffer* frame = channel.GrabFrame(1000);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->TimeStamp(), 99u);
  EXPECT_TRUE(kelvo_test::IsUsbFrame(frame->Data(), frame->Length(), kImage, 99));
  std::vector<int> lengths;
  for (const auto& in : camera->Ins()) lengths.push_back(in.length);
  EXPECT_EQ(lengths, std::vector<int>({32768, 32768, 32768, 32}));
  channel.ReturnFrame(frame);
}

}  // namespace
}  // namespace Kelvo
