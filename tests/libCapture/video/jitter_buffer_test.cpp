// Jitter buffer: pool accounting, delivery by receiver mode, retransmission
// timing, and calls that arrive from callbacks or other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "libCapture/video/jitter_buffer.h"
#include "tests/sim/video_datagram_builder.h"

namespace Kelvo {
namespace {

std::atomic<int64_t> g_now{100000};
int64_t FakeNow() { return g_now.load(); }

// Every frame ever made is free, listed, being filled or handed out: no
// frame leaks and none is recycled twice.
void ExpectPoolConsistent(VCMJitterBuffer& jb) {
  const auto s = jb.PoolStatsForTesting();
  EXPECT_EQ(static_cast<int64_t>(s.freeFrames + s.incoming + s.holdOn + s.decodable + s.inFlight + s.handedOut),
            s.framesAlive)
      << "free " << s.freeFrames << " incoming " << s.incoming << " holdOn " << s.holdOn << " decodable "
      << s.decodable << " inFlight " << s.inFlight << " handedOut " << s.handedOut;
}

class JitterBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_max_frame_pool.store(30);
    g_now.store(100000);
    SetFrameClockForTesting(&FakeNow);
    jb_.SetFrameGeometry(geometry_);
    jb_.Start();
  }
  void TearDown() override {
    ExpectPoolConsistent(jb_);
    jb_.SetEventCallback(nullptr);  // the callbacks refer to the test's locals
    jb_.SetRetransCallback(nullptr);
    SetFrameClockForTesting(nullptr);
  }
  // Packet `index` of frame `number`; its payload bytes say which frame it is.
  int Insert(uint32_t number, int index, uint32_t type = kFrameTypeNormal) {
    payload_.assign(100, static_cast<uint8_t>(number * 16 + static_cast<uint32_t>(index)));
    VideoPacketHeader header;
    header.packetIndex = static_cast<uint16_t>(index);
    header.last = index == geometry_.packetsPerFrame - 1;
    header.frameType = static_cast<int32_t>(type);
    header.label = static_cast<uint16_t>(500 + number);
    VCMPacket packet(payload_.data(), type == kFrameTypeSkipped ? 0 : 100, &header);
    packet.frameNumber = number;
    return jb_.InsertPacket(packet, index * 100 + 100);
  }
  void InsertFrame(uint32_t number) {
    for (int i = 0; i < geometry_.packetsPerFrame; ++i) Insert(number, i);
  }
  void RecordEvents() {
    jb_.SetEventCallback([this](KelvoEvent_t event, bool, VCMFrameBuffer* frame) {
      if (event == EVENT_FRAME) delivered_.push_back(frame->FrameNumber());
    });
  }

  StreamInfo geometry_{4, 0, 100, 4};
  std::vector<uint8_t> payload_;
  std::vector<uint32_t> delivered_;
  VCMJitterBuffer jb_;
};

TEST_F(JitterBufferTest, PoolGrowsToItsLimitThenRecyclesTheOldestFrames) {
  EXPECT_EQ(jb_.PoolStatsForTesting().framesAlive, 10);
  for (uint32_t n = 1; n <= 30; ++n) EXPECT_EQ(Insert(n, 0), 1);
  EXPECT_EQ(jb_.PoolStatsForTesting().framesAlive, 30);
  EXPECT_EQ(Insert(31, 0), 1);  // frame 1 makes room
  auto stats = jb_.PoolStatsForTesting();
  EXPECT_EQ(stats.framesAlive, 30);
  EXPECT_EQ(stats.incoming, 30u);
  EXPECT_EQ(Insert(1, 1), 1);  // frame 1 starts again
}

TEST_F(JitterBufferTest, SetFramePoolFixesThePoolSize) {
  jb_.SetFramePool(16, 4096);
  for (uint32_t n = 1; n <= 20; ++n) Insert(n, 0);
  EXPECT_EQ(jb_.PoolStatsForTesting().framesAlive, 16);
  jb_.SetFramePool(0, 4096);  // refused
  EXPECT_EQ(jb_.PoolStatsForTesting().framesAlive, 16);
}

