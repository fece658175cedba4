#include "libCapture/net/async_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "libCapture/net/media_channel.h"

namespace Kelvo {
namespace {

// Records what the worker hands over: "P:<first byte>" per packet (or "P#<size>"
// when sized mode is on), "C" per retransmission check, "N" per idle notice,
// "cb" per notify callback.
class RecordingSink : public MediaChannel {
 public:
  int OnPacket(Buffer& packet) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++packets_ == block_at_) {
      blocked_ = true;
      entered_blocked_ = true;
      cv_.notify_all();
    }
    cv_.wait(lock, [&] { return !blocked_; });
    if (record_sizes_) {
      Add(lock, "P#" + std::to_string(packet.size()));
    } else {
      Add(lock, "P:" + std::string(1, static_cast<char>(packet.empty() ? '?' : packet.data()[0])));
    }
    return 0;
  }
  int CheckRetransmission() override {
    std::unique_lock<std::mutex> lock(mutex_);
    Add(lock, "C");
    return 0;
  }
  int NotifyStreamIdle() override {
    std::unique_lock<std::mutex> lock(mutex_);
    Add(lock, "N");
    return 0;
  }
  void Callback() {
    std::unique_lock<std::mutex> lock(mutex_);
    Add(lock, "cb");
  }
  // Waits up to 10 s for at least n events; returns a copy of them.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  void SetBlocked(bool blocked) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      blocked_ = blocked;
    }
    cv_.notify_all();
  }
  void RecordSizes() { record_sizes_ = true; }
  // The n-th packet (counted from 1) blocks until SetBlocked(false).
  void BlockAt(size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    block_at_ = n;
  }
  // Waits up to 10 s until the packet named by BlockAt is being handed over.
  bool WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_blocked_; });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }

 private:
  void Add(std::unique_lock<std::mutex>&, std::string e) {
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  bool blocked_ = false;
  bool record_sizes_ = false;
  size_t packets_ = 0;
  size_t block_at_ = 0;
  bool entered_blocked_ = false;
};

// Datagrams whose size names them: datagram n has n bytes of value n.
std::vector<std::vector<char>> Sized(size_t first, size_t last) {
  std::vector<std::vector<char>> out;
  for (size_t n = first; n <= last; ++n) out.emplace_back(n, static_cast<char>(n));
  return out;
}

// Hands datagrams over as the receive thread does: `batch` per call.
void FeedBatches(AsyncChannel* channel, const std::vector<std::vector<char>>& datagrams, size_t batch) {
  for (size_t i = 0; i < datagrams.size(); i += batch) {
    std::vector<Datagram> views;
    for (size_t j = i; j < std::min(datagrams.size(), i + batch); ++j)
      views.push_back(Datagram{datagrams[j].data(), datagrams[j].size()});
    channel->OnPacketsRead(views.data(), views.size());
  }
}

std::vector<std::string> SizeEvents(size_t first, size_t last) {
  std::vector<std::string> out;
  for (size_t n = first; n <= last; ++n) out.push_back("P#" + std::to_string(n));
  return out;
}

// Waits up to 10 s until every pool buffer is back (the worker gives the
// last one back when it looks for the next datagram).
bool PoolComesBack(AsyncChannel* channel) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (channel->FreeBuffersForTesting() != channel->PoolSizeForTesting()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A typed datagram: tag byte, padding, the type byte 5 bytes from the end.
std::vector<char> Typed(char tag, char type) {
  std::vector<char> d(12, 0);
  d[0] = tag;
  d[d.size() - 5] = type;
  return d;
}

class AsyncChannelTest : public ::testing::Test {
 protected:
  void Feed(const std::vector<char>& d) { channel_.OnPacketRead(d.data(), d.size()); }
  void TearDown() override { channel_.Stop(); }

  RecordingSink sink_;
  AsyncChannel channel_{&sink_, 64};
};

TEST_F(AsyncChannelTest, RetransmittedDatagramsAreServedFirst) {
  channel_.EnableRetransQueue(1);
  Feed(Typed('a', 0));
  Feed(Typed('R', 1));
  Feed(Typed('b', 0));
  Feed(Typed('S', 1));
  Feed(Typed('x', 2));  // unknown type: dropped
  ASSERT_TRUE(channel_.Start(0));
  const auto events = sink_.WaitFor(4);
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
            (std::vector<std::string>{"P:R", "P:S", "P:a", "P:b"}));
}

TEST_F(AsyncChannelTest, IdleCycleAlternatesCheckAndIdleNotice) {
  channel_.SetPacketNotify(1000, [this] { sink_.Callback(); });
  Feed({'a'});
  ASSERT_TRUE(channel_.Start(0));
  const auto events = sink_.WaitFor(6);
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
            (std::vector<std::string>{"P:a", "C", "cb", "N", "C", "cb"}));
}

