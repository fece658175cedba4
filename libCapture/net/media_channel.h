// MediaChannel: where a channel worker hands each datagram it pops.
#pragma once

#include "libCapture/net/buffer.h"

namespace Kelvo {

class MediaChannel {
 public:
  virtual ~MediaChannel() = default;
  // Runs on: the channel worker. May take the packet's bytes (leaving it empty).
  virtual int OnPacket(Buffer& packet) = 0;
  // Runs on: the channel worker, in its idle cycle.
  virtual int CheckRetransmission() { return 0; }
  virtual int NotifyStreamIdle() { return 0; }
};

}  // namespace Kelvo
