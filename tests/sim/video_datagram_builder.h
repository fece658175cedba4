// Builders of the video datagrams a camera sends over UDP: frames cut by a
// StreamInfo into payloads, each followed by a trailer of type 1/0 (4 bytes),
// 2 (8 bytes) or 3 (10 bytes). Shared by tests, benchmarks, fuzzers and the
// simulated cameras. Arguments are named structs, so a call reads like
//   builder.Packet(frame, 7, {.frameId = 3, .label = 12, .retransmission = true});
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libCapture/capture_types.h"

namespace Kelvo::sim {

// Time-stamp mode of the laser layout (10-byte trailers, laser block).
constexpr int kLaserTimeStampMode = 3;
// The block that closes a laser frame.
constexpr uint32_t kLaserBlockBytes = 32800;

// How a session cuts frames of frameSize bytes per image into datagrams of
// packetSize payload bytes (unsigned 32-bit arithmetic):
//  - mode 3 (laser): imageBytes = 2 x frameSize - 32800; packetsPerImage =
//    ceil(imageBytes / packetSize); lastPacketBytes = imageBytes mod
//    packetSize; packetsPerFrame = packetsPerImage + ceil(32800 / packetSize);
//    laserLayout set;
//  - other modes (stereo): packetsPerImage = ceil(frameSize / packetSize);
//    lastPacketBytes = frameSize mod packetSize; packetsPerFrame = 2 x packetsPerImage.
StreamInfo ComputeStreamInfo(uint32_t frameSize, uint32_t packetSize, int timeStampMode);

// Trailer bytes of a trailer type: 10 for type 3, 8 for type 2, else 4.
size_t TrailerBytes(int trailerType);

// The fields a trailer can carry; a trailer type writes those it has.
struct TrailerFields {
  int trailerType = 2;
  uint8_t frameId = 0;
  uint16_t packetIndex = 0;
  uint16_t label = 0;        // type 3 only
  uint8_t flagByte = 0;      // type 3 retransmission byte: 1 = resend
  uint32_t timeStamp = 0;    // types 2 and 3
  uint8_t reserved = 0xA5;   // the unread byte of types 0, 1, 2
};

// Appends the trailer to `datagram`.
void AppendTrailer(std::vector<uint8_t>* datagram, const TrailerFields& fields);
// payload followed by its trailer.
std::vector<uint8_t> MakeDatagram(std::span<const uint8_t> payload, const TrailerFields& fields);

// Where a packet's payload sits in the assembled frame.
struct PacketSlot {
  size_t offset = 0;
  size_t bytes = 0;  // real bytes of the frame the packet carries
};

// The per-frame tag every datagram of a frame carries.
struct FrameTag {
  uint8_t frameId = 0;
  uint16_t label = 0;
  uint32_t timeStamp = 0;
  bool retransmission = false;
};

class VideoDatagramBuilder {
 public:
  struct Options {
    StreamInfo stream;             // how frames are cut (ComputeStreamInfo)
    size_t frameBytes = 0;         // bytes of one assembled frame (2 x frame size)
    int trailerType = 2;
    bool padImageEnd = false;      // send the image part's short last packet padded to packetSize
    bool padFrameEnd = false;      // pad the frame's last packet to packetSize (the laser device does)
    uint8_t padByte = 0xEE;
  };

  explicit VideoDatagramBuilder(const Options& options);

  // Slot of packet `index` (0 .. packetsPerFrame - 1).
  PacketSlot Slot(int index) const;
  // Datagram of packet `index` of `frame` (frameBytes bytes).
  std::vector<uint8_t> Packet(std::span<const uint8_t> frame, int index, const FrameTag& tag) const;
  // Every datagram of `frame`, in index order.
  std::vector<std::vector<uint8_t>> Frame(std::span<const uint8_t> frame, const FrameTag& tag) const;

  const Options& options() const { return options_; }
  int packetsPerFrame() const { return options_.stream.packetsPerFrame; }

 private:
  Options options_;
};

// Options for frames of frameSize bytes per image, as ComputeStreamInfo cuts
// them; the laser mode pads its last packet, as the laser device does.
VideoDatagramBuilder::Options MakeStreamOptions(uint32_t frameSize, uint32_t packetSize, int timeStampMode,
                                                int trailerType);

// Deterministic content of frame `frameNumber`: every byte depends on the
// frame and its offset, so a misplaced or stale payload shows.
std::vector<uint8_t> PatternFrame(size_t bytes, uint32_t frameNumber);
// Writes the 12-bit laser data counter into bits 19..30 of the
// little-endian word 12 bytes before the frame's end.
void SetLaserCounter(std::span<uint8_t> frame, uint32_t counter);
// Labels of skipped frames wrap at this count: 33554432 / (ppf x 1280).
uint32_t LabelWrap(int packetsPerFrame);

}  // namespace Kelvo::sim
