// Fuzzes a device's datagram channel from the receive thread's side to its
// sink: batches typed by their type byte (normal, retransmitted, unknown
// types and datagrams too short for the byte dropped) or untyped, single
// datagrams and pushed buffers, queues that overflow while the worker is
// stopped, a sink that takes a datagram's storage (the buffer then gets new
// storage at its next use), the worker's nap and its stop, and the idle
// passes that stand for overflow drops.
// Deterministic: datagrams are queued while the worker is stopped; a run
// starts it, waits until the sink has everything the queues kept (and, with
// a notify callback, one idle pass per dropped normal datagram), and stops it.
// Checked: the sink gets the newest retransmitted datagrams the queue holds,
// then the newest normal ones, each exactly as sent; nothing of an unknown
// type or too short; idle passes only with a callback; the pool whole again
// once the worker has found the queue empty.
// Input: byte 0 normal capacity (1..32), byte 1 options (bit 0 typed, bit 1
// notify callback, bit 2 the sink takes the storage of every other
// datagram), then operations:
//   0x00-0x7F  a datagram into the pending batch: (op & 3) 0 normal, 1
//              retransmitted, 2 an unknown type byte, 3 shorter than the type
//              byte's place (1..4 bytes); 9 + 67 x ((op >> 2) & 31) bytes
//   0x80-0x9F  the pending batch arrives as one receive call
//   0xA0-0xAF  the pending batch arrives one datagram per call
//   0xB0-0xBF  a normal datagram is pushed as a buffer
//   0xC0-0xFF  a run of the worker (at most 4 per input)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "libCapture/net/async_channel.h"
#include "libCapture/net/datagram_queue.h"
#include "utility/logger.h"

namespace {

using namespace Kelvo;

using kelvo_fuzz::Fail;

// One datagram the fuzz thread sent; its bytes follow from these three.
struct Sent {
  uint32_t seq;
  int kind;  // 0 normal, 1 retransmitted, 2 an unknown type byte, 3 too short for the byte
  size_t len;
  size_t size() const { return kind == 3 ? 1 + seq % 4 : len; }
};

// Byte i of datagram seq is seq x 13 + i x 7 (mod 256), but for the sequence
// number in its first 4 bytes and the type byte; bytes are copied from a
// table of i x 7 starting where it gives seq x 13 (7 x 183 = 1 mod 256).
constexpr size_t kMaxDatagramBytes = 9 + 67 * 31;
const uint8_t* Pattern(uint32_t seq) {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(256 + kMaxDatagramBytes);
    for (size_t k = 0; k < t.size(); ++k) t[k] = static_cast<uint8_t>(k * 7);
    return t;
  }();
  return table.data() + ((seq * 13u * 183u) & 0xFF);
}

// Writes datagram d's bytes (d.size() of them) to out.
void Fill(const Sent& d, uint8_t* out) {
  if (d.kind == 3) {
    std::memset(out, static_cast<uint8_t>(d.seq), d.size());
    return;
  }
  std::memcpy(out, Pattern(d.seq), d.len);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<uint8_t>(d.seq >> (8 * b));
  out[d.len - AsyncChannel::kTypeByteFromEnd] = static_cast<uint8_t>(d.kind == 2 ? 2 + d.seq % 254 : d.kind);
}

// Records what the worker hands over, all bytes in one block; tells the fuzz
// thread when a run has delivered what it expects.
class Sink : public MediaChannel {
 public:
  explicit Sink(bool takeStorage) : take_storage_(takeStorage) {}

  int OnPacket(Buffer& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_.insert(bytes_.end(), packet.data(), packet.data() + packet.size());
    sizes_.push_back(packet.size());
    // Keeps the storage of every other datagram, as a sink that swaps
    // buffers would; the queue must give that pool buffer new storage.
    if (take_storage_ && (sizes_.size() & 1)) kept_ = std::move(packet);
    NotifyIfDoneLocked();
    return 0;
  }
  int CheckRetransmission() override { return Idle(); }
  int NotifyStreamIdle() override { return Idle(); }

