// VideoMediaChannel: the media channel of a video chain. It hands every
// datagram the channel worker pops to the session's VideoPacketReader (not
// owned), which takes the datagram's bytes.
#pragma once

#include "libCapture/net/media_channel.h"

namespace Kelvo {

class VideoPacketReader;

class VideoMediaChannel : public MediaChannel {
 public:
  explicit VideoMediaChannel(VideoPacketReader* reader) : reader_(reader) {}
  ~VideoMediaChannel() override = default;

  // Runs on: video channel worker. Leaves `packet` empty.
  int OnPacket(Buffer& packet) override;
  // Runs on: video channel worker, in its idle cycle.
  void OnQueueEmpty(uint64_t normalsQueued) override;
  int CheckRetransmission() override;
  int NotifyStreamIdle() override;
  // Runs on: video channel worker.
  void OnNormalsDropped(uint32_t count) override;

 private:
  VideoPacketReader* reader_;
};

}  // namespace Kelvo
