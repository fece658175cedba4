// UsbChannel: the reading thread of the USB path. A USB camera streams each
// frame as one block of 2n + 32 bytes on its video endpoint: the frame's data
// (2n bytes; n is the image size the device kind gives) and a 32-byte trailer
// whose first little-endian 32-bit word is the frame's time stamp. The channel
// owns a fixed pool of frames of exactly that size, reads one whole frame
// after another from the stream transport in 32768-byte bulk transfers (the
// remainder in one more transfer) straight into a pool frame, and delivers
// each frame either to the event callback, which uses it in place, or to a
// ready list from which GetReadyFrame takes it. GrabFrame reads one frame
// synchronously on the caller's thread.
//
// Frames move free -> read -> callback -> free, or free -> ready -> host ->
// ReturnFrame -> free, or ready -> free (FlushReadyFrames). A frame going back
// to the free list is cleared (length 0, state empty, block zeroed).
//
// Events, through the callback: EVENT_STARTED on the reading thread once the
// starter's Start has returned (so a callback may wait for a lock the starter
// holds while it starts the channel); EVENT_FRAME on the reading thread;
// EVENT_DEVICE_LOST on the reading thread when the device has gone and the
// thread stops reading; EVENT_STOPPED on the thread that calls Stop, after the
// reading thread has ended and without any lock of the channel held, so no
// frame is ever delivered after it. A callback must not stop or delete the
// channel it runs on, and the STOPPED callback runs with whatever locks the
// stopping thread holds.
//
// Threads: the reading thread runs Run and the callback; host threads call
// GetReadyFrame, ReturnFrame, FlushReadyFrames and GrabFrame. Lock order:
// read_mutex_ -> (the device's transfer mutex), read_mutex_ -> free_mutex_,
// ready_mutex_ -> free_mutex_. No channel lock is held while the callback runs;
// read_mutex_ is held while a frame is read, so GrabFrame and the reading
// thread never split a frame between them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "libCapture/capture_types.h"
#include "utility/base_thread.h"
#include "utility/osal.h"

namespace Kelvo {

class VCMFrameBuffer;
struct UsbTransport;

class UsbChannel final : public BaseThread {
 public:
  static constexpr int kBlockBytes = 32768;     // bytes per bulk transfer of a frame
  static constexpr int kTrailerBytes = 32;      // trailer after the frame's data
  static constexpr int kReadTimeoutMs = 3000;   // time-out of each transfer of the reading thread
  static constexpr int kStartDelayMs = 200;     // the device's time between the start and the first read
  static constexpr int kPoolWaitMs = 100;       // longest wait for a frame to come back when the pool is empty
  static constexpr int kDefaultPoolSize = 30;

  // A pool of the process-wide pool size in force, each frame 2n + 32 bytes.
  // Throws std::invalid_argument when n < 0 or 2n + 32 does not fit in an int,
  // std::bad_alloc when the pool cannot be allocated.
  explicit UsbChannel(int imageBytes);
  // The same with a pool of poolSize frames (none when below 1).
  UsbChannel(int imageBytes, int poolSize);
  // Stops the thread, then frees every frame of the pool.
  ~UsbChannel() override;
  UsbChannel(const UsbChannel&) = delete;
  UsbChannel& operator=(const UsbChannel&) = delete;

  // The stream transport frames are read from (not owned; may be null).
  void SetTransport(UsbTransport* transport);
  // Pool size of every channel made from now on; returns count. Existing
  // channels keep their pools.
  static int SetFramePoolSize(int count);
  static int FramePoolSize();
  // Where frames and events go; an empty function selects pull mode. Setting
  // a callback puts the frames waiting for GetReadyFrame back into the pool
  // (they are not pushed). Any thread.
  void SetEventCallback(CaptureEventCallback callback);

