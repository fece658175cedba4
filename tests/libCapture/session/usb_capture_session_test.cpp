// UsbCaptureSession over the fake USB bus: the failure table, the device
// opened once for both transports, the command path, reader replacement and
// enumeration.
#include "libCapture/session/usb_capture_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "libCapture/usb/usb_channel.h"
#include "libCapture/usb/usb_device.h"
#include "libCapture/video/frame_buffer.h"
#include "tests/sim/usb/fake_usb_backend.h"

namespace Kelvo {
namespace {

using kelvo_test::ScopedFakeUsb;
using kelvo_test::SimUsbDevice;

constexpr int kPid = 0x00F1;
constexpr int kVid = 0x04B4;
// A frame is two images and 32 more bytes, so this size gives 2 * 3000 + 32 = 6032 bytes.
constexpr int kImage = 3000;

// A session set up the way the USB device kinds do it.
std::unique_ptr<UsbCaptureSession> OpenSession(int imageBytes = kImage) {
  // The checks below are EXPECT and not ASSERT, because a fatal assertion can only be used in a
  // function returning void.
  auto session = std::make_unique<UsbCaptureSession>(imageBytes, 0);
  session->SetUsbIds(kPid, kVid);
  session->SetDeviceAddress(nullptr, -1);
  EXPECT_EQ(session->AddVideoChannel(0x86), 0);
  EXPECT_EQ(session->AddControlChannel(0x81, 0, false), 0);
  return session;
}

// The camera streams frames of imageBytes with time stamps 1, 2, 3, ...
void StreamFrames(SimUsbDevice& camera, int imageBytes) {
  // The counter belongs to this one call, so streaming again with another size starts the stamps
  // at 1 again.
  auto next = std::make_shared<uint32_t>(1);
  camera.SetInSource(0x86, [imageBytes, next] {
    return std::make_shared<const std::vector<uint8_t>>(kelvo_test::MakeUsbFrame(imageBytes, (*next)++));
  });
}

// Frames and events the callback saw.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<KelvoEvent_t> events;
  std::vector<uint64_t> frameBytes;
  // The callback captures this, so a test must stop or destroy the session before its Seen goes
  // out of scope.
  CaptureEventCallback Callback() {
    return [this](KelvoEvent_t event, bool, VCMFrameBuffer* frame) {
      std::lock_guard<std::mutex> lock(mutex);
      events.push_back(event);
      // The length is copied out instead of keeping the pointer, because the frame returns to its
      // pool and is read into again.
      if (frame != nullptr) frameBytes.push_back(frame->Length());
      changed.notify_all();
    };
  }
  // Counts frames, not events, and gives up with false after 10 seconds.
  bool WaitFrames(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return frameBytes.size() >= count; });
  }
};

class UsbCaptureSessionTest : public ::testing::Test {
 protected:
  // The static pool size would otherwise carry over into the next test.
  void TearDown() override { UsbChannel::SetFramePoolSize(UsbChannel::kDefaultPoolSize); }
  ScopedFakeUsb usb_;
};

// --- failures ---------------------------------------------------------------------

