// Flash pages of EthLaserInterface against the simulated laser device over
// real sockets: the device lives in a network namespace of its own at
// 10.77.0.2, joined to this process's private namespace by a veth pair. The
// pauses between page packets and the long waits go through the device
// object's test seams; what the device received is read from its flash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "tests/sim/sim_laser.h"
#include "tests/support/netns.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::SimLaser;
using sim::SimLaserAnswer;
using sim::SimLaserConfig;
using sim::SimLaserPageRead;

constexpr uint8_t kFactoryId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
constexpr int kPage = 4096;
constexpr int kWaitMs = 5000;  // every wait of an exchange that is answered

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    b[i] = static_cast<uint8_t>(x >> 24);
  }
  return b;
}

class EthLaserPagesSim : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("kph0", "10.77.0.1/24", "kpd0", "10.77.0.2/24", ns_.get()));
    SimLaserConfig config;
    config.bindIp = "10.77.0.2";
    config.hostIp = "10.77.0.1";
    config.debugMode = 0;
    device_ = ns_->Run([&] { return SimLaser::Create(config); });
    ASSERT_NE(device_, nullptr);
    laser_ = std::make_unique<EthLaserInterface>(kFactoryId);
    laser_->SetSleepForTesting([this](int ms) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pauses_.push_back(ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    laser_->SetWaitLimitForTesting(kWaitMs);
    ASSERT_EQ(laser_->InitDevice(64, 32, OUTPUT_GRAY, 5, "10.77.0.2"), 0);
  }

  void TearDown() override {
    laser_.reset();
    device_.reset();
  }

  std::vector<int> TakePauses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(pauses_, {});
  }

  int Write(int addr, const Bytes& data) {
    return laser_->WritePageData(addr, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
  }
  int Read(int addr, Bytes* out) {
    return laser_->ReadPageData(addr, reinterpret_cast<char*>(out->data()), static_cast<int>(out->size()));
  }

  std::unique_ptr<kelvo_test::NetNamespace> ns_;
  std::unique_ptr<SimLaser> device_;
  std::unique_ptr<EthLaserInterface> laser_;
  std::mutex mutex_;
  std::vector<int> pauses_;
};

TEST_F(EthLaserPagesSim, WrittenPagesReadBackByteExact) {
  struct Case {
    const char* name;
    int addr;
    int pages;
  };
  const Case cases[] = {
      {"one page", 0, 1},
      {"three pages", 2 * kPage, 3},
      {"last page of the flash", 4194304 - kPage, 1},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = Pattern(static_cast<size_t>(c.pages) * kPage, seed++);
    ASSERT_EQ(Write(c.addr, data), 0);
    EXPECT_EQ(device_->Flash(c.addr, data.size()), data);
    // 500 ms after the request, then 50 ms after each of the 512-byte packets.
    std::vector<int> expected(1, 500);
    expected.insert(expected.end(), static_cast<size_t>(c.pages) * 8, 50);
    EXPECT_EQ(TakePauses(), expected);
    Bytes got(data.size(), 0);
    ASSERT_EQ(Read(c.addr, &got), 0);
    EXPECT_EQ(got, data);
  }
  // Nothing beyond the pages written was touched.
  EXPECT_EQ(device_->Flash(5 * kPage, kPage), Bytes(kPage, 0xFF));
  EXPECT_EQ(device_->Flash(kPage, kPage), Bytes(kPage, 0xFF));
}

TEST_F(EthLaserPagesSim, BothOrdersOfTheClosingAcknowledgementReadTheData) {
  const Bytes first = Pattern(kPage, 11);
  const Bytes second = Pattern(2 * kPage, 12);
  device_->SetFlash(5 * kPage, first);
  device_->SetFlash(6 * kPage, second);
  for (const bool secondAckFirst : {true, false}) {
    SCOPED_TRACE(secondAckFirst ? "second acknowledgement before the data" : "closing acknowledgement is the second");
    SimLaserPageRead script;
    script.secondAckFirst = secondAckFirst;
    device_->SetPageRead(script);
    Bytes got(kPage, 0);
    ASSERT_EQ(Read(5 * kPage, &got), 0);
    EXPECT_EQ(got, first);
    Bytes more(2 * kPage, 0);
    ASSERT_EQ(Read(6 * kPage, &more), 0);
    EXPECT_EQ(more, second);
    // An acknowledgement left behind answers no later command.
    const Bytes page = Pattern(kPage, 13);
    ASSERT_EQ(Write(9 * kPage, page), 0);
    EXPECT_EQ(device_->Flash(9 * kPage, kPage), page);
  }
}

TEST_F(EthLaserPagesSim, ShortOrMissingReplyFailsAndTheDeviceStaysUsable) {
  struct Case {
    const char* name;
    SimLaserPageRead script;
    int result;
  };
  SimLaserPageRead shortReply;
  shortReply.shortBy = 100;
  SimLaserPageRead lostReply;
  lostReply.dataLost = true;
  SimLaserPageRead lostClosing;
  lostClosing.secondAckFirst = false;
  lostClosing.dataLost = true;
  const Case cases[] = {
      {"short reply", shortReply, ERRCODE_FAILED},
      {"no data", lostReply, ERRCODE_TIMEOUT},
      {"neither data nor second acknowledgement", lostClosing, ERRCODE_NO_ACK},
  };
  const Bytes page = Pattern(kPage, 21);
  device_->SetFlash(3 * kPage, page);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetPageRead(c.script);
    laser_->SetWaitLimitForTesting(300);
    Bytes got(kPage, 0);
    EXPECT_EQ(Read(3 * kPage, &got), c.result);
    device_->SetPageRead(SimLaserPageRead{});
    laser_->SetWaitLimitForTesting(kWaitMs);
    ASSERT_EQ(Read(3 * kPage, &got), 0);
    EXPECT_EQ(got, page);
  }
}

