// VCMJitterBuffer: turns the packets of the UDP video path into delivered
// frames. It owns a pool of VCMFrameBuffer frames and three frame lists:
// IncomingList (frames still receiving packets), HoldOnList (complete frames
// waiting behind older incomplete ones, receiver mode 1) and DecodableList
// (frames waiting for a grab). A complete frame goes to the event callback
// (EVENT_FRAME) when one is registered, otherwise to the DecodableList, from
// which WaitForFrame takes it.
//
// Threads: the video channel worker calls InsertPacket, RetransmitCheck and
// NotifyStreamIdle; host threads call the rest.
// Locks: the jitter lock guards the lists, the pool and the delivery state;
// a frame list's own lock is taken only inside it. EVENT_STARTED,
// EVENT_STOPPED and EVENT_FRAME are raised with the jitter lock held; a call
// into this jitter buffer from inside such a callback is refused (logged, no
// effect) instead of deadlocking. The retransmission request and
// EVENT_STREAM_IDLE are called without the jitter lock, since the request
// takes the device's locks, which host threads hold while they flush.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libCapture/capture_types.h"
#include "libCapture/video/decoding_state.h"
#include "libCapture/video/frame_buffer.h"
#include "libCapture/video/frame_list.h"
#include "utility/osal.h"

namespace Kelvo {

// Frames every jitter buffer makes at construction.
constexpr int g_initial_frame_pool = 10;
// Pool size beyond which no jitter buffer of the process makes a frame; the
// last SetFramePool of any jitter buffer sets it.
extern std::atomic<int> g_max_frame_pool;

class VCMJitterBuffer {
 public:
  // InsertPacket results besides those of VCMFrameBuffer::InsertPacket.
  static constexpr int kErrorFrameNumberMismatch = -2;
  static constexpr int kErrorNoFreeFrame = -3;
  static constexpr int kErrorFrameDelivered = -5;
  static constexpr int kErrorCalledFromCallback = -8;
  static constexpr int kErrorFlushed = -9;
  // InsertPacket's generation for a packet numbered without a stream
  // position (tests, tools): it is not checked against Generation().
  static constexpr uint64_t kAnyGeneration = ~uint64_t{0};

  static constexpr uint64_t kDefaultFrameBytes = 65536;
  static constexpr uint32_t kNoFrameNumber = 0xFFFFFFFFu;

  // Counts of where the frames of the pool are; see PoolStatsForTesting.
  struct PoolStats {
    size_t freeFrames = 0;
    size_t incoming = 0;
    size_t holdOn = 0;
    size_t decodable = 0;
    size_t inFlight = 0;   // being filled by InsertPacket between its locked phases
    size_t handedOut = 0;  // taken by WaitForFrame, not yet released
    int64_t framesAlive = 0;  // frames made and not deleted
  };

  VCMJitterBuffer();
  // Stops (EVENT_STOPPED on this thread) and deletes every frame, including
  // frames still handed out.
  ~VCMJitterBuffer();
  VCMJitterBuffer(const VCMJitterBuffer&) = delete;
  VCMJitterBuffer& operator=(const VCMJitterBuffer&) = delete;

  // Runs on: host thread. Marks the buffer running, recycles the Decodable
  // and Incoming lists, raises EVENT_STARTED under the jitter lock.
  void Start();
  // Runs on: host thread (the destructor). Wakes a waiting grab, raises
  // EVENT_STOPPED under the jitter lock.
  void Stop();
  bool IsRunning() const { return running_.load(); }
  // Runs on: host thread. Recycles every listed frame; a frame being filled
  // at that moment is recycled when its packet is stored.
  void Flush();

  // Runs on: video channel worker. Finds or starts the packet's frame, stores
  // the packet, checks older frames for retransmission and delivers the frame
  // when it is ready. requiredBytes: packet index x payload size + payload
  // size. generation: Generation() as it was before the packet's frame number
  // was worked out; a packet numbered before a Start, Flush or pool or
  // geometry change that has run since is refused (kErrorFlushed), since its
  // number belongs to the stream that was flushed. A packet of a frame at or
  // before the newest one released (wrap-aware) is refused
  // (kErrorFrameDelivered). Returns the frame's insert result (1, 3, 4, 5) or
  // an error (kErrorFrameDelivered, kErrorFlushed, kErrorNoFreeFrame, -1, -7,
  // ...). Without a retransmission request the packet is stored under the
  // jitter lock (one locked phase); with one, the frame is stored and the
  // older frames are checked between two locked phases, since the request
  // must not be called with the jitter lock held.
  int InsertPacket(VCMPacket& packet, int requiredBytes, uint64_t generation = kAnyGeneration);
  // Any thread. The stream generation, bumped by Start, Flush, SetFramePool
  // and SetFrameGeometry.
  uint64_t Generation() const { return generation_.load(); }

  // Runs on: host thread. Blocks up to maxWaitMs for a frame of the
  // DecodableList; null on timeout, when stopped, or when called from inside
  // an event callback. The caller owns the frame until ReleaseFrame.
  VCMFrameBuffer* WaitForFrame(uint32_t maxWaitMs);
  // Runs on: host thread. Returns a frame WaitForFrame handed out; anything
  // else (a second release, the EVENT_FRAME frame) is logged and ignored.
  void ReleaseFrame(VCMFrameBuffer* frame);

  // Runs on: host thread. Rebuilds the pool as `count` frames of frameBytes
  // bytes; count < 1 or frameBytes < 0 is ignored.
  void SetFramePool(int count, int frameBytes);
  // Runs on: host thread. Takes the stream geometry for every frame taken
  // from now on; recycles every listed frame.
  void SetFrameGeometry(StreamInfo geometry);

