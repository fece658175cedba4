#include "libCapture/net/async_channel.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "api/kelvo_errors.h"
#include "libCapture/net/udp_transport.h"
#include "utility/log.h"
#include "utility/osal.h"

namespace Kelvo {

AsyncChannel::AsyncChannel(MediaChannel* sink, int capacity)
    : queue_(static_cast<uint32_t>(capacity), kRetransQueueCapacity), sink_(sink) {}

AsyncChannel::~AsyncChannel() {
  // Disconnect from the transport before the queues go: the slot base is
  // destroyed last, and a datagram emitted meanwhile would be pushed into a
  // destroyed queue.
  DisconnectAll();
  stop_ = true;
  Stop();
}

void AsyncChannel::ConnectTransport(UdpTransport* transport) {
  transport->DatagramsArrived.Connect(this, &AsyncChannel::OnPacketsRead);
}

void AsyncChannel::OnPacketsRead(const Datagram* datagrams, size_t count) {
  if (paused_) return;
  const bool typed = retrans_enabled_;
  for (size_t i = 0; i < count; ++i) {
    const char* data = datagrams[i].data;
    const size_t len = datagrams[i].len;
    if (!typed) {
      queue_.Stage(DatagramQueue::kNormal, data, len);
      continue;
    }
    // A datagram shorter than the trailer's tail has no type byte: reading it
    // would read before the datagram.
    if (len < kTypeByteFromEnd) {
      KELVO_LOG(LOG_INFO, "OnPacketRead::Error Video Pkt Too Short " << len);
      continue;
    }
    const uint8_t type = static_cast<uint8_t>(data[len - kTypeByteFromEnd]);
    if (type == 0) {
      queue_.Stage(DatagramQueue::kNormal, data, len);
    } else if (type == 1) {
      queue_.Stage(DatagramQueue::kRetrans, data, len);
    } else {
      KELVO_LOG(LOG_INFO, "OnPacketRead::Error Video PktType ");
    }
  }
  queue_.Publish();
}

void AsyncChannel::OnPacketRead(const char* data, size_t len) {
  const Datagram datagram{data, len};
  OnPacketsRead(&datagram, 1);
}

void AsyncChannel::PushPacket(Buffer& packet) {
  queue_.Stage(DatagramQueue::kNormal, packet.data(), packet.size());
  queue_.Publish();
  packet = Buffer();
}

void AsyncChannel::EnableRetransQueue(int on) { retrans_enabled_ = on != 0; }

void AsyncChannel::SetPacketNotify(int everyN, std::function<void()> callback) {
  const bool callbackSet = static_cast<bool>(callback);
  auto next = callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
  std::shared_ptr<const std::function<void()>> old;
  {
    std::lock_guard<std::mutex> lock(notify_mutex_);
    old = std::exchange(notify_callback_, std::move(next));
    notify_counter_ = 0;
    notify_threshold_ = static_cast<uint32_t>(everyN);
  }
  // A callback that asks the sender for more (frame-request credit) must not
  // wait out the nap: the sender sends nothing more until it has run.
  queue_.LimitNapWakeCount(callbackSet && everyN > 0 ? static_cast<size_t>(everyN) : 0);
}

void AsyncChannel::Drain(int ms) {
  paused_ = true;
  const int64_t deadline = osal_Time_NowMs() + ms;
  for (;;) {
    if (osal_Time_NowMs() > deadline) break;
    osal_Sleep(2);
    if (queue_.NormalEmpty()) break;
  }
  paused_ = false;
}

bool AsyncChannel::OnStart() {
  stop_ = false;
  return true;
}

void AsyncChannel::RequestStop() {
  stop_ = true;
  queue_.Wake();  // no surplus count is left behind: a restarted worker waits as before
}

void AsyncChannel::OnExit() {}

int AsyncChannel::Run() {
  while (!stop_) {
    try {
      RunOnce();
    } catch (const std::exception& e) {
      // An exception would otherwise end the worker silently and leave the
      // channel deaf.
      KELVO_LOG(LOG_ERROR, "AsyncChannel::Run exception: " << e.what());
    } catch (...) {
      KELVO_LOG(LOG_ERROR, "AsyncChannel::Run exception");
    }
  }
  return 0;
}

void AsyncChannel::RunOnce() {
  // Counted before the queue is looked at: should it be empty, every normal
  // datagram counted here has been handed on (or counted dropped). A count
  // taken after the look could include datagrams queued since, still
  // waiting, which an idle pass would then take for handed on.
  const uint64_t normalsQueued = queue_.NormalsPublished();
  // Retransmitted datagrams come first, even before normal ones the worker
  // has already taken off the queue.
  Buffer* packet = queue_.Next();
  if (const uint32_t dropped = queue_.TakeDroppedAhead(); dropped > 0) sink_->OnNormalsDropped(dropped);
  if (packet != nullptr) {
    idle_state_ = 0;
    delivered_since_wait_ = true;
    if (!packet->empty()) Deliver(*packet);
    return;
  }
  // Each normal datagram an overflow dropped counts as one idle pass, once
  // the queue is empty, as the failed pop of a dropped entry always did.
  lost_pops_ += queue_.TakeDropped();
  if (lost_pops_ > 0) {
    if (!HasNotifyCallback()) {
      lost_pops_ = 0;  // an idle pass without a callback does nothing
    } else {
      --lost_pops_;
      IdlePass(normalsQueued);
      return;
    }
  }
  bool timedOut = false;
  // A wait that timed out found the queue empty as well, with nothing queued
  // since the count above.
  if (!WaitForDatagrams(&timedOut) && timedOut) IdlePass(normalsQueued);
}

bool AsyncChannel::WaitForDatagrams(bool* timedOut) {
  const int64_t deadline = osal_Time_NowMs() + pop_timeout_ms_.load();
  if (std::exchange(delivered_since_wait_, false)) {
    // The stream is flowing: let the next datagrams gather.
    if (queue_.Nap(kBusyNapUs) == DatagramQueue::kQueued) return true;
    if (stop_) return false;
  }
  for (;;) {
    const int64_t left = std::max<int64_t>(0, deadline - osal_Time_NowMs());
    const DatagramQueue::WaitResult result =
        queue_.Wait(static_cast<int>(std::min<int64_t>(left, kMaxWaitSliceMs)));
    if (result == DatagramQueue::kQueued) return true;
    // Without the slices a stop would wait out the whole adapted timeout
    // (up to about a minute).
    if (stop_) return false;
    if (result == DatagramQueue::kTimedOut && osal_Time_NowMs() >= deadline) {
      *timedOut = true;
      return false;
    }
  }
}

void AsyncChannel::Deliver(Buffer& packet) {
  sink_->OnPacket(packet);
  ++notify_counter_;
  OnDelivered();
}

bool AsyncChannel::HasNotifyCallback() {
  std::lock_guard<std::mutex> lock(notify_mutex_);
  return static_cast<bool>(notify_callback_);
}

std::shared_ptr<const std::function<void()>> AsyncChannel::NotifyCallback() {
  std::lock_guard<std::mutex> lock(notify_mutex_);
  return notify_callback_;
}

void AsyncChannel::IdlePass(uint64_t normalsQueued) {
  if (!HasNotifyCallback()) return;
  sink_->OnQueueEmpty(normalsQueued);
  if (idle_state_ == 0) {
    sink_->CheckRetransmission();
    // Called outside notify_mutex_: the callback (a frame request) may wait for
    // a device lock that a host thread holds while it calls SetPacketNotify.
    if (const auto callback = NotifyCallback()) (*callback)();
    idle_state_ = 1;
    return;
  }
  idle_state_ = 2;
  sink_->NotifyStreamIdle();
  notify_counter_ = 0;
  idle_state_ = 0;
}

void AsyncChannel::OnDelivered() {
  // Most deliveries leave the count below the threshold: they take no lock.
  // Only this thread raises the count, and SetPacketNotify restarts it at 0
  // with its new threshold, so a delivery found below the threshold here is
  // one that the locked comparison would let pass as well (made before or
  // after that restart).
  if (notify_counter_.load(std::memory_order_relaxed) < notify_threshold_.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const std::function<void()>> callback;
  {
    // Compare and subtract under the lock that SetPacketNotify resets the
    // count under: a reset between the comparison and the subtraction would
    // wrap the count, and the callback would then fire on every datagram.
    std::lock_guard<std::mutex> lock(notify_mutex_);
    const uint32_t threshold = notify_threshold_.load();
    if (notify_counter_.load() < threshold) return;
    // Channels without a callback count too; after 2^32 - 1 deliveries the
    // default threshold is reached, and calling the empty callback would
    // throw and end the worker. Nothing to notify: restart the count.
    if (!notify_callback_) {
      notify_counter_ = 0;
      return;
    }
    notify_counter_ -= threshold;
    callback = notify_callback_;
  }
  (*callback)();  // outside notify_mutex_, see IdlePass
  const int64_t now = osal_Time_NowMs();
  if (last_measurement_ms_ == 0) {
    last_measurement_ms_ = now;
    return;
  }
  if (interval_count_++ != 16) return;
  if (now > last_measurement_ms_) {
    // Saturated rather than truncated: a long gap must not wrap into a tiny
    // timeout.
    const int64_t timeout = std::min<int64_t>((now - last_measurement_ms_) / 16, 0xFFFF);
    pop_timeout_ms_ = static_cast<uint16_t>(std::max<int64_t>(timeout, kMinPopTimeoutMs));
  }
  interval_count_ = 0;
  last_measurement_ms_ = now;
}

}  // namespace Kelvo
