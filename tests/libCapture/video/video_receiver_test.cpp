// Video receiver: frame id unwrapping, loss detection and its requests, and
// whole streams (loss, reordering, duplicates, skipped frames, wraps,
// garbage) through reader, receiver and jitter buffer, checked byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "libCapture/video/video_packet_reader.h"
#include "libCapture/video/video_receiver.h"
#include "tests/sim/video_datagram_builder.h"

namespace Kelvo {
namespace {

std::atomic<int64_t> g_now{100000};
int64_t FakeNow() { return g_now.load(); }

void ExpectPoolConsistent(VCMJitterBuffer& jb) {
  const auto s = jb.PoolStatsForTesting();
  EXPECT_EQ(static_cast<int64_t>(s.freeFrames + s.incoming + s.holdOn + s.decodable + s.inFlight + s.handedOut),
            s.framesAlive);
}

TEST(FrameIdUnwrapperTest, FollowsTheWrapBothWays) {
  FrameIdUnwrapper unwrapper;
  EXPECT_EQ(unwrapper.UnwrapAndStore(250), 250u);
  EXPECT_EQ(unwrapper.UnwrapAndStore(252), 252u);
  EXPECT_EQ(unwrapper.UnwrapAndStore(3), 259u);
  EXPECT_EQ(unwrapper.UnwrapAndStore(255), 255u);
  EXPECT_EQ(unwrapper.Unwrap(0), 256u);
  FrameIdUnwrapper fresh;
  EXPECT_EQ(fresh.UnwrapAndStore(9), 9u);
  EXPECT_EQ(fresh.UnwrapAndStore(250), 250u);  // never below the first number
  EXPECT_TRUE(FrameIdUnwrapper::IsNewer(0, 255));
  EXPECT_TRUE(FrameIdUnwrapper::IsNewer(128, 0));
  EXPECT_FALSE(FrameIdUnwrapper::IsNewer(0, 128));
}

using Request = std::tuple<int, int, int>;  // label, first, count

// Loss detection rows: the receiver is fed headers only (payload ignored).
class LossDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_.SetPacketsPerFrame(10);
    receiver_.SetFrameGeometry(100, StreamInfo{10, 0, 100, 10});
    receiver_.RegisterRetransCallback([this](int l, int f, int n) { requests_.emplace_back(l, f, n); });
    receiver_.Reset();
  }
  void TearDown() override { ExpectPoolConsistent(receiver_.JitterBufferForTesting()); }
  void Feed(int id, int index, int label = 0, int ppf = 10) {
    VideoPacketHeader header;
    header.frameId = static_cast<uint8_t>(id);
    header.packetIndex = static_cast<uint16_t>(index);
    header.label = static_cast<uint16_t>(label);
    header.last = index == ppf - 1;
    header.frameType = 3;
    receiver_.InsertPacket(payload_.data(), 100, &header, false);
  }
  std::vector<uint8_t> payload_ = std::vector<uint8_t>(100, 1);
  std::vector<Request> requests_;
  VideoReceiver receiver_;
};

TEST_F(LossDetectionTest, FirstDatagramAfterResetMidFrame) {
  Feed(4, 3, 77);
  EXPECT_EQ(requests_, (std::vector<Request>{{77, 0, 3}}));
  EXPECT_EQ(receiver_.LostCount(), 3);
}

TEST_F(LossDetectionTest, GapInsideAFrame) {
  Feed(4, 0, 7);
  Feed(4, 4, 7);
  EXPECT_EQ(requests_, (std::vector<Request>{{7, 1, 3}}));
  Feed(4, 9, 7);
  EXPECT_EQ(requests_.back(), Request(7, 5, 4));
  EXPECT_EQ(receiver_.LostCount(), 4);
  Feed(4, 4, 7);  // an earlier packet: nothing
  EXPECT_EQ(requests_.size(), 2u);
}

