// UsbLaserInterface over the fake USB bus with simulated USB laser devices:
// frame sizes and conversion, the information block at InitDevice, the debug
// mode, snaps, the acknowledgement waits and item maps, the device list, and
// the calibration block in both layouts of the USB kinds.
#include "device/usb/usb_laser_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "api/kelvo_calibration.h"
#include "api/kelvo_errors.h"
#include "libCapture/session/usb_capture_session.h"
#include "device/cam_param.h"
#include "imgproc/stereo_img_processor.h"
#include "libCapture/video/frame_buffer.h"
#include "tests/device/usb/usb_kind_fixture.h"
#include "tests/sim/calibration_sample.h"
#include "tests/support/log_recorder.h"
#include "utility/byte_order.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using kelvo_test::SimUsbAnswer;
using kelvo_test::SimUsbCameraConfig;
using ::testing::ElementsAre;

constexpr int kWidth = 64;
constexpr int kHeight = 32;
// Two halves of 16384 bytes and a 32-byte trailer: 2 * 16384 + 32 = 32800. The frame's stamp opens
// the trailer, which is why the tests read it at byte 32768.
constexpr int kBlock = 32800;

// With version 8 asked for, the hardware version decides the layout the interface takes: 0 and
// 0x2000 give version 3, with the laser block, while 0x1000, 0x1100 and 0x1234 give version 4,
// with stereo images alone. The debug flag changes the frame size of version 3 and not that of
// version 4.
SimUsbCameraConfig Laser(uint16_t hardwareVersion = 0, uint16_t debugMode = 1) {
  SimUsbCameraConfig config;
  config.laser = true;
  config.hardwareVersion = hardwareVersion;
  config.debugMode = debugMode;
  return config;
}

// A frame as the reader hands it over: exactly `bytes` bytes of MakeUsbFrame
// content of imageBytes (cut or zero-filled to `bytes`).
std::unique_ptr<VCMFrameBuffer> Frame(int imageBytes, size_t bytes, uint32_t stamp) {
  auto frame = std::make_unique<VCMFrameBuffer>(nullptr, bytes, bytes);
  Bytes content = kelvo_test::MakeUsbFrame(imageBytes, stamp);
  // Fits the content to the asked length, so a test can build a frame whose length disagrees with
  // its layout; the memcpy below then has exactly that many bytes to read.
  content.resize(bytes, 0);
  std::memcpy(frame->Data(), content.data(), bytes);
  // ProcessFrame tells the layouts apart by the frame's length, so it has to be set along with the
  // data.
  frame->Length() = bytes;
  return frame;
}

// --- sizes and conversion ---------------------------------------------------------------

TEST(UsbLaserSizes, FollowTheVersionAndTheDebugMode) {
  struct Row {
    int version;
    bool debug;
    int input;
  };
  // The size is that of one side. Version 3 in debug mode has an 8-bit image plus half the block:
  // 1280 * 960 + 16384 = 1245184; without debug mode just the 16384 remain. Version 4 has 2 bytes
  // per pixel, 1280 * 960 * 2 = 2457600, with or without the flag. Version 8 is a value to ask
  // for, not a layout, and gives 0.
  const Row rows[] = {
      {3, true, 1245184}, {3, false, 16384}, {4, false, 2457600}, {4, true, 2457600}, {8, true, 0},
  };
  for (const Row& row : rows) {
    // A new object for each row, so no size or flag of the row before can carry over.
    TestableUsbLaser laser;
    laser.SetLayout(row.version, 1280, 960, row.debug);
    EXPECT_EQ(laser.GetInputImageSize(), row.input) << row.version << " " << row.debug;
  }
  // Without debug mode the output is the laser block alone, whatever the image size.
  TestableUsbLaser blockOnly;
  blockOnly.SetLayout(3, 1280, 960, false);
  // The output size is asked for after a processor exists. The second SetLayout below keeps this
  // processor and changes just the flag, so the difference between the two results comes from
  // debug mode alone.
  ASSERT_EQ(blockOnly.MakeProcessor(OUTPUT_BGR), 0);
  EXPECT_EQ(blockOnly.GetOutputFrameSize(), kBlock);
  blockOnly.SetLayout(3, 1280, 960, true);
  // Two BGR images of 3 bytes per pixel and the block behind them: 7372800 + 32800 = 7405600
  // bytes.
  EXPECT_EQ(blockOnly.GetOutputFrameSize(), 2 * 1280 * 960 * 3 + kBlock);
}

