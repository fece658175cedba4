#include "libCapture/net/datagram_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace Kelvo {

DatagramQueue::Ring::Ring(uint32_t capacity)
    : slots_(new Buffer*[static_cast<size_t>(capacity) + 1]),
      capacity_(capacity),
      byte_capacity_(static_cast<size_t>(capacity) * kBufferBytes) {}

void DatagramQueue::Ring::PushBack(Buffer* b) {
  slots_[(head_ + size_) % (static_cast<size_t>(capacity_) + 1)] = b;
  ++size_;
  bytes_ += b->size();
}

Buffer* DatagramQueue::Ring::PopFront() {
  Buffer* b = slots_[head_];
  head_ = (head_ + 1) % (static_cast<size_t>(capacity_) + 1);
  --size_;
  bytes_ -= b->size();
  return b;
}

void DatagramQueue::Trim(Buffer* b) {
  if (b->capacity() > kBufferBytes) *b = Buffer();  // the next use takes kBufferBytes again
}

// The pool: both queues full, a staged batch and a stash for the next one,
// and what the consumer may hold (a take of each lane, plus the buffer it is
// handing out).
DatagramQueue::DatagramQueue(uint32_t normalCapacity, uint32_t retransCapacity)
    : pool_size_(static_cast<size_t>(normalCapacity) + retransCapacity + 2 * kMaxStaged + 2 * kTakeLimit + 1),
      own_nap_wake_count_(std::clamp<size_t>(normalCapacity / 2, 1, kNapWakeCount)),
      nap_wake_count_(own_nap_wake_count_),
      pool_(new Buffer[pool_size_]),
      lanes_{Ring(normalCapacity), Ring(retransCapacity)} {
  free_.reserve(pool_size_);
  for (size_t i = pool_size_; i > 0; --i) free_.push_back(&pool_[i - 1]);
  stash_.reserve(kMaxStaged);
  for (auto& held : held_) held.reserve(kTakeLimit);
  done_.reserve(2 * kTakeLimit + 1);
  std::lock_guard<std::mutex> lock(mutex_);
  RefillStashLocked();
}

DatagramQueue::~DatagramQueue() = default;

void DatagramQueue::RefillStashLocked() {
  while (stash_.size() < kMaxStaged && !free_.empty()) {
    stash_.push_back(free_.back());
    free_.pop_back();
  }
}

void DatagramQueue::Stage(Lane lane, const void* data, size_t len) {
  if (stash_.empty()) {
    // Not reached while the pool is sized as above; kept so that a miscount
    // drops a datagram instead of writing into a buffer still in use.
    std::lock_guard<std::mutex> lock(mutex_);
    RefillStashLocked();
    if (stash_.empty()) return;
  }
  Buffer* b = stash_.back();
  stash_.pop_back();
  if (b->capacity() < len) b->Grow(std::max(len, kBufferBytes), false);
  b->SetSize(len);
  if (len > 0) std::memcpy(b->data(), data, len);
  staged_[staged_count_++] = Staged{b, lane};
  if (staged_count_ == kMaxStaged) Publish();
}

void DatagramQueue::Publish() {
  if (staged_count_ == 0) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t normals = 0;
    for (size_t i = 0; i < staged_count_; ++i) {
      normals += staged_[i].lane == kNormal ? 1 : 0;
      Ring& ring = lanes_[staged_[i].lane];
      ring.PushBack(staged_[i].buffer);
      while (ring.Overfull()) {
        // Full: the oldest queued datagrams make way for the newest.
        Buffer* oldest = ring.PopFront();
        Trim(oldest);
        free_.push_back(oldest);
        if (staged_[i].lane == kNormal) ++dropped_;
      }
    }
    RefillStashLocked();
    retrans_queued_.store(lanes_[kRetrans].size());
    normals_published_.store(normals_published_.load(std::memory_order_relaxed) + normals, std::memory_order_release);
    wake = TakeWakeLocked();
  }
  staged_count_ = 0;
  if (wake) ready_.notify_one();
}