TEST_F(LossDetectionTest, TailAndHeadAcrossTheNextFrameAndTheWrap) {
  Feed(7, 7, 100);
  requests_.clear();
  Feed(8, 2, 101);
  EXPECT_EQ(requests_, (std::vector<Request>{{100, 8, 2}, {101, 0, 2}}));
  EXPECT_EQ(receiver_.LostCount(), 4);
  requests_.clear();
  receiver_.Reset();
  Feed(255, 0, 1);
  for (int i = 1; i < 10; ++i) Feed(255, i, 1);
  Feed(0, 0, 2);
  EXPECT_TRUE(requests_.empty());  // 255 -> 0 are consecutive
}

TEST_F(LossDetectionTest, SkippedFramesGetDerivedLabelsAndPlaceholders) {
  Feed(7, 9, 100);
  requests_.clear();
  Feed(10, 0, 103);
  EXPECT_EQ(requests_, (std::vector<Request>{{101, 0, 10}, {102, 0, 10}}));
  EXPECT_EQ(receiver_.LostCount(), 20);
  // Frame 7, placeholders for frames 8 and 9, and frame 10 wait in the jitter buffer.
  EXPECT_EQ(receiver_.JitterBufferForTesting().PoolStatsForTesting().incoming, 4u);
}

TEST_F(LossDetectionTest, SkippedFrameLabelsWrapAndCrossTheIdWrap) {
  ASSERT_EQ(sim::LabelWrap(10), 2621u);
  Feed(254, 9, 2619);
  requests_.clear();
  Feed(2, 0, 2);  // skips 255, 0, 1
  EXPECT_EQ(requests_, (std::vector<Request>{{2620, 0, 10}, {0, 0, 10}, {1, 0, 10}}));
}

TEST_F(LossDetectionTest, OlderFrameRequestsNothingButBecomesTheLast) {
  Feed(10, 9, 1);
  requests_.clear();
  Feed(8, 0, 1);
  EXPECT_TRUE(requests_.empty());
  Feed(8, 2, 1);
  EXPECT_EQ(requests_, (std::vector<Request>{{1, 1, 1}}));
}

// A real datagram of frame id 255 at packet index 65535 must not read as
// "nothing received yet".
TEST_F(LossDetectionTest, Id255Index65535IsARealDatagram) {
  receiver_.SetPacketsPerFrame(65536);
  receiver_.SetFrameGeometry(100, StreamInfo{65536, 0, 100, 65536});
  Feed(255, 65534, 5, 65536);
  Feed(255, 65535, 5, 65536);
  requests_.clear();
  Feed(0, 1, 6, 65536);
  EXPECT_EQ(requests_, (std::vector<Request>{{6, 0, 1}}));
}

TEST_F(LossDetectionTest, GarbledIndexOrSizeIsDroppedWithoutRequests) {
  Feed(3, 0, 1);
  Feed(3, 40000, 1);
  VideoPacketHeader header;
  header.frameId = 3;
  header.packetIndex = 1;
  std::vector<uint8_t> big(5000, 1);
  receiver_.InsertPacket(big.data(), big.size(), &header, false);
  EXPECT_TRUE(requests_.empty());
  EXPECT_EQ(receiver_.DroppedPackets(), 2u);
}

TEST_F(LossDetectionTest, PacketsPerFrameWithoutALabelSpanRequestsNoSkippedFrames) {
  receiver_.SetPacketsPerFrame(30000);
  receiver_.SetFrameGeometry(1, StreamInfo{30000, 0, 1, 30000});
  Feed(1, 29999, 1, 30000);
  requests_.clear();
  Feed(4, 0, 4, 30000);
  EXPECT_TRUE(requests_.empty());
}

TEST(VideoReceiverTest, WithoutCallbackNothingIsRequested) {
  VideoReceiver receiver;
  receiver.SetPacketsPerFrame(10);
  receiver.SetFrameGeometry(100, StreamInfo{10, 0, 100, 10});
  receiver.Reset();
  std::vector<uint8_t> payload(100, 1);
  for (int id : {3, 9}) {
    VideoPacketHeader header;
    header.frameId = static_cast<uint8_t>(id);
    header.packetIndex = 5;
    header.frameType = 3;
    receiver.InsertPacket(payload.data(), 100, &header, false);
  }
  EXPECT_EQ(receiver.LostCount(), 0);
  EXPECT_EQ(receiver.JitterBufferForTesting().PoolStatsForTesting().incoming, 2u);
}

