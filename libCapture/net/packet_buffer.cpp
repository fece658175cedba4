/*
 * Pairs a mutex-guarded overwriting ring with a semaphore that is posted once per push, so the
 * consumer sleeps without holding the lock the producer needs.
 */
#include "libCapture/net/packet_buffer.h"

#include <algorithm>

#include "api/kelvo_errors.h"

namespace Kelvo {

PacketBuffer::PacketBuffer(int capacity) : ring_(static_cast<uint32_t>(capacity)) {}

PacketBuffer::~PacketBuffer() = default;

void PacketBuffer::Push(Buffer& packet) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.push_back(std::move(packet));
    ++pushed_;
  }
  semaphore_.Post();
}

int PacketBuffer::Pop(Buffer& out, int timeoutMs) {
  if (semaphore_.Wait(timeoutMs) != ThreadSemaphore::kWaitSignaled) return ERRCODE_TIMEOUT;
  std::lock_guard<std::mutex> lock(mutex_);
  // Capacity 2 and three pushes give three semaphore counts but two entries, so the third Pop ends
  // here with popped_ unchanged.
  if (ring_.empty()) return ERRCODE_FAILED;
  ++popped_;
  out = std::move(ring_.front());
  ring_.pop_front();
  return 0;
}

bool PacketBuffer::Empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ring_.empty();
}

bool PacketBuffer::HasRoom() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int32_t c = static_cast<int32_t>(ring_.capacity());
  // Unsigned, so wrapped counters still subtract correctly: pushed_ 1 and popped_ 0xFFFFFFFF give
  // c - 2.
  const int32_t free_places = static_cast<int32_t>(static_cast<uint32_t>(c) + popped_ - pushed_);
  return free_places > std::min<int32_t>(1024, c / 2);
}

uint32_t PacketBuffer::Pending() {
  std::lock_guard<std::mutex> lock(mutex_);
  return pushed_ - popped_;
}

}  // namespace Kelvo
