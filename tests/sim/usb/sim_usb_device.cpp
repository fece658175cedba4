/*
 * Keeps a per-endpoint queue of messages and copies them piece by piece into the transfers the
 * host side steps through, while logging what the host did. Test code queues data, sets handlers
 * and plans faults; backends either poll StepIn after a listener call or block in ReadIn, and both
 * end up in StepInLocked. One mutex guards the device state and a second guards the listeners.
 * State changes that can release a waiting transfer are made under the first lock and announced
 * through Notify after it is dropped, so a listener may step its transfer straight away.
 */
#include "tests/sim/usb/sim_usb_device.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace kelvo_test {

// driver_bound_ reads config_, not the parameter, which has been moved from by then; this relies
// on config_ being declared first.
SimUsbDevice::SimUsbDevice(Config config) : config_(std::move(config)), driver_bound_(config_.kernelDriver) {}

void SimUsbDevice::QueueIn(uint8_t endpoint, std::vector<uint8_t> bytes, bool endsTransfer) {
  QueueIn(endpoint, std::make_shared<const std::vector<uint8_t>>(std::move(bytes)), endsTransfer);
}

// Holding the message by shared pointer lets one large frame be queued without copying its bytes.
// The inner scope ends before Notify because StepIn, which a listener may call, takes mutex_
// again.
void SimUsbDevice::QueueIn(uint8_t endpoint, Message message, bool endsTransfer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_[endpoint].queue.push_back(Chunk{std::move(message), 0, endsTransfer});
  }
  Notify();
}

// Notifies because a transfer already waiting on an empty queue may be served by the new source. A
// source that gains a message later wakes nobody by itself: only QueueIn, SetInSource, Stall and
// Unplug call Notify.
void SimUsbDevice::SetInSource(uint8_t endpoint, InSource source) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_[endpoint].source = std::move(source);
  }
  Notify();
}

size_t SimUsbDevice::QueuedInBytes(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t bytes = 0;
  // A partly read message counts only with its unread rest; what a source could still deliver is
  // not counted.
  for (const Chunk& chunk : endpoints_[endpoint].queue) bytes += chunk.message->size() - chunk.offset;
  return bytes;
}

void SimUsbDevice::SetOutHandler(OutHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  out_handler_ = std::move(handler);
}

void SimUsbDevice::SetControlReply(std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  control_reply_ = std::move(bytes);
}

void SimUsbDevice::FailIn(uint8_t endpoint, int nth, InFault fault, int bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  Endpoint& ep = endpoints_[endpoint];
  // Faults are keyed by absolute transfer index. With 3 transfers begun, nth 0 gives key 3, the
  // index the next transfer takes in StepInLocked. A second fault planned for the same index
  // replaces the first.
  ep.faults[ep.transfers + nth] = {fault, bytes};
}

void SimUsbDevice::FailOut(int nth, OutFault fault, int bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The OUT count is shared by all endpoints, unlike the IN count.
  out_faults_[out_transfers_ + nth] = {fault, bytes};
}

void SimUsbDevice::SetControlStall(bool stall) {
  std::lock_guard<std::mutex> lock(mutex_);
  control_stall_ = stall;
}

void SimUsbDevice::Stall(uint8_t endpoint) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_[endpoint].stalled = true;
  }
  Notify();
}

// Nothing resets unplugged_, so this is final. Queued messages stay in place but are no longer
// delivered by ordinary transfers.
void SimUsbDevice::Unplug() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unplugged_ = true;
    claimed_ = false;
  }
  Notify();
}

bool SimUsbDevice::Unplugged() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unplugged_;
}

void SimUsbDevice::SetInWaitLimitMs(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  in_wait_limit_ms_ = ms;
}

std::vector<SimUsbDevice::InRecord> SimUsbDevice::Ins() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ins_;
}

std::vector<SimUsbDevice::OutRecord> SimUsbDevice::Outs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return outs_;
}

std::vector<SimUsbDevice::ControlRecord> SimUsbDevice::Controls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return controls_;
}

std::vector<uint8_t> SimUsbDevice::ClearHalts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return clear_halts_;
}

int SimUsbDevice::PortResets() {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_resets_;
}

int SimUsbDevice::Opens() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

bool SimUsbDevice::Claimed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return claimed_;
}

bool SimUsbDevice::KernelDriverBound() {
  std::lock_guard<std::mutex> lock(mutex_);
  return driver_bound_;
}

bool SimUsbDevice::WaitForIns(uint8_t endpoint, size_t count, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return static_cast<size_t>(endpoints_[endpoint].transfers) >= count; });
}

SimUsbDevice::Status SimUsbDevice::StepIn(InTransfer& t) {
  std::lock_guard<std::mutex> lock(mutex_);
  return StepInLocked(t);
}