TEST(UsbLaserProcessFrame, TheBlockIsCopiedAsItCameAndAFrameOfAnotherLayoutIsRefused) {
  TestableUsbLaser laser;
  laser.SetLayout(3, kWidth, kHeight, false);
  ASSERT_EQ(laser.MakeProcessor(OUTPUT_GRAY), 0);
  const int blockOnly = 16384;
  // 2 * 16384 + 32 is 32800, so this frame is the laser block and nothing else.
  auto frame = Frame(blockOnly, 2 * blockOnly + 32, 77);
  Bytes block(kBlock, 0);
  FrameImages out;
  out.laser = block.data();  // no image addresses: only the block is written
  ASSERT_EQ(laser.ProcessFrame(&out, frame.get()), 0);
  EXPECT_EQ(block, Bytes(frame->Data(), frame->Data() + kBlock)) << "trailer included";
  // The stamp given to Frame() above comes out at the start of the trailer, behind the two halves.
  EXPECT_EQ(LoadLe32(block.data() + 32768), 77u);

  // A frame of the debug layout (images in front) read as the block alone,
  // and the other way round: refused, nothing written.
  const int debugImage = kWidth * kHeight + 16384;
  auto debugFrame = Frame(debugImage, 2 * debugImage + 32, 78);
  // A fill that differs from the expected content, so that even a partial write by the refused
  // call would show in the comparison below.
  block.assign(kBlock, 0xEE);
  EXPECT_EQ(laser.ProcessFrame(&out, debugFrame.get()), ERRCODE_BUFFER_SIZE);
  EXPECT_EQ(block, Bytes(kBlock, 0xEE));
  laser.SetLayout(3, kWidth, kHeight, true);
  // The processor belongs to a layout, so it is made again after the change to debug mode and
  // before a frame with images is converted.
  ASSERT_EQ(laser.MakeProcessor(OUTPUT_GRAY), 0);
  Bytes left(kWidth * kHeight), right(kWidth * kHeight);
  out.left = left.data();
  out.right = right.data();
  EXPECT_EQ(laser.ProcessFrame(&out, frame.get()), ERRCODE_BUFFER_SIZE) << "32800 bytes read as images + block";
  ASSERT_EQ(laser.ProcessFrame(&out, debugFrame.get()), 0);
  // The two images take the first 2 * 64 * 32 = 4096 bytes of the frame, and the block is copied
  // from right behind them.
  EXPECT_EQ(block, Bytes(debugFrame->Data() + 2 * kWidth * kHeight, debugFrame->Data() + 2 * kWidth * kHeight + kBlock));
  // The block's address is required even when both image addresses are given; the images may be
  // left out in the block-only layout, as above.
  out.laser = nullptr;
  EXPECT_EQ(laser.ProcessFrame(&out, debugFrame.get()), ERRCODE_POINTER);
  EXPECT_EQ(laser.ProcessFrame(nullptr, debugFrame.get()), ERRCODE_POINTER);
  // Version 5 has no frame layout in this kind, so a frame that was just accepted is now refused
  // for its version, not for its size.
  laser.SetLayout(5, kWidth, kHeight, true);
  EXPECT_EQ(laser.ProcessFrame(&out, debugFrame.get()), ERRCODE_NOTIMPL);
}

// --- opening ---------------------------------------------------------------------------------

TEST_F(UsbKindTest, InitDeviceReadsTheInformationBlock) {
  struct Row {
    uint16_t hardware;
    uint16_t debug;
    int asked;
    int version;
  };
  // Asked for 8, the interface takes the version from the hardware word: 0x1100 gives 4, 0x2000
  // and 0 give 3. The last row asks for 3 outright and keeps it although the same hardware word
  // gave 4 in the first.
  const Row rows[] = {{0x1100, 1, 8, 4}, {0x2000, 1, 8, 3}, {0x0000, 0, 8, 3}, {0x1100, 1, 3, 3}};
  for (const Row& row : rows) {
    SimUsbCameraConfig config = Laser(row.hardware, row.debug);
    config.leftX = 4;
    config.rightX = 8;
    auto& camera = AddCamera(config);
    kelvo_test::LogRecorder log;
    TestableUsbLaser laser;
    // The image is 80 columns wide to leave room for both shifted regions of 64: the left one ends
    // at 68 and the right one at 72. With kWidth alone they would reach past the edge.
    ASSERT_EQ(laser.InitDevice(kWidth + 16, kHeight, OUTPUT_GRAY, row.asked, nullptr), 0) << row.hardware;
    EXPECT_EQ(laser.Version(), row.version) << row.hardware;
    EXPECT_EQ(laser.DebugMode(), row.debug != 0);
    EXPECT_EQ(log.Count("Internal: Initialize Read Laser Info( L_4, 0, R_8, 0, W_64, H_32 )"), 1u);
    // Opening sends these four commands in this order. A step added to or moved within InitDevice
    // changes this list, and the snap and listing tests check sequences of their own.
    EXPECT_THAT(Codes(camera), ElementsAre(17, 160, 181, 172));
    // InitDevice gets no address here, so the camera of this row is taken off the bus before the
    // next row adds its own; otherwise the next open could find the old one.
    usb_.bus().Present().back()->Unplug();
  }
  // An invalid version is refused before anything is opened.
  TestableUsbLaser refused;
  EXPECT_EQ(refused.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 2, nullptr), ERRCODE_INVALIDARG);
}

