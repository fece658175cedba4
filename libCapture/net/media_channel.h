// MediaChannel: where a channel worker hands each datagram it pops.
#pragma once

#include <cstddef>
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
  // Whether EndsFrame tells where frames end (fixed for the sink's life).
  virtual bool TellsFrameEnds() const { return false; }
  // Runs on: the socket server's receive thread, while the worker may run
  // OnPacket. Whether the datagram is the last of a frame, read from its
  // own bytes and from nothing the worker writes.
  virtual bool EndsFrame(const char* /*data*/, size_t /*len*/) const { return false; }
};

}  // namespace Kelvo
