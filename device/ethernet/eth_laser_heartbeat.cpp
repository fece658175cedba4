// EthLaserInterface: watching the device. While the stream is off a heartbeat
// thread probes it every period with COMMAND_RESET_LASER and reports a device
// that stops answering (EVENT_DEVICE_LOST) or answers busy
// (EVENT_DEVICE_BUSY). While the stream is on, the session's idle events are
// compared with the time of the last frame: the stream can then be restarted
// by itself (EVENT_CAPTURE_STOPPED, EVENT_CAPTURE_RESTARTED, or
// EVENT_DEVICE_ERROR) and the device probed (the stream beat). Also the
// device's event handler, through which every session event and frame reaches
// the host.
//
// Times are taken from the monotonic clock (osal_Time_NowMs): a step of the
// wall clock would otherwise restart a healthy stream or hide a stalled one.
// Host callbacks are called with no lock of this object held, so a callback
// may issue commands of the same device.
#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "utility/log.h"

namespace Kelvo {
namespace {

// The device object whose heartbeat runs on this thread, if any.
thread_local const EthLaserInterface* t_heartbeat_of = nullptr;

}  // namespace

// --- settings -------------------------------------------------------------------------

int EthLaserInterface::SetHeartbeat(bool enable, int timeoutMs, int periodMs) {
  // The miss limit divides the timeout by the period: a period of 0 would end
  // the thread with a division by zero, and negative values read as huge
  // unsigned ones. Refused, nothing changed.
  if (periodMs < 1 || timeoutMs < 0) return ERRCODE_INVALIDARG;
  return StartHeartbeatThread(enable, timeoutMs, periodMs);
}

int EthLaserInterface::SetStreamBeat(bool enable, int timeoutMs) {
  stream_beat_enabled_ = enable;
  stream_beat_timeout_ms_ = timeoutMs;
  return 0;
}

int EthLaserInterface::SetAutoRestart(bool enable, int timeoutMs) {
  auto_restart_enabled_ = enable;
  auto_restart_timeout_ms_ = timeoutMs;
  return 0;
}

// --- heartbeat --------------------------------------------------------------------------------

int EthLaserInterface::StartHeartbeatThread(bool enable, int timeoutMs, int periodMs) try {
  const auto store = [&] {
    heartbeat_timeout_ms_ = timeoutMs;
    heartbeat_period_ms_ = periodMs;
    heartbeat_enabled_ = enable;
  };
  // A callback on the heartbeat thread itself (a lost or busy device) only
  // changes the settings: the thread goes on when enabled now. It neither
  // joins its own thread nor takes heartbeat_mutex_, which a host thread may
  // hold while it waits for this very thread to end: the two would wait for
  // each other for ever.
  if (t_heartbeat_of == this) {
    store();
    return 0;
  }
  std::lock_guard<std::mutex> lock(heartbeat_mutex_);
  // Before the device is open the values wait for InitDevice; an enabled
  // thread picks them up at its next cycle.
  if (!device_ready_.load() || heartbeat_enabled_.load() || closing_.load()) {
    store();
    return 0;
  }
  // A thread still in its period (the one cycle InitDevice starts, or one
  // just disabled) ends after that cycle only while the flag stays clear:
  // stored first, the flag would keep it running and this join would never
  // return. So it is joined first (at most a period and one probe), and the
  // flag is stored after. A callback of that last cycle may enable the
  // heartbeat meanwhile: the thread ends all the same, since it is awaited.
  if (heartbeat_thread_.joinable()) {
    heartbeat_awaited_ = true;
    heartbeat_thread_.join();
    heartbeat_awaited_ = false;
  }
  store();
  heartbeat_stop_ = false;
  heartbeat_thread_ = std::thread([this] { HeartbeatThread(); });
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: StartHeartbeatThread Exception: " << e.what());
  return 0;
}

bool EthLaserInterface::StopHeartbeatThread() {
  {
    std::lock_guard<std::mutex> wake(heartbeat_wake_mutex_);
    heartbeat_stop_ = true;
  }
  heartbeat_wake_.notify_all();
  std::lock_guard<std::mutex> lock(heartbeat_mutex_);
  if (heartbeat_thread_.joinable() && heartbeat_thread_.get_id() != std::this_thread::get_id())
    heartbeat_thread_.join();
  return heartbeat_enabled_.load();
}

int EthLaserInterface::Probe() {
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  capture_session_->ClearBuffers();
  // A probe whose send fails still waits for its answer and counts as a miss.
  SendCommand(COMMAND_RESET_LASER, 0, nullptr, 0);
  return WaitForAck(COMMAND_RESET_LASER, kProbeTimeoutMs);
}

void EthLaserInterface::HeartbeatThread() {
  t_heartbeat_of = this;
  try {
    int64_t due = NowMs();
    uint32_t misses = 0;
    do {
      // Both settings are read anew each cycle: SetHeartbeat on a running
      // heartbeat (from a host thread or from its own callback) only stores
      // them. Read once at the start, a raised timeout would never take
      // effect and losses would go on being reported at the old one.
      const uint32_t period = static_cast<uint32_t>(std::max(heartbeat_period_ms_.load(), 1));
      const uint32_t missLimit = std::max<uint32_t>(static_cast<uint32_t>(heartbeat_timeout_ms_.load()) / period, 1);
      // A fixed rate: a cycle that ends late makes the next ones start at
      // once until the schedule has caught up.
      due += period;
      {
        std::unique_lock<std::mutex> wake(heartbeat_wake_mutex_);
        for (int64_t left = due - NowMs(); left > 0 && !heartbeat_stop_.load(); left = due - NowMs())
          heartbeat_wake_.wait_for(wake, std::chrono::milliseconds(left));
      }
      if (heartbeat_stop_.load()) break;
      bool report = false;
      KelvoEvent_t event = EVENT_DEVICE_LOST;
      {
        std::lock_guard<std::mutex> command(command_mutex_);
        if (!streaming_.load() && !restarting_.load() && !heartbeat_stop_.load()) {
          const int result = Probe();
          if (result == ERRCODE_NO_ACK) {
            if (++misses >= missLimit) {
              report = true;
              misses = 0;
            }
          } else if (result == ERRCODE_DEVICE_BUSY) {
            report = true;
            event = EVENT_DEVICE_BUSY;
          } else if (result == 0) {
            misses = 0;
          }
        }
      }
      if (report) {
        // Called directly, after the command mutex was released: a stored
        // callback is enough, and the event counter does not move.
        HostCallback host;
        {
          std::lock_guard<std::mutex> delivery(delivery_mutex_);
          host.callback = event_callback_.load();
          host.context = user_context_.load();
        }
        if (host.callback != nullptr) CallHost(host, event, debug_mode_.load(), nullptr, 0, 0);
      }
    } while (heartbeat_enabled_.load() && !heartbeat_stop_.load() && !heartbeat_awaited_.load());
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_WARN, "Internal: HeartbeatThread Exception: " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_WARN, "Internal: HeartbeatThread Exception");
  }
}

