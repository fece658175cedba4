#include "utility/base_thread.h"

#include <cassert>

#include "utility/log.h"

namespace Kelvo {

BaseThread::BaseThread()
    : m_pEventCommand(std::make_unique<ThreadEvent>(false)), m_pEventComplete(std::make_unique<ThreadEvent>(false)) {
  assert(m_pEventComplete.get() != NULL && "m_pEventComplete.get() != NULL");
}

BaseThread::~BaseThread() {
  assert(m_iStatus.load() != THREAD_STATUS_STARTED && "m_iStatus != THREAD_STATUS_STARTED");
  if (m_pThread != nullptr) {
    // The derived part is gone, so RequestStop cannot be reached; joining is
    // the only way not to leave a thread running on a destroyed object.
    KELVO_LOG(LOG_ERROR, "Internal: BaseThread destroyed with its thread attached");
    osal_Thread_Destroy(m_pThread);
    m_pThread = nullptr;
  }
}

bool BaseThread::Start(int priority) {
  if (m_iStatus.load() == THREAD_STATUS_STARTED) return true;
  if (m_pThread != nullptr) {
    // The previous thread has already ended (OnStart refused or Run returned):
    // reap it and start a new one rather than report a dead thread as started.
    osal_Thread_Destroy(m_pThread);
    m_pThread = nullptr;
  }
  try {
    osal_Thread_Attr attr;
    attr.priority = priority;
    m_pThread = osal_Thread_Create(&BaseThread::ThreadEntry, this, &attr);
    return SendThreadCommand(0) == 0;
  } catch (...) {
    OnExit();
    return false;
  }
}

void BaseThread::Stop() {
  try {
    if (m_pThread != nullptr || m_iStatus.load() == THREAD_STATUS_STARTED) {
      RequestStop();
      osal_Thread_Join(m_pThread);
      osal_Thread_Destroy(m_pThread);
      m_pThread = nullptr;
    }
    OnExit();
  } catch (...) {
  }
}

int BaseThread::SendThreadCommand(int command) {
  std::lock_guard<std::mutex> lock(m_mutexCommand);
  if (m_pThread == nullptr) return -1;
  m_iCommand = command;
  m_pEventCommand->Set();
  m_pEventComplete->Wait();
  return m_iReply;
}

int BaseThread::WaitThreadCommand() {
  m_pEventCommand->Wait();
  return m_iCommand;
}

void BaseThread::ReplyThreadCommand(int reply) {
  m_iReply = reply;
  m_pEventCommand->Reset();
  m_pEventComplete->Set();
}

bool BaseThread::PeekThreadCommand(int* command) {
  if (!m_pEventCommand->TimedWait(0)) return false;
  if (command != nullptr) *command = m_iCommand;
  return true;
}

void BaseThread::ReleaseThread() {
  osal_Thread_Kill(m_pThread);
  m_pThread = nullptr;
  m_iStatus.store(THREAD_STATUS_RELEASED);
}

void BaseThread::WaitExitOrRelease() {
  for (int i = 0; i < 20 && m_iStatus.load() == THREAD_STATUS_STARTED; ++i) osal_Sleep(50);
  if (m_iStatus.load() == THREAD_STATUS_STARTED) ReleaseThread();
}

int BaseThread::ThreadEntry(void* self) { return static_cast<BaseThread*>(self)->ThreadBody(); }

int BaseThread::ThreadBody() {
  for (;;) {
    if (WaitThreadCommand() == 0) break;
    ReplyThreadCommand(-1);
  }
  bool started = false;
  try {
    started = OnStart();
  } catch (...) {
    started = false;
  }
  if (!started) {
    ReplyThreadCommand(-1);
    return -1;
  }
  // The status is up before the owner is released, so IsRunning() is already
  // true when Start() returns.
  m_iStatus.store(THREAD_STATUS_STARTED);
  ReplyThreadCommand(0);
  int result = 0;
  bool raised = false;
  try {
    result = Run();
  } catch (...) {
    result = 0;
    raised = true;
  }
  if (raised) {
    // The worker ends as if Run had returned; without this line a channel
    // that silently stopped delivering would leave no trace.
    try {
      KELVO_LOG(LOG_WARN, "Internal: BaseThread::Run raised an exception, the worker ends");
    } catch (...) {
    }
  }
  OnExit();
  m_iStatus.store(THREAD_STATUS_STOPPED);
  return result;
}

}  // namespace Kelvo
