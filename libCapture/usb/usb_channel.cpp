#include "libCapture/usb/usb_channel.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <stdexcept>
#include <utility>

#include "libCapture/usb/usb_device.h"
#include "libCapture/video/frame_buffer.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// The pool size of channels made from now on; set on a host thread.
std::atomic<int> g_usb_frame_pool_size{UsbChannel::kDefaultPoolSize};

int64_t CheckedFrameBytes(int imageBytes) {
  const int64_t frameBytes = 2 * static_cast<int64_t>(imageBytes) + UsbChannel::kTrailerBytes;
  if (imageBytes < 0 || frameBytes > INT_MAX) throw std::invalid_argument("UsbChannel: image size out of range");
  return frameBytes;
}

}  // namespace

UsbChannel::UsbChannel(int imageBytes) : UsbChannel(imageBytes, g_usb_frame_pool_size.load()) {}

UsbChannel::UsbChannel(int imageBytes, int poolSize)
    : frame_ready_(std::make_unique<ThreadSemaphore>(0)),
      run_ended_(std::make_unique<ThreadSemaphore>(0)),
      image_bytes_(imageBytes),
      frame_bytes_(CheckedFrameBytes(imageBytes)),
      pool_size_(std::max(poolSize, 0)) {
  const uint64_t bytes = static_cast<uint64_t>(frame_bytes_);
  pool_.reserve(static_cast<size_t>(pool_size_));
  for (int i = 0; i < pool_size_; ++i) {
    pool_.push_back(std::make_unique<VCMFrameBuffer>(nullptr, bytes, bytes));
    owned_.emplace(pool_.back().get(), i);
    free_frames_.push_back(pool_.back().get());
  }
}

UsbChannel::~UsbChannel() {
  Stop();
  {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    ready_frames_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(free_mutex_);
    free_frames_.clear();
  }
  pool_.clear();
}

void UsbChannel::SetTransport(UsbTransport* transport) { transport_.store(transport); }

int UsbChannel::SetFramePoolSize(int count) {
  g_usb_frame_pool_size.store(count);
  return count;
}

int UsbChannel::FramePoolSize() { return g_usb_frame_pool_size.load(); }

void UsbChannel::SetEventCallback(CaptureEventCallback callback) {
  std::shared_ptr<const CaptureEventCallback> copy;
  if (callback) copy = std::make_shared<const CaptureEventCallback>(std::move(callback));
  const bool push = copy != nullptr;
  {
    std::lock_guard<std::mutex> lock(callback_mutex_);
    callback_ = std::move(copy);
  }
  // Frames that waited for a grab are never pushed, and with the whole pool
  // waiting the reading thread would read nothing more: they go back to the
  // pool, and the frames read from now on go to the callback.
  if (push) FlushReadyFrames();
}

std::shared_ptr<const CaptureEventCallback> UsbChannel::CurrentCallback() {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  return callback_;
}

void UsbChannel::Raise(KelvoEvent_t event, VCMFrameBuffer* frame) { Invoke(CurrentCallback(), event, frame); }

void UsbChannel::Invoke(const std::shared_ptr<const CaptureEventCallback>& callback, KelvoEvent_t event,
                        VCMFrameBuffer* frame) {
  if (!callback) return;
  try {
    (*callback)(event, false, frame);
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_WARN, "Internal: UsbChannel event " << static_cast<int>(event) << " callback threw: " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_WARN, "Internal: UsbChannel event " << static_cast<int>(event) << " callback threw");
  }
}

VCMFrameBuffer* UsbChannel::GetEmptyFrame() {
  std::lock_guard<std::mutex> lock(free_mutex_);
  if (free_frames_.empty()) return nullptr;
  VCMFrameBuffer* frame = free_frames_.front();
  free_frames_.pop_front();
  return frame;
}

void UsbChannel::RecycleFrame(VCMFrameBuffer* frame) {
  frame->Reset();
  free_frames_.push_back(frame);
}

