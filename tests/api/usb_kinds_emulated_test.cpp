// The USB stereo camera and the USB laser device end to end: through the
// public interface and the real libusb path, against emulated USB devices
// that answer as the simulated cameras do (tests/sim/usb/sim_usb_camera.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/kelvo_calibration.h"
#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/cam_param.h"
#include "imgproc/stereo_img_processor.h"
#include "tests/device/usb/usb_kind_fixture.h"
#include "tests/sim/calibration_sample.h"
#include "tests/sim/usbfs/usb_testbed.h"
#include "utility/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kelvo::HostEvents;
using kelvo_test::SimUsbCamera;
using kelvo_test::SimUsbCameraConfig;
using ::testing::ElementsAre;

// Kept small so byte-for-byte comparisons are cheap: one gray image is 64 * 32 = 2048 bytes, a BGR
// one 6144.
constexpr int kWidth = 64;
constexpr int kHeight = 32;
// Size in bytes of the laser block, which ends each laser frame that carries one. The frame's time
// stamp sits at offset 32768 in it, little-endian, so 32 bytes follow from there to the end of the
// block.
constexpr int kBlock = 32800;

// Lets a Camera own the raw pointer from CreateKelvoApi, so camera.reset() is the delete an
// application would do. Some tests use that to delete the object under a running stream.
struct CameraDeleter {
  void operator()(IKelvoCamera* camera) const { delete camera; }
};
using Camera = std::unique_ptr<IKelvoCamera, CameraDeleter>;

// The sensor type decides the samples the device sends: the tests expect YUYV from 'C' and 8-bit
// gray from 'M'.
SimUsbCameraConfig Stereo(char sensor) {
  SimUsbCameraConfig config;
  config.sensorType = sensor;
  return config;
}

// The hardware version steers detection: 0, 0x0100 and 0x0200 are expected to be found as
// DeviceVersion 3, and 0x1000 and 0x1100 as version 4. The debug mode is the one the device starts
// in; on version 3, 0 means frames of the laser block alone and 1 puts the images in front of it.
SimUsbCameraConfig Laser(uint16_t hardwareVersion, uint16_t debugMode) {
  SimUsbCameraConfig config;
  config.laser = true;
  config.hardwareVersion = hardwareVersion;
  config.debugMode = debugMode;
  return config;
}

// The images a frame with this time stamp must give, made by a processor of
// the kind's layout straight from the bytes the device sent.
std::pair<Bytes, Bytes> ExpectedImages(int reorder, int input, int format, int imageBytes, uint32_t stamp) {
  auto processor = Kelvo::CreateStereoImgProcessor(kWidth, kHeight, format, reorder, input);
  // A pair of empty vectors means the expectation could not be made. Callers must check for that
  // before comparing, as the frame test does with wantLeft.
  if (!processor) return {};
  // The frame's content follows from its size and stamp alone, so the sent bytes can be rebuilt
  // here without recording what the device put on the bus.
  const Bytes frame = kelvo_test::MakeUsbFrame(imageBytes, stamp);
  Bytes left(processor->GetOutputImageBytes()), right(processor->GetOutputImageBytes());
  const Kelvo::StereoImagePtrs out{left.data(), right.data()};
  if (processor->Process(frame.data(), frame.size(), &out) != 0) return {};
  return {left, right};
}

// Holds the emulated bus and the devices plugged into it. A test adds devices first and then opens
// a camera, which lives in the test body and so is gone before the bus and the simulators are.
class UsbKindsE2E : public ::testing::Test {
 protected:
  // Plugs in one more device and returns its simulator. The reference stays valid when later calls
  // grow sims_, because the vector holds pointers. The new device is devices_.back(), which is how
  // the tests name the one to unplug.
  SimUsbCamera& Add(SimUsbCameraConfig config) {
    devices_.push_back(testbed_.Add());
    sims_.push_back(std::make_unique<SimUsbCamera>(devices_.back(), std::move(config)));
    return *sims_.back();
  }
  // Returns the object even when InitDevice fails; the outcome is in *result, and 0 means open.
  // Without an address the choice of device is left to the library, so tests that open this way
  // keep one device plugged in at a time.
  static Camera Open(KELVOAPI_TYPE type, int format, int version, int* result, const char* addr = nullptr) {
    Camera camera(CreateKelvoApi(type));
    if (!camera) {
      *result = ERRCODE_FAILED;
      return camera;
    }
    *result = camera->InitDevice(kWidth, kHeight, format, version, addr);
    return camera;
  }