// May be called repeatedly for one transfer: t.moved keeps the progress, so a later step continues
// behind the bytes already copied. Caller holds mutex_.
SimUsbDevice::Status SimUsbDevice::StepInLocked(InTransfer& t) {
  Endpoint& ep = endpoints_[t.endpoint];
  // Recording, counting and the fault lookup happen on the first step only; otherwise each retry
  // of a waiting transfer would use up another index.
  if (!t.begun) {
    t.begun = true;
    t.moved = 0;
    ins_.push_back(InRecord{t.endpoint, t.length, t.timeoutMs});
    const int index = ep.transfers++;
    changed_.notify_all();  // a test may wait for this transfer to begin
    auto fault = ep.faults.find(index);
    if (fault != ep.faults.end()) {
      const auto [kind, bytes] = fault->second;
      ep.faults.erase(fault);
      switch (kind) {
        case InFault::kError:
          return unplugged_ ? kNoDevice : kError;
        case InFault::kStall:
          // Leaves the result to the common checks below, so an unplugged device still reports
          // kNoDevice rather than kStall.
          ep.stalled = true;
          break;
        case InFault::kSilent:
          // Kept in the transfer because the fault entry is already erased and later steps must
          // stay silent too.
          t.silent = true;
          break;
        case InFault::kShort: {
          // The device ends the current message early: `bytes` bytes come,
          // the rest of that message never does.
          if (ep.queue.empty() && ep.source) {
            if (Message next = ep.source()) ep.queue.push_back(Chunk{std::move(next), 0, true});
          }
          if (!ep.queue.empty()) {
            Chunk& chunk = ep.queue.front();
            const size_t left = chunk.message->size() - chunk.offset;
            // A 100-byte message with `bytes` 10 and length 64 moves 10 bytes; popping the message
            // then drops the other 90. With nothing queued and no message from the source, the
            // transfer ends at once with 0 bytes.
            const size_t take = std::min<size_t>({left, static_cast<size_t>(bytes), static_cast<size_t>(t.length)});
            std::memcpy(t.data, chunk.message->data() + chunk.offset, take);
            t.moved = static_cast<int>(take);
            ep.queue.pop_front();
          }
          return kOk;
        }
      }
    }
  }
  // The order matters: unplugging or a stall also ends a silent transfer, which would otherwise
  // stay pending.
  if (unplugged_) return kNoDevice;
  if (ep.stalled) return kStall;
  if (t.silent) return kPending;
  while (t.moved < t.length) {
    // The source is asked only once the queue is empty, so explicitly queued messages go first.
    // Its messages always end a transfer when used up.
    if (ep.queue.empty() && ep.source) {
      if (Message next = ep.source()) ep.queue.push_back(Chunk{std::move(next), 0, true});
    }
    if (ep.queue.empty()) return kPending;
    Chunk& chunk = ep.queue.front();
    const size_t left = chunk.message->size() - chunk.offset;
    const size_t take = std::min<size_t>(left, static_cast<size_t>(t.length - t.moved));
    std::memcpy(t.data + t.moved, chunk.message->data() + chunk.offset, take);
    t.moved += static_cast<int>(take);
    chunk.offset += take;
    // Example with length 16: a 5-byte message that does not end the transfer, then a 3-byte one
    // that does, give one transfer of 8 bytes. An empty ending message completes the transfer with
    // nothing added, like a zero-length packet.
    if (chunk.offset == chunk.message->size()) {
      const bool ends = chunk.endsTransfer;
      ep.queue.pop_front();
      if (ends) break;
    }
  }
  return kOk;
}

SimUsbDevice::Status SimUsbDevice::ReadIn(InTransfer& t) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The limit can only shorten the transfer's own time-out. It is read once here, so changing it
  // does not affect a wait in progress.
  const int limit = in_wait_limit_ms_ < 0 ? t.timeoutMs : std::min(t.timeoutMs, in_wait_limit_ms_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit);
  for (;;) {
    // Stepping before waiting means that data already queued is delivered even with a limit of 0.
    const Status status = StepInLocked(t);
    if (status != kPending) return status;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // Data may have arrived just as the wait expired, so one more step decides. On kTimeout,
      // t.moved may be above 0, and those bytes have left the queue.
      const Status last = StepInLocked(t);
      return last == kPending ? kTimeout : last;
    }
  }
}

SimUsbDevice::Status SimUsbDevice::WriteOut(uint8_t endpoint, const uint8_t* data, int length, int* moved) {
  *moved = 0;
  OutHandler handler;
  std::vector<uint8_t> accepted;
  Status status = kOk;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unplugged_) return kNoDevice;
    int take = length;
    // Counted after the unplug check, so writes to an unplugged device do not use up planned
    // faults.
    auto fault = out_faults_.find(out_transfers_++);
    if (fault != out_faults_.end()) {
      const auto [kind, bytes] = fault->second;
      out_faults_.erase(fault);
      if (kind == OutFault::kError) return kError;
      take = std::min(length, bytes);
      status = kind == OutFault::kTimeout ? kTimeout : kOk;
    }
    accepted.assign(data, data + take);
    outs_.push_back(OutRecord{endpoint, accepted});
    *moved = take;
    // Copied under the lock and called after it, since the handler may call QueueIn, which locks
    // mutex_. A call already under way can therefore still run the old handler after SetOutHandler
    // has returned.
    handler = out_handler_;
  }
  // A kTimeout fault leaves its accepted bytes in the record but does not reach the handler; a
  // kShortOk fault passes on the shortened bytes.
  if (handler && status == kOk) handler(*this, endpoint, accepted);
  return status;
}

