// The narrow USB access the capture library needs from the platform: a list
// of devices addressed by index, open and close, ids, endpoint lookup, bulk
// and control transfers with a time-out, clearing a halted pipe and a port
// reset. UsbDevice (libCapture/usb) is its only user; the production backend
// is libusb-1.0 (libusb_backend.h), tests put a fake behind the same
// interface (SetUsbBackendFactoryForTesting).
//
// Threads: one backend belongs to one UsbDevice. Transfers are serialised by
// the UsbDevice's mutex; ClearHalt and ResetPort may come from another thread
// while a transfer runs, so an implementation keeps its open/close state safe
// against them. Open and Close are not called while a transfer runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace Kelvo {

// How one transfer ended, as the backend saw it.
enum UsbResult : int {
  kUsbOk = 0,
  kUsbTimeout = -1,   // the time-out ran out (bytes may have moved)
  kUsbStall = -2,     // the endpoint is halted
  kUsbNoDevice = -3,  // the device is gone, or none is open
  kUsbOverflow = -4,  // the device sent more than was asked for
  kUsbIoError = -5,   // any other failure
};

// A short name of a UsbResult, for logs.
const char* UsbResultName(int result);

class IUsbBackend {
 public:
  virtual ~IUsbBackend() = default;

  // Devices in this backend's index space present now (read again on every call).
  virtual int DeviceCount() = 0;
  // Closes any open device, then opens device `index` of the index space and
  // claims its interface. True on success.
  virtual bool Open(int index) = 0;
  // Closes the open device; harmless when none is open.
  virtual void Close() = 0;
  // Whether a device is open and has not been found gone.
  virtual bool IsOpen() = 0;
  // Ids of the open device; 0 when none is open.
  virtual uint16_t VendorId() = 0;
  virtual uint16_t ProductId() = 0;
  // Whether the open device has an endpoint with this address (0: the control endpoint).
  virtual bool HasEndpoint(int address) = 0;
  // Address of the interface's first bulk OUT endpoint, or -1.
  virtual int FirstBulkOutEndpoint() = 0;
  // One bulk transfer of `length` bytes in the endpoint's direction, limited
  // to timeoutMs (> 0). *moved receives the bytes moved, also when the
  // transfer fails. Returns a UsbResult.
  virtual int BulkTransfer(int endpoint, uint8_t* data, int length, int timeoutMs, int* moved) = 0;
  // One control transfer: a setup stage with these fields, then `length`
  // bytes in the direction of requestType bit 7. *moved as above. Returns a
  // UsbResult.
  virtual int ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                              uint16_t length, int timeoutMs, int* moved) = 0;
  // Clears a halt on the endpoint's pipe (resets its data toggle). True on success.
  virtual bool ClearHalt(int endpoint) = 0;
  // Resets the device's port. True on success.
  virtual bool ResetPort() = 0;
};

// Makes the backend of one UsbDevice: the devices it can open are those with
// these ids.
using UsbBackendFactory = std::function<std::unique_ptr<IUsbBackend>(int productId, int vendorId)>;

// A new backend from the factory in force (libusb unless a test replaced it),
// or null when none can be made.
std::unique_ptr<IUsbBackend> CreateUsbBackend(int productId, int vendorId);

// Test seam: replaces the factory; an empty function restores libusb.
void SetUsbBackendFactoryForTesting(UsbBackendFactory factory);

}  // namespace Kelvo
