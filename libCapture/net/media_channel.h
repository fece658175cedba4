// MediaChannel: where a channel worker hands each datagram it pops.
#pragma once

#include <cstdint>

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
  // Runs on: the channel worker, before the next datagram it hands on:
  // `count` normal datagrams that arrived after the last one handed on were
  // dropped by the channel's queue overflow.
  virtual void OnNormalsDropped(uint32_t /*count*/) {}
};

}  // namespace Kelvo
