// Frame list order across the 32-bit wrap and its bulk recycling.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libCapture/video/frame_list.h"

namespace Kelvo {
namespace {

// Exercises a frame list sorted by frame number and the ways it hands frames back to a free list.
// The fixture's vector owns the frames for the whole test, while the lists pass around plain
// pointers to them, so a recycled frame can still be inspected. Each test builds frames from a
// single packet, inserts them, then pops, promotes or recycles and checks order, counts and
// states.
class FrameListTest : public ::testing::Test {
 protected:
  // A frame numbered `number` whose session type is `type` (3 normal first
  // packet, 5 placeholder, 4 first packet missing).
  VCMFrameBuffer* Frame(uint32_t number, uint32_t type = kFrameTypeNormal) {
    frames_.push_back(std::make_unique<VCMFrameBuffer>(&geometry_, 0, 4096));
    VCMFrameBuffer* frame = frames_.back().get();
    VideoPacketHeader header;
    header.frameType = static_cast<int32_t>(type == kFrameTypeSkipped ? kFrameTypeSkipped : kFrameTypeNormal);
    // Starting at index 1 leaves packet 0 absent, which is what produces the type for a missing
    // first packet; the header itself still says normal.
    header.packetIndex = type == kFrameTypeNoFirst ? 1 : 0;
    VCMPacket packet(data_, 10, &header);
    packet.frameNumber = number;
    frame->InsertPacket(packet, 20);
    return frame;
  }
  // Four packets of 10 bytes make a frame, so the one packet that Frame() inserts never completes
  // it.
  StreamInfo geometry_{4, 0, 10, 4};
  uint8_t data_[10] = {};
  std::vector<std::unique_ptr<VCMFrameBuffer>> frames_;
  FreeFrameList free_;
};

TEST_F(FrameListTest, OrderHoldsAcrossTheWrap) {
  FrameList list;
  // Order follows the wrapped distance: 0 - 0xFFFFFFFF is 1 in 32 bits, so 0 counts as newer,
  // where a plain compare would put it first.
  for (uint32_t n : {0u, 0xFFFFFFFFu, 1u, 0xFFFFFFFEu}) ASSERT_TRUE(list.InsertFrame(Frame(n)));
  std::vector<uint32_t> popped;
  while (VCMFrameBuffer* f = list.PopFront()) popped.push_back(f->FrameNumber());
  EXPECT_EQ(popped, (std::vector<uint32_t>{0xFFFFFFFEu, 0xFFFFFFFFu, 0u, 1u}));
}

TEST_F(FrameListTest, SecondFrameOfANumberIsRefusedAndKeptByTheCaller) {
  FrameList list;
  VCMFrameBuffer* first = Frame(7);
  VCMFrameBuffer* second = Frame(7);
  ASSERT_TRUE(list.InsertFrame(first));
  EXPECT_FALSE(list.InsertFrame(second));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(list.PopFrame(7), first);
  EXPECT_EQ(list.PopFrame(7), nullptr);
}

TEST_F(FrameListTest, PromotionRecyclesAFrameWhoseNumberIsTaken) {
  FrameList incoming, decodable;
  ASSERT_TRUE(decodable.InsertFrame(Frame(8)));
  ASSERT_TRUE(incoming.InsertFrame(Frame(8)));
  ASSERT_TRUE(incoming.InsertFrame(Frame(9)));
  // Frame 9 moves over, but 8 is already in the target, so the incoming 8 goes to the free list:
  // two decodable, one free.
  incoming.PromoteAllFrames(&decodable, &free_);
  EXPECT_TRUE(incoming.empty());
  EXPECT_EQ(decodable.size(), 2u);
  EXPECT_EQ(free_.size(), 1u);
  EXPECT_EQ(decodable.Back()->GetState(), VCMFrameBuffer::kStateDecodable);
}

struct RecycleCase {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // (number, type)
  int recycled;
  int keyFrame;  // -1: end
};

class RecycleUntilKeyFrameTest : public FrameListTest, public ::testing::WithParamInterface<RecycleCase> {};

TEST_P(RecycleUntilKeyFrameTest, RecyclesFromTheFrontUpToANormalFrame) {
  const RecycleCase& c = GetParam();
  FrameList list;
  for (auto [n, type] : c.frames) ASSERT_TRUE(list.InsertFrame(Frame(n, type)));
  FrameList::iterator key;
  // A normal frame at the front is recycled too, and key lands on the frame after it. With
  // placeholder 5 and normal 6 and 7, both 5 and 6 go and key is 7; if nothing follows, key is
  // end().
  EXPECT_EQ(list.RecycleFramesUntilKeyFrame(&key, &free_), c.recycled);
  if (c.keyFrame < 0) {
    EXPECT_TRUE(key == list.end());
  } else {
    ASSERT_TRUE(key != list.end());
    EXPECT_EQ(key->first, static_cast<uint32_t>(c.keyFrame));
  }
  EXPECT_EQ(free_.size(), static_cast<size_t>(c.recycled));
  for (auto* f : free_) EXPECT_EQ(f->GetState(), VCMFrameBuffer::kStateEmpty);
}

INSTANTIATE_TEST_SUITE_P(Cases, RecycleUntilKeyFrameTest,
                         ::testing::Values(RecycleCase{"TwoNormal", {{5, 3}, {6, 3}}, 1, 6},
                                           RecycleCase{"PlaceholderFirst", {{5, 5}, {6, 3}, {7, 3}}, 2, 7},
                                           RecycleCase{"NoFirstPacket", {{5, 4}, {6, 3}}, 2, -1},
                                           RecycleCase{"Empty", {}, 0, -1}),
                         [](const ::testing::TestParamInfo<RecycleCase>& param) { return param.param.name; });

TEST_F(FrameListTest, ResetRecyclesOldestFirst) {
  FrameList list;
  VCMFrameBuffer* a = Frame(3);
  VCMFrameBuffer* b = Frame(1);
  VCMFrameBuffer* c = Frame(2);
  for (auto* f : {a, b, c}) ASSERT_TRUE(list.InsertFrame(f));
  list.Reset(&free_);
  // Inserted as 3, 1, 2 but recycled by number, so b (1), c (2), a (3).
  EXPECT_EQ(std::vector<VCMFrameBuffer*>(free_.begin(), free_.end()), (std::vector<VCMFrameBuffer*>{b, c, a}));
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace Kelvo
