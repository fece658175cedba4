// UsbDevice over the fake USB bus: opening, enumeration, bulk transfers with
// their results, logs and pipe resets, and the information request.
#include "libCapture/usb/usb_device.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/support/log_recorder.h"
#include "tests/support/usb_info_request.h"

namespace Kelvo {
namespace {

using kelvo_test::LogRecorder;
using kelvo_test::ScopedFakeUsb;
using kelvo_test::SimUsbDevice;

// Puts simulated devices on a fake bus, drives a UsbDevice against them and checks both sides of
// each call: the code it returned, and what the simulated device recorded, such as claims, opens,
// transfers and cleared halts. Opening and bulk reads are table-driven, with one test body run
// over a list of case structs; the other tests are single scenarios. The fake bus is created
// before the UsbDevice, so C++ destroys the device first, while the bus still exists. Where a test
// looks at log lines, its recorder starts before the call under test, so the counts belong to that
// call.
constexpr int kPid = 0x00F1;
constexpr int kVid = 0x04B4;

// Ids that differ from kVid and kPid, so a search has to pass this device over.
SimUsbDevice::Config Other() {
  SimUsbDevice::Config config;
  config.vendorId = 0x1111;
  config.productId = 0x2222;
  return config;
}

// Keeps the default ids, which the search accepts, so a failure here comes from the open itself
// and not from an id mismatch.
SimUsbDevice::Config Refusing() {
  SimUsbDevice::Config config;
  config.refuseOpen = true;
  return config;
}

// --- Open --------------------------------------------------------------------------

struct OpenCase {
  // Becomes the suffix of the generated test name, so it must be unique within the suite and a
  // valid GoogleTest name, without spaces or dashes.
  const char* name;
  std::vector<SimUsbDevice::Config> devices;
  // Argument for Open: -1 searches by ids, 0 and up picks a position on the bus.
  int index;
  int result;
  int openedDevice;  // which device ends up open, or -1
  // Lines that must appear exactly once. Other lines are not checked, so an empty list does not
  // demand a silent log.
  std::vector<std::string> logged;
};

class UsbDeviceOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(UsbDeviceOpen, OpensTheRightDeviceOrFails) {
  const OpenCase& c = GetParam();
  ScopedFakeUsb usb;
  // Kept in bus order, so a position here is the same number as openedDevice.
  std::vector<std::shared_ptr<SimUsbDevice>> devices;
  for (const auto& config : c.devices) devices.push_back(usb.bus().Add(config));
  LogRecorder log;
  UsbDevice device(kPid, kVid);

  EXPECT_EQ(device.Open(c.index), c.result);

