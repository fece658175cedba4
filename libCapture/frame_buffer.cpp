/*
 * Holds the bytes of one video frame while its packets arrive and tracks how far assembly has
 * come. InsertPacket makes room in the block, lets the session place the payload there, then
 * derives the frame's state from the session. Reset empties the buffer for another frame, relying
 * on the dirty mark that construction, growth and inserts maintain. Hand-out and retransmit calls
 * only record times and counts around the session's answers.
 */
#include "libCapture/frame_buffer.h"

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
  // Loaded once, so a concurrent swap to null cannot fall between the test and the call.
  int64_t (*clock)() = g_frame_clock.load(std::memory_order_relaxed);
  return clock != nullptr ? clock() : osal_Time_NowMs();
}

void SetFrameClockForTesting(int64_t (*clock)()) { g_frame_clock.store(clock); }

VCMFrameBuffer::VCMFrameBuffer(const StreamInfo* geometry, uint64_t length, uint64_t capacity)
    : length_(length), capacity_(capacity), session_(geometry) {
  const uint64_t bytes = std::max(length, capacity);
  if (bytes != 0) {
    data_.reset(new uint8_t[bytes]);
    // new[] leaves the bytes uninitialised, so the whole block counts as dirty until the first
    // Reset.
    dirtyBytes_ = bytes;
  }
}

VCMFrameBuffer::~VCMFrameBuffer() = default;

void VCMFrameBuffer::Reset() {
  length_ = 0;
  retransmitCount_ = 0;
  frameNumber_ = 0;
  timeStamp_ = 0;
  session_.Reset();
  handOutComplete_ = false;
  handOutNotContinuous_ = false;
  firstPacketTimeMs_ = latestPacketTimeMs_ = handOutTimeMs_ = lastRetransmitTimeMs_ = -1;
  // Assigned directly because SetState rejects a return to empty.
  state_ = kStateEmpty;
  if (dirtyBytes_ != 0) std::memset(data_.get(), 0, std::min(dirtyBytes_, capacity_));
  dirtyBytes_ = 0;
}

void VCMFrameBuffer::SetState(int state) {
  // Later packets of a complete or decodable frame ask for the same state again.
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
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[size]);
  if (capacity_ != 0) std::memcpy(bigger.get(), data_.get(), capacity_);
  data_ = std::move(bigger);
  capacity_ = size;
  dirtyBytes_ = size;  // the new tail is not cleared
}

int VCMFrameBuffer::InsertPacket(const VCMPacket& packet, uint32_t requiredBytes) {
  timeStamp_ = packet.timeStamp;
  const int64_t now = FrameClockNowMs();
  if (state_ == kStateEmpty) {
    frameNumber_ = packet.frameNumber;
    firstPacketTimeMs_ = now;
    // A packet without a frame type leaves the state empty, so the next one sets the frame number
    // and first-packet time again.
    if (packet.frameType != kFrameTypeNone) SetState(kStateIncomplete);
  }
  latestPacketTimeMs_ = now;

  if (requiredBytes >= capacity_) {
    // Rounds up to whole steps: with step S, S + 1 gives 2S, while S stays S and GrowData keeps a
    // block of that size.
    const uint64_t newSize = (static_cast<uint64_t>(requiredBytes) + kGrowStepBytes - 1) / kGrowStepBytes * kGrowStepBytes;
    if (newSize > kMaxFrameBytes) return kInsertTooLarge;
    GrowData(newSize);  // slots are offsets into the block: nothing to rebase
  }

  const int r = session_.InsertPacket(packet, data_.get(), capacity_);
  if (r == SessionInfo::kDuplicate) return kInsertDuplicate;
  if (r == SessionInfo::kOutOfBounds) return kInsertOutOfBounds;
  if (r < 0) return kInsertTooLarge;
  length_ += static_cast<uint64_t>(r);
  dirtyBytes_ = std::max(dirtyBytes_, session_.WrittenEnd());
  // Tested before decodable, since SetState does not accept complete to decodable.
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
  // Time and count advance whatever CheckPackets returns.
  lastRetransmitTimeMs_ = FrameClockNowMs();
  ++retransmitCount_;
  return session_.CheckPackets(request, expectedTotal, tailToEnd);
}

}  // namespace Kelvo
