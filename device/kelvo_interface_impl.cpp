#include "device/kelvo_interface_impl.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "api/kelvo_errors.h"
#include "device/command_packet.h"
#include "device/error_table.h"
#include "utility/log.h"
#include "utility/osal.h"

namespace Kelvo {

KelvoInterfaceImpl::KelvoInterfaceImpl(const uint8_t* deviceId8, int deviceVersion)
    : device_version_(deviceVersion),
      transport_buffer_(new uint8_t[kTransportBufferBytes]()),
      command_buffer_(new uint8_t[kCommandBufferBytes]()) {
  if (deviceId8 != nullptr) std::memcpy(device_id_, deviceId8, sizeof(device_id_));
}

KelvoInterfaceImpl::~KelvoInterfaceImpl() {
  StopCaptureSession();
  // The session goes first, while the processor and the pool it may still
  // reach through OnCaptureEvent (its stop event) are alive.
  capture_session_.reset();
  img_processor_.reset();
  image_buffer_pool_.reset();
}

// --- IKelvoCapture ------------------------------------------------------------

int KelvoInterfaceImpl::GetVersion(char* version, int len) {
  KELVO_LOG(LOG_INFO, "Command: GetVersion()");
  if (version == nullptr || len <= 0) return 0;
  // strncpy semantics: the text, then zeros up to len; no terminator when len
  // is shorter than the text plus one.
  std::strncpy(version, kLibraryVersion, static_cast<size_t>(len));
  return 0;
}

void KelvoInterfaceImpl::GetErrorString(int errorCode, char* errorString) {
  KELVO_LOG(LOG_INFO, "Command: GetErrorString( errorCode_" << errorCode << " )");
  if (errorString == nullptr) {
    KELVO_LOG(LOG_WARN, "errorString is NULL");
    return;
  }
  const char* name = ErrorCodeName(errorCode);
  std::memcpy(errorString, name, std::strlen(name) + 1);
}

int KelvoInterfaceImpl::EnumDevices(void* /*list*/) { return ERRCODE_NOT_SUPPORTED; }

// --- IKelvoCamera -------------------------------------------------------------

// Provided by the device kind.
int KelvoInterfaceImpl::SetDestIpAddress(const char* /*ip*/) { return ERRCODE_NOT_SUPPORTED; }

// Provided by the device kind.
int KelvoInterfaceImpl::SetShortBayerMode(bool /*on*/) { return ERRCODE_NOT_SUPPORTED; }

// Provided by the device kind.
int KelvoInterfaceImpl::SetTimeStampMode(bool /*on*/) { return ERRCODE_NOT_SUPPORTED; }

// The session this object owns (null before OpenDevice); a kind without a
// host-visible session overrides this.
ICaptureSession* KelvoInterfaceImpl::GetCaptureSession() { return capture_session_.get(); }

// Provided by the device kind.
int KelvoInterfaceImpl::SetFrameRequestCounts(int /*refillCount*/, int /*firstCount*/) {
  return ERRCODE_NOT_SUPPORTED;
}

int KelvoInterfaceImpl::ReservedCameraOperation(int, ...) { return ERRCODE_NOT_SUPPORTED; }

// Provided by the device kind.
int KelvoInterfaceImpl::GetUsbDeviceInfo(void* /*info*/, int* /*len*/) { return ERRCODE_NOT_SUPPORTED; }

int KelvoInterfaceImpl::SetLaserDebugMode(bool on, int /*bufferCount*/, int /*bufferBytes*/) {
  KELVO_LOG(LOG_INFO, "Command: SetLaserDebugMode: " << (on ? "True" : "False"));
  return ERRCODE_NOT_SUPPORTED;
}

int KelvoInterfaceImpl::SearchDevices(const uint8_t* /*ip4*/, const uint8_t* /*mac6*/, void* /*list*/) {
  return ERRCODE_NOT_SUPPORTED;
}


int KelvoInterfaceImpl::SendCommand200(const uint16_t* /*data10*/, char* /*reply4*/) {
  return ERRCODE_NOT_SUPPORTED;
}

// Provided by the device kind.
int KelvoInterfaceImpl::SetLocalIpAddress(const char* /*ip*/) { return ERRCODE_NOT_SUPPORTED; }

int KelvoInterfaceImpl::SetHeartbeat(bool /*enable*/, int /*timeoutMs*/, int /*periodMs*/) {
  return ERRCODE_NOT_SUPPORTED;
}

int KelvoInterfaceImpl::SetStreamBeat(bool /*enable*/, int /*timeoutMs*/) { return ERRCODE_NOT_SUPPORTED; }

int KelvoInterfaceImpl::SetAutoRestart(bool /*enable*/, int /*timeoutMs*/) { return ERRCODE_NOT_SUPPORTED; }

// --- internal operations --------------------------------------------------------

int KelvoInterfaceImpl::GetProductIDCommand(int type, bool read) {
  if (type == 2) return read ? 14 : 13;
  return 0;
}

bool KelvoInterfaceImpl::IsQuietCommand(uint16_t code) { return code == kCommandSnap; }

int KelvoInterfaceImpl::TriggerSnap() { return SendCommand(kCommandSnap, 0, nullptr, 0); }

bool KelvoInterfaceImpl::NeedSwapBytes(uint16_t code) { return code == 5 || code == 6 || (code >= 21 && code <= 25); }

// --- command path -----------------------------------------------------------------

int KelvoInterfaceImpl::SendCommand(uint16_t code, int param, const void* data, int len) {
  const int result = SendPacket(code, param, data, len, true);
  if (result != 0) return result;
  return WaitCommandAck(code);
}

int KelvoInterfaceImpl::SendRequest(uint16_t code, int param, const void* data, int len) {
  return SendPacket(code, param, data, len, false);
}

int KelvoInterfaceImpl::SendPacket(uint16_t code, int param, const void* data, int len, bool dropAnswers) {
  if (!IsQuietCommand(code)) KELVO_LOG(LOG_INFO, "Internal: SendCommand(), CommandType: " << code);
  int result = CheckCommandSupported(code);
  if (result != 0) return result;
  // Answers still queued before the request goes out belong to an earlier
  // command, one that gave up waiting for them: taken by this one, a command
  // of the same code would report the device's answer to another request
  // (success for a request the device never answered).
  if (dropAnswers && capture_session_) capture_session_->ClearBuffers();
  {
    std::lock_guard<std::mutex> lock(send_mutex_);
    const int packetBytes = BuildCommandPacket(code, param, len, data, command_buffer_.get(), kCommandBufferBytes);
    if (packetBytes < 0) {
      KELVO_LOG(LOG_ERROR, "Internal: SendCommand(), CommandType: " << code << " payload of " << len
                                                                     << " bytes refused");
      return packetBytes;
    }
    result = SendData(command_buffer_.get(), packetBytes, true);
  }
  return result;
}

int KelvoInterfaceImpl::BuildCommandPacket(uint16_t code, int param, int len, const void* data, uint8_t* dst,
                                           size_t dstCapacity) {
  return CommandPacket::Build(code, param, data, len, NeedSwapBytes(code), dst, dstCapacity);
}

int KelvoInterfaceImpl::ReceiveReply(char* buf, size_t len, size_t* got, int timeoutMs, bool swapWords,
                                     ReplyLength rule, size_t least) {
  size_t count = 0;
  size_t& kept = got != nullptr ? *got : count;
  kept = 0;
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  if (buf == nullptr && len > 0) return ERRCODE_POINTER;
  const bool library = rule == ReplyLength::kAtMost;
  // Without this the bytes that did not come would be the host's old ones,
  // looking like the device's.
  if (!library && len > 0) std::memset(buf, 0, len);
  // A reply in chunks grows by a chunk the network repeated: one byte more
  // is taken to see that, instead of cutting it to len with its bytes moved.
  const size_t cap = !library && chunked_replies_ ? len + 1 : len;
  std::unique_ptr<char[]> scratch;
  char* into = buf;
  if (cap > len) {
    scratch.reset(new (std::nothrow) char[cap]);
    if (!scratch) return ERRCODE_OUTOFMEMORY;
    into = scratch.get();
  }
  size_t received = 0;
  const int result = capture_session_->ReadData(into, cap, &received, timeoutMs);
  received = std::min(received, cap);
  if (received > len) {
    // Only seen through the scratch buffer: buf is still all zeros.
    KELVO_LOG(LOG_WARN, "Internal: Reply Longer Than " << len << " Bytes Refused");
    return result != 0 ? result : ERRCODE_FAILED;
  }
  if (into != buf && received > 0) std::memcpy(buf, into, received);
  kept = received;
  if (swapWords) {
    // A trailing odd byte stays where it is.
    for (size_t i = 0; i < received / 2; ++i) std::swap(buf[2 * i], buf[2 * i + 1]);
  }
  if (result != 0) return result;
  const size_t needed = rule == ReplyLength::kExact ? len : rule == ReplyLength::kAtLeast ? std::min(least, len) : 0;
  if (received < needed) {
    KELVO_LOG(LOG_WARN, "Internal: Reply Of " << received << " Bytes, " << needed << " Asked For");
    return ERRCODE_FAILED;
  }
  return 0;
}

int KelvoInterfaceImpl::ReadReply(uint16_t code, char* buf, size_t len, size_t* got, int timeoutMs,
                                  ReplyLength rule, size_t least) {
  if (!capture_session_) {
    KELVO_LOG(LOG_WARN, kTextNotInitialized);
    return ERRCODE_NOT_INITIALIZED;
  }
  const int result = ReceiveReply(buf, len, got, timeoutMs, device_version_ == 0, rule, least);
  if (result != 0 && result != ERRCODE_FAILED) {
    KELVO_LOG(LOG_WARN, "Internal: ReadData() Failed");
    return result;
  }
  // A reply of the wrong length came all the same: its acknowledgement is
  // taken too, so that it does not answer a later command.
  const int ack = WaitReadAck(code);
  return result != 0 ? result : ack;
}

namespace {

// How long a command from inside the host's callback waits between two tries
// of the command mutex, looking each time whether the session is being
// changed.
constexpr auto kCallbackCommandWaitSlice = std::chrono::milliseconds(1);

// Counts one change of the capture session for its lifetime.
class SessionChange {
 public:
  explicit SessionChange(std::atomic<int>& changes) : changes_(changes) { ++changes_; }
  ~SessionChange() { --changes_; }
  SessionChange(const SessionChange&) = delete;
  SessionChange& operator=(const SessionChange&) = delete;

