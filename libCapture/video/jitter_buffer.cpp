#include "libCapture/video/jitter_buffer.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

std::atomic<int> g_max_frame_pool{30};

// Holds the jitter lock and records its owner, so that a call made from
// inside a callback raised under the lock can be recognised and refused.
class VCMJitterBuffer::Lock {
 public:
  explicit Lock(VCMJitterBuffer* buffer) : buffer_(buffer) { Relock(); }
  ~Lock() {
    if (held_) Unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Unlock() {
    buffer_->lockOwner_.store(std::thread::id(), std::memory_order_relaxed);
    buffer_->mutex_.unlock();
    held_ = false;
  }
  void Relock() {
    buffer_->mutex_.lock();
    buffer_->lockOwner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    held_ = true;
  }

 private:
  VCMJitterBuffer* buffer_;
  bool held_ = false;
};

VCMJitterBuffer::VCMJitterBuffer() {
  handedOut_.reserve(64);
  freeFrames_.reserve(64);
  for (int i = 0; i < g_initial_frame_pool; ++i) freeFrames_.push_back(MakeFrame());
}

VCMJitterBuffer::~VCMJitterBuffer() {
  Stop();
  Lock lock(this);
  for (FrameList* list : {&decodableList_, &incomingList_, &holdOnList_}) {
    for (auto& entry : *list) DeleteFrame(entry.second);
  }
  for (VCMFrameBuffer* frame : freeFrames_) DeleteFrame(frame);
  for (VCMFrameBuffer* frame : handedOut_) DeleteFrame(frame);
}

VCMFrameBuffer* VCMJitterBuffer::MakeFrame() {
  ++framesAlive_;
  return new VCMFrameBuffer(&geometry_, 0, frameBytes_);
}

void VCMJitterBuffer::DeleteFrame(VCMFrameBuffer* frame) {
  --framesAlive_;
  delete frame;
}

bool VCMJitterBuffer::RefuseFromCallback(const char* operation) const {
  KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::" << operation << " Refused Inside Event Callback");
  return true;
}

void VCMJitterBuffer::RaiseEvent(KelvoEvent_t event, VCMFrameBuffer* frame) {
  if (!eventCallback_) return;
  try {
    (*eventCallback_)(event, false, frame);
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_ERROR, "Internal: VCMJitterBuffer event callback threw: " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_ERROR, "Internal: VCMJitterBuffer event callback threw");
  }
}

void VCMJitterBuffer::Start() {
  if (CalledFromCallback("Start")) return;
  Lock lock(this);
  running_.store(true);
  decodingState_.Reset();
  lastDeliveredFrameNumber_ = kNoFrameNumber;
  decodableList_.Reset(&freeFrames_);
  incomingList_.Reset(&freeFrames_);
  ++generation_;
  RaiseEvent(EVENT_STARTED, nullptr);
}

void VCMJitterBuffer::Stop() {
  if (CalledFromCallback("Stop")) return;
  Lock lock(this);
  running_.store(false);
  decodingState_.Reset();
  frameReady_.Post();
  RaiseEvent(EVENT_STOPPED, nullptr);
}

void VCMJitterBuffer::Flush() {
  if (CalledFromCallback("Flush")) return;
  Lock lock(this);
  if (!incomingList_.empty()) {
    KELVO_LOG(LOG_WARN, "Internal::Flush IncomingList Size " << incomingList_.size());
    incomingList_.Reset(&freeFrames_);
  }
  if (!holdOnList_.empty()) {
    KELVO_LOG(LOG_WARN, "Internal::Flush HoldOnList Size " << holdOnList_.size());
    holdOnList_.Reset(&freeFrames_);
  }
  if (!decodableList_.empty()) {
    KELVO_LOG(LOG_WARN, "Internal::Flush DecodableList Size " << decodableList_.size());
    decodableList_.Reset(&freeFrames_);
  }
  decodingState_.Reset();
  lastDeliveredFrameNumber_ = kNoFrameNumber;
  ++generation_;
}