TEST_F(AsyncChannelTest, NotifyEveryNthDeliveryKeepsRemainder) {
  channel_.SetPacketNotify(4, [this] { sink_.Callback(); });
  for (char c = 'a'; c < 'a' + 10; ++c) Feed({c});
  ASSERT_TRUE(channel_.Start(0));
  const auto events = sink_.WaitFor(12);
  ASSERT_GE(events.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 12),
            (std::vector<std::string>{"P:a", "P:b", "P:c", "P:d", "cb", "P:e", "P:f", "P:g", "P:h", "cb", "P:i",
                                      "P:j"}));
}

// The notify callback (a frame request) may wait for a device lock that a host
// thread holds while it replaces the callback: replacing it must not wait for
// the running callback, or the two threads block each other for ever.
TEST_F(AsyncChannelTest, ReplacingCallbackDoesNotWaitForRunningCallback) {
  std::mutex device_lock;
  std::promise<void> entered;
  std::atomic<int> calls{0};
  channel_.SetPacketNotify(1, [&] {
    if (calls.fetch_add(1) == 0) entered.set_value();
    std::lock_guard<std::mutex> lock(device_lock);
  });
  std::unique_lock<std::mutex> host(device_lock);
  Feed({'a'});
  ASSERT_TRUE(channel_.Start(0));
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto replaced = std::async(std::launch::async, [&] { channel_.SetPacketNotify(1, [this] { sink_.Callback(); }); });
  const bool returned = replaced.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  host.unlock();
  EXPECT_TRUE(returned) << "SetPacketNotify waited for the callback that waits for the caller's lock";
  replaced.wait();
  Feed({'b'});
  const auto events = sink_.WaitFor(3);
  EXPECT_NE(std::find(events.begin(), events.end(), "cb"), events.end());
}

// Counts deliveries, notify callbacks and idle checks; lets a test wait until a
// number of deliveries has been seen.
class CountingSink : public MediaChannel {
 public:
  int OnPacket(Buffer&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++delivered_;
    cv_.notify_all();
    return 0;
  }
  int CheckRetransmission() override {
    ++checks_;
    return 0;
  }
  void Callback() { ++callbacks_; }
  // Waits up to 10 s until n datagrams have been delivered in all.
  bool WaitDelivered(uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return delivered_ >= n; });
  }
  uint64_t Delivered() { return delivered_.load(); }
  std::atomic<uint64_t> callbacks_{0};
  std::atomic<uint64_t> checks_{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<uint64_t> delivered_{0};  // written under mutex_, read without it
};

// SetPacketNotify racing a delivery must not wrap the delivery count: a
// wrapped count fires the callback on every datagram from then on (the Ethernet
// laser device would then ask for a new batch per datagram). Each round
// replaces the callback over and over while a burst is delivered, then feeds a
// quiet tail of datagrams and checks that the callback fired every 2nd one.
TEST(AsyncChannelNotifyTest, ReplacingCallbackWhileDeliveringKeepsTheCadence) {
  constexpr int kEveryN = 2;
  constexpr int kBurst = 256;
  constexpr int kTail = 100;
  constexpr int kMaxReplacements = 100000;
  constexpr int kRounds = 300;
  CountingSink sink;
  AsyncChannel channel(&sink, 8192);
  auto callback = [&sink] { sink.Callback(); };
  channel.SetPacketNotify(kEveryN, callback);
  ASSERT_TRUE(channel.Start(0));
  const char datagram[1] = {'d'};
  uint64_t fed = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Replaces until the burst is nearly through, so that the last
    // replacement meets a delivery in flight.
    const uint64_t replace_until = fed + kBurst - 8;
    std::thread replacer([&] {
      for (int i = 0; i < kMaxReplacements && sink.Delivered() < replace_until; ++i) {
        channel.SetPacketNotify(kEveryN, callback);
      }
    });
    for (int i = 0; i < kBurst; ++i) channel.OnPacketRead(datagram, sizeof datagram);
    replacer.join();
    fed += kBurst;
    ASSERT_TRUE(sink.WaitDelivered(fed));
    const uint64_t callbacks_before = sink.callbacks_.load();
    const uint64_t checks_before = sink.checks_.load();
    for (int i = 0; i < kTail; ++i) channel.OnPacketRead(datagram, sizeof datagram);
    fed += kTail;
    ASSERT_TRUE(sink.WaitDelivered(fed));
    const uint64_t fired = sink.callbacks_.load() - callbacks_before;
    const uint64_t idle_checks = sink.checks_.load() - checks_before;
    ASSERT_LE(fired, kTail / kEveryN + 1 + idle_checks) << "round " << round << ": the delivery count wrapped";
  }
  channel.Stop();
}

// Without a notify callback the worker must keep running when the delivery
// count reaches the threshold (an empty callback once ended the worker).
TEST_F(AsyncChannelTest, ThresholdWithoutCallbackKeepsWorkerAlive) {
  channel_.SetPacketNotify(1, nullptr);
  ASSERT_TRUE(channel_.Start(0));
  for (char c = 'a'; c < 'd'; ++c) Feed({c});
  const auto events = sink_.WaitFor(3);
  EXPECT_EQ(events, (std::vector<std::string>{"P:a", "P:b", "P:c"}));
}