TEST_F(UsbKindTest, RegionsOutsideTheImageAreNotTaken) {
  SimUsbCameraConfig config = Laser();
  config.editInfoBlock = [](Bytes& block) { StoreLe16(block.data() + 30, 2); };  // right end before its start
  // With the start at 10 and the end edited to 2 the width would be negative. One bad region is
  // enough for the interface to drop both and keep the full frame.
  config.rightX = 10;
  AddCamera(config);
  kelvo_test::LogRecorder log;
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  EXPECT_EQ(log.Count("Internal: Laser Info Regions Refused, Full Frame Kept"), 1u);
  // The size is computed from the full 64 x 32 image, 2048 + 16384 = 18432, and not from the
  // refused region.
  EXPECT_EQ(laser.GetInputImageSize(), kWidth * kHeight + 16384);
}

// --- acknowledgements and items ---------------------------------------------------------------

TEST_F(UsbKindTest, LaserAcknowledgementWaits) {
  auto& camera = AddCamera(Laser());
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  // Set after InitDevice, whose own reads need their answers. From here a read that finds nothing
  // fails at once, while the fake still records the timeout it was asked with, so waits of 5000 ms
  // can be checked without spending them.
  camera.device().SetInWaitLimitMs(0);
  struct Row {
    uint16_t code;
    int waitMs;
  };
  // A wait of 0 marks a command whose acknowledgement is not awaited: WaitCommandAck returns 0
  // without touching the endpoint. The other rows give the timeout in milliseconds, 5000 for 182
  // and 193 and 1000 for the last three.
  const Row rows[] = {{5, 0},      {6, 0},      {31, 0},      {53, 0},     {144, 0},  {174, 0},
                      {196, 0},    {182, 5000}, {193, 5000},  {172, 1000}, {17, 1000}, {197, 1000}};
  for (const Row& row : rows) {
    const size_t before = camera.device().Ins().size();
    const int result = laser.WaitCommandAck(row.code);
    const auto ins = camera.device().Ins();
    if (row.waitMs == 0) {
      EXPECT_EQ(result, 0) << row.code;
      EXPECT_EQ(ins.size(), before) << row.code;
    } else {
      EXPECT_EQ(result, ERRCODE_USB_READ_ERROR) << row.code;
      // Nothing is queued, so the one read fails; the count shows that it is not tried a second
      // time.
      ASSERT_EQ(ins.size(), before + 1) << row.code;
      EXPECT_EQ(ins.back().timeoutMs, row.waitMs) << row.code;
    }
  }
}

TEST_F(UsbKindTest, LaserItemsReachTheDeviceAsTheirCommands) {
  struct Row {
    int version;
    bool sensor;
    bool read;
    int item;
    int code;
  };
  // A negative code means that the call must return it and send nothing. The map depends on the
  // version: sensor item 0 goes out as 128 on version 4 and is refused on 3, and item 8 is the
  // reverse. It also depends on the direction: camera item 54 can be read, as 172, but not
  // written.
  const Row rows[] = {
      {3, false, false, 37, 84},  {3, false, false, 41, 183}, {3, false, false, 44, 158},
      {3, false, false, 46, 174}, {3, false, true, 46, 35},   {3, false, false, 47, 164},
      {3, false, true, 47, 165},  {3, false, false, 48, 170}, {3, false, true, 48, 171},
      {3, false, false, 49, 182}, {3, false, false, 50, 194}, {3, false, true, 50, 195},
      {3, false, false, 51, 193}, {3, false, false, 52, 179}, {3, false, false, 53, 56},
      {3, false, true, 53, 57},   {3, false, true, 54, 172},  {3, false, false, 54, ERRCODE_NOT_SUPPORTED},
      {3, false, false, 40, ERRCODE_NOT_SUPPORTED}, {3, false, false, 45, ERRCODE_NOT_SUPPORTED},
      {3, true, false, 1, 130},   {3, true, true, 1, 131},    {3, true, false, 8, 148},
      {3, true, true, 8, 149},    {3, true, false, 12, 68},   {3, true, true, 12, ERRCODE_NOT_SUPPORTED},
      {3, true, false, 13, 180},  {3, true, false, 0, ERRCODE_NOT_SUPPORTED},
      {4, true, false, 0, 128},   {4, true, true, 0, 129},    {4, true, false, 3, 30},
      {4, true, true, 12, 69},    {4, true, true, 4, ERRCODE_NOT_SUPPORTED},
      {4, true, false, 8, ERRCODE_NOT_SUPPORTED}, {4, true, false, 13, ERRCODE_NOT_SUPPORTED},
  };
  for (int version : {3, 4}) {
    auto& camera = AddCamera(Laser(version == 4 ? 0x1000 : 0));
    TestableUsbLaser laser;
    ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
    // The rows below hold for one version each, so a wrong version stops the test here instead of
    // failing in row after row.
    ASSERT_EQ(laser.Version(), version);
    std::vector<UsbItemRow> items;
    for (const Row& row : rows) {
      if (row.version == version) items.push_back(UsbItemRow{row.sensor, row.read, row.item, row.code});
    }
    // Camera reads ask for 52 bytes, which fits the helper's reply buffer of 64; a larger size
    // here needs a larger buffer there.
    ExpectItemCommands(laser, camera, items, 52);
    usb_.bus().Present().back()->Unplug();
  }
}

