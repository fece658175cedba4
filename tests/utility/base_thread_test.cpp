#include "utility/base_thread.h"

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Kelvo {
namespace {

using Clock = std::chrono::steady_clock;


// What a worker's hooks did; kept outside the worker so that it can be read
// after the worker is destroyed.
// Thread ids are kernel ids (gettid): unlike std::thread::id they are not
// handed out again right after a thread ends, so two threads give two ids.
struct HookLog {
  std::mutex mutex;
  std::vector<pid_t> on_start_threads;
  std::vector<pid_t> on_exit_threads;
  int runs = 0;
  int run_returned = 0;
  int request_stops = 0;

  int OnStarts() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(on_start_threads.size());
  }
  int DistinctStartThreads() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(std::set<pid_t>(on_start_threads.begin(), on_start_threads.end()).size());
  }
  int OnExits() {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<int>(on_exit_threads.size());
  }
  int Runs() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs;
  }
  int RunReturned() {
    std::lock_guard<std::mutex> lock(mutex);
    return run_returned;
  }
  int RequestStops() {
    std::lock_guard<std::mutex> lock(mutex);
    return request_stops;
  }
};

enum class RunMode {
  kUntilStopped,  // polls its stop flag, as every worker of the library does
  kReturnAtOnce,  // ends on its own
  kThrow,         // raises from Run
};

class TestWorker : public BaseThread {
 public:
  TestWorker(HookLog* log, bool on_start_result, RunMode mode) : log_(log), on_start_result_(on_start_result), mode_(mode) {}
  ~TestWorker() override { Stop(); }

  void SetOnStartResult(bool result) { on_start_result_.store(result); }

 protected:
  // Runs on: the new worker thread, while Start waits.
  bool OnStart() override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      log_->on_start_threads.push_back(gettid());
    }
    stop_.store(false);
    return on_start_result_.load();
  }

  // Runs on: the worker thread.
  int Run() override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      ++log_->runs;
    }
    if (mode_ == RunMode::kThrow) throw std::runtime_error("worker failure");
    if (mode_ == RunMode::kUntilStopped) {
      std::unique_lock<std::mutex> lock(stop_mutex_);
      // Bounded so that a missing RequestStop fails the test instead of hanging it.
      stop_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return stop_.load(); });
      // Some clean-up after the stop was seen: Stop must wait for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(log_->mutex);
    ++log_->run_returned;
    return 0;
  }

  // Runs on: the owner's thread, inside Stop.
  void RequestStop() override {
    {
      std::lock_guard<std::mutex> lock(log_->mutex);
      ++log_->request_stops;
    }
    {
      std::lock_guard<std::mutex> lock(stop_mutex_);
      stop_.store(true);
    }
    stop_cv_.notify_all();
  }

  // Runs on: the worker after Run, and the owner at the end of Stop.
  void OnExit() override {
    std::lock_guard<std::mutex> lock(log_->mutex);
    log_->on_exit_threads.push_back(gettid());
  }

 private:
  HookLog* log_;
  std::atomic<bool> on_start_result_;
  const RunMode mode_;
  std::atomic<bool> stop_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
};

// Waits (bounded) until the worker's Run has returned on its own.
bool WaitUntilStopped(const TestWorker& worker) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (worker.Status() != BaseThread::THREAD_STATUS_STOPPED) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

enum class Op { kStart, kStop, kWaitRunEnded, kRefuseNextStarts, kAcceptNextStarts };

constexpr int kAny = -1;

struct Step {
  Op op;
  bool expect_start_result = true;  // kStart only
  int expect_running_after = 0;     // 0 / 1, or kAny when Run may end by itself
};

struct LifeCycleCase {
  const char* name;
  bool on_start_result;
  RunMode mode;
  std::vector<Step> steps;
  int on_starts;
  int distinct_start_threads;
  int runs;
  int on_exits;
  int request_stops;
};

void PrintTo(const LifeCycleCase& c, std::ostream* os) { *os << c.name; }

class LifeCycle : public ::testing::TestWithParam<LifeCycleCase> {};

TEST_P(LifeCycle, HooksAndStatus) {
  const LifeCycleCase& c = GetParam();
  HookLog log;
  {
    TestWorker worker(&log, c.on_start_result, c.mode);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.op) {
        case Op::kStart:
          EXPECT_EQ(worker.Start(0), s.expect_start_result) << "step " << i;
          break;
        case Op::kStop:
          worker.Stop();
          EXPECT_FALSE(worker.HasThread()) << "step " << i;
          break;
        case Op::kWaitRunEnded:
          ASSERT_TRUE(WaitUntilStopped(worker)) << "step " << i;
          break;
        case Op::kRefuseNextStarts:
          worker.SetOnStartResult(false);
          break;
        case Op::kAcceptNextStarts:
          worker.SetOnStartResult(true);
          break;
      }
      // Status is final when Start returns: no wait needed here.
      if (s.expect_running_after != kAny) {
        EXPECT_EQ(worker.IsRunning(), s.expect_running_after == 1) << "step " << i;
      }
    }
    EXPECT_EQ(log.OnStarts(), c.on_starts);
    EXPECT_EQ(log.DistinctStartThreads(), c.distinct_start_threads);
    EXPECT_EQ(log.Runs(), c.runs);
    EXPECT_EQ(log.RunReturned(), c.mode == RunMode::kThrow ? 0 : c.runs);
    EXPECT_EQ(log.OnExits(), c.on_exits);
    EXPECT_EQ(log.RequestStops(), c.request_stops);
    EXPECT_FALSE(worker.HasThread());
  }
}

