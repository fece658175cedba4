// RingBuffer: a fixed-capacity ring that keeps the newest entries. A push into
// a full ring drops the oldest entry instead of refusing. Not thread-safe by
// itself (PacketBuffer puts a mutex around it).
#pragma once

#include <cassert>
#include <cstdint>
#include <memory>
#include <utility>

namespace Kelvo {

template <class T>
class RingBuffer {
 public:
  // Allocates capacity + 1 default-constructed slots once; one slot always
  // stays free so that a full ring can be told from an empty one.
  explicit RingBuffer(uint32_t capacity)
      : slots_(new T[static_cast<size_t>(capacity) + 1]),
        end_(slots_.get() + static_cast<size_t>(capacity) + 1),
        head_(slots_.get()),
        tail_(slots_.get()),
        capacity_(capacity) {
    assert(capacity > 0 && "capacity > 0");
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer() = default;

  // Moves the element into the ring. When the ring was full, the oldest entry
  // is dropped (it stays in its slot until a later push overwrites it).
  void push_back(T&& element) {
    *tail_ = std::move(element);
    tail_ = Next(tail_);
    if (tail_ == head_) head_ = Next(head_);
  }

  // The oldest entry; the ring must not be empty.
  T& front() { return *head_; }
  const T& front() const { return *head_; }

  // Forgets the oldest entry; the caller has already moved it out.
  void pop_front() {
    assert(!empty() && "!empty()");
    head_ = Next(head_);
  }

  bool empty() const { return head_ == tail_; }
  uint32_t capacity() const { return capacity_; }

 private:
  T* Next(T* p) const {
    ++p;
    return p == end_ ? slots_.get() : p;
  }

  std::unique_ptr<T[]> slots_;  // capacity + 1 slots
  T* end_;                      // one past the last slot
  T* head_;                     // the oldest entry
  T* tail_;                     // the slot the next push writes
  uint32_t capacity_;           // entries the ring holds
};

}  // namespace Kelvo