TEST_F(JitterBufferTest, OrderedModeHoldsFramesBehindAnIncompleteOne) {
  RecordEvents();
  jb_.SetCaptureActive(true);
  Insert(5, 0);
  InsertFrame(6);
  InsertFrame(7);
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(jb_.PoolStatsForTesting().holdOn, 2u);
  for (int i = 1; i < 4; ++i) Insert(5, i);
  EXPECT_EQ(delivered_, (std::vector<uint32_t>{5}));
  InsertFrame(8);
  EXPECT_EQ(delivered_, (std::vector<uint32_t>{5, 6, 7, 8}));
  // A packet of a frame already delivered is refused.
  EXPECT_EQ(Insert(6, 0), VCMJitterBuffer::kErrorFrameDelivered);
  // A frame after a gap is still delivered.
  InsertFrame(10);
  EXPECT_EQ(delivered_.back(), 10u);
}

TEST_F(JitterBufferTest, OrderedModeWithoutCaptureDropsPendingFrames) {
  RecordEvents();
  Insert(3, 0);
  Insert(4, 1);
  InsertFrame(5);
  EXPECT_EQ(delivered_, (std::vector<uint32_t>{5}));
  EXPECT_EQ(jb_.PoolStatsForTesting().incoming, 0u);
}

// Mode 3 releases a pending incomplete frame when a packet of another frame
// arrives. Grab delivery lists it for a grab; push delivery hands the callback
// only frames whose first and last packets arrived, so there the frame goes
// back to the pool at once: a frame listed for grabs that push delivery never
// makes would stay held for good.
TEST_F(JitterBufferTest, ReleaseModeListsPendingFramesForGrabsOnly) {
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "push" : "grab");
    if (push) RecordEvents();
    jb_.SetReceiverMode(3);
    jb_.Flush();
    delivered_.clear();
    Insert(8, 0);
    Insert(9, 0);
    EXPECT_TRUE(delivered_.empty());
    const auto held = jb_.PoolStatsForTesting();
    EXPECT_EQ(held.incoming, 1u);  // frame 9, being filled
    EXPECT_EQ(held.decodable, push ? 0u : 1u);
    if (!push) {
      VCMFrameBuffer* frame = jb_.WaitForFrame(0);
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->FrameNumber(), 8u);
      EXPECT_EQ(frame->GetState(), VCMFrameBuffer::kStateDecodable);
      jb_.ReleaseFrame(frame);
    }
    for (int i = 1; i < 4; ++i) Insert(9, i);
    if (push) {
      EXPECT_EQ(delivered_, (std::vector<uint32_t>{9}));
    } else {
      VCMFrameBuffer* frame = jb_.WaitForFrame(0);
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->FrameNumber(), 9u);
      jb_.ReleaseFrame(frame);
    }
    const auto after = jb_.PoolStatsForTesting();
    EXPECT_EQ(after.incoming + after.decodable + after.holdOn + after.handedOut + after.inFlight, 0u);
    jb_.SetEventCallback(nullptr);
  }
}

