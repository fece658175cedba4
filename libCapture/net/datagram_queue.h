// DatagramQueue: a channel's two datagram queues (normal and retransmitted)
// over one fixed pool of buffers, between one producer (a socket server's
// receive thread) and one consumer (the channel's worker).
//
// The producer copies each datagram into a pool buffer (Stage) and hands a
// whole batch over with one lock (Publish); it wakes the consumer only when
// the consumer waits, once per batch. A consumer that has just run out of
// datagrams in a busy stream naps briefly instead (Nap): the producer leaves
// it asleep until a larger batch has gathered, so the two threads take turns
// once per gathered batch rather than once per receive call. The consumer
// takes up to kTakeLimit datagrams per lock and hands them out one at a time
// (Next), retransmitted ones first; a buffer goes back to the pool when the
// consumer asks for the next one. Nothing is allocated per datagram: a pool
// buffer gets its storage the first time it is used (kBufferBytes, or the
// datagram's size when larger) and keeps kBufferBytes of it; storage above
// that goes back when the buffer returns to the pool, so a burst of long
// datagrams leaves nothing behind once it is handed out.
//
// Each queue holds at most its capacity in datagrams and its capacity times
// kBufferBytes in bytes; a batch that overfills it drops the oldest queued
// datagrams (never refusing the new ones). The pool holds both
// capacities plus what the producer may stage and the consumer may hold, so a
// free buffer is always there for the next datagram.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "libCapture/net/buffer.h"

namespace Kelvo {

class DatagramQueue {
 public:
  enum Lane : int { kNormal = 0, kRetrans = 1 };
  enum WaitResult : int { kQueued, kTimedOut, kWoken };

  // Datagrams staged before the producer publishes on its own.
  static constexpr size_t kMaxStaged = 64;
  // Datagrams the consumer takes per lock.
  static constexpr size_t kTakeLimit = 256;
  // Storage a pool buffer gets at its first use (a full Ethernet datagram).
  static constexpr size_t kBufferBytes = 2048;
  // Queued datagrams that end a consumer's nap early (or half the normal
  // queue's capacity, when that is less).
  static constexpr size_t kNapWakeCount = 256;

  // Capacities > 0: the most datagrams each queue holds.
  DatagramQueue(uint32_t normalCapacity, uint32_t retransCapacity);
  ~DatagramQueue();
  DatagramQueue(const DatagramQueue&) = delete;
  DatagramQueue& operator=(const DatagramQueue&) = delete;

  // ---- producer (one thread at a time) ----
  // Copies len bytes into a pool buffer staged for `lane`; publishes by itself
  // when kMaxStaged are staged. Never blocks on the consumer.
  void Stage(Lane lane, const void* data, size_t len);
  // Hands the staged datagrams over (one lock), dropping the oldest queued
  // ones beyond a queue's capacity; wakes the consumer if it waits.
  void Publish();

  // ---- consumer (one thread at a time) ----
  // The next datagram to hand out, retransmitted ones before normal ones, or
  // null when none is queued. Never blocks. The buffer stays the consumer's
  // until the next call, which gives it back to the pool (whatever the
  // consumer left in it; a buffer whose storage was taken gets new storage
  // at its next use).
  Buffer* Next();
  // Waits up to timeoutMs for a datagram to be queued. kQueued when one is,
  // kWoken after Wake(), kTimedOut otherwise.
  WaitResult Wait(int timeoutMs);
  // Sleeps up to timeoutUs while fewer than the nap's wake count are queued
  // (Wake() ends it too); returns as Wait does.
  WaitResult Nap(int timeoutUs);
  // Ends the consumer's current (or next) Wait early. Any thread.
  void Wake();
  // From now on a nap ends once `count` datagrams are queued, when that is
  // fewer than the queue's own wake count (0: the queue's own again). Any
  // thread.
  void LimitNapWakeCount(size_t count);
  // Normal datagrams dropped by overflow that Next has learnt of since the
  // last call (Next learns of them when it looks at the queue).
  uint32_t TakeDropped();
  // The same drops, each counted once and in arrival order: the normal
  // datagrams dropped after every normal one that Next has handed out so far
  // and before every normal one it hands out from now on. Call after each
  // Next; Next keeps back drops that came after normal datagrams it took but
  // has not handed out yet.
  uint32_t TakeDroppedAhead() { return std::exchange(drops_ahead_, 0u); }