TEST_F(UsbCaptureSessionTest, OperationsWithoutTheirPath) {
  usb_.bus().Add();
  // No channel is added, so this session has neither a reader nor a control path, although a
  // camera is attached.
  UsbCaptureSession session(kImage, 0);
  uint8_t buf[8];
  size_t got = 0;
  struct Row {
    const char* what;
    // The calls capture the session, buf and got by reference and run in the loop below, not while
    // the table is built.
    std::function<int()> call;
    int result;
  };
  const std::vector<Row> rows = {
      {"SetEventCallback", [&] { return session.SetEventCallback([](KelvoEvent_t, bool, VCMFrameBuffer*) {}); },
       ERRCODE_FAILED},
      {"SetFrameBuffers(0)", [&] { return session.SetFrameBuffers(0, 100); }, ERRCODE_INVALIDARG},
      {"SetFrameBuffers(-1)", [&] { return session.SetFrameBuffers(-1, 100); }, ERRCODE_INVALIDARG},
      {"SendData", [&] { return session.SendData(buf, sizeof(buf)); }, ERRCODE_NOT_INITIALIZED},
      {"ReadAck", [&] { return session.ReadAck(buf, sizeof(buf), 10); }, ERRCODE_NOT_INITIALIZED},
      {"ReadData", [&] { return session.ReadData(buf, sizeof(buf), &got, 10); }, ERRCODE_NOT_INITIALIZED},
      {"GetUsbDeviceInfo", [&] { return session.GetUsbDeviceInfo(buf); }, ERRCODE_USB_NO_DEVICE},
      {"Start", [&] { return session.Start(); }, 0},
      {"Stop", [&] { return session.Stop(); }, 0},
      {"ReleaseFrame", [&] { return session.ReleaseFrame(nullptr); }, 0},
      {"ResetTransports", [&] { return session.ResetTransports(); }, 0},
  };
  // The rows share one session and run in table order, so Start comes before Stop. The message
  // names the row that failed.
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.result) << row.what;
  session.Flush();
  EXPECT_EQ(session.GetFrame(10), nullptr);
  EXPECT_EQ(session.GrabFrame(10), nullptr);
  // None of the calls above may open the attached camera as a side effect.
  EXPECT_FALSE(session.HasDeviceForTesting());
  // A callback refused for want of a reader is not kept for a later one.
  Seen seen;
  EXPECT_EQ(session.SetEventCallback(seen.Callback()), ERRCODE_FAILED);
  EXPECT_EQ(session.SetFrameGeometry(kImage, 0), 0);
  ASSERT_EQ(session.Start(), 0);
  session.Stop();
  // Had the refused callback been kept, the start and stop above could have reported to it.
  EXPECT_TRUE(seen.events.empty());
}

TEST_F(UsbCaptureSessionTest, ADeviceThatWillNotOpenIsTriedAgainByTheNextChannel) {
  UsbCaptureSession session(kImage, 0);
  session.SetUsbIds(kPid, kVid);
  session.SetDeviceAddress("cam", -1);
  // Nothing is plugged in yet, so the open fails. The failure must leave no device, transport or
  // reader behind, which the next three checks confirm.
  EXPECT_EQ(session.AddVideoChannel(0x86), ERRCODE_USB_OPEN_FAIL);
  EXPECT_FALSE(session.HasDeviceForTesting());
  EXPECT_EQ(session.StreamTransportForTesting(), nullptr);
  EXPECT_EQ(session.ChannelPoolSizeForTesting(), -1) << "no reader built";
  auto camera = usb_.bus().Add();
  // The ids and address set earlier are still in force; adding a channel is enough to try the open
  // again.
  EXPECT_EQ(session.AddControlChannel(0x81, 0, false), 0);
  EXPECT_TRUE(session.HasDeviceForTesting());
  EXPECT_TRUE(camera->Claimed());
}

// --- both transports on one device ------------------------------------------------

TEST_F(UsbCaptureSessionTest, OneDeviceOpenedOnceServesBothTransports) {
  auto camera = usb_.bus().Add();
  auto session = OpenSession();
  // OpenSession adds two channels, yet the camera is opened once: the second channel uses the
  // device the first one opened.
  EXPECT_EQ(camera->Opens(), 1);
  EXPECT_EQ(usb_.bus().BackendsMade(), 1);
  // These two are fatal because the lines below dereference the transports.
  ASSERT_NE(session->StreamTransportForTesting(), nullptr);
  ASSERT_NE(session->ControlTransportForTesting(), nullptr);
  EXPECT_EQ(session->StreamTransportForTesting()->in_endpoint, 0x86);
  // The session was given only the IN address. The OUT address is the same number without the top
  // direction bit: 0x86 becomes 0x06, and 0x81 becomes 0x01.
  EXPECT_EQ(session->StreamTransportForTesting()->out_endpoint, 0x06);
  EXPECT_EQ(session->ControlTransportForTesting()->in_endpoint, 0x81);
  EXPECT_EQ(session->ControlTransportForTesting()->out_endpoint, 0x01);
  EXPECT_EQ(session->StreamTransportForTesting()->device, session->ControlTransportForTesting()->device);

  session->ResetTransports();
  // One halt is cleared per transport, the stream's before the control one's.
  EXPECT_EQ(camera->ClearHalts(), std::vector<uint8_t>({0x86, 0x81}));
}

// --- the command path -----------------------------------------------------------------