void VCMJitterBuffer::RecycleAllLists() {
  incomingList_.Reset(&freeFrames_);
  holdOnList_.Reset(&freeFrames_);
  decodableList_.Reset(&freeFrames_);
}

void VCMJitterBuffer::SetFramePool(int count, int frameBytes) {
  if (CalledFromCallback("SetFramePool")) return;
  if (count < 1 || frameBytes < 0) {
    KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::SetFramePool Invalid " << count << ", " << frameBytes);
    return;
  }
  Lock lock(this);
  RecycleAllLists();
  for (VCMFrameBuffer* frame : freeFrames_) DeleteFrame(frame);
  freeFrames_.clear();
  g_max_frame_pool.store(count);
  frameCount_ = count;
  frameBytes_ = static_cast<uint64_t>(frameBytes);
  for (int i = 0; i < count; ++i) freeFrames_.push_back(MakeFrame());
  ++generation_;
}

void VCMJitterBuffer::SetFrameGeometry(StreamInfo geometry) {
  if (CalledFromCallback("SetFrameGeometry")) return;
  Lock lock(this);
  geometry_ = geometry;
  RecycleAllLists();
  for (VCMFrameBuffer*& frame : freeFrames_) {
    if (frame->Capacity() != frameBytes_) {
      DeleteFrame(frame);
      frame = MakeFrame();
    } else {
      // A frame keeping the geometry it was made with would place payloads
      // by the old packet size into a block sized for the new one: wrong
      // images, or writes past the block. Every frame takes the new one.
      frame->SetGeometry(geometry_);
    }
  }
  ++generation_;
}

void VCMJitterBuffer::SetRetransCallback(RetransRequest request) {
  if (CalledFromCallback("SetRetransCallback")) return;
  auto stored = request ? std::make_shared<const RetransRequest>(std::move(request)) : nullptr;
  Lock lock(this);
  std::lock_guard<std::mutex> callbackLock(callbackMutex_);
  hasRetransRequest_.store(stored != nullptr);
  retransRequest_ = std::move(stored);
}

void VCMJitterBuffer::SetEventCallback(CaptureEventCallback callback) {
  if (CalledFromCallback("SetEventCallback")) return;
  auto stored = callback ? std::make_shared<const CaptureEventCallback>(std::move(callback)) : nullptr;
  Lock lock(this);
  // Frames that waited for a grab are never pushed, and a grab while the
  // callback is set must not find them either: they go back to the pool
  // (quietly, as the host asked for it), and the frames completed from now on
  // go to the callback.
  if (stored) {
    while (!decodableList_.empty()) RecycleFrame(decodableList_.PopFront());
  }
  std::lock_guard<std::mutex> callbackLock(callbackMutex_);
  eventCallback_ = std::move(stored);
}

int VCMJitterBuffer::NotifyStreamIdle() {
  std::shared_ptr<const CaptureEventCallback> callback;
  {
    std::lock_guard<std::mutex> callbackLock(callbackMutex_);
    callback = eventCallback_;
  }
  if (!callback) return -1;
  try {
    (*callback)(EVENT_STREAM_IDLE, false, nullptr);
  } catch (...) {
    KELVO_LOG(LOG_ERROR, "Internal: VCMJitterBuffer event callback threw");
  }
  return 0;
}

void VCMJitterBuffer::RecycleFrame(VCMFrameBuffer* frame) { RecycleFrameInto(frame, &freeFrames_); }

bool VCMJitterBuffer::GrowFramePool() {
  if (frameCount_ >= g_max_frame_pool.load()) return false;
  freeFrames_.push_back(MakeFrame());
  ++frameCount_;
  return true;
}

VCMFrameBuffer* VCMJitterBuffer::GetEmptyFrame() {
  if (freeFrames_.empty() && !GrowFramePool()) return nullptr;
  // The most recently recycled frame is reused first: its block is still in
  // the cache, which halves the cost of assembling a frame.
  VCMFrameBuffer* frame = freeFrames_.back();
  freeFrames_.pop_back();
  return frame;
}

