/*
 * Remembers the packet index and frame number last handed out and judges from them whether another
 * frame or packet is stale or next in line. SetState records a frame and clears initial_; Reset
 * sets it again. While initial_ is set, IsBehind and IsPacketBehind report nothing as behind.
 */
#include "libCapture/video/decoding_state.h"

#include <cassert>

#include "libCapture/video/frame_buffer.h"

namespace Kelvo {

void DecodingState::Reset() {
  lastPacketIndex_ = 0;
  lastFrameNumber_ = 0;
  initial_ = true;
}

void DecodingState::SetState(const VCMFrameBuffer* frame) {
  assert(frame != nullptr && "frame != NULL");
  // Frames handed out in the mode that releases incomplete frames may hold
  // nothing but a skipped-frame placeholder; recording them must not abort.
  if (frame == nullptr || frame->GetHighSeqNum() < 0) return;
  lastPacketIndex_ = static_cast<uint16_t>(frame->GetHighSeqNum());
  lastFrameNumber_ = frame->FrameNumber();
  initial_ = false;
}

void DecodingState::CopyFrom(const DecodingState& state) {
  lastPacketIndex_ = state.lastPacketIndex_;
  lastFrameNumber_ = state.lastFrameNumber_;
  initial_ = state.initial_;
}

bool DecodingState::IsBehind(const VCMFrameBuffer* frame) const {
  assert(frame != nullptr && "frame != NULL");
  if (initial_) return false;
  return !IsNewerFrameNumber(frame->FrameNumber(), lastFrameNumber_);
}

bool DecodingState::Follows(const VCMFrameBuffer* frame) const {
  assert(frame != nullptr && "frame != NULL");
  // Tested before initial_, so a normal frame is accepted with any number; other types need a
  // recorded predecessor.
  if (frame->FrameType() == kFrameTypeNormal) return true;
  if (initial_) return false;
  return FollowsFrameNumber(frame->FrameNumber());
}

bool DecodingState::SkipEmptyFrame(const VCMFrameBuffer* frame) {
  assert(frame != nullptr && "frame != NULL");
  const bool single = frame->GetHighSeqNum() == frame->GetLowSeqNum();
  // Nothing is stored on this path, so initial_ stays set.
  if (initial_ && single) return true;
  if ((single && FollowsSeqNum(static_cast<uint16_t>(frame->GetHighSeqNum()))) || Follows(frame)) {
    lastPacketIndex_ = static_cast<uint16_t>(frame->GetHighSeqNum());
    lastFrameNumber_ = frame->FrameNumber();
    return true;
  }
  return false;
}

bool DecodingState::FollowsFrameNumber(uint32_t frameNumber) const {
  const uint32_t next = lastFrameNumber_ + 1;
  if (frameNumber >= lastFrameNumber_) return frameNumber == next;
  // Reached when the number went down: a 15-bit counter wraps from 32767 to 0 (32768 & 0x7FFF), a
  // 7-bit one from 127 to 0 (128 & 0x7F).
  if (lastFrameNumber_ >= 0x80) return frameNumber == (next & 0x7FFF);
  return frameNumber == (next & 0x7F);
}

bool DecodingState::FollowsSeqNum(uint16_t packetIndex) const {
  // The sum is an int: without the cast, 65535 + 1 would be 65536 and never match index 0.
  return packetIndex == static_cast<uint16_t>(lastPacketIndex_ + 1);
}

bool DecodingState::IsPacketBehind(const VCMPacket* packet) const {
  assert(packet != nullptr && "packet != NULL");
  if (initial_) return false;
  return !IsNewerFrameNumber(packet->frameNumber, lastFrameNumber_);
}

void DecodingState::UpdateFromPacket(const VCMPacket* packet) {
  assert(packet != nullptr && "packet != NULL");
  if (packet->frameNumber == lastFrameNumber_)
    lastPacketIndex_ = LaterSeqNum(static_cast<uint16_t>(packet->packetIndex), lastPacketIndex_);
}

}  // namespace Kelvo