  kelvo_test::UsbTestbed testbed_;  // first made, last destroyed
  // Members are destroyed in reverse order: the simulators go first, then these device handles,
  // and the bus last.
  std::vector<std::shared_ptr<kelvo_test::SimUsbDevice>> devices_;
  std::vector<std::unique_ptr<SimUsbCamera>> sims_;
};

// Lists two devices whose serial numbers and versions differ, then opens the second by its listed
// index. Command counts on both simulators show which device each call spoke to.
TEST_F(UsbKindsE2E, EnumeratesTwoLaserDevicesAndOpensTheOneItNames) {
  SimUsbCameraConfig first = Laser(0x0100, 1);
  first.serialId = {'S', 'N', '-', '0', '0', '0', '0', '1'};
  SimUsbCameraConfig second = Laser(0x1100, 0);
  second.serialId = {'S', 'N', '-', '0', '0', '0', '0', '2'};
  auto& sim1 = Add(first);
  auto& sim2 = Add(second);

  Camera camera(CreateKelvoApi(KELVOAPI_USB_LASER));
  ASSERT_TRUE(camera);
  // A 4-byte count followed by entries of 76 bytes, with room for four devices.
  Bytes list(4 + 76 * 4, 0);
  ASSERT_EQ(camera->EnumDevices(list.data()), 0);
  // Looks at the low byte of the count only, which is enough for a list this short.
  ASSERT_EQ(list[0], 2);
  SDnKelvoDeviceInfo entries[2];
  // Copied out rather than cast in place, since a byte buffer is not an array of the entry struct.
  std::memcpy(entries, list.data() + 4, sizeof(entries));
  EXPECT_EQ(entries[0].device_index, 0);
  EXPECT_EQ(entries[1].device_index, 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[0].serial_id), 8), "SN-00001");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[1].serial_id), 8), "SN-00002");
  EXPECT_EQ(entries[0].device_version, 3);
  EXPECT_EQ(entries[1].device_version, 4);
  EXPECT_EQ(entries[1].hardware_version, 0x1100u);
  EXPECT_EQ(entries[0].roi_width, kWidth);
  EXPECT_EQ(entries[0].roi_height, kHeight);
  for (auto* sim : {&sim1, &sim2}) EXPECT_EQ(sim->CommandCount(173), 1u) << "each device reset";

  uint8_t address[8];
  // A USB address is not text but the device index as 8 little-endian bytes: index 1 becomes 01
  // followed by seven zero bytes. The cast to const char* only fits the parameter's type.
  Kelvo::StoreLe64(address, entries[1].device_index);
  ASSERT_EQ(camera->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, reinterpret_cast<const char*>(address)), 0);
  EXPECT_EQ(sim2.CommandCount(172), 2u) << "listed, then opened";
  EXPECT_EQ(sim1.CommandCount(172), 1u);
  EXPECT_TRUE(sim2.device().Claimed());
}