bool VCMJitterBuffer::RecycleFramesUntilKeyFrame() {
  FrameList::iterator key;
  int dropped = incomingList_.RecycleFramesUntilKeyFrame(&key, &freeFrames_);
  bool found = key != incomingList_.end();
  if (dropped == 0) {
    decodableList_.RecycleFramesUntilKeyFrame(&key, &freeFrames_);
    found = key != decodableList_.end();
  }
  if (found || decodableList_.empty()) decodingState_.Reset();
  return found;
}

bool VCMJitterBuffer::IsReleased(uint32_t frameNumber) const {
  return lastDeliveredFrameNumber_ != kNoFrameNumber && !IsNewerFrameNumber(frameNumber, lastDeliveredFrameNumber_);
}

void VCMJitterBuffer::MarkReleased(uint32_t frameNumber) {
  if (lastDeliveredFrameNumber_ == kNoFrameNumber || IsNewerFrameNumber(frameNumber, lastDeliveredFrameNumber_))
    lastDeliveredFrameNumber_ = frameNumber;
}

int VCMJitterBuffer::FindFrameForPacket(const VCMPacket& packet, VCMFrameBuffer** frame) {
  // A late or repeated packet of a frame already released would open a new,
  // almost empty frame of that number, released a second time (the consumer
  // would get one frame number twice, the second copy mostly zeros).
  if (IsReleased(packet.frameNumber)) return kErrorFrameDelivered;
  *frame = incomingList_.PopFrame(packet.frameNumber);
  if (*frame != nullptr) return (*frame)->FrameNumber() != packet.frameNumber ? kErrorFrameNumberMismatch : 0;
  *frame = GetEmptyFrame();
  if (*frame == nullptr) {
    RecycleFramesUntilKeyFrame();
    *frame = GetEmptyFrame();
  }
  if (*frame == nullptr) return kErrorNoFreeFrame;
  (*frame)->Recycle();
  // Frames made before the geometry was known (or under an older one) would
  // place payloads by that geometry: the frame takes the current one.
  (*frame)->SetGeometry(geometry_);
  return 0;
}

void VCMJitterBuffer::ListIncoming(VCMFrameBuffer* frame) {
  if (!incomingList_.InsertFrame(frame)) {
    KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Frame " << frame->FrameNumber() << " Already Incoming, Recycled");
    RecycleFrame(frame);
  }
}

int VCMJitterBuffer::InsertPacket(VCMPacket& packet, int requiredBytes, uint64_t generation) {
  if (CalledFromCallback("InsertPacket")) return kErrorCalledFromCallback;
  VCMFrameBuffer* frame = nullptr;
  int r;
  // The receiver numbers a packet before it gets here. A flush in between
  // would let a packet numbered by the flushed stream start a frame of the
  // new one: an out-of-sequence, almost empty frame, whose number may also
  // refuse the real frame of that number later.
  auto flushedSince = [&] {
    if (generation == kAnyGeneration || generation == generation_.load(std::memory_order_relaxed)) return false;
    KELVO_LOG(LOG_INFO, "Internal: VCMJitterBuffer::Frame " << packet.frameNumber << " Packet Numbered Before A Flush");
    return true;
  };
  if (!hasRetransRequest_.load(std::memory_order_relaxed)) {
    // Without a retransmission request nothing has to run between storing
    // the packet and placing its frame, so the two locked phases are one:
    // the packet (one slot's copy) is stored under the jitter lock, which is
    // taken once per packet instead of twice. Nor is the latest packet time
    // read from the clock: only the retransmission scan uses it.
    Lock lock(this);
    if (flushedSince()) return kErrorFlushed;
    if (FillNewestIncoming(packet, requiredBytes, &r)) return r;
    r = FindFrameForPacket(packet, &frame);
    if (frame == nullptr) {
      KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Error " << r);
      return r;
    }
    if (r == 0) r = frame->InsertPacket(packet, static_cast<uint32_t>(requiredBytes), VCMFrameBuffer::kClockNotRead);
    return PlaceFrame(frame, r);
  }
  {
    Lock lock(this);
    if (flushedSince()) return kErrorFlushed;
    r = FindFrameForPacket(packet, &frame);
    generation = generation_.load(std::memory_order_relaxed);
    if (frame != nullptr) ++inFlight_;
  }
  if (r == 0) {
    // The frame is in no list now: only this thread touches it. One clock
    // reading serves the packet's time and the retransmission scan.
    const int64_t now = FrameClockNowMs();
    r = frame->InsertPacket(packet, static_cast<uint32_t>(requiredBytes), now);
    RetransmitCheck(frame->FrameNumber(), now);
  }
  Lock lock(this);
  if (frame == nullptr) {
    KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Error " << r);
    return r;
  }
  --inFlight_;
  if (generation != generation_.load(std::memory_order_relaxed)) {
    // A flush (or a pool or geometry change) ran while the packet was being
    // stored. Listing the frame now would bring a frame of the flushed
    // stream back, possibly with the old geometry.
    KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Frame " << frame->FrameNumber() << " Flushed While Filled");
    RecycleFrame(frame);
    return r;
  }
  return PlaceFrame(frame, r);
}