  // ---- any thread ----
  // True when no normal datagram is queued or taken and not yet handed out.
  bool NormalEmpty();
  // Normal datagrams published so far: each is handed out by Next or
  // dropped by overflow (TakeDroppedAhead), in publication order.
  uint64_t NormalsPublished() const { return normals_published_.load(std::memory_order_acquire); }
  // Bytes of storage the buffers in the pool's free list keep.
  size_t FreeStorageBytesForTesting();
  // Buffers in the pool's free list (all of them once everything handed out
  // was given back and nothing is staged). Call while no datagram is staged.
  size_t FreeBuffersForTesting();
  size_t PoolSizeForTesting() const { return pool_size_; }
  // The consumer is in a Nap.
  bool NappingForTesting();

 private:
  // A fixed ring of buffer pointers: room for capacity + 1 so that a push
  // may overfill it by one before the oldest is dropped. Counts the bytes
  // of the datagrams it holds.
  class Ring {
   public:
    explicit Ring(uint32_t capacity);
    void PushBack(Buffer* b);
    Buffer* PopFront();
    size_t size() const { return size_; }
    size_t bytes() const { return bytes_; }
    // More datagrams or bytes than the ring may hold (the bytes of one
    // datagram always fit).
    bool Overfull() const { return size_ > capacity_ || (size_ > 1 && bytes_ > byte_capacity_); }

   private:
    std::unique_ptr<Buffer*[]> slots_;
    uint32_t capacity_;
    size_t byte_capacity_;
    size_t head_ = 0;
    size_t size_ = 0;
    size_t bytes_ = 0;
  };

  // Gives a buffer's storage above kBufferBytes back before it returns to
  // the pool.
  static void Trim(Buffer* b);

  struct Staged {
    Buffer* buffer;
    Lane lane;
  };

  // Consumer: gives the handed-out buffers back and takes what is queued
  // (retransmitted first, at most kTakeLimit; only those with retransOnly).
  void Take(bool retransOnly);
  // Producer, mutex_ held: tops the stash up from the free list.
  void RefillStashLocked();

  // Datagrams queued (both queues), mutex_ held.
  size_t QueuedLocked() const { return lanes_[kNormal].size() + lanes_[kRetrans].size(); }
  // Ends the consumer's wait or nap, mutex_ held: true when it must be notified.
  bool TakeWakeLocked();
  // What a wait or nap that ends now returns (a Wake() is used up), mutex_ held.
  WaitResult EndWaitLocked();

  const size_t pool_size_;
  const size_t own_nap_wake_count_;
  size_t nap_wake_count_;            // guarded by mutex_
  std::unique_ptr<Buffer[]> pool_;

  std::mutex mutex_;
  std::condition_variable ready_;
  Ring lanes_[2];                    // queued datagrams; guarded by mutex_
  std::vector<Buffer*> free_;        // guarded by mutex_
  uint32_t dropped_ = 0;             // normal datagrams dropped; guarded by mutex_
  bool waiting_ = false;             // the consumer waits on ready_; guarded by mutex_
  bool napping_ = false;             // the consumer naps on ready_; guarded by mutex_
  bool wake_ = false;                // Wake() was called; guarded by mutex_

  std::atomic<size_t> retrans_queued_{0};  // retransmitted datagrams queued (a hint for Next)
  std::atomic<size_t> normal_in_hand_{0};  // normal datagrams taken, not yet handed out
  std::atomic<uint64_t> normals_published_{0};  // written under mutex_

  // Producer only.
  std::vector<Buffer*> stash_;       // free buffers the producer fills next
  Staged staged_[kMaxStaged];
  size_t staged_count_ = 0;

  // Consumer only.
  std::vector<Buffer*> held_[2];     // taken, not yet handed out, per lane
  size_t held_pos_[2] = {0, 0};      // next to hand out, per lane
  std::vector<Buffer*> done_;        // handed out, to go back to the pool
  Buffer* current_ = nullptr;        // returned by the last Next
  uint32_t dropped_seen_ = 0;        // drops taken over from dropped_ by Take
  uint32_t drops_ahead_ = 0;         // drops to report before the next normal one handed out
  uint32_t drops_behind_held_ = 0;   // drops that came after the normal ones held
};

}  // namespace Kelvo
