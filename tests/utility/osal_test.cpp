/*
 * Exercises the semaphore, event, mutex, thread and time wrappers with real threads and real
 * waits. Semaphores and events share a table of cases, run through a small adapter interface that
 * reduces their results to signalled or timed out. The remaining tests use the wrappers or the raw
 * functions directly, for behaviour the table cannot express, such as competing waiters, deadlines
 * under repeated wake-ups and joins. Elapsed-time checks use a steady clock, with upper limits
 * kept loose so that a busy machine does not fail them.
 */
#include "utility/osal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Kelvo {
namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 59.9 ms reads as 59 and a lower-bound check passes only after
// the full time.
int64_t ElapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// One waitable object behind a common face, so semaphores and auto-reset
// events run through the same table of cases.
class Waitable {
 public:
  virtual ~Waitable() = default;
  virtual void Signal() = 0;
  virtual bool Wait(int ms) = 0;  // true when signalled
};

class SemaphoreWaitable : public Waitable {
 public:
  explicit SemaphoreWaitable(int count) : sem_(count) {}
  void Signal() override { sem_.Post(); }
  bool Wait(int ms) override {
    // The wait returns a code, not a truth value: both codes are nonzero, so it must be compared
    // and not used as a bool.
    const int result = sem_.Wait(ms);
    // Only the two documented results exist.
    EXPECT_TRUE(result == ThreadSemaphore::kWaitSignaled || result == ThreadSemaphore::kWaitTimeout) << result;
    return result == ThreadSemaphore::kWaitSignaled;
  }

 private:
  ThreadSemaphore sem_;
};

class EventWaitable : public Waitable {
 public:
  explicit EventWaitable(int initial) : event_(initial != 0) {}
  void Signal() override { event_.Set(); }
  bool Wait(int ms) override { return event_.TimedWait(ms); }

 private:
  ThreadEvent event_;
};

enum class Kind { kSemaphore, kEvent };

// One row of the table. The object is built with `initial`, signalled `signals_before` times, then
// waited on `expected_signalled` times with success and once more without. SemInitialPlusPosts,
// for example, starts at 2 and adds 1 post, so 3 waits succeed and the fourth times out after 40
// ms.
struct WaitCase {
  const char* name;
  Kind kind;
  int initial;           // semaphore count, or event initially set (1) / clear (0)
  int signals_before;    // posts / sets on this thread before any wait
  int signal_from_thread_after_ms;  // -1: none; else one post / set from another thread
  int expected_signalled;           // waits that succeed (each with a long timeout)
  int final_timeout_ms;             // the wait after those, which must time out
};

std::unique_ptr<Waitable> Make(Kind kind, int initial) {
  if (kind == Kind::kSemaphore) return std::make_unique<SemaphoreWaitable>(initial);
  return std::make_unique<EventWaitable>(initial);
}

class WaitTable : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitTable, SignalledWaitsThenTimeout) {
  const WaitCase& c = GetParam();
  std::unique_ptr<Waitable> w = Make(c.kind, c.initial);
  for (int i = 0; i < c.signals_before; ++i) w->Signal();

  std::thread signaller;
  if (c.signal_from_thread_after_ms >= 0) {
    // The thread borrows `w` and `c` by reference, so it has to be joined before this function
    // returns.
    signaller = std::thread([&w, &c] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.signal_from_thread_after_ms));
      w->Signal();
    });
  }
  for (int i = 0; i < c.expected_signalled; ++i) {
    // Long timeouts: the signal is (or will be) there, so these return early.
    const auto start = Clock::now();
    // EXPECT, not ASSERT: a failed ASSERT would return here, and destroying a `signaller` that is
    // still joinable terminates the process.
    EXPECT_TRUE(w->Wait(10000)) << "wait " << i;
    EXPECT_LT(ElapsedMs(start), 10000);
  }
  // In rows without a delayed signal the thread was never started, and joining such a std::thread
  // throws. Joining before the last wait also means no signal can still arrive during it.
  if (signaller.joinable()) signaller.join();

  const auto start = Clock::now();
  EXPECT_FALSE(w->Wait(c.final_timeout_ms));
  // The timeout is honoured (never cut short); a zero timeout is a poll.
  const int64_t elapsed = ElapsedMs(start);
  EXPECT_GE(elapsed, c.final_timeout_ms);
  if (c.final_timeout_ms == 0) {
    EXPECT_LT(elapsed, 1000);
  }
}

