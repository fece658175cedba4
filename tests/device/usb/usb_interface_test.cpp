// UsbInterface over the fake USB bus with a simulated USB stereo camera: word
// doubling, the acknowledgement waits, the item maps as the camera receives
// them, sensor detection, the stream sequences, and the events a host
// callback receives around commands.
#include "device/usb/usb_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo_errors.h"
#include "libCapture/usb/usb_device.h"
#include "tests/device/usb/usb_kind_fixture.h"
#include "tests/support/log_recorder.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using kelvo_test::SimUsbAnswer;
using kelvo_test::SimUsbCameraConfig;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr int kWidth = 64;
constexpr int kHeight = 32;

// --- word doubling ---------------------------------------------------------------------

TEST(PackWordsForUsb, EachWordIsSentTwice) {
  struct Row {
    Bytes in;
    Bytes out;
  };
  const Row rows[] = {
      {{0x03, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00},
       {0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x12, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0xAB, 0xCD}, {0xAB, 0xCD, 0xAB, 0xCD}},
      // An odd last byte is a word of its own, its high byte zero.
      {{0x01, 0x02, 0x03}, {0x01, 0x02, 0x01, 0x02, 0x03, 0x00, 0x03, 0x00}},
      {{}, {}},
  };
  for (const Row& row : rows) {
    // Exactly sized input: reading past it would show under ASan.
    std::unique_ptr<uint8_t[]> src(new uint8_t[row.in.size() + 1]);
    if (!row.in.empty()) std::memcpy(src.get(), row.in.data(), row.in.size());
    Bytes dst(row.out.size() + 4, 0xEE);
    int len = static_cast<int>(row.in.size());
    ASSERT_EQ(PackWordsForUsb(reinterpret_cast<const uint16_t*>(src.get()), &len, dst.data()), 0);
    EXPECT_EQ(len, static_cast<int>(row.out.size()));
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + len), row.out);
    EXPECT_EQ(dst[row.out.size()], 0xEE) << "nothing written past the doubled bytes";
  }
}

