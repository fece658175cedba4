// A gate for tests that must hold a library thread at a known point: the
// first thread that reaches it waits there until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace kelvo_test {

class Gate {
 public:
  // Holds the calling thread until Open, the first time only; later calls
  // (and calls once it is open) return at once.
  void HoldOnce() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::exchange(used_, true)) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Waits up to 10 s for a thread to be held.
  bool WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool used_ = false;
  bool held_ = false;
  bool open_ = false;
};

// Opens a gate on every way out of a test. Declare it after the object whose
// threads the gate may hold, so that they are let go before it is deleted.
struct OpenAtExit {
  Gate& gate;
  ~OpenAtExit() { gate.Open(); }
};

}  // namespace kelvo_test
