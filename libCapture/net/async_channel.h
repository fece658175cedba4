// AsyncChannel: takes a device's datagrams from its transport on the socket
// server's receive thread, queues them, and hands them one by one to a
// MediaChannel on a worker thread of its own. Datagrams arrive and are
// queued a batch at a time (all the device's datagrams of one receive call):
// one lock and at most one wake-up of the worker per batch, none while the
// worker is awake; the worker hands out everything queued before it waits
// again. A worker that ran dry in a busy stream first naps up to
// kBusyNapUs, woken early only by a large gathered batch (or, with a notify
// callback, by as many datagrams as its period), so that on a
// stream of small receive calls it wakes about once per nap instead of once
// per call. On a typed channel (EnableRetransQueue) retransmitted datagrams
// have a queue of their own that is served first. With a notify callback (SetPacketNotify) the worker calls
// it after every N deliveries and drives the idle cycle: on a silent stream
// it alternates a retransmission check plus a callback with a stream-idle
// notice.
//
// Threads: OnPacketRead runs on the socket server's receive thread; Run, the
// sink and the notify callback on the worker; the rest on host threads (or,
// for Drain, the UDP capture session's event thread, at a trigger end).
// Start with BaseThread::Start(0), stop with BaseThread::Stop before
// destroying the channel.
// Locks: notify_mutex_ guards the notify callback while it is copied or
// replaced, and the delivery count while it is compared with the threshold
// and reduced or reset by SetPacketNotify. No channel lock is held while the
// sink or the callback runs, so a callback may take locks a host thread holds
// while it calls SetPacketNotify. The queues' own lock is held only while a
// batch is handed over or taken, never while the sink or a callback runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>

#include "libCapture/net/datagram.h"
#include "libCapture/net/datagram_queue.h"
#include "libCapture/net/media_channel.h"
#include "utility/base_thread.h"
#include "utility/sigslot.h"

namespace Kelvo {

class UdpTransport;

class AsyncChannel : public sigslot::has_slots<>, public BaseThread {
 public:
  static constexpr int kRetransQueueCapacity = 1024;
  static constexpr uint16_t kDefaultPopTimeoutMs = 100;
  static constexpr uint16_t kMinPopTimeoutMs = 10;
  // Longest single wait of the worker, so that a stop is noticed soon even
  // when the adapted pop timeout is long.
  static constexpr int kMaxWaitSliceMs = 100;
  // The worker's nap after handing out datagrams, before it waits to be
  // woken by the next batch.
  static constexpr int kBusyNapUs = 1000;
  // Position of the type byte of a typed datagram, counted from its end.
  static constexpr size_t kTypeByteFromEnd = 5;

  // sink: not owned, must outlive the channel; capacity: normal queue size
  // (the sessions use 8192).
  AsyncChannel(MediaChannel* sink, int capacity);
  // Stops the worker if the owner has not.
  ~AsyncChannel() override;

  // Connects OnPacketsRead to the transport's DatagramsArrived. Host thread.
  void ConnectTransport(UdpTransport* transport);

  // Copies each datagram into the normal queue (typed channel: by its type
  // byte 0 normal, 1 retransmission; anything else, or a datagram too short
  // to hold the byte, is dropped) and hands the batch to the worker.
  // Dropped while a Drain runs. Never blocks.
  // Runs on: the socket server's receive thread.
  void OnPacketsRead(const Datagram* datagrams, size_t count);
  // The same for one datagram.
  void OnPacketRead(const char* data, size_t len);

  // Queues a datagram on the normal queue (the Buffer is left empty). The
  // datagram's producer, like OnPacketsRead: never from two threads at once.
  void PushPacket(Buffer& packet);

  // on != 0: datagrams are typed and the retransmission queue is served
  // first. Set before the device's datagrams flow.
  void EnableRetransQueue(int on);

  // callback runs on the worker after every everyN deliveries and in the idle
  // cycle; the counter restarts at 0. While it is set, everyN queued
  // datagrams end the worker's nap. Safe while the worker runs; once it
  // returns the old callback no longer runs.
  void SetPacketNotify(int everyN, std::function<void()> callback);

  // Drops incoming datagrams and waits (2 ms steps) until the normal queue is
  // empty or ms have passed. Blocks the caller up to about ms.
  void Drain(int ms);

  // Normal datagrams queued so far (on a typed channel, those of type 0):
  // every one is handed to the sink or, dropped by overflow, counted to it
  // (MediaChannel::OnNormalsDropped), in the order they were queued. Once a
  // batch's OnPacketsRead has returned, its datagrams are counted. Any thread.
  uint64_t NormalsQueued() const { return queue_.NormalsPublished(); }

  // The worker's current wait on the normal queue.
  int PopTimeoutMsForTesting() const { return pop_timeout_ms_.load(); }
  // Pool buffers not in use, and all of them.
  size_t FreeBuffersForTesting() { return queue_.FreeBuffersForTesting(); }
  size_t PoolSizeForTesting() const { return queue_.PoolSizeForTesting(); }

 protected:
  bool OnStart() override;
  int Run() override;
  void RequestStop() override;
  void OnExit() override;

 private:
  // One pass of the worker loop.
  void RunOnce();
  // Waits for a datagram for up to the pop timeout, in slices that watch the
  // stop flag: true when one is queued, false on a timeout or a stop.
  bool WaitForDatagrams(bool* timedOut);
  void Deliver(Buffer& packet);
  // One pass of the idle cycle; the queue was found empty once
  // normalsQueued normal datagrams had been queued.
  void IdlePass(uint64_t normalsQueued);
  // Bookkeeping after each delivery. Runs on: the worker.
  void OnDelivered();
  bool HasNotifyCallback();
  // A copy of the current notify callback (null: none), taken under notify_mutex_.
  std::shared_ptr<const std::function<void()>> NotifyCallback();

  std::atomic<bool> stop_{false};
  std::atomic<bool> retrans_enabled_{false};
  std::atomic<bool> paused_{false};
  DatagramQueue queue_;                     // normal and retransmission queues
  MediaChannel* sink_;                      // not owned
  int idle_state_ = 0;                      // 0, 1 or 2; worker only
  bool delivered_since_wait_ = false;       // worker only
  uint32_t lost_pops_ = 0;                  // overflow drops still to count as idle passes; worker only
  std::atomic<uint32_t> notify_threshold_{0xFFFFFFFFu};
  std::atomic<uint32_t> notify_counter_{0};
  std::mutex notify_mutex_;                 // guards notify_callback_ (the pointer) and the count's compare-and-subtract
  std::shared_ptr<const std::function<void()>> notify_callback_;  // null: none
  uint16_t interval_count_ = 0;             // worker only
  std::atomic<uint16_t> pop_timeout_ms_{kDefaultPopTimeoutMs};
  int64_t last_measurement_ms_ = 0;         // osal_Time_NowMs; 0 = none yet; worker only
};

}  // namespace Kelvo