  for (size_t i = 0; i < devices.size(); ++i) {
    // Checks the losers as well as the winner: a device opened during a search must be released
    // again. With openedDevice at -1 the comparison is false for any i, so nothing may stay
    // claimed.
    EXPECT_EQ(devices[i]->Claimed(), static_cast<int>(i) == c.openedDevice) << "device " << i;
  }
  // The index is compared only after a successful open; the cases set no expectation for it after
  // a failure.
  if (c.openedDevice >= 0) {
    EXPECT_EQ(device.DeviceIndex(), c.openedDevice);
  }
  EXPECT_EQ(device.IsOpen(), c.openedDevice >= 0);
  for (const std::string& line : c.logged) EXPECT_EQ(log.Count(line), 1u) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbDeviceOpen,
    ::testing::Values(
        // Device 0 has other ids (opened and closed), device 1 will not open,
        // device 2 is the one searched for.
        OpenCase{"SearchSkipsOthersAndFailures", {Other(), Refusing(), SimUsbDevice::Config()}, -1, 0, 2,
                 {"Enum USB device 1 failed"}},
        OpenCase{"SearchFindsNothing", {Other(), Other()}, -1, ERRCODE_USB_NO_DEVICE, -1, {}},
        OpenCase{"SearchOnEmptyBus", {}, -1, ERRCODE_USB_NO_DEVICE, -1, {}},
        OpenCase{"ByIndex", {SimUsbDevice::Config(), SimUsbDevice::Config()}, 1, 0, 1, {}},
        OpenCase{"ByIndexBeyondTheList", {SimUsbDevice::Config(), Other(), Other()}, 3, ERRCODE_USB_OPEN_FAIL, -1, {}},
        OpenCase{"ByIndexOfARefusingDevice", {Refusing()}, 0, ERRCODE_USB_OPEN_FAIL, -1, {}}),
    [](const ::testing::TestParamInfo<OpenCase>& p) { return std::string(p.param.name); });

// One open and no claim afterwards shows that the search opened the first device, found the wrong
// ids and let it go before moving on to the second.
TEST(UsbDevice, SearchOpensAndClosesADeviceWithOtherIds) {
  ScopedFakeUsb usb;
  auto other = usb.bus().Add(Other());
  auto camera = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(-1), 0);
  EXPECT_EQ(other->Opens(), 1);
  EXPECT_FALSE(other->Claimed());
  EXPECT_TRUE(camera->Claimed());
}

TEST(UsbDevice, OpeningAgainClosesTheOpenDeviceFirst) {
  ScopedFakeUsb usb;
  auto first = usb.bus().Add();
  auto second = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  // Recording starts after the first Open, so the one line counted below comes from the second.
  LogRecorder log;
  ASSERT_EQ(device.Open(1), 0);
  EXPECT_EQ(log.Count("Device Is Opened, Close It"), 1u);
  EXPECT_FALSE(first->Claimed());
  EXPECT_TRUE(second->Claimed());
}

// --- Enumerate ---------------------------------------------------------------------------

constexpr size_t ListBytes(size_t entries) { return UsbDevice::kListFirstEntry + UsbDevice::kListEntryBytes * entries; }

TEST(UsbDeviceEnumerate, NoDeviceAtAll) {
  ScopedFakeUsb usb;
  LogRecorder log;
  UsbDevice device(kPid, kVid);
  // Filled with 0x5A so that the zero expected in byte 0 proves Enumerate wrote the count even
  // though it failed.
  std::vector<uint8_t> list(ListBytes(4), 0x5A);
  int calls = 0;
  // The comma expression counts the call and then returns 0, the value that lets enumeration carry
  // on.
  EXPECT_EQ(device.Enumerate(list.data(), [&](SDnKelvoDeviceInfo*, int) { return ++calls, 0; }), ERRCODE_USB_NO_DEVICE);
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(calls, 0);
  const auto lines = log.Matching("Enum USB error: No USB Device");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2);
}

TEST(UsbDeviceEnumerate, ListsTheMatchingDevicesAndClosesThemAgain) {
  ScopedFakeUsb usb;
  auto a = usb.bus().Add();
  auto other = usb.bus().Add(Other());
  auto refusing = usb.bus().Add(Refusing());
  auto b = usb.bus().Add();
  LogRecorder log;
  UsbDevice device(kPid, kVid);
  std::vector<uint8_t> list(ListBytes(4), 0);
  std::vector<std::pair<ptrdiff_t, int>> calls;  // entry offset in the list, device index
  std::vector<bool> openDuringCall;
  const int result = device.Enumerate(list.data(), [&](SDnKelvoDeviceInfo* entry, int index) {
    calls.emplace_back(reinterpret_cast<uint8_t*>(entry) - list.data(), index);
    // Sampled inside the callback because the devices are closed again by the time Enumerate
    // returns. The matching devices sit at bus positions 0 and 3, hence the choice between a and
    // b.
    openDuringCall.push_back((index == 0 ? a : b)->Claimed());
    return 0;
  });

  EXPECT_EQ(result, 0);
  EXPECT_EQ(list[0], 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(static_cast<ptrdiff_t>(ListBytes(0)), 0));
  // Entries are packed while indexes are not: the second match goes into slot 1 but keeps its bus
  // index 3, since positions 1 and 2 were skipped.
  EXPECT_EQ(calls[1], std::make_pair(static_cast<ptrdiff_t>(ListBytes(1)), 3));
  EXPECT_EQ(list[ListBytes(0) + 4], 0);  // each entry's byte 4: the device's index
  EXPECT_EQ(list[ListBytes(1) + 4], 3);
  EXPECT_EQ(openDuringCall, std::vector<bool>({true, true}));
  for (const auto& d : {a, other, refusing, b}) EXPECT_FALSE(d->Claimed());
  EXPECT_EQ(other->Opens(), 1);
  // This number is the whole bus, including the device with other ids and the refusing one; the
  // count in list[0] covers only the two matches.
  EXPECT_EQ(log.Count("Enum USB device: 4"), 1u);
  EXPECT_EQ(log.Count("Enum USB device 2 failed"), 1u);
  // The index stays at the last device opened, although that device is closed by now.
  EXPECT_EQ(device.DeviceIndex(), 3);
}

