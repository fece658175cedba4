// CommandPacket: the unit every device kind sends for a device command.
//
//   offset size field (all little-endian, each the low 16 bits of its value)
//   0      2    3 + payload words (payload words = len / 2 with data, else 0)
//   2      2    0
//   4      2    command code
//   6      2    len / 2, written with or without data (a read request states
//                the length it asks for here)
//   8      2    parameter (packet count, page index, register selector, or 0)
//   10     len  payload, only when data is given
//
// For the codes a kind names (NeedSwapBytes) every 16-bit payload word is sent
// with its two bytes exchanged; other payloads are copied byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kelvo {

struct CommandPacket {
  static constexpr size_t kHeaderBytes = 10;
  static constexpr size_t kWordCountOffset = 0;
  static constexpr size_t kCodeOffset = 4;
  static constexpr size_t kLengthOffset = 6;
  static constexpr size_t kParamOffset = 8;
  static constexpr size_t kPayloadOffset = 10;
  // The longest len the length field states (len / 2 words in 16 bits).
  static constexpr size_t kMaxLengthBytes = 2 * 0xFFFF + 1;

  // Writes one packet into dst and returns its length: kHeaderBytes + len with
  // data, kHeaderBytes without. Returns ERRCODE_INVALIDARG, writing nothing,
  // for a negative len, a len above kMaxLengthBytes (with or without data),
  // or when the packet would not fit in dstCapacity bytes.
  // With swapWords and an odd len, the last payload byte (which has no partner
  // to swap with) is copied as given.
  static int Build(uint16_t code, int param, const void* data, int len, bool swapWords, uint8_t* dst,
                   size_t dstCapacity);

  // Largest payload that fits a staging buffer of `capacity` bytes.
  static constexpr size_t MaxPayloadBytes(size_t capacity) {
    return capacity > kHeaderBytes ? capacity - kHeaderBytes : 0;
  }
};

}  // namespace Kelvo