TEST_F(UsbCaptureSessionTest, ACommandIsOneBulkWriteAndItsAckOneBulkRead) {
  auto camera = usb_.bus().Add();
  // The device acknowledges each packet with 8 bytes: its first byte, then 0x55.
  camera->SetOutHandler([](SimUsbDevice& device, uint8_t, const std::vector<uint8_t>& bytes) {
    device.QueueIn(0x81, std::vector<uint8_t>{bytes[0], 0x55, 0, 0, 0, 0, 0, 0});
  });
  camera->SetControlReply({1, 2, 3, 4, 5, 6, 7, 8});
  auto session = OpenSession();
  const std::vector<uint8_t> packet = {18, 0, 0, 0, 1, 0, 0, 0, 2, 0};
  // ClearBuffers makes no transfer of its own; the counts of one OUT and one IN below would show
  // it.
  ASSERT_EQ(session->ClearBuffers(), 0);
  ASSERT_EQ(session->SendData(packet.data(), packet.size()), 0);
  uint8_t ack[8] = {};
  ASSERT_EQ(session->ReadAck(ack, sizeof(ack), 100), 0);
  EXPECT_EQ(ack[0], 18);
  EXPECT_EQ(ack[1], 0x55);
  const auto outs = camera->Outs();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].endpoint, 0x01);
  EXPECT_EQ(outs[0].bytes, packet);
  const auto ins = camera->Ins();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].endpoint, 0x81);
  EXPECT_EQ(ins[0].length, 8);
  // ReadAck was given 100 ms, and the transfer still went out with 500: shorter waits are raised
  // to that value.
  EXPECT_EQ(ins[0].timeoutMs, 500) << "the 500 ms floor";

  uint8_t info[8] = {};
  EXPECT_EQ(session->GetUsbDeviceInfo(info), 0);
  EXPECT_EQ(std::vector<uint8_t>(info, info + 8), std::vector<uint8_t>({1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(UsbCaptureSessionTest, ReadDataReadsExactlyTheCapacityAndReportsItWhateverHappens) {
  auto camera = usb_.bus().Add();
  // With no data queued the second read would wait out its time; a limit of 0 makes it time out at
  // once.
  camera->SetInWaitLimitMs(0);
  auto session = OpenSession();
  std::vector<uint8_t> reply(52);
  // The bytes run from 1 to 52, so a missing or shifted byte differs from both the zeroed buffer
  // and its neighbours.
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(i + 1);
  camera->QueueIn(0x81, reply);
  std::vector<uint8_t> dst(52, 0);
  size_t got = 0;
  EXPECT_EQ(session->ReadData(dst.data(), dst.size(), &got, 1000), 0);
  EXPECT_EQ(got, 52u);
  EXPECT_EQ(dst, reply);

  // Cleared so that the 52 seen afterwards must have been written by the failing call.
  got = 0;
  EXPECT_EQ(session->ReadData(dst.data(), dst.size(), &got, 1000), ERRCODE_USB_READ_ERROR);
  // The count is the capacity asked for, not the bytes received, so a caller has to judge success
  // by the return value.
  EXPECT_EQ(got, 52u);
  EXPECT_EQ(camera->ClearHalts(), std::vector<uint8_t>({0x81}));
}

TEST_F(UsbCaptureSessionTest, WriteFailuresOnTheCommandPath) {
  auto camera = usb_.bus().Add();
  auto session = OpenSession();
  const uint8_t packet[10] = {};
  // The transfer reports success but moves only 4 of the 10 bytes. That counts as a write error
  // and clears the halt on the OUT endpoint, without reopening the device.
  camera->FailOut(0, SimUsbDevice::OutFault::kShortOk, 4);
  EXPECT_EQ(session->SendData(packet, sizeof(packet)), ERRCODE_USB_WRITE_ERROR);
  EXPECT_EQ(camera->ClearHalts(), std::vector<uint8_t>({0x01}));
  // A transfer that fails outright takes the other path: the call reports ERRCODE_USB_NO_DEVICE
  // and the device is opened again, so the next send works.
  camera->FailOut(0, SimUsbDevice::OutFault::kError);
  EXPECT_EQ(session->SendData(packet, sizeof(packet)), ERRCODE_USB_NO_DEVICE);
  EXPECT_EQ(camera->Opens(), 2) << "reopened after the failed transfer";
  EXPECT_EQ(session->SendData(packet, sizeof(packet)), 0);
}

// --- frames ------------------------------------------------------------------------------

TEST_F(UsbCaptureSessionTest, TheCallbackFollowsTheReaderThroughAGeometryChange) {
  auto camera = usb_.bus().Add();
  constexpr int kNewImage = 5000;
  // The camera sends the new size from the beginning, while OpenSession builds a reader for
  // 3000-byte images. Frames can only arrive whole once SetFrameGeometry has replaced that reader.
  StreamFrames(*camera, kNewImage);
  auto session = OpenSession();
  Seen seen;
  // Set on the first reader, before the replacement, so events seen later show that the session
  // handed the callback on.
  ASSERT_EQ(session->SetEventCallback(seen.Callback()), 0);
  ASSERT_EQ(session->SetFrameGeometry(kNewImage, 1024), 0);
  ASSERT_EQ(session->Start(), 0);
  ASSERT_TRUE(seen.WaitFrames(3));
  session->Stop();
  std::lock_guard<std::mutex> lock(seen.mutex);
  // 2 * 5000 + 32 gives 10032 bytes.
  for (uint64_t bytes : seen.frameBytes) EXPECT_EQ(bytes, 2u * kNewImage + 32);
  EXPECT_EQ(seen.events.front(), EVENT_STARTED);
  EXPECT_EQ(seen.events.back(), EVENT_STOPPED);
}

TEST_F(UsbCaptureSessionTest, PoolSizeAppliesToReadersBuiltLater) {
  usb_.bus().Add();
  auto session = OpenSession();
  EXPECT_EQ(session->SetFrameBuffers(8, 12345), 0);
  // The reader that OpenSession built keeps its 30 frames; the new size waits for the next one.
  EXPECT_EQ(session->ChannelPoolSizeForTesting(), 30);
  // The image size is unchanged, yet the reader is built anew, which is how the 8 takes effect.
  ASSERT_EQ(session->SetFrameGeometry(kImage, 0), 0);
  EXPECT_EQ(session->ChannelPoolSizeForTesting(), 8);
  EXPECT_EQ(session->ChannelFrameBytesForTesting(), 2 * kImage + 32);
}

// The pool size is the session's own: one device's setting does not reach
// the readers another device builds (its own setting stays with it).
TEST_F(UsbCaptureSessionTest, PoolSizeOfOneSessionLeavesOtherSessionsAlone) {
  usb_.bus().Add();
  usb_.bus().Add();
  auto first = OpenSession();
  // Set before the second session builds its reader, so a size shared between sessions would show
  // up there as 4.
  EXPECT_EQ(first->SetFrameBuffers(4, 0), 0);
  auto second = OpenSession();
  EXPECT_EQ(second->ChannelPoolSizeForTesting(), UsbChannel::kDefaultPoolSize);
  ASSERT_EQ(second->SetFrameGeometry(kImage, 0), 0);
  EXPECT_EQ(second->ChannelPoolSizeForTesting(), UsbChannel::kDefaultPoolSize);
  // The reverse check: the second session's 6 is the latest setting when the first one rebuilds,
  // and the first must still get its own 4.
  EXPECT_EQ(second->SetFrameBuffers(6, 0), 0);
  ASSERT_EQ(first->SetFrameGeometry(kImage, 0), 0);
  EXPECT_EQ(first->ChannelPoolSizeForTesting(), 4);
}

TEST_F(UsbCaptureSessionTest, ReplacingARunningReaderStopsItAndStartsTheNewOne) {
  auto camera = usb_.bus().Add();
  constexpr int kNewImage = 1500;
  auto session = OpenSession();
  // Frames of the current size first, then of the new one.
  StreamFrames(*camera, kImage);
  Seen seen;
  ASSERT_EQ(session->SetEventCallback(seen.Callback()), 0);
  ASSERT_EQ(session->Start(), 0);
  ASSERT_TRUE(seen.WaitFrames(2));
  StreamFrames(*camera, kNewImage);
  // Called while the reader runs: the old reader is stopped, and the new one is already running
  // when the call returns.
  ASSERT_EQ(session->SetFrameGeometry(kNewImage, 0), 0);
  EXPECT_TRUE(session->ChannelRunningForTesting());
  size_t before = 0;
  {
    // The lock ends with this block, because WaitFrames takes the same mutex and would deadlock
    // otherwise.
    std::lock_guard<std::mutex> lock(seen.mutex);
    before = seen.frameBytes.size();
    // The old reader's stop event has been delivered by the time SetFrameGeometry returns.
    ASSERT_EQ(std::count(seen.events.begin(), seen.events.end(), EVENT_STOPPED), 1);
  }
  // Counting from before makes sure that two frames come from the new reader, whatever the old one
  // delivered.
  ASSERT_TRUE(seen.WaitFrames(before + 2));
  // Destroying the session stops its reader, which gives the second EVENT_STOPPED. It happens
  // before the lock below, since the callback needs that mutex to record the event.
  session.reset();
  std::lock_guard<std::mutex> lock(seen.mutex);
  // Only the last frame is checked, as the first ones have the old length of 6032 bytes; the new
  // one is 2 * 1500 + 32 = 3032.
  EXPECT_EQ(seen.frameBytes.back(), 2u * kNewImage + 32);
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), EVENT_STARTED), 2);
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), EVENT_STOPPED), 2);
}