// The callback's non-zero result stops the loop and is returned as it is. The entry is already
// counted, the first device stays claimed and the second is never opened, so a caller that fails
// here still has an open device to deal with.
TEST(UsbDeviceEnumerate, ABinderFailureEndsItWithTheDeviceOpen) {
  ScopedFakeUsb usb;
  auto a = usb.bus().Add();
  auto b = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  std::vector<uint8_t> list(ListBytes(2), 0);
  int calls = 0;
  EXPECT_EQ(device.Enumerate(list.data(), [&](SDnKelvoDeviceInfo*, int) { return ++calls, -5; }), -5);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(list[0], 1);
  EXPECT_TRUE(a->Claimed());
  EXPECT_EQ(b->Opens(), 0);
}

// The count is one byte: the 256th device would wrap it to 0 and its entry
// would land past what 255 entries take.
TEST(UsbDeviceEnumerate, StopsListingAt255Entries) {
  ScopedFakeUsb usb;
  for (int i = 0; i < 257; ++i) usb.bus().Add();
  UsbDevice device(kPid, kVid);
  // Exactly 255 entries: under AddressSanitizer a 256th entry is an overrun.
  std::vector<uint8_t> list(ListBytes(255), 0);
  int calls = 0;
  EXPECT_EQ(device.Enumerate(list.data(), [&](SDnKelvoDeviceInfo*, int) { return ++calls, 0; }), 0);
  EXPECT_EQ(list[0], 255);
  EXPECT_EQ(calls, 255);
  // The last slot is 254 and holds device index 254, so the two devices beyond the limit left no
  // trace.
  EXPECT_EQ(list[ListBytes(254) + 4], 254);
}

// --- BulkRead ---------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  bool open;
  int endpoint;
  size_t queued;  // bytes the device has on 0x81
  int result;
  int moved;      // what BulkRead reports moved
  const char* logLine;  // exact line, or null for none
  // Endpoints whose halt was cleared, in order; empty when the read was turned down before any
  // transfer.
  std::vector<uint8_t> clearHalts;
};

class UsbDeviceBulkRead : public ::testing::TestWithParam<ReadCase> {};

