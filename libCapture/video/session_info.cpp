#include "libCapture/video/session_info.h"

#include <algorithm>
#include <cstring>

namespace Kelvo {

SessionInfo::SessionInfo(const StreamInfo* geometry) {
  if (geometry != nullptr) SetGeometry(*geometry);
}

void SessionInfo::Reset() {
  complete_ = false;
  decodable_ = false;
  frameType_ = kFrameTypeNoFirst;
  firstIndex_ = -1;
  lastIndex_ = -1;
  // Only the range between the lowest and highest stored index can hold marks.
  if (count_ > 0) std::fill(slots_.begin() + low_, slots_.begin() + high_ + 1, Slot{});
  count_ = 0;
  low_ = high_ = 0;
  frameNumber_ = 0;
  totalLength_ = 0;
  writtenEnd_ = 0;
}

void SessionInfo::SetGeometry(const StreamInfo& geometry) {
  Reset();
  geometry_ = geometry;
  packetBytes_ = static_cast<uint64_t>(std::max(geometry.packetSize, 0));
  imagePackets_ = static_cast<uint64_t>(std::max(geometry.packetsPerImage, 0));
  imageEndBytes_ = static_cast<uint64_t>(std::max(geometry.lastPacketBytes, 0));
  // Laser layout: one image part. Stereo layout: the left and the right image.
  const bool shortEnds = geometry.lastPacketBytes > 0 && imagePackets_ != 0;
  firstImageEnd_ = shortEnds ? imagePackets_ - 1 : kNoIndex;
  secondImageEnd_ = shortEnds && !geometry.laserLayout ? 2 * imagePackets_ - 1 : kNoIndex;
  shortSlotBytes_ = std::min(imageEndBytes_, packetBytes_);
  const size_t entries = geometry.packetsPerFrame > 0 ? static_cast<size_t>(std::min(geometry.packetsPerFrame, 65536)) : 0;
  if (slots_.size() != entries) slots_.assign(entries, Slot{});
}

int64_t SessionInfo::CountedBytesAt(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= slots_.size() || !slots_[index].present) return -1;
  return slots_[index].counted;
}

int SessionInfo::InsertPacket(const VCMPacket& packet, uint8_t* frameData, uint64_t capacity) {
  // Packet indexes are accepted only below packetsPerFrame, so inside a frame
  // they compare as plain numbers; for frames of up to 32768 packets that is
  // the wrap-aware order, and longer frames are not refused by a wrap.
  const uint32_t index = packet.packetIndex;
  if (index >= slots_.size() || geometry_.packetSize <= 0) return kOutOfBounds;
  Slot& slot = slots_[index];
  if (slot.present && slot.counted > 0) return kDuplicate;

  const int i = static_cast<int>(index);
  if (packet.isFirst && firstIndex_ == -1) {
    frameType_ = packet.frameType;
    firstIndex_ = i;
  } else if (firstIndex_ != -1 && i < firstIndex_) {
    return kOutOfBounds;
  } else if (frameType_ == kFrameTypeNone && packet.frameType != kFrameTypeNone) {
    frameType_ = packet.frameType;
  }
  if (packet.isLast && lastIndex_ == -1) {
    lastIndex_ = i;
  } else if (lastIndex_ != -1 && i > lastIndex_) {
    return kOutOfBounds;
  }
  if (packet.frameType == kFrameTypeSkipped) return 0;

  // Fixed slot: everything after the first packetsPerImage packets starts
  // right after the short last packet of the image part.
  const uint64_t P = packetBytes_;
  const uint64_t L = imageEndBytes_;
  const bool imageEnd = IsShortImageEnd(index);
  const uint64_t offset = SlotOffset(index);
  const uint64_t slotBytes = imageEnd ? shortSlotBytes_ : P;
  // At most one slot's worth is copied, and an image's short last packet
  // copies only its L bytes: a device that pads that datagram to full size
  // would otherwise write padding over the start of the next image (or of the
  // laser block) whenever the padded packet arrives after the next one, as
  // retransmitted and reordered datagrams do, or past the frame's end.
  const uint64_t copy = std::min<uint64_t>(packet.payloadSize, slotBytes);
  // A slot that would leave the block is refused: nothing is written outside it.
  if (offset > capacity || copy > capacity - offset) return kOutOfBounds;
  if (copy > 0) std::memcpy(frameData + offset, packet.payload, copy);
  // The rest of a slot that a short payload leaves open is zeroed: blocks are
  // not cleared when a frame is recycled, so without this it would show the
  // bytes an earlier frame left there, inside a frame that is complete.
  const uint64_t slotEnd = std::min(offset + slotBytes, capacity);
  if (offset + copy < slotEnd) std::memset(frameData + offset + copy, 0, slotEnd - offset - copy);
  writtenEnd_ = std::max(writtenEnd_, slotEnd);

  // An image's last packet counts its L real bytes, whether the device sends
  // it short or padded to P. The laser block's last packet counts the
  // block's tail, in the laser layout only: applied to a stereo frame, the
  // tail rule would make a full (or padded) last packet of the right image
  // count 32800 mod P bytes, the frame would come out short and delivery
  // would refuse it; and a tail of 0 (P divides 32800) would make a full
  // last packet count nothing.
  uint64_t counted = imageEnd ? L : copy;
  if (geometry_.laserLayout && packet.isLast && counted == P && kLaserBlockBytes % P != 0)
    counted = kLaserBlockBytes % P;

  if (!slot.present) {
    if (count_ == 0) {
      low_ = high_ = i;
      frameNumber_ = packet.frameNumber;
    } else {
      low_ = std::min(low_, i);
      high_ = std::max(high_, i);
    }
    ++count_;
  } else {
    totalLength_ -= slot.counted;  // an empty entry at this index is replaced
  }
  slot.present = 1;
  slot.label = packet.label;
  slot.counted = static_cast<uint32_t>(counted);
  totalLength_ += counted;
  UpdateComplete();
  UpdateDecodable();
  return static_cast<int>(counted);
}