TEST_F(UsbKindTest, SendDataDoublesTheStartCommandAndRefusesWhatTheBufferCannotHold) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  const size_t before = camera.device().Outs().size();
  ASSERT_EQ(usb.EnableStream(true), 0);
  const auto outs = camera.device().Outs();
  ASSERT_GT(outs.size(), before);
  EXPECT_EQ(outs[before].bytes, (Bytes{0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x12, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(outs[before].endpoint, 0x01);
  ASSERT_EQ(usb.EnableStream(false), 0);

  // 2048 source bytes fill the 4096-byte buffer; one word more does not fit.
  const Bytes big(UsbInterface::kMaxSendBytes + 2, 0x11);
  EXPECT_EQ(usb.Send(big.data(), UsbInterface::kMaxSendBytes), 0);
  EXPECT_EQ(camera.device().Outs().back().bytes.size(), 4096u);
  const size_t sent = camera.device().Outs().size();
  EXPECT_EQ(usb.Send(big.data(), UsbInterface::kMaxSendBytes + 2), ERRCODE_INVALIDARG);
  EXPECT_EQ(usb.Send(nullptr, 4), ERRCODE_POINTER);
  EXPECT_EQ(usb.Send(big.data(), -2), ERRCODE_INVALIDARG);
  EXPECT_EQ(camera.device().Outs().size(), sent);
}

// --- acknowledgements ----------------------------------------------------------------------

// How long each code's acknowledgement is awaited: 0 for none. The device
// never answers here and its reads end at once; the wait each read asked for
// is what the backend was given (never below the transport's 500 ms floor).
struct AckRow {
  uint16_t code;
  int waitMs;
};

template <typename Kind>
void ExpectAckWaits(kelvo_test::SimUsbCamera& camera, Kind& kind, const std::vector<AckRow>& rows) {
  camera.device().SetInWaitLimitMs(0);
  for (const AckRow& row : rows) {
    const size_t before = camera.device().Ins().size();
    const int result = kind.WaitCommandAck(row.code);
    const auto ins = camera.device().Ins();
    if (row.waitMs == 0) {
      EXPECT_EQ(result, 0) << "code " << row.code;
      EXPECT_EQ(ins.size(), before) << "code " << row.code << " reads nothing";
    } else {
      EXPECT_EQ(result, ERRCODE_USB_READ_ERROR) << "code " << row.code;
      ASSERT_EQ(ins.size(), before + 1) << "code " << row.code;
      EXPECT_EQ(ins.back().endpoint, 0x81);
      EXPECT_EQ(ins.back().length, 8);
      EXPECT_EQ(ins.back().timeoutMs, row.waitMs) << "code " << row.code;
    }
  }
  camera.device().SetInWaitLimitMs(-1);
}

TEST_F(UsbKindTest, StereoCameraAcknowledgementWaits) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  ExpectAckWaits(camera, usb,
                 {{5, 0}, {6, 0}, {31, 0}, {144, 0}, {172, 1000}, {17, 1000}, {53, 1000}, {196, 1000}, {182, 1000}});
}

// A transfer's request and its final acknowledgement carry one code: a
// request the camera acknowledges twice must not pass for a transfer that
// ended, when the camera never acknowledges its end.
TEST_F(UsbKindTest, ARequestAcknowledgedTwiceIsNotTakenForTheTransfersEnd) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  usb.SetSleepForTesting([](int) {});
  usb.SetWaitLimitForTesting(300);
  const std::vector<uint16_t> table(300, 0x1234);
  LscTable lsc{300, table.data()};
  const std::vector<uint16_t> item(350, 0x5678);
  struct Row {
    const char* what;
    uint16_t code;
    std::function<int()> call;
  };
  const Row rows[] = {
      {"lens-shading table", 184, [&] { return usb.DownloadLscTable(&lsc, &lsc); }},
      {"flash item of 700 bytes", 154, [&] { return usb.SetCamera(36, item.data(), 700); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    camera.SetAnswer(row.code, SimUsbAnswer::kRequestAckedTwice);
    EXPECT_EQ(row.call(), ERRCODE_USB_READ_ERROR);  // the USB kinds' missing acknowledgement
    camera.SetAnswer(row.code, SimUsbAnswer::kAck);
    // Nothing of the transfer is left to answer the next command.
    EXPECT_EQ(usb.SetTimer(), 0);
  }
}

TEST_F(UsbKindTest, StereoCameraTransfersDropRepeatedRequestAcknowledgementsFromWhatIsIn) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  usb.SetSleepForTesting([](int) {});
  TransferData data;
  ExpectTransfersDropRepeatsFromWhatIsIn(camera, data.SharedRows(usb), true);
}

TEST_F(UsbKindTest, LaserDeviceTransfersDropRepeatedRequestAcknowledgementsFromWhatIsIn) {
  SimUsbCameraConfig config;
  config.laser = true;
  auto& camera = AddCamera(config);
  TestableUsbLaser laser;
  ASSERT_EQ(laser.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), 0);
  laser.SetSleepForTesting([](int) {});
  TransferData data;
  std::vector<TransferRow> rows = data.SharedRows(laser);
  rows.push_back(data.PageWriteRow(laser));
  ExpectTransfersDropRepeatsFromWhatIsIn(camera, rows, true);
}

TEST_F(UsbKindTest, AnAcknowledgementOfAnotherCodeIsSkippedAndLogged) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  kelvo_test::LogRecorder log;
  camera.device().QueueIn(0x81, Bytes{99, 7, 0, 0, 0, 0, 0, 0});
  camera.device().QueueIn(0x81, Bytes{29, 0x5A, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(usb.WaitCommandAck(29), 0);
  EXPECT_EQ(log.Count("Ack (Error Match) : 99, 7"), 1u);
}

// --- item maps, as the camera receives them --------------------------------------------------

TEST_F(UsbKindTest, StereoCameraItemsReachTheCameraAsTheirCommands) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  ExpectItemCommands(usb, camera, {
      {false, false, 32, 64},  {false, false, 33, 66},   {false, false, 34, 68},
      {false, false, 36, 154}, {false, true, 36, 155},   {false, false, 41, 152},
      {false, false, 43, 156}, {false, true, 43, 157},   {false, false, 45, 170},
      {false, true, 45, 171},  {false, false, 2, ERRCODE_NOT_SUPPORTED},
      // Mapped, but refused by this kind before anything is sent.
      {false, false, 37, ERRCODE_NOT_SUPPORTED}, {false, false, 40, ERRCODE_NOT_SUPPORTED},
      {false, true, 40, ERRCODE_NOT_SUPPORTED},
      {true, false, 0, 128},   {true, true, 0, 129},     {true, false, 3, 30},
      {true, false, 4, 136},   {true, true, 4, ERRCODE_NOT_SUPPORTED},
      {true, false, 6, ERRCODE_NOT_SUPPORTED}, {true, true, 6, ERRCODE_NOT_SUPPORTED},
      {true, false, 12, 68},   {true, true, 12, 69},     {true, false, 16, ERRCODE_NOT_SUPPORTED},
      {true, true, 11, ERRCODE_NOT_SUPPORTED},
  }, 2);
}

