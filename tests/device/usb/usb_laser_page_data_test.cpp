// Flash pages of the USB laser device over the fake USB bus: the request and
// packet bytes of a write and a read, the argument checks, the retries and the
// failure count of one operation, and the stream restart after a write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "api/kelvo_errors.h"
#include "libCapture/usb/usb_device.h"
#include "tests/device/usb/usb_kind_fixture.h"
#include "tests/support/log_recorder.h"
#include "utility/byte_order.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using kelvo_test::SimUsbCameraConfig;
using kelvo_test::SimUsbDevice;
using ::testing::ElementsAre;

// Bytes that differ between 256-byte blocks as well as within them: i * 31 alone repeats after 256
// bytes, and i >> 8 adds one per block. With seed 1, byte 0 is 1, byte 256 is 2 and byte 4096 is
// 17, so swapped packets or pages make a comparison fail.
Bytes Pattern(size_t bytes, uint8_t seed) {
  Bytes out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 8));
  return out;
}

class UsbPageData : public UsbKindTest {
 protected:
  void SetUp() override {
    SimUsbCameraConfig config;
    config.laser = true;
    camera_ = &AddCamera(config);
    ASSERT_EQ(laser_.InitDevice(64, 32, OUTPUT_GRAY, 8, nullptr), 0);
    // The hook records the requested pauses in place of sleeping, so the tests can check their
    // number and length without spending the time.
    laser_.SetSleepForTesting([this](int ms) {
      std::lock_guard<std::mutex> lock(mutex_);
      pauses_.push_back(ms);
    });
    // Both marks are taken after InitDevice, so the traffic of opening the device stays out of
    // what the tests count.
    mark_ = camera_->Commands().size();
    ins_mark_ = camera_->device().Ins().size();
  }
  // The commands received since mark_. A test may move mark_ forward to leave out its own
  // preparations. The list is fetched once so that both iterators belong to the same vector.
  std::vector<Kelvo::sim::SimCommand> NewCommands() const {
    const auto all = camera_->Commands();
    return std::vector<Kelvo::sim::SimCommand>(all.begin() + static_cast<long>(mark_), all.end());
  }
  // The reads on endpoint 0x81 since SetUp, in order. ins_mark_ is an index into the reads of all
  // endpoints, so the filter has to come after it.
  std::vector<SimUsbDevice::InRecord> NewControlReads() const {
    std::vector<SimUsbDevice::InRecord> reads;
    const auto all = camera_->device().Ins();
    for (size_t i = ins_mark_; i < all.size(); ++i) {
      if (all[i].endpoint == 0x81) reads.push_back(all[i]);
    }
    return reads;
  }
  std::vector<int> Pauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pauses_;
  }

  kelvo_test::SimUsbCamera* camera_ = nullptr;
  TestableUsbLaser laser_;
  size_t mark_ = 0;
  size_t ins_mark_ = 0;
  // Guards pauses_, which the sleep hook appends to and Pauses() copies.
  std::mutex mutex_;
  std::vector<int> pauses_;
};

TEST_F(UsbPageData, AWriteIsTheRequestPacketsOfDoubledWordsAndTheFinalAcknowledgement) {
  const Bytes data = Pattern(8192, 1);
  const size_t outsBefore = camera_->device().Outs().size();
  ASSERT_EQ(laser_.WritePageData(4096, reinterpret_cast<const char*>(data.data()), 8192), 0);
  const auto commands = NewCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].code, 196);
  // The parameter is the page number, 4096 / 4096 = 1, not the byte address.
  EXPECT_EQ(commands[0].param, 1);
  // The length 8192 is 0x2000, here in two bytes with the high byte first; a read sends its length
  // differently.
  EXPECT_THAT(commands[0].payload, ElementsAre(0x20, 0x00));
  const auto outs = camera_->device().Outs();
  // One request and 32 packets: each carries 8192 / 32 = 256 bytes of data, which doubling turns
  // into the 512 checked below. The loop starts one further on to skip the request.
  ASSERT_EQ(outs.size(), outsBefore + 33);
  for (size_t i = outsBefore + 1; i < outs.size(); ++i) EXPECT_EQ(outs[i].bytes.size(), 512u) << "doubled on the wire";
  EXPECT_EQ(Pauses(), std::vector<int>(32, 15));
  // No wait after the request, only a look for acknowledgements the device
  // has sent already (below the transport's 500 ms floor); the final
  // acknowledgement within 30 s.
  const auto reads = NewControlReads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_LT(reads[0].timeoutMs, UsbDevice::kTransferTimeoutMs);
  EXPECT_EQ(reads[1].timeoutMs, 30000);
  // The write starts at page 1 and crosses into page 2, so each half of the data must land in its
  // own page.
  EXPECT_EQ(camera_->Page(1), Bytes(data.begin(), data.begin() + 4096));
  EXPECT_EQ(camera_->Page(2), Bytes(data.begin() + 4096, data.end()));
}