uint64_t SessionInfo::SlotOffset(uint64_t index) const {
  uint64_t offset = index * packetBytes_;
  if (index >= imagePackets_ && imageEndBytes_ != 0) offset -= packetBytes_ - imageEndBytes_;
  return offset;
}

bool SessionInfo::IsShortImageEnd(uint64_t index) const {
  return index == firstImageEnd_ || index == secondImageEnd_;
}

uint64_t SessionInfo::SlotBytes(uint64_t index) const {
  return IsShortImageEnd(index) ? shortSlotBytes_ : packetBytes_;
}

uint64_t SessionInfo::SlotsEnd() const {
  if (slots_.empty() || geometry_.packetSize <= 0) return 0;
  const uint64_t last = slots_.size() - 1;
  return SlotOffset(last) + SlotBytes(last);
}

void SessionInfo::ZeroMissingSlots(uint8_t* frameData, uint64_t capacity, uint64_t limit) const {
  if (count_ == slots_.size() || geometry_.packetSize <= 0) return;
  const uint64_t end = std::min(capacity, limit);
  // One memset per run of missing slots: the slots tile the block.
  size_t i = 0;
  while (i < slots_.size()) {
    if (slots_[i].present) {
      ++i;
      continue;
    }
    const uint64_t from = SlotOffset(i);
    if (from >= end) return;
    size_t j = i + 1;
    while (j < slots_.size() && !slots_[j].present) ++j;
    const uint64_t to = std::min(SlotOffset(j - 1) + SlotBytes(j - 1), end);
    if (from < to) std::memset(frameData + from, 0, to - from);
    i = j;
  }
}

void SessionInfo::UpdateComplete() {
  if (!HasFirstPacket() || !HasLastPacket()) return;
  // Complete means the first and the last packet and every packet between
  // them are present. A placeholder of a skipped frame records the first
  // mark without storing a packet, so the first slot itself must be present.
  complete_ = low_ == firstIndex_ && high_ == lastIndex_ &&
              count_ == static_cast<size_t>(lastIndex_ - firstIndex_ + 1);
}

void SessionInfo::UpdateDecodable() {
  if (!complete_ && !decodable_ && HasFirstPacket() && HasLastPacket()) decodable_ = true;
}

int SessionInfo::CheckPackets(const RetransRequest& request, uint64_t expectedTotal, bool tailToEnd) const {
  if (count_ == 0 || !request) return 0;
  const int frameNumber = static_cast<int>(frameNumber_);
  int total = 0;
  // Head.
  if (low_ != 0) {
    total += low_;
    request(slots_[low_].label, 0, low_, frameNumber);
  }
  // Gaps: every run of absent indexes between two present ones.
  int previous = low_;
  for (int i = low_ + 1; i <= high_; ++i) {
    if (!slots_[i].present) continue;
    if (i != previous + 1) {
      const int first = previous + 1;
      const int count = i - first;
      total += count;
      request(slots_[i].label, first, count, frameNumber);
    }
    previous = i;
  }
  // Tail, bounded by the packets asked for so far. Without a geometry there
  // is no frame end to request up to (and nothing to divide by).
  const int64_t M = geometry_.packetsPerFrame;
  if (M > 0) {
    int64_t end;
    if (tailToEnd) {
      end = std::min<int64_t>(static_cast<uint32_t>(expectedTotal), M);
    } else {
      const uint64_t q = expectedTotal / static_cast<uint64_t>(M);
      const uint64_t r = expectedTotal % static_cast<uint64_t>(M);
      end = (q == 0 || q == frameNumber_) ? static_cast<int64_t>(r) : M;
    }
    const int first = high_ + 1;
    const int64_t count = end - first;
    if (count > 0) {
      total += static_cast<int>(count);
      request(slots_[high_].label, first, static_cast<int>(count), frameNumber);
    }
  }
  return total;
}

}  // namespace Kelvo
