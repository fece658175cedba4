// Fuzzes the datagram queue between a socket server's receive thread and a
// channel's worker: staged batches on the two lanes, publishing, the
// consumer's takes, retransmitted datagrams overtaking normal ones already
// taken, overflow drops, the buffers' way back to the pool, and the
// consumer's nap and wait ended by a batch or by Wake. The fuzz thread plays
// both sides; a nap or wait runs on a second thread while the fuzz thread
// publishes, and only then.
// Every datagram carries its lane and sequence number and a pattern of both,
// so that a datagram handed out twice, out of order, from a reused buffer or
// cut short shows. Checked: per-lane order, retransmitted first, drops only
// beyond a queue's capacity and every drop counted (and told in its place
// among the normal datagrams handed out), the whole pool back once
// the queue is empty, a nap woken exactly when the wake count has gathered.
// Input: byte 0 normal capacity (1..64), byte 1 retransmission capacity
// (1..16), then operations:
//   0x00-0x7F  stage a datagram on lane (op & 1) of 8 + 37 x ((op >> 1) & 63)
//              bytes (above the buffers' first size at the top)
//   0x80-0x9F  publish
//   0xA0-0xBF  (op & 31) + 1 calls of Next
//   0xC0-0xCF  Next until the queue is empty, then the accounting
//   0xD0-0xDF  Wake, then Wait(0)
//   0xE0-0xEF  empty the queue, then a nap (op bit 3 clear) or a wait (set)
//              on a second thread while (op & 7) x 8 + 1 datagrams of lane
//              ([next byte] & 1) are published, with the nap's wake count
//              limited to 8 ([next byte] bit 1); Wake ends a nap they did
//              not end
//   0xF0-0xFF  TakeDropped
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "libCapture/net/datagram_queue.h"

namespace {

using Kelvo::Buffer;
using Kelvo::DatagramQueue;

using kelvo_fuzz::Fail;

uint8_t PatternByte(uint32_t seq, int lane, size_t i) { return static_cast<uint8_t>(seq * 31 + lane * 101 + i * 7); }

// What the fuzz thread has put in and taken out, per lane.
struct Lane {
  std::vector<size_t> lengths;  // by sequence number: every datagram staged
  uint32_t published = 0;       // sequence numbers below this are published
  int64_t lastOut = -1;         // last sequence number handed out
  uint32_t out = 0;             // handed out
  uint32_t periodPublished = 0; // published since the queue was last found empty
  size_t periodBytes = 0;       // their bytes
};

class Fuzz {
 public:
  Fuzz(uint32_t normalCapacity, uint32_t retransCapacity)
      : queue_(normalCapacity, retransCapacity), capacity_{normalCapacity, retransCapacity} {}

  void Stage(int lane, size_t len) {
    Lane& l = lanes_[lane];
    const uint32_t seq = static_cast<uint32_t>(l.lengths.size());
    std::vector<uint8_t> bytes(len);
    for (size_t i = 0; i < len; ++i) bytes[i] = PatternByte(seq, lane, i);
    std::memcpy(bytes.data(), &seq, sizeof(seq));
    bytes[4] = static_cast<uint8_t>(lane);
    queue_.Stage(static_cast<DatagramQueue::Lane>(lane), bytes.data(), len);
    l.lengths.push_back(len);
    if (++staged_ == DatagramQueue::kMaxStaged) MarkPublished();  // published by itself
  }

  void Publish() {
    queue_.Publish();
    MarkPublished();
  }

  // One Next; false when the queue was empty.
  bool Next() {
    Buffer* b = queue_.Next();
    normalsPassed_ += queue_.TakeDroppedAhead();
    if (b == nullptr) {
      Emptied();
      return false;
    }
    if (b->size() < 8) Fail("datagram shorter than any staged");
    uint32_t seq = 0;
    std::memcpy(&seq, b->data(), sizeof(seq));
    const int lane = b->data()[4];
    if (lane != 0 && lane != 1) Fail("lane tag overwritten");
    Lane& l = lanes_[lane];
    if (seq >= l.published) Fail("datagram handed out before it was published");
    if (static_cast<int64_t>(seq) <= l.lastOut) Fail("datagram handed out twice or out of order");
    if (b->size() != l.lengths[seq]) Fail("datagram length changed");
    for (size_t i = 8; i < b->size(); ++i) {
      if (b->data()[i] != PatternByte(seq, lane, i)) Fail("datagram bytes changed");
    }
    if (lane == DatagramQueue::kNormal) {
      // The drops told so far are exactly those ahead of this datagram.
      if (seq != normalsPassed_) Fail("normal datagram's drops ahead of it miscounted");
      ++normalsPassed_;
      // Retransmitted datagrams overtake: none published may still wait (the
      // newest published one can never have been dropped).
      const Lane& r = lanes_[DatagramQueue::kRetrans];
      if (r.published > 0 && r.lastOut != static_cast<int64_t>(r.published) - 1) {
        Fail("normal datagram handed out while a retransmitted one waits");
      }
    }
    l.lastOut = seq;
    ++l.out;
    return true;
  }

  void Drain() {
    for (int guard = 0; Next(); ++guard) {
      if (guard > 100000) Fail("queue never empties");
    }
  }

  void TakeDropped() { dropped_ += queue_.TakeDropped(); }

  void WakeThenWait() {
    queue_.Wake();
    if (queue_.Wait(0) == DatagramQueue::kTimedOut) Fail("Wait after Wake timed out");
  }