// ---------------------------------------------------------------------------
// Whole streams through reader, receiver and jitter buffer.

enum Impairment : unsigned {
  kReorder = 1u << 0,         // packets of a frame shuffled
  kDuplicates = 1u << 1,      // every 5th packet sent twice; stereo: also the previous frame's first and last, late
  kSingleLoss = 1u << 2,      // packet 7 of every odd frame lost once
  kBurstLoss = 1u << 3,       // packets 10..19 of the third frame lost once
  kSkipFrames = 1u << 4,      // the 4th and 5th frames lost whole, once
  kGarbage = 1u << 5,         // malformed datagrams after every 9th packet
  kUnrecoverable = 1u << 6,   // packet 3 of the second frame never arrives
  kLastLoss = 1u << 7,        // the last packet of every third frame lost once
};

struct StreamCase {
  const char* name;
  int mode;  // time-stamp mode: 3 laser (10-byte trailer, resends), 2 stereo (8-byte), 1 stereo (4-byte)
  uint32_t frameSize;
  uint32_t packetSize;
  uint32_t firstFrame;  // below 256: frame numbers equal the stream's frame counter
  int frames;
  unsigned impairments;
  bool push;  // frames go to the event callback; otherwise they are grabbed
};

// A camera sending a stream by the case's rules and answering resend
// requests; delivered frames are compared with what it sent.
class StreamTest : public ::testing::TestWithParam<StreamCase> {
 protected:
  void SetUp() override {
    SetFrameClockForTesting(&FakeNow);
    const StreamCase& c = GetParam();
    options_ = sim::MakeStreamOptions(c.frameSize, c.packetSize, c.mode, c.mode);
    builder_ = std::make_unique<sim::VideoDatagramBuilder>(options_);
    ppf_ = options_.stream.packetsPerFrame;
    laser_ = c.mode == 3;
    receiver_.SetReceiverMode(laser_ ? 1 : 3);
    receiver_.SetFrameGeometry(options_.stream.packetSize, options_.stream);
    reader_.Configure(c.mode, ppf_);
    receiver_.SetFramePool(c.frameSize > 100000 ? 4 : 30, static_cast<int>(options_.frameBytes));
    if (laser_) {
      receiver_.SetCaptureActive(true);
      receiver_.SetExpectedPacketCount(1ull << 40);
      receiver_.RegisterRetransCallback([this](int label, int first, int count) {
        requests_.emplace_back(label, first, count);
        for (int i = first; i < first + count && i < ppf_; ++i) resends_.emplace_back(label, i);
      });
    }
    if (c.push) {
      receiver_.SetEventCallback([this](KelvoEvent_t e, bool, VCMFrameBuffer* frame) {
        if (e == EVENT_FRAME) Check(frame);
      });
    }
    receiver_.Reset();
  }
  void TearDown() override {
    receiver_.SetEventCallback(nullptr);
    SetFrameClockForTesting(nullptr);
  }