// Every DeviceVersion of both kinds, detection included, in every output
// format its samples can give: the grabbed images are those of the frame
// the device sent, byte for byte.
TEST_F(UsbKindsE2E, FramesArriveByteExactForEveryVersionAndFormat) {
  // One device model and what to expect of it. The DeviceVersion asked for goes to InitDevice,
  // where 8 means detect; reorder and input are the layout the expected images are computed with,
  // so a wrong detection shows up as wrong pixels.
  struct Row {
    const char* what;
    KELVOAPI_TYPE type;
    SimUsbCameraConfig config;
    int asked;
    int reorder;
    int input;
    std::vector<int> formats;
  };
  const std::vector<Row> rows = {
      {"stereo colour", KELVOAPI_USB, Stereo('C'), 1, Kelvo::REORDER_TILE_16X8, Kelvo::PIXEL_YUYV, {OUTPUT_GRAY, OUTPUT_BGR}},
      {"stereo colour, detected", KELVOAPI_USB, Stereo('C'), 8, Kelvo::REORDER_TILE_16X8, Kelvo::PIXEL_YUYV, {OUTPUT_BGR}},
      {"stereo gray", KELVOAPI_USB, Stereo('M'), 2, Kelvo::REORDER_ALTERNATE, Kelvo::PIXEL_MONO8,
       {OUTPUT_GRAY, OUTPUT_RAW, OUTPUT_BGR}},
      {"stereo gray, detected", KELVOAPI_USB, Stereo('M'), 8, Kelvo::REORDER_ALTERNATE, Kelvo::PIXEL_MONO8, {OUTPUT_RAW}},
      {"laser", KELVOAPI_USB_LASER, Laser(0, 1), 3, Kelvo::REORDER_ALTERNATE_PAIRS, Kelvo::PIXEL_MONO8,
       {OUTPUT_GRAY, OUTPUT_RAW, OUTPUT_BGR}},
      {"laser, detected", KELVOAPI_USB_LASER, Laser(0x0200, 1), 8, Kelvo::REORDER_ALTERNATE_PAIRS, Kelvo::PIXEL_MONO8, {OUTPUT_GRAY}},
      {"stereo-only laser", KELVOAPI_USB_LASER, Laser(0x1000, 0), 4, Kelvo::REORDER_ALTERNATE_WIDE, Kelvo::PIXEL_YUYV,
       {OUTPUT_GRAY, OUTPUT_BGR}},
      {"stereo-only laser, detected", KELVOAPI_USB_LASER, Laser(0x1100, 1), 8, Kelvo::REORDER_ALTERNATE_WIDE, Kelvo::PIXEL_YUYV,
       {OUTPUT_BGR}},
  };
  for (const Row& row : rows) {
    auto& sim = Add(row.config);
    // Only the laser model with the paired layout delivers a laser block here. The stereo-only
    // laser uses the wide layout, so its grabs pass a null block pointer.
    const bool laserBlock = row.type == KELVOAPI_USB_LASER && row.reorder == Kelvo::REORDER_ALTERNATE_PAIRS;
    for (int format : row.formats) {
      SCOPED_TRACE(std::string(row.what) + ", format " + std::to_string(format));
      int result = -1;
      // A new device object for each format, against the same simulator, so each format also
      // covers opening a device that was used and released before.
      Camera camera = Open(row.type, format, row.asked, &result);
      ASSERT_EQ(result, 0);
      ASSERT_EQ(camera->EnableStream(true), 0);
      const size_t channels = format == OUTPUT_BGR ? 3 : 1;
      Bytes left(kWidth * kHeight * channels), right(left.size()), block(kBlock);
      FrameImages out{left.data(), right.data(), laserBlock ? block.data() : nullptr};
      int stamp = 0;
      ASSERT_EQ(camera->GrabImage(&out, &stamp, nullptr, 5000), 0);
      // The stamp from the grab tells which frame arrived, so the test needs no assumption about
      // how many frames were sent or dropped before it.
      const auto [wantLeft, wantRight] = ExpectedImages(row.reorder, row.input, format, sim.ImageBytes(),
                                                        static_cast<uint32_t>(stamp));
      // Without this, a failure in the helper would look like a wrong image.
      ASSERT_FALSE(wantLeft.empty());
      EXPECT_TRUE(left == wantLeft);
      EXPECT_TRUE(right == wantRight);
      if (laserBlock) {
        const Bytes sent = kelvo_test::MakeUsbFrame(sim.ImageBytes(), static_cast<uint32_t>(stamp));
        EXPECT_TRUE(block == Bytes(sent.end() - kBlock, sent.end()));
      }
      ASSERT_EQ(camera->EnableStream(false), 0);
      EXPECT_FALSE(sim.IsCapturing());
    }
    // Leaves the bus empty, so the next row's open without an address can find only its own
    // device.
    testbed_.Unplug(devices_.back());
  }
}

