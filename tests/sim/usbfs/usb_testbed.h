// Emulated USB devices for the real libusb path. A umockdev test bed makes
// /sys and /dev of this process show USB devices (bus 201) that libusb
// enumerates through udev; every usbfs ioctl libusb issues on such a device's
// node comes to a handler here, which answers it from a simulated device
// (tests/sim/usb/sim_usb_device.h): claims, bulk and control URBs, reaping,
// cancelling, halts, resets and unplugging.
//
// Needs the umockdev preload library in LD_PRELOAD (the test launcher sets
// it); InMockEnvironment tells whether it is there. Make the test bed before
// the first libusb context of the test and destroy it after the last one
// ended: libusb's udev monitor belongs to the test bed it started in.
//
// Each device node is a FIFO whose fill level tells libusb's poll whether a
// URB can be reaped (empty: writable, a URB is done; one byte: nothing to
// reap), so libusb's event loop sleeps instead of spinning on a plain file.
#pragma once

#include <memory>
#include <vector>

#include "tests/sim/usb/sim_usb_device.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace kelvo_test {

class UsbfsDevice;

class UsbTestbed {
 public:
  UsbTestbed();
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // Whether the umockdev preload library is loaded in this process.
  static bool InMockEnvironment();

  // A new emulated device on bus 201; devices are numbered (and so listed by
  // libusb) in the order they are added.
  std::shared_ptr<SimUsbDevice> Add(SimUsbDevice::Config config = SimUsbDevice::Config());
  // The device goes away: transfers in progress and to come fail with "no
  // device", and udev reports it removed.
  void Unplug(const std::shared_ptr<SimUsbDevice>& device);

 private:
  UMockdevTestbed* testbed_ = nullptr;
  std::vector<std::unique_ptr<UsbfsDevice>> devices_;
};

}  // namespace kelvo_test