// --- debug mode and snaps -----------------------------------------------------------------------

TEST_F(UsbKindTest, DebugModeSwitchesTheFrameSizeAndBothModesFollowTheModel) {
  auto& camera = AddCamera(Laser(0, 0));
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  kelvo_test::LogRecorder log;
  // The second argument is the number of frame buffers for the rebuilt reader; it comes back as
  // the pool size checked below.
  ASSERT_EQ(laser.SetLaserDebugMode(true, 4, 0), 0);
  EXPECT_EQ(log.Count("Command: UsbLaserInterface::SetLaserDebugMode: True"), 1u);
  ASSERT_EQ(camera.CommandCount(54), 1u);
  EXPECT_THAT(camera.Commands().back().data, ElementsAre(1, 0));
  EXPECT_TRUE(camera.DebugMode());
  // One side has grown from 16384 bytes to 2048 + 16384 = 18432, since the images now travel in
  // front of the block.
  EXPECT_EQ(laser.GetInputImageSize(), kWidth * kHeight + 16384);
  // The reader rebuilt for the new frame size has the buffer count asked for.
  auto* session = static_cast<UsbCaptureSession*>(laser.Session());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->ChannelPoolSizeForTesting(), 4);

  // The stereo-only model has no debug mode: nothing is sent.
  auto& stereoOnly = AddCamera(Laser(0x1000));
  TestableUsbLaser model4;
  // The address is the device's index on the bus as 8 little-endian bytes. Index 0 is held by the
  // first object, which stays open, so the second camera has to be named as 1.
  const uint8_t index1[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(model4.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, reinterpret_cast<const char*>(index1)), 0);
  EXPECT_EQ(model4.SetLaserDebugMode(true, 4, 0), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(stereoOnly.CommandCount(54), 0u);

  // 16-bit samples: only the stereo-only model's 2-byte frames can carry
  // them (command 183 on this kind); the laser layout's 8-bit images cannot.
  EXPECT_EQ(laser.SetShortBayerMode(true), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(camera.CommandCount(183), 0u);
  ASSERT_EQ(model4.SetShortBayerMode(true), 0);
  ASSERT_EQ(stereoOnly.CommandCount(183), 1u);
  EXPECT_THAT(stereoOnly.Data(183).value_or(Bytes{}), ElementsAre(1, 0));
}

// The switch under a running stream rebuilds the reader for the new frame
// size; it must read again, in the new layout.
TEST_F(UsbKindTest, DebugModeSwitchUnderARunningStreamKeepsItRunning) {
  auto& camera = AddCamera(Laser(0, 0));
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  // The stream starts in the block-only layout, so frames of 32800 bytes may already be queued
  // when the switch below comes.
  ASSERT_EQ(laser.EnableStream(true), 0);
  ASSERT_EQ(laser.SetLaserDebugMode(true, 8, 0), 0);
  EXPECT_TRUE(laser.Streaming());
  Bytes left(kWidth * kHeight), right(kWidth * kHeight), block(kBlock);
  // After the switch a frame is 36896 bytes with images in front, so all three destinations are
  // given.
  FrameImages out{left.data(), right.data(), block.data()};
  int stamp = 0;
  // A frame read before the switch may still be waiting: it is refused.
  int result = ERRCODE_BUFFER_SIZE;
  // Each stale frame costs one try. Four tries bound the loop, and any result other than the size
  // error, success included, ends it at once.
  for (int i = 0; i < 4 && result == ERRCODE_BUFFER_SIZE; ++i) result = laser.GrabImage(&out, &stamp, nullptr, 5000);
  ASSERT_EQ(result, 0);
  EXPECT_EQ(LoadLe32(block.data() + 32768), static_cast<uint32_t>(stamp));
  // The content of a simulated frame follows from its size and stamp, so the frame that was sent
  // can be made again from the stamp GrabImage returned. Its last 32800 bytes are the laser block.
  const Bytes sent = kelvo_test::MakeUsbFrame(kWidth * kHeight + 16384, static_cast<uint32_t>(stamp));
  EXPECT_EQ(block, Bytes(sent.end() - kBlock, sent.end()));
  ASSERT_EQ(laser.EnableStream(false), 0);
  EXPECT_FALSE(camera.IsCapturing());
}

// A pool of no frames: refused before anything is sent, so the device keeps
// its layout and the stream its reader, and grabs go on.
TEST_F(UsbKindTest, DebugModeWithNoBuffersIsRefusedAndTheStreamGoesOn) {
  auto& camera = AddCamera(Laser(0, 0));
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  ASSERT_EQ(laser.EnableStream(true), 0);
  EXPECT_EQ(laser.SetLaserDebugMode(true, 0, 0), ERRCODE_INVALIDARG);
  EXPECT_EQ(camera.CommandCount(54), 0u);
  EXPECT_FALSE(camera.DebugMode());
  EXPECT_TRUE(laser.Streaming());
  // The layout is still the block alone, so no image addresses are given; had the refused switch
  // changed it, this grab would fail.
  Bytes block(kBlock);
  FrameImages out;
  out.laser = block.data();
  int stamp = 0;
  EXPECT_EQ(laser.GrabImage(&out, &stamp, nullptr, 5000), 0);
  ASSERT_EQ(laser.EnableStream(false), 0);
}

TEST_F(UsbKindTest, SnapTriggersOneFrameWithTheLaserSnapCommand) {
  auto& camera = AddCamera(Laser(0, 0));
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  // Made after InitDevice, which sends 160 as well; the count of one below therefore belongs to
  // the snap.
  kelvo_test::LogRecorder log;
  Bytes block(kBlock);
  FrameImages out;
  out.laser = block.data();
  int stamp = 0;
  ASSERT_EQ(laser.SnapImage(&out, &stamp, nullptr, 3000), 0);
  const auto commands = camera.Commands();
  // Guards the subtractions below: the size is unsigned, and with fewer than three commands the
  // index would wrap around.
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[commands.size() - 3].code, 160);
  EXPECT_EQ(commands[commands.size() - 2].code, 181);
  // The trigger goes last, after 160 and 181 have prepared the device. It is also a command whose
  // acknowledgement is not awaited, and the one that is left out of the log here.
  EXPECT_EQ(commands.back().code, 53);
  EXPECT_THAT(commands.back().payload, ElementsAre(1, 0, 0, 0));
  EXPECT_EQ(log.Count("CommandType: 53"), 0u);
  EXPECT_EQ(log.Count("CommandType: 160"), 1u);
  // The stream was never enabled, so the single frame sent is the one this snap asked for.
  EXPECT_EQ(camera.FramesSent(), 1u);
  EXPECT_EQ(LoadLe32(block.data() + 32768), static_cast<uint32_t>(stamp));
}