// A frame the host holds when its reader is replaced stays valid, and goes
// back to the pool it came from (not to the new reader's, whose frames are
// larger), whichever way the host gives it back.
TEST_F(UsbCaptureSessionTest, FramesHeldAcrossAReplacementStayValid) {
  auto camera = usb_.bus().Add();
  auto session = OpenSession();
  camera->QueueIn(0x86, kelvo_test::MakeUsbFrame(kImage, 1));
  // GrabFrame reads a frame in the calling thread, so the session need not be started.
  VCMFrameBuffer* held = session->GrabFrame(1000);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(session->SetFrameGeometry(4 * kImage, 0), 0);
  // A second replacement puts the held frame's pool two readers back, so remembering just the
  // previous reader would not be enough.
  ASSERT_EQ(session->SetFrameGeometry(8 * kImage, 0), 0);
  EXPECT_TRUE(kelvo_test::IsUsbFrame(held->Data(), held->Length(), kImage, 1));
  EXPECT_EQ(session->ReleaseFrame(held), 0);
  // The current reader's pool is whole: it reads as many frames as it has.
  for (uint32_t stamp = 1; stamp <= 30; ++stamp) camera->QueueIn(0x86, kelvo_test::MakeUsbFrame(8 * kImage, stamp));
  // The frames are kept and not released in the loop, so each of the 30 grabs needs a different
  // frame of the pool.
  std::vector<VCMFrameBuffer*> taken;
  for (int i = 0; i < 30; ++i) {
    VCMFrameBuffer* frame = session->GrabFrame(1000);
    ASSERT_NE(frame, nullptr) << i;
    // 16 * 3000 + 32 gives 48032 bytes, the size for the image of 8 * kImage set last.
    EXPECT_EQ(frame->Length(), 16u * kImage + 32);
    taken.push_back(frame);
  }
  // Thirty frames were queued and thirty are held, so there is neither data nor a free frame left.
  EXPECT_EQ(session->GrabFrame(10), nullptr);
  for (VCMFrameBuffer* frame : taken) session->ReleaseFrame(frame);
}