TEST_F(UsbKindTest, PayloadWordsOfTheUsbSwapCodesAreSwapped) {
  TestableUsb usb;
  const uint8_t payload[2] = {0x01, 0x02};
  uint8_t packet[12] = {};
  for (uint16_t code : {9, 12, 15, 16, 5}) {
    ASSERT_EQ(usb.BuildCommandPacket(code, 0, 2, payload, packet, sizeof(packet)), 12);
    EXPECT_THAT(Bytes(packet + 10, packet + 12), ElementsAre(0x02, 0x01)) << "code " << code;
  }
  for (uint16_t code : {21, 22, 7, 13}) {
    ASSERT_EQ(usb.BuildCommandPacket(code, 0, 2, payload, packet, sizeof(packet)), 12);
    EXPECT_THAT(Bytes(packet + 10, packet + 12), ElementsAre(0x01, 0x02)) << "code " << code;
  }
}

// --- opening and detection ------------------------------------------------------------------

TEST_F(UsbKindTest, SensorTypeDetectionSetsTheVersionAndTheFrameSize) {
  struct Row {
    char sensor;
    int result;
    int version;
    int imageBytes;
    const char* log;
  };
  const Row rows[] = {
      {'C', 0, 1, kWidth * kHeight * 2, "Internal: Device SensorType: Color"},
      {'M', 0, 2, kWidth * kHeight, "Internal: Device SensorType: Gray"},
      {'X', ERRCODE_UNEXPECTED, 8, 0, "Internal: Device SensorType Error: X"},
  };
  for (const Row& row : rows) {
    SimUsbCameraConfig config;
    config.sensorType = row.sensor;
    auto& camera = AddCamera(config);
    kelvo_test::LogRecorder log;
    TestableUsb usb;
    EXPECT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 8, nullptr), row.result) << row.sensor;
    EXPECT_EQ(usb.Version(), row.version) << row.sensor;
    EXPECT_EQ(log.Count(row.log), 1u) << row.sensor;
    // The read of the product block is traced as the host's own read is.
    const auto traces = log.Matching("Command: ReadProductID( CMD_2, Len_32)");
    ASSERT_EQ(traces.size(), 1u) << row.sensor;
    EXPECT_EQ(traces[0].level, 4);
    // Stopped first, then the product block asked for: 32 bytes.
    const auto commands = camera.Commands();
    ASSERT_GE(commands.size(), 4u);
    EXPECT_THAT(Codes(camera), ::testing::ElementsAre(17, 160, 181, 14));
    EXPECT_EQ(commands[3].lengthWords, 16);
    if (row.result == 0) {
      ASSERT_EQ(usb.EnableStream(true), 0);
      ASSERT_TRUE(camera.WaitForFramesSent(1, 10000));
      FrameImages out;
      std::vector<uint8_t> left(kWidth * kHeight), right(kWidth * kHeight);
      out.left = left.data();
      out.right = right.data();
      int stamp = 0;
      EXPECT_EQ(usb.GrabImage(&out, &stamp, nullptr, 5000), 0) << row.sensor;
      EXPECT_EQ(camera.ImageBytes(), row.imageBytes);
      const auto ins = camera.device().Ins();
      int frameBytes = 0;
      for (const auto& in : ins) {
        if (in.endpoint == 0x86) frameBytes += in.length;
      }
      EXPECT_EQ(frameBytes % (2 * row.imageBytes + 32), 0) << "whole frames of 2n + 32 bytes";
      ASSERT_EQ(usb.EnableStream(false), 0);
    }
    usb_.bus().Present().back()->Unplug();
  }
}

// The host's geometry meets the detected layout only after detection: a
// size the colour layout cannot tile is reported, not left to an empty stream.
TEST_F(UsbKindTest, AGeometryTheDetectedLayoutCannotTakeIsReported) {
  AddCamera({});
  TestableUsb usb;
  EXPECT_EQ(usb.InitDevice(kWidth + 8, kHeight, OUTPUT_GRAY, 8, nullptr), ERRCODE_INVALIDARG);
  EXPECT_EQ(usb.Version(), 1);
}