// The device numbers its chunks: each is placed by its number, a repeat of
// one with the same bytes is dropped, and a read whose chunks are not each of
// 0..n-1 fails. Every row either reads the device's bytes with 0 or fails
// with the bytes that came at the start of the buffer (prefilled with 0xEE)
// and zeros after them.
TEST_F(EthLaserPagesSim, AReadReturnsTheDevicesBytesOrFailsWithNoStaleByte) {
  const Bytes page = Pattern(kPage, 51);
  device_->SetFlash(4 * kPage, page);
  laser_->SetWaitLimitForTesting(300);  // the read that gets no data
  struct Row {
    const char* name;
    size_t shortBy;                // bytes the device leaves out at the end
    std::vector<uint16_t> chunks;  // chunk numbers as sent (1000 bytes each, the last 96)
    int result;
    size_t placed;                 // bytes of the page that stand at the start of the buffer
  };
  const Row rows[] = {
      {"complete", 0, {}, 0, kPage},
      {"closed early", 2096, {}, ERRCODE_FAILED, 2000},
      {"truncated", 50, {}, ERRCODE_FAILED, kPage - 50},
      {"empty", kPage, {}, ERRCODE_TIMEOUT, 0},
      {"chunk duplicated", 0, {0, 1, 1, 2, 3, 4}, 0, kPage},
      {"chunks swapped", 0, {0, 2, 1, 3, 4}, 0, kPage},
      {"first chunk last", 0, {1, 2, 3, 4, 0}, 0, kPage},
      {"chunk lost", 0, {0, 1, 3, 4}, ERRCODE_FAILED, 2000},
      {"last chunk lost", 0, {0, 1, 2, 3}, ERRCODE_FAILED, 4000},
      {"short last chunk first, then backwards", 0, {4, 3, 2, 1, 0}, 0, kPage},
      {"short last chunk first, then in order", 0, {4, 0, 1, 2, 3}, 0, kPage},
      {"short last chunk first and repeated", 0, {4, 4, 2, 4, 0, 3, 1, 4}, 0, kPage},
      {"short last chunk first, a chunk lost", 0, {4, 0, 2, 3}, ERRCODE_FAILED, 1000},
      {"short last chunk alone", 0, {4}, ERRCODE_FAILED, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SimLaserPageRead script;
    script.shortBy = row.shortBy;
    script.chunkOrder = row.chunks;
    device_->SetPageRead(script);
    Bytes got(kPage, 0xEE);
    EXPECT_EQ(Read(4 * kPage, &got), row.result);
    Bytes expected(page.begin(), page.begin() + static_cast<std::ptrdiff_t>(row.placed));
    expected.resize(kPage, 0);
    EXPECT_EQ(got, expected);
  }
  // The device is read as usual afterwards.
  device_->SetPageRead(SimLaserPageRead{});
  Bytes got(kPage, 0xEE);
  ASSERT_EQ(Read(4 * kPage, &got), 0);
  EXPECT_EQ(got, page);
}

TEST_F(EthLaserPagesSim, LateDataOfAnAbandonedReadIsNotTakenForTheNextRead) {
  const Bytes page0 = Pattern(kPage, 31);
  const Bytes page1 = Pattern(kPage, 32);
  device_->SetFlash(0, page0);
  device_->SetFlash(kPage, page1);
  SimLaserPageRead slow;
  slow.dataDelayMs = 600;
  device_->SetPageRead(slow);
  laser_->SetWaitLimitForTesting(200);
  Bytes got(kPage, 0);
  EXPECT_EQ(Read(0, &got), ERRCODE_TIMEOUT);
  // The device sends page 0 after the read gave up on it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (device_->PageReadsAnswered() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(device_->PageReadsAnswered(), 1u);
  // Time for the library to take it in.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  device_->SetPageRead(SimLaserPageRead{});
  laser_->SetWaitLimitForTesting(kWaitMs);
  ASSERT_EQ(Read(kPage, &got), 0);
  EXPECT_EQ(got, page1);
}

TEST_F(EthLaserPagesSim, UnacknowledgedWriteFailsAndTheNextOneWorks) {
  const Bytes page = Pattern(kPage, 41);
  device_->SetAnswer(EthLaserInterface::COMMAND_WRITE_PAGE, SimLaserAnswer::kSilent);
  laser_->SetWaitLimitForTesting(300);
  EXPECT_EQ(Write(0, page), ERRCODE_NO_ACK);
  device_->ClearAnswers();
  laser_->SetWaitLimitForTesting(kWaitMs);
  const Bytes again = Pattern(kPage, 42);
  ASSERT_EQ(Write(0, again), 0);
  EXPECT_EQ(device_->Flash(0, kPage), again);
}

}  // namespace
}  // namespace Kelvo