  // Runs on: video channel worker. Asks the device to resend what the
  // incoming frames older than frameNumber miss (2^32 - 1: every frame), and
  // drops frames that stayed incomplete after their last request.
  void RetransmitCheck(uint32_t frameNumber);
  // Runs on: video channel worker. EVENT_STREAM_IDLE without the jitter
  // lock; -1 without an event callback, else 0.
  int NotifyStreamIdle();

  void SetCaptureActive(bool active) { captureActive_.store(active); }
  void SetGrabActive(bool active) { grabActive_.store(active); }
  void SetExpectedPacketCount(uint64_t count) { expectedPackets_.store(count); }
  void SetReceiverMode(int mode) { receiverMode_.store(mode); }
  void SetRetransCallback(RetransRequest request);
  // Runs on: host thread. Where frames and events go; an empty function keeps
  // complete frames for WaitForFrame. Setting a callback puts the frames
  // waiting for WaitForFrame back into the pool (they are not pushed).
  void SetEventCallback(CaptureEventCallback callback);

  PoolStats PoolStatsForTesting();

 private:
  class Lock;

  // Each returns true (and logs) when the calling thread holds the jitter
  // lock already: it is inside an event callback of this buffer.
  bool CalledFromCallback(const char* operation) const {
    return lockOwner_.load(std::memory_order_relaxed) == std::this_thread::get_id() && RefuseFromCallback(operation);
  }
  // Logs the refusal of `operation`; returns true.
  bool RefuseFromCallback(const char* operation) const;

  int FindFrameForPacket(const VCMPacket& packet, VCMFrameBuffer** frame);
  // True when frameNumber is at or before the newest frame released (to the
  // consumer, or dropped unreleased by mode 3 in callback delivery).
  bool IsReleased(uint32_t frameNumber) const;
  // Records frameNumber as released when it is newer than the newest so far.
  void MarkReleased(uint32_t frameNumber);
  // Under the jitter lock, without a retransmission request: stores the
  // packet into the newest incoming frame when that is the packet's frame
  // and places the frame by the result. Returns false, having done nothing,
  // for a packet of any other frame; *r is the insert result otherwise.
  bool FillNewestIncoming(const VCMPacket& packet, int requiredBytes, int* r);
  // Lists, delivers or recycles the frame by the receiver mode and r, the
  // frame's insert result. Returns r.
  int PlaceFrame(VCMFrameBuffer* frame, int r);
  // RetransmitCheck with the clock already read by the caller.
  void RetransmitCheck(uint32_t frameNumber, int64_t nowMs);
  VCMFrameBuffer* GetEmptyFrame();
  bool GrowFramePool();
  bool RecycleFramesUntilKeyFrame();
  void RecycleFrame(VCMFrameBuffer* frame);
  void ListIncoming(VCMFrameBuffer* frame);
  void OnCompleteFrame(VCMFrameBuffer* frame);
  void DeliverFrame(VCMFrameBuffer* frame);
  void HandOver(VCMFrameBuffer* frame);
  void RecycleAllLists();
  void RaiseEvent(KelvoEvent_t event, VCMFrameBuffer* frame);
  VCMFrameBuffer* MakeFrame();
  void DeleteFrame(VCMFrameBuffer* frame);

  std::atomic<bool> running_{false};
  std::mutex mutex_;                              // the jitter lock
  std::atomic<std::thread::id> lockOwner_{};      // thread holding mutex_, for re-entry refusal
  ThreadSemaphore frameReady_{0};                 // one post per frame appended by a delivery, one by Stop
  std::atomic<bool> grabActive_{false};
  std::atomic<bool> captureActive_{false};
  int frameCount_ = g_initial_frame_pool;         // guarded by mutex_
  FreeFrameList freeFrames_;                      // guarded by mutex_; reused from the back (cache-warm)
  FrameList decodableList_;                       // guarded by mutex_
  FrameList incomingList_;                        // guarded by mutex_
  FrameList holdOnList_;                          // guarded by mutex_
  uint32_t prevLaserCounter_ = 4095;              // guarded by mutex_
  uint32_t lastLaserCounter_ = 4095;              // guarded by mutex_
  DecodingState decodingState_;                   // guarded by mutex_
  uint16_t retransIntervalMs_ = 150;
  uint16_t retransLimit_ = 3;
  uint32_t framesDelivered_ = 0;                  // guarded by mutex_
  // The newest frame released (mode 1: delivered); none after Start and
  // Flush. Packets of frames at or before it are refused. Guarded by mutex_.
  uint32_t lastDeliveredFrameNumber_ = kNoFrameNumber;
  // Callbacks: written holding mutex_ and callbackMutex_, read holding either.
  std::mutex callbackMutex_;
  std::shared_ptr<const RetransRequest> retransRequest_;
  std::shared_ptr<const CaptureEventCallback> eventCallback_;
  std::atomic<bool> hasRetransRequest_{false};
  std::atomic<uint64_t> expectedPackets_{0};
  std::atomic<int> receiverMode_{1};
  StreamInfo geometry_;                           // guarded by mutex_
  uint64_t frameBytes_ = kDefaultFrameBytes;      // guarded by mutex_
  // Bumped by Start, Flush, SetFramePool and SetFrameGeometry: a frame being
  // filled across one of them is recycled instead of listed, and a packet
  // numbered before one of them is refused. Written under mutex_; read
  // without it by Generation().
  std::atomic<uint64_t> generation_{0};
  size_t inFlight_ = 0;                           // guarded by mutex_
  std::vector<VCMFrameBuffer*> handedOut_;        // guarded by mutex_
  int64_t framesAlive_ = 0;                       // guarded by mutex_
};

}  // namespace Kelvo
