/*
 * Cuts a video frame into datagrams, each a slice of the frame, optional padding and a trailer,
 * and makes test frames to feed in. MakeStreamOptions derives the packet geometry through
 * ComputeStreamInfo, and the builder keeps those options unchanged. Frame calls Packet for each
 * index in turn; Packet asks Slot for the byte range, pads, then appends the trailer. Changes to
 * frame bytes, such as SetLaserCounter makes, must come before the cut, because datagrams hold
 * copies.
 */
#include "tests/sim/video_datagram_builder.h"

#include <algorithm>
#include <stdexcept>

#include "utility/byte_order.h"

namespace Kelvo::sim {

StreamInfo ComputeStreamInfo(uint32_t frameSize, uint32_t packetSize, int timeStampMode) {
  StreamInfo info;
  if (packetSize == 0) return info;
  auto ceilDiv = [](uint32_t a, uint32_t b) { return (a + b - 1) / b; };
  if (timeStampMode == kLaserTimeStampMode) {
    // The image is all but the last kLaserBlockBytes of the doubled frame size, so 2 * frameSize
    // must be at least that block or the unsigned subtraction wraps.
    const uint32_t imageBytes = 2 * frameSize - kLaserBlockBytes;
    info.packetsPerImage = static_cast<int>(ceilDiv(imageBytes, packetSize));
    info.lastPacketBytes = static_cast<int>(imageBytes % packetSize);
    info.packetsPerFrame = info.packetsPerImage + static_cast<int>(ceilDiv(kLaserBlockBytes, packetSize));
    info.laserLayout = true;
  } else {
    info.packetsPerImage = static_cast<int>(ceilDiv(frameSize, packetSize));
    // Zero here means the last packet is full, not empty; Slot and Packet both test for it. With
    // frameSize 1000 and packetSize 300, each image takes 4 packets, the last of 100 bytes, and
    // the frame takes 8.
    info.lastPacketBytes = static_cast<int>(frameSize % packetSize);
    info.packetsPerFrame = 2 * info.packetsPerImage;
  }
  info.packetSize = static_cast<int>(packetSize);
  return info;
}

size_t TrailerBytes(int trailerType) {
  if (trailerType == 3) return 10;
  if (trailerType == 2) return 8;
  return 4;
}

void AppendTrailer(std::vector<uint8_t>* datagram, const TrailerFields& f) {
  const size_t at = datagram->size();
  datagram->resize(at + TrailerBytes(f.trailerType));
  // Taken after the resize, which may move the buffer.
  uint8_t* t = datagram->data() + at;
  if (f.trailerType == 3) {
    StoreLe32(t, f.timeStamp);
    t[4] = f.frameId;
    t[5] = f.flagByte;
    // The index is big-endian in this trailer but little-endian in the other two, where it also
    // sits at an odd offset.
    StoreBe16(t + 6, f.packetIndex);
    StoreBe16(t + 8, f.label);
  } else if (f.trailerType == 2) {
    StoreLe32(t, f.timeStamp);
    t[4] = f.reserved;
    StoreLe16(t + 5, f.packetIndex);
    t[7] = f.frameId;
  } else {
    t[0] = f.reserved;
    StoreLe16(t + 1, f.packetIndex);
    t[3] = f.frameId;
  }
}

std::vector<uint8_t> MakeDatagram(std::span<const uint8_t> payload, const TrailerFields& fields) {
  std::vector<uint8_t> datagram(payload.begin(), payload.end());
  AppendTrailer(&datagram, fields);
  return datagram;
}

VideoDatagramBuilder::VideoDatagramBuilder(const Options& options) : options_(options) {
  // A frameSize of 0 outside laser mode gives packetsPerFrame 0 and is rejected here.
  if (options.stream.packetSize <= 0 || options.stream.packetsPerFrame <= 0)
    throw std::invalid_argument("VideoDatagramBuilder: empty stream geometry");
}

PacketSlot VideoDatagramBuilder::Slot(int index) const {
  const size_t P = static_cast<size_t>(options_.stream.packetSize);
  const size_t N = static_cast<size_t>(options_.stream.packetsPerImage);
  const size_t L = static_cast<size_t>(options_.stream.lastPacketBytes);
  const size_t i = static_cast<size_t>(index);
  PacketSlot slot;
  if (i < N) {
    slot.offset = i * P;
    slot.bytes = (i + 1 == N && L != 0) ? L : P;
  } else {
    // A short last image packet pulls every later slot forward by P - L, so the second part starts
    // right where the image ends. With P 300, N 4 and L 100, slot 4 starts at 1200 - 200 = 1000.
    slot.offset = i * P - (L != 0 ? P - L : 0);
    slot.bytes = slot.offset < options_.frameBytes ? std::min(P, options_.frameBytes - slot.offset) : 0;
  }
  return slot;
}

// The index must lie in 0 to packetsPerFrame - 1 and the frame must hold at least frameBytes
// bytes; neither is checked before slicing.
std::vector<uint8_t> VideoDatagramBuilder::Packet(std::span<const uint8_t> frame, int index, const FrameTag& tag) const {
  const PacketSlot slot = Slot(index);
  std::vector<uint8_t> datagram(frame.begin() + static_cast<std::ptrdiff_t>(slot.offset),
                                frame.begin() + static_cast<std::ptrdiff_t>(slot.offset + slot.bytes));
  const size_t P = static_cast<size_t>(options_.stream.packetSize);
  const bool imageEnd = index + 1 == options_.stream.packetsPerImage && options_.stream.lastPacketBytes != 0;
  const bool frameEnd = index + 1 == options_.stream.packetsPerFrame;
  // Padding goes in before the trailer, so the trailer stays the datagram's last bytes.
  if ((imageEnd && options_.padImageEnd) || (frameEnd && options_.padFrameEnd)) datagram.resize(P, options_.padByte);
  AppendTrailer(&datagram, TrailerFields{.trailerType = options_.trailerType,
                                         .frameId = tag.frameId,
                                         .packetIndex = static_cast<uint16_t>(index),
                                         .label = tag.label,
                                         .flagByte = static_cast<uint8_t>(tag.retransmission ? 1 : 0),
                                         .timeStamp = tag.timeStamp});
  return datagram;
}

std::vector<std::vector<uint8_t>> VideoDatagramBuilder::Frame(std::span<const uint8_t> frame, const FrameTag& tag) const {
  std::vector<std::vector<uint8_t>> datagrams;
  datagrams.reserve(static_cast<size_t>(options_.stream.packetsPerFrame));
  for (int i = 0; i < options_.stream.packetsPerFrame; ++i) datagrams.push_back(Packet(frame, i, tag));
  return datagrams;
}

VideoDatagramBuilder::Options MakeStreamOptions(uint32_t frameSize, uint32_t packetSize, int timeStampMode,
                                                int trailerType) {
  VideoDatagramBuilder::Options options;
  options.stream = ComputeStreamInfo(frameSize, packetSize, timeStampMode);
  // Widened before doubling, so a large frameSize can't overflow where size_t has 64 bits.
  options.frameBytes = 2 * static_cast<size_t>(frameSize);
  options.trailerType = trailerType;
  options.padFrameEnd = timeStampMode == kLaserTimeStampMode;
  return options;
}

// The bytes depend only on the frame number and position, so a test can rebuild the expected frame
// instead of storing it.
std::vector<uint8_t> PatternFrame(size_t bytes, uint32_t frameNumber) {
  std::vector<uint8_t> frame(bytes);
  uint32_t x = frameNumber * 2654435761u + 0x9E3779B9u;
  for (size_t i = 0; i < bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    frame[i] = static_cast<uint8_t>(x | 1);  // never 0: a missing slot reads as zeros
  }
  return frame;
}

void SetLaserCounter(std::span<uint8_t> frame, uint32_t counter) {
  if (frame.size() < 12) return;
  uint8_t* p = frame.data() + frame.size() - 12;
  uint32_t word = LoadLe32(p);
  // Replaces bits 19 to 30 and keeps the rest; the counter wraps at 4096, so 4097 is stored as 1.
  word = (word & ~(0xFFFu << 19)) | ((counter & 0xFFFu) << 19);
  StoreLe32(p, word);
}

uint32_t LabelWrap(int packetsPerFrame) {
  if (packetsPerFrame <= 0) return 0;
  // Rounds down: 8 packets give 33554432 / 10240 = 3276. From 26215 packets on the result is 0, so
  // check it before using it as a divisor.
  return static_cast<uint32_t>(33554432ull / (static_cast<uint64_t>(packetsPerFrame) * 1280u));
}

}  // namespace Kelvo::sim
