/*
 * Implements threads, events, semaphores, mutexes and time readings on the C++ standard library,
 * with pthread calls only for priority. Each Create function returns a heap handle, or null on
 * failure, which the matching Destroy function frees. Events and semaphores share one object type:
 * its value changes under its mutex, and a waiter sleeps on its condition variable until the value
 * allows it through. Time readings and wait deadlines come from the steady clock, so setting the
 * wall clock does not shift them. The Kelvo holders own one handle each and turn a null one into
 * an exception.
 */
#include "utility/osal.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

// The running thread reads its entry and argument from this object, so the object must stay
// allocated until that thread has been joined.
struct osal_Thread_Obj {
  std::shared_ptr<std::thread> thread;
  void* arg = nullptr;
  osal_Thread_Entry_Fn entry = nullptr;
};

// For an event, value is 0 or 1; for a semaphore, it is the count of permits left.
struct osal_Sync_Obj {
  std::condition_variable condition;
  std::mutex mutex;
  int32_t value = 0;
};

struct osal_Mutex_Obj {
  std::mutex mutex;
};

namespace {

using Clock = std::chrono::steady_clock;

// Applies a priority of 1..99 as a real-time round-robin priority scaled into
// the platform's range. Without the privilege for it the default stays.
void ApplyPriority(std::thread& thread, int priority) {
  const int lo = sched_get_priority_min(SCHED_RR);
  const int hi = sched_get_priority_max(SCHED_RR);
  if (lo < 0 || hi < lo) return;
  sched_param param{};
  // Maps 1 to lo and 99 to hi, rounding down in between: with a range of 10 to 59, priority 50
  // gives 10 + 49 * 49 / 98 = 34.
  param.sched_priority = lo + (hi - lo) * (priority - 1) / 98;
  (void)pthread_setschedparam(thread.native_handle(), SCHED_RR, &param);
}

}  // namespace

osal_Thread_Obj* osal_Thread_Create(osal_Thread_Entry_Fn entry, void* arg, const osal_Thread_Attr* attr) {
  // Without attributes the priority is -1, which fails the range test below and leaves the default
  // scheduling, as 0 does.
  const int priority = attr != nullptr ? attr->priority : -1;
  auto* handle = new (std::nothrow) osal_Thread_Obj;
  if (handle == nullptr) return nullptr;
  // Both fields are filled in before the thread exists, because it may read them at once.
  handle->arg = arg;
  handle->entry = entry;
  try {
    handle->thread = std::make_shared<std::thread>(osal_Thread_Entry, handle);
  } catch (...) {
    // A thread that cannot be started is reported as a null handle.
    delete handle;
    return nullptr;
  }
  if (priority > 0 && priority < 100) ApplyPriority(*handle->thread, priority);
  return handle;
}

// The entry's return value is dropped, so a joiner cannot obtain it from the handle.
void osal_Thread_Entry(osal_Thread_Obj* thread) {
  if (thread != nullptr && thread->entry != nullptr) (void)thread->entry(thread->arg);
}

// Leaves the handle allocated. The joinable test makes a repeated join harmless, as when
// BaseThread::Stop joins and then destroys.
void osal_Thread_Join(osal_Thread_Obj* thread) {
  if (thread == nullptr || !thread->thread) return;
  if (thread->thread->joinable()) thread->thread->join();
}

// Blocks until the entry function returns, so the thread must not call this on its own handle.
void osal_Thread_Destroy(osal_Thread_Obj* thread) {
  if (thread == nullptr) return;
  osal_Thread_Join(thread);
  thread->thread.reset();
  delete thread;
}

// Nothing is interrupted by force: this too waits for the entry function to return.
void osal_Thread_Kill(osal_Thread_Obj* thread) { osal_Thread_Destroy(thread); }

