// The exported factories: the only entry points of libkelvo.so besides the
// logger. Neither logs anything; no exception leaves them.
#include <cstdint>
#include <new>

#include "api/kelvo_camera.h"
#include "device/ethernet/eth_laser_interface.h"
#include "device/ethernet/ethernet_interface.h"
#include "device/usb/usb_interface.h"
#include "device/usb/usb_laser_interface.h"

namespace {

// Every device object starts with this id; read as a little-endian 64-bit
// number it is the socket servers' wildcard key 0xf8f7f6f5f4f3f2f1.
constexpr uint8_t kHostId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

// A new, unopened device object of one kind; its constructor copies the id.
// Null when allocation or construction fails.
template <typename Kind>
IKelvoCamera* MakeDevice() noexcept {
  try {
    return new (std::nothrow) Kind(kHostId);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

extern "C" IKelvoCamera* CreateKelvoApi(KELVOAPI_TYPE type) {
  switch (type) {
    case KELVOAPI_ETHERNET:
      return MakeDevice<Kelvo::EthernetInterface>();
    case KELVOAPI_ETH_LASER:
      return MakeDevice<Kelvo::EthLaserInterface>();
    case KELVOAPI_USB:
      return MakeDevice<Kelvo::UsbInterface>();
    case KELVOAPI_USB_LASER:
      return MakeDevice<Kelvo::UsbLaserInterface>();
  }
  return nullptr;  // unknown kind
}

extern "C" IKelvoCapture* CreateKelvoCapture(KELVOAPI_TYPE type) {
  // The same object, seen through its first base: the same address.
  return CreateKelvoApi(type);
}