  // Empties the queue, then lets a second thread nap (or wait) while `count`
  // datagrams of `lane` are published, the nap's wake count limited to
  // `limit` (0: not).
  void NapWhilePublishing(bool wait, int lane, size_t count, size_t limit) {
    Publish();
    Drain();  // ends with Wait(0), which uses up a Wake left over
    const size_t queued = std::min<size_t>(count, capacity_[lane]);
    size_t wakeCount = std::clamp<size_t>(capacity_[0] / 2, 1, DatagramQueue::kNapWakeCount);
    if (limit > 0) wakeCount = std::min(wakeCount, limit);
    queue_.LimitNapWakeCount(limit);
    const bool endsByItself = wait || queued >= wakeCount;
    std::atomic<bool> entered{false};
    auto consumer = std::async(std::launch::async, [&] {
      entered = true;
      // Long enough never to end by itself within a run.
      return wait ? queue_.Wait(60000) : queue_.Nap(60000000);
    });
    // A nap shows in NappingForTesting; a wait cannot be seen: it is woken
    // whether it began before the batch or finds the batch at its start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered || (!wait && !queue_.NappingForTesting())) {
      if (std::chrono::steady_clock::now() > deadline) Fail("consumer never began its nap");
      std::this_thread::yield();
    }
    for (size_t i = 0; i < count; ++i) Stage(lane, 8);
    Publish();
    if (!endsByItself) {
      if (consumer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        Fail("nap ended by a batch below the wake count");
      }
      if (!queue_.NappingForTesting()) Fail("nap no longer napping after a small batch");
      queue_.Wake();
    }
    if (consumer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) Fail("nap or wait not ended");
    if (consumer.get() != DatagramQueue::kQueued) Fail("nap or wait ended without the queued batch");
    queue_.LimitNapWakeCount(0);
  }

 private:
  void MarkPublished() {
    for (Lane& l : lanes_) {
      const uint32_t staged = static_cast<uint32_t>(l.lengths.size());
      for (uint32_t seq = l.published; seq < staged; ++seq) l.periodBytes += l.lengths[seq];
      l.periodPublished += staged - l.published;
      l.published = staged;
    }
    staged_ = 0;
    if (queue_.NormalsPublished() != lanes_[DatagramQueue::kNormal].published) Fail("normals published miscounted");
  }

  // What a lane was given since the queue was last empty fits both of its
  // bounds (datagrams, and bytes at kBufferBytes a datagram): nothing of it
  // may have been dropped.
  bool WithinBounds(const Lane& l, int lane) const {
    return l.periodPublished <= capacity_[lane] && l.periodBytes <= capacity_[lane] * DatagramQueue::kBufferBytes;
  }

  // The queue said it is empty: everything published was handed out or
  // dropped, drops only beyond a capacity, and the whole pool is free.
  void Emptied() {
    TakeDropped();
    const Lane& n = lanes_[DatagramQueue::kNormal];
    if (n.out + dropped_ != n.published) Fail("normal datagrams neither handed out nor counted as dropped");
    if (normalsPassed_ != n.published) Fail("normal datagrams dropped but not told ahead of the next");
    if (WithinBounds(n, 0) && dropped_ != periodDroppedBase_) Fail("drop within capacity");
    const Lane& r = lanes_[DatagramQueue::kRetrans];
    if (r.published > 0 && r.lastOut != static_cast<int64_t>(r.published) - 1) Fail("retransmitted datagram lost");
    if (WithinBounds(r, 1) && r.out - periodRetransOutBase_ != r.periodPublished) {
      Fail("retransmitted datagram dropped within capacity");
    }
    if (!queue_.NormalEmpty()) Fail("NormalEmpty false on an empty queue");
    if (staged_ == 0 && queue_.FreeBuffersForTesting() != queue_.PoolSizeForTesting()) Fail("pool buffer not given back");
    if (queue_.Wait(0) == DatagramQueue::kQueued) Fail("Wait found a datagram that Next did not");
    for (Lane& l : lanes_) {
      l.periodPublished = 0;
      l.periodBytes = 0;
    }
    periodDroppedBase_ = dropped_;
    periodRetransOutBase_ = r.out;
  }

  DatagramQueue queue_;
  const uint32_t capacity_[2];
  Lane lanes_[2];
  size_t staged_ = 0;          // staged since the last publish
  uint32_t dropped_ = 0;       // TakeDropped, summed
  uint32_t normalsPassed_ = 0; // normal datagrams handed out plus TakeDroppedAhead, summed
  uint32_t periodDroppedBase_ = 0;
  uint32_t periodRetransOutBase_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Fuzz fuzz(data[0] % 64 + 1, data[1] % 16 + 1);
  int naps = 0;
  for (size_t pos = 2; pos < size;) {
    const uint8_t op = data[pos++];
    if (op < 0x80) {
      fuzz.Stage(op & 1, 8 + 37 * static_cast<size_t>((op >> 1) & 63));
    } else if (op < 0xA0) {
      fuzz.Publish();
    } else if (op < 0xC0) {
      for (int i = 0; i <= (op & 31); ++i) fuzz.Next();
    } else if (op < 0xD0) {
      fuzz.Drain();
    } else if (op < 0xE0) {
      fuzz.WakeThenWait();
    } else if (op < 0xF0) {
      if (pos >= size) break;
      const uint8_t arg = data[pos++];
      // A thread per nap: a few per input keep the runs fast.
      if (++naps <= 2) {
        fuzz.NapWhilePublishing((op & 8) != 0, arg & 1, static_cast<size_t>(op & 7) * 8 + 1, (arg & 2) != 0 ? 8 : 0);
      }
    } else {
      fuzz.TakeDropped();
    }
  }
  fuzz.Publish();
  fuzz.Drain();
  return 0;
}