TEST_F(UsbKindTest, AnUnknownVersionOpensNothingAndSizesBeforeDetectionAreZero) {
  auto& camera = AddCamera({});
  kelvo_test::LogRecorder log;
  TestableUsb usb;
  EXPECT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 3, nullptr), ERRCODE_INVALIDARG);
  EXPECT_EQ(log.Count("InitDevice Failed, HardwareVersion Error"), 1u);
  EXPECT_EQ(camera.device().Opens(), 0);
  EXPECT_EQ(usb.GetInputImageSize(), 0);
  EXPECT_EQ(log.Count("Internal: Usb GetInputImageSize() Error Type"), 1u);
}

TEST_F(UsbKindTest, AnAddressSelectsTheDeviceByItsIndex) {
  AddCamera({});
  auto& second = AddCamera({});
  TestableUsb usb;
  const uint8_t index1[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, reinterpret_cast<const char*>(index1)), 0);
  EXPECT_EQ(second.device().Opens(), 1);
  EXPECT_EQ(cameras_[0]->device().Opens(), 0);

  TestableUsb far;
  const uint8_t index256[8] = {0, 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(far.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, reinterpret_cast<const char*>(index256)),
            ERRCODE_INVALIDARG);
  TestableUsb absent;
  const uint8_t index5[8] = {5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(absent.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, reinterpret_cast<const char*>(index5)),
            ERRCODE_USB_OPEN_FAIL);
}

TEST_F(UsbKindTest, UsbDeviceInfoWritesEightBytesAndReportsFour) {
  auto& camera = AddCamera({});
  camera.device().SetControlReply({1, 2, 3, 4, 5, 6, 7, 8});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  uint8_t info[9];
  std::memset(info, 0xEE, sizeof(info));
  EXPECT_EQ(usb.GetUsbDeviceInfo(info, nullptr), ERRCODE_POINTER);
  int len = 0;
  ASSERT_EQ(usb.GetUsbDeviceInfo(info, &len), 0);
  EXPECT_EQ(len, 4);
  EXPECT_THAT(Bytes(info, info + 9), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 0xEE));
  EXPECT_EQ(usb.GetCaptureSession(), nullptr);
  EXPECT_EQ(usb.SetDestIpAddress("10.0.0.1"), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(usb.SetLocalIpAddress("10.0.0.1"), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(usb.SetFrameRequestCounts(1, 1), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(usb.SetTimeStampMode(true), 0);
}

// --- stream ---------------------------------------------------------------------------------

TEST_F(UsbKindTest, StreamOffSendsItsSequenceAndStopsAtTheFirstMissingAcknowledgement) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  ASSERT_EQ(usb.EnableStream(true), 0);
  const size_t before = camera.Commands().size();
  const size_t haltsBefore = camera.device().ClearHalts().size();
  ASSERT_EQ(usb.EnableStream(false), 0);
  std::vector<uint16_t> codes = Codes(camera);
  EXPECT_THAT(std::vector<uint16_t>(codes.begin() + static_cast<long>(before), codes.end()),
              ElementsAre(17, 160, 181));
  const auto halts = camera.device().ClearHalts();
  EXPECT_THAT(std::vector<uint8_t>(halts.begin() + static_cast<long>(haltsBefore), halts.end()),
              ElementsAre(0x86, 0x81));

  // 17 acknowledged, 160 not: its failure comes back and 181 is not sent.
  ASSERT_EQ(usb.EnableStream(true), 0);
  camera.SetAnswer(160, SimUsbAnswer::kSilent);
  camera.device().SetInWaitLimitMs(0);
  const size_t second = camera.Commands().size();
  EXPECT_EQ(usb.EnableStream(false), ERRCODE_USB_READ_ERROR);
  codes = Codes(camera);
  EXPECT_THAT(std::vector<uint16_t>(codes.begin() + static_cast<long>(second), codes.end()), ElementsAre(17, 160));
  EXPECT_FALSE(usb.Streaming());
}

TEST_F(UsbKindTest, ShortBayerModeSwitchesTheProcessorOnlyWhenTheCameraTookIt) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  kelvo_test::LogRecorder log;
  ASSERT_EQ(usb.SetShortBayerMode(true), 0);
  EXPECT_EQ(log.Count("Command: SetShortBayerMode: True"), 1u);
  ASSERT_EQ(camera.CommandCount(152), 1u);
  EXPECT_THAT(camera.Data(152).value_or(Bytes{}), ElementsAre(1, 0));

  // Refused by the camera: reported, and frames stay as they were converted.
  camera.SetAnswer(152, SimUsbAnswer::kSilent);
  camera.device().SetInWaitLimitMs(0);
  EXPECT_EQ(usb.SetShortBayerMode(false), ERRCODE_USB_READ_ERROR);

  // A gray camera's frames cannot carry 16-bit samples: nothing is sent.
  SimUsbCameraConfig gray;
  gray.sensorType = 'M';
  auto& grayCamera = AddCamera(gray);
  TestableUsb grayUsb;
  const uint8_t index1[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(grayUsb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 2, reinterpret_cast<const char*>(index1)), 0);
  EXPECT_EQ(grayUsb.SetShortBayerMode(true), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(grayCamera.CommandCount(152), 0u);
}

// A region change under a running stream rebuilds the reader: it must run
// again, or the library reports the stream on while nothing reads it.
TEST_F(UsbKindTest, TheReaderRunsAgainAfterARegionChangeUnderARunningStream) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  ASSERT_EQ(usb.EnableStream(true), 0);
  ASSERT_EQ(usb.SetHardwareROI(0, 0, 0, 0, kWidth, kHeight), 0);
  EXPECT_TRUE(usb.Streaming());
  std::vector<uint8_t> left(kWidth * kHeight), right(kWidth * kHeight);
  FrameImages out;
  out.left = left.data();
  out.right = right.data();
  const uint32_t sent = camera.FramesSent();
  EXPECT_EQ(usb.GrabImage(&out, nullptr, nullptr, 5000), 0);
  EXPECT_GT(camera.FramesSent(), sent);
  ASSERT_EQ(usb.EnableStream(false), 0);
}