 private:
  std::atomic<int>& changes_;
};

}  // namespace

int KelvoInterfaceImpl::StartCaptureSession() {
  if (!capture_session_) return 0;
  SessionChange change(session_changes_);
  return capture_session_->Start();
}

int KelvoInterfaceImpl::StopCaptureSession() {
  if (!capture_session_) return 0;
  SessionChange change(session_changes_);
  return capture_session_->Stop();
}

void KelvoInterfaceImpl::FlushCaptureSession() {
  if (!capture_session_) return;
  SessionChange change(session_changes_);
  capture_session_->Flush();
}

KelvoInterfaceImpl::CommandLock::CommandLock(KelvoInterfaceImpl* device, const char* operation)
    : mutex_(device->command_mutex_), owner_(device->command_owner_) {
  if (!device->InsideHostCallback()) {
    mutex_.lock();
    Own();
    return;
  }
  // The session is looked at before each try: a host thread changing it may
  // hold the mutex and wait for this thread. The thread raising the callback
  // may even be the one that holds the mutex (an event raised by its own host
  // call, which opens, stops or starts the session): that call cannot go on
  // before the callback returns, so the command is refused at once.
  while (device->session_changes_.load() == 0 && owner_.load() != std::this_thread::get_id()) {
    if (mutex_.try_lock()) {
      Own();
      return;
    }
    std::this_thread::sleep_for(kCallbackCommandWaitSlice);
  }
  KELVO_LOG(LOG_WARN, "Internal: " << operation << " Refused Inside The Event Callback While The Session Changes");
}

void KelvoInterfaceImpl::CommandLock::Own() {
  owns_ = true;
  owner_.store(std::this_thread::get_id());
}

KelvoInterfaceImpl::CommandLock::~CommandLock() {
  if (!owns_) return;
  owner_.store(std::thread::id());
  mutex_.unlock();
}

void KelvoInterfaceImpl::CloseCaptureSession() {
  std::unique_ptr<ICaptureSession> closing;
  {
    std::lock_guard<std::mutex> lock(command_mutex_);
    device_ready_ = false;
    closing = std::move(capture_session_);
  }
  // Destroyed outside command_mutex_: its EVENT_STOPPED runs the host's
  // callback on this thread, and a command issued from there would wait for
  // the mutex this thread held (for ever: it is not recursive).
  closing.reset();
}

int KelvoInterfaceImpl::AwaitAck(uint16_t code, int timeoutMs, size_t ackBytes, const char* mismatchText,
                                 size_t codeIndex) {
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  uint8_t ack[8];
  const size_t askBytes = std::min<size_t>(ackBytes, sizeof(ack));
  // One deadline for the whole wait: a device that keeps answering with
  // acknowledgements of other commands would otherwise hold the caller (and
  // its command mutex) for ever, each skipped answer restarting the timeout.
  const int64_t deadline = osal_Time_NowMs() + std::max(timeoutMs, 0);
  int waitMs = timeoutMs;
  for (;;) {
    std::memset(ack, 0, sizeof(ack));
    const int result = capture_session_->ReadAck(ack, askBytes, waitMs);
    if (result != 0) {
      KELVO_LOG(LOG_WARN, "Internal: Command " << code << " WaitForAck Timeout");
      return result;
    }
    if (codeIndex < askBytes && ack[codeIndex] == code) return 0;
    KELVO_LOG(LOG_INFO, (mismatchText != nullptr ? mismatchText : "")
                            << static_cast<int>(ack[0]) << ", " << static_cast<int>(ack[1]));
    const int64_t left = deadline - osal_Time_NowMs();
    if (left <= 0) {
      KELVO_LOG(LOG_WARN, "Internal: Command " << code << " WaitForAck Timeout");
      return ERRCODE_NO_ACK;
    }
    waitMs = static_cast<int>(left);
  }
}

int KelvoInterfaceImpl::CheckDeviceReady(const char* notReadyText) {
  if (device_ready_.load()) return 0;
  if (notReadyText != nullptr) KELVO_LOG(LOG_WARN, notReadyText);
  return ERRCODE_NOT_INITIALIZED;
}

bool KelvoInterfaceImpl::PauseStream() {
  const bool wasStreaming = streaming_.load();
  if (wasStreaming) SetStreamState(false);
  return wasStreaming;
}

void KelvoInterfaceImpl::ResumeStream(bool wasStreaming) {
  if (wasStreaming) SetStreamState(true);
}

}  // namespace Kelvo