  uint16_t LabelOf(uint32_t k) const {
    const uint32_t wrap = sim::LabelWrap(ppf_);
    return wrap == 0 ? 0 : static_cast<uint16_t>(k % wrap);
  }
  const std::vector<uint8_t>& Content(uint32_t k) {
    auto it = content_.find(k);
    if (it == content_.end()) {
      auto frame = sim::PatternFrame(options_.frameBytes, k);
      if (laser_) sim::SetLaserCounter(frame, k & 0xFFF);
      it = content_.emplace(k, std::move(frame)).first;
    }
    return it->second;
  }
  void Send(std::vector<uint8_t> bytes) {
    Buffer datagram(bytes.data(), bytes.size());
    reader_.OnPacket(datagram);
    ++sent_;
  }
  void SendPacket(uint32_t k, int index, bool resend) {
    Send(builder_->Packet(Content(k), index,
                          {.frameId = static_cast<uint8_t>(k), .label = LabelOf(k), .timeStamp = k, .retransmission = resend}));
    DrainResends();
  }
  void DrainResends() {
    for (int guard = 0; !resends_.empty() && guard < 100000; ++guard) {
      auto [label, index] = resends_.front();
      resends_.pop_front();
      // Find the frame the device keeps under this label.
      for (uint32_t k : sentFrames_) {
        if (LabelOf(k) != label) continue;
        if (lostForGood_.count({k, index})) break;
        Send(builder_->Packet(Content(k), index,
                              {.frameId = static_cast<uint8_t>(k), .label = LabelOf(k), .timeStamp = k, .retransmission = true}));
        break;
      }
    }
  }
  void SendGarbage(std::mt19937& rng) {
    const size_t T = sim::TrailerBytes(GetParam().mode);
    switch (rng() % 3) {
      case 0:  // shorter than, or just its trailer
        Send(std::vector<uint8_t>(rng() % (T + 1), 0x42));
        break;
      case 1: {  // an index beyond the frame
        std::vector<uint8_t> payload(10, 0x42);
        Send(sim::MakeDatagram(payload, {.trailerType = GetParam().mode, .frameId = 1, .packetIndex = 0xFFF0}));
        break;
      }
      default: {  // a payload larger than a packet
        std::vector<uint8_t> payload(static_cast<size_t>(options_.stream.packetSize) + 7, 0x42);
        Send(sim::MakeDatagram(payload, {.trailerType = GetParam().mode, .frameId = 1, .packetIndex = 2}));
        break;
      }
    }
  }
  void Check(VCMFrameBuffer* frame) {
    const uint32_t k = frame->FrameNumber();
    const VCMFrameBuffer* f = frame;
    if (frame->IsComplete()) {
      const auto& expected = Content(k);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f->Data())) << "frame " << k << " not byte-exact";
      if (GetParam().mode >= 2) {
        EXPECT_EQ(frame->TimeStamp(), k);
      }
      if (laser_) {
        EXPECT_EQ(frame->Length(), options_.frameBytes);
      }
      complete_.push_back(k);
    } else {
      EXPECT_NE(frame->GetState(), VCMFrameBuffer::kStateComplete);
      incomplete_.push_back(k);
    }
  }
  void Grab() {
    if (GetParam().push) return;  // a host in push delivery takes frames from the callback only
    while (VCMFrameBuffer* frame = receiver_.GetFrame(0)) {
      Check(frame);
      receiver_.ReleaseFrame(frame);
    }
  }
  void Idle(int rounds) {
    for (int i = 0; i < rounds; ++i) {
      g_now += 200;
      receiver_.CheckRetransmission();
      DrainResends();
      Grab();
    }
  }

  VideoReceiver receiver_;
  VideoPacketSink sink_{&receiver_};
  VideoPacketReader reader_{&sink_};
  sim::VideoDatagramBuilder::Options options_;
  std::unique_ptr<sim::VideoDatagramBuilder> builder_;
  int ppf_ = 0;
  bool laser_ = false;
  std::map<uint32_t, std::vector<uint8_t>> content_;
  std::vector<uint32_t> sentFrames_;
  std::set<std::pair<uint32_t, int>> lostForGood_;
  std::deque<std::pair<int, int>> resends_;  // (label, index)
  std::vector<Request> requests_;
  std::vector<uint32_t> complete_, incomplete_;
  uint64_t sent_ = 0;
};

