#include "libCapture/video/video_receiver.h"

#include <exception>
#include <utility>

#include "utility/log.h"

namespace Kelvo {

namespace {
// Labels of skipped frames wrap at this many bytes' worth of frames.
constexpr uint64_t kLabelSpanBytes = 33554432;
constexpr uint64_t kLabelUnitBytes = 1280;

bool IsPowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }
}  // namespace

bool FrameIdUnwrapper::IsNewer(uint8_t a, uint8_t b) {
  const uint8_t d = static_cast<uint8_t>(a - b);
  if (d == 128) return a > b;
  return a != b && d < 128;
}

uint32_t FrameIdUnwrapper::Unwrap(uint8_t id) const {
  if (!hasLast_) return id;
  const uint8_t lastId = static_cast<uint8_t>(last_);
  int d = static_cast<int>(id) - static_cast<int>(lastId);
  if (IsNewer(id, lastId)) {
    if (d < 0) d += 256;
  } else if (d > 0 && static_cast<int64_t>(last_) + d - 256 >= 0) {
    d -= 256;
  }
  return last_ + static_cast<uint32_t>(d);
}

uint32_t FrameIdUnwrapper::UnwrapAndStore(uint8_t id) {
  last_ = Unwrap(id);
  hasLast_ = true;
  return last_;
}

bool RetransFrameLabeler::GetLabel(uint16_t label, uint32_t* frameNumber) const {
  auto it = labels_.find(label);
  if (it == labels_.end()) return false;
  *frameNumber = it->second;
  return true;
}

void RetransFrameLabeler::UpdateLabel(uint16_t label, uint32_t frameNumber) {
  labels_.erase(label);
  if (!labels_.emplace(label, frameNumber).second)
    KELVO_LOG(LOG_WARN, "Internal: RetransFrameLabeler Update Label Failed");
}

VideoReceiver::VideoReceiver() = default;
VideoReceiver::~VideoReceiver() = default;

void VideoReceiver::Reset() {
  // The worker owns the stream state; replacing it here would race the
  // datagram it may be handling. It applies the reset before its next one.
  resetPending_.store(true);
  if (jitterBuffer_.IsRunning())
    jitterBuffer_.Flush();
  else
    jitterBuffer_.Start();
}

void VideoReceiver::ApplyPendingReset() {
  if (!resetPending_.load(std::memory_order_relaxed) || !resetPending_.exchange(false)) return;
  lastHeader_ = InitVideoPacketHeader();
  lastHeader_.packetIndex = 0xFFFF;
  hasLastHeader_ = false;
  unwrapper_ = FrameIdUnwrapper();
  // The labels name frames of the stream before: the device labels the
  // frames of a new stream from 0 again, and a late resend under an old label
  // would be filed under that stream's frame number, which the new stream
  // uses again.
  labeler_ = RetransFrameLabeler();
}

void VideoReceiver::SetFrameGeometry(int packetSize, StreamInfo geometry) {
  packetSize_.store(packetSize);
  jitterBuffer_.SetFrameGeometry(geometry);
}

void VideoReceiver::RegisterRetransCallback(RetransCallback callback) {
  auto stored = callback ? std::make_shared<const RetransCallback>(std::move(callback)) : nullptr;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    hasRetransCallback_.store(stored != nullptr);
    retransCallback_ = std::move(stored);
  }
  jitterBuffer_.SetRetransCallback([this](int label, int first, int count, int frameNumber) {
    OnRetransRequest(static_cast<uint16_t>(label), first, count, static_cast<uint8_t>(frameNumber));
  });
}

void VideoReceiver::CallRetransCallback(int label, int first, int count) {
  std::shared_ptr<const RetransCallback> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = retransCallback_;
  }
  if (!callback) return;
  try {
    (*callback)(label, first, count);
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_ERROR, "Internal: VideoReceiver retransmission callback threw: " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_ERROR, "Internal: VideoReceiver retransmission callback threw");
  }
}

void VideoReceiver::Request(uint16_t label, int first, int count, uint32_t frameNumber) {
  labeler_.UpdateLabel(label, frameNumber);
  CallRetransCallback(label, first, count);
}

