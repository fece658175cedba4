// The packet records of the UDP video path: the parsed trailer of one video
// datagram (VideoPacketHeader) and the packet the receiver builds from it
// (VCMPacket). Neither owns payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kelvo {

// Frame types carried by VCMPacket and recorded by a frame's packet session.
constexpr uint32_t kFrameTypeNone = 0;     // no type
constexpr uint32_t kFrameTypeNormal = 3;   // a datagram of the stream
constexpr uint32_t kFrameTypeNoFirst = 4;  // session: the first packet has not come
constexpr uint32_t kFrameTypeSkipped = 5;  // placeholder for a frame of which nothing arrived

// Header fields of one video datagram, handed from the packet sink to the
// receiver; the receiver also keeps the header of the last normal datagram.
struct VideoPacketHeader {
  bool last = false;         // last packet of its frame
  uint8_t frameId = 255;     // frame counter modulo 256
  uint16_t label = 0;        // the device's label of the frame (trailer type 3 only)
  uint16_t packetIndex = 0;  // position of the payload in the frame; 0 = first
  uint32_t timeStamp = 0;
  int32_t frameType = 0;     // the sink sets 3 for every datagram
};

// The initial header: not last, frame id 255, everything else 0.
inline VideoPacketHeader InitVideoPacketHeader() { return VideoPacketHeader{}; }

// One packet of a frame. `payload` points into the datagram (or, inside a
// frame, into the frame's block); the record never owns it.
struct VCMPacket {
  VCMPacket() = default;
  VCMPacket(const uint8_t* payloadData, size_t size, const VideoPacketHeader* header)
      : label(header->label),
        timeStamp(header->timeStamp),
        frameNumber(header->frameId),
        packetIndex(header->packetIndex),
        payload(payloadData),
        payloadSize(size),
        isLast(header->last),
        frameType(static_cast<uint32_t>(header->frameType)),
        isFirst(header->packetIndex == 0) {}

  uint16_t label = 0;
  uint32_t timeStamp = 0;
  uint32_t frameNumber = 0;  // the receiver replaces the 8-bit id by the unwrapped number
  uint32_t packetIndex = 0;
  const uint8_t* payload = nullptr;
  uint64_t payloadSize = 0;
  bool isLast = false;
  uint32_t frameType = kFrameTypeNone;
  bool isFirst = false;
};

}  // namespace Kelvo