// A late or repeated packet of a frame already released is dropped, in every
// receiver mode and both delivery modes: it would otherwise open a new, almost
// empty frame of the same number that is released again. Frame numbers
// compare wrap-aware.
TEST_F(JitterBufferTest, PacketsOfReleasedFramesAreDropped) {
  struct Case {
    const char* name;
    int mode;
    bool push;
  };
  const Case cases[] = {{"ordered grab", 1, false}, {"ordered push", 1, true},
                        {"release grab", 3, false}, {"release push", 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jb_.SetReceiverMode(c.mode);
    jb_.SetCaptureActive(true);
    jb_.Flush();
    delivered_.clear();
    if (c.push) RecordEvents();
    std::vector<uint32_t> released;
    auto grabAll = [&] {
      if (c.push) return;
      while (VCMFrameBuffer* frame = jb_.WaitForFrame(0)) {
        released.push_back(frame->FrameNumber());
        jb_.ReleaseFrame(frame);
      }
    };
    auto releasedNumbers = [&] { return c.push ? delivered_ : released; };

    InsertFrame(0xFFFFFFFEu);
    grabAll();
    EXPECT_EQ(Insert(0xFFFFFFFEu, 3), VCMJitterBuffer::kErrorFrameDelivered);  // a repeat
    EXPECT_EQ(Insert(0xFFFFFFFEu, 1), VCMJitterBuffer::kErrorFrameDelivered);  // a late one
    InsertFrame(0xFFFFFFFFu);
    InsertFrame(0);  // after the wrap: newer
    grabAll();
    EXPECT_EQ(Insert(0xFFFFFFFFu, 2), VCMJitterBuffer::kErrorFrameDelivered);  // before the wrap: older
    EXPECT_EQ(jb_.PoolStatsForTesting().incoming, 0u);
    InsertFrame(1);
    grabAll();
    EXPECT_EQ(releasedNumbers(), (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}));
    if (c.mode == 3) {
      // A frame released incomplete (mode 3) is as released as a whole one.
      Insert(5, 0);
      Insert(6, 0);  // releases frame 5
      EXPECT_EQ(Insert(5, 1), VCMJitterBuffer::kErrorFrameDelivered);
      for (int i = 1; i < 4; ++i) Insert(6, i);
      grabAll();
      std::vector<uint32_t> want = {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1};
      if (!c.push) want.push_back(5);  // listed for grabs only
      want.push_back(6);
      EXPECT_EQ(releasedNumbers(), want);
    }
    ExpectPoolConsistent(jb_);
    jb_.SetEventCallback(nullptr);
  }
}

TEST_F(JitterBufferTest, GrabWaitsForACompleteFrame) {
  EXPECT_EQ(jb_.WaitForFrame(0), nullptr);
  std::thread producer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    InsertFrame(1);
  });
  VCMFrameBuffer* frame = jb_.WaitForFrame(10000);
  producer.join();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->FrameNumber(), 1u);
  EXPECT_EQ(frame->Data()[250], 1 * 16 + 2);
  jb_.ReleaseFrame(frame);
  jb_.ReleaseFrame(frame);  // a second release is ignored
}

TEST_F(JitterBufferTest, StopWakesAWaitingGrab) {
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    jb_.Stop();
  });
  EXPECT_EQ(jb_.WaitForFrame(10000), nullptr);
  stopper.join();
  EXPECT_EQ(jb_.WaitForFrame(10000), nullptr);  // stopped: at once
}

TEST_F(JitterBufferTest, StreamIdleEvent) {
  EXPECT_EQ(jb_.NotifyStreamIdle(), -1);
  std::vector<KelvoEvent_t> events;
  jb_.SetEventCallback([&](KelvoEvent_t e, bool, VCMFrameBuffer*) { events.push_back(e); });
  EXPECT_EQ(jb_.NotifyStreamIdle(), 0);
  EXPECT_EQ(events, (std::vector<KelvoEvent_t>{EVENT_STREAM_IDLE}));
}

// Calls into the buffer from inside EVENT_FRAME (raised under its lock) are
// refused instead of deadlocking, and the frame is recycled exactly once.
TEST_F(JitterBufferTest, CallsFromInsideTheFrameCallbackAreRefused) {
  int frames = 0;
  jb_.SetEventCallback([&](KelvoEvent_t e, bool, VCMFrameBuffer* frame) {
    if (e != EVENT_FRAME) return;
    ++frames;
    jb_.ReleaseFrame(frame);
    EXPECT_EQ(jb_.WaitForFrame(0), nullptr);
    jb_.Flush();
    jb_.SetFramePool(3, 100);
    EXPECT_EQ(Insert(99, 0), VCMJitterBuffer::kErrorCalledFromCallback);
  });
  InsertFrame(1);
  InsertFrame(2);
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(jb_.PoolStatsForTesting().framesAlive, 10);
}