// Pushed frames of the laser device carry the block as it came; a debug-mode
// switch under the running stream brings the images in front of it.
TEST_F(UsbKindsE2E, TheLaserBlockIsPushedIntactAcrossADebugModeSwitch) {
  // Starts with debug mode off, so the first frames pushed are the bare block and the later switch
  // is visible in their size.
  auto& sim = Add(Laser(0, 0));
  int result = -1;
  Camera camera = Open(KELVOAPI_USB_LASER, OUTPUT_GRAY, 8, &result);
  ASSERT_EQ(result, 0);
  HostEvents host;
  host.camera = camera.get();
  // Registered before the stream starts; otherwise EVENT_STARTED would be missed and the check on
  // the first event would fail.
  ASSERT_EQ(camera->RegisterEventCallback(true, &HostEvents::Callback, &host), 0);
  ASSERT_EQ(camera->EnableStream(true), 0);
  // Makes sure some frames without images are recorded before the switch, so the loop below sees
  // both shapes.
  ASSERT_TRUE(host.WaitFor([&] { return host.frames.size() >= 3; }));
  ASSERT_EQ(camera->SetLaserDebugMode(true, 8, 0), 0);
  size_t switched = 0;
  ASSERT_TRUE(host.WaitFor([&] {
    // The predicate can run many times over the whole list, so the count starts from zero on each
    // run.
    switched = 0;
    for (const auto& frame : host.frames) switched += frame.images ? 1 : 0;
    return switched >= 3;
  }));
  ASSERT_EQ(camera->EnableStream(false), 0);

  std::lock_guard<std::mutex> lock(host.mutex);
  for (const auto& frame : host.frames) {
    // Two gray images come first when present: 2 * 64 * 32 = 4096 bytes, giving 36896 in all
    // against 32800 for the block alone. The stamp then moves from offset 32768 to 36864.
    const size_t images = frame.images ? 2 * kWidth * kHeight : 0;
    ASSERT_EQ(frame.bytes.size(), images + kBlock);
    const uint32_t stamp = Kelvo::LoadLe32(frame.bytes.data() + images + 32768);
    // The size passed is that of one side of the frame: 2048 image bytes plus 16384 with images,
    // 16384 without. Only the last kBlock bytes are compared, as the pushed images are already
    // reordered.
    const Bytes sent = kelvo_test::MakeUsbFrame(frame.images ? kWidth * kHeight + 16384 : 16384, stamp);
    EXPECT_TRUE(Bytes(frame.bytes.begin() + static_cast<long>(images), frame.bytes.end()) ==
                Bytes(sent.end() - kBlock, sent.end()))
        << "frame " << stamp;
  }
  EXPECT_TRUE(sim.DebugMode());
  EXPECT_EQ(host.events.front(), EVENT_STARTED);
  EXPECT_EQ(host.events.back(), EVENT_STOPPED);
}

// Takes one object through a single snap, two start and stop rounds, and deletion with the stream
// still on, checking at each stage whether the simulator is sending.
TEST_F(UsbKindsE2E, SnapStopRestartAndDeleteWhileStreaming) {
  auto& sim = Add(Laser(0, 0));
  int result = -1;
  Camera camera = Open(KELVOAPI_USB_LASER, OUTPUT_GRAY, 3, &result);
  ASSERT_EQ(result, 0);
  Bytes block(kBlock);
  // Null image pointers ask for the block alone, which is all this device sends with debug mode
  // off.
  FrameImages out{nullptr, nullptr, block.data()};
  int stamp = 0;
  ASSERT_EQ(camera->SnapImage(&out, &stamp, nullptr, 3000), 0);
  // A snap needs no running stream and must cost the device exactly one frame.
  EXPECT_EQ(sim.FramesSent(), 1u);
  EXPECT_EQ(Kelvo::LoadLe32(block.data() + 32768), static_cast<uint32_t>(stamp));

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(camera->EnableStream(true), 0);
    EXPECT_TRUE(sim.IsCapturing());
    const uint32_t before = sim.FramesSent();
    ASSERT_EQ(camera->GrabImage(&out, &stamp, nullptr, 5000), 0);
    EXPECT_GT(static_cast<uint32_t>(stamp), before);
    ASSERT_EQ(camera->EnableStream(false), 0);
    EXPECT_FALSE(sim.IsCapturing());
    EXPECT_EQ(camera->GrabImage(&out, &stamp, nullptr, 100), ERRCODE_NOT_STREAMING);
  }

  HostEvents host;
  host.camera = camera.get();
  ASSERT_EQ(camera->RegisterEventCallback(true, &HostEvents::Callback, &host), 0);
  ASSERT_EQ(camera->EnableStream(true), 0);
  ASSERT_TRUE(host.WaitFor([&] { return host.frames.size() >= 2; }));
  host.camera = nullptr;  // the device goes while frames are in flight
  // No EnableStream(false) comes first, so the deletion has to end the stream, report
  // EVENT_STOPPED and release the USB interface before it returns.
  camera.reset();
  EXPECT_FALSE(sim.device().Claimed());
  std::lock_guard<std::mutex> lock(host.mutex);
  EXPECT_EQ(host.events.back(), EVENT_STOPPED);
}