TEST_P(StreamTest, FramesArriveWholeAndByteExact) {
  const StreamCase& c = GetParam();
  std::mt19937 rng(1234);
  std::set<uint32_t> expectComplete;
  // The last two frames are clean: they come after the idle checks that
  // recover (or drop) the lossy ones, and release frames that ordered
  // delivery holds behind an older incomplete frame.
  for (int f = 0; f < c.frames + 2; ++f) {
    const uint32_t k = c.firstFrame + static_cast<uint32_t>(f);
    const bool trailer = f >= c.frames;
    if (f == c.frames) Idle(8);
    sentFrames_.push_back(k);
    std::vector<int> order(static_cast<size_t>(ppf_));
    for (int i = 0; i < ppf_; ++i) order[static_cast<size_t>(i)] = i;
    if (c.impairments & kReorder) std::shuffle(order.begin(), order.end(), rng);
    bool lossy = false;
    for (size_t n = 0; n < order.size(); ++n) {
      const int i = order[n];
      bool drop = false;
      if (trailer) {
        SendPacket(k, i, false);
        continue;
      }
      if ((c.impairments & kSingleLoss) && (f % 2 == 1) && i == 7) drop = true;
      if ((c.impairments & kBurstLoss) && f == 2 && i >= 10 && i < 20) drop = true;
      if ((c.impairments & kLastLoss) && f % 3 == 0 && i == ppf_ - 1) drop = true;
      if ((c.impairments & kSkipFrames) && (f == 3 || f == 4)) drop = true;
      if ((c.impairments & kUnrecoverable) && f == 1 && i == 3) {
        drop = true;
        lostForGood_.insert({k, i});
      }
      lossy |= drop;
      if (!drop) SendPacket(k, i, false);
      if (!drop && (c.impairments & kDuplicates) && n % 5 == 0) SendPacket(k, i, false);
      if ((c.impairments & kGarbage) && n % 9 == 0) SendGarbage(rng);
    }
    // (Not on the laser stream: there a late datagram becomes the one the
    // loss detection compares the next one with, which changes what is asked
    // for, as the loss rules say.)
    if ((c.impairments & kDuplicates) && f > 0 && !laser_) {
      SendPacket(k - 1, 0, false);
      SendPacket(k - 1, ppf_ - 1, false);
    }
    const bool recoverable = !lostForGood_.count({k, 3});
    // Without resends a frame is complete only when nothing was lost; and the
    // stereo camera's mode releases a frame as soon as its first and last
    // packets are in, so a reordered frame may come out incomplete.
    if (!trailer && (laser_ ? recoverable : !lossy && !(c.impairments & kReorder))) expectComplete.insert(k);
    g_now += 40;
    receiver_.CheckRetransmission();
    DrainResends();
    Grab();
  }
  std::set<uint32_t> got(complete_.begin(), complete_.end());
  for (uint32_t k : expectComplete) EXPECT_TRUE(got.count(k)) << "frame " << k << " missing";
  for (uint32_t k : got) {
    if (k < c.firstFrame + static_cast<uint32_t>(c.frames) && !(c.impairments & kReorder)) {
      EXPECT_TRUE(expectComplete.count(k)) << "frame " << k << " complete though lossy";
    }
  }
  EXPECT_EQ(got.size(), complete_.size()) << "a frame was delivered twice";
  // No frame number is released twice, whole or not: a late or repeated
  // datagram of a released frame must not open a new frame of that number.
  std::set<uint32_t> released(complete_.begin(), complete_.end());
  released.insert(incomplete_.begin(), incomplete_.end());
  EXPECT_EQ(released.size(), complete_.size() + incomplete_.size()) << "a frame number was released twice";
  if (laser_) {
    EXPECT_TRUE(std::is_sorted(complete_.begin(), complete_.end()));
    EXPECT_TRUE(incomplete_.empty());
  }
  if (c.impairments & kUnrecoverable) {
    // One request at detection, then three from the retransmission scan, and no more.
    const uint32_t k = c.firstFrame + 1;
    const int asked = static_cast<int>(std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) {
      return std::get<0>(r) == LabelOf(k) && std::get<1>(r) <= 3 && 3 < std::get<1>(r) + std::get<2>(r);
    }));
    EXPECT_EQ(asked, 4);
  }
  if (laser_ && (c.impairments & kSingleLoss)) {
    const uint32_t k = c.firstFrame + 1;
    EXPECT_NE(std::find(requests_.begin(), requests_.end(), Request(LabelOf(k), 7, 1)), requests_.end());
  }
  if (laser_ && (c.impairments & kSkipFrames)) {
    for (uint32_t k : {c.firstFrame + 3, c.firstFrame + 4})
      EXPECT_NE(std::find(requests_.begin(), requests_.end(), Request(LabelOf(k), 0, ppf_)), requests_.end());
  }
  // Every frame is free, being filled, waiting for its consumer or held by
  // it: after the last grab none waits in the grab list, and push delivery
  // never lists one there (nobody would take it).
  ExpectPoolConsistent(receiver_.JitterBufferForTesting());
  EXPECT_EQ(receiver_.JitterBufferForTesting().PoolStatsForTesting().decodable, 0u);
}