bool VCMJitterBuffer::FillNewestIncoming(const VCMPacket& packet, int requiredBytes, int* r) {
  // The packet's frame is usually the newest incoming one and stays
  // incoming: it is filled where it is listed instead of being taken out
  // and listed again, which is what FindFrameForPacket and PlaceFrame would
  // do to it. Any other case (another frame, the frame leaving the list,
  // mode 3 with older frames to promote) takes the frame out after the
  // insert and places it as PlaceFrame does, so the lists end up the same.
  if (incomingList_.empty()) return false;
  if (IsReleased(packet.frameNumber)) return false;
  VCMFrameBuffer* frame = incomingList_.Back();
  if (incomingList_.BackNumber() != packet.frameNumber || frame->FrameNumber() != packet.frameNumber) return false;
  *r = frame->InsertPacket(packet, static_cast<uint32_t>(requiredBytes), VCMFrameBuffer::kClockNotRead);
  const int mode = receiverMode_.load(std::memory_order_relaxed);
  const bool staysIncoming = *r == 1 || *r == 5 || (mode == 1 && *r == 4);
  if (staysIncoming && (mode != 3 || incomingList_.size() == 1)) return true;
  incomingList_.PopFrame(packet.frameNumber);
  PlaceFrame(frame, *r);
  return true;
}

int VCMJitterBuffer::PlaceFrame(VCMFrameBuffer* frame, int r) {
  const int mode = receiverMode_.load(std::memory_order_relaxed);
  if (mode == 1) {
    if (r == 1 || r == 4 || r == 5) {
      ListIncoming(frame);
    } else if (r == 3) {
      OnCompleteFrame(frame);
    } else {
      KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Error " << r);
      RecycleFrame(frame);
    }
    return r;
  }
  if (mode == 3 && !incomingList_.empty()) {
    MarkReleased(incomingList_.BackNumber());
    if (eventCallback_) {
      // The callback is handed only frames whose first and last packets
      // arrived; listed for grabs, which push delivery does not make, these
      // would hold their pool frames for good.
      incomingList_.Reset(&freeFrames_);
    } else {
      incomingList_.PromoteAllFrames(&decodableList_, &freeFrames_);
    }
  }
  if (r == 1 || r == 5) {
    ListIncoming(frame);
  } else if (r == 3 || r == 4) {
    ++framesDelivered_;
    MarkReleased(frame->FrameNumber());
    HandOver(frame);
  } else {
    KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Error " << r);
    RecycleFrame(frame);
  }
  return r;
}

void VCMJitterBuffer::HandOver(VCMFrameBuffer* frame) {
  // Recycled frames keep their block's bytes (clearing 2 MB per frame cost
  // more than assembling it): what this frame's packets did not write is
  // zeroed now, so the consumer never sees an earlier frame's bytes.
  frame->ZeroUnfilled();
  if (eventCallback_) {
    RaiseEvent(EVENT_FRAME, frame);
    RecycleFrame(frame);
    return;
  }
  if (!decodableList_.InsertFrame(frame)) {
    KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Frame " << frame->FrameNumber() << " Already Decodable, Recycled");
    RecycleFrame(frame);
    return;
  }
  frameReady_.Post();
}