// The device goes away under a running stream: the host hears of it, and
// stopping and deleting the device object still return. Stopping the stream
// from the event itself (on the reading thread) is refused, not a hang.
TEST_F(UsbKindsE2E, UnplugWhileStreamingTellsTheHostAndNothingHangs) {
  Add(Stereo('C'));
  int result = -1;
  Camera camera = Open(KELVOAPI_USB, OUTPUT_BGR, 8, &result);
  ASSERT_EQ(result, 0);
  HostEvents host;
  // The value 1 stands for "not tried yet"; the wait below ends once the callback has stored a
  // real result.
  int stopInside = 1;  // host.mutex
  host.onEvent = [&](KelvoEvent_t event) {
    if (event != EVENT_DEVICE_LOST) return;
    // Called before the lock is taken, so host.mutex is not held by this callback while it is
    // inside the library.
    const int stopped = camera->EnableStream(false);
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      stopInside = stopped;
    }
    // The loss event can be recorded before stopInside is stored, so the waiter must be woken
    // again to see the second half of its condition.
    host.changed.notify_all();
  };
  host.camera = camera.get();
  ASSERT_EQ(camera->RegisterEventCallback(true, &HostEvents::Callback, &host), 0);
  ASSERT_EQ(camera->EnableStream(true), 0);
  ASSERT_TRUE(host.WaitFor([&] { return host.frames.size() >= 2; }));
  testbed_.Unplug(devices_.back());
  ASSERT_TRUE(host.WaitFor([&] {
    return std::count(host.events.begin(), host.events.end(), EVENT_DEVICE_LOST) == 1 && stopInside != 1;
  }));
  EXPECT_EQ(stopInside, ERRCODE_DEVICE_BUSY);
  EXPECT_NE(camera->EnableStream(false), 0);
  const uint16_t value = 1;
  EXPECT_NE(camera->SetCamera(32, &value, 2), 0);
  camera.reset();
  // One stop is reported in all, although stopping was tried from the event, from the test and by
  // the deletion.
  EXPECT_EQ(host.Count(EVENT_STOPPED), 1u);
}

// The device goes away under a running pushed stream and comes back: the
// same device object opens it again with InitDevice (which fails with
// ERRCODE_USB_OPEN_FAIL while no device is there) and streams from it, its
// callback still registered. Both kinds, each detecting its model from the
// device that came back.
TEST_F(UsbKindsE2E, InitDeviceAgainOpensTheDeviceThatCameBackAfterALoss) {
  struct Row {
    const char* what;
    KELVOAPI_TYPE type;
    SimUsbCameraConfig config;
  };
  const Row rows[] = {
      {"stereo camera", KELVOAPI_USB, Stereo('M')},
      {"laser device", KELVOAPI_USB_LASER, Laser(0, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Add(row.config);
    int result = -1;
    Camera camera = Open(row.type, OUTPUT_GRAY, 8, &result);
    ASSERT_EQ(result, 0);
    HostEvents host;
    host.camera = camera.get();
    ASSERT_EQ(camera->RegisterEventCallback(true, &HostEvents::Callback, &host), 0);
    ASSERT_EQ(camera->EnableStream(true), 0);
    ASSERT_TRUE(host.WaitFor([&] { return host.frames.size() >= 2; }));
    testbed_.Unplug(devices_.back());
    ASSERT_TRUE(host.WaitFor([&] { return std::count(host.events.begin(), host.events.end(), EVENT_DEVICE_LOST) == 1; }));
    // Called straight after the loss, without stopping the stream first: reopening has to cope
    // with what the lost stream left behind.
    EXPECT_EQ(camera->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), ERRCODE_USB_OPEN_FAIL)
        << "no device is there";

    // The returning device is a new simulator with the same settings. It is now devices_.back(),
    // so the unplug at the end of the row removes this one.
    auto& back = Add(row.config);
    ASSERT_EQ(camera->InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
    EXPECT_TRUE(back.device().Claimed());
    // The host still holds the frames from before the loss; this index marks where those of the
    // reopened device begin.
    size_t before = 0;
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      before = host.frames.size();
    }
    ASSERT_EQ(camera->EnableStream(true), 0);
    EXPECT_TRUE(back.IsCapturing());
    ASSERT_TRUE(host.WaitFor([&] { return host.frames.size() >= before + 2; })) << "no frames after the reopen";
    ASSERT_EQ(camera->EnableStream(false), 0);
    EXPECT_FALSE(back.IsCapturing());
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      // Gray stereo pushes two images, 2 * 64 * 32 = 4096 bytes; the laser with debug mode off
      // pushes the 32800-byte block.
      for (size_t i = before; i < host.frames.size(); ++i)
        EXPECT_EQ(host.frames[i].bytes.size(), row.type == KELVOAPI_USB ? 2u * kWidth * kHeight : size_t{kBlock});
    }
    host.camera = nullptr;
    camera.reset();
    EXPECT_FALSE(back.device().Claimed());
    testbed_.Unplug(devices_.back());
  }
}

