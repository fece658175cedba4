// ImageBufferPool: the buffers a device object pushes converted frames in.
//
// Every buffer holds one converted frame (two images and the laser block) and
// is handed out under a key, the frame index the host's callback receives;
// the host gives it back by that key. The pool starts with 8 buffers and
// grows by 4, up to 64, only when every buffer is in use; beyond that Acquire
// returns null and the caller drops the frame. Buffers are reused first
// released, first reused.
//
// Owns every buffer, those handed out included: the destructor frees them
// all, so a host must stop using its buffers before the pool goes. A pool
// that its device object replaces while the host holds some of its buffers
// is retired instead (Retire): its free buffers go at once, each held one
// when it is released; but never while a delivery through the pool is under
// way (BeginDelivery / EndDelivery), since the callback then running may still
// read a buffer the host has (wrongly early) given back: such buffers go when
// the last delivery ends.
//
// Threads: Acquire runs on the capture thread, Release on host threads (also
// from inside the host's callback), Prefault on host threads; every operation
// takes mutex_ for a short, allocation-free section (Prefault for one
// buffer's page writes at a time). mutex_ is the innermost lock of the device
// object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Kelvo {

class ImageBufferPool {
 public:
  static constexpr size_t kInitialBuffers = 8;
  static constexpr size_t kGrowBuffers = 4;
  static constexpr size_t kMaxBuffers = 64;

  // Allocates kInitialBuffers buffers of bufferSize bytes (zero-filled). When
  // memory runs out fewer are made; BufferCount() tells how many.
  explicit ImageBufferPool(size_t bufferSize);
  ~ImageBufferPool();
  ImageBufferPool(const ImageBufferPool&) = delete;
  ImageBufferPool& operator=(const ImageBufferPool&) = delete;

  // A free buffer, recorded in use under key; grows the pool when none is
  // free. Null when kMaxBuffers are in use (or memory ran out), and always
  // once the pool is retired. The buffer stays valid until Release(key) or
  // the pool's destruction.
  void* Acquire(uint64_t key);
  // Puts the buffer recorded under key back at the end of the free list and
  // returns true; false (nothing changes) when no buffer is in use under key.
  // Several buffers may be in use under one key (the device object's frame
  // indexes start again at 1 when the host switches its callback off and on):
  // each Release gives back the one handed out first.
  bool Release(uint64_t key);
  // Frees every free buffer; from now on a released buffer is freed instead
  // of going back to the free list, and Acquire hands out nothing. Buffers in
  // use stay valid until they are released. Freeing waits for the deliveries
  // under way (see below).
  void Retire();
  // Brackets the hand-over of an acquired buffer to the host's callback: while
  // one is under way, a retired pool frees no buffer. Capture thread.
  void BeginDelivery();
  void EndDelivery();

  size_t buffer_size() const { return buffer_size_; }
  // Buffers the pool holds, free or in use.
  size_t BufferCount() const;
  // Buffers in use.
  size_t InUseCount() const;
  // Writes every page of each buffer that has never been handed out, on the
  // calling thread: fresh buffers are zero-filled memory that the system
  // backs only when it is first written, and without this the first frames
  // of a stream take those page faults on the capture thread (several
  // milliseconds per buffer, while the stream's datagrams keep coming).
  // Contents stay zero; buffers handed out, and a retired pool, are left
  // alone. Holds mutex_ while it writes one buffer. Host thread, before the
  // stream (any time is safe).
  void Prefault();
  // Buffers that have never been handed out nor prefaulted.
  size_t FreshCountForTesting() const;

 private:
  struct Slot {
    void* buffer = nullptr;
    bool in_use = false;
    uint64_t key = 0;       // valid while in_use
    uint64_t sequence = 0;  // order of hand-out, to release the oldest of equal keys
    bool fresh = false;     // never handed out nor prefaulted: its pages may not be backed yet
  };

  // Makes kGrowBuffers more buffers; false when kMaxBuffers exist or none
  // could be allocated. mutex_ held.
  bool Grow();
  // Adds one buffer to the slots and the free list; false when out of memory.
  // mutex_ held (or construction).
  bool AddBuffer();

  const size_t buffer_size_;                    // bytes of every buffer
  mutable std::mutex mutex_;                    // guards everything below
  size_t buffer_count_ = 0;                     // slots used: buffers made
  std::array<Slot, kMaxBuffers> slots_{};       // every buffer made, in order
  // Free list: indexes into slots_, a ring taken from the front and given
  // back at the end. Fixed arrays, so neither Acquire nor Release allocates.
  std::array<uint8_t, kMaxBuffers> free_ring_{};
  size_t free_head_ = 0;
  size_t free_count_ = 0;
  uint64_t next_sequence_ = 0;
  // Frees every buffer on the free list; mutex_ held.
  void FreeFreeBuffers();

  size_t freed_ = 0;        // buffers freed by a retired pool
  bool retired_ = false;    // Retire was called
  int deliveries_ = 0;      // BeginDelivery calls not yet ended
};

}  // namespace Kelvo
