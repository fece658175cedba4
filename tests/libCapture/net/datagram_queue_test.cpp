#include "libCapture/net/datagram_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>
#include <future>
#include <thread>

namespace Kelvo {
namespace {

using Clock = std::chrono::steady_clock;

// Longer than any check below waits for: a nap or wait that is not ended
// early fails the check (and ends on its own soon after).
constexpr int kLongNapUs = 15 * 1000 * 1000;

// Waits up to 10 s until the consumer is in its nap.
bool WaitUntilNapping(DatagramQueue* queue) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!queue->NappingForTesting()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Publishes `count` one-byte datagrams, `perBatch` per hand-over, as a receive
// thread does.
void Produce(DatagramQueue* queue, size_t count, size_t perBatch) {
  for (size_t i = 0; i < count; ++i) {
    const char byte = static_cast<char>(i);
    queue->Stage(DatagramQueue::kNormal, &byte, 1);
    if ((i + 1) % perBatch == 0 || i + 1 == count) queue->Publish();
  }
}

// A nap ends as soon as a batch worth a wake-up has gathered (fewer for a
// small queue, or down to a limit set), whatever batches it came in, and
// nothing is lost meanwhile.
TEST(DatagramQueueNapTest, GatheredBatchEndsTheNap) {
  struct Case {
    uint32_t capacity;
    size_t limit;  // LimitNapWakeCount (0: none)
    size_t wakeCount;
  };
  for (const Case c : {Case{8192, 0, DatagramQueue::kNapWakeCount}, Case{8, 0, 4}, Case{1, 0, 1}, Case{8192, 26, 26},
                       Case{8, 26, 4}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << " limit " << c.limit);
    DatagramQueue queue(c.capacity, 16);
    if (c.limit > 0) queue.LimitNapWakeCount(c.limit);
    auto nap = std::async(std::launch::async, [&] { return queue.Nap(kLongNapUs); });
    ASSERT_TRUE(WaitUntilNapping(&queue));
    Produce(&queue, c.wakeCount, 3);
    ASSERT_EQ(nap.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(nap.get(), DatagramQueue::kQueued);
    size_t handed = 0;
    while (queue.Next() != nullptr) ++handed;
    EXPECT_EQ(handed, c.wakeCount);
  }
}

// Fewer datagrams than that leave the consumer asleep for its whole nap (the
// producer does not wake it per batch); it finds them when the nap ends.
TEST(DatagramQueueNapTest, SmallBatchesWaitForTheNapsEnd) {
  DatagramQueue queue(8192, 16);
  constexpr auto kNap = std::chrono::milliseconds(200);
  const auto start = Clock::now();
  auto nap = std::async(std::launch::async, [&] {
    return queue.Nap(static_cast<int>(std::chrono::microseconds(kNap).count()));
  });
  ASSERT_TRUE(WaitUntilNapping(&queue));
  Produce(&queue, 10, 1);
  EXPECT_EQ(nap.get(), DatagramQueue::kQueued);
  EXPECT_GE(Clock::now() - start, kNap);
  size_t handed = 0;
  while (queue.Next() != nullptr) ++handed;
  EXPECT_EQ(handed, 10u);
}

// Wake() (a stop) ends a nap at once; a plain wait afterwards starts afresh
// and a datagram still wakes it.
TEST(DatagramQueueNapTest, WakeEndsTheNap) {
  DatagramQueue queue(8192, 16);
  auto nap = std::async(std::launch::async, [&] { return queue.Nap(kLongNapUs); });
  ASSERT_TRUE(WaitUntilNapping(&queue));
  queue.Wake();
  ASSERT_EQ(nap.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(nap.get(), DatagramQueue::kWoken);
  auto wait = std::async(std::launch::async, [&] { return queue.Wait(kLongNapUs / 1000); });
  Produce(&queue, 1, 1);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(wait.get(), DatagramQueue::kQueued);
}

// A flood of long datagrams while the consumer is held up: the queue keeps
// no more bytes than its capacity of normal datagrams would take (the newest
// ones), and once everything is handed out the pool keeps no more storage
// than its buffers' normal size, whatever the flood grew. Retransmitted
// datagrams have the same bounds on their own queue.
TEST(DatagramQueueBoundsTest, FloodOfLongDatagramsIsBoundedInBytesAndLeavesNothingBehind) {
  constexpr uint32_t kCapacity = 512;
  constexpr size_t kLong = 16384;
  constexpr size_t kSent = 4 * kCapacity;
  const size_t byteBound = kCapacity * DatagramQueue::kBufferBytes;
  for (const auto lane : {DatagramQueue::kNormal, DatagramQueue::kRetrans}) {
    SCOPED_TRACE(lane);
    DatagramQueue queue(kCapacity, kCapacity);
    std::vector<char> datagram(kLong);
    for (size_t i = 0; i < kSent; ++i) {
      std::memcpy(datagram.data(), &i, sizeof(i));
      queue.Stage(lane, datagram.data(), datagram.size());
    }
    queue.Publish();
    size_t handed = 0;
    size_t last = 0;
    while (Buffer* b = queue.Next()) {
      ASSERT_EQ(b->size(), kLong);
      std::memcpy(&last, b->data(), sizeof(last));
      ++handed;
    }
    EXPECT_LE(handed * kLong, byteBound);
    EXPECT_GE(handed, 1u);
    EXPECT_EQ(last, kSent - 1);  // the oldest made way, the newest stayed
    EXPECT_EQ(queue.FreeBuffersForTesting(), queue.PoolSizeForTesting());
    EXPECT_LE(queue.FreeStorageBytesForTesting(), queue.PoolSizeForTesting() * DatagramQueue::kBufferBytes);
    // Normal datagrams of the normal size still flow through the same pool.
    const std::vector<char> normal(1460, 'n');
    for (size_t i = 0; i < kCapacity; ++i) queue.Stage(lane, normal.data(), normal.size());
    queue.Publish();
    size_t normalHanded = 0;
    while (queue.Next() != nullptr) ++normalHanded;
    EXPECT_EQ(normalHanded, kCapacity);
  }
}


// Every normal datagram the queue published is either handed out or counted
// by TakeDroppedAhead, and the drops are told where they happened: before the
// next normal datagram handed out, never ahead of normal ones the consumer
// took before them (retransmitted datagrams overtake those and make it learn
// of later drops early). The consumer numbers the normal datagrams by what it
// was handed and told; each must carry the number it gets.
TEST(DatagramQueueDropTest, DropsAheadTellEachNormalDatagramsPlace) {
  struct Step {
    size_t normals;   // normal datagrams published next (numbered on)
    size_t resends;   // then retransmitted ones, in the same batch
    size_t nexts;     // then this many Next calls (0: until empty)
  };
  struct Case {
    const char* name;
    uint32_t capacity;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"overflow while nothing is held", 4, {{10, 0, 0}, {3, 0, 0}}},
      {"overflow behind held datagrams, learnt through a resend", 4, {{4, 0, 1}, {6, 1, 2}, {0, 0, 0}}},
      {"overflow behind held datagrams, then again before the next take", 4, {{4, 0, 1}, {9, 1, 1}, {7, 1, 0}}},
      {"a two-datagram queue overflowing behind a held datagram", 2, {{2, 0, 1}, {5, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatagramQueue queue(c.capacity, 16);
    uint32_t published = 0;  // normal datagrams numbered so far
    uint32_t passed = 0;     // handed out or counted as dropped ahead
    uint32_t handed = 0;
    auto next = [&]() -> bool {
      Buffer* b = queue.Next();
      passed += queue.TakeDroppedAhead();
      if (b == nullptr) return false;
      uint32_t number = 0;
      std::memcpy(&number, b->data(), sizeof(number));
      if (b->data()[4] == 'n') {
        EXPECT_EQ(number, passed) << "a drop was told out of place";
        ++passed;
        ++handed;
      }
      return true;
    };
    for (const Step& step : c.steps) {
      char datagram[8] = {};
      for (size_t i = 0; i < step.normals; ++i) {
        std::memcpy(datagram, &published, sizeof(published));
        datagram[4] = 'n';
        queue.Stage(DatagramQueue::kNormal, datagram, sizeof(datagram));
        ++published;
      }
      datagram[4] = 'r';
      for (size_t i = 0; i < step.resends; ++i) queue.Stage(DatagramQueue::kRetrans, datagram, sizeof(datagram));
      queue.Publish();
      EXPECT_EQ(queue.NormalsPublished(), published);
      if (step.nexts == 0) {
        for (int guard = 0; guard < 1000 && next();) ++guard;
      } else {
        for (size_t i = 0; i < step.nexts; ++i) next();
      }
    }
    EXPECT_EQ(passed, published);
    EXPECT_LT(handed, published);  // each case overflows
  }
}

}  // namespace
}  // namespace Kelvo