void VideoReceiver::OnRetransRequest(uint16_t label, int firstPacket, int count, uint8_t frameId) {
  if (!hasRetransCallback_.load()) return;
  ApplyPendingReset();
  const uint32_t m = unwrapper_.UnwrapAndStore(frameId);
  Request(label, firstPacket, count, m);
  lostCount_ = static_cast<uint8_t>(lostCount_ + count);
}

void VideoReceiver::CheckRetransmission() {
  ApplyPendingReset();
  jitterBuffer_.RetransmitCheck(0xFFFFFFFFu);
}

void VideoReceiver::BeginDatagram() {
  insertGeneration_ = jitterBuffer_.Generation();
  generationTaken_ = true;
}

void VideoReceiver::InsertPacket(const uint8_t* payload, size_t size, VideoPacketHeader* header, bool retransmission) {
  // Read before the pending reset is looked at: a Reset that this datagram's
  // numbering misses has flushed (or will flush) the jitter buffer after this
  // read, and the jitter buffer then refuses the datagram.
  if (!std::exchange(generationTaken_, false)) insertGeneration_ = jitterBuffer_.Generation();
  ApplyPendingReset();
  lostCount_ = 0;
  const int P = packetsPerFrame_.load(std::memory_order_relaxed);
  const int packetSize = packetSize_.load(std::memory_order_relaxed);
  // The trailer is not checked by the device: a garbled index or length
  // would ask for up to 65535 packets, grow a pool frame to 16 MiB for
  // good (blocks never shrink) and throw away the frame it lands in. A
  // datagram that does not fit the frame is dropped as if it never came.
  if ((P >= 1 && header->packetIndex >= P) || (packetSize > 0 && size > static_cast<size_t>(packetSize))) {
    const uint64_t dropped = droppedPackets_.fetch_add(1) + 1;
    if (IsPowerOfTwo(dropped))
      KELVO_LOG(LOG_WARN, "Internal: VideoReceiver Drop Packet Frame_" << static_cast<int>(header->frameId) << ", Pkt_"
                                                                       << header->packetIndex << ", Size " << size
                                                                       << ", Dropped " << dropped);
    return;
  }

  VCMPacket packet(payload, size, header);
  const uint32_t requiredBytes =
      static_cast<uint32_t>(header->packetIndex) * static_cast<uint32_t>(packetSize) + static_cast<uint32_t>(size);
  if (retransmission) {
    uint32_t number = 0;
    if (!labeler_.GetLabel(header->label, &number)) {
      KELVO_LOG(LOG_WARN, "Internal: VideoReceiver Retrans Number " << header->label << " Get FrameNumber Failed");
      return;
    }
    packet.frameNumber = number;
  } else {
    const uint32_t n = unwrapper_.UnwrapAndStore(header->frameId);
    if (hasRetransCallback_.load(std::memory_order_relaxed)) DetectLoss(*header, n, payload, requiredBytes);
    lastHeader_ = *header;
    hasLastHeader_ = true;
    lastFrameNumber_ = n;
    packet.frameNumber = n;
  }
  jitterBuffer_.InsertPacket(packet, static_cast<int>(requiredBytes), insertGeneration_);
}

