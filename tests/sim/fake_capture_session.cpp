/*
 * Stands in for a real capture session in device-object tests, running in process with no network.
 * A test fills the ack, data and frame queues and sets results or hooks; the code under test then
 * calls the session operations, which write their name to the journal, keep some of their
 * arguments and answer from the scripted state. ReadAck and ReadData share TakeReply, which
 * applies the scripted delays and waits on changed_ until a Queue call signals it. One mutex
 * guards the scripted and recorded state, and it is released before a stored hook or callback
 * runs, so that these may call back into the session.
 */
#include "tests/sim/fake_capture_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "api/kelvo_errors.h"

namespace Kelvo {

FakeCaptureSession::FakeCaptureSession() : journal_(std::make_shared<Journal>()) {}

// The journal is shared, so a test that took journal() beforehand can still see this last entry,
// and where it falls among the others, once the session is gone.
FakeCaptureSession::~FakeCaptureSession() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("~FakeCaptureSession");
}

// Takes no lock itself: the callers already hold mutex_, which is not recursive, so locking here
// would hang them.
void FakeCaptureSession::Record(const char* operation) { journal_->emplace_back(operation); }

// --- scripting --------------------------------------------------------------------

void FakeCaptureSession::QueueAck(Bytes bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  acks_.push_back(Reply{0, std::move(bytes)});
  changed_.notify_all();
}

// Takes no lock because QueueAckFailure does.
void FakeCaptureSession::QueueBusyAck() { QueueAckFailure(ERRCODE_DEVICE_BUSY); }

// The error becomes the return value of the ReadAck that takes this entry. It has to be non-zero,
// since 0 marks an entry that carries an answer.
void FakeCaptureSession::QueueAckFailure(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  acks_.push_back(Reply{error, {}});
  changed_.notify_all();
}

void FakeCaptureSession::QueueData(Bytes bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_.push_back(Reply{0, std::move(bytes)});
  changed_.notify_all();
}

void FakeCaptureSession::QueueDataFailure(int error) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_.push_back(Reply{error, {}});
  changed_.notify_all();
}

// Only the pointer is queued. GetFrame and GrabFrame draw from this same queue, so a frame goes to
// whichever is called first. A queued null looks to the caller like an empty queue, yet uses up an
// entry.
void FakeCaptureSession::QueueFrame(VCMFrameBuffer* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.push_back(frame);
  changed_.notify_all();
}

void FakeCaptureSession::SetSendHook(SendHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_hook_ = std::move(hook);
}

void FakeCaptureSession::SetSendResult(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  send_result_ = result;
}

void FakeCaptureSession::SetStartResult(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  start_result_ = result;
}

void FakeCaptureSession::SetStopResult(int result) {
  std::lock_guard<std::mutex> lock(mutex_);
  stop_result_ = result;
}

void FakeCaptureSession::SetReadDelayMs(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_delay_ms_ = ms;
}

void FakeCaptureSession::SetMaxWaitMs(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_wait_ms_ = ms;
}

// The callback is copied under the lock and called after it is released, so it may use the session
// or even replace itself. The call that is under way still runs the copy.
void FakeCaptureSession::RaiseEvent(KelvoEvent_t event, VCMFrameBuffer* frame) {
  CaptureEventCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = event_callback_;
  }
  if (callback) callback(event, false, frame);
}

// --- records ----------------------------------------------------------------------

std::vector<FakeCaptureSession::Bytes> FakeCaptureSession::SentPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

FakeCaptureSession::Journal FakeCaptureSession::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return *journal_;
}

// Matches the whole name: "SetFrameBuffers" does not count towards "SetFrame".
int FakeCaptureSession::CallCount(const std::string& operation) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count(journal_->begin(), journal_->end(), operation));
}

std::vector<int> FakeCaptureSession::AckTimeouts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ack_timeouts_;
}

std::vector<size_t> FakeCaptureSession::AckLengths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ack_lengths_;
}

// Calls that timed out or failed are included, because ReadData notes its timeout before it looks
// for a reply.
std::vector<int> FakeCaptureSession::DataTimeouts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_timeouts_;
}

size_t FakeCaptureSession::PendingAcks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return acks_.size();
}

size_t FakeCaptureSession::PendingData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_.size();
}

std::vector<VCMFrameBuffer*> FakeCaptureSession::ReleasedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return released_;
}

FakeCaptureSession::Bytes FakeCaptureSession::DeviceId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_id_;
}

bool FakeCaptureSession::HasEventCallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(event_callback_);
}

// Returns at once when a ReadAck is already waiting, as the condition is tested before the first
// wait. TakeReply raises the count and signals changed_ while holding the mutex, so the change
// cannot be missed.
bool FakeCaptureSession::WaitForBlockedAckRead(int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return blocked_ack_reads_ > 0; });
}