// The stereo-only model reports debug mode off: its pushed frames still hold
// both images, each in its own place.
TEST_F(UsbKindTest, TheStereoOnlyModelPushesBothImages) {
  auto& camera = AddCamera(Laser(0x1000, 0));
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  ASSERT_EQ(laser.Version(), 4);
  HostEvents host;
  // Lets the callback hand each frame buffer back after copying it. It is set before registration,
  // as the reading thread uses it from the first event on.
  host.camera = &laser;
  ASSERT_EQ(laser.RegisterEventCallback(true, &HostEvents::Callback, &host), 0);
  ASSERT_EQ(laser.EnableStream(true), 0);
  ASSERT_TRUE(host.WaitFor([&] { return !host.frames.empty(); }));
  // Stopped before the mutex is taken: the callback locks the same mutex on the reading thread, so
  // stopping the stream with it held could leave both waiting for each other.
  ASSERT_EQ(laser.EnableStream(false), 0);
  std::lock_guard<std::mutex> lock(host.mutex);
  const HostEvents::Frame& frame = host.frames.front();
  EXPECT_TRUE(frame.images);
  // One byte per pixel for two images, 2 * 64 * 32 = 4096, with no laser block behind them on this
  // model.
  ASSERT_EQ(frame.bytes.size(), 2u * kWidth * kHeight);
  // The reference: the frame the device sent, through a processor of this layout.
  auto processor = CreateStereoImgProcessor(kWidth, kHeight, OUTPUT_GRAY, REORDER_ALTERNATE_WIDE, PIXEL_YUYV);
  ASSERT_NE(processor, nullptr);
  bool matched = false;
  // Which of the sent frames was pushed first is not assumed: every stamp from 1 up to the number
  // sent is converted and compared until one matches.
  for (uint32_t stamp = 1; stamp <= camera.FramesSent() && !matched; ++stamp) {
    const Bytes sent = kelvo_test::MakeUsbFrame(camera.ImageBytes(), stamp);
    Bytes left(kWidth * kHeight), right(kWidth * kHeight);
    const StereoImagePtrs out{left.data(), right.data()};
    ASSERT_EQ(processor->Process(sent.data(), sent.size(), &out), 0);
    // Joined in the order in which the host gets them, so swapped images, or images from two
    // different frames, would not match.
    left.insert(left.end(), right.begin(), right.end());
    matched = left == frame.bytes;
  }
  EXPECT_TRUE(matched) << "left image, then right image, of one frame sent";
}

