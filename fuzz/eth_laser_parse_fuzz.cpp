// Fuzzes the Ethernet laser device's control-datagram parser and the message
// classifier it drives. Input: datagrams as [length high][length low][bytes...];
// each is copied into a heap buffer of exactly its length, so any read
// outside it is caught. One device object lives across inputs: the flash-data
// staging state carries over, as it does on a real control channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/ethernet/eth_laser_interface.h"
#include "utility/logger.h"

namespace {

class FuzzedLaser : public Kelvo::EthLaserInterface {
 public:
  FuzzedLaser() : EthLaserInterface(kId) {}
  const uint8_t* Staging() const { return message_buffer_.get(); }

 private:
  static constexpr uint8_t kId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
};

bool Inside(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
  return p >= base && p <= base + size && n <= static_cast<size_t>(base + size - p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzedLaser* device = [] {
    // The parser logs every malformed header; the fuzzer would spend its time
    // writing the log.
    Drune::utilSystem::Logger::setLogLevel(Drune::utilSystem::LOG_FATAL);
    return new FuzzedLaser();
  }();
  size_t at = 0;
  while (at + 2 <= size) {
    size_t len = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[len ? len : 1]);
    if (len > 0) std::memcpy(datagram.get(), data + at, len);
    at += len;

    const Kelvo::MsgData msg = device->ParsePacket(len ? datagram.get() : nullptr, len);
    if (msg.kind != 64 && msg.kind != 65 && msg.kind != 255) std::abort();
    if (msg.kind == 255 && msg.id != 0) std::abort();
    if (len < 10 && msg.kind != 255) std::abort();

    uint8_t* payload = datagram.get();
    size_t payloadLen = len;
    const int type = device->ClassifyMessage(payload, payloadLen);
    // The payload handed to the session lies inside the datagram or inside
    // the staging area, whatever the input.
    if (type != 0 && !Inside(payload, payloadLen, datagram.get(), len) &&
        !Inside(payload, payloadLen, device->Staging(), Kelvo::EthernetInterface::kMessageBufferBytes)) {
      std::abort();
    }
    if (type == 0 && (payload != datagram.get() || payloadLen != len)) std::abort();
  }
  return 0;
}