// The semaphore and event rows differ in how signals add up. Three posts on an empty semaphore
// allow three waits, while three sets on a clear event allow only one.
const WaitCase kWaitCases[] = {
    {"SemEmptyPolls", Kind::kSemaphore, 0, 0, -1, 0, 0},
    {"SemEmptyTimesOut", Kind::kSemaphore, 0, 0, -1, 0, 60},
    {"SemInitialCountTaken", Kind::kSemaphore, 1, 0, -1, 1, 0},
    {"SemCountsEveryPost", Kind::kSemaphore, 0, 3, -1, 3, 0},
    {"SemInitialPlusPosts", Kind::kSemaphore, 2, 1, -1, 3, 40},
    {"SemPostFromOtherThread", Kind::kSemaphore, 0, 0, 30, 1, 0},
    {"EventClearPolls", Kind::kEvent, 0, 0, -1, 0, 0},
    {"EventClearTimesOut", Kind::kEvent, 0, 0, -1, 0, 60},
    {"EventInitiallySetTakenOnce", Kind::kEvent, 1, 0, -1, 1, 0},
    {"EventSeveralSetsCountAsOne", Kind::kEvent, 0, 3, -1, 1, 0},
    {"EventSetWhileSetCountsAsOne", Kind::kEvent, 1, 2, -1, 1, 40},
    {"EventSetFromOtherThread", Kind::kEvent, 0, 0, 30, 1, 0},
};

// The row name becomes part of the test name, so it must be unique and use only characters gtest
// accepts there.
INSTANTIATE_TEST_SUITE_P(Osal, WaitTable, ::testing::ValuesIn(kWaitCases),
                         [](const ::testing::TestParamInfo<WaitCase>& p) { return std::string(p.param.name); });

// Literal numbers are used on purpose: comparing with the named constants would still pass if
// their values changed.
TEST(OsalSemaphore, WaitResultsAreOneAndThree) {
  ThreadSemaphore sem(0);
  EXPECT_EQ(sem.TryWait(), 3);
  sem.Post();
  EXPECT_EQ(sem.Wait(0), 1);
  EXPECT_EQ(sem.Wait(20), 3);
}

TEST(OsalSemaphore, RawTimedWaitPollsAndTakes) {
  osal_Sync_Obj* sem = osal_Sem_Create(0);
  ASSERT_NE(sem, nullptr);
  // The raw call reports a timeout as -1 and success as 0, unlike the 3 and 1 of the class above.
  EXPECT_EQ(osal_Sem_TimedWait(sem, 0), -1);
  osal_Sem_Post(sem);
  osal_Sem_Post(sem);
  EXPECT_EQ(osal_Sem_GetCount(sem), 2);
  EXPECT_EQ(osal_Sem_TimedWait(sem, 0), 0);
  EXPECT_EQ(osal_Sem_GetCount(sem), 1);
  // This wait has no timeout and would block for good on an empty semaphore; one count is left
  // here.
  osal_Sem_Wait(sem);
  EXPECT_EQ(osal_Sem_GetCount(sem), 0);
  osal_Sem_Destroy(sem);
}

TEST(OsalSemaphore, NPostsReleaseNWaitersWhateverTheirOrder) {
  constexpr int kWaiters = 4;
  ThreadSemaphore sem(0);
  std::atomic<int> signalled{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (sem.Wait(20000) == ThreadSemaphore::kWaitSignaled) ++signalled;
    });
  }
  // Some posts may come before their waiter has started to wait. The semaphore's count keeps them,
  // so the test needs no start-up handshake.
  for (int i = 0; i < kWaiters; ++i) sem.Post();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(signalled.load(), kWaiters);
  EXPECT_EQ(sem.TryWait(), ThreadSemaphore::kWaitTimeout);
}

// The set may come before either thread waits; it then stays pending for the first one. The other
// must run into its 400 ms timeout, which also sets how long the test takes.
TEST(OsalEvent, OneSetReleasesExactlyOneOfTwoWaiters) {
  ThreadEvent event(false);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (event.TimedWait(400)) ++released;
    });
  }
  event.Set();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(released.load(), 1);
}