void UsbChannel::ReturnFrame(VCMFrameBuffer* frame) {
  if (frame == nullptr) return;
  // A frame of another pool (a channel replaced since) may be smaller than
  // this pool's frames: read into later, it would overrun its block.
  if (!OwnsFrame(frame)) {
    KELVO_LOG(LOG_ERROR, "Internal: UsbChannel ReturnFrame of a frame of another pool");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(free_mutex_);
    RecycleFrame(frame);
  }
  free_cv_.notify_all();
}

void UsbChannel::FlushReadyFrames() {
  std::lock_guard<std::mutex> ready(ready_mutex_);
  {
    std::lock_guard<std::mutex> lock(free_mutex_);
    while (!ready_frames_.empty()) {
      RecycleFrame(ready_frames_.front());
      ready_frames_.pop_front();
    }
  }
  free_cv_.notify_all();
}

bool UsbChannel::AllFramesHome() {
  std::lock_guard<std::mutex> ready(ready_mutex_);
  std::lock_guard<std::mutex> lock(free_mutex_);
  return static_cast<int>(ready_frames_.size() + free_frames_.size()) == pool_size_;
}

bool UsbChannel::GetDataWithBlocks(VCMFrameBuffer* frame, int total, UsbTransport* transport, int timeoutMs) {
  if (frame == nullptr || transport == nullptr || total < 0 || static_cast<uint64_t>(total) > frame->Capacity()) {
    KELVO_LOG(LOG_INFO, "Internal: UsbChannel GetDataWithBlocks Failed");
    return false;
  }
  uint8_t* data = frame->Data();
  const int blocks = total / kBlockBytes;
  const int rest = total % kBlockBytes;
  bool ok = true;
  for (int i = 0; i < blocks && ok; ++i) {
    ok = transport->Recv(data + static_cast<size_t>(i) * kBlockBytes, kBlockBytes, timeoutMs) == 0;
    // The remainder goes with the last full block: both transfers are made.
    if (i == blocks - 1 && rest != 0) {
      ok = (transport->Recv(data + static_cast<size_t>(blocks) * kBlockBytes, static_cast<size_t>(rest), timeoutMs) ==
            0) &&
           ok;
    }
  }
  if (blocks == 0 && rest != 0) ok = transport->Recv(data, static_cast<size_t>(rest), timeoutMs) == 0;
  if (!ok) KELVO_LOG(LOG_INFO, "Internal: UsbChannel GetDataWithBlocks Failed");
  return ok;
}

VCMFrameBuffer* UsbChannel::ReadFrame(int timeoutMs) {
  bool poolEmpty = false;
  return ReadFrame(timeoutMs, &poolEmpty);
}

VCMFrameBuffer* UsbChannel::GrabFrame(int timeoutMs) { return ReadFrame(timeoutMs); }

VCMFrameBuffer* UsbChannel::ReadFrame(int timeoutMs, bool* poolEmpty) {
  std::lock_guard<std::mutex> read(read_mutex_);
  VCMFrameBuffer* frame = GetEmptyFrame();
  if (frame == nullptr) {
    KELVO_LOG(LOG_INFO, "Internal: UsbChannel GetEmptyFrame Failed");
    *poolEmpty = true;
    return nullptr;
  }
  UsbTransport* transport = transport_.load();
  // Without this, a frame read after a drain that moved nothing would take
  // the rest of the broken frame and the start of the next one, and be
  // handed out as one good frame.
  if (drain_pending_ && transport != nullptr) DrainBrokenFrame(frame, transport, timeoutMs);
  if (!drain_pending_ && GetDataWithBlocks(frame, static_cast<int>(frame_bytes_), transport, timeoutMs)) {
    frame->SetState(VCMFrameBuffer::kStateComplete);
    frame->SetTimeStamp(LoadLe32(frame->Data() + (frame_bytes_ - kTrailerBytes)));
    frame->Length() = static_cast<uint64_t>(frame_bytes_);
    return frame;
  }
  if (!drain_pending_ && transport != nullptr) DrainBrokenFrame(frame, transport, timeoutMs);
  ReturnFrame(frame);
  return nullptr;
}