// --- stream watch and event handler ----------------------------------------------------------

void EthLaserInterface::OnStreamIdle(uint64_t key, const HostCallback& host) {
  const int64_t now = NowMs();
  const int64_t elapsed = now - last_event_time_ms_.load();
  const bool autoDue = elapsed > auto_restart_timeout_ms_.load();
  const bool beatDue = elapsed > stream_beat_timeout_ms_.load();
  const bool restart = auto_restart_enabled_.load() && autoDue;
  // Read once: the host may switch the stream beat while the probe waits,
  // and a second read would then add an idle report for "off" to the one
  // the probe's answer gave (or give none at all).
  const bool beatEnabled = stream_beat_enabled_.load();
  const bool probe = beatDue && beatEnabled;

  KelvoEvent_t events[3];
  size_t count = 0;
  if (restart || probe) {
    // The restart and the probe read the session's one acknowledgement queue.
    // A host command that holds the command mutex waits on that queue too (and
    // stops and restarts the stream itself): this round is then left out
    // rather than taking its acknowledgements. Only tried, never waited for:
    // the host thread may be stopping this very worker.
    std::unique_lock<std::mutex> command(command_mutex_, std::try_to_lock);
    if (command.owns_lock() && !closing_.load() && streaming_.load()) {
      if (restart) {
        restarting_ = true;
        if (SetStreamState(false) != 0) {
          events[count++] = EVENT_DEVICE_ERROR;
        } else {
          streaming_ = false;
          events[count++] = EVENT_CAPTURE_STOPPED;
          if (SetStreamState(true) != 0) {
            events[count++] = EVENT_DEVICE_ERROR;
          } else {
            streaming_ = true;
            events[count++] = EVENT_CAPTURE_RESTARTED;
          }
          last_event_time_ms_ = now;
        }
        restarting_ = false;
      }
      if (probe) {
        const int result = Probe();
        if (result == ERRCODE_DEVICE_BUSY) {
          events[count++] = EVENT_STREAM_IDLE;
          last_event_time_ms_ = now;
        } else if (result == 0) {
          last_event_time_ms_ = now;
          KELVO_LOG(LOG_WARN, "Internal: Device Stream Beat Get Ack, Check Device Status");
        } else {
          events[count++] = EVENT_DEVICE_ERROR;
        }
      }
    }
  }
  if (beatDue && !beatEnabled) events[count++] = EVENT_STREAM_IDLE;
  // Reported in the order they happened, once the command mutex is released.
  for (size_t i = 0; i < count; ++i) CallHost(host, events[i], false, nullptr, 0, key);
}

void EthLaserInterface::OnCaptureEvent(KelvoEvent_t event, bool flag, VCMFrameBuffer* frame) {
  // Nothing may leave this function by exception: the capture thread would end.
  try {
    // A frame completed while the stream counts as off (the stop command's
    // round trip) has no buffer to go with it: dropped, never raised without
    // its image.
    if (event == EVENT_FRAME && (frame == nullptr || !streaming_.load())) {
      DropFrameOutsideStream();
      return;
    }
    uint64_t key = 0;
    HostCallback host;
    {
      // Counted once: every use below takes this key. Read again, the counter
      // could have moved on with another thread's event, and the host would
      // give back a buffer under a key other than the one it was filed under.
      std::lock_guard<std::mutex> delivery(delivery_mutex_);
      if (!callback_enabled_.load()) return;
      key = ++frame_counter_;
      host.callback = event_callback_.load();
      host.context = user_context_.load();
    }
    if (host.callback == nullptr) {
      KELVO_LOG(LOG_INFO, "Internal: EventCallBack Not Registered");
      return;
    }
    if (event == EVENT_STREAM_IDLE) {
      if (!streaming_.load()) return;  // an idle event of a stopped stream is dropped
      OnStreamIdle(key, host);
    }
    if (event == EVENT_FRAME) {
      last_event_time_ms_ = NowMs();
      PushFrame(frame, key, host);
      return;
    }
    CallHost(host, event, flag, nullptr, 0, key);
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_WARN, "Internal: OnCaptureEvent Exception: " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_WARN, "Internal: OnCaptureEvent Exception");
  }
}

}  // namespace Kelvo
