// Base class of every long-lived worker thread: synchronous start, cooperative
// stop, restartable after a stop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "utility/osal.h"

namespace Kelvo {

class BaseThread {
 public:
  enum Status : int32_t {
    THREAD_STATUS_NONE = 0,
    THREAD_STATUS_STARTED = 1,
    THREAD_STATUS_STOPPED = 2,
    THREAD_STATUS_RELEASED = 3,
  };

  BaseThread();
  // A derived class must call Stop() in its own destructor: the hooks are not
  // reachable from here. A thread still attached at this point is joined.
  virtual ~BaseThread();
  BaseThread(const BaseThread&) = delete;
  BaseThread& operator=(const BaseThread&) = delete;

  // Starts the worker and blocks until OnStart has run on it. True when OnStart
  // succeeded, or when the worker is already running. Owner's thread only.
  bool Start(int priority = 0);
  // RequestStop, then waits for Run to return and joins; then OnExit. Owner's
  // thread only; must not be called from the worker itself.
  void Stop();
  bool IsRunning() const { return m_iStatus.load() == THREAD_STATUS_STARTED; }
  bool HasThread() const { return m_pThread != nullptr; }
  int32_t Status() const { return m_iStatus.load(); }

  int SendThreadCommand(int command);
  int SendStartCommand() { return SendThreadCommand(0); }

  // Rarely used parts of the set.
  bool IsSameThread(const BaseThread& other) const { return m_pThread == other.m_pThread; }
  void ReleaseThread();
  void WaitExitOrRelease();

 protected:
  // Runs on the new thread before Start returns; false refuses the start.
  virtual bool OnStart() = 0;
  // The worker's main loop; must return soon after RequestStop.
  virtual int Run() = 0;
  // Called by Stop on the owner's thread; must make Run return.
  virtual void RequestStop() = 0;
  // Clean-up; runs on the worker after Run and again at the end of Stop.
  virtual void OnExit() = 0;

  // Worker side of the command handshake.
  int WaitThreadCommand();
  void ReplyThreadCommand(int reply);
  bool PeekThreadCommand(int* command);

 private:
  static int ThreadEntry(void* self);
  int ThreadBody();

  osal_Thread_Obj* m_pThread = nullptr;                 // owner's thread only
  std::atomic<int32_t> m_iStatus{THREAD_STATUS_NONE};  // written by the worker
  std::unique_ptr<ThreadEvent> m_pEventCommand;        // raised by the owner
  std::unique_ptr<ThreadEvent> m_pEventComplete;       // raised by the worker
  int m_iCommand = 0;                                  // under the handshake
  int m_iReply = 0;                                    // under the handshake
  std::mutex m_mutexCommand;                           // serialises SendThreadCommand
};

}  // namespace Kelvo
