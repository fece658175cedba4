// PacketBuffer: the datagram queue between a socket server's receive thread
// (the one producer) and a channel worker (the one consumer). Push never
// blocks: a full queue overwrites its oldest datagram. Pop waits up to a
// timeout. All members are thread-safe.
#pragma once

#include <cstdint>
#include <mutex>

#include "libCapture/net/buffer.h"
#include "libCapture/net/ringbuffer.h"
#include "utility/osal.h"

namespace Kelvo {

class PacketBuffer {
 public:
  // A queue holding at most `capacity` datagrams (capacity > 0).
  explicit PacketBuffer(int capacity);
  virtual ~PacketBuffer();
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  // Moves `packet` into the queue (the caller's Buffer is left empty); drops
  // the oldest queued datagram when the queue is full. Never blocks.
  // Runs on: the producer thread.
  void Push(Buffer& packet);

  // Waits up to timeoutMs (0 polls) for a datagram and moves it into `out`.
  // Returns 0, ERRCODE_TIMEOUT when nothing was pushed in time, or
  // ERRCODE_FAILED once for each datagram that an overflow dropped (its push
  // was counted but the entry is gone). Runs on: the consumer thread.
  int Pop(Buffer& out, int timeoutMs);

  bool Empty();
  // True while more than min(1024, capacity / 2) places are free, counted by
  // pushes and pops.
  bool HasRoom();
  // Pushes minus pops, modulo 2^32.
  uint32_t Pending();

 private:
  uint32_t pushed_ = 0;      // pushes since construction; guarded by mutex_
  uint32_t popped_ = 0;      // successful pops; guarded by mutex_
  RingBuffer<Buffer> ring_;  // guarded by mutex_
  std::mutex mutex_;
  ThreadSemaphore semaphore_{0};  // one count per push not yet consumed by a wait
};

}  // namespace Kelvo