TEST_F(UsbCaptureSessionTest, PullFramesThroughGetFrameAndFlush) {
  auto camera = usb_.bus().Add();
  StreamFrames(*camera, kImage);
  auto session = OpenSession();
  // An empty callback is accepted, and frames then wait for GetFrame instead of being pushed.
  ASSERT_EQ(session->SetEventCallback(CaptureEventCallback()), 0);
  ASSERT_EQ(session->Start(), 0);
  VCMFrameBuffer* frame = session->GetFrame(5000);
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(kelvo_test::IsUsbFrame(frame->Data(), frame->Length(), kImage, frame->TimeStamp()));
  EXPECT_EQ(session->ReleaseFrame(frame), 0);
  session->Stop();
  // Flush comes after Stop, since a running reader could add another frame to the emptied list.
  session->Flush();
  EXPECT_EQ(session->GetFrame(0), nullptr);
}

// --- enumeration ------------------------------------------------------------------------

TEST_F(UsbCaptureSessionTest, EnumerationOnAFreshSessionListsAndClosesEveryDevice) {
  auto a = usb_.bus().Add();
  auto b = usb_.bus().Add();
  UsbCaptureSession session(kImage, 0);
  session.SetUsbIds(kPid, kVid);
  // Four bytes come before the entries, the first of them holding the count, then 76 bytes per
  // device. There is room for four devices and two are attached.
  std::vector<uint8_t> list(4 + 76 * 4, 0);
  std::vector<int> indexes;
  // The function is called once per device found, with that device's entry and its index.
  EXPECT_EQ(session.EnumUSBDevcie(list.data(),
                                  [&](SDnKelvoDeviceInfo* entry, int index) {
                                    indexes.push_back(index);
                                    entry->device_version = 4;
                                    return 0;
                                  }),
            0);
  EXPECT_EQ(list[0], 2);
  EXPECT_EQ(indexes, std::vector<int>({0, 1}));
  // Both devices are released when the enumeration ends, even though the session keeps its device
  // object.
  EXPECT_FALSE(a->Claimed());
  EXPECT_FALSE(b->Claimed());
  EXPECT_TRUE(session.HasDeviceForTesting());
  // The device stays with the session: a later channel uses it without an Open.
  session.SetDeviceAddress(nullptr, 1);
  EXPECT_EQ(session.AddControlChannel(0x81, 0, false), 0);
  // Still the one open made by the enumeration; adding the channel did not add another.
  EXPECT_EQ(b->Opens(), 1);

  // Once the session has its device, enumeration leaves the list alone.
  std::vector<uint8_t> again(4 + 76, 0x77);
  EXPECT_EQ(session.EnumUSBDevcie(again.data(), [](SDnKelvoDeviceInfo*, int) { return 0; }), 0);
  EXPECT_EQ(again, std::vector<uint8_t>(4 + 76, 0x77));
}

