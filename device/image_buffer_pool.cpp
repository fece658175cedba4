#include "device/image_buffer_pool.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace Kelvo {

ImageBufferPool::ImageBufferPool(size_t bufferSize) : buffer_size_(bufferSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < kInitialBuffers; ++i) {
    if (!AddBuffer()) break;
  }
}

ImageBufferPool::~ImageBufferPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < buffer_count_; ++i) {
    std::free(slots_[i].buffer);
    slots_[i] = Slot{};
  }
  buffer_count_ = 0;
  free_count_ = 0;
}

void* ImageBufferPool::Acquire(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (retired_) return nullptr;
  if (free_count_ == 0 && !Grow()) return nullptr;
  const uint8_t index = free_ring_[free_head_];
  free_head_ = (free_head_ + 1) % kMaxBuffers;
  --free_count_;
  Slot& slot = slots_[index];
  slot.in_use = true;
  slot.fresh = false;
  slot.key = key;
  slot.sequence = next_sequence_++;
  return slot.buffer;
}

bool ImageBufferPool::Release(uint64_t key) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keys repeat once the device object's frame counter starts again: a plain
  // key -> buffer map would forget the older buffer under a repeated key (lost
  // for good) and let a later Release recycle a buffer the host still reads.
  // Every buffer keeps its own record; the oldest one under key goes back.
  Slot* oldest = nullptr;
  size_t oldestIndex = 0;
  for (size_t i = 0; i < buffer_count_; ++i) {
    Slot& slot = slots_[i];
    if (!slot.in_use || slot.key != key) continue;
    if (oldest == nullptr || slot.sequence < oldest->sequence) {
      oldest = &slot;
      oldestIndex = i;
    }
  }
  // A key not in use (never handed out, or given back already) changes
  // nothing: a buffer released twice never sits on the free list twice, so it
  // is never handed out to two frames at once.
  if (oldest == nullptr) return false;
  oldest->in_use = false;
  free_ring_[(free_head_ + free_count_) % kMaxBuffers] = static_cast<uint8_t>(oldestIndex);
  ++free_count_;
  if (retired_ && deliveries_ == 0) FreeFreeBuffers();
  return true;
}

void ImageBufferPool::Retire() {
  std::lock_guard<std::mutex> lock(mutex_);
  retired_ = true;
  if (deliveries_ == 0) FreeFreeBuffers();
}

void ImageBufferPool::BeginDelivery() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++deliveries_;
}

void ImageBufferPool::EndDelivery() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--deliveries_ == 0 && retired_) FreeFreeBuffers();
}

void ImageBufferPool::FreeFreeBuffers() {
  for (; free_count_ > 0; --free_count_) {
    Slot& slot = slots_[free_ring_[free_head_]];
    free_head_ = (free_head_ + 1) % kMaxBuffers;
    std::free(slot.buffer);
    slot.buffer = nullptr;
    ++freed_;
  }
}

void ImageBufferPool::Prefault() {
  const long page = sysconf(_SC_PAGESIZE);
  const size_t stride = page > 0 ? static_cast<size_t>(page) : 4096;
  // One buffer per hold of the lock: a capture thread's Acquire waits for
  // one buffer's pages at most.
  for (size_t i = 0; i < kMaxBuffers; ++i) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (retired_ || i >= buffer_count_) return;
    Slot& slot = slots_[i];
    if (!slot.fresh || slot.in_use || slot.buffer == nullptr) continue;
    // A write, not a read: reading fresh memory maps the shared zero page,
    // and the first write would still fault. Volatile, so that the stores of
    // zeros into zero-filled memory are not left out.
    volatile uint8_t* bytes = static_cast<volatile uint8_t*>(slot.buffer);
    for (size_t offset = 0; offset < buffer_size_; offset += stride) bytes[offset] = 0;
    slot.fresh = false;
  }
}

size_t ImageBufferPool::FreshCountForTesting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t fresh = 0;
  for (size_t i = 0; i < buffer_count_; ++i) fresh += slots_[i].fresh ? 1 : 0;
  return fresh;
}

size_t ImageBufferPool::BufferCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_count_ - freed_;
}

size_t ImageBufferPool::InUseCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_count_ - freed_ - free_count_;
}

bool ImageBufferPool::Grow() {
  if (buffer_count_ >= kMaxBuffers) return false;
  size_t added = 0;
  for (size_t i = 0; i < kGrowBuffers && buffer_count_ < kMaxBuffers; ++i) {
    if (!AddBuffer()) break;
    ++added;
  }
  return added > 0;
}

bool ImageBufferPool::AddBuffer() {
  // Zero-filled: in the full-image mode only the region's rectangle of each
  // image is written, and the rest must not show old heap contents.
  void* buffer = std::calloc(1, buffer_size_ > 0 ? buffer_size_ : 1);
  if (buffer == nullptr) return false;
  const size_t index = buffer_count_++;
  slots_[index] = Slot{buffer, false, 0, 0, true};
  free_ring_[(free_head_ + free_count_) % kMaxBuffers] = static_cast<uint8_t>(index);
  ++free_count_;
  return true;
}

}  // namespace Kelvo
