// The video datagram trailer and the pieces that turn one datagram into one
// packet for the VideoReceiver:
//   ReceivedPacket     one datagram and its parsed trailer fields;
//   VideoPacketReader  behind the VideoMediaChannel: wraps each datagram in
//                      a ReceivedPacket, parses the trailer, passes it on;
//   VideoPacketSink    builds the VideoPacketHeader the receiver takes.
//
// Trailer (the last T bytes of the datagram; the payload is everything before):
//   type 3, T = 10: time stamp u32 LE, frame id u8, retransmission flag u8
//                   (1 = resend), packet index u16 BE, label u16 BE
//   type 2, T = 8:  time stamp u32 LE, reserved u8, packet index u16 LE, frame id u8
//   other,  T = 4:  reserved u8, packet index u16 LE, frame id u8
// Everything here runs on the video channel worker, except Configure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libCapture/net/buffer.h"
#include "libCapture/video/vcm_packet.h"

namespace Kelvo {

class VideoReceiver;

// Trailer bytes of a trailer type: 10 for type 3, 8 for type 2, else 4.
size_t VideoTrailerBytes(int trailerType);

// The datagram goes on a video channel's normal queue: every datagram of a
// channel that does not keep resends apart (typedLanes false), else the ones
// whose flag byte (the fifth from the end) is 0.
inline bool IsNormalLaneDatagram(const uint8_t* data, size_t len, bool typedLanes) {
  return !typedLanes || (len >= 5 && data[len - 5] == 0);
}

class ReceivedPacket {
 public:
  explicit ReceivedPacket(int packetsPerFrame);
  ~ReceivedPacket() = default;
  ReceivedPacket(const ReceivedPacket&) = delete;
  ReceivedPacket& operator=(const ReceivedPacket&) = delete;

  void ResetHeader();
  // Parses the datagram's trailer and takes the datagram by move (the
  // caller's buffer is left empty either way). False when the datagram is
  // shorter than its trailer; the header then stays cleared.
  bool Parse(Buffer&& datagram, int trailerType);
  // As Parse, copying the bytes into the packet's datagram.
  bool ParseBytes(const uint8_t* data, size_t len, int trailerType);
  // As Parse, reading the len bytes at data where they are: they must stay
  // valid and unchanged while the packet is used.
  bool ParseView(const uint8_t* data, size_t len, int trailerType);
  // Reads the trailer of the len bytes at data; reads nothing and returns
  // false when len is shorter than the trailer.
  bool ParseTrailer(const uint8_t* data, size_t len, int trailerType);
  bool GetHeader(VideoPacketHeader* out) const;
  bool IsRetransmission() const { return retransmission_; }
  uint64_t PayloadLength() const { return payloadLength_; }
  const uint8_t* PayloadData() const { return bytes_ + payloadOffset_; }

 private:
  bool last_ = false;
  bool retransmission_ = false;
  uint8_t frameId_ = 0;
  uint16_t label_ = 0;
  uint16_t packetIndex_ = 0;
  uint32_t timeStamp_ = 0;
  uint64_t payloadOffset_ = 0;
  uint64_t payloadLength_ = 0;
  Buffer datagram_;                 // the bytes, unless parsed as a view
  const uint8_t* bytes_ = nullptr;  // the datagram parsed last
  int packetsPerFrame_;
};

// Adapter between the reader and the VideoReceiver (not owned).
class VideoPacketSink {
 public:
  explicit VideoPacketSink(VideoReceiver* receiver) : receiver_(receiver) {}

  void OnPacket(ReceivedPacket& packet);
  bool InsertPacket(const uint8_t* payload, size_t size, VideoPacketHeader* header, bool retransmission);
  void SetPacketsPerFrame(int n);
  void BeginDatagram();
  void CheckRetransmission();
  int GetLostCount() const;
  int NotifyStreamIdle();

 private:
  VideoReceiver* receiver_;
};

class VideoPacketReader {
 public:
  explicit VideoPacketReader(VideoPacketSink* sink) : sink_(sink) {}

  // Runs on: host thread (the session's geometry and time-stamp updates).
  // Takes effect from the next datagram. Also sets the receiver's packets per frame.
  void Configure(int trailerType, int packetsPerFrame);
  // Runs on: video channel worker. Reads the datagram where it is (the
  // buffer keeps its bytes, so the channel can reuse it) and hands the packet
  // on; returns the receiver's lost count. A datagram shorter than its
  // trailer is dropped.
  int OnPacket(Buffer& datagram);
  int CheckRetransmission();
  int NotifyStreamIdle();
  // Datagrams dropped for being shorter than their trailer.
  uint64_t ShortDatagrams() const { return shortDatagrams_.load(); }

  // Runs on: host thread, before the channel keeps resends apart (it
  // decides how the normal datagrams below are counted).
  void SetTypedLanes(bool typed) { typedLanes_.store(typed); }
  // Runs on: video channel worker. `count` normal datagrams that the
  // channel queued after the last one handed here were dropped by its
  // overflow: they count as handed out (see DropDatagramsReceivedBefore).
  void OnNormalsDropped(uint32_t count) { normalsHandled_ += count; }
  // Runs on: host thread, before the device is told to start its stream.
  // The first `count` normal datagrams the channel ever queued
  // (AsyncChannel::NormalsQueued) were received before that start: they and
  // every resend handed out before the last of them are dropped as they come
  // out of the queue. The device numbers its frames
  // from 0 again after a start, so they would otherwise be assembled into
  // the new stream's frames of the same numbers. An idle pass ends the
  // dropping, should the count not be reached, but only one whose queue was
  // found empty after the count had been taken (OnQueueEmpty).
  void DropDatagramsReceivedBefore(uint64_t count);
  // Runs on: video channel worker, before an idle pass: the channel's queue
  // was found empty once `normalsQueued` normal datagrams had been queued.
  void OnQueueEmpty(uint64_t normalsQueued) { normalsQueuedWhenEmpty_ = normalsQueued; }
  // Datagrams dropped by DropDatagramsReceivedBefore.
  uint64_t StaleDatagrams() const { return staleDatagrams_.load(); }

 private:
  // True when the datagram came from before the last restart. Worker only.
  bool IsStale(const Buffer& datagram);
  void EndStaleDrop();

  VideoPacketSink* sink_;
  std::atomic<int> packetsPerFrame_{0};
  std::atomic<int> trailerType_{0};
  std::atomic<uint64_t> shortDatagrams_{0};
  std::atomic<bool> typedLanes_{false};
  std::atomic<uint64_t> staleNormals_{0};    // normal datagrams received before the last restart
  uint64_t normalsHandled_ = 0;              // normal datagrams handed here or dropped ahead; worker only
  uint64_t normalsQueuedWhenEmpty_ = 0;      // the channel's count when its queue was last found empty; worker only
  std::atomic<uint64_t> staleDatagrams_{0};
};

}  // namespace Kelvo