// Writes 8192 bytes at offset 12288, which fills pages 3 and 4 of 4096 bytes each, then checks the
// simulator's copy, the read-back and a page that was not written.
TEST_F(UsbKindsE2E, PagesWrittenAreReadBackByteExact) {
  auto& sim = Add(Laser(0, 1));
  int result = -1;
  Camera camera = Open(KELVOAPI_USB_LASER, OUTPUT_GRAY, 8, &result);
  ASSERT_EQ(result, 0);
  Bytes data(8192);
  // i * 13 alone repeats every 256 bytes and would make both pages identical. Adding i >> 10
  // shifts each 1024-byte stretch: byte 0 is 0, byte 1024 is 1 and byte 4096 is 4, so swapped or
  // repeated pages are noticed.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + (i >> 10));
  ASSERT_EQ(camera->WritePageData(3 * 4096, reinterpret_cast<const char*>(data.data()), 8192), 0);
  EXPECT_EQ(sim.Page(3), Bytes(data.begin(), data.begin() + 4096));
  Bytes back(8192, 0);
  ASSERT_EQ(camera->ReadPageData(3 * 4096, reinterpret_cast<char*>(back.data()), 8192), 0);
  EXPECT_TRUE(back == data);
  // Filled with 0xEE so that the zeros expected below must have come from the device.
  Bytes untouched(4096, 0xEE);
  ASSERT_EQ(camera->ReadPageData(0, reinterpret_cast<char*>(untouched.data()), 4096), 0);
  EXPECT_EQ(untouched, Bytes(4096, 0));
}