  // Reads one whole frame into a free frame: the frame (complete, time
  // stamp and length set), or null when no frame is free or a transfer failed
  // (the pipe is then reset and the rest of the broken frame drained). A
  // drain that moved nothing is made again before the next frame is read.
  VCMFrameBuffer* ReadFrame(int timeoutMs);
  // ReadFrame on the caller's thread; waits while the reading thread reads a frame.
  VCMFrameBuffer* GrabFrame(int timeoutMs);
  // The oldest ready frame, waiting up to timeoutMs; null on time-out, when
  // the channel is stopped (or was never started) or is stopping. The frame
  // is the caller's until ReturnFrame.
  VCMFrameBuffer* GetReadyFrame(int timeoutMs);
  // Clears a frame of this channel and puts it back on the free list. A
  // frame of another pool is refused (logged) and left alone.
  void ReturnFrame(VCMFrameBuffer* frame);
  // Every ready frame, oldest first, back to the free list.
  void FlushReadyFrames();
  // The first free frame taken off the list, or null.
  VCMFrameBuffer* GetEmptyFrame();
  // Reads total bytes into the frame's block in 32768-byte transfers and one
  // transfer of the remainder. False at the first failed transfer (later
  // ones are not made), without a transport, or when total exceeds the block.
  static bool GetDataWithBlocks(VCMFrameBuffer* frame, int total, UsbTransport* transport, int timeoutMs);

  // Whether the frame belongs to this channel's pool. Any thread.
  bool OwnsFrame(const VCMFrameBuffer* frame) const { return owned_.count(frame) != 0; }
  // Whether every frame of the pool is on the free or the ready list.
  bool AllFramesHome();
  int PoolSize() const { return pool_size_; }
  int64_t FrameBytes() const { return frame_bytes_; }

 protected:
  bool OnStart() override;
  int Run() override;
  void RequestStop() override;
  void OnExit() override {}

 private:
  VCMFrameBuffer* ReadFrame(int timeoutMs, bool* poolEmpty);
  // After a broken frame: resets the stream pipe and reads up to one frame
  // into the frame's block, which ends at the device's short packet that
  // closes the broken frame. Sets drain_pending_ when it moved nothing.
  // read_mutex_ held.
  void DrainBrokenFrame(VCMFrameBuffer* frame, UsbTransport* transport, int timeoutMs);
  // Caller holds free_mutex_.
  void RecycleFrame(VCMFrameBuffer* frame);
  std::shared_ptr<const CaptureEventCallback> CurrentCallback();
  // Calls the callback, when one is set, outside every channel lock; an
  // exception from it is logged and goes no further.
  void Raise(KelvoEvent_t event, VCMFrameBuffer* frame);
  static void Invoke(const std::shared_ptr<const CaptureEventCallback>& callback, KelvoEvent_t event,
                     VCMFrameBuffer* frame);
  // Whether the stream's device is gone (no transport, or no open device).
  bool DeviceGone();
  // Waits up to ms for a stop (and, when forFrame, for a free frame).
  void WaitForStop(int ms, bool forFrame);

  std::atomic<bool> stop_{true};                 // a never-started channel counts as stopped
  std::atomic<UsbTransport*> transport_{nullptr};
  std::mutex read_mutex_;                        // held while one frame is read
  // The last drain moved nothing (it failed, stalled or found nothing yet):
  // the rest of a broken frame may still come, and a frame read from here
  // could start inside it. read_mutex_.
  bool drain_pending_ = false;
  std::mutex free_mutex_;                        // guards free_frames_
  std::condition_variable free_cv_;              // a frame came back, or a stop; with free_mutex_
  std::mutex ready_mutex_;                       // guards ready_frames_
  std::unique_ptr<ThreadSemaphore> frame_ready_; // one post per frame read (and per stop)
  std::unique_ptr<ThreadSemaphore> run_ended_;   // posted when Run ends
  std::list<VCMFrameBuffer*> free_frames_;       // free_mutex_
  std::list<VCMFrameBuffer*> ready_frames_;      // ready_mutex_; oldest first
  const int64_t image_bytes_;
  const int64_t frame_bytes_;
  const int pool_size_;
  std::vector<std::unique_ptr<VCMFrameBuffer>> pool_;  // every frame of the pool, wherever it is
  std::unordered_map<const VCMFrameBuffer*, int> owned_;  // set once by the constructor

  std::mutex callback_mutex_;  // guards callback_ (a leaf, never held during a call)
  std::shared_ptr<const CaptureEventCallback> callback_;
};

}  // namespace Kelvo
