// Frame buffer and packet session: slot placement, result codes, growth,
// completeness, retransmission runs, and the wrap-aware orders.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <random>
#include <tuple>
#include <vector>

#include "libCapture/video/decoding_state.h"
#include "libCapture/video/frame_buffer.h"
#include "libCapture/video/session_info.h"
#include "tests/sim/video_datagram_builder.h"

namespace Kelvo {
namespace {

// Ten packets of 100 bytes, one image of ten packets with nothing after it.
StreamInfo TenPackets() { return StreamInfo{10, 0, 100, 10}; }

VCMPacket MakePacket(int index, int ppf, size_t size, const uint8_t* data, uint32_t frameNumber = 2,
                     uint32_t type = kFrameTypeNormal) {
  VideoPacketHeader header;
  header.packetIndex = static_cast<uint16_t>(index);
  header.last = index == ppf - 1;
  header.frameType = static_cast<int32_t>(type);
  header.label = 40;
  header.timeStamp = 1000u + static_cast<uint32_t>(index);
  VCMPacket packet(data, size, &header);
  packet.frameNumber = frameNumber;
  return packet;
}

class FrameBufferTest : public ::testing::Test {
 protected:
  int Insert(int index, size_t size = 100, uint32_t type = kFrameTypeNormal) {
    payload_.assign(size, static_cast<uint8_t>(index + 1));
    VCMPacket packet = MakePacket(index, geometry_.packetsPerFrame, size, payload_.data(), 2, type);
    return frame_.InsertPacket(packet, static_cast<uint32_t>(index * geometry_.packetSize) + static_cast<uint32_t>(size));
  }
  StreamInfo geometry_ = TenPackets();
  VCMFrameBuffer frame_{&geometry_, 0, 32768};
  std::vector<uint8_t> payload_;
};

TEST_F(FrameBufferTest, OutOfOrderPacketsAreListedInOrderAndDuplicatesRefused) {
  EXPECT_EQ(Insert(5), VCMFrameBuffer::kInsertIncomplete);
  EXPECT_EQ(Insert(3), VCMFrameBuffer::kInsertIncomplete);
  EXPECT_EQ(Insert(4), VCMFrameBuffer::kInsertIncomplete);
  EXPECT_EQ(frame_.GetLowSeqNum(), 3);
  EXPECT_EQ(frame_.GetHighSeqNum(), 5);
  EXPECT_EQ(frame_.Length(), 300u);
  EXPECT_EQ(Insert(4), VCMFrameBuffer::kInsertDuplicate);
  EXPECT_EQ(frame_.Length(), 300u);
  EXPECT_EQ(frame_.PacketCount(), 3u);
  EXPECT_EQ(frame_.FrameNumber(), 2u);
  EXPECT_EQ(frame_.TimeStamp(), 1004u);  // every packet, even a refused one, sets it
  EXPECT_EQ(frame_.GetState(), VCMFrameBuffer::kStateIncomplete);
}

TEST_F(FrameBufferTest, FirstAndLastMakeItDecodableAndTheGapsCompleteIt) {
  EXPECT_EQ(Insert(0), VCMFrameBuffer::kInsertIncomplete);
  EXPECT_EQ(Insert(9), VCMFrameBuffer::kInsertDecodable);
  EXPECT_EQ(frame_.GetState(), VCMFrameBuffer::kStateDecodable);
  const std::vector<int> middle = {7, 2, 5, 1, 8, 3, 6};
  for (int i : middle) EXPECT_EQ(Insert(i), VCMFrameBuffer::kInsertDecodable) << i;
  EXPECT_EQ(Insert(4), VCMFrameBuffer::kInsertComplete);
  EXPECT_EQ(frame_.GetState(), VCMFrameBuffer::kStateComplete);
  EXPECT_TRUE(frame_.IsComplete());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(frame_.Data()[i * 100 + 99], i + 1);
}

TEST_F(FrameBufferTest, PacketsOutsideTheFrameAreRefused) {
  EXPECT_EQ(Insert(9), VCMFrameBuffer::kInsertIncomplete);
  // Index 10 lies after the last packet (and beyond the geometry).
  EXPECT_EQ(Insert(10), VCMFrameBuffer::kInsertOutOfBounds);
  EXPECT_EQ(Insert(40000), VCMFrameBuffer::kInsertOutOfBounds);
  EXPECT_EQ(frame_.PacketCount(), 1u);
}

TEST_F(FrameBufferTest, SkippedFramePlaceholderStoresNothing) {
  EXPECT_EQ(Insert(0, 0, kFrameTypeSkipped), VCMFrameBuffer::kInsertIncomplete);
  EXPECT_EQ(frame_.PacketCount(), 0u);
  EXPECT_EQ(frame_.GetState(), VCMFrameBuffer::kStateIncomplete);
  EXPECT_EQ(frame_.FrameType(), kFrameTypeSkipped);
  // The placeholder recorded the first mark but not packet 0 itself: the
  // frame must not pass as complete without it.
  for (int i = 1; i < 10; ++i) EXPECT_NE(Insert(i), VCMFrameBuffer::kInsertComplete);
  EXPECT_EQ(Insert(0), VCMFrameBuffer::kInsertComplete);
}

TEST(FrameBufferGrowthTest, GrowingKeepsStoredBytes) {
  StreamInfo geometry{1000, 0, 40, 1000};
  VCMFrameBuffer frame(&geometry, 0, 32768);
  std::vector<uint8_t> a(40, 0xAB), b(40, 0xCD);
  VCMPacket p1 = MakePacket(1, 1000, 40, a.data());
  EXPECT_EQ(frame.InsertPacket(p1, 80), VCMFrameBuffer::kInsertIncomplete);
  VCMPacket p999 = MakePacket(999, 1000, 40, b.data());
  EXPECT_EQ(frame.InsertPacket(p999, 40000), VCMFrameBuffer::kInsertIncomplete);
  EXPECT_EQ(frame.Capacity(), 65536u);
  EXPECT_EQ(frame.Data()[40], 0xAB);
  EXPECT_EQ(frame.Data()[999 * 40], 0xCD);
}

TEST(FrameBufferGrowthTest, SixteenMebibytesIsTheLimit) {
  StreamInfo geometry{65536, 0, 256, 65536};
  VCMFrameBuffer frame(&geometry, 0, 0);
  std::vector<uint8_t> data(256, 1);
  VCMPacket last = MakePacket(65535, 65536, 256, data.data(), 9);
  EXPECT_EQ(frame.InsertPacket(last, 16777216), VCMFrameBuffer::kInsertIncomplete);
  EXPECT_EQ(frame.Capacity(), 16777216u);
  VCMFrameBuffer other(&geometry, 0, 0);
  EXPECT_EQ(other.InsertPacket(last, 16777217), VCMFrameBuffer::kInsertTooLarge);
  EXPECT_EQ(other.PacketCount(), 0u);
  EXPECT_EQ(other.FrameNumber(), 9u);
  EXPECT_EQ(other.TimeStamp(), 66535u);
  EXPECT_EQ(other.GetState(), VCMFrameBuffer::kStateIncomplete);
}

TEST(FrameBufferGrowthTest, ResetZeroesWhatThePreviousFrameWrote) {
  StreamInfo geometry = TenPackets();
  VCMFrameBuffer frame(&geometry, 0, 32768);
  std::vector<uint8_t> data(100, 0x77);
  for (int i = 0; i < 10; ++i) {
    VCMPacket p = MakePacket(i, 10, 100, data.data());
    frame.InsertPacket(p, static_cast<uint32_t>(i * 100 + 100));
  }
  frame.Reset();
  frame.Reset();  // a second reset of a clean frame changes nothing
  VCMPacket p = MakePacket(3, 10, 100, data.data());
  frame.InsertPacket(p, 400);
  const uint8_t* bytes = static_cast<const VCMFrameBuffer&>(frame).Data();
  EXPECT_TRUE(std::all_of(bytes, bytes + 300, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(bytes + 400, bytes + 32768, [](uint8_t b) { return b == 0; }));
}

// A recycled frame keeps its block; before it is handed out, ZeroUnfilled
// leaves exactly this frame's payloads and zeros: missing slots, the grown
// (uninitialised) tail and the earlier frame's bytes all read as zero.
TEST(FrameBufferGrowthTest, ZeroUnfilledLeavesOnlyThisFramesPayloads) {
  StreamInfo geometry{400, 0, 100, 400};
  VCMFrameBuffer frame(&geometry, 0, 32768);
  std::fill(frame.Data(), frame.Data() + frame.Capacity(), 0xEE);
  std::vector<uint8_t> old(100, 0x11), fresh(100, 0x22);
  for (int i = 0; i < 3; ++i) {
    VCMPacket p = MakePacket(i, 400, 100, old.data());
    frame.InsertPacket(p, static_cast<uint32_t>(i * 100 + 100));
  }
  frame.Recycle();
  for (int i : {5, 399}) {  // the last one grows the block to 65536 bytes
    VCMPacket p = MakePacket(i, 400, 100, fresh.data(), 3);
    frame.InsertPacket(p, static_cast<uint32_t>(i * 100 + 100));
  }
  ASSERT_EQ(frame.Capacity(), 65536u);
  frame.ZeroUnfilled();
  const VCMFrameBuffer& f = frame;
  for (size_t at = 0; at < f.Capacity(); ++at) {
    const bool payload = (at >= 500 && at < 600) || (at >= 39900 && at < 40000);
    ASSERT_EQ(f.Data()[at], payload ? 0x22 : 0) << "byte " << at;
  }
}

// Builds whole frames from the shared builder in shuffled order and checks
// every byte at its place (left image, right image or laser block
// contiguous) and the complete frame's length: the bytes of the frame,
// whether the image size is a multiple of the packet size or not and whether
// the device pads its short packets or not.
struct LayoutCase {
  const char* name;
  uint32_t frameSize;
  uint32_t packetSize;
  int mode;
  bool padImageEnd;     // the image part's short last packet comes padded
  bool padFrameEnd;     // the frame's last packet comes padded
  uint64_t expectedLength;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class SlotLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SlotLayoutTest, EveryPayloadLandsInItsSlotInAnyOrder) {
  const LayoutCase& c = GetParam();
  auto options = sim::MakeStreamOptions(c.frameSize, c.packetSize, c.mode, c.mode == 3 ? 3 : 2);
  options.padImageEnd = c.padImageEnd;
  options.padFrameEnd = c.padFrameEnd;
  sim::VideoDatagramBuilder builder(options);
  ASSERT_EQ(options.stream.laserLayout, c.mode == 3);
  const auto content = sim::PatternFrame(options.frameBytes, 5);
  const int ppf = options.stream.packetsPerFrame;
  std::vector<int> order(static_cast<size_t>(ppf));
  std::iota(order.begin(), order.end(), 0);
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    if (round == 1) std::reverse(order.begin(), order.end());  // every packet after its successor
    if (round == 2) std::shuffle(order.begin(), order.end(), rng);
    VCMFrameBuffer frame(&options.stream, 0, 65536);
    int result = 0;
    for (int i : order) {
      const auto datagram = builder.Packet(content, i, {.frameId = 5});
      const size_t payload = datagram.size() - sim::TrailerBytes(options.trailerType);
      VCMPacket packet = MakePacket(i, ppf, payload, datagram.data(), 5);
      result = frame.InsertPacket(packet, static_cast<uint32_t>(i) * c.packetSize + static_cast<uint32_t>(payload));
    }
    EXPECT_EQ(result, VCMFrameBuffer::kInsertComplete);
    ASSERT_GE(frame.Capacity(), options.frameBytes);
    const VCMFrameBuffer& constFrame = frame;
    EXPECT_TRUE(std::equal(content.begin(), content.end(), constFrame.Data())) << "round " << round;
    EXPECT_EQ(frame.Length(), c.expectedLength) << "round " << round;
    // A stereo frame's slots end where its right image ends.
    if (c.mode != 3) {
      EXPECT_EQ(frame.Session().SlotsEnd(), options.frameBytes);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, SlotLayoutTest,
    ::testing::Values(
        // Stereo 1280x960 over 1460-byte packets: N 842, L 940, packet 842 lands at F.
        LayoutCase{"Stereo1280x960", 1280 * 960, 1460, 2, false, false, 2u * 1280 * 960},
        // The image's short last packet padded to full size must not write
        // over the right image when it arrives after it.
        LayoutCase{"StereoPaddedImageEnd", 1280 * 960, 1460, 2, true, false, 2u * 1280 * 960},
        // The right image's last packet padded: it still counts its 940 bytes.
        LayoutCase{"StereoPaddedFrameEnd", 1280 * 960, 1460, 2, false, true, 2u * 1280 * 960},
        LayoutCase{"StereoPaddedBothEnds", 1280 * 960, 1460, 2, true, true, 2u * 1280 * 960},
        // Image an exact multiple of the packet size: no shift, and the
        // last packet of the right image is a full one.
        LayoutCase{"StereoExactMultiple", 4000, 1000, 1, false, false, 8000},
        LayoutCase{"Stereo146x40Over1460", 146 * 40, 1460, 0, false, false, 2u * 146 * 40},
        // Laser 1280x960 + 16384 over 1280: N 1920, L 1248, ppf 1946, the
        // last packet counts 800, padded to 1280 or not.
        LayoutCase{"Laser", 1280 * 960 + 16384, 1280, 3, false, true, 2u * (1280 * 960 + 16384)},
        LayoutCase{"LaserUnpaddedFrameEnd", 1280 * 960 + 16384, 1280, 3, false, false, 2u * (1280 * 960 + 16384)},
        LayoutCase{"LaserPaddedImageEnd", 1280 * 960 + 16384, 1280, 3, true, true, 2u * (1280 * 960 + 16384)},
        // Image part an exact multiple of the packet size (2 x 80400 - 32800 = 100 x 1280).
        LayoutCase{"LaserExactMultiple", 80400, 1280, 3, false, true, 2u * 80400},
        // 1640 divides 32800: the laser block's last packet is a full one.
        LayoutCase{"LaserBlockOfFullPackets", 1280 * 960 + 16384, 1640, 3, false, true, 2u * (1280 * 960 + 16384)},
        LayoutCase{"LaserBlockOfFullPacketsExactMultiple", 16400 + 820 * 100, 1640, 3, false, false,
                   2u * (16400 + 820 * 100)}),
    [](const ::testing::TestParamInfo<LayoutCase>& param) { return param.param.name; });

// What a consumer may read of a frame: the extent of its slots when it is
// assembled from packets, however many of them arrived (the frame's length
// counts only those), and its length when its holder filled it; never more
// than the block.
TEST(FrameBufferReadableTest, SlotsExtentOrLengthWithinTheBlock) {
  const StreamInfo stereo{2, 60, 100, 4};  // two images of 160 bytes: 100 + 60 each
  const std::vector<uint8_t> data(100, 7);
  struct Case {
    const char* what;
    std::vector<int> packets;
    uint64_t capacity;
    uint64_t length;
    uint64_t readable;
  };
  const Case cases[] = {
      {"complete", {0, 1, 2, 3}, 4096, 320, 320},
      {"first and last only", {0, 3}, 4096, 160, 320},
      {"last missing", {0, 1, 2}, 4096, 260, 320},
      {"first missing", {1, 2, 3}, 4096, 220, 320},
      {"nothing stored", {}, 4096, 0, 0},
      {"block smaller than the slots", {0}, 200, 100, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VCMFrameBuffer frame(&stereo, 0, c.capacity);
    for (int i : c.packets) {
      const size_t size = (i == 1 || i == 3) ? 60 : 100;
      VCMPacket p = MakePacket(i, 4, size, data.data());
      ASSERT_GT(frame.InsertPacket(p, static_cast<uint32_t>(i * 100 + size)), 0);
    }
    EXPECT_EQ(frame.Length(), c.length);
    EXPECT_EQ(frame.ReadableBytes(), c.readable);
  }
  VCMFrameBuffer filled(nullptr, 64, 64);
  filled.Length() = 50;
  EXPECT_EQ(filled.ReadableBytes(), 50u);
  filled.Length() = 100;  // a holder's length past the block
  EXPECT_EQ(filled.ReadableBytes(), 64u);
}

TEST(SessionInfoTest, OversizedPayloadIsCopiedOnlyUpToItsSlot) {
  StreamInfo geometry{2, 60, 100, 4};  // image of 160 bytes: packet 1 holds 60
  VCMFrameBuffer frame(&geometry, 0, 32768);
  std::vector<uint8_t> big(150, 0x11), next(100, 0x22);
  VCMPacket p2 = MakePacket(2, 4, 100, next.data());
  frame.InsertPacket(p2, 300);
  VCMPacket p1 = MakePacket(1, 4, 150, big.data());
  frame.InsertPacket(p1, 250);
  const VCMFrameBuffer& f = frame;
  EXPECT_EQ(f.Data()[159], 0x11);
  EXPECT_EQ(f.Data()[160], 0x22);  // packet 2's first byte survives
}

TEST(SessionInfoTest, FrameWithoutGeometryRefusesPackets) {
  VCMFrameBuffer frame(nullptr, 0, 65536);
  std::vector<uint8_t> data(100, 1);
  VCMPacket packet = MakePacket(0, 10, 100, data.data());
  EXPECT_EQ(frame.InsertPacket(packet, 100), VCMFrameBuffer::kInsertOutOfBounds);
  int calls = 0;
  EXPECT_EQ(frame.RequestRetransmit([&](int, int, int, int) { ++calls; }, 1000, false), 0);
  EXPECT_EQ(calls, 0);
}

struct CheckCase {
  const char* name;
  std::vector<int> present;
  uint64_t expectedTotal;
  bool tailToEnd;
  int packetsPerFrame;
  std::vector<std::tuple<int, int, int>> requests;  // (first, count, frame number)
  int total;
};

class CheckPacketsTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckPacketsTest, RequestsHeadGapsAndTail) {
  const CheckCase& c = GetParam();
  StreamInfo geometry{c.packetsPerFrame, 0, 10, c.packetsPerFrame};
  VCMFrameBuffer frame(&geometry, 0, 32768);
  std::vector<uint8_t> data(10, 3);
  for (int i : c.present) {
    VCMPacket p = MakePacket(i, c.packetsPerFrame, 10, data.data(), 2);
    frame.InsertPacket(p, static_cast<uint32_t>(i * 10 + 10));
  }
  std::vector<std::tuple<int, int, int>> requests;
  const int total = frame.RequestRetransmit(
      [&](int label, int first, int count, int number) {
        EXPECT_EQ(label, 40);
        requests.emplace_back(first, count, number);
      },
      c.expectedTotal, c.tailToEnd);
  EXPECT_EQ(requests, c.requests);
  EXPECT_EQ(total, c.total);
  EXPECT_EQ(frame.RetransmitCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CheckPacketsTest,
    ::testing::Values(
        CheckCase{"AllRuns", {3, 4, 7, 8}, 1000, false, 10, {{0, 3, 2}, {5, 2, 2}, {9, 1, 2}}, 6},
        CheckCase{"TailEndsAtExpectedTotal", {3, 4, 7, 8}, 25, false, 10, {{0, 3, 2}, {5, 2, 2}}, 5},
        CheckCase{"FirstFrameOfTheTotal", {0, 1}, 6, false, 10, {{2, 4, 2}}, 4},
        CheckCase{"TailToEndBoundedByTotal", {0, 1}, 7, true, 10, {{2, 5, 2}}, 5},
        CheckCase{"TailToEnd", {0, 1}, 100000, true, 10, {{2, 8, 2}}, 8},
        CheckCase{"Nothing", {}, 1000, false, 10, {}, 0}),
    [](const ::testing::TestParamInfo<CheckCase>& param) { return param.param.name; });

TEST(WrapOrderTest, SequenceNumbersAndFrameNumbers) {
  EXPECT_TRUE(IsNewerSeqNum(0x8000, 0));
  EXPECT_FALSE(IsNewerSeqNum(0, 0x8000));
  EXPECT_TRUE(IsNewerSeqNum(0, 0xFFFF));
  EXPECT_FALSE(IsNewerSeqNum(5, 5));
  EXPECT_EQ(LaterSeqNum(0xFFFF, 2), 2);
  EXPECT_TRUE(IsNewerFrameNumber(0, 0xFFFFFFFFu));
  EXPECT_TRUE(IsNewerFrameNumber(0x80000000u, 0));
  EXPECT_FALSE(IsNewerFrameNumber(0, 0x80000000u));
  EXPECT_TRUE(FrameNumberLess()(0xFFFFFFFEu, 1));
}

TEST(DecodingStateTest, FollowsFrameNumber) {
  StreamInfo geometry = TenPackets();
  std::vector<uint8_t> data(100, 1);
  auto stateAt = [&](uint32_t number) {
    VCMFrameBuffer frame(&geometry, 0, 4096);
    VCMPacket p = MakePacket(0, 10, 100, data.data(), number);
    frame.InsertPacket(p, 100);
    DecodingState state;
    state.SetState(&frame);
    return state;
  };
  EXPECT_TRUE(stateAt(200).FollowsFrameNumber(201));
  EXPECT_FALSE(stateAt(200).FollowsFrameNumber(0));
  EXPECT_TRUE(stateAt(127).FollowsFrameNumber(0));
  EXPECT_TRUE(stateAt(127).FollowsSeqNum(1));
  // A frame holding only a skipped-frame placeholder leaves the state as it was.
  VCMFrameBuffer empty(&geometry, 0, 4096);
  VCMPacket fake = MakePacket(0, 10, 0, data.data(), 9, kFrameTypeSkipped);
  empty.InsertPacket(fake, 0);
  DecodingState state;
  state.SetState(&empty);
  EXPECT_TRUE(state.IsInitial());
}

}  // namespace
}  // namespace Kelvo