// Every transfer of each kind over the real libusb path, healthy and with
// its request's acknowledgement repeated: the look for repeats reads only what
// the device has sent, so a healthy transfer logs no failed read and resets
// no pipe, and a repeat is dropped all the same.
TEST_F(UsbKindsE2E, TransfersDropRepeatedRequestAcknowledgementsWithoutAPipeReset) {
  struct Row {
    const char* what;
    KELVOAPI_TYPE type;
    SimUsbCameraConfig config;
    bool pages;
  };
  const Row rows[] = {
      {"stereo", KELVOAPI_USB, Stereo('C'), false},
      {"laser", KELVOAPI_USB_LASER, Laser(0, 1), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto& sim = Add(row.config);
    int result = -1;
    Camera camera = Open(row.type, OUTPUT_GRAY, 8, &result);
    ASSERT_EQ(result, 0);
    // The test hook for the pauses is on the implementation class, not on the public interface.
    auto* device = dynamic_cast<Kelvo::KelvoInterfaceImpl*>(camera.get());
    ASSERT_NE(device, nullptr);
    device->SetSleepForTesting([](int) {});  // the packets' pauses play no part
    Kelvo::TransferData data;
    std::vector<Kelvo::TransferRow> transfers = data.SharedRows(*camera);
    // Page writes are exercised on the laser row only.
    if (row.pages) transfers.push_back(data.PageWriteRow(*camera));
    Kelvo::ExpectTransfersDropRepeatsFromWhatIsIn(sim, transfers, false);
    testbed_.Unplug(devices_.back());
  }
}

// The calibration block through each USB kind: the laser device keeps Q in
// its fixed-point layout, the stereo camera in doubles; both read back what
// they wrote, and the stereo calibration shares the block in doubles on both.
TEST_F(UsbKindsE2E, TheCalibrationBlockRoundTripsInEachKindsLayout) {
  struct Row {
    const char* what;
    KELVOAPI_TYPE type;
    SimUsbCameraConfig config;
    int version;
    bool fixedPoint;
  };
  const Row rows[] = {
      {"laser", KELVOAPI_USB_LASER, Laser(0, 1), 8, true},
      {"stereo", KELVOAPI_USB, Stereo('C'), 8, false},
  };
  // Values the fixed-point layout holds exactly (1/1024, Q(3,2) 1/65536).
  const std::array<double, 16> q = {1, 0, 0, -320.5, 0, 1, 0, -240.25, 0, 0, 0, 700.125, 0, 0, 0.0166015625, 0};
  const Kelvo::sim::CalibrationSample s = Kelvo::sim::MakeCalibrationSample();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto& sim = Add(row.config);
    int result = -1;
    Camera camera = Open(row.type, OUTPUT_GRAY, row.version, &result);
    ASSERT_EQ(result, 0);
    // The stream is on during all the exchanges below, so each one has to work around running
    // frames; the capture check at the end relies on this.
    ASSERT_EQ(camera->EnableStream(true), 0);

    ASSERT_EQ(camera->WriteQMatrix(q.data()), 0);
    // Q and the stereo calibration share data item 7, so the later WriteCalibrateParam replaces
    // what is read here.
    const auto stored = sim.Data(7);
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 192u);
    if (row.fixedPoint) {
      for (int i = 0; i < 16; ++i) {
        // Elements are 4 bytes each, row by row. For i = 14 that is offset 56, row 3, column 2,
        // where the unit is 1/65536 and 0.0166015625 is stored as 1088.
        EXPECT_EQ(static_cast<int32_t>(Kelvo::LoadLe32(stored->data() + 4 * i)),
                  Kelvo::QElementToFixedPoint(i / 4, i % 4, q[i]))
            << i;
      }
      // Sixteen 4-byte elements take 64 of the 192 bytes; the other 128 must be sent as zeros.
      EXPECT_EQ(Bytes(stored->begin() + 64, stored->end()), Bytes(128, 0));
    } else {
      EXPECT_EQ(*stored, Kelvo::sim::LeDoubles(q, 192));
    }
    std::array<double, 16> back;
    // No element of q is -9, so one that the read leaves unwritten fails the comparison.
    back.fill(-9.0);
    ASSERT_EQ(camera->ReadQMatrix(back.data()), 0);
    EXPECT_EQ(back, q);

    ASSERT_EQ(camera->WriteCalibrateParam(&s.left, &s.right, &s.rt), 0);
    // The intrinsics as given (the rotation vector comes from cv::Rodrigues).
    const auto calibration = sim.Data(7);
    ASSERT_TRUE(calibration.has_value());
    ASSERT_EQ(calibration->size(), 192u);
    const Bytes want = Kelvo::sim::LeDoubles(s.stored, 192);
    // The first 144 bytes are 18 doubles, compared exactly. The last 48 are left out because the
    // rotation vector among them is computed and may differ in its last bits.
    EXPECT_TRUE(std::equal(want.begin(), want.begin() + 144, calibration->begin()));
    CamIntrinsic left, right;
    StereoExtrinsic rt;
    ASSERT_EQ(camera->ReadCalibrateParam(&left, &right, &rt), 0);
    EXPECT_EQ(cv::norm(left.distCoeffs, s.left.distCoeffs, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(right.distCoeffs, s.right.distCoeffs, cv::NORM_INF), 0.0);
    EXPECT_EQ(left.cameraMatrix.at<double>(0, 2), s.stored[0]);
    EXPECT_EQ(right.cameraMatrix.at<double>(1, 1), s.stored[12]);
    // R goes out as a rotation vector and is rebuilt on reading, so it only comes back within
    // rounding; T is stored directly and must match exactly.
    EXPECT_LT(cv::norm(rt.R, s.rt.R, cv::NORM_INF), 1e-12);
    EXPECT_EQ(cv::norm(rt.T, s.rt.T, cv::NORM_INF), 0.0);

    // Every exchange paused the stream and started it again.
    EXPECT_TRUE(sim.IsCapturing());
    ASSERT_EQ(camera->EnableStream(false), 0);
    testbed_.Unplug(devices_.back());
  }
}

}  // namespace