// A callback the host registered before the device was open (after a
// listing, whose session has no reader to take it) reaches the device's reader.
TEST_F(UsbKindTest, ACallbackRegisteredBeforeOpeningGetsTheFrames) {
  AddCamera(Laser(0, 0));
  TestableUsbLaser laser;
  // Room for one device: a header of 4 bytes, whose first byte is the count, and an entry of 76
  // bytes.
  Bytes list(4 + 76, 0);
  ASSERT_EQ(laser.EnumDevices(list.data()), 0);
  HostEvents host;
  host.camera = &laser;
  ASSERT_EQ(laser.RegisterEventCallback(true, &HostEvents::Callback, &host), 0);
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  ASSERT_EQ(laser.EnableStream(true), 0);
  // Two frames rather than one, so that delivery is seen to go on after the first callback.
  EXPECT_TRUE(host.WaitFor([&] { return host.frames.size() >= 2; }, 5));
  ASSERT_EQ(laser.EnableStream(false), 0);
}

// Inside the host's callback, on the reading thread: every operation that
// would stop or replace the session is refused with ERRCODE_DEVICE_BUSY and
// sends nothing (the stream's own thread cannot stop itself); the region
// mode and a command that leaves the stream alone go ahead, and delivery
// goes on.
TEST_F(UsbKindTest, TheCallbackMayNotStopItsReaderAndDeliveryGoesOn) {
  auto& camera = AddCamera(Laser(0, 1));
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  const uint16_t value = 1;
  char reply[64] = {};
  double q[16] = {};
  Bytes list(4 + 76, 0);
  struct Call {
    const char* what;
    std::function<int()> call;
    int want;
  };
  // Calls that want 0 are those that leave the session in place; of these SetTimer sends a
  // command, 29, and SetImageRoiMode sends none. The lambdas hold references to the locals above,
  // which therefore have to outlive the stream.
  const std::vector<Call> calls = {
      {"InitDevice", [&] { return laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr); }, ERRCODE_DEVICE_BUSY},
      {"EnableStream off", [&] { return laser.EnableStream(false); }, ERRCODE_DEVICE_BUSY},
      {"EnableStream on", [&] { return laser.EnableStream(true); }, ERRCODE_DEVICE_BUSY},
      {"SetCamera", [&] { return laser.SetCamera(32, &value, 2); }, ERRCODE_DEVICE_BUSY},
      {"ReadSensor", [&] { return laser.ReadSensor(1, 0, reply, 2); }, ERRCODE_DEVICE_BUSY},
      {"ReadQMatrix", [&] { return laser.ReadQMatrix(q); }, ERRCODE_DEVICE_BUSY},
      {"SetHardwareROI", [&] { return laser.SetHardwareROI(0, 0, 0, 0, kWidth, kHeight); }, ERRCODE_DEVICE_BUSY},
      {"ResetValidROI", [&] { return laser.ResetValidROI(0, 0, 0, 0, kWidth, kHeight); }, ERRCODE_DEVICE_BUSY},
      {"SetLaserDebugMode", [&] { return laser.SetLaserDebugMode(false, 4, 0); }, ERRCODE_DEVICE_BUSY},
      {"EnumDevices", [&] { return laser.EnumDevices(list.data()); }, ERRCODE_DEVICE_BUSY},
      {"RegisterEventCallback off", [&] { return laser.RegisterEventCallback(false, nullptr, nullptr); },
       ERRCODE_DEVICE_BUSY},
      {"SetImageRoiMode", [&] { return laser.SetImageRoiMode(false); }, 0},
      {"SetTimer", [&] { return laser.SetTimer(); }, 0},
  };
  HostEvents host;
  host.camera = &laser;
  std::vector<int> results;  // host.mutex
  std::atomic<bool> called{false};
  // Installed before the callback is registered, since the reading thread reads it without a lock.
  // The exchange lets the table run on the first frame alone; later frames are just recorded.
  host.onEvent = [&](KelvoEvent_t event) {
    if (event != EVENT_FRAME || called.exchange(true)) return;
    std::vector<int> got;
    // Called with no lock held, so an operation that needs the host's mutex or waits for a thread
    // holding it is not blocked by the test itself.
    for (const Call& call : calls) got.push_back(call.call());
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      // Handed over in one step under the mutex, so the waiting thread sees either no results or
      // the full set.
      results = got;
    }
    // The callback notified before it called onEvent, so the results need a notification of their
    // own; without it the waiter would sleep on until a later event.
    host.changed.notify_all();
  };
  ASSERT_EQ(laser.RegisterEventCallback(true, &HostEvents::Callback, &host), 0);
  ASSERT_EQ(laser.EnableStream(true), 0);
  const size_t before = camera.Commands().size();
  if (!host.WaitFor([&] { return results.size() == calls.size(); })) {
    ADD_FAILURE() << "an operation called from inside the callback did not return";
    std::abort();  // the reading thread is stuck inside this test's objects
  }
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(results[i], calls[i].want) << calls[i].what;
  }
  const std::vector<uint16_t> codes = Codes(camera);
  EXPECT_THAT(std::vector<uint16_t>(codes.begin() + static_cast<long>(before), codes.end()), ElementsAre(29))
      << "only the command that leaves the stream alone was sent";
  // The refused SetLaserDebugMode(false) must not have changed the object's own flag either.
  EXPECT_TRUE(laser.DebugMode());
  EXPECT_TRUE(laser.Streaming());
  EXPECT_TRUE(camera.IsCapturing());
  size_t frames = 0;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    // Counted after the refused calls, so the three further frames awaited below were delivered
    // after them.
    frames = host.frames.size();
  }
  EXPECT_TRUE(host.WaitFor([&] { return host.frames.size() >= frames + 3; })) << "delivery ended";
  ASSERT_EQ(laser.EnableStream(false), 0);
  EXPECT_FALSE(camera.IsCapturing());
}