// A read succeeds only if it moved the full length asked for. With 1000 of 32768 bytes it returns
// the read error, reports 1000 moved, logs the difference of 31768 and clears the halt on the
// endpoint. A missing endpoint or a closed device fails earlier, with no such log line and no
// clear.
TEST_P(UsbDeviceBulkRead, OnlyTheByteCountDecides) {
  const ReadCase& c = GetParam();
  ScopedFakeUsb usb;
  auto camera = usb.bus().Add();
  camera->SetInWaitLimitMs(0);
  std::vector<uint8_t> sent(c.queued);
  // The pattern repeats only after 256 bytes, as 31 is odd, so shifted data would show. Byte 9,
  // for example, is 279 - 256 = 23.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 31);
  if (c.queued != 0) camera->QueueIn(0x81, sent);
  UsbDevice device(kPid, kVid);
  if (c.open) {
    ASSERT_EQ(device.Open(0), 0);
  }
  LogRecorder log;

  std::vector<uint8_t> buffer(32768, 0);
  // Starts at -1 so that an expected 0 proves BulkRead set it, even when it fails before a
  // transfer.
  int moved = -1;
  EXPECT_EQ(device.BulkRead(c.endpoint, buffer.data(), buffer.size(), 1000, &moved), c.result);
  EXPECT_EQ(moved, c.moved);

  // A short read still delivers what came, so its bytes are compared too. The other two errors are
  // left out because their queued data is never read.
  if (!sent.empty() && (c.result == 0 || c.result == ERRCODE_USB_READ_ERROR)) {
    EXPECT_EQ(0, std::memcmp(buffer.data(), sent.data(), sent.size())) << "the bytes that came are in the buffer";
  }
  EXPECT_EQ(camera->ClearHalts(), c.clearHalts);
  const auto lines = log.Matching("HopeDataLength=");
  if (c.logLine == nullptr) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.logLine);
    EXPECT_EQ(lines[0].level, 4);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbDeviceBulkRead,
    ::testing::Values(
        ReadCase{"Whole", true, 0x81, 32768, 0, 32768, nullptr, {}},
        ReadCase{"Short", true, 0x81, 1000, ERRCODE_USB_READ_ERROR, 1000,
                 "HopeDataLength=32768, RealGetLength=1000, Hope-Real=31768", {0x81}},
        ReadCase{"NothingCame", true, 0x81, 0, ERRCODE_USB_READ_ERROR, 0,
                 "HopeDataLength=32768, RealGetLength=0, Hope-Real=32768", {0x81}},
        ReadCase{"MissingEndpoint", true, 0x83, 32768, ERRCODE_USB_NO_ENDPOINT, 0, nullptr, {}},
        ReadCase{"ClosedDevice", false, 0x81, 32768, ERRCODE_USB_NO_DEVICE, 0, nullptr, {}}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

TEST(UsbDevice, BulkReadTimeoutHasA500MsFloor) {
  ScopedFakeUsb usb;
  auto camera = usb.bus().Add();
  camera->SetInWaitLimitMs(0);
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  uint8_t buffer[8];
  // The results are ignored because nothing is queued; only the timeouts that reach the device
  // matter. 100 is raised to 500, while 500 and 3000 pass through unchanged.
  for (int timeout : {100, 500, 3000}) device.BulkRead(0x81, buffer, sizeof(buffer), timeout);
  const auto ins = camera->Ins();
  ASSERT_EQ(ins.size(), 3u);
  EXPECT_EQ(ins[0].timeoutMs, 500);
  EXPECT_EQ(ins[1].timeoutMs, 500);
  EXPECT_EQ(ins[2].timeoutMs, 3000);
}

TEST(UsbDevice, AStalledReadFailsAndClearsTheHalt) {
  ScopedFakeUsb usb;
  auto camera = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  camera->Stall(0x86);
  uint8_t buffer[64];
  EXPECT_EQ(device.BulkRead(0x86, buffer, sizeof(buffer), 500), ERRCODE_USB_READ_ERROR);
  EXPECT_EQ(camera->ClearHalts(), std::vector<uint8_t>({0x86}));
  // Exactly the 64 bytes asked for, since fewer would count as a short read. Success here shows
  // that the endpoint works again without reopening the device.
  camera->QueueIn(0x86, std::vector<uint8_t>(64, 7));
  EXPECT_EQ(device.BulkRead(0x86, buffer, sizeof(buffer), 500), 0);
}

// --- BulkWrite -------------------------------------------------------------------------

TEST(UsbDevice, BulkWriteGoesToTheFirstBulkOutEndpoint) {
  ScopedFakeUsb usb;
  SimUsbDevice::Config config;
  config.endpoints = {0x81, 0x02, 0x86, 0x06};
  auto camera = usb.bus().Add(config);
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  const std::vector<uint8_t> packet = {1, 2, 3, 4, 5};
  // Names 0x06, yet the data leaves on 0x02, the first OUT endpoint in the configured order. The
  // endpoint argument does not choose where the bytes go.
  EXPECT_EQ(device.BulkWrite(0x06, packet.data(), packet.size()), 0);
  const auto outs = camera->Outs();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].endpoint, 0x02);
  EXPECT_EQ(outs[0].bytes, packet);
}

TEST(UsbDevice, AShortWriteResetsTheNamedPipe) {
  ScopedFakeUsb usb;
  auto camera = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  camera->FailOut(0, SimUsbDevice::OutFault::kShortOk, 3);
  const std::vector<uint8_t> packet(10, 0x42);
  // The transfer itself reports no error, so the failure is found by comparing the bytes moved
  // with the 10 asked for. The halt is cleared on the endpoint named in the call.
  EXPECT_EQ(device.BulkWrite(0x01, packet.data(), packet.size()), ERRCODE_USB_WRITE_ERROR);
  EXPECT_EQ(camera->ClearHalts(), std::vector<uint8_t>({0x01}));
}