  // Waits until `datagrams` were delivered and `idlePasses` idle passes ran.
  bool WaitFor(size_t datagrams, uint32_t idlePasses) {
    std::unique_lock<std::mutex> lock(mutex_);
    want_datagrams_ = datagrams;
    want_idle_passes_ = idlePasses;
    const bool done = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return DoneLocked(); });
    want_datagrams_ = 0;
    want_idle_passes_ = 0;
    return done;
  }
  // Whether exactly `expected` was delivered since the last call, in order.
  bool TakeDeliveredIs(const std::vector<Sent>& expected) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool same = sizes_.size() == expected.size();
    size_t at = 0;
    for (size_t i = 0; same && i < expected.size(); at += sizes_[i++]) {
      const Sent& d = expected[i];
      if (sizes_[i] != d.size()) {
        same = false;
        break;
      }
      uint8_t want[kMaxDatagramBytes];
      Fill(d, want);
      same = std::memcmp(bytes_.data() + at, want, d.size()) == 0;
    }
    bytes_.clear();
    sizes_.clear();
    return same;
  }
  uint32_t IdlePasses() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_passes_;
  }

 private:
  int Idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++idle_passes_;
    NotifyIfDoneLocked();
    return 0;
  }
  bool DoneLocked() const { return sizes_.size() >= want_datagrams_ && idle_passes_ >= want_idle_passes_; }
  // Wakes the fuzz thread only once what it waits for is there: a wake-up
  // per datagram would cost more than the delivery.
  void NotifyIfDoneLocked() {
    if (DoneLocked()) changed_.notify_all();
  }

  const bool take_storage_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> bytes_;  // every delivered datagram, one after another
  std::vector<size_t> sizes_;   // their sizes
  Buffer kept_;
  uint32_t idle_passes_ = 0;
  size_t want_datagrams_ = 0;      // what WaitFor waits for
  uint32_t want_idle_passes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Drune::utilSystem::Logger::setLogLevel(static_cast<Drune::utilSystem::LogLevel>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t capacity = data[0] % 32 + 1;
  const bool typed = (data[1] & 1) != 0;
  const bool notify = (data[1] & 2) != 0;
  Sink sink((data[1] & 4) != 0);
  AsyncChannel channel(&sink, static_cast<int>(capacity));
  channel.EnableRetransQueue(typed);
  // A callback only for the idle cycle: the count of deliveries never reaches it.
  if (notify) channel.SetPacketNotify(1 << 30, [] {});

  std::vector<Sent> pending;            // the batch being put together
  std::vector<Sent> queued[2];          // what the queues took since the last run: normal, retransmitted
  std::vector<std::unique_ptr<uint8_t[]>> storage;  // the bytes of the batch that arrives
  std::vector<Datagram> batch;
  uint32_t seq = 0;
  int runs = 0;
  const auto accept = [&](const Sent& d, bool typedPath) {
    // What the channel must keep of one arriving datagram.
    if (!typedPath) {
      queued[0].push_back(d);
    } else if (d.size() >= AsyncChannel::kTypeByteFromEnd && d.kind <= 1) {
      queued[d.kind].push_back(d);
    }
  };
  const auto run = [&] {
    // Each queue keeps its newest datagrams within its capacity in datagrams
    // and in bytes (kBufferBytes a datagram), the newest one always; the
    // worker hands out the retransmitted ones first.
    const size_t caps[2] = {capacity, static_cast<size_t>(AsyncChannel::kRetransQueueCapacity)};
    std::vector<Sent> expected;
    uint32_t dropped = 0;
    for (int lane : {1, 0}) {
      const std::vector<Sent>& q = queued[lane];
      const size_t byteCap = caps[lane] * Kelvo::DatagramQueue::kBufferBytes;
      size_t first = 0, bytes = 0;
      for (size_t i = 0; i < q.size(); ++i) {
        bytes += q[i].size();
        while (i + 1 - first > caps[lane] || (i > first && bytes > byteCap)) bytes -= q[first++].size();
      }
      expected.insert(expected.end(), q.begin() + static_cast<std::ptrdiff_t>(first), q.end());
      if (lane == 0) dropped = static_cast<uint32_t>(first);
    }
    queued[0].clear();
    queued[1].clear();
    if (expected.empty() && dropped == 0) return;
    const uint32_t idleBefore = sink.IdlePasses();
    if (!channel.Start(0)) Fail("worker did not start");
    const bool done = sink.WaitFor(expected.size(), idleBefore + (notify ? dropped : 0));
    channel.Stop();
    if (!done) Fail("worker did not deliver the queued datagrams");
    if (!sink.TakeDeliveredIs(expected)) Fail("delivered datagrams differ from what the queues kept");
    if (!notify && sink.IdlePasses() != 0) Fail("idle pass without a notify callback");
    // An idle pass comes after the worker found the queue empty, when it has
    // given every buffer back (without one, the worker may have been stopped
    // before it looked again).
    if (notify && dropped > 0 && channel.FreeBuffersForTesting() != channel.PoolSizeForTesting()) {
      Fail("pool buffers not given back");
    }
  };

  for (size_t pos = 2; pos < size;) {
    const uint8_t op = data[pos++];
    if (op < 0x80) {
      pending.push_back(Sent{seq++, op & 3, 9 + 67 * static_cast<size_t>((op >> 2) & 31)});
    } else if (op < 0xB0) {
      // Each datagram in exact-size storage of its own, so that a read past
      // its end shows.
      storage.clear();
      batch.clear();
      for (const Sent& d : pending) {
        storage.emplace_back(new uint8_t[d.size()]);
        Fill(d, storage.back().get());
        batch.push_back(Datagram{reinterpret_cast<const char*>(storage.back().get()), d.size()});
      }
      if (op < 0xA0) {
        channel.OnPacketsRead(batch.data(), batch.size());
      } else {
        for (const Datagram& d : batch) channel.OnPacketRead(d.data, d.len);
      }
      for (const Sent& d : pending) accept(d, typed);
      pending.clear();
    } else if (op < 0xC0) {
      const Sent d{seq++, 0, 9 + 67 * static_cast<size_t>(op & 15)};
      uint8_t bytes[kMaxDatagramBytes];
      Fill(d, bytes);
      Buffer packet(bytes, d.size());
      channel.PushPacket(packet);
      if (!packet.empty()) Fail("pushed buffer not left empty");
      accept(d, false);
    } else if (++runs <= 4) {
      run();
    }
  }
  run();
  return 0;
}
