#include "libCapture/video/video_packet_reader.h"

#include <utility>

#include "libCapture/video/video_receiver.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

size_t VideoTrailerBytes(int trailerType) {
  if (trailerType == 3) return 10;
  if (trailerType == 2) return 8;
  return 4;
}

ReceivedPacket::ReceivedPacket(int packetsPerFrame) : packetsPerFrame_(packetsPerFrame) { ResetHeader(); }

void ReceivedPacket::ResetHeader() {
  last_ = false;
  frameId_ = 0;
  label_ = 0;
  packetIndex_ = 0;
  payloadOffset_ = 0;
  payloadLength_ = 0;
}

bool ReceivedPacket::ParseTrailer(const uint8_t* data, size_t len, int trailerType) {
  const size_t T = VideoTrailerBytes(trailerType);
  // Without a whole trailer there is nothing to read: the trailer would
  // start before the datagram and the payload length would underflow.
  if (data == nullptr || len < T) {
    ResetHeader();
    retransmission_ = false;
    timeStamp_ = 0;
    return false;
  }
  const uint8_t* e = data + len;
  if (trailerType == 3) {
    timeStamp_ = LoadLe32(e - 10);
    frameId_ = e[-6];
    retransmission_ = e[-5] == 1;
    packetIndex_ = LoadBe16(e - 4);
    label_ = LoadBe16(e - 2);
  } else {
    frameId_ = e[-1];
    packetIndex_ = LoadLe16(e - 3);
    label_ = 0;
    retransmission_ = false;
    timeStamp_ = trailerType == 2 ? LoadLe32(e - 8) : 0;
  }
  payloadOffset_ = 0;
  payloadLength_ = len - T;
  last_ = static_cast<int32_t>(packetIndex_) == packetsPerFrame_ - 1;
  return true;
}

bool ReceivedPacket::Parse(Buffer&& datagram, int trailerType) {
  const bool ok = ParseTrailer(datagram.data(), datagram.size(), trailerType);
  datagram_ = std::move(datagram);
  bytes_ = datagram_.data();
  return ok;
}

bool ReceivedPacket::ParseBytes(const uint8_t* data, size_t len, int trailerType) {
  const bool ok = ParseTrailer(data, len, trailerType);
  datagram_.Assign(data, len);
  bytes_ = datagram_.data();
  return ok;
}

bool ReceivedPacket::ParseView(const uint8_t* data, size_t len, int trailerType) {
  bytes_ = data;
  return ParseTrailer(data, len, trailerType);
}

bool ReceivedPacket::GetHeader(VideoPacketHeader* out) const {
  out->last = last_;
  out->frameId = frameId_;
  out->label = label_;
  out->packetIndex = packetIndex_;
  out->timeStamp = timeStamp_;
  return true;
}

void VideoPacketSink::OnPacket(ReceivedPacket& packet) {
  VideoPacketHeader header = InitVideoPacketHeader();
  packet.GetHeader(&header);
  header.frameType = static_cast<int32_t>(kFrameTypeNormal);
  InsertPacket(packet.PayloadData(), packet.PayloadLength(), &header, packet.IsRetransmission());
}

bool VideoPacketSink::InsertPacket(const uint8_t* payload, size_t size, VideoPacketHeader* header, bool retransmission) {
  receiver_->InsertPacket(payload, size, header, retransmission);
  return true;
}

void VideoPacketSink::SetPacketsPerFrame(int n) { receiver_->SetPacketsPerFrame(n); }
void VideoPacketSink::BeginDatagram() { receiver_->BeginDatagram(); }
void VideoPacketSink::CheckRetransmission() { receiver_->CheckRetransmission(); }
int VideoPacketSink::GetLostCount() const { return receiver_->LostCount(); }
int VideoPacketSink::NotifyStreamIdle() { return receiver_->NotifyStreamIdle(); }

void VideoPacketReader::Configure(int trailerType, int packetsPerFrame) {
  trailerType_.store(trailerType);
  packetsPerFrame_.store(packetsPerFrame);
  sink_->SetPacketsPerFrame(packetsPerFrame);
}

void VideoPacketReader::DropDatagramsReceivedBefore(uint64_t count) {
  uint64_t known = staleNormals_.load();
  while (known < count && !staleNormals_.compare_exchange_weak(known, count)) {
  }
}

bool VideoPacketReader::IsStale(const Buffer& datagram) {
  const uint64_t stale = staleNormals_.load(std::memory_order_acquire);
  // A resend comes out ahead of the normal datagrams queued before it: while
  // stale normal ones are still queued, no request of the new stream can have
  // been answered yet.
  if (!IsNormalLaneDatagram(datagram.data(), datagram.size(), typedLanes_.load(std::memory_order_relaxed)))
    return normalsHandled_ < stale;
  return ++normalsHandled_ <= stale;
}

void VideoPacketReader::EndStaleDrop() {
  const uint64_t stale = staleNormals_.load(std::memory_order_acquire);
  // The queue must have been found empty after the flush counted its stale
  // datagrams. A pass that found it empty before (the worker descheduled
  // between its look and here) would otherwise end the drop while the
  // datagrams counted meanwhile still wait in the queue, and they would be
  // assembled into the new stream's frames.
  if (stale > normalsQueuedWhenEmpty_) return;
  if (normalsHandled_ < stale) normalsHandled_ = stale;
}

int VideoPacketReader::OnPacket(Buffer& datagram) {
  // Before the stale check: a flush that this check misses has reset the
  // receiver after this point, and the datagram is then refused there.
  sink_->BeginDatagram();
  if (IsStale(datagram)) {
    const uint64_t dropped = staleDatagrams_.fetch_add(1) + 1;
    if ((dropped & (dropped - 1)) == 0)
      KELVO_LOG(LOG_INFO, "Internal: VideoPacketReader Datagram Of A Stopped Stream Dropped, Count " << dropped);
    return 0;
  }
  // Read in place: the receiver copies the payload into its frame, and the
  // channel reuses the buffer for a later datagram.
  ReceivedPacket packet(packetsPerFrame_.load(std::memory_order_relaxed));
  if (!packet.ParseView(datagram.data(), datagram.size(), trailerType_.load(std::memory_order_relaxed))) {
    const uint64_t dropped = shortDatagrams_.fetch_add(1) + 1;
    if ((dropped & (dropped - 1)) == 0)
      KELVO_LOG(LOG_WARN, "Internal: VideoPacketReader Short Datagram Dropped, Count " << dropped);
    return 0;
  }
  sink_->OnPacket(packet);
  return sink_->GetLostCount();
}

int VideoPacketReader::CheckRetransmission() {
  EndStaleDrop();
  sink_->CheckRetransmission();
  return sink_->GetLostCount();
}

int VideoPacketReader::NotifyStreamIdle() {
  EndStaleDrop();
  return sink_->NotifyStreamIdle();
}

}  // namespace Kelvo
