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
  // Runs on: the channel worker, at the start of each pass of its idle cycle
  // that has a notify callback: the worker found the channel's queues empty
  // once `normalsQueued` normal datagrams had been queued
  // (AsyncChannel::NormalsQueued), so every one of those was handed on or
  // counted dropped. Datagrams queued since are not.
  virtual void OnQueueEmpty(uint64_t /*normalsQueued*/) {}
  // Runs on: the channel worker, in its idle cycle.
  virtual int CheckRetransmission() { return 0; }
  virtual int NotifyStreamIdle() { return 0; }
  // Runs on: the channel worker, before the next datagram it hands on:
  // `count` normal datagrams that arrived after the last one handed on were
  // dropped by the channel's queue overflow.
  virtual void OnNormalsDropped(uint32_t /*count*/) {}
};

}  // namespace Kelvo
