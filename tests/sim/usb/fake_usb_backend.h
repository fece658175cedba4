// A fake USB bus behind the library's USB backend interface: simulated
// devices (sim_usb_device.h) in a list, no kernel and no libusb. Its index
// space is every present device in the order they were added, whatever their
// ids, as a vendor driver's device list would be.
//
//   kelvo_test::ScopedFakeUsb usb;                 // every UsbDevice now uses it
//   auto camera = usb.bus().Add({});               // 04b4:00f1, endpoints 0x01, 0x81, 0x86
//   camera->QueueIn(0x81, {18, 0, ...});           // an acknowledgement
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "libCapture/platform/usb_backend.h"
#include "tests/sim/usb/sim_usb_device.h"

namespace kelvo_test {

class FakeUsbBus : public std::enable_shared_from_this<FakeUsbBus> {
 public:
  // Made through std::make_shared (backends share it).
  std::shared_ptr<SimUsbDevice> Add(SimUsbDevice::Config config = SimUsbDevice::Config());
  // A backend over this bus (the ids play no part: the device access checks them).
  std::unique_ptr<Kelvo::IUsbBackend> MakeBackend();
  // The devices present (not unplugged), in index order.
  std::vector<std::shared_ptr<SimUsbDevice>> Present();
  // Backends made so far.
  int BackendsMade();

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<SimUsbDevice>> devices_;
  int backends_made_ = 0;
};

// Installs a fake bus as the USB backend of every UsbDevice made while it lives.
class ScopedFakeUsb {
 public:
  ScopedFakeUsb();
  ~ScopedFakeUsb();
  ScopedFakeUsb(const ScopedFakeUsb&) = delete;
  ScopedFakeUsb& operator=(const ScopedFakeUsb&) = delete;

  FakeUsbBus& bus() { return *bus_; }

 private:
  std::shared_ptr<FakeUsbBus> bus_;
};

}  // namespace kelvo_test