constexpr RunMode kLoop = RunMode::kUntilStopped;

const LifeCycleCase kLifeCycles[] = {
    {"StartThenImmediateStop", true, kLoop, {{Op::kStart, true, 1}, {Op::kStop}}, 1, 1, 1, 2, 1},
    {"StartOnStartedCreatesNoSecondThread",
     true,
     kLoop,
     {{Op::kStart, true, 1}, {Op::kStart, true, 1}, {Op::kStop}},
     1, 1, 1, 2, 1},
    {"RestartRunsOnStartOnANewThread",
     true,
     kLoop,
     {{Op::kStart, true, 1}, {Op::kStop}, {Op::kStart, true, 1}, {Op::kStop}},
     2, 2, 2, 4, 2},
    {"StopWithoutStartOnlyCallsOnExit", true, kLoop, {{Op::kStop}, {Op::kStop}}, 0, 0, 0, 2, 0},
    // OnStart refuses: Run never runs and OnExit does not run on the thread;
    // the following Stop frees the ended thread and calls OnExit once.
    {"OnStartRefused", false, kLoop, {{Op::kStart, false, 0}, {Op::kStop}}, 1, 1, 0, 1, 1},
    // A second Start after a refusal starts a new thread instead of
    // reporting the ended one as started.
    {"StartAfterRefusalTriesAgain",
     false,
     kLoop,
     {{Op::kStart, false, 0}, {Op::kAcceptNextStarts}, {Op::kStart, true, 1}, {Op::kStop}},
     2, 2, 1, 2, 1},
    {"RefusalAfterRestart",
     true,
     kLoop,
     {{Op::kStart, true, 1}, {Op::kStop}, {Op::kRefuseNextStarts}, {Op::kStart, false, 0}, {Op::kStop}},
     2, 2, 1, 3, 2},
    // Run ends on its own; the owner's Stop then reaps the thread.
    {"RunEndsOnItsOwnThenStop",
     true,
     RunMode::kReturnAtOnce,
     {{Op::kStart, true, kAny}, {Op::kWaitRunEnded}, {Op::kStop}},
     1, 1, 1, 2, 1},
    // After Run ended on its own, Start runs a new thread.
    {"StartAfterRunEndedStartsANewThread",
     true,
     RunMode::kReturnAtOnce,
     {{Op::kStart, true, kAny}, {Op::kWaitRunEnded}, {Op::kStart, true, kAny}, {Op::kWaitRunEnded}, {Op::kStop}},
     2, 2, 2, 3, 1},
    // An exception from Run ends the worker as a return would.
    {"RunThrows", true, RunMode::kThrow, {{Op::kStart, true, kAny}, {Op::kWaitRunEnded}, {Op::kStop}}, 1, 1, 1, 2, 1},
};

INSTANTIATE_TEST_SUITE_P(BaseThread, LifeCycle, ::testing::ValuesIn(kLifeCycles),
                         [](const ::testing::TestParamInfo<LifeCycleCase>& p) { return std::string(p.param.name); });

TEST(BaseThread, OnStartRunsOnTheWorkerAndOnExitOnBothSides) {
  HookLog log;
  TestWorker worker(&log, true, kLoop);
  ASSERT_TRUE(worker.Start(0));
  // Start returned only after OnStart ran, on another thread.
  ASSERT_EQ(log.OnStarts(), 1);
  const pid_t worker_id = log.on_start_threads[0];
  EXPECT_NE(worker_id, gettid());
  worker.Stop();
  // Stop returned only after Run returned.
  EXPECT_EQ(log.RunReturned(), 1);
  ASSERT_EQ(log.OnExits(), 2);
  EXPECT_EQ(log.on_exit_threads[0], worker_id);
  EXPECT_EQ(log.on_exit_threads[1], gettid());
  EXPECT_EQ(worker.Status(), BaseThread::THREAD_STATUS_STOPPED);
}

// IsRunning must already be true when Start returns true: the status is set
// before the owner is released. Repeated to give a late store a chance.
TEST(BaseThread, IsRunningAsSoonAsStartReturns) {
  HookLog log;
  TestWorker worker(&log, true, kLoop);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(worker.Start(0));
    ASSERT_TRUE(worker.IsRunning()) << "round " << i;
    worker.Stop();
    ASSERT_FALSE(worker.IsRunning());
  }
  EXPECT_EQ(log.DistinctStartThreads(), 50);
}

TEST(BaseThread, DestroyingARunningWorkerStopsIt) {
  HookLog log;
  auto worker = std::make_unique<TestWorker>(&log, true, kLoop);
  ASSERT_TRUE(worker->Start(0));
  worker.reset();  // the derived destructor calls Stop
  EXPECT_EQ(log.RequestStops(), 1);
  EXPECT_EQ(log.RunReturned(), 1);
  EXPECT_EQ(log.OnExits(), 2);
}

TEST(BaseThread, StartImmediatelyFollowedByDestruction) {
  for (int i = 0; i < 20; ++i) {
    HookLog log;
    TestWorker worker(&log, true, RunMode::kReturnAtOnce);
    EXPECT_TRUE(worker.Start(0));
  }
}

TEST(BaseThread, CommandWithoutThreadIsRefused) {
  HookLog log;
  TestWorker worker(&log, true, kLoop);
  EXPECT_EQ(worker.SendThreadCommand(0), -1);
  EXPECT_EQ(worker.SendStartCommand(), -1);
  EXPECT_EQ(log.OnStarts(), 0);
}

}  // namespace
}  // namespace Kelvo