void DatagramQueue::Take(bool retransOnly) {
  for (Buffer* b : done_) Trim(b);  // outside the lock: the producer does not wait for it
  std::lock_guard<std::mutex> lock(mutex_);
  for (Buffer* b : done_) free_.push_back(b);
  done_.clear();
  const uint32_t dropped = std::exchange(dropped_, 0u);
  dropped_seen_ += dropped;
  // The drops came after every normal datagram taken before. With some of
  // those still held they wait behind them; otherwise they come before the
  // normal datagrams taken now.
  if (retransOnly) {
    drops_behind_held_ += dropped;
  } else {
    drops_ahead_ += std::exchange(drops_behind_held_, 0u) + dropped;
  }
  size_t room = kTakeLimit;
  for (const Lane lane : {kRetrans, kNormal}) {
    if (lane == kNormal && retransOnly) break;
    std::vector<Buffer*>& held = held_[lane];
    if (held_pos_[lane] == held.size()) {
      held.clear();
      held_pos_[lane] = 0;
    }
    Ring& ring = lanes_[lane];
    const size_t n = std::min({room, ring.size(), held.capacity() - held.size()});
    for (size_t i = 0; i < n; ++i) held.push_back(ring.PopFront());
    room -= n;
    if (lane == kNormal) normal_in_hand_.fetch_add(n);
  }
  retrans_queued_.store(lanes_[kRetrans].size());
}

Buffer* DatagramQueue::Next() {
  if (current_ != nullptr) {
    done_.push_back(current_);
    current_ = nullptr;
  }
  const bool retransHeld = held_pos_[kRetrans] < held_[kRetrans].size();
  const bool normalHeld = held_pos_[kNormal] < held_[kNormal].size();
  if (!retransHeld && retrans_queued_.load() > 0) {
    // Retransmitted datagrams overtake the normal ones already taken.
    Take(/*retransOnly=*/normalHeld);
  } else if (!retransHeld && !normalHeld) {
    Take(/*retransOnly=*/false);
  }
  for (const Lane lane : {kRetrans, kNormal}) {
    if (held_pos_[lane] < held_[lane].size()) {
      current_ = held_[lane][held_pos_[lane]++];
      if (lane == kNormal) normal_in_hand_.fetch_sub(1);
      return current_;
    }
  }
  return nullptr;
}

bool DatagramQueue::TakeWakeLocked() {
  // A napping consumer sleeps on until enough has gathered for a batch.
  const bool wake = waiting_ || (napping_ && QueuedLocked() >= nap_wake_count_);
  if (wake) {
    waiting_ = false;
    napping_ = false;
  }
  return wake;
}

DatagramQueue::WaitResult DatagramQueue::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto queued = [this] { return QueuedLocked() > 0; };
  if (!queued() && !wake_ && timeoutMs > 0) {
    waiting_ = true;
    ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return queued() || wake_; });
    waiting_ = false;
  }
  return EndWaitLocked();
}

DatagramQueue::WaitResult DatagramQueue::EndWaitLocked() {
  if (QueuedLocked() > 0) return kQueued;
  if (wake_) {
    wake_ = false;
    return kWoken;
  }
  return kTimedOut;
}

DatagramQueue::WaitResult DatagramQueue::Nap(int timeoutUs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (QueuedLocked() < nap_wake_count_ && !wake_ && timeoutUs > 0) {
    napping_ = true;
    ready_.wait_for(lock, std::chrono::microseconds(timeoutUs), [&] { return !napping_ || wake_; });
    napping_ = false;
  }
  return EndWaitLocked();
}

void DatagramQueue::LimitNapWakeCount(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  nap_wake_count_ = count == 0 ? own_nap_wake_count_ : std::min(count, own_nap_wake_count_);
}

void DatagramQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = true;
  }
  ready_.notify_one();
}

uint32_t DatagramQueue::TakeDropped() { return std::exchange(dropped_seen_, 0u); }

bool DatagramQueue::NormalEmpty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lanes_[kNormal].size() == 0 && normal_in_hand_.load() == 0;
}

size_t DatagramQueue::FreeBuffersForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_.size() + stash_.size();
}

size_t DatagramQueue::FreeStorageBytesForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t bytes = 0;
  for (const Buffer* b : free_) bytes += b->capacity();
  return bytes;
}

bool DatagramQueue::NappingForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return napping_;
}

}  // namespace Kelvo
