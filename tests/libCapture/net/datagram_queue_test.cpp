#include "libCapture/net/datagram_queue.h"

#include <gtest/gtest.h>

#include <chrono>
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
// small queue), whatever batches it came in, and nothing is lost meanwhile.
TEST(DatagramQueueNapTest, GatheredBatchEndsTheNap) {
  struct Case {
    uint32_t capacity;
    size_t wakeCount;
  };
  for (const Case c : {Case{8192, DatagramQueue::kNapWakeCount}, Case{8, 4}, Case{1, 1}}) {
    SCOPED_TRACE(c.capacity);
    DatagramQueue queue(c.capacity, 16);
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

}  // namespace
}  // namespace Kelvo