TEST_F(UsbCaptureSessionTest, ABinderTalksToTheDeviceItIsCalledFor) {
  auto a = usb_.bus().Add();
  auto b = usb_.bus().Add();
  for (auto& device : {a, b}) {
    device->SetOutHandler([](SimUsbDevice& self, uint8_t, const std::vector<uint8_t>& bytes) {
      self.QueueIn(0x81, std::vector<uint8_t>{bytes[0], 0, 0, 0, 0, 0, 0, 0});
    });
  }
  UsbCaptureSession session(kImage, 0);
  session.SetUsbIds(kPid, kVid);
  std::vector<uint8_t> list(4 + 76 * 2, 0);
  const int result = session.EnumUSBDevcie(list.data(), [&](SDnKelvoDeviceInfo*, int index) {
    // The address is set first, so that the control channel added next belongs to the device being
    // listed.
    session.SetDeviceAddress(nullptr, index);
    // Each step fails with its own negative number, which tells a failed channel, send and
    // acknowledgement apart.
    if (session.AddControlChannel(0x81, 0, false) != 0) return -1;
    // The first byte depends on the index: 40 for the first device and 41 for the second. The
    // device echoes it, so an answer from the wrong one is noticed.
    const uint8_t command[2] = {static_cast<uint8_t>(40 + index), 0};
    uint8_t ack[8] = {};
    if (session.SendData(command, sizeof(command)) != 0) return -2;
    return session.ReadAck(ack, sizeof(ack), 500) == 0 && ack[0] == 40 + index ? 0 : -3;
  });
  EXPECT_EQ(result, 0);
  // Each camera got exactly one command; had both gone to the same device, one list would hold two
  // and the other none.
  ASSERT_EQ(a->Outs().size(), 1u);
  ASSERT_EQ(b->Outs().size(), 1u);
  EXPECT_EQ(a->Outs()[0].bytes[0], 40);
  EXPECT_EQ(b->Outs()[0].bytes[0], 41);
}

TEST_F(UsbCaptureSessionTest, OperationsOfTheOtherTransportChangeNothing) {
  auto camera = usb_.bus().Add();
  auto session = OpenSession();
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // These calls must succeed on a USB session too, so that a caller need not ask which transport
  // it has.
  EXPECT_EQ(session->SetDeviceID(id, 8), 0);
  EXPECT_EQ(session->SetTimeStampMode(3, 0), 0);
  EXPECT_EQ(session->SetReceiverMode(1), 0);
  EXPECT_EQ(session->SetReceiveKeying(1, 1), 0);
  EXPECT_EQ(session->SetFrameRequest(10, 10, [] {}), 0);
  EXPECT_EQ(session->ClearBuffers(), 0);
  // The reader still expects 2 * 3000 + 32 = 6032 bytes, so none of the settings reached it.
  EXPECT_EQ(session->ChannelFrameBytesForTesting(), 2 * kImage + 32);
  // No transfer in either direction: the calls are answered without talking to the camera.
  EXPECT_TRUE(camera->Outs().empty());
  EXPECT_TRUE(camera->Ins().empty());
}

}  // namespace
}  // namespace Kelvo
