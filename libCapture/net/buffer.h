// Buffer: an owning, growable, move-only byte buffer. Every datagram received
// over UDP travels in one, from the receive thread to a channel worker.
// Not thread-safe by itself.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace Kelvo {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const void* data, size_t len) { Append(data, len); }
  Buffer(Buffer&& other) noexcept
      : size_(std::exchange(other.size_, 0)), capacity_(std::exchange(other.capacity_, 0)),
        data_(std::move(other.data_)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    assert(other.IsConsistent() && "buf.IsConsistent()");
    if (this != &other) {
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      data_ = std::move(other.data_);
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() = default;

  const uint8_t* data() const { return data_.get(); }
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

  void Assign(const void* data, size_t len) {
    assert(IsConsistent() && "IsConsistent()");
    size_ = 0;
    Append(data, len);
  }

  void Append(const void* data, size_t len) {
    assert(IsConsistent() && "IsConsistent()");
    if (len == 0) return;
    const size_t needed = size_ + len;
    if (capacity_ < needed) {
      // The source may lie inside our own storage (appending part of this
      // buffer to itself): copy it before the old array is freed, or the copy
      // would read freed memory.
      const size_t new_capacity = std::max(needed, capacity_ + capacity_ / 2);
      std::unique_ptr<uint8_t[]> bigger(new uint8_t[new_capacity]);
      if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
      std::memcpy(bigger.get() + size_, data, len);
      data_ = std::move(bigger);
      capacity_ = new_capacity;
    } else {
      std::memmove(data_.get() + size_, data, len);
    }
    size_ = needed;
    assert(IsConsistent() && "IsConsistent()");
  }

  // Sets the size, growing (exactly) when needed; new bytes are unspecified.
  void SetSize(size_t n) {
    Grow(n, false);
    size_ = n;
  }

  // Makes room for n bytes. With headroom the capacity grows by at least half.
  void Grow(size_t n, bool headroom) {
    assert(IsConsistent() && "IsConsistent()");
    if (capacity_ >= n) return;
    const size_t new_capacity = headroom ? std::max(n, capacity_ + capacity_ / 2) : n;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[new_capacity]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = new_capacity;
    assert(IsConsistent() && "IsConsistent()");
  }

  bool IsConsistent() const { return (data_ != nullptr || capacity_ == 0) && capacity_ >= size_; }

 private:
  size_t size_ = 0;
  size_t capacity_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

}  // namespace Kelvo
