// The USB backend over libusb-1.0.
//
// Each backend owns a libusb context of its own, made with the backend and
// ended with it, so no context outlives the device object that uses it.
//
// Index space: the devices present with the backend's vendor and product
// ids, ordered by bus number, port path and device address, so that an index
// found by an enumeration opens the same device afterwards. Devices with
// other ids are never opened (opening one would claim its interface and
// detach its kernel driver).
//
// Opening a device opens it, turns on the automatic detach of a kernel
// driver and claims interface 0 of its active configuration, whose endpoints
// are the ones HasEndpoint and FirstBulkOutEndpoint report. Closing releases
// the interface (libusb then gives the interface back to a detached driver)
// and closes the device. A transfer that finds the device gone marks the
// backend closed (IsOpen false) until the next Open.
#pragma once

#include <memory>

#include "libCapture/platform/usb_backend.h"

namespace Kelvo {

// A libusb backend for the devices with these ids; never null (a backend
// whose libusb context could not be made lists no device).
std::unique_ptr<IUsbBackend> CreateLibusbBackend(int productId, int vendorId);

}  // namespace Kelvo