void UsbChannel::DrainBrokenFrame(VCMFrameBuffer* frame, UsbTransport* transport, int timeoutMs) {
  // One transfer of a whole frame: it ends at the device's short packet
  // that closes the broken frame, so the next read starts on a frame.
  transport->Reset();
  int moved = 0;
  transport->Recv(frame->Data(), static_cast<size_t>(frame_bytes_), timeoutMs, &moved);
  drain_pending_ = moved <= 0;
}

VCMFrameBuffer* UsbChannel::GetReadyFrame(int timeoutMs) {
  std::unique_lock<std::mutex> lock(ready_mutex_);
  if (stop_.load()) return nullptr;
  if (ready_frames_.empty()) {
    const int64_t deadline = osal_Time_NowMs() + static_cast<int64_t>(static_cast<uint32_t>(timeoutMs));
    int64_t remaining = timeoutMs;
    for (;;) {
      if (remaining < 0) return nullptr;
      lock.unlock();
      const int wait = static_cast<int>(std::min<int64_t>(remaining, INT_MAX));
      if (frame_ready_->Wait(wait) != ThreadSemaphore::kWaitSignaled || stop_.load()) return nullptr;
      lock.lock();
      if (!ready_frames_.empty()) break;
      // A post for a frame that went to the callback: wait for the time left.
      remaining = deadline - osal_Time_NowMs();
    }
  }
  VCMFrameBuffer* frame = ready_frames_.front();
  ready_frames_.pop_front();
  return frame;
}

bool UsbChannel::DeviceGone() {
  UsbTransport* transport = transport_.load();
  return transport == nullptr || !transport->device->IsOpen();
}

void UsbChannel::WaitForStop(int ms, bool forFrame) {
  std::unique_lock<std::mutex> lock(free_mutex_);
  free_cv_.wait_for(lock, std::chrono::milliseconds(ms),
                    [&] { return stop_.load() || (forFrame && !free_frames_.empty()); });
}

bool UsbChannel::OnStart() {
  stop_.store(false);
  // A run that ended by itself and was never stopped left its post behind.
  while (run_ended_->TryWait() == ThreadSemaphore::kWaitSignaled) {
  }
  return true;
}

int UsbChannel::Run() {
  // Raised here rather than in OnStart: the starting thread has been released
  // from Start by now, so a callback that waits for a lock the starter holds
  // (a command issued from the event) does not deadlock against it.
  Raise(EVENT_STARTED, nullptr);
  WaitForStop(kStartDelayMs, false);
  while (!stop_.load()) {
    bool poolEmpty = false;
    VCMFrameBuffer* frame = ReadFrame(kReadTimeoutMs, &poolEmpty);
    if (frame == nullptr) {
      if (poolEmpty) {
        // Every frame is with the host: wait for one to come back rather
        // than spin on an empty pool.
        WaitForStop(kPoolWaitMs, true);
      } else if (DeviceGone()) {
        // Every read of a vanished device fails at once; reading on would
        // spin and flood the log. The host hears of it and can stop.
        KELVO_LOG(LOG_WARN, "Internal: UsbChannel device lost, reading stops");
        Raise(EVENT_DEVICE_LOST, nullptr);
        break;
      }
      continue;
    }
    const std::shared_ptr<const CaptureEventCallback> callback = CurrentCallback();
    if (callback) {
      // The frame is the callback's for the call only.
      Invoke(callback, EVENT_FRAME, frame);
      ReturnFrame(frame);
    } else {
      std::lock_guard<std::mutex> lock(ready_mutex_);
      ready_frames_.push_back(frame);
    }
    frame_ready_->Post();
  }
  run_ended_->Post();
  return 0;
}

void UsbChannel::RequestStop() {
  stop_.store(true);
  {
    std::lock_guard<std::mutex> lock(free_mutex_);
  }
  free_cv_.notify_all();
  frame_ready_->Post();  // a GetReadyFrame waiter sees the stop at once
  // EVENT_STOPPED only once Run has ended: a frame whose read was still in
  // progress is delivered before it, never after. Each transfer is bounded by
  // its time-out, so this wait is too.
  while (run_ended_->Wait(1000) != ThreadSemaphore::kWaitSignaled) {
    if (!IsRunning()) break;
  }
  Raise(EVENT_STOPPED, nullptr);
}

}  // namespace Kelvo