constexpr unsigned kAllLosses = kSingleLoss | kBurstLoss | kSkipFrames;

INSTANTIATE_TEST_SUITE_P(
    Streams, StreamTest,
    ::testing::Values(
        StreamCase{"LaserInOrder", 3, 20000, 1000, 10, 12, 0, true},
        StreamCase{"LaserReordered", 3, 20000, 1000, 10, 12, kReorder, true},
        StreamCase{"LaserDuplicates", 3, 20000, 1000, 10, 12, kDuplicates, true},
        StreamCase{"LaserSingleLoss", 3, 20000, 1000, 10, 12, kSingleLoss, true},
        StreamCase{"LaserBurstLoss", 3, 20000, 1000, 10, 12, kBurstLoss, true},
        StreamCase{"LaserSkippedFrames", 3, 20000, 1000, 10, 12, kSkipFrames, true},
        StreamCase{"LaserAllLossesAcrossIdWrap", 3, 20000, 1000, 250, 14, kAllLosses | kDuplicates, true},
        StreamCase{"LaserGarbage", 3, 20000, 1000, 250, 12, kAllLosses | kGarbage, true},
        StreamCase{"LaserUnrecoverable", 3, 20000, 1000, 10, 12, kUnrecoverable | kSingleLoss, true},
        StreamCase{"StereoInOrder", 2, 9000, 1000, 250, 12, 0, false},
        StreamCase{"StereoReordered", 2, 9000, 1000, 250, 12, kReorder, false},
        StreamCase{"StereoDuplicates", 1, 9000, 1000, 250, 12, kDuplicates, false},
        StreamCase{"StereoLosses", 2, 9000, 1000, 250, 12, kSingleLoss | kBurstLoss | kSkipFrames, false},
        StreamCase{"StereoLastLoss", 2, 9000, 1000, 250, 12, kLastLoss, false},
        StreamCase{"StereoGarbage", 2, 9000, 1000, 250, 12, kGarbage | kSingleLoss, false},
        StreamCase{"StereoPushReordered", 2, 9000, 1000, 250, 12, kReorder, true},
        StreamCase{"StereoPushDuplicates", 1, 9000, 1000, 250, 12, kDuplicates, true},
        StreamCase{"StereoPushLosses", 2, 9000, 1000, 250, 12, kAllLosses | kLastLoss, true},
        // 65536 packets per frame: indexes run up to 65535, frame id 255 included.
        StreamCase{"StereoFullIndexRange", 2, 2097152, 64, 254, 3, 0, false}),
    [](const ::testing::TestParamInfo<StreamCase>& param) { return param.param.name; });

// Flushes, pool and geometry changes from a host thread while a worker
// streams packets: no crash, no race (under TSan), no frame lost. Both insert
// paths: with a retransmission callback (the Ethernet laser device's) and
// without one (the stereo camera's).
class VideoReceiverConcurrencyTest : public ::testing::TestWithParam<bool> {};

TEST_P(VideoReceiverConcurrencyTest, HostOperationsWhilePacketsStream) {
  auto options = sim::MakeStreamOptions(9000, 1000, 2, 2);
  sim::VideoDatagramBuilder builder(options);
  VideoReceiver receiver;
  VideoPacketSink sink(&receiver);
  VideoPacketReader reader(&sink);
  receiver.SetReceiverMode(3);
  receiver.SetFrameGeometry(options.stream.packetSize, options.stream);
  reader.Configure(2, options.stream.packetsPerFrame);
  if (GetParam()) receiver.RegisterRetransCallback([](int, int, int) {});
  receiver.Reset();
  std::vector<std::vector<uint8_t>> datagrams;
  for (uint32_t k = 0; k < 8; ++k) {
    const auto frame = sim::PatternFrame(options.frameBytes, k);
    for (auto& d : builder.Frame(frame, {.frameId = static_cast<uint8_t>(k)})) datagrams.push_back(std::move(d));
  }
  std::atomic<bool> stop{false};
  std::thread worker([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (size_t n = 0; !stop.load() && std::chrono::steady_clock::now() < deadline && n < 200000; ++n) {
      const auto& bytes = datagrams[n % datagrams.size()];
      Buffer datagram(bytes.data(), bytes.size());
      reader.OnPacket(datagram);
      if (n % 64 == 0) receiver.CheckRetransmission();
    }
  });
  for (int i = 0; i < 300; ++i) {
    switch (i % 5) {
      case 0: receiver.Reset(); break;
      case 1: receiver.SetFramePool(6 + i % 3, static_cast<int>(options.frameBytes)); break;
      case 2: receiver.SetFrameGeometry(options.stream.packetSize, options.stream); break;
      case 3: reader.Configure(2, options.stream.packetsPerFrame); break;
      default:
        if (VCMFrameBuffer* frame = receiver.GetFrame(1)) {
          if (frame->IsComplete()) {
            const uint32_t k = frame->FrameNumber() % 256 % 8;
            const auto expected = sim::PatternFrame(options.frameBytes, k);
            const VCMFrameBuffer* f = frame;
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), f->Data()));
          }
          receiver.ReleaseFrame(frame);
        }
    }
  }
  stop.store(true);
  worker.join();
  ExpectPoolConsistent(receiver.JitterBufferForTesting());
}