TEST_F(AsyncChannelTest, TimeoutsWithoutCallbackCallNoSink) {
  Feed({'a'});
  ASSERT_TRUE(channel_.Start(0));
  sink_.WaitFor(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));  // several idle passes
  EXPECT_EQ(sink_.Events(), (std::vector<std::string>{"P:a"}));
}

TEST_F(AsyncChannelTest, StopWhileIdleReturns) {
  ASSERT_TRUE(channel_.Start(0));
  auto stopped = std::async(std::launch::async, [this] { channel_.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(AsyncChannelTest, RestartKeepsQueuedDatagrams) {
  ASSERT_TRUE(channel_.Start(0));
  channel_.Stop();
  Feed({'q'});
  ASSERT_TRUE(channel_.Start(0));
  EXPECT_EQ(sink_.WaitFor(1), (std::vector<std::string>{"P:q"}));
}

TEST_F(AsyncChannelTest, DrainReturnsWithBlockedWorkerAndOnEmptyQueue) {
  channel_.Drain(100);  // empty queue, no worker: returns at once
  sink_.SetBlocked(true);
  ASSERT_TRUE(channel_.Start(0));
  Feed({'a'});
  Feed({'b'});
  auto drained = std::async(std::launch::async, [this] { channel_.Drain(100); });
  EXPECT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  sink_.SetBlocked(false);
  EXPECT_EQ(sink_.WaitFor(2), (std::vector<std::string>{"P:a", "P:b"}));
}

// Overfilled again and again while its worker is stopped, the queue keeps the
// newest datagrams in order; every datagram the overflow dropped still counts
// as one idle pass once the queue is empty (as the failed pop of a dropped
// entry did), and every pool buffer comes back each round.
TEST_F(AsyncChannelTest, FullPoolKeepsTheNewestAndLosesNoBuffer) {
  sink_.RecordSizes();
  channel_.SetPacketNotify(1000000, [this] { sink_.Callback(); });
  constexpr size_t kCapacity = 64;  // the fixture's queue
  constexpr size_t kSent = kCapacity + 40;
  std::vector<std::string> expected = SizeEvents(kSent - kCapacity + 1, kSent);
  // 40 idle passes, starting with the check: (C, cb), N, (C, cb), N, ...
  for (int pair = 0; pair < 20; ++pair) expected.insert(expected.end(), {"C", "cb", "N"});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    sink_.Clear();
    FeedBatches(&channel_, Sized(1, kSent), 7);
    ASSERT_TRUE(channel_.Start(0));
    const auto events = sink_.WaitFor(expected.size());
    channel_.Stop();
    ASSERT_GE(events.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + expected.size()), expected);
    EXPECT_TRUE(PoolComesBack(&channel_)) << channel_.FreeBuffersForTesting() << " of "
                                          << channel_.PoolSizeForTesting();
  }
}

// A stop that comes while the worker is in the middle of a batch it took
// ends after the datagram in hand; the rest of the batch is handed out after
// the restart, in order, none twice.
class StoppableChannel : public AsyncChannel {
 public:
  using AsyncChannel::AsyncChannel;
  using AsyncChannel::RequestStop;
};

TEST(AsyncChannelStopTest, StopWhileABatchIsHalfConsumedKeepsTheRest) {
  RecordingSink sink;
  sink.RecordSizes();
  sink.BlockAt(4);
  StoppableChannel channel(&sink, 64);
  FeedBatches(&channel, Sized(1, 10), 10);
  ASSERT_TRUE(channel.Start(0));
  ASSERT_TRUE(sink.WaitUntilBlocked());
  channel.RequestStop();     // while datagram 4 is being handed over
  sink.SetBlocked(false);
  channel.Stop();
  EXPECT_EQ(sink.Events(), SizeEvents(1, 4));
  ASSERT_TRUE(channel.Start(0));
  EXPECT_EQ(sink.WaitFor(10), SizeEvents(1, 10));
  EXPECT_TRUE(PoolComesBack(&channel));
  channel.Stop();
}

// Malformed datagrams of every length up to the type byte's reach, each in a
// heap buffer of exactly its size (ASan catches any read outside it): a typed
// channel drops those too short to hold a type byte, an untyped one queues
// everything (an empty datagram is skipped by the worker).
TEST(AsyncChannelInputTest, ShortDatagramsNeverReadOutOfBounds) {
  struct Case {
    bool typed;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {true, {"P#5", "P#6"}},
      {false, {"P#1", "P#2", "P#3", "P#4", "P#5", "P#6"}},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    sink.RecordSizes();
    AsyncChannel channel(&sink, 64);
    channel.EnableRetransQueue(c.typed ? 1 : 0);
    for (size_t len = 0; len <= 6; ++len) {
      std::unique_ptr<char[]> exact(len == 0 ? nullptr : new char[len]());
      channel.OnPacketRead(exact.get(), len);
    }
    ASSERT_TRUE(channel.Start(0));
    const auto events = sink.WaitFor(c.expected.size());
    channel.Stop();
    EXPECT_EQ(events, c.expected) << (c.typed ? "typed" : "untyped");
  }
}

}  // namespace
}  // namespace Kelvo