SimUsbDevice::Status SimUsbDevice::Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                           uint8_t* data, uint16_t length, int* moved) {
  *moved = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (unplugged_) return kNoDevice;
  ControlRecord record{requestType, request, value, index, length, {}};
  const bool in = (requestType & 0x80) != 0;
  if (!in && data != nullptr) record.data.assign(data, data + length);
  // Recorded before the stall check, so stalled requests show up in Controls() as well.
  controls_.push_back(std::move(record));
  if (control_stall_) return kStall;
  if (in) {
    // An 8-byte reply gives 4 bytes for a request of 4, and 8 for a request of 64.
    const size_t take = std::min<size_t>(length, control_reply_.size());
    if (take != 0) std::memcpy(data, control_reply_.data(), take);
    *moved = static_cast<int>(take);
  } else {
    *moved = length;
  }
  return kOk;
}

SimUsbDevice::Status SimUsbDevice::ClearHalt(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unplugged_) return kNoDevice;
  clear_halts_.push_back(endpoint);
  endpoints_[endpoint].stalled = false;
  return kOk;
}

// Only the halts are cleared: queued messages, planned faults and the claim survive a reset.
SimUsbDevice::Status SimUsbDevice::ResetPort() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unplugged_) return kNoDevice;
  ++port_resets_;
  for (auto& [address, ep] : endpoints_) ep.stalled = false;
  return kOk;
}

// A refused claim leaves the kernel driver bound and is not counted in opens_.
SimUsbDevice::Status SimUsbDevice::Claim(bool detach) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unplugged_) return kNoDevice;
  if (config_.refuseOpen) return kError;
  if (driver_bound_) {
    if (!detach) return kError;
    driver_bound_ = false;
  }
  claimed_ = true;
  ++opens_;
  return kOk;
}

void SimUsbDevice::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  claimed_ = false;
}

bool SimUsbDevice::DetachDriver() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was = driver_bound_;
  driver_bound_ = false;
  return was;
}

void SimUsbDevice::AttachDriver() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Has no effect while the interface is claimed, so Release must come first for the driver to be
  // bound again.
  if (config_.kernelDriver && !claimed_) driver_bound_ = true;
}

int SimUsbDevice::AddListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listeners_[next_listener_] = std::move(listener);
  return next_listener_++;
}

void SimUsbDevice::RemoveListener(int id) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  listeners_.erase(id);
}

// Must be called without mutex_. Listeners run under listener_mutex_, which is not recursive, so a
// listener must not add or remove listeners, nor call anything that notifies, such as QueueIn.
void SimUsbDevice::Notify() {
  changed_.notify_all();
  std::lock_guard<std::mutex> lock(listener_mutex_);
  for (auto& [id, listener] : listeners_) listener();
}

std::vector<uint8_t> MakeUsbFrame(int imageBytes, uint32_t timeStamp) {
  const size_t dataBytes = 2 * static_cast<size_t>(imageBytes);
  std::vector<uint8_t> frame(dataBytes + 32, 0xEE);
  for (size_t i = 0; i < dataBytes; ++i) frame[i] = UsbFramePattern(i, timeStamp);
  // Lowest byte first: time stamp 258 (0x102) is stored as 02 01 00 00. The rest of the trailer
  // keeps the fill value.
  for (int i = 0; i < 4; ++i) frame[dataBytes + i] = static_cast<uint8_t>(timeStamp >> (8 * i));
  return frame;
}

std::vector<uint8_t> MakeUniformUsbFrame(int imageBytes, uint32_t timeStamp, uint8_t value) {
  const size_t dataBytes = 2 * static_cast<size_t>(imageBytes);
  std::vector<uint8_t> frame(dataBytes + 32, 0xEE);
  std::memset(frame.data(), value, dataBytes);
  for (int i = 0; i < 4; ++i) frame[dataBytes + i] = static_cast<uint8_t>(timeStamp >> (8 * i));
  return frame;
}

bool IsUsbFrame(const uint8_t* bytes, size_t length, int imageBytes, uint32_t timeStamp) {
  const size_t dataBytes = 2 * static_cast<size_t>(imageBytes);
  // Checked first, as it keeps the loops below within the buffer.
  if (length != dataBytes + 32) return false;
  for (size_t i = 0; i < dataBytes; ++i) {
    if (bytes[i] != UsbFramePattern(i, timeStamp)) return false;
  }
  // The data pattern uses only the low 8 bits of the time stamp's product, so stamps 256 apart
  // have equal data; this word tells them apart.
  for (int i = 0; i < 4; ++i) {
    if (bytes[dataBytes + i] != static_cast<uint8_t>(timeStamp >> (8 * i))) return false;
  }
  for (size_t i = dataBytes + 4; i < length; ++i) {
    if (bytes[i] != 0xEE) return false;
  }
  return true;
}

}  // namespace kelvo_test