// --- the device list -----------------------------------------------------------------------------

TEST_F(UsbKindTest, EnumDevicesListsTheMatchingDevicesWithTheirBlocks) {
  SimUsbCameraConfig first = Laser(0x1234);
  first.serialId = {1, 2, 3, 4, 5, 6, 7, 8};
  first.infoWordA = 0x0A0A;
  first.infoWordB = 0x0B0B;
  first.leftX = 2;
  first.leftY = 3;
  first.rightX = 5;
  first.rightY = 6;
  // The reference stays valid while more cameras are added: the fixture's vector holds pointers,
  // and growing it moves those and not the cameras.
  auto& camera0 = AddCamera(first);
  kelvo_test::SimUsbDevice::Config other;
  other.productId = 0x1234;
  usb_.bus().Add(other);  // index 1: not a laser device of this library
  SimUsbCameraConfig second = Laser(0x2000);
  second.serialId = {9, 9, 9, 9, 9, 9, 9, 9};
  second.editInfoBlock = [](Bytes& block) { StoreLe16(block.data() + 22, 40); };  // left width 40
  auto& camera2 = AddCamera(second);

  TestableUsbLaser laser;
  // Room for three entries, one more than the matching devices, and filled with 0xEE so that every
  // byte the listing leaves alone can be told from one it wrote.
  std::vector<uint8_t> list(4 + 76 * 3, 0xEE);
  ASSERT_EQ(laser.EnumDevices(list.data()), 0);
  EXPECT_EQ(list[0], 2);
  EXPECT_THAT(Bytes(list.begin() + 1, list.begin() + 4), ElementsAre(0xEE, 0xEE, 0xEE));
  const uint8_t* e0 = list.data() + 4;
  const uint8_t* e1 = list.data() + 80;
  // An entry has the hardware version in bytes 0 to 3, the bus index in byte 4 and the serial in
  // bytes 5 to 12. From byte 40 on come nine little-endian 32-bit fields, ending at 40 + 9 * 4 =
  // 76.
  EXPECT_EQ(LoadLe32(e0 + 0), 0x1234u);
  EXPECT_EQ(e0[4], 0);
  EXPECT_THAT(Bytes(e0 + 5, e0 + 13), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  EXPECT_EQ(Bytes(e0 + 13, e0 + 40), Bytes(27, 0xEE)) << "bytes 13 to 39 stay the host's";
  // In order: layout version, the two information words, left x and y, right x and y, width and
  // height. Hardware 0x1234 gives layout version 4.
  const uint32_t fields0[] = {4, 0x0A0A, 0x0B0B, 2, 3, 5, 6, kWidth, kHeight};
  for (size_t i = 0; i < std::size(fields0); ++i) EXPECT_EQ(LoadLe32(e0 + 40 + 4 * i), fields0[i]) << i;
  // The index counts devices on the bus and not entries of the list: the foreign device keeps
  // index 1, so the second entry says 2.
  EXPECT_EQ(e1[4], 2);
  EXPECT_EQ(LoadLe32(e1 + 0), 0x2000u);
  EXPECT_EQ(LoadLe32(e1 + 40), 3u);
  // Byte 68 is field 7 of the nine, 40 + 4 * 7.
  EXPECT_EQ(LoadLe32(e1 + 68), 40u) << "the width of the left region";
  EXPECT_THAT(Bytes(e1 + 5, e1 + 13), ElementsAre(9, 9, 9, 9, 9, 9, 9, 9));
  EXPECT_EQ(list[4 + 76 * 2], 0xEE) << "no third entry";
  for (auto* camera : {&camera0, &camera2}) {
    // Listing opens each matching device in turn, sends it these five commands, the serial read 14
    // last, and closes it before it returns.
    EXPECT_THAT(Codes(*camera), ElementsAre(17, 181, 173, 172, 14));
    EXPECT_FALSE(camera->device().Claimed()) << "closed again";
  }

  // The listed index opens that device.
  uint8_t address[8] = {};
  StoreLe64(address, e1[4]);
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, reinterpret_cast<const char*>(address)), 0);
  EXPECT_EQ(laser.Version(), 3);
  EXPECT_TRUE(camera2.device().Claimed());
  // An open device object does not list again.
  EXPECT_EQ(laser.EnumDevices(list.data()), ERRCODE_EXCEPTION);
}

