// OS abstraction: threads, auto-reset events, counting semaphores, mutexes,
// a monotonic millisecond clock and sleep. Everything above this layer reaches
// threads, waits and time only through these functions and the two holders.
#pragma once

#include <cstdint>

struct osal_Thread_Obj;
struct osal_Sync_Obj;

// Creation attributes. Only `priority` has an effect, and only when
// 0 < priority < 100; the library always passes 0.
struct osal_Thread_Attr {
  int32_t priority = 0;
  int32_t policy = 0;    // read, without effect
  int32_t reserved = 0;  // not read
  void* extra = nullptr; // not read
};

using osal_Thread_Entry_Fn = int (*)(void* arg);

// A seconds/microseconds pair; usec is 0..999999 after normalisation.
struct osal_Time {
  int32_t sec = 0;
  int32_t usec = 0;
};

// --- threads ---------------------------------------------------------------
// Starts entry(arg) on a new thread. Returns null when the thread cannot be
// created (allocation or platform failure; no exception escapes). The caller
// owns the handle and must release it with osal_Thread_Destroy.
osal_Thread_Obj* osal_Thread_Create(osal_Thread_Entry_Fn entry, void* arg, const osal_Thread_Attr* attr);
// Waits for the thread's end once; later calls and a null handle do nothing.
void osal_Thread_Join(osal_Thread_Obj* thread);
// Joins the thread if not yet joined and frees the handle; null is ignored.
void osal_Thread_Destroy(osal_Thread_Obj* thread);
// No forced termination exists: same as osal_Thread_Destroy.
void osal_Thread_Kill(osal_Thread_Obj* thread);
// The trampoline every osal thread runs: entry(arg), result discarded.
void osal_Thread_Entry(osal_Thread_Obj* thread);

// --- sleep and clocks ------------------------------------------------------
void osal_Sleep(int ms);
// Monotonic counter split into seconds and microseconds.
void osal_GetTime(int* sec, int* usec);
// Milliseconds of the monotonic counter, 64-bit: never wraps in practice.
int64_t osal_Time_NowMs();
// The arithmetic behind osal_Time_NowMs: a counter value of `frequency` ticks
// per second as sec * 1000 + usec / 1000, all in 64 bits. frequency > 0.
int64_t osal_CounterToMs(int64_t counter, int64_t frequency);

// --- auto-reset events -----------------------------------------------------
osal_Sync_Obj* osal_Event_Create(bool initial);
void osal_Event_Wait(osal_Sync_Obj* event);
// 0 when the event was taken (and cleared), -1 when `ms` passed without it.
int osal_Event_TimedWait(osal_Sync_Obj* event, int ms);
void osal_Event_Set(osal_Sync_Obj* event);
void osal_Event_Reset(osal_Sync_Obj* event);
void osal_Event_Destroy(osal_Sync_Obj* event);

// --- counting semaphores ---------------------------------------------------
osal_Sync_Obj* osal_Sem_Create(int count);
void osal_Sem_Wait(osal_Sync_Obj* sem);
// 0 when a count was taken, -1 when `ms` passed without one. ms == 0 polls.
int osal_Sem_TimedWait(osal_Sync_Obj* sem, int ms);
int osal_Sem_GetCount(osal_Sync_Obj* sem);
void osal_Sem_Post(osal_Sync_Obj* sem);
void osal_Sem_Destroy(osal_Sync_Obj* sem);

// --- mutexes ---------------------------------------------------------------
struct osal_Mutex_Obj;
osal_Mutex_Obj* osal_Mutex_Create();
void osal_Mutex_Lock(osal_Mutex_Obj* mutex);
void osal_Mutex_Unlock(osal_Mutex_Obj* mutex);
void osal_Mutex_Destroy(osal_Mutex_Obj* mutex);

// --- time pairs ------------------------------------------------------------
osal_Time osal_Time_Make(int32_t sec, int32_t usec);
osal_Time osal_Time_Now();
osal_Time osal_Time_Add(osal_Time a, osal_Time b);
osal_Time osal_Time_Sub(osal_Time a, osal_Time b);
bool osal_Time_Greater(osal_Time a, osal_Time b);
void osal_Time_SleepMs(int ms);

// printf-style text to standard output.
void osal_DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace Kelvo {

// Owns one counting semaphore.
class ThreadSemaphore {
 public:
  static constexpr int kWaitSignaled = 1;
  static constexpr int kWaitTimeout = 3;

  explicit ThreadSemaphore(int initial_count = 0);
  ~ThreadSemaphore();
  ThreadSemaphore(const ThreadSemaphore&) = delete;
  ThreadSemaphore& operator=(const ThreadSemaphore&) = delete;

  void Post();
  // Blocks up to `ms` milliseconds (0 polls). kWaitSignaled or kWaitTimeout.
  int Wait(int ms);
  int TryWait() { return Wait(0); }

 private:
  osal_Sync_Obj* sem_;
};

// Owns one auto-reset event: one Set releases one Wait.
class ThreadEvent {
 public:
  explicit ThreadEvent(bool initial = false);
  ~ThreadEvent();
  ThreadEvent(const ThreadEvent&) = delete;
  ThreadEvent& operator=(const ThreadEvent&) = delete;

  void Set();
  void Reset();
  void Wait();
  // True when the event was taken within `ms` milliseconds.
  bool TimedWait(int ms);

 private:
  osal_Sync_Obj* event_;
};

}  // namespace Kelvo