class RetransmitTimingTest : public JitterBufferTest {
 protected:
  void SetUp() override {
    JitterBufferTest::SetUp();
    jb_.SetRetransCallback([this](int label, int first, int count, int number) {
      requests_.emplace_back(label, first, count, number);
    });
    jb_.SetExpectedPacketCount(1000000);
  }
  size_t Incoming() { return jb_.PoolStatsForTesting().incoming; }
  std::vector<std::tuple<int, int, int, int>> requests_;
};

TEST_F(RetransmitTimingTest, ThreeRequestsThenTheFrameIsDroppedAfterTheLastHadItsTime) {
  Insert(1, 0);
  Insert(1, 1);
  g_now += 149;
  jb_.RetransmitCheck(0xFFFFFFFFu);
  EXPECT_TRUE(requests_.empty());
  g_now += 1;
  jb_.RetransmitCheck(0xFFFFFFFFu);
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0], std::make_tuple(501, 2, 2, 1));
  g_now += 150;
  jb_.RetransmitCheck(0xFFFFFFFFu);
  g_now += 150;
  jb_.RetransmitCheck(0xFFFFFFFFu);
  EXPECT_EQ(requests_.size(), 3u);
  // The third request gets its interval to be answered before the drop.
  g_now += 1;
  jb_.RetransmitCheck(0xFFFFFFFFu);
  EXPECT_EQ(Incoming(), 1u);
  Insert(1, 2);  // an answer arrives
  g_now += 150;
  jb_.RetransmitCheck(0xFFFFFFFFu);
  EXPECT_EQ(Incoming(), 0u);
  EXPECT_EQ(requests_.size(), 3u);
}

// The scan that follows the third request (run by the next datagram of any
// frame) leaves the frame its interval: the answer to that request still
// completes it. Dropped at that scan, the frame would be lost and its late
// answers would start a fragment of it, asked for three times more.
TEST_F(RetransmitTimingTest, TheAnswerToTheThirdRequestStillCompletesTheFrame) {
  RecordEvents();
  Insert(1, 0);
  Insert(1, 1);
  for (int i = 0; i < 3; ++i) {
    g_now += 150;
    jb_.RetransmitCheck(0xFFFFFFFFu);
  }
  ASSERT_EQ(requests_.size(), 3u);
  g_now += 1;
  jb_.RetransmitCheck(0xFFFFFFFFu);
  Insert(1, 2);
  Insert(1, 3);
  EXPECT_EQ(delivered_, std::vector<uint32_t>{1});
  EXPECT_EQ(Incoming(), 0u);
  EXPECT_EQ(requests_.size(), 3u);
}

TEST_F(RetransmitTimingTest, OnlyFramesOlderThanTheCurrentOneAreChecked) {
  Insert(1, 0);
  g_now += 200;
  Insert(2, 0);  // checks frame 1, not frame 2
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(std::get<3>(requests_[0]), 1);
}

// The request runs without the jitter lock: one that flushes the buffer
// (as a host thread may while the frame is being filled) must neither
// deadlock nor bring a flushed frame back.
TEST_F(RetransmitTimingTest, FlushDuringTheRequestDropsTheFrameInFlight) {
  jb_.SetRetransCallback([this](int, int, int, int) { jb_.Flush(); });
  Insert(1, 0);
  g_now += 200;
  EXPECT_EQ(Insert(2, 0), 1);
  EXPECT_EQ(Incoming(), 0u);
  EXPECT_EQ(jb_.PoolStatsForTesting().inFlight, 0u);
}