TEST_F(UsbPageData, AReadIsTheRequestPiecesOf1024BytesAndTheFinalAcknowledgement) {
  const Bytes page = Pattern(4096, 9);
  camera_->SetPage(0, page);
  Bytes got(4096, 0);
  ASSERT_EQ(laser_.ReadPageData(0, reinterpret_cast<char*>(got.data()), 4096), 0);
  EXPECT_EQ(got, page);
  const auto commands = NewCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].code, 197);
  EXPECT_EQ(commands[0].param, 0);
  // The length 4096 is 0x1000, in four bytes with the low byte first, unlike the two bytes of a
  // write.
  EXPECT_THAT(commands[0].payload, ElementsAre(0x00, 0x10, 0x00, 0x00));
  const auto reads = NewControlReads();
  // The request's acknowledgement, 4096 / 1024 = 4 pieces, and the final acknowledgement.
  ASSERT_EQ(reads.size(), 6u);
  EXPECT_EQ(reads[0].length, 8);  // the request's acknowledgement
  EXPECT_EQ(reads[0].timeoutMs, 1000);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(reads[i].length, 1024);
    EXPECT_EQ(reads[i].timeoutMs, 500) << "200 ms, raised to the transport's floor";
  }
  EXPECT_EQ(reads[5].length, 8);
  EXPECT_EQ(reads[5].timeoutMs, 3000);
}

TEST_F(UsbPageData, ArgumentsThatNameNoWholePagesSendNothing) {
  Bytes buffer(8192, 0);
  char* data = reinterpret_cast<char*>(buffer.data());
  struct Row {
    bool write;
    int addr;
    char* data;
    int len;
    int result;
  };
  // Each row breaks one rule: a length that is zero, negative or not a multiple of 4096, an
  // address that is negative or inside a page, or a null buffer. The read at 4190208 is aligned,
  // but 4190208 + 8192 = 4198400 runs past 4 MiB (4194304).
  const Row rows[] = {
      {true, 0, data, 0, ERRCODE_INVALIDARG},        {true, 0, data, 100, ERRCODE_INVALIDARG},
      {true, 0, data, -4096, ERRCODE_INVALIDARG},    {true, 100, data, 4096, ERRCODE_INVALIDARG},
      {true, -4096, data, 4096, ERRCODE_INVALIDARG}, {true, 0, nullptr, 4096, ERRCODE_POINTER},
      {false, 0, data, 0, ERRCODE_INVALIDARG},       {false, 0, data, 100, ERRCODE_INVALIDARG},
      {false, 0, data, -4096, ERRCODE_INVALIDARG},   {false, 100, data, 4096, ERRCODE_INVALIDARG},
      {false, -4096, data, 4096, ERRCODE_INVALIDARG}, {false, 4190208, data, 8192, ERRCODE_INVALIDARG},
      {false, 0, nullptr, 4096, ERRCODE_POINTER},
  };
  for (const Row& row : rows) {
    const int result = row.write ? laser_.WritePageData(row.addr, row.data, row.len)
                                 : laser_.ReadPageData(row.addr, row.data, row.len);
    EXPECT_EQ(result, row.result) << (row.write ? "write " : "read ") << row.addr << " " << row.len;
  }
  EXPECT_TRUE(NewCommands().empty());
  // The last page below 4 MiB can be read.
  EXPECT_EQ(laser_.ReadPageData(4190208, data, 4096), 0);
  ASSERT_EQ(NewCommands().size(), 1u);
  // 4190208 / 4096 = 1023, the highest page number below 4 MiB.
  EXPECT_EQ(NewCommands()[0].param, 1023);
}

