#include "device/command_packet.h"

#include <cstring>

#include "api/kelvo_errors.h"
#include "utility/byte_order.h"

namespace Kelvo {

int CommandPacket::Build(uint16_t code, int param, const void* data, int len, bool swapWords, uint8_t* dst,
                         size_t dstCapacity) {
  // A host length is never trusted: a negative one, or a payload longer than
  // the staging buffer, would make the copy below write past dst.
  if (len < 0 || dst == nullptr || dstCapacity < kHeaderBytes) return ERRCODE_INVALIDARG;
  const size_t payload = data != nullptr ? static_cast<size_t>(len) : 0;
  if (payload > dstCapacity - kHeaderBytes) return ERRCODE_INVALIDARG;
  // The length field holds len / 2 in 16 bits: a read request asking for
  // more would reach the device cut to another length.
  if (static_cast<size_t>(len) > kMaxLengthBytes) return ERRCODE_INVALIDARG;

  const int half = len / 2;
  const int payloadWords = data != nullptr ? half : 0;
  StoreLe16(dst + kWordCountOffset, static_cast<uint16_t>(payloadWords + 3));
  StoreLe16(dst + 2, 0);
  StoreLe16(dst + kCodeOffset, code);
  StoreLe16(dst + kLengthOffset, static_cast<uint16_t>(half));
  StoreLe16(dst + kParamOffset, static_cast<uint16_t>(param));
  if (data == nullptr) return static_cast<int>(kHeaderBytes);

  const uint8_t* src = static_cast<const uint8_t*>(data);
  uint8_t* out = dst + kPayloadOffset;
  if (swapWords) {
    const size_t pairs = payload / 2;
    for (size_t i = 0; i < pairs; ++i) {
      out[2 * i] = src[2 * i + 1];
      out[2 * i + 1] = src[2 * i];
    }
    // An odd length leaves one byte without a partner; without this copy the
    // device would get whatever an earlier command left in the staging buffer.
    if (payload % 2 != 0) out[payload - 1] = src[payload - 1];
  } else if (payload > 0) {
    std::memcpy(out, src, payload);
  }
  return static_cast<int>(kHeaderBytes + payload);
}

}  // namespace Kelvo
