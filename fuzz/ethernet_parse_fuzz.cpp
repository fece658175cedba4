// Fuzzes the Ethernet stereo camera's control-datagram parser and message
// classifier. Input: byte 0 picks the trailer mode (1, 2 or 3), then
// datagrams as [length high][length low][bytes...]; each datagram is copied
// into a heap buffer of exactly its length, so any read past it is caught.
// One device object lives across inputs: the flash-data staging state carries
// over, as it does on a real control channel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device/ethernet/ethernet_interface.h"
#include "utility/logger.h"

namespace {

class FuzzedEthernet : public Kelvo::EthernetInterface {
 public:
  FuzzedEthernet() : EthernetInterface(kId) {}
  void SetTrailerMode(int mode) { time_stamp_mode_ = mode; }
  const uint8_t* Staging() const { return message_buffer_.get(); }

 private:
  static constexpr uint8_t kId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
};

bool Inside(const uint8_t* p, size_t n, const uint8_t* base, size_t size) {
  return p >= base && p <= base + size && n <= static_cast<size_t>(base + size - p);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every out-of-sequence chunk is logged: off, or the log file grows by
  // hundreds of megabytes a minute.
  Drune::utilSystem::Logger::setLogLevel(static_cast<Drune::utilSystem::LogLevel>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzedEthernet* device = new FuzzedEthernet();
  if (size < 1) return 0;
  device->SetTrailerMode(1 + data[0] % 3);
  size_t at = 1;
  while (at + 2 <= size) {
    size_t len = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    at += 2;
    if (len > size - at) len = size - at;
    // Long chunks repeated: lets a short input reach the end of the staging area.
    std::unique_ptr<uint8_t[]> datagram(new uint8_t[len ? len : 1]);
    if (len > 0) std::memcpy(datagram.get(), data + at, len);
    at += len;

    const Kelvo::MsgData msg = device->ParsePacket(len ? datagram.get() : nullptr, len);
    if (msg.kind != 64 && msg.kind != 65 && msg.kind != 255) std::abort();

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