// A host callback that answers EVENT_STOPPED with a command of the same
// device: stopping happens with the command mutex held, so the event must not
// reach the host until that mutex is released. It is still the callback:
// opening the device again is refused there.
TEST_F(UsbKindTest, AHostCommandFromTheStoppedEventDoesNotDeadlock) {
  auto& camera = AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  HostEvents host;
  std::vector<int> nested;
  host.camera = &usb;
  host.onEvent = [&](KelvoEvent_t event) {
    if (event != EVENT_STOPPED) return;
    const uint16_t value = 7;
    nested.push_back(usb.SetCamera(32, &value, 2));
    nested.push_back(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr));
  };
  ASSERT_EQ(usb.RegisterEventCallback(true, &HostEvents::Callback, &host), 0);
  ASSERT_EQ(usb.EnableStream(true), 0);
  ASSERT_TRUE(host.WaitFor([&] { return !host.events.empty(); }));

  auto stopped = std::async(std::launch::async, [&] { return usb.EnableStream(false); });
  if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "EnableStream(false) deadlocked in the host's EVENT_STOPPED callback";
    std::abort();
  }
  EXPECT_EQ(stopped.get(), 0);
  // Delivered before EnableStream returned, and the nested command went out.
  EXPECT_EQ(host.Count(EVENT_STOPPED), 1u);
  EXPECT_THAT(nested, ElementsAre(0, ERRCODE_DEVICE_BUSY));
  EXPECT_EQ(camera.CommandCount(64), 1u);
  std::lock_guard<std::mutex> lock(host.mutex);
  EXPECT_EQ(host.events.front(), EVENT_STARTED);
}

// A command under a running stream pauses and resumes it: the host sees the
// stop before the start that follows it.
TEST_F(UsbKindTest, EventsOfACommandUnderARunningStreamKeepTheirOrder) {
  AddCamera({});
  TestableUsb usb;
  ASSERT_EQ(usb.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 1, nullptr), 0);
  HostEvents host;
  host.camera = &usb;
  ASSERT_EQ(usb.RegisterEventCallback(true, &HostEvents::Callback, &host), 0);
  ASSERT_EQ(usb.EnableStream(true), 0);
  ASSERT_TRUE(host.WaitFor([&] { return host.frames.size() >= 1; }));
  const uint16_t value = 1;
  ASSERT_EQ(usb.SetCamera(32, &value, 2), 0);
  ASSERT_TRUE(host.WaitFor([&] {
    return std::count(host.events.begin(), host.events.end(), EVENT_STARTED) >= 2;
  }));
  ASSERT_EQ(usb.EnableStream(false), 0);
  std::vector<KelvoEvent_t> control;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    for (KelvoEvent_t event : host.events) {
      if (event != EVENT_FRAME) control.push_back(event);
    }
  }
  EXPECT_THAT(control, ElementsAre(EVENT_STARTED, EVENT_STOPPED, EVENT_STARTED, EVENT_STOPPED));
}

}  // namespace
}  // namespace Kelvo
