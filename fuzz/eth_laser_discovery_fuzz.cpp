// Fuzzes the Ethernet laser device's discovery reply handler. Input: one byte
// of shape bits, 16 bytes of the adapter that received the reply, then the
// reply as the discovery server hands it over (device id included), copied
// into a heap buffer of exactly its length, so that any read outside it is
// caught. The shape bits put the reply's marks in place ('S' 'B', type 4, the
// kind 64 at len - 6), each on its own, so that replies of every length reach
// the record as well as every refusal. A reply is taken only when it is a
// whole data reply, and then every byte of the record is the reply byte it
// must come from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/ethernet/eth_laser_interface.h"
#include "libCapture/net/async_enum_server.h"
#include "utility/byte_order.h"
#include "utility/logger.h"

namespace {

class FuzzedLaser : public Kelvo::EthLaserInterface {
 public:
  FuzzedLaser() : EthLaserInterface(kId) {}
  using EthLaserInterface::DeviceInfoParse;
  std::vector<DeviceEthernetInfo_t>& Devices() { return devices_; }

 private:
  static constexpr uint8_t kId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
};

// record offset, reply offset, bytes
constexpr size_t kFields[7][3] = {{0, 42, 4}, {4, 46, 4}, {8, 50, 6}, {14, 56, 6},
                                  {20, 26, 8}, {28, 34, 8}, {36, 62, 8}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzedLaser* device = [] {
    // The handler logs every call; the fuzzer would spend its time writing the log.
    Drune::utilSystem::Logger::setLogLevel(Drune::utilSystem::LOG_FATAL);
    return new FuzzedLaser();
  }();
  if (size < 1 + sizeof(NetwrokInterfaceInfo_t)) return 0;
  const uint8_t shape = data[0];
  NetwrokInterfaceInfo_t adapter;
  std::memcpy(&adapter, data + 1, sizeof(adapter));
  const size_t len = size - 1 - sizeof(adapter);
  std::unique_ptr<char[]> reply(len > 0 ? new char[len] : nullptr);
  if (len > 0) std::memcpy(reply.get(), data + 1 + sizeof(adapter), len);
  auto* bytes = reinterpret_cast<uint8_t*>(reply.get());
  if ((shape & 1) != 0 && len >= 10) {
    bytes[8] = 'S';
    bytes[9] = 'B';
  }
  if ((shape & 2) != 0 && len >= 12) Kelvo::StoreLe16(bytes + 10, 4);
  if ((shape & 4) != 0 && len >= 14) Kelvo::StoreBe16(bytes + len - 6, 64);

  device->Devices().clear();
  const bool taken = device->DeviceInfoParse(reply.get(), static_cast<int>(len), adapter);
  if (device->Devices().size() != (taken ? 1u : 0u)) std::abort();
  if (!taken) return 0;
  // Only a data reply of at least 70 bytes: 'S' 'B', type 4, kind 64.
  if (len < 70 || bytes[8] != 'S' || bytes[9] != 'B' || Kelvo::LoadLe16(bytes + 10) != 4 ||
      Kelvo::LoadBe16(bytes + len - 6) != 64) {
    std::abort();
  }
  uint8_t record[sizeof(DeviceEthernetInfo_t)];
  std::memcpy(record, &device->Devices()[0], sizeof(record));
  for (const auto& field : kFields) {
    if (std::memcmp(record + field[0], bytes + field[1], field[2]) != 0) std::abort();
  }
  if (Kelvo::LoadLe32(record + 44) != static_cast<uint32_t>(adapter.index) || Kelvo::LoadLe32(record + 48) != adapter.ip ||
      std::memcmp(record + 52, adapter.mac, 6) != 0 || std::memcmp(record + 58, adapter.reserved, 2) != 0) {
    std::abort();
  }
  return 0;
}