void osal_Sleep(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

namespace {

// steady_clock counts nanoseconds, so the frequency is a constant and is
// never re-read.
constexpr int64_t kCounterFrequency = 1000000000;

int64_t CounterNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

void osal_GetTime(int* sec, int* usec) {
  const int64_t counter = CounterNow();
  if (sec != nullptr) *sec = static_cast<int>(counter / kCounterFrequency);
  if (usec != nullptr) *usec = static_cast<int>((counter % kCounterFrequency) * 1000000 / kCounterFrequency);
}

// A 32-bit intermediate (int seconds times 1000) would wrap 24.8 days after
// the counter's origin, which on Linux is the boot: every timeout and age
// computed from this clock would then jump backwards.
int64_t osal_CounterToMs(int64_t counter, int64_t frequency) {
  const int64_t sec = counter / frequency;
  // Splitting off whole seconds first keeps the product small. With a frequency of 1000000000,
  // counter 2345678901 gives 2 s and 345678 us, hence 2345 ms.
  const int64_t usec = (counter % frequency) * 1000000 / frequency;
  return sec * 1000 + usec / 1000;
}

int64_t osal_Time_NowMs() { return osal_CounterToMs(CounterNow(), kCounterFrequency); }

// --- events ------------------------------------------------------------------

osal_Sync_Obj* osal_Event_Create(bool initial) {
  auto* obj = new (std::nothrow) osal_Sync_Obj;
  if (obj != nullptr) obj->value = initial ? 1 : 0;
  return obj;
}

// Taking the event clears it, so one Set releases one wait. A Set made before the wait is
// remembered, and the call then returns at once.
void osal_Event_Wait(osal_Sync_Obj* event) {
  std::unique_lock<std::mutex> lock(event->mutex);
  event->condition.wait(lock, [event] { return event->value != 0; });
  event->value = 0;
}

// The timeout is one deadline for the whole call: a wake-up that finds the
// event already taken by another waiter does not start the wait over.
int osal_Event_TimedWait(osal_Sync_Obj* event, int ms) {
  std::unique_lock<std::mutex> lock(event->mutex);
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  // A timeout of zero or less polls: an event already set is still taken, since the condition is
  // tested before the deadline.
  if (!event->condition.wait_until(lock, deadline, [event] { return event->value != 0; })) return -1;
  event->value = 0;
  return 0;
}

// Setting an event that is already set changes nothing, so two calls before a wait release only
// one waiter.
void osal_Event_Set(osal_Sync_Obj* event) {
  {
    std::lock_guard<std::mutex> lock(event->mutex);
    event->value = 1;
  }
  event->condition.notify_one();
}

void osal_Event_Reset(osal_Sync_Obj* event) {
  std::lock_guard<std::mutex> lock(event->mutex);
  event->value = 0;
}

void osal_Event_Destroy(osal_Sync_Obj* event) { delete event; }

// --- semaphores --------------------------------------------------------------

osal_Sync_Obj* osal_Sem_Create(int count) {
  auto* obj = new (std::nothrow) osal_Sync_Obj;
  if (obj != nullptr) obj->value = count;
  return obj;
}

void osal_Sem_Wait(osal_Sync_Obj* sem) {
  std::unique_lock<std::mutex> lock(sem->mutex);
  sem->condition.wait(lock, [sem] { return sem->value > 0; });
  --sem->value;
}

int osal_Sem_TimedWait(osal_Sync_Obj* sem, int ms) {
  std::unique_lock<std::mutex> lock(sem->mutex);
  // Polls without reading the clock, taking a permit only if one is there.
  if (ms <= 0) {
    if (sem->value <= 0) return -1;
    --sem->value;
    return 0;
  }
  // One deadline for the whole wait (see osal_Event_TimedWait).
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  if (!sem->condition.wait_until(lock, deadline, [sem] { return sem->value > 0; })) return -1;
  --sem->value;
  return 0;
}

// The count may already have changed when the caller looks at it.
int osal_Sem_GetCount(osal_Sync_Obj* sem) {
  std::lock_guard<std::mutex> lock(sem->mutex);
  return sem->value;
}

void osal_Sem_Post(osal_Sync_Obj* sem) {
  {
    std::lock_guard<std::mutex> lock(sem->mutex);
    ++sem->value;
  }
  sem->condition.notify_one();
}

void osal_Sem_Destroy(osal_Sync_Obj* sem) { delete sem; }

// --- mutexes -----------------------------------------------------------------

osal_Mutex_Obj* osal_Mutex_Create() { return new (std::nothrow) osal_Mutex_Obj; }
void osal_Mutex_Lock(osal_Mutex_Obj* mutex) { mutex->mutex.lock(); }
void osal_Mutex_Unlock(osal_Mutex_Obj* mutex) { mutex->mutex.unlock(); }
void osal_Mutex_Destroy(osal_Mutex_Obj* mutex) { delete mutex; }

// --- time pairs --------------------------------------------------------------

osal_Time osal_Time_Make(int32_t sec, int32_t usec) { return osal_Time{sec, usec}; }

osal_Time osal_Time_Now() {
  osal_Time t;
  int sec = 0;
  int usec = 0;
  osal_GetTime(&sec, &usec);
  t.sec = sec;
  t.usec = usec;
  return t;
}

osal_Time osal_Time_Add(osal_Time a, osal_Time b) {
  // The carry goes into the seconds: 1 s 700000 us plus 2 s 600000 us gives u = 1300000, hence 4 s
  // 300000 us.
  const int64_t u = static_cast<int64_t>(a.usec) + b.usec;
  osal_Time r;
  r.sec = static_cast<int32_t>(a.sec + b.sec + u / 1000000);
  r.usec = static_cast<int32_t>(u % 1000000);
  return r;
}

osal_Time osal_Time_Sub(osal_Time a, osal_Time b) {
  osal_Time r;
  r.sec = a.sec - b.sec;
  r.usec = a.usec - b.usec;
  // One borrow is enough while both inputs keep usec within 0..999999. A negative difference
  // carries its sign in sec: 1.5 s minus 2 s gives sec -1, usec 500000.
  if (r.usec < 0) {
    r.usec += 1000000;
    r.sec -= 1;
  }
  return r;
}

// Strict comparison: equal times give false.
bool osal_Time_Greater(osal_Time a, osal_Time b) {
  const osal_Time d = osal_Time_Sub(a, b);
  return d.sec > 0 || (d.sec == 0 && d.usec > 0);
}

void osal_Time_SleepMs(int ms) { osal_Sleep(ms); }

void osal_DebugPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

// --- holders -----------------------------------------------------------------

namespace Kelvo {

// Throwing here means a constructed holder has a valid handle, so its methods use it without a
// null test.
ThreadSemaphore::ThreadSemaphore(int initial_count) : sem_(osal_Sem_Create(initial_count)) {
  if (sem_ == nullptr) throw std::bad_alloc();
}
ThreadSemaphore::~ThreadSemaphore() { osal_Sem_Destroy(sem_); }
void ThreadSemaphore::Post() { osal_Sem_Post(sem_); }
int ThreadSemaphore::Wait(int ms) { return osal_Sem_TimedWait(sem_, ms) == 0 ? kWaitSignaled : kWaitTimeout; }

ThreadEvent::ThreadEvent(bool initial) : event_(osal_Event_Create(initial)) {
  if (event_ == nullptr) throw std::bad_alloc();
}
ThreadEvent::~ThreadEvent() { osal_Event_Destroy(event_); }
void ThreadEvent::Set() { osal_Event_Set(event_); }
void ThreadEvent::Reset() { osal_Event_Reset(event_); }
void ThreadEvent::Wait() { osal_Event_Wait(event_); }
// True means the event was set and this call has consumed it.
bool ThreadEvent::TimedWait(int ms) { return osal_Event_TimedWait(event_, ms) == 0; }

}  // namespace Kelvo
