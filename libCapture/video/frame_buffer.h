// VCMFrameBuffer: one frame of a stream, made in pools and recycled. It owns
// its memory block, its packet session and its timing. Consumers read a
// delivered frame through Data(), ReadableBytes(), TimeStamp() and FrameNumber().
// Not thread-safe: one holder at a time (the jitter buffer under its lock or
// its worker between the locked phases, or the consumer holding the frame).
#pragma once

#include <cstddef>
#include <climits>
#include <cstdint>
#include <memory>

#include "libCapture/capture_types.h"
#include "libCapture/video/session_info.h"
#include "libCapture/video/vcm_packet.h"

namespace Kelvo {

// Milliseconds of the clock the frames and the jitter buffer time packets and
// retransmission requests with (osal_Time_NowMs).
int64_t FrameClockNowMs();
// Replaces that clock for tests; null restores osal_Time_NowMs.
void SetFrameClockForTesting(int64_t (*clock)());

class VCMFrameBuffer final {
 public:
  enum State : int {
    kStateEmpty = 0,       // no packet since the last Reset
    kStateIncomplete = 1,  // at least one packet, not yet decodable
    kStateComplete = 2,    // first, last and every packet between them present
    kStateDecodable = 3,   // first and last present, some between missing
  };

  // Result codes of InsertPacket.
  static constexpr int kInsertIncomplete = 1;
  static constexpr int kInsertComplete = 3;
  static constexpr int kInsertDecodable = 4;
  static constexpr int kInsertDuplicate = 5;
  static constexpr int kInsertTooLarge = -1;
  static constexpr int kInsertOutOfBounds = -7;

  // Largest block a frame grows to, and the growth step.
  static constexpr uint64_t kMaxFrameBytes = 16777216;
  static constexpr uint64_t kGrowStepBytes = 32768;

  // Allocates max(length, capacity) bytes when either is non-zero (not
  // cleared). geometry may be null (USB frames).
  VCMFrameBuffer(const StreamInfo* geometry, uint64_t length, uint64_t capacity);
  // Not virtual: frames are deleted through VCMFrameBuffer only (the class is final).
  ~VCMFrameBuffer();
  VCMFrameBuffer(const VCMFrameBuffer&) = delete;
  VCMFrameBuffer& operator=(const VCMFrameBuffer&) = delete;

  // Empties the frame: length, counts, number, time stamp and session
  // cleared, times -1, state empty, and the block reads as zeros again.
  virtual void Reset();
  // Empties the frame as Reset does but leaves the block's bytes in place
  // (no pass over the block). For a pool whose frames are filled by packets:
  // it calls ZeroUnfilled before it hands such a frame out.
  void Recycle();
  // Zeroes every byte of the block that no packet of this frame wrote and
  // that may still hold earlier bytes: the slots of missing packets, the rest
  // of a slot a short payload left open, and anything past the last slot.
  // Afterwards the block reads as this frame's packets with zeros elsewhere,
  // as after Reset. A complete frame that filled every slot costs nothing.
  void ZeroUnfilled();

  // Stores one packet. requiredBytes: end offset of the packet's slot as the
  // receiver computes it (index x payload size + payload size). Returns
  // kInsertIncomplete, kInsertComplete, kInsertDecodable, kInsertDuplicate,
  // kInsertTooLarge (the block would exceed 16 MiB) or kInsertOutOfBounds.
  int InsertPacket(const VCMPacket& packet, uint32_t requiredBytes);
  // As above, with nowMs the frame clock's reading for this packet, or
  // kClockNotRead: then the clock is read only for the frame's first packet
  // and the latest packet time stays at that reading. For a holder that
  // does not time retransmissions, the only reader of the latest packet
  // time (a clock reading costs about as much as storing a packet).
  static constexpr int64_t kClockNotRead = INT64_MIN;
  int InsertPacket(const VCMPacket& packet, uint32_t requiredBytes, int64_t nowMs);

  int GetState() const { return state_; }
  void SetState(int state);
  int GetStateAndNumber(uint32_t* number) const {
    *number = frameNumber_;
    return state_;
  }
  // Records the hand-out to a consumer (time, session type and flags).
  void MarkHandedOut(bool continuous);
  // Counts one retransmission round and asks `request` for every missing run;
  // returns the packets requested.
  int RequestRetransmit(const RetransRequest& request, uint64_t expectedTotal, bool tailToEnd);
  // Grows the block to `size` bytes, keeping its content; smaller sizes do nothing.
  void GrowData(uint64_t size);
  // Gives the frame the stream geometry; the frame must be empty.
  void SetGeometry(const StreamInfo& geometry);

  // The block: Length() bytes of frame data. The frame's holder may write
  // through the non-const pointer (the USB reader fills frames this way).
  uint8_t* Data() {
    staleBytes_ = capacity_;
    return data_.get();
  }
  const uint8_t* Data() const { return data_.get(); }
  uint64_t& Length() { return length_; }
  uint64_t Length() const { return length_; }
  uint64_t Capacity() const { return capacity_; }
  // Bytes from the start of the block that a consumer holding the frame may
  // read as this frame. A frame assembled from packets: the whole extent of
  // its slots (at hand-out the slots of missing packets read as zeros, see
  // ZeroUnfilled), or 0 when no packet was stored. A frame its holder filled
  // (no geometry): Length(). Never more than Capacity(). Length() counts only
  // the bytes received, which is less than this for a frame handed out with
  // packets missing.
  uint64_t ReadableBytes() const;
  uint32_t TimeStamp() const { return timeStamp_; }
  void SetTimeStamp(uint32_t timeStamp) { timeStamp_ = timeStamp; }
  uint32_t FrameNumber() const { return frameNumber_; }
  int64_t FirstPacketTimeMs() const { return firstPacketTimeMs_; }
  int64_t LatestPacketTimeMs() const { return latestPacketTimeMs_; }
  int64_t LastRetransmitTimeMs() const { return lastRetransmitTimeMs_; }
  int64_t HandOutTimeMs() const { return handOutTimeMs_; }
  uint8_t RetransmitCount() const { return retransmitCount_; }
  bool IsComplete() const { return session_.IsComplete(); }
  bool HasFirstPacket() const { return session_.HasFirstPacket(); }
  bool HasLastPacket() const { return session_.HasLastPacket(); }
  size_t PacketCount() const { return session_.PacketCount(); }
  int GetLowSeqNum() const { return session_.LowSeqNum(); }
  int GetHighSeqNum() const { return session_.HighSeqNum(); }
  uint32_t FrameType() const { return session_.GetFrameType(); }
  const SessionInfo& Session() const { return session_; }

 private:
  uint8_t retransmitCount_ = 0;
  uint32_t timeStamp_ = 0;
  uint32_t frameNumber_ = 0;
  uint32_t handOutFrameType_ = 0;
  std::unique_ptr<uint8_t[]> data_;
  uint64_t length_ = 0;
  uint64_t capacity_ = 0;
  // Bytes from the start of the block that may hold bytes other than zeros
  // and this frame's payloads (an earlier frame's, uninitialised memory, a
  // holder's writes through Data()). Reset clears these and this frame's
  // payloads; ZeroUnfilled clears what of them no packet overwrote.
  uint64_t staleBytes_ = 0;
  bool handOutComplete_ = false;
  bool handOutNotContinuous_ = false;
  int state_ = kStateEmpty;
  SessionInfo session_;
  int64_t firstPacketTimeMs_ = -1;
  int64_t latestPacketTimeMs_ = -1;
  int64_t handOutTimeMs_ = -1;
  int64_t lastRetransmitTimeMs_ = -1;
};

}  // namespace Kelvo
