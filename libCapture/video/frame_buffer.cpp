/*
 * Assembles one frame from packets in a reusable memory block and tracks which bytes of that block
 * may be leftovers. InsertPacket grows the block if needed, has the session store the payload and
 * sets the state by what the session then reports. Recycle empties the frame without touching the
 * block and only raises staleBytes_, so ZeroUnfilled must run before a consumer reads the refilled
 * frame; Reset clears the leftovers at once.
 */
#include "libCapture/video/frame_buffer.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "utility/osal.h"

namespace Kelvo {

namespace {
std::atomic<int64_t (*)()> g_frame_clock{nullptr};
}  // namespace

int64_t FrameClockNowMs() {
  // Loaded once, so the pointer tested is the pointer called even if another thread swaps the
  // clock in between.
  int64_t (*clock)() = g_frame_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : osal_Time_NowMs();
}

void SetFrameClockForTesting(int64_t (*clock)()) { g_frame_clock.store(clock); }

VCMFrameBuffer::VCMFrameBuffer(const StreamInfo* geometry, uint64_t length, uint64_t capacity)
    : length_(length), capacity_(capacity), session_(geometry) {
  const uint64_t bytes = std::max(length, capacity);
  if (bytes != 0) {
    data_.reset(new uint8_t[bytes]);
    staleBytes_ = bytes;
  }
}

VCMFrameBuffer::~VCMFrameBuffer() = default;

void VCMFrameBuffer::Reset() {
  // Only the prefix that can hold non-zero bytes is cleared: with nothing stale and packets
  // written up to offset 3000, that is 3000 bytes, whatever the capacity.
  const uint64_t dirty = std::min(std::max(staleBytes_, session_.WrittenEnd()), capacity_);
  Recycle();
  if (dirty != 0) std::memset(data_.get(), 0, dirty);
  staleBytes_ = 0;
}

void VCMFrameBuffer::Recycle() {
  // What this frame's packets wrote becomes stale for the next frame.
  staleBytes_ = std::max(staleBytes_, session_.WrittenEnd());
  length_ = 0;
  retransmitCount_ = 0;
  frameNumber_ = 0;
  timeStamp_ = 0;
  session_.Reset();
  handOutComplete_ = false;
  handOutNotContinuous_ = false;
  firstPacketTimeMs_ = latestPacketTimeMs_ = handOutTimeMs_ = lastRetransmitTimeMs_ = -1;
  // Assigned directly, since SetState refuses a return to empty.
  state_ = kStateEmpty;
}

void VCMFrameBuffer::ZeroUnfilled() {
  const uint64_t stale = std::min(staleBytes_, capacity_);
  if (stale == 0) return;  // the block held zeros before the first packet
  // Read from data_, because the non-const Data() would mark the whole capacity stale.
  uint8_t* block = data_.get();
  const uint64_t slotsEnd = std::min(session_.SlotsEnd(), capacity_);
  session_.ZeroMissingSlots(block, capacity_, stale);
  if (stale > slotsEnd) std::memset(block + slotsEnd, 0, stale - slotsEnd);
  // Nothing outside this frame's payloads is left; Recycle marks those.
  staleBytes_ = 0;
}

uint64_t VCMFrameBuffer::ReadableBytes() const {
  const uint64_t slotsEnd = session_.SlotsEnd();
  const uint64_t extent = slotsEnd == 0 ? length_ : (session_.PacketCount() == 0 ? 0 : slotsEnd);
  // Length() gives out a writable reference, so length_ may exceed the block; the cap keeps
  // readers inside it.
  return std::min(extent, capacity_);
}

void VCMFrameBuffer::SetGeometry(const StreamInfo& geometry) {
  staleBytes_ = std::max(staleBytes_, session_.WrittenEnd());
  session_.SetGeometry(geometry);
}

// States only move forward, from empty through incomplete and decodable to complete, and steps may
// be skipped. Setting the current state again does nothing, which lets InsertPacket report the
// same state for packet after packet.
void VCMFrameBuffer::SetState(int state) {
  if (state == state_) return;
  switch (state) {
    case kStateIncomplete:
      assert(state_ == kStateEmpty && "_state == kStateEmpty");
      break;
    case kStateComplete:
      assert((state_ == kStateEmpty || state_ == kStateIncomplete || state_ == kStateDecodable) &&
             "_state == kStateEmpty || _state == kStateIncomplete || _state == kStateDecodable");
      break;
    case kStateDecodable:
      assert((state_ == kStateEmpty || state_ == kStateIncomplete) &&
             "_state == kStateEmpty || _state == kStateIncomplete");
      break;
    default:
      assert(false && "false");
      return;
  }
  state_ = state;
}

void VCMFrameBuffer::GrowData(uint64_t size) {
  if (size <= capacity_) return;
  // Allocated before any member changes, so a throwing allocation leaves the old block and
  // capacity intact.
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[size]);
  if (capacity_ != 0) std::memcpy(bigger.get(), data_.get(), capacity_);
  data_ = std::move(bigger);
  capacity_ = size;
  staleBytes_ = size;  // the new tail is not cleared
}

