/*
 * Checks byte buffers and the bounded queues that carry them, from storage growth up to a
 * hand-over between two threads. Text and Str convert between strings and buffers so that contents
 * can be compared. The queue tests hand a buffer in with Push and take it out with Pop, whose
 * return code tells data, loss and timeout apart. When a queue is full, the oldest entry gives way
 * to the newest.
 */
#include "libCapture/net/packet_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_errors.h"
#include "libCapture/net/buffer.h"
#include "libCapture/net/ringbuffer.h"

namespace Kelvo {
namespace {

Buffer Text(const std::string& s) { return Buffer(s.data(), s.size()); }
std::string Str(const Buffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(BufferTest, GrowthAssignAndMoveLeaveConsistentState) {
  Buffer b;
  b.Append(nullptr, 0);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(b.data(), nullptr);

  b.Append("0123456789", 10);
  EXPECT_EQ(b.capacity(), 10u);  // empty buffer: exactly what is needed
  b.Append("a", 1);
  EXPECT_EQ(b.capacity(), 15u);  // grows by half
  EXPECT_EQ(Str(b), "0123456789a");

  b.Assign("xyz", 3);
  // Assigning less than the capacity keeps the 15 bytes of storage; only the size drops, from 11
  // to 3.
  EXPECT_EQ(b.capacity(), 15u);
  EXPECT_EQ(Str(b), "xyz");

  Buffer moved(std::move(b));
  EXPECT_EQ(Str(moved), "xyz");
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.capacity(), 0u);
  Buffer target = Text("old");
  target = std::move(moved);
  EXPECT_EQ(Str(target), "xyz");
  EXPECT_EQ(moved.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(target.IsConsistent());
}

// Appending a buffer's own bytes while it must grow: the old storage may only
// be freed after the copy (under ASan a use-after-free otherwise).
TEST(BufferTest, AppendOwnBytesWhileGrowing) {
  Buffer b = Text("abcd");
  b.Append(b.data(), b.size());
  EXPECT_EQ(Str(b), "abcdabcd");
  // Source bytes 2 to 4 and target bytes 0 to 2 share byte 2, so the copy must tolerate overlap.
  b.Assign(b.data() + 2, 3);  // overlapping, no growth
  EXPECT_EQ(Str(b), "cda");
}

TEST(RingBufferTest, KeepsNewestEntries) {
  RingBuffer<Buffer> ring(1);
  ring.push_back(Text("A"));
  EXPECT_FALSE(ring.empty());
  ring.push_back(Text("B"));
  ASSERT_FALSE(ring.empty());
  EXPECT_EQ(Str(ring.front()), "B");
  ring.pop_front();
  EXPECT_TRUE(ring.empty());
}

TEST(PacketBufferTest, OverflowKeepsNewestAndReportsLostEntries) {
  PacketBuffer queue(2);
  for (const char* s : {"A", "B", "C"}) {
    Buffer b = Text(s);
    queue.Push(b);
    EXPECT_TRUE(b.empty());
  }
  Buffer out;
  ASSERT_EQ(queue.Pop(out, 0), 0);
  EXPECT_EQ(Str(out), "B");
  ASSERT_EQ(queue.Pop(out, 0), 0);
  EXPECT_EQ(Str(out), "C");
  // The loss of "A" is reported only after the surviving entries are out, and only once: the next
  // Pop times out.
  EXPECT_EQ(queue.Pop(out, 0), ERRCODE_FAILED);
  EXPECT_EQ(queue.Pop(out, 0), ERRCODE_TIMEOUT);
  EXPECT_TRUE(queue.Empty());
  // Only pops that return data count, so the overwritten "A" stays pending although the queue is
  // empty.
  EXPECT_EQ(queue.Pending(), 1u);  // three pushes, two pops
}

TEST(PacketBufferTest, FreshQueueTimesOut) {
  PacketBuffer queue(4);
  Buffer out;
  EXPECT_EQ(queue.Pop(out, 0), ERRCODE_TIMEOUT);
  EXPECT_EQ(queue.Pop(out, 20), ERRCODE_TIMEOUT);
  EXPECT_TRUE(queue.HasRoom());
}

TEST(PacketBufferTest, HasRoomCountsPushesAndPops) {
  PacketBuffer queue(8);  // room while more than 4 places are free
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(queue.HasRoom()) << i;
    Buffer b = Text("x");
    queue.Push(b);
  }
  // Four of eight places are free, which is not more than four; one Pop makes it five.
  EXPECT_FALSE(queue.HasRoom());
  Buffer out;
  ASSERT_EQ(queue.Pop(out, 0), 0);
  EXPECT_TRUE(queue.HasRoom());
}

// One producer, one consumer: order is kept and an overflow loses only the
// oldest entries.
TEST(PacketBufferTest, ProducerConsumerKeepsOrder) {
  constexpr int kCount = 20000;
  PacketBuffer queue(64);
  std::thread producer([&] {
    for (int i = 0; i < kCount; ++i) {
      Buffer b(&i, sizeof(i));
      queue.Push(b);
    }
  });
  int last = -1;
  int received = 0;
  Buffer out;
  for (;;) {
    const int r = queue.Pop(out, 2000);
    if (r == ERRCODE_TIMEOUT) break;
    // A loss report carries no data, so reading goes on with the next entry.
    if (r != 0) continue;
    int value = 0;
    ASSERT_EQ(out.size(), sizeof(value));
    std::memcpy(&value, out.data(), sizeof(value));
    // Overflow may leave gaps, so values must rise but need not be consecutive.
    EXPECT_GT(value, last);
    last = value;
    ++received;
    // The final value is the newest entry, so no later push can displace it and it ends the loop
    // without a timeout.
    if (value == kCount - 1) break;
  }
  producer.join();
  EXPECT_EQ(last, kCount - 1);
  EXPECT_GT(received, 0);
}

}  // namespace
}  // namespace Kelvo