// Both waits are measured from the same start, so they overlap instead of adding up. With a read
// delay of 30 ms, a maximum wait of 50 ms and a caller's timeout of 100 ms, the queue is first
// looked at after 30 ms and an empty one is given up at 50 ms. With a timeout of 20 ms both limits
// shrink to 20 ms.
bool FakeCaptureSession::TakeReply(std::unique_lock<std::mutex>& lock, std::deque<Reply>& queue, int timeoutMs,
                                   Reply* out) {
  // A negative timeout counts as 0, so it never means waiting without end.
  const int bound = std::max(timeoutMs, 0);
  const auto start = std::chrono::steady_clock::now();
  if (read_delay_ms_ > 0) {
    // Each Queue call signals changed_, so one wait could end early. Waiting again until the
    // deadline itself passes keeps the full delay, and the mutex is free meanwhile for others to
    // queue entries.
    const auto until = start + std::chrono::milliseconds(std::min(read_delay_ms_, bound));
    while (changed_.wait_until(lock, until) != std::cv_status::timeout) {
    }
  }
  // Tested after the delay, so an entry that arrived during it is taken without a further wait.
  if (queue.empty() && max_wait_ms_ > 0) {
    const bool isAckQueue = &queue == &acks_;
    // Only ack reads are counted, for WaitForBlockedAckRead. The signal on the next line is what
    // wakes that method.
    if (isAckQueue) ++blocked_ack_reads_;
    changed_.notify_all();
    changed_.wait_until(lock, start + std::chrono::milliseconds(std::min(max_wait_ms_, bound)),
                        [&queue] { return !queue.empty(); });
    if (isAckQueue) --blocked_ack_reads_;
  }
  // The lock is held again here, so this test decides: an entry that another reader took first
  // counts as none.
  if (queue.empty()) return false;
  *out = std::move(queue.front());
  queue.pop_front();
  return true;
}

// --- ICaptureSession ----------------------------------------------------------------

int FakeCaptureSession::SetDeviceID(const void* id, int len) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetDeviceID");
  if (id == nullptr || len != 8) return ERRCODE_FAILED;
  const uint8_t* bytes = static_cast<const uint8_t*>(id);
  device_id_.assign(bytes, bytes + len);
  return 0;
}