TEST_F(UsbKindTest, ASerialReadFailureEndsTheListing) {
  AddCamera(Laser());
  auto& second = AddCamera(Laser());
  // The camera never answers the serial read, and with the wait limit at 0 that read fails at once
  // instead of running out its timeout.
  second.SetAnswer(14, SimUsbAnswer::kSilent);
  second.device().SetInWaitLimitMs(0);
  kelvo_test::LogRecorder log;
  TestableUsbLaser laser;
  std::vector<uint8_t> list(4 + 76 * 2, 0);
  EXPECT_EQ(laser.EnumDevices(list.data()), ERRCODE_USB_READ_ERROR);
  EXPECT_EQ(list[0], 2) << "the failing device is counted";
  EXPECT_EQ(log.Count("send COMMAND_READ_SERIALID error"), 1u);
  EXPECT_EQ(log.Count("Internal: EnumUSBDevcie() Failed "), 1u);
}

// --- calibration block ---------------------------------------------------------------------------

TEST_F(UsbKindTest, TheLaserDeviceKeepsQInFixedPointAndTheStereoCameraInDoubles) {
  // Every value is a sum of powers of two, for example 0.0166015625 = 17 / 1024, chosen so that
  // the way through fixed point and back can be compared without rounding error.
  const double q[16] = {1, 0, 0, -320.5, 0, 1, 0, -240.25, 0, 0, 0, 700.125, 0, 0, 0.0166015625, 0};
  auto& laserCamera = AddCamera(Laser());
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  ASSERT_EQ(laser.WriteQMatrix(q), 0);
  const auto stored = laserCamera.Data(7);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 192u);
  for (int i = 0; i < 16; ++i) {
    // The index is split by rows: element 11 is row 2, column 3, the 700.125. Position is passed
    // along with the value, and each element takes 4 bytes, so the matrix fills the first 64 of
    // the 192.
    EXPECT_EQ(static_cast<int32_t>(LoadLe32(stored->data() + 4 * i)), QElementToFixedPoint(i / 4, i % 4, q[i])) << i;
  }
  double back[16] = {};
  ASSERT_EQ(laser.ReadQMatrix(back), 0);
  for (int i = 0; i < 16; ++i) EXPECT_DOUBLE_EQ(back[i], q[i]) << i;
  // The read: acknowledgement, 192 bytes, acknowledgement; nothing left over.
  const auto reads = laserCamera.Commands();
  EXPECT_EQ(reads.back().code, 8);
  // Lengths are counted in 16-bit words: 96 * 2 = 192 bytes.
  EXPECT_EQ(reads.back().lengthWords, 96);
  EXPECT_EQ(laserCamera.device().QueuedInBytes(0x81), 0u);

  SimUsbCameraConfig stereoConfig;
  auto& stereoCamera = AddCamera(stereoConfig);
  TestableUsb stereo;
  const uint8_t index1[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(stereo.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, reinterpret_cast<const char*>(index1)), 0);
  ASSERT_EQ(stereo.WriteQMatrix(q), 0);
  // As doubles the 16 elements take 128 bytes; the block is still 192 long, the same size as on
  // the laser device.
  EXPECT_EQ(stereoCamera.Data(7), Kelvo::sim::LeDoubles(std::span<const double>(q, 16), 192));
  double stereoBack[16] = {};
  ASSERT_EQ(stereo.ReadQMatrix(stereoBack), 0);
  EXPECT_TRUE(std::equal(std::begin(q), std::end(q), std::begin(stereoBack)));
  const Kelvo::sim::CalibrationSample s = Kelvo::sim::MakeCalibrationSample();
  ASSERT_EQ(stereo.WriteCalibrateParam(&s.left, &s.right, &s.rt), 0);
  CamIntrinsic left, right;
  StereoExtrinsic rt;
  ASSERT_EQ(stereo.ReadCalibrateParam(&left, &right, &rt), 0);
  // The largest difference between any two elements; 0.0 means that the doubles came back exactly
  // as they were written.
  EXPECT_EQ(cv::norm(left.distCoeffs, s.left.distCoeffs, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(rt.T, s.rt.T, cv::NORM_INF), 0.0);
}

// The USB session reads exactly the bytes asked for: a reply that ends early
// is a failed read, never a shorter block taken for the whole.
TEST_F(UsbKindTest, AShortCalibrationReplyIsAFailure) {
  auto& camera = AddCamera(Laser());
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  // The second read on the control endpoint from now on is the data reply.
  camera.device().FailIn(0x81, 1, kelvo_test::SimUsbDevice::InFault::kShort, 100);
  double back[16];
  std::fill(std::begin(back), std::end(back), -1.0);
  EXPECT_EQ(laser.ReadQMatrix(back), ERRCODE_USB_READ_ERROR);
  // The caller's array is written once the whole block has arrived, so the fill value survives the
  // failed read.
  EXPECT_EQ(back[0], -1.0);
}

}  // namespace
}  // namespace Kelvo