TEST(OsalEvent, ResetClearsAPendingSet) {
  ThreadEvent event(true);
  event.Reset();
  EXPECT_FALSE(event.TimedWait(0));
  event.Set();
  // If the set were lost, this untimed wait would hang instead of failing.
  event.Wait();  // taken without blocking
  EXPECT_FALSE(event.TimedWait(0));
}

// A waiter that is woken again and again without finding anything to take
// must still give up at its one deadline, not start its timeout over on each
// wake-up. A setter wakes it every few milliseconds and a spinning thief takes
// the flag first most of the time.
TEST(OsalEvent, TimedWaitKeepsOneDeadlineAcrossWakeUps) {
  ThreadEvent event(false);
  std::atomic<bool> done{false};
  // The helpers stop after 4 s even if the main wait has not returned. A wait that restarted its
  // 150 ms on each wake-up could then finish at last, and would fail the 2000 ms check below
  // instead of hanging.
  const auto until = Clock::now() + std::chrono::seconds(4);
  std::thread setter([&] {
    while (!done.load() && Clock::now() < until) {
      event.Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Polling with a zero timeout takes the flag without sleeping, which leaves the main waiter
  // little to find when it wakes.
  std::thread thief([&] {
    while (!done.load() && Clock::now() < until) (void)event.TimedWait(0);
  });
  const auto start = Clock::now();
  (void)event.TimedWait(150);  // may win a race; either way it ends in time
  const int64_t elapsed = ElapsedMs(start);
  done.store(true);
  setter.join();
  thief.join();
  EXPECT_LT(elapsed, 2000);
}

// The semaphore version of the deadline test above, with posts in place of sets and TryWait as the
// thief.
TEST(OsalSemaphore, TimedWaitKeepsOneDeadlineAcrossWakeUps) {
  ThreadSemaphore sem(0);
  std::atomic<bool> done{false};
  const auto until = Clock::now() + std::chrono::seconds(4);
  std::thread poster([&] {
    while (!done.load() && Clock::now() < until) {
      sem.Post();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread thief([&] {
    while (!done.load() && Clock::now() < until) (void)sem.TryWait();
  });
  const auto start = Clock::now();
  (void)sem.Wait(150);
  const int64_t elapsed = ElapsedMs(start);
  done.store(true);
  poster.join();
  thief.join();
  EXPECT_LT(elapsed, 2000);
}

TEST(OsalTime, PairArithmetic) {
  // Borrows from the seconds: 5 s 100 us minus 3 s 200 us is 1 s 999900 us, not 2 s and -100 us.
  const osal_Time d = osal_Time_Sub(osal_Time_Make(5, 100), osal_Time_Make(3, 200));
  EXPECT_EQ(d.sec, 1);
  EXPECT_EQ(d.usec, 1000000 - 100);

  // Carries into the seconds: 999999 + 2 is 1000001 us, so 1 us stays and the seconds become 1 + 2
  // + 1 = 4.
  const osal_Time s = osal_Time_Add(osal_Time_Make(1, 999999), osal_Time_Make(2, 2));
  EXPECT_EQ(s.sec, 4);
  EXPECT_EQ(s.usec, 1);

  // The comparison is strict, so equal times are not greater, and microseconds decide only when
  // the seconds are equal.
  EXPECT_FALSE(osal_Time_Greater(osal_Time_Make(7, 500), osal_Time_Make(7, 500)));
  EXPECT_TRUE(osal_Time_Greater(osal_Time_Make(7, 501), osal_Time_Make(7, 500)));
  EXPECT_FALSE(osal_Time_Greater(osal_Time_Make(6, 999999), osal_Time_Make(7, 0)));
  EXPECT_TRUE(osal_Time_Greater(osal_Time_Make(8, 0), osal_Time_Make(7, 999999)));
}

// `frequency` is in ticks per second, and the expected milliseconds are rounded down: 1999999
// ticks at 1000000000 per second are 1.999999 ms, giving 1.
struct CounterCase {
  int64_t counter;
  int64_t frequency;
  int64_t expected_ms;
};

TEST(OsalTime, CounterToMillisecondsDoesNotWrapPast2To31) {
  constexpr int64_t k2To31 = int64_t{1} << 31;
  const CounterCase cases[] = {
      {0, 1000000000, 0},
      {1999999, 1000000000, 1},
      // 2^31 ms and beyond: about 24.8 days after the counter's origin.
      {(k2To31 + 1234) * 1000000, 1000000000, k2To31 + 1234},
      {(k2To31 * 4 + 7) * 1000000 + 999999, 1000000000, k2To31 * 4 + 7},
      // A 10 MHz counter, as some platforms have.
      {(k2To31 + 5) * 10000 + 9999, 10000000, k2To31 + 5},
  };
  for (const CounterCase& c : cases) {
    EXPECT_EQ(osal_CounterToMs(c.counter, c.frequency), c.expected_ms) << c.counter << " @ " << c.frequency;
  }
}

TEST(OsalTime, NowMsFollowsSleepAndTimePairs) {
  const int64_t before = osal_Time_NowMs();
  const osal_Time pair_before = osal_Time_Now();
  osal_Sleep(30);
  const int64_t after = osal_Time_NowMs();
  const osal_Time pair_after = osal_Time_Now();
  EXPECT_GE(after - before, 30);
  EXPECT_LT(after - before, 30000);
  EXPECT_TRUE(osal_Time_Greater(pair_after, pair_before));
  int sec = 0;
  // Starts out of range, so a call that leaves it unset fails the check.
  int usec = -1;
  osal_GetTime(&sec, &usec);
  EXPECT_GE(usec, 0);
  EXPECT_LT(usec, 1000000);
}

// Filled in by the probe thread. Only `runs` is atomic; the other fields are plain and may be read
// only after the thread was joined, by Join or by Destroy.
struct ThreadProbe {
  std::atomic<int> runs{0};
  void* seen_arg = nullptr;
  int policy = -1;
  std::thread::id id;
};

int ProbeEntry(void* arg) {
  auto* probe = static_cast<ThreadProbe*>(arg);
  probe->seen_arg = arg;
  sched_param param{};
  int policy = -1;
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0) probe->policy = policy;
  probe->id = std::this_thread::get_id();
  // Sleeping before the increment exposes a join that does not wait: the caller would still read 0
  // runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ++probe->runs;
  return 42;  // ignored
}

TEST(OsalThread, RunsEntryOnceWithDefaultPriorityAndJoinsOnce) {
  ThreadProbe probe;
  osal_Thread_Attr attr;  // priority 0: the platform default
  osal_Thread_Obj* thread = osal_Thread_Create(&ProbeEntry, &probe, &attr);
  ASSERT_NE(thread, nullptr);
  osal_Thread_Join(thread);
  // Join waited for the end of the entry.
  EXPECT_EQ(probe.runs.load(), 1);
  osal_Thread_Join(thread);  // a second join does nothing
  osal_Thread_Destroy(thread);
  EXPECT_EQ(probe.seen_arg, &probe);
  EXPECT_EQ(probe.policy, SCHED_OTHER);
  EXPECT_NE(probe.id, std::this_thread::get_id());
}

TEST(OsalThread, DestroyJoinsAndNullHandlesAreIgnored) {
  ThreadProbe probe;
  osal_Thread_Obj* thread = osal_Thread_Create(&ProbeEntry, &probe, nullptr);
  ASSERT_NE(thread, nullptr);
  // No Join comes first, so a count of 1 shows that Destroy itself waited. `probe` lives on this
  // stack and must outlast the thread.
  osal_Thread_Destroy(thread);
  EXPECT_EQ(probe.runs.load(), 1);

  // These calls have no result to check; the test passes if they return without crashing.
  osal_Thread_Join(nullptr);
  osal_Thread_Destroy(nullptr);
  osal_Thread_Kill(nullptr);
  osal_Event_Destroy(nullptr);
  osal_Sem_Destroy(nullptr);
  osal_Mutex_Destroy(nullptr);
}

TEST(OsalMutex, ExcludesOtherThreads) {
  osal_Mutex_Obj* mutex = osal_Mutex_Create();
  ASSERT_NE(mutex, nullptr);
  // Deliberately not atomic: without exclusion, increments could be lost and the total fall short
  // of 4 * 10000.
  int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        osal_Mutex_Lock(mutex);
        ++counter;
        osal_Mutex_Unlock(mutex);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  osal_Mutex_Destroy(mutex);
  EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace Kelvo