int FakeCaptureSession::SetDeviceAddress(const char* /*ip*/, int /*port*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetDeviceAddress");
  return 0;
}

int FakeCaptureSession::AddVideoChannel(int /*port*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("AddVideoChannel");
  return 0;
}

int FakeCaptureSession::AddControlChannel(int /*port*/, int /*reserved*/, bool /*enumMode*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("AddControlChannel");
  return 0;
}

int FakeCaptureSession::SetEventCallback(CaptureEventCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetEventCallback");
  event_callback_ = std::move(callback);
  return 0;
}

// The classifier is dropped, so a test can see only that the call was made.
int FakeCaptureSession::SetMessageClassifier(MessageClassifier /*classifier*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetMessageClassifier");
  return 0;
}

int FakeCaptureSession::RegisterRetransCallback(RetransCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("RegisterRetransCallback");
  retrans_ = std::move(callback);
  return 0;
}

// The arguments are noted before they are judged, so FrameBufferCalls also shows the calls that
// were refused.
int FakeCaptureSession::SetFrameBuffers(int count, int frameBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetFrameBuffers");
  frame_buffers_.emplace_back(count, frameBytes);
  return count <= 0 ? ERRCODE_INVALIDARG : 0;
}

int FakeCaptureSession::SetCaptureActive(int /*on*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetCaptureActive");
  return 0;
}

int FakeCaptureSession::SetUsbIds(int /*productId*/, int /*vendorId*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetUsbIds");
  return 0;
}

int FakeCaptureSession::SetLocalAddress(const char* /*ip*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetLocalAddress");
  return 0;
}

int FakeCaptureSession::SetGrabActive(int /*on*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetGrabActive");
  return 0;
}

int FakeCaptureSession::SetEnumCallbacks(EnumPacketPatcher /*patcher*/, EnumReplyHandler /*handler*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetEnumCallbacks");
  return 0;
}

int FakeCaptureSession::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("Start");
  return start_result_;
}

int FakeCaptureSession::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("Stop");
  return stop_result_;
}

int FakeCaptureSession::ResetTransports() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("ResetTransports");
  return 0;
}

void FakeCaptureSession::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("Flush");
}

// Never waits: the timeout, the read delay and the maximum wait have no effect on frames.
VCMFrameBuffer* FakeCaptureSession::GetFrame(int /*timeoutMs*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("GetFrame");
  if (frames_.empty()) return nullptr;
  VCMFrameBuffer* frame = frames_.front();
  frames_.pop_front();
  return frame;
}

VCMFrameBuffer* FakeCaptureSession::GrabFrame(int /*timeoutMs*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("GrabFrame");
  if (frames_.empty()) return nullptr;
  VCMFrameBuffer* frame = frames_.front();
  frames_.pop_front();
  return frame;
}

// Accepts whatever pointer it gets, so a frame released twice appears twice in ReleasedFrames.
int FakeCaptureSession::ReleaseFrame(VCMFrameBuffer* frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("ReleaseFrame");
  released_.push_back(frame);
  return 0;
}

// Timeout and length are noted before the wait, so a test can see them while the read is still
// blocked. A shorter reply leaves the rest of buf untouched and still returns 0; a longer one is
// cut to len and its remainder is lost, since the entry has left the queue.
int FakeCaptureSession::ReadAck(uint8_t* buf, size_t len, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  Record("ReadAck");
  ack_timeouts_.push_back(timeoutMs);
  ack_lengths_.push_back(len);
  Reply reply;
  if (!TakeReply(lock, acks_, timeoutMs, &reply)) return ERRCODE_NO_ACK;
  if (reply.result != 0) return reply.result;
  if (buf != nullptr) std::memcpy(buf, reply.bytes.data(), std::min(len, reply.bytes.size()));
  return 0;
}

// Null data is recorded as an empty packet, so the number of sent packets still matches the number
// of calls.
int FakeCaptureSession::SendData(const void* data, size_t len) {
  Bytes packet;
  SendHook hook;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Record("SendData");
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (bytes != nullptr) packet.assign(bytes, bytes + len);
    sent_.push_back(packet);
    // Hook and result are both fetched before the hook runs. A hook that calls SetSendResult
    // therefore changes the next send, not this one.
    hook = send_hook_;
    result = send_result_;
  }
  // Runs with the mutex free, because a hook normally calls QueueAck or QueueData, which lock it.
  // Its answers are queued before SendData returns, so a ReadAck that follows finds them.
  if (hook) hook(*this, packet);
  return result;
}

// Sets *got only on success; after a timeout or a scripted error it keeps the caller's value. A
// 10-byte reply read with cap 4 gives 4 bytes and *got = 4, and the other 6 are not kept for the
// next read.
int FakeCaptureSession::ReadData(void* dst, size_t cap, size_t* got, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  Record("ReadData");
  data_timeouts_.push_back(timeoutMs);
  Reply reply;
  if (!TakeReply(lock, data_, timeoutMs, &reply)) return ERRCODE_TIMEOUT;
  if (reply.result != 0) return reply.result;
  const size_t n = std::min(cap, reply.bytes.size());
  if (dst != nullptr && n > 0) std::memcpy(dst, reply.bytes.data(), n);
  if (got != nullptr) *got = n;
  return 0;
}

// Frames, records and scripted results survive; only the two reply queues are emptied.
int FakeCaptureSession::ClearBuffers() {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("ClearBuffers");
  acks_.clear();
  data_.clear();
  return 0;
}

int FakeCaptureSession::EnumUSBDevcie(void* /*list*/, UsbDeviceBinder /*binder*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("EnumUSBDevcie");
  return ERRCODE_NOT_SUPPORTED;
}

int FakeCaptureSession::SetFrameGeometry(int frameSize, int packetSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetFrameGeometry");
  geometries_.emplace_back(frameSize, packetSize);
  return 0;
}

int FakeCaptureSession::SetTimeStampMode(int /*mode*/, int /*reserved*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetTimeStampMode");
  return 0;
}

int FakeCaptureSession::SetReceiverMode(int /*mode*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetReceiverMode");
  return 0;
}

// Keeps the numbers of each call but only the latest callback, which RaiseFrameRequest uses.
int FakeCaptureSession::SetFrameRequest(int firstCount, int batch, FrameRequestCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetFrameRequest");
  frame_requests_.emplace_back(firstCount, batch);
  frame_request_ = std::move(callback);
  return 0;
}

// Copies the callback first and calls it unlocked, for the same reason as RaiseEvent.
void FakeCaptureSession::RaiseFrameRequest() {
  FrameRequestCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = frame_request_;
  }
  if (callback) callback();
}

void FakeCaptureSession::RaiseRetransmission(int label, int firstPacket, int count) {
  RetransCallback callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = retrans_;
  }
  if (callback) callback(label, firstPacket, count);
}

std::vector<std::pair<int, int>> FakeCaptureSession::FrameRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_requests_;
}

std::vector<std::pair<int, int>> FakeCaptureSession::FrameGeometries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return geometries_;
}

std::vector<std::pair<int, int>> FakeCaptureSession::FrameBufferCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_buffers_;
}

int FakeCaptureSession::GetUsbDeviceInfo(void* /*out8*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("GetUsbDeviceInfo");
  return ERRCODE_NOT_SUPPORTED;
}

int FakeCaptureSession::SetReceiveKeying(int /*keyed*/, int /*wildcard*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  Record("SetReceiveKeying");
  return 0;
}

}  // namespace Kelvo
