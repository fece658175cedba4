#include "device/image_buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace Kelvo {
namespace {

constexpr size_t kBytes = 256;

// Takes buffers under keys first, first+1, ... until the pool refuses; returns them.
std::vector<void*> Drain(ImageBufferPool& pool, uint64_t first) {
  std::vector<void*> taken;
  for (uint64_t key = first; taken.size() <= ImageBufferPool::kMaxBuffers; ++key) {
    void* buffer = pool.Acquire(key);
    if (buffer == nullptr) break;
    taken.push_back(buffer);
  }
  return taken;
}

TEST(ImageBufferPool, GrowsByFourUpToSixtyFourDistinctBuffers) {
  ImageBufferPool pool(kBytes);
  EXPECT_EQ(pool.BufferCount(), ImageBufferPool::kInitialBuffers);
  std::vector<size_t> countsAfterTake;
  std::set<void*> distinct;
  for (uint64_t key = 1; key <= ImageBufferPool::kMaxBuffers; ++key) {
    void* buffer = pool.Acquire(key);
    ASSERT_NE(buffer, nullptr) << key;
    distinct.insert(buffer);
    countsAfterTake.push_back(pool.BufferCount());
  }
  EXPECT_EQ(distinct.size(), ImageBufferPool::kMaxBuffers);
  EXPECT_EQ(countsAfterTake[7], 8u);   // the eighth fits the initial buffers
  EXPECT_EQ(countsAfterTake[8], 12u);  // the ninth grows the pool by four
  EXPECT_EQ(countsAfterTake[63], 64u);
  EXPECT_EQ(pool.Acquire(65), nullptr);  // never a 65th
  EXPECT_EQ(pool.BufferCount(), ImageBufferPool::kMaxBuffers);
}

TEST(ImageBufferPool, BuffersComeBackFirstReleasedFirstReused) {
  ImageBufferPool pool(kBytes);
  const std::vector<void*> taken = Drain(pool, 1);
  ASSERT_EQ(taken.size(), ImageBufferPool::kMaxBuffers);
  EXPECT_TRUE(pool.Release(40));
  EXPECT_TRUE(pool.Release(3));
  EXPECT_EQ(pool.Acquire(100), taken[39]);
  EXPECT_EQ(pool.Acquire(101), taken[2]);
  EXPECT_EQ(pool.Acquire(102), nullptr);
}

TEST(ImageBufferPool, RepeatedKeyKeepsEveryBufferAndReleasesTheOldestFirst) {
  ImageBufferPool pool(kBytes);
  void* first = pool.Acquire(1);
  void* second = pool.Acquire(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);  // a buffer recorded in use is never handed out again
  EXPECT_EQ(pool.InUseCount(), 2u);

  // Fill the rest: with both buffers recorded, exactly 62 more fit.
  EXPECT_EQ(Drain(pool, 1000).size(), ImageBufferPool::kMaxBuffers - 2);
  EXPECT_TRUE(pool.Release(1));
  EXPECT_EQ(pool.Acquire(2000), first);  // the one handed out first came back
  EXPECT_TRUE(pool.Release(1));
  EXPECT_EQ(pool.Acquire(2001), second);
  EXPECT_FALSE(pool.Release(1));
}

TEST(ImageBufferPool, UnknownKeyAndSecondReleaseChangeNothing) {
  ImageBufferPool pool(kBytes);
  const std::vector<void*> taken = Drain(pool, 1);
  ASSERT_EQ(taken.size(), ImageBufferPool::kMaxBuffers);
  EXPECT_FALSE(pool.Release(999));
  EXPECT_TRUE(pool.Release(7));
  EXPECT_FALSE(pool.Release(7));  // the buffer is on the free list once, not twice
  EXPECT_EQ(pool.Acquire(500), taken[6]);
  EXPECT_EQ(pool.Acquire(501), nullptr);
  EXPECT_EQ(pool.InUseCount(), ImageBufferPool::kMaxBuffers);
}

// A pool replaced while the host holds some of its buffers: its free buffers
// go at once, the held ones stay valid and untouched until each is released,
// which frees it; it hands out nothing any more.
TEST(ImageBufferPool, RetiredPoolKeepsHeldBuffersUntilEachIsReleased) {
  ImageBufferPool pool(kBytes);
  auto* a = static_cast<uint8_t*>(pool.Acquire(1));
  auto* b = static_cast<uint8_t*>(pool.Acquire(2));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::fill(a, a + kBytes, uint8_t{0xA1});
  std::fill(b, b + kBytes, uint8_t{0xB2});
  pool.Retire();
  EXPECT_EQ(pool.BufferCount(), 2u);
  EXPECT_EQ(pool.InUseCount(), 2u);
  EXPECT_EQ(pool.Acquire(3), nullptr);
  EXPECT_EQ(std::vector<uint8_t>(a, a + kBytes), std::vector<uint8_t>(kBytes, 0xA1));
  EXPECT_TRUE(pool.Release(1));
  EXPECT_EQ(pool.BufferCount(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + kBytes), std::vector<uint8_t>(kBytes, 0xB2));
  EXPECT_FALSE(pool.Release(1));
  EXPECT_TRUE(pool.Release(2));
  EXPECT_EQ(pool.BufferCount(), 0u);
  EXPECT_EQ(pool.InUseCount(), 0u);
}

// A callback under way may still read a buffer its host gave back early from
// another thread: while a delivery through a retired pool is under way, the
// pool frees nothing; what came back goes when the delivery ends.
TEST(ImageBufferPool, RetiredPoolFreesNothingWhileADeliveryIsUnderWay) {
  ImageBufferPool pool(kBytes);
  auto* delivered = static_cast<uint8_t*>(pool.Acquire(1));
  ASSERT_NE(pool.Acquire(2), nullptr);
  pool.BeginDelivery();
  pool.Retire();
  EXPECT_EQ(pool.BufferCount(), ImageBufferPool::kInitialBuffers);
  EXPECT_TRUE(pool.Release(1));  // given back while its callback still runs
  std::fill(delivered, delivered + kBytes, uint8_t{0x5A});  // the callback still reads (and here writes) it
  EXPECT_EQ(pool.BufferCount(), ImageBufferPool::kInitialBuffers);
  pool.EndDelivery();
  EXPECT_EQ(pool.BufferCount(), 1u);  // only the buffer the host still holds
  EXPECT_TRUE(pool.Release(2));
  EXPECT_EQ(pool.BufferCount(), 0u);
}

// Prefault backs the buffers never handed out and leaves their bytes zero; a
// buffer the host holds keeps its frame, and buffers that grew the pool later
// are fresh again. Sizes: less than a page, and pages plus a tail.
TEST(ImageBufferPool, PrefaultKeepsFreshBuffersZeroAndHeldFramesIntact) {
  for (const size_t bytes : {kBytes, size_t{3 * 4096 + 100}}) {
    SCOPED_TRACE(bytes);
    ImageBufferPool pool(bytes);
    auto* held = static_cast<uint8_t*>(pool.Acquire(1));
    ASSERT_NE(held, nullptr);
    std::fill(held, held + bytes, uint8_t{0xAB});
    EXPECT_EQ(pool.FreshCountForTesting(), ImageBufferPool::kInitialBuffers - 1);
    pool.Prefault();
    EXPECT_EQ(pool.FreshCountForTesting(), 0u);
    EXPECT_EQ(std::vector<uint8_t>(held, held + bytes), std::vector<uint8_t>(bytes, 0xAB));
    // Every other buffer, and those the pool grows by, reads zero.
    const std::vector<void*> taken = Drain(pool, 2);
    ASSERT_EQ(taken.size(), ImageBufferPool::kMaxBuffers - 1);
    for (void* buffer : taken) {
      const auto* b = static_cast<const uint8_t*>(buffer);
      EXPECT_EQ(std::vector<uint8_t>(b, b + bytes), std::vector<uint8_t>(bytes, 0));
    }
    EXPECT_TRUE(pool.Release(1));
  }
}

// A retired pool's free buffers are gone: Prefault touches neither them nor
// the buffer its host still holds.
TEST(ImageBufferPool, PrefaultOfARetiredPoolTouchesNothing) {
  ImageBufferPool pool(kBytes);
  auto* held = static_cast<uint8_t*>(pool.Acquire(1));
  ASSERT_NE(held, nullptr);
  std::fill(held, held + kBytes, uint8_t{0x3C});
  pool.Retire();
  pool.Prefault();
  EXPECT_EQ(std::vector<uint8_t>(held, held + kBytes), std::vector<uint8_t>(kBytes, 0x3C));
  EXPECT_TRUE(pool.Release(1));
  EXPECT_EQ(pool.BufferCount(), 0u);
}

// The capture thread converts frames into buffers while a host thread
// prefaults the pool: a buffer taken is never written by Prefault, so every
// frame reads back as written.
TEST(ImageBufferPool, PrefaultWhileFramesAreConvertedWritesNoBufferInUse) {
  constexpr size_t kPageBytes = 2 * 4096 + 8;
  ImageBufferPool pool(kPageBytes);
  int corrupted = 0;
  std::thread capture([&] {
    for (uint64_t key = 1; key <= 400; ++key) {
      auto* b = static_cast<uint8_t*>(pool.Acquire(key));
      if (b == nullptr) continue;
      const auto fill = static_cast<uint8_t>(key | 1);  // never zero
      std::fill(b, b + kPageBytes, fill);
      if (std::count(b, b + kPageBytes, fill) != static_cast<std::ptrdiff_t>(kPageBytes)) ++corrupted;
      pool.Release(key);
    }
  });
  for (int i = 0; i < 50; ++i) pool.Prefault();
  capture.join();
  EXPECT_EQ(corrupted, 0);
  EXPECT_EQ(pool.InUseCount(), 0u);
}

}  // namespace
}  // namespace Kelvo