TEST_F(UsbPageData, BeforeInitDeviceBothAreRefusedAfterTheTrace) {
  TestableUsbLaser closed;
  kelvo_test::LogRecorder log;
  // The trace shows the buffer as text, so it holds a short terminated string; the rest of the
  // array is zero.
  char data[4096] = "page";
  EXPECT_EQ(closed.WritePageData(0, data, 4096), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(closed.ReadPageData(0, data, 4096), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(log.Count("Command: WritePageData( Addr_0, Data_page, Length_4096)"), 1u);
  EXPECT_EQ(log.Count("Command: ReadPageData( Addr_0, Data_page, Length_4096)"), 1u);
  EXPECT_EQ(log.Count("device not init"), 2u);
}

TEST_F(UsbPageData, AFailedPacketIsSentAgain) {
  kelvo_test::LogRecorder log;
  const Bytes data = Pattern(4096, 3);
  const size_t outsBefore = camera_->device().Outs().size();
  // The request is OUT transfer 0; the first packet fails twice.
  camera_->device().FailOut(1, SimUsbDevice::OutFault::kError);
  camera_->device().FailOut(2, SimUsbDevice::OutFault::kError);
  ASSERT_EQ(laser_.WritePageData(0, reinterpret_cast<const char*>(data.data()), 4096), 0);
  // Both messages name packet 0 because the same packet is tried again before the next one goes
  // out.
  EXPECT_EQ(log.Count("Send PageData Error, Packet 0"), 2u);
  EXPECT_EQ(camera_->device().Outs().size(), outsBefore + 1 + 16) << "failed sends are not recorded as received";
  // 4096 bytes make 16 packets, and the two failed sends add two pauses.
  EXPECT_EQ(Pauses().size(), 18u) << "a pause after every send, failed or not";
  EXPECT_EQ(camera_->Page(0), data);
}

// The failures of one operation are counted together: ten, spread over the
// transfer, still let it finish; the eleventh ends it with its error.
TEST_F(UsbPageData, TheEleventhFailureOfAWriteEndsIt) {
  const Bytes data = Pattern(4096, 4);
  for (int failures : {10, 11}) {
    // Every other transfer from 1 on fails, so each failed packet succeeds on its second try and
    // no two failures are adjacent. A success must therefore not reset the count. The eleventh
    // failure falls on transfer 21, after ten packets have gone through.
    for (int i = 0; i < failures; ++i) camera_->device().FailOut(1 + 2 * i, SimUsbDevice::OutFault::kError);
    const int result = laser_.WritePageData(0, reinterpret_cast<const char*>(data.data()), 4096);
    if (failures == 10) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(camera_->Page(0), data);
    } else {
      EXPECT_EQ(result, ERRCODE_USB_NO_DEVICE);  // a failed bulk write's error
    }
  }
}

TEST_F(UsbPageData, TheEleventhFailureOfAReadEndsIt) {
  const Bytes page = Pattern(8192, 5);
  camera_->SetPage(4, Bytes(page.begin(), page.begin() + 4096));
  camera_->SetPage(5, Bytes(page.begin() + 4096, page.end()));
  // Failures before each of the eight pieces: one each, and the rest before
  // the last one. Control read 0 is the request's acknowledgement; after the
  // failed reads of the first round, the second request is preceded by one
  // read that finds the control endpoint empty (nothing left from the first).
  for (int failures : {10, 11}) {
    kelvo_test::LogRecorder log;
    int read = failures == 10 ? 1 : 2;
    for (int piece = 0; piece < 8; ++piece) {
      // Seven failures are spread over the first seven pieces, which leaves 3 or 4 for the last.
      // With ten, control reads 1, 3, 5, 7, 9, 11, 13, 15, 16 and 17 fail, and read 18 brings the
      // last piece.
      const int before = piece < 7 ? 1 : failures - 7;
      for (int i = 0; i < before; ++i) camera_->device().FailIn(0x81, read++, SimUsbDevice::InFault::kError);
      ++read;  // the piece itself
    }
    Bytes got(8192, 0);
    const int result = laser_.ReadPageData(4 * 4096, reinterpret_cast<char*>(got.data()), 8192);
    if (failures == 10) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(got, page);
      EXPECT_EQ(log.Count("Read PageData: Read Data Error, Successed Time_"), 10u);
      // The number in the message is how many pieces have arrived so far, so the three failures
      // before the last piece all say 7.
      EXPECT_EQ(log.Count("Read PageData: Read Data Error, Successed Time_7"), 3u);
    } else {
      EXPECT_EQ(result, ERRCODE_USB_READ_ERROR);
      // Eleven messages also show that the count starts afresh with each operation: carried over
      // from the first round, it would end this read at its first failure.
      EXPECT_EQ(log.Count("Read PageData: Read Data Error, Successed Time_"), 11u);
    }
  }
}

TEST_F(UsbPageData, AWriteWhileStreamingEndsWithTheStartSequence) {
  ASSERT_EQ(laser_.EnableStream(true), 0);
  // Moves the mark past the commands of EnableStream, so the 18 expected below can only come from
  // the restart after the write.
  mark_ = camera_->Commands().size();
  const Bytes data = Pattern(4096, 6);
  ASSERT_EQ(laser_.WritePageData(0, reinterpret_cast<const char*>(data.data()), 4096), 0);
  std::vector<uint16_t> codes;
  for (const auto& command : NewCommands()) codes.push_back(command.code);
  EXPECT_THAT(codes, ElementsAre(196, 18));
  EXPECT_TRUE(laser_.Streaming());
  ASSERT_EQ(laser_.EnableStream(false), 0);
}

TEST_F(UsbPageData, AMissingFinalAcknowledgementIsTheWritesError) {
  kelvo_test::LogRecorder log;
  camera_->SetAnswer(196, kelvo_test::SimUsbAnswer::kSilent);
  // The final acknowledgement is otherwise allowed 30 s, as the first test checks.
  camera_->device().SetInWaitLimitMs(0);
  const Bytes data = Pattern(4096, 7);
  // The error is that of a failed read, not the ERRCODE_USB_NO_DEVICE of a failed send: the
  // packets went out, and what is missing is the answer.
  EXPECT_EQ(laser_.WritePageData(0, reinterpret_cast<const char*>(data.data()), 4096), ERRCODE_USB_READ_ERROR);
  EXPECT_EQ(log.Count("Write PageData ack error"), 1u);
}

}  // namespace
}  // namespace Kelvo