INSTANTIATE_TEST_SUITE_P(InsertPaths, VideoReceiverConcurrencyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "WithRetransmission" : "WithoutRetransmission";
                         });

// A flush from a host thread while the worker inserts datagrams, on the path
// without a retransmission callback (the stereo camera's): a datagram that the
// worker numbered by the stream position before the flush must not start a
// frame after it. Frame ids advance by 127 per frame, so a stream's frame
// numbers pass 255 within three frames, while a stream that restarts after a
// flush numbers the same id below 256: a datagram numbered before the flush
// therefore opens a frame of its own, which mode 3 releases without its last
// packet. Frames of two datagrams, none lost: every frame released after a
// flush holds its last datagram (the first one may lack its first). The frames
// are taken by the flushing thread once its flush returned, so each was
// released after it.
TEST(VideoReceiverFlushTest, FlushNeverTurnsAnEarlierDatagramIntoAFrame) {
  constexpr int kPacketBytes = 100;
  constexpr int kFlushes = 3000;
  VideoReceiver receiver;
  receiver.SetPacketsPerFrame(2);
  receiver.SetFrameGeometry(kPacketBytes, StreamInfo{1, 0, kPacketBytes, 2});
  receiver.SetReceiverMode(3);
  receiver.SetFramePool(16, 2 * kPacketBytes);
  receiver.Reset();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> fed{0};
  std::thread worker([&] {
    std::vector<uint8_t> payload(kPacketBytes);
    for (uint64_t n = 0; !stop.load() && n < 50000000; ++n) {
      const uint64_t frame = n / 2;
      VideoPacketHeader header;
      header.frameId = static_cast<uint8_t>(frame * 127);
      header.packetIndex = static_cast<uint16_t>(n % 2);
      header.last = n % 2 == 1;
      header.frameType = 3;
      std::fill(payload.begin(), payload.end(), static_cast<uint8_t>(frame));
      receiver.InsertPacket(payload.data(), payload.size(), &header, false);
      fed.store(n + 1);
    }
  });
  int flushes = 0;
  int released = 0;
  int withoutLast = 0;
  while (flushes < kFlushes && withoutLast == 0 && std::chrono::steady_clock::now() < deadline) {
    receiver.Reset();
    ++flushes;
    // A few more datagrams: the next frame's first one releases what the
    // flush left behind.
    const uint64_t target = fed.load() + 4;
    while (fed.load() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (int i = 0; i < 4; ++i) {
      VCMFrameBuffer* frame = receiver.GetFrame(0);
      if (frame == nullptr) break;
      ++released;
      if (!frame->HasLastPacket()) ++withoutLast;
      receiver.ReleaseFrame(frame);
    }
  }
  stop.store(true);
  worker.join();
  EXPECT_EQ(withoutLast, 0) << "a datagram numbered before a flush became a frame after it (" << flushes
                            << " flushes)";
  EXPECT_GT(released, 0);
  ExpectPoolConsistent(receiver.JitterBufferForTesting());
}

}  // namespace
}  // namespace Kelvo
