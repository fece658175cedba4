// DecodingState: the packet index and frame number of the last frame the
// jitter buffer handed out. Used under the jitter buffer's lock.
#pragma once

#include <cstdint>

#include "libCapture/video/vcm_packet.h"

namespace Kelvo {

class VCMFrameBuffer;

class DecodingState {
 public:
  DecodingState() = default;

  void Reset();
  // Records the frame handed out. A frame without stored packets (only a
  // placeholder of a skipped frame) leaves the state unchanged.
  void SetState(const VCMFrameBuffer* frame);
  void CopyFrom(const DecodingState& state);
  // The frame is not newer than the last one handed out.
  bool IsBehind(const VCMFrameBuffer* frame) const;
  bool Follows(const VCMFrameBuffer* frame) const;
  bool SkipEmptyFrame(const VCMFrameBuffer* frame);
  bool FollowsFrameNumber(uint32_t frameNumber) const;
  bool FollowsSeqNum(uint16_t packetIndex) const;
  bool IsPacketBehind(const VCMPacket* packet) const;
  void UpdateFromPacket(const VCMPacket* packet);
  uint32_t GetFrameNumber() const { return lastFrameNumber_; }
  uint16_t GetLastPacketIndex() const { return lastPacketIndex_; }
  bool IsInitial() const { return initial_; }

 private:
  uint16_t lastPacketIndex_ = 0;
  uint32_t lastFrameNumber_ = 0;
  bool initial_ = true;
};

}  // namespace Kelvo