int VCMFrameBuffer::InsertPacket(const VCMPacket& packet, uint32_t requiredBytes) {
  return InsertPacket(packet, requiredBytes, FrameClockNowMs());
}

int VCMFrameBuffer::InsertPacket(const VCMPacket& packet, uint32_t requiredBytes, int64_t now) {
  timeStamp_ = packet.timeStamp;
  if (state_ == kStateEmpty) {
    if (now == kClockNotRead) now = FrameClockNowMs();
    frameNumber_ = packet.frameNumber;
    firstPacketTimeMs_ = now;
    // A packet of type none leaves the state empty, so the next packet sets the number and first
    // time again.
    if (packet.frameType != kFrameTypeNone) SetState(kStateIncomplete);
  }
  if (now != kClockNotRead) latestPacketTimeMs_ = now;

  if (requiredBytes >= capacity_) {
    // Rounds up to whole growth steps: 40000 gives (40000 + 32767) / 32768 = 2 steps, 65536 bytes.
    // The 64-bit cast keeps a huge requiredBytes from wrapping to a small size that would pass the
    // limit check.
    const uint64_t newSize = (static_cast<uint64_t>(requiredBytes) + kGrowStepBytes - 1) / kGrowStepBytes * kGrowStepBytes;
    if (newSize > kMaxFrameBytes) return kInsertTooLarge;
    GrowData(newSize);  // slots are offsets into the block: nothing to rebase
  }

  const int r = session_.InsertPacket(packet, data_.get(), capacity_);
  // Returns before length_ is raised, so a repeated payload is not counted twice.
  if (r == SessionInfo::kDuplicate) return kInsertDuplicate;
  if (r == SessionInfo::kOutOfBounds) return kInsertOutOfBounds;
  if (r < 0) return kInsertTooLarge;
  length_ += static_cast<uint64_t>(r);
  if (session_.IsComplete()) {
    SetState(kStateComplete);
    return kInsertComplete;
  }
  if (session_.IsDecodable()) {
    SetState(kStateDecodable);
    return kInsertDecodable;
  }
  return kInsertIncomplete;
}

void VCMFrameBuffer::MarkHandedOut(bool continuous) {
  handOutTimeMs_ = FrameClockNowMs();
  handOutFrameType_ = session_.GetFrameType();
  handOutComplete_ = session_.IsComplete();
  handOutNotContinuous_ = !continuous;
}

int VCMFrameBuffer::RequestRetransmit(const RetransRequest& request, uint64_t expectedTotal, bool tailToEnd) {
  // Time and count advance even if no packet turns out to be missing; the jitter buffer's
  // RetransmitCheck spaces its rounds by this time and gives the frame up by the count.
  lastRetransmitTimeMs_ = FrameClockNowMs();
  ++retransmitCount_;
  return session_.CheckPackets(request, expectedTotal, tailToEnd);
}

}  // namespace Kelvo
