// VideoReceiver: the front of the UDP video path, between the packet sink
// and the jitter buffer it embeds. For each datagram it turns the 8-bit frame
// id into a 32-bit frame number, finds the frame of a retransmitted datagram
// by its label, detects lost packets and whole skipped frames (asking the
// device to resend them when a retransmission callback is registered), and
// inserts the packet into the jitter buffer.
//
// Threads: InsertPacket, OnRetransRequest, CheckRetransmission and
// NotifyStreamIdle run on the video channel worker, which alone owns the
// receiver's stream state (unwrapper, last header, labels, lost count).
// Reset, GetFrame, ReleaseFrame, RegisterRetransCallback and the setters run
// on host threads. No receiver lock is held while the retransmission
// callback runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "libCapture/capture_types.h"
#include "libCapture/video/jitter_buffer.h"
#include "libCapture/video/vcm_packet.h"

namespace Kelvo {

// Unwraps the trailer's 8-bit frame id into a 32-bit frame number: the first
// id seen is the first number, later ids move it by the wrap-aware distance.
class FrameIdUnwrapper {
 public:
  // a is newer than b in 8-bit wrap-aware order.
  static bool IsNewer(uint8_t a, uint8_t b);
  uint32_t Unwrap(uint8_t id) const;
  uint32_t UnwrapAndStore(uint8_t id);

 private:
  bool hasLast_ = false;
  // Kept modulo 2^32: a long stream wraps the number instead of overflowing.
  uint32_t last_ = 0;
};

// Label -> frame number of every frame the receiver asked the device about,
// so that retransmitted datagrams (which carry the label) find their frame.
class RetransFrameLabeler {
 public:
  bool GetLabel(uint16_t label, uint32_t* frameNumber) const;
  void UpdateLabel(uint16_t label, uint32_t frameNumber);

 private:
  std::map<uint16_t, uint32_t> labels_;
};

class VideoReceiver {
 public:
  VideoReceiver();
  ~VideoReceiver();
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;

  // Runs on: host thread. Forgets the stream position and the frame labels (applied by the worker
  // before its next datagram, so it never races a datagram in progress) and
  // flushes the jitter buffer, or starts it (EVENT_STARTED on this thread)
  // when it is not running. A datagram numbered by the old position while
  // this runs is refused by the jitter buffer, not started as a frame.
  void Reset();

  // Runs on: video channel worker, when a datagram comes out of the queue,
  // before the session's checks of it. Its InsertPacket then counts as
  // begun here: a Reset from this point on refuses it, also when the reset
  // is applied to its numbering.
  void BeginDatagram();
  // Runs on: video channel worker. One datagram's payload (not owned, read
  // during the call only) and header; retransmission: the datagram is a resend.
  void InsertPacket(const uint8_t* payload, size_t size, VideoPacketHeader* header, bool retransmission);

  // Runs on: host thread. Blocks up to timeoutMs for a frame; null on
  // timeout. The caller returns the frame with ReleaseFrame.
  VCMFrameBuffer* GetFrame(int timeoutMs);
  void ReleaseFrame(VCMFrameBuffer* frame);

  // Runs on: host thread, before datagrams flow. The callback runs on the
  // video channel worker without any receiver or jitter lock held.
  void RegisterRetransCallback(RetransCallback callback);
  // Runs on: video channel worker (the jitter buffer's retransmission scan).
  // frameId: the low 8 bits of the frame's number.
  void OnRetransRequest(uint16_t label, int firstPacket, int count, uint8_t frameId);

  // Runs on: host thread; a change applies from the next datagram.
  void SetPacketsPerFrame(int n) { packetsPerFrame_.store(n); }
  void SetFrameGeometry(int packetSize, StreamInfo geometry);
  void SetFramePool(int count, int frameBytes) { jitterBuffer_.SetFramePool(count, frameBytes); }
  void SetCaptureActive(bool active) { jitterBuffer_.SetCaptureActive(active); }
  void SetGrabActive(bool active) { jitterBuffer_.SetGrabActive(active); }
  void SetExpectedPacketCount(uint64_t count) { jitterBuffer_.SetExpectedPacketCount(count); }
  void SetReceiverMode(int mode) { jitterBuffer_.SetReceiverMode(mode); }
  void SetEventCallback(CaptureEventCallback callback) { jitterBuffer_.SetEventCallback(std::move(callback)); }

  // Runs on: video channel worker, in its idle cycle.
  void CheckRetransmission();
  int NotifyStreamIdle() { return jitterBuffer_.NotifyStreamIdle(); }

  // Packets asked for again while the current datagram was handled, mod 256.
  uint8_t LostCount() const { return lostCount_; }
  // Datagrams refused because their index or size does not fit the frame.
  uint64_t DroppedPackets() const { return droppedPackets_.load(); }
  VCMJitterBuffer& JitterBufferForTesting() { return jitterBuffer_; }

 private:
  void ApplyPendingReset();
  void DetectLoss(const VideoPacketHeader& current, uint32_t frameNumber, const uint8_t* payload, uint32_t requiredBytes);
  // Records the label of frame m and asks the device for the packets.
  void Request(uint16_t label, int first, int count, uint32_t frameNumber);
  void CallRetransCallback(int label, int first, int count);

  uint8_t lostCount_ = 0;  // worker only
  // The jitter buffer's generation when the current datagram's handling
  // began, before its stream position was read; worker only.
  uint64_t insertGeneration_ = VCMJitterBuffer::kAnyGeneration;
  bool generationTaken_ = false;  // BeginDatagram took insertGeneration_; worker only
  VCMJitterBuffer jitterBuffer_;
  FrameIdUnwrapper unwrapper_;          // worker only
  VideoPacketHeader lastHeader_;        // worker only
  bool hasLastHeader_ = false;          // worker only; no datagram since Reset when false
  uint32_t lastFrameNumber_ = 0;        // worker only
  std::atomic<uint32_t> lastGrabbedFrameNumber_{0};
  std::atomic<int> packetsPerFrame_{1};
  std::mutex callbackMutex_;            // guards retransCallback_ (never held while calling it)
  std::shared_ptr<const RetransCallback> retransCallback_;
  std::atomic<bool> hasRetransCallback_{false};
  RetransFrameLabeler labeler_;         // worker only
  std::atomic<int> packetSize_{0};
  std::atomic<bool> resetPending_{true};
  std::atomic<uint64_t> droppedPackets_{0};
  bool warnedNoLabelWrap_ = false;      // worker only
};

}  // namespace Kelvo