void VideoReceiver::DetectLoss(const VideoPacketHeader& c, uint32_t n, const uint8_t* payload, uint32_t requiredBytes) {
  const VideoPacketHeader& L = lastHeader_;
  const int P = packetsPerFrame_.load(std::memory_order_relaxed);
  const int cIndex = c.packetIndex;
  const int lIndex = L.packetIndex;
  // A separate flag marks "no datagram yet": a real datagram of frame id 255
  // at packet index 65535 would otherwise read as none.
  if (!hasLastHeader_) {
    if (cIndex != 0) {
      Request(c.label, 0, cIndex, n);
      KELVO_LOG(LOG_INFO, "Internal: VideoReceiver Dropped: Frame_" << static_cast<int>(c.frameId) << ", First Recv Pkt_"
                                                                    << cIndex);
      lostCount_ = static_cast<uint8_t>(cIndex);
    }
    return;
  }
  if (c.frameId == L.frameId) {
    if (cIndex > lIndex + 1) {
      const int first = lIndex + 1;
      const int count = cIndex - first;
      labeler_.UpdateLabel(L.label, lastFrameNumber_);
      CallRetransCallback(c.label, first, count);
      KELVO_LOG(LOG_INFO, "Internal: VideoReceiver Dropped: Last(Frame_" << lastFrameNumber_ << ", Pkt_" << lIndex
                                                                          << " And Pkt_" << cIndex << ")");
      lostCount_ = static_cast<uint8_t>(count);
    }
    return;
  }
  const bool next = c.frameId == static_cast<uint8_t>(L.frameId + 1);
  if (!next && !FrameIdUnwrapper::IsNewer(c.frameId, L.frameId)) return;  // an older frame: nothing

  int total = 0;
  if (lIndex < P - 1) {
    const int count = P - lIndex - 1;
    Request(L.label, lIndex + 1, count, lastFrameNumber_);
    total += count;
  }
  if (!next) {
    const uint64_t span = P >= 1 ? kLabelSpanBytes / (static_cast<uint64_t>(P) * kLabelUnitBytes) : 0;
    if (span < 1) {
      // Without a label span the skipped frames' labels cannot be derived
      // (and the wrap would divide by zero): nothing is asked for them.
      if (!warnedNoLabelWrap_) {
        KELVO_LOG(LOG_WARN, "Internal: VideoReceiver Skip-Frame Not Requested, Packets Per Frame " << P);
        warnedNoLabelWrap_ = true;
      }
    } else {
      uint16_t k = static_cast<uint16_t>(L.label + 1);
      for (uint8_t j = static_cast<uint8_t>(L.frameId + 1); j != c.frameId; ++j) {
        if (k >= span) k = static_cast<uint16_t>(k % span);
        const uint32_t m = unwrapper_.UnwrapAndStore(j);
        Request(k, 0, P, m);
        VCMPacket fake(payload, 0, &c);
        fake.frameType = kFrameTypeSkipped;
        fake.frameNumber = m;
        fake.isLast = false;
        fake.timeStamp = 0;
        jitterBuffer_.InsertPacket(fake, static_cast<int>(requiredBytes), insertGeneration_);
        total += P;
        ++k;
      }
    }
  }
  if (cIndex > 0) {
    Request(c.label, 0, cIndex, n);
    total += cIndex;
  }
  if (next) {
    if (total != 0)
      KELVO_LOG(LOG_INFO, "Internal: VideoReceiver Inter-Frame Dropped: Last(Frame_"
                              << static_cast<int>(L.frameId) << ", Pkt_" << lIndex << "), Current(Frame_"
                              << static_cast<int>(c.frameId) << ", Pkt_" << cIndex << ")");
  } else {
    KELVO_LOG(LOG_INFO, "Internal: VideoReceiver Skip-Frame Skip-Frame: Last(Frame_"
                            << static_cast<int>(L.frameId) << ", Pkt_" << lIndex << "), Current(Frame_"
                            << static_cast<int>(c.frameId) << ", Pkt_" << cIndex << ")");
  }
  lostCount_ = static_cast<uint8_t>(total);
}

VCMFrameBuffer* VideoReceiver::GetFrame(int timeoutMs) {
  VCMFrameBuffer* frame = jitterBuffer_.WaitForFrame(timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs));
  if (frame == nullptr) return nullptr;
  const uint32_t k = frame->FrameNumber();
  const uint32_t last = lastGrabbedFrameNumber_.load();
  if (k - last != 1 && k != 0)
    KELVO_LOG(LOG_INFO, "Internal: VideoReceiver::GetFrame FrameNumber_" << k << ", Last Number_" << last);
  lastGrabbedFrameNumber_.store(k);
  return frame;
}

void VideoReceiver::ReleaseFrame(VCMFrameBuffer* frame) { jitterBuffer_.ReleaseFrame(frame); }

}  // namespace Kelvo
