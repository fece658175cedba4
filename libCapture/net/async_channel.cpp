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
    : normal_queue_(capacity), retrans_queue_(kRetransQueueCapacity), sink_(sink) {}

AsyncChannel::~AsyncChannel() {
  // Disconnect from the transport before the queues go: the slot base is
  // destroyed last, and a datagram emitted meanwhile would be pushed into a
  // destroyed queue.
  DisconnectAll();
  stop_ = true;
  Stop();
}

void AsyncChannel::ConnectTransport(UdpTransport* transport) {
  transport->DatagramArrived.Connect(this, &AsyncChannel::OnPacketRead);
}

void AsyncChannel::OnPacketRead(const char* data, size_t len) {
  if (paused_) return;
  if (!retrans_enabled_) {
    Buffer packet(data, len);
    normal_queue_.Push(packet);
    return;
  }
  // A datagram shorter than the trailer's tail has no type byte: reading it
  // would read before the datagram.
  if (len < kTypeByteFromEnd) {
    KELVO_LOG(LOG_INFO, "OnPacketRead::Error Video Pkt Too Short " << len);
    return;
  }
  const uint8_t type = static_cast<uint8_t>(data[len - kTypeByteFromEnd]);
  if (type == 0) {
    Buffer packet(data, len);
    normal_queue_.Push(packet);
  } else if (type == 1) {
    Buffer packet(data, len);
    retrans_queue_.Push(packet);
  } else {
    KELVO_LOG(LOG_INFO, "OnPacketRead::Error Video PktType ");
  }
}

void AsyncChannel::PushPacket(Buffer& packet) { normal_queue_.Push(packet); }

void AsyncChannel::EnableRetransQueue(int on) { retrans_enabled_ = on != 0; }

void AsyncChannel::SetPacketNotify(int everyN, std::function<void()> callback) {
  auto next = callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
  std::shared_ptr<const std::function<void()>> old;
  {
    std::lock_guard<std::mutex> lock(notify_mutex_);
    old = std::exchange(notify_callback_, std::move(next));
    notify_counter_ = 0;
    notify_threshold_ = static_cast<uint32_t>(everyN);
  }
}

void AsyncChannel::Drain(int ms) {
  paused_ = true;
  const int64_t deadline = osal_Time_NowMs() + ms;
  for (;;) {
    if (osal_Time_NowMs() > deadline) break;
    osal_Sleep(2);
    if (normal_queue_.Empty()) break;
  }
  paused_ = false;
}

bool AsyncChannel::OnStart() {
  stop_ = false;
  return true;
}

void AsyncChannel::RequestStop() { stop_ = true; }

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
  Buffer packet;
  if (retrans_enabled_ && retrans_queue_.Pop(packet, 0) == 0) {
    idle_state_ = 0;
    if (!packet.empty()) Deliver(packet);
    return;
  }
  const int result = PopNormal(packet);
  if (result == 0) {
    idle_state_ = 0;
    if (!packet.empty()) Deliver(packet);
    return;
  }
  if (result == ERRCODE_TIMEOUT || result == ERRCODE_FAILED) IdlePass();
}

int AsyncChannel::PopNormal(Buffer& out) {
  const int64_t deadline = osal_Time_NowMs() + pop_timeout_ms_.load();
  for (;;) {
    const int64_t left = std::max<int64_t>(0, deadline - osal_Time_NowMs());
    const int result = normal_queue_.Pop(out, static_cast<int>(std::min<int64_t>(left, kMaxWaitSliceMs)));
    if (result != ERRCODE_TIMEOUT) return result;
    if (osal_Time_NowMs() >= deadline) return ERRCODE_TIMEOUT;
    // Without the slices a stop would wait out the whole adapted timeout
    // (up to about a minute).
    if (stop_) return 1;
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

void AsyncChannel::IdlePass() {
  if (!HasNotifyCallback()) return;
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
