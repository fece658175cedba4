// SessionInfo: the packet bookkeeping of one frame of the UDP video path.
// It records which packets of the frame are present, copies each payload
// once into its fixed slot of the frame's block, decides completeness and
// computes the retransmission requests for what is missing. Also the
// wrap-aware orders of packet indexes and frame numbers.
// Not thread-safe: the frame's current holder uses it (see VCMFrameBuffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "libCapture/capture_types.h"
#include "libCapture/video/vcm_packet.h"

namespace Kelvo {

// a is newer than b in 16-bit wrap-aware order.
inline bool IsNewerSeqNum(uint16_t a, uint16_t b) {
  const uint16_t d = static_cast<uint16_t>(a - b);
  if (d == 0x8000) return a > b;
  return a != b && d < 0x8000;
}

// a is newer than b in 32-bit wrap-aware order.
inline bool IsNewerFrameNumber(uint32_t a, uint32_t b) {
  const uint32_t d = a - b;
  if (d == 0x80000000u) return a > b;
  return a != b && d < 0x80000000u;
}

inline uint16_t LaterSeqNum(uint16_t a, uint16_t b) { return IsNewerSeqNum(a, b) ? a : b; }

// Key order of the frame lists: oldest frame first, across the 32-bit wrap.
struct FrameNumberLess {
  bool operator()(uint32_t a, uint32_t b) const { return IsNewerFrameNumber(b, a); }
};

// A retransmission request: resend `count` packets from `firstPacket` of the
// frame the device knows as `label` (our number `frameNumber`).
using RetransRequest = std::function<void(int label, int firstPacket, int count, int frameNumber)>;

// Size of the block that closes a laser frame.
constexpr uint32_t kLaserBlockBytes = 32800;

class SessionInfo {
 public:
  // Result codes of InsertPacket besides the counted bytes.
  static constexpr int kDuplicate = -2;
  static constexpr int kOutOfBounds = -3;

  explicit SessionInfo(const StreamInfo* geometry = nullptr);

  // Forgets every packet: flags cleared, frame type 4, no first or last
  // index. The geometry stays.
  void Reset();

  // Takes the stream geometry that places the payloads. The pool gives every
  // frame the current geometry when it is taken, so a frame never places
  // payloads by a geometry the stream no longer has.
  void SetGeometry(const StreamInfo& geometry);
  const StreamInfo& Geometry() const { return geometry_; }

  // Records the packet and copies its payload into its slot of frameData
  // (a block of `capacity` bytes). Returns the bytes the packet counts into
  // the frame's length (0 for a placeholder of a skipped frame, which is
  // recorded but not stored), kDuplicate, or kOutOfBounds for a packet that
  // lies outside the frame (before its first or after its last packet, at an
  // index the geometry does not have, or a slot that would leave the block).
  int InsertPacket(const VCMPacket& packet, uint8_t* frameData, uint64_t capacity);

  // Computes the retransmission requests for the missing head, gaps and tail
  // of the frame, calls `request` once per missing run and returns the number
  // of packets requested. expectedTotal: packets the device was asked to send
  // so far; tailToEnd: request the tail up to the end of the frame.
  int CheckPackets(const RetransRequest& request, uint64_t expectedTotal, bool tailToEnd) const;

  bool IsComplete() const { return complete_; }
  bool IsDecodable() const { return decodable_; }
  uint32_t GetFrameType() const { return frameType_; }
  size_t PacketCount() const { return count_; }
  bool HasFirstPacket() const { return count_ > 0 && firstIndex_ == 0; }
  bool HasLastPacket() const { return count_ > 0 && lastIndex_ != -1; }
  int LowSeqNum() const { return count_ > 0 ? low_ : -1; }
  int HighSeqNum() const { return count_ > 0 ? high_ : -1; }
  uint64_t TotalLength() const { return totalLength_; }
  int FirstPacketFrameNumber() const { return count_ > 0 ? static_cast<int>(frameNumber_) : -1; }
  // Counted bytes of the stored packet at `index`, or -1 when there is none.
  int64_t CountedBytesAt(int index) const;
  // End offset of the furthest byte written into the block since Reset.
  uint64_t WrittenEnd() const { return writtenEnd_; }
  // End offset of the last slot of the geometry (0 without one). The slots
  // tile [0, SlotsEnd()) without gaps; a stored packet fills its whole slot
  // (its payload, then zeros), so after ZeroMissingSlots every byte of that
  // range belongs to this frame.
  uint64_t SlotsEnd() const;
  // Zeroes the slots of frameData (a block of `capacity` bytes) that hold no
  // packet, as far as they lie below `limit`.
  void ZeroMissingSlots(uint8_t* frameData, uint64_t capacity, uint64_t limit) const;

 private:
  // Per packet index of the frame; packets of one frame share one frame number.
  struct Slot {
    uint32_t counted = 0;  // bytes the packet counts into the frame's length
    uint16_t label = 0;    // the device's label carried by the packet
    uint8_t present = 0;
  };

  void UpdateComplete();
  void UpdateDecodable();
  // Packet `index` closes an image whose size is not a multiple of the
  // packet size: its slot holds only lastPacketBytes.
  bool IsShortImageEnd(uint64_t index) const;
  // Start offset and size of the slot of packet `index`.
  uint64_t SlotOffset(uint64_t index) const;
  uint64_t SlotBytes(uint64_t index) const;

  bool complete_ = false;
  bool decodable_ = false;  // once set, stays set until Reset
  uint32_t frameType_ = kFrameTypeNoFirst;
  int firstIndex_ = -1;
  int lastIndex_ = -1;
  StreamInfo geometry_;
  // Derived from geometry_ by SetGeometry, for the per-packet placement:
  // packet size, image packets and an image's last payload bytes (each 0
  // when negative), the indexes whose slot is an image's short end (or
  // kNoIndex) and the size of such a slot.
  static constexpr uint64_t kNoIndex = ~uint64_t{0};
  uint64_t packetBytes_ = 0;
  uint64_t imagePackets_ = 0;
  uint64_t imageEndBytes_ = 0;
  uint64_t firstImageEnd_ = kNoIndex;
  uint64_t secondImageEnd_ = kNoIndex;
  uint64_t shortSlotBytes_ = 0;
  // One entry per packet index below packetsPerFrame. Sized once per
  // geometry and reused across frames, so inserting never allocates.
  std::vector<Slot> slots_;
  size_t count_ = 0;  // present entries
  int low_ = 0;       // lowest / highest present index while count_ > 0
  int high_ = 0;
  uint32_t frameNumber_ = 0;
  uint64_t totalLength_ = 0;
  uint64_t writtenEnd_ = 0;
};

}  // namespace Kelvo