// After a transfer error the write still returns a failure, although the device has been reopened
// and is usable, so the caller has to send the packet again. The untouched first device shows that
// the reopen uses the stored index: it has the same ids, and a search would have reached it first.
TEST(UsbDevice, AFailedWriteReopensTheDeviceAtItsIndex) {
  ScopedFakeUsb usb;
  auto first = usb.bus().Add();
  auto camera = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(1), 0);
  camera->FailOut(0, SimUsbDevice::OutFault::kError);
  const std::vector<uint8_t> packet(10, 0x42);
  EXPECT_EQ(device.BulkWrite(0x01, packet.data(), packet.size()), ERRCODE_USB_NO_DEVICE);
  EXPECT_EQ(camera->Opens(), 2);
  EXPECT_TRUE(camera->Claimed());
  EXPECT_EQ(first->Opens(), 0);
  EXPECT_EQ(device.BulkWrite(0x01, packet.data(), packet.size()), 0);
}

// A device is on the bus but was never opened; writing does not open it implicitly.
TEST(UsbDevice, BulkWriteWithoutAnOpenDevice) {
  ScopedFakeUsb usb;
  usb.bus().Add();
  UsbDevice device(kPid, kVid);
  const uint8_t packet[4] = {};
  EXPECT_EQ(device.BulkWrite(0x01, packet, sizeof(packet)), ERRCODE_USB_NO_DEVICE);
}

// A transfer's length is 32-bit: cut to its low bits, a write of 2^32 + 8
// bytes would send 8 and count as complete.
TEST(UsbDevice, AWriteLongerThanATransferIsRefusedNotCut) {
  ScopedFakeUsb usb;
  auto camera = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  const uint8_t packet[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The length claims far more than the 8 bytes that exist, so the refusal must come before the
  // buffer is read. The shift needs a 64-bit size_t.
  EXPECT_EQ(device.BulkWrite(0x01, packet, (size_t{1} << 32) + sizeof(packet)), ERRCODE_USB_WRITE_ERROR);
  EXPECT_TRUE(camera->Outs().empty());
}

// --- information request ---------------------------------------------------------------

TEST(UsbDevice, InfoWordSendsTheRequestAndReturnsTheReplyUnchanged) {
  ScopedFakeUsb usb;
  auto camera = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  ASSERT_EQ(device.Open(0), 0);
  kelvo_test::ExpectInformationRequest(*camera, device, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80});
}

TEST(UsbDevice, InfoWordFailures) {
  ScopedFakeUsb usb;
  auto camera = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  uint8_t out[8] = {};
  // The device is still closed here, so this result also fixes the order of checks: the null
  // pointer is reported before the missing device.
  EXPECT_EQ(device.GetDeviceInfoWord(nullptr), ERRCODE_POINTER);
  EXPECT_EQ(device.GetDeviceInfoWord(out), ERRCODE_USB_NO_DEVICE);
  ASSERT_EQ(device.Open(0), 0);
  camera->SetControlReply({1, 2, 3, 4});  // a short reply
  EXPECT_EQ(device.GetDeviceInfoWord(out), ERRCODE_FAILED);
  // The reply is now a full 8 bytes, leaving the stall as the only cause of failure. Its nines
  // would stand out against the zeros expected in out.
  camera->SetControlReply(std::vector<uint8_t>(8, 9));
  camera->SetControlStall(true);
  EXPECT_EQ(device.GetDeviceInfoWord(out), ERRCODE_FAILED);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(8, 0)) << "nothing copied on failure";
}

TEST(UsbDevice, ResetPipeNeedsAnOpenDeviceWithThatEndpoint) {
  ScopedFakeUsb usb;
  auto camera = usb.bus().Add();
  UsbDevice device(kPid, kVid);
  EXPECT_FALSE(device.ResetPipe(0x81));
  EXPECT_FALSE(device.ResetPort());
  ASSERT_EQ(device.Open(0), 0);
  EXPECT_FALSE(device.ResetPipe(0x83));
  // 0x181 cut to 8 bits is 0x81, an endpoint this device has.
  EXPECT_TRUE(device.ResetPipe(0x181));  // low 8 bits
  EXPECT_TRUE(device.ResetPort());
  // A single entry: neither the call on the closed device nor the one for the absent 0x83 reached
  // the bus.
  EXPECT_EQ(camera->ClearHalts(), std::vector<uint8_t>({0x81}));
  EXPECT_EQ(camera->PortResets(), 1);
}

}  // namespace
}  // namespace Kelvo