void VCMJitterBuffer::OnCompleteFrame(VCMFrameBuffer* frame) {
  const uint32_t number = frame->FrameNumber();
  if (!captureActive_.load()) {
    incomingList_.Reset(&freeFrames_);
    DeliverFrame(frame);
    return;
  }
  uint32_t oldest = number;
  for (const auto& entry : incomingList_) oldest = std::min(oldest, entry.first);
  while (!holdOnList_.empty() && holdOnList_.Front()->FrameNumber() <= oldest) DeliverFrame(holdOnList_.PopFront());
  if (oldest < number) {
    if (!holdOnList_.InsertFrame(frame)) {
      KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Frame " << number << " Already Held, Recycled");
      RecycleFrame(frame);
    }
  } else {
    DeliverFrame(frame);
  }
}

void VCMJitterBuffer::DeliverFrame(VCMFrameBuffer* frame) {
  const uint32_t number = frame->FrameNumber();
  if (framesDelivered_ > 0 && lastDeliveredFrameNumber_ != kNoFrameNumber) {
    if (!IsNewerFrameNumber(number, lastDeliveredFrameNumber_)) {
      KELVO_LOG(LOG_WARN, "Internal: Frame Number Out Of Order, Last_" << lastDeliveredFrameNumber_ << ", Cur_" << number);
      RecycleFrame(frame);
      return;
    }
    if (number != lastDeliveredFrameNumber_ + 1)
      KELVO_LOG(LOG_WARN, "Internal: Frame Number Skiped, Last_" << lastDeliveredFrameNumber_ << ", Cur_" << number);
  }
  lastDeliveredFrameNumber_ = number;
  ++framesDelivered_;

  // The laser counter sits 12 bytes before the end of the frame's data; a
  // frame shorter than that has none (reading it would leave the block).
  const VCMFrameBuffer* constFrame = frame;
  const uint64_t length = constFrame->Length();
  if (length >= 12 && length <= constFrame->Capacity()) {
    const uint32_t word = LoadLe32(constFrame->Data() + length - 12);
    const uint32_t counter = (word >> 19) & 0xFFF;
    if (!(counter == 0 && lastLaserCounter_ == 4095)) {
      if (counter != lastLaserCounter_ + 1 && counter != 0) {
        KELVO_LOG(LOG_INFO, "Internal: Laser Data Dropped! Frame Number " << counter << ", Last " << lastLaserCounter_);
        if (counter < lastLaserCounter_ && prevLaserCounter_ < lastLaserCounter_ && prevLaserCounter_ < counter)
          KELVO_LOG(LOG_WARN, "Internal: Laser Data Out Of Order ");
      }
    }
    prevLaserCounter_ = lastLaserCounter_;
    lastLaserCounter_ = counter;
  }
  HandOver(frame);
}

void VCMJitterBuffer::RetransmitCheck(uint32_t frameNumber) {
  if (!hasRetransRequest_.load(std::memory_order_relaxed)) return;
  RetransmitCheck(frameNumber, FrameClockNowMs());
}