// A device lock taken by the request and held by a host thread that
// flushes: the request must not be called under the jitter lock.
TEST_F(RetransmitTimingTest, RequestTakingADeviceLockDoesNotDeadlockAgainstFlush) {
  SetFrameClockForTesting(nullptr);
  std::mutex deviceLock;
  std::atomic<int> requests{0};
  jb_.SetRetransCallback([&](int, int, int, int) {
    std::lock_guard<std::mutex> lock(deviceLock);
    ++requests;
  });
  std::atomic<bool> stop{false};
  std::thread host([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      std::lock_guard<std::mutex> lock(deviceLock);
      jb_.Flush();
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (uint32_t n = 1; std::chrono::steady_clock::now() < deadline && n < 400; ++n) {
    Insert(n, 0);
    if (n % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.store(true);
  host.join();
  ExpectPoolConsistent(jb_);
}

// Frames made before the geometry was known take it when they are used:
// with their old (empty) geometry every packet would be refused or misplaced.
TEST_F(JitterBufferTest, EveryFrameUsesTheCurrentGeometry) {
  for (StreamInfo g : {StreamInfo{4, 0, 100, 4}, StreamInfo{8, 0, 50, 8}, StreamInfo{2, 0, 200, 2}}) {
    geometry_ = g;
    jb_.SetFrameGeometry(g);
    for (uint32_t n = 1; n <= 12; ++n) {
      for (int i = 0; i < g.packetsPerFrame; ++i) {
        payload_.assign(static_cast<size_t>(g.packetSize), static_cast<uint8_t>(i + 1));
        VideoPacketHeader header;
        header.packetIndex = static_cast<uint16_t>(i);
        header.last = i == g.packetsPerFrame - 1;
        header.frameType = 3;
        VCMPacket packet(payload_.data(), payload_.size(), &header);
        packet.frameNumber = n;
        jb_.InsertPacket(packet, (i + 1) * g.packetSize);
      }
      VCMFrameBuffer* frame = jb_.WaitForFrame(0);
      ASSERT_NE(frame, nullptr) << "packet size " << g.packetSize << " frame " << n;
      for (int i = 0; i < g.packetsPerFrame; ++i) EXPECT_EQ(frame->Data()[i * g.packetSize], i + 1);
      jb_.ReleaseFrame(frame);
    }
    jb_.Flush();
  }
}

// Pool frames keep their block's bytes when recycled. Whatever the way a
// frame is handed out, it must show its own payloads and zeros elsewhere:
// never bytes an earlier frame (or an earlier holder) left in the block.
struct HandOutCase {
  const char* name;
  int mode;
  bool callback;                          // EVENT_FRAME, else a grab
  bool retransRequest;                    // two locked phases per packet
  std::vector<std::pair<int, size_t>> packets;  // (index, payload bytes) of frame 2
  bool nextFramePromotes;                 // a packet of frame 3 promotes frame 2 (mode 3)
};

class HandOutBytesTest : public JitterBufferTest, public ::testing::WithParamInterface<HandOutCase> {
 protected:
  // The laser layout: an image part of 160 bytes in two packets (the second
  // holds 60), then two packets of the block that follows it: slots [0,100)
  // [100,160) [160,260) [260,360).
  static constexpr StreamInfo kGeometry{2, 60, 100, 4, true};
  static constexpr size_t kSlotsEnd = 360;
  static constexpr uint8_t kOld = 0xEE;

  void SetUp() override {
    geometry_ = kGeometry;
    JitterBufferTest::SetUp();
  }
  int InsertSized(uint32_t number, int index, size_t size) {
    payload_.assign(size, Byte(number, index));
    VideoPacketHeader header;
    header.packetIndex = static_cast<uint16_t>(index);
    header.last = index == geometry_.packetsPerFrame - 1;
    header.frameType = 3;
    VCMPacket packet(payload_.data(), size, &header);
    packet.frameNumber = number;
    return jb_.InsertPacket(packet, index * geometry_.packetSize + static_cast<int>(size));
  }
  static uint8_t Byte(uint32_t number, int index) { return static_cast<uint8_t>(number * 16 + static_cast<uint32_t>(index)); }
  static size_t SlotOffset(int i) { return i < 2 ? static_cast<size_t>(i) * 100 : static_cast<size_t>(i) * 100 - 40; }
  static size_t SlotBytes(int i) { return i == 1 ? 60 : 100; }
};

TEST_P(HandOutBytesTest, FrameShowsOnlyItsOwnPayloadsAndZeros) {
  const HandOutCase& c = GetParam();
  jb_.SetFramePool(2, 4096);
  jb_.SetReceiverMode(c.mode);
  // Both pool frames: a whole frame each, then a holder that wrote over the
  // whole block through Data().
  for (uint32_t number : {1u, 2u}) {
    for (int i = 0; i < 4; ++i) InsertSized(number, i, 100);
  }
  for (int k = 0; k < 2; ++k) {
    VCMFrameBuffer* frame = jb_.WaitForFrame(0);
    ASSERT_NE(frame, nullptr);
    std::fill(frame->Data(), frame->Data() + frame->Capacity(), kOld);
    jb_.ReleaseFrame(frame);
  }
  if (c.retransRequest) jb_.SetRetransCallback([](int, int, int, int) {});

  std::vector<uint8_t> seen;
  if (c.callback) {
    jb_.SetEventCallback([&seen](KelvoEvent_t e, bool, VCMFrameBuffer* frame) {
      const VCMFrameBuffer& f = *frame;
      if (e == EVENT_FRAME) seen.assign(f.Data(), f.Data() + f.Capacity());
    });
  }
  for (const auto& [index, size] : c.packets) InsertSized(3, index, size);
  if (c.nextFramePromotes) InsertSized(4, 0, 100);
  if (!c.callback) {
    VCMFrameBuffer* frame = jb_.WaitForFrame(0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->FrameNumber(), 3u);
    const VCMFrameBuffer& f = *frame;
    seen.assign(f.Data(), f.Data() + f.Capacity());
    jb_.ReleaseFrame(frame);
  }
  ASSERT_GE(seen.size(), kSlotsEnd);

  std::vector<uint8_t> expected(seen.size(), 0);
  for (const auto& [index, size] : c.packets) {
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(SlotOffset(index)), std::min(size, SlotBytes(index)),
                Byte(3, index));
  }
  for (size_t at = 0; at < seen.size(); ++at) {
    ASSERT_EQ(static_cast<int>(seen[at]), static_cast<int>(expected[at])) << "byte " << at;
  }
}

INSTANTIATE_TEST_SUITE_P(
    HandOuts, HandOutBytesTest,
    ::testing::Values(
        // First and last packet, the middle missing: delivered as decodable.
        HandOutCase{"DecodableToCallback", 0, true, false, {{0, 100}, {3, 100}}, false},
        HandOutCase{"DecodableToGrab", 0, false, false, {{3, 100}, {0, 100}}, false},
        HandOutCase{"DecodableWithRetransRequest", 0, true, true, {{0, 100}, {3, 100}}, false},
        // The last packets never came: promoted when the next frame starts.
        HandOutCase{"PromotedIncomplete", 3, false, false, {{0, 100}, {1, 60}}, true},
        HandOutCase{"PromotedWithoutFirst", 3, false, true, {{2, 100}}, true},
        // Complete frames whose packets left part of their slots open.
        HandOutCase{"CompleteShortPackets", 1, true, false, {{0, 100}, {1, 30}, {2, 7}, {3, 100}}, false},
        HandOutCase{"CompleteShortLastToGrab", 1, false, true, {{0, 100}, {1, 60}, {2, 100}, {3, 1}}, false}),
    [](const ::testing::TestParamInfo<HandOutCase>& param) { return param.param.name; });

}  // namespace
}  // namespace Kelvo