void VCMJitterBuffer::RetransmitCheck(uint32_t frameNumber, int64_t nowMs) {
  if (!hasRetransRequest_.load(std::memory_order_relaxed)) return;
  if (CalledFromCallback("RetransmitCheck")) return;
  struct Request {
    int label, first, count, frameNumber;
  };
  std::vector<Request> requests;  // allocates only when something is missing
  std::shared_ptr<const RetransRequest> request;
  {
    // The scan and the drops run under the jitter lock: host threads flush
    // and rebuild the same lists. The requests are only collected here and
    // sent after the lock is released, since sending takes the device's
    // locks, which a host thread may hold while it waits for this lock.
    Lock lock(this);
    if (incomingList_.empty() || !retransRequest_) return;
    const int64_t limit = nowMs - retransIntervalMs_;
    if (limit < 0) return;
    request = retransRequest_;
    const RetransRequest collect = [&requests](int label, int first, int count, int number) {
      requests.push_back(Request{label, first, count, number});
    };
    const uint64_t expected = expectedPackets_.load();
    const bool tailToEnd = grabActive_.load();
    for (auto it = incomingList_.begin(); it != incomingList_.end();) {
      VCMFrameBuffer* frame = it->second;
      if (!(frame->FrameNumber() < frameNumber)) {
        ++it;
        continue;
      }
      const bool due = limit >= std::max(frame->LatestPacketTimeMs(), frame->LastRetransmitTimeMs());
      if (frame->RetransmitCount() < retransLimit_) {
        if (due) {
          const int n = frame->RequestRetransmit(collect, expected, tailToEnd);
          if (n != 0)
            KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Frame " << frame->FrameNumber() << " Retrans " << n
                                                                    << " Packets, Retrans Time "
                                                                    << static_cast<int>(frame->RetransmitCount()));
        }
        ++it;
      } else if (due) {
        // Dropped only once the last request has had its interval to be
        // answered; dropping at once would waste that request and let its
        // late answers start a fragment frame.
        KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::Frame " << frame->FrameNumber() << " Will Be Erase, Retrans Time "
                                                                << static_cast<int>(frame->RetransmitCount()));
        RecycleFrame(frame);
        it = incomingList_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const Request& r : requests) {
    try {
      (*request)(r.label, r.first, r.count, r.frameNumber);
    } catch (...) {
      KELVO_LOG(LOG_ERROR, "Internal: VCMJitterBuffer retransmission request threw");
    }
  }
}

VCMFrameBuffer* VCMJitterBuffer::WaitForFrame(uint32_t maxWaitMs) {
  if (!running_.load()) {
    KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer disable");
    return nullptr;
  }
  if (CalledFromCallback("WaitForFrame")) return nullptr;
  Lock lock(this);
  if (decodableList_.empty()) {
    const int64_t deadline = osal_Time_NowMs() + static_cast<int64_t>(maxWaitMs);
    int64_t remaining = maxWaitMs;
    while (remaining >= 0) {
      lock.Unlock();
      const int waited = frameReady_.Wait(static_cast<int>(std::min<int64_t>(remaining, INT_MAX)));
      lock.Relock();
      if (waited != ThreadSemaphore::kWaitSignaled || !running_.load()) return nullptr;
      if (!decodableList_.empty()) break;
      remaining = deadline - osal_Time_NowMs();
    }
    if (remaining < 0) return nullptr;
  }
  VCMFrameBuffer* frame = decodableList_.PopFront();
  frame->MarkHandedOut(true);
  decodingState_.SetState(frame);
  handedOut_.push_back(frame);
  return frame;
}

void VCMJitterBuffer::ReleaseFrame(VCMFrameBuffer* frame) {
  if (frame == nullptr || CalledFromCallback("ReleaseFrame")) return;
  Lock lock(this);
  auto it = std::find(handedOut_.begin(), handedOut_.end(), frame);
  if (it == handedOut_.end()) {
    // A second release (or a release of a frame never handed out) would put
    // one frame into the free list twice and hand it to two producers.
    KELVO_LOG(LOG_WARN, "Internal: VCMJitterBuffer::ReleaseFrame Frame Not Handed Out");
    return;
  }
  handedOut_.erase(it);
  RecycleFrame(frame);
}

VCMJitterBuffer::PoolStats VCMJitterBuffer::PoolStatsForTesting() {
  Lock lock(this);
  PoolStats stats;
  stats.freeFrames = freeFrames_.size();
  stats.incoming = incomingList_.size();
  stats.holdOn = holdOnList_.size();
  stats.decodable = decodableList_.size();
  stats.inFlight = inFlight_;
  stats.handedOut = handedOut_.size();
  stats.framesAlive = framesAlive_;
  return stats;
}

}  // namespace Kelvo
