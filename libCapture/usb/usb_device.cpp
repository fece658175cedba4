/*
 * Finds or lists USB cameras through a platform backend, moves bulk blocks of an exact length and
 * fetches the 8-byte information word. Open, or an Enumerate that its binder ends early, has to
 * come first: they make the backend and leave a device open, and without one the transfers return
 * an error code. UsbTransport adds the endpoint numbers and forwards, so a frame read runs through
 * Recv, BulkRead and ReadExact to the backend. Recovery happens on the way: a short read resets
 * its pipe, and a failed write reopens the device at device_index_, which Open and Enumerate
 * record.
 */
#include "libCapture/usb/usb_device.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "api/kelvo_errors.h"
#include "libCapture/platform/usb_backend.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// bmRequestType of the information request: vendor, device, host to device
// for the request and device to host for the reply.
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kVendorIn = 0xC0;

// "BS", 1, 1, 0, 0, "BE".
constexpr uint8_t kInfoRequestBytes[UsbDevice::kInfoBytes] = {0x42, 0x53, 0x01, 0x01, 0x00, 0x00, 0x42, 0x45};

}  // namespace

UsbDevice::UsbDevice(int productId, int vendorId) : product_id_(productId), vendor_id_(vendorId) {}

// Takes no lock, so calls on other threads must have ended before the device is destroyed.
UsbDevice::~UsbDevice() {
  if (usb_device_) {
    usb_device_->Close();
    usb_device_.reset();
  }
}

// A failed creation is not remembered: usb_device_ stays null and the next Open or Enumerate tries
// again.
bool UsbDevice::EnsureBackend() {
  if (!usb_device_) usb_device_ = CreateUsbBackend(product_id_, vendor_id_);
  return usb_device_ != nullptr;
}

// Takes no lock, so methods already holding mutex_ can call it. IsOpen would lock the same
// non-recursive mutex a second time.
bool UsbDevice::DeviceOpen() const { return usb_device_ && usb_device_->IsOpen(); }

int UsbDevice::Open(int index) {
  if (!EnsureBackend()) return index >= 0 ? ERRCODE_USB_OPEN_FAIL : ERRCODE_USB_NO_DEVICE;
  IUsbBackend& kit = *usb_device_;
  if (kit.IsOpen()) {
    KELVO_LOG(LOG_INFO, "Device Is Opened, Close It");
    kit.Close();
  }
  if (index >= 0) {
    device_index_ = index;
    return kit.Open(index) ? 0 : ERRCODE_USB_OPEN_FAIL;
  }
  for (int i = 0; i < kit.DeviceCount(); ++i) {
    if (!kit.Open(i)) {
      KELVO_LOG(LOG_INFO, "Enum USB device " << i << " failed");
      continue;
    }
    // The ids are kept as int but compared in 16 bits, the width of USB ids; a stored 0x12345
    // would match a device reporting 0x2345.
    if (kit.VendorId() == static_cast<uint16_t>(vendor_id_) && kit.ProductId() == static_cast<uint16_t>(product_id_)) {
      device_index_ = i;
      return 0;
    }
    // The backend is reused for the next index, so a device with other ids is closed before the
    // search goes on.
    kit.Close();
  }
  return ERRCODE_USB_NO_DEVICE;
}

int UsbDevice::Enumerate(void* list, UsbDeviceBinder binder) {
  if (list == nullptr) return ERRCODE_POINTER;
  if (!EnsureBackend()) return ERRCODE_USB_NO_DEVICE;
  IUsbBackend& kit = *usb_device_;
  uint8_t* bytes = static_cast<uint8_t*>(list);
  // Cleared before the devices are counted, so the host reads an empty list when none is present.
  // The two earlier returns leave the list untouched.
  bytes[0] = 0;
  const int count = kit.DeviceCount();
  if (count == 0) {
    KELVO_LOG(LOG_ERROR, "Enum USB error: No USB Device");
    return ERRCODE_USB_NO_DEVICE;
  }
  KELVO_LOG(LOG_INFO, "Enum USB device: " << count);
  int listed = 0;
  for (int i = 0; i < count; ++i) {
    if (!kit.Open(i)) {
      KELVO_LOG(LOG_INFO, "Enum USB device " << i << " failed");
      continue;
    }
    // Recorded for each device that opens, matching or not. When the binder ends the loop, this is
    // the index of the device left open, the one BulkWrite would reopen.
    device_index_ = i;
    // The count is one byte: a 256th entry would wrap it to 0 and the host
    // would see an empty list; devices past 255 are left out.
    if (kit.VendorId() == static_cast<uint16_t>(vendor_id_) && kit.ProductId() == static_cast<uint16_t>(product_id_) &&
        listed < kMaxListEntries) {
      // The count is raised before the binder runs, so an entry whose binder ends the enumeration
      // is still counted. With listed = 2 the count becomes 3 and the entry starts at byte 4 + 76
      // * 2 = 156, its index going to byte 160. A full list of 255 entries needs 19384 bytes from
      // the host.
      bytes[0] = static_cast<uint8_t>(listed + 1);
      uint8_t* entry = bytes + kListFirstEntry + kListEntryBytes * static_cast<size_t>(listed);
      entry[4] = static_cast<uint8_t>(i);
      const int result = binder ? binder(reinterpret_cast<::SDnKelvoDeviceInfo*>(entry), i) : 0;
      if (result != 0) return result;
      ++listed;
    }
    kit.Close();
  }
  return 0;
}

int UsbDevice::BulkWrite(int endpoint, const void* data, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!DeviceOpen()) return ERRCODE_USB_NO_DEVICE;
  IUsbBackend& kit = *usb_device_;
  const int out = kit.FirstBulkOutEndpoint();
  if (out < 0) return ERRCODE_USB_NO_ENDPOINT;
  // A transfer's length is 32-bit: a longer write cut to its low bits would
  // send only those bytes and count as complete.
  if (length > static_cast<size_t>(INT_MAX)) {
    KELVO_LOG(LOG_ERROR, "UsbDevice::BulkWrite length " << length << " too large");
    return ERRCODE_USB_WRITE_ERROR;
  }
  int moved = 0;
  const int result = kit.BulkTransfer(out, static_cast<uint8_t*>(const_cast<void*>(data)), static_cast<int>(length),
                                      timeout_, &moved);
  if (result != kUsbOk) {
    KELVO_LOG(LOG_INFO, "Internal: UsbDevice BulkWrite failed (" << UsbResultName(result) << "), reopening device "
                                                                << device_index_);
    // The data are not sent again, and the caller gets an error even if the reopen works. The next
    // transfer checks for itself whether a device is open.
    kit.Close();
    kit.Open(device_index_);
    return ERRCODE_USB_NO_DEVICE;
  }
  if (static_cast<size_t>(moved) == length) return 0;
  ResetPipe(endpoint);
  return ERRCODE_USB_WRITE_ERROR;
}

int UsbDevice::BulkRead(int endpoint, void* buffer, size_t length, int timeoutMs, int* moved) {
  // A request for 100 ms is raised to 500, while the 3000 ms of the channel's reading thread
  // stands.
  return ReadExact(endpoint, buffer, length, std::max(timeoutMs, timeout_), true, moved);
}

int UsbDevice::ReadQueued(int endpoint, void* buffer, size_t length, int* moved) {
  return ReadExact(endpoint, buffer, length, kDrainReadTimeoutMs, false, moved);
}

int UsbDevice::ReadExact(int endpoint, void* buffer, size_t length, int timeoutMs, bool fault, int* moved) {
  int ignored = 0;
  int& got = moved != nullptr ? *moved : ignored;
  // Set before any early return, so a caller that looks only at the count, as the channel's drain
  // does, reads 0 when no transfer was made.
  got = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!DeviceOpen()) return ERRCODE_USB_NO_DEVICE;
  IUsbBackend& kit = *usb_device_;
  if (!kit.HasEndpoint(endpoint & 0xFF)) return ERRCODE_USB_NO_ENDPOINT;
  // A transfer's length is 32-bit; a longer read is refused rather than cut.
  if (length <= static_cast<size_t>(INT_MAX)) {
    kit.BulkTransfer(endpoint & 0xFF, static_cast<uint8_t*>(buffer), static_cast<int>(length), timeoutMs, &got);
    // Only the byte count decides: a transfer that reports a failure after
    // moving every byte has read the whole block.
    if (static_cast<size_t>(got) == length) return 0;
  }
  if (!fault) return ERRCODE_USB_READ_ERROR;
  KELVO_LOG(LOG_INFO, "HopeDataLength=" << length << ", RealGetLength=" << got
                                        << ", Hope-Real=" << static_cast<long long>(length) - got);
  ResetPipe(endpoint);
  return ERRCODE_USB_READ_ERROR;
}

int UsbDevice::DrainIn(int endpoint) {
  std::vector<uint8_t> scratch(kDrainReadBytes);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!DeviceOpen()) return ERRCODE_USB_NO_DEVICE;
  IUsbBackend& kit = *usb_device_;
  if (!kit.HasEndpoint(endpoint & 0xFF)) return ERRCODE_USB_NO_ENDPOINT;
  int dropped = 0;
  for (int i = 0; i < kDrainReads; ++i) {
    int moved = 0;
    kit.BulkTransfer(endpoint & 0xFF, scratch.data(), kDrainReadBytes, kDrainReadTimeoutMs, &moved);
    // Only an empty read ends the loop; a short one is counted and followed by another. At most 16
    // * 4096 = 65536 bytes are dropped in one call, with mutex_ held throughout.
    if (moved <= 0) break;
    dropped += moved;
  }
  return dropped;
}

int UsbDevice::GetDeviceInfoWord(void* out8) {
  if (out8 == nullptr) return ERRCODE_POINTER;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!DeviceOpen()) return ERRCODE_USB_NO_DEVICE;
  // Once the request goes, out8 holds the bytes of the reply that came and
  // zeros after them (all zeros without a reply), never the host's bytes; a
  // shorter reply is no reply.
  uint8_t reply[kInfoBytes] = {};
  const bool whole = ControlCommand(*usb_device_, kInfoRequestBytes, kInfoBytes, reply, kInfoBytes);
  std::memcpy(out8, reply, sizeof(reply));
  return whole ? 0 : ERRCODE_FAILED;
}

bool UsbDevice::ControlCommand(IUsbBackend& device, const void* tx, int txLength, void* rx, int rxLength) {
  int moved = 0;
  int result = device.ControlTransfer(kVendorOut, kInfoRequest, 0, 0,
                                      static_cast<uint8_t*>(const_cast<void*>(tx)), static_cast<uint16_t>(txLength),
                                      kTransferTimeoutMs, &moved);
  // When the request itself fails, rx is not touched. GetDeviceInfoWord passes a zeroed buffer, so
  // its caller then gets eight zeros.
  if (result != kUsbOk || moved != txLength) return false;
  result = device.ControlTransfer(kVendorIn, kInfoRequest, 0, 0, static_cast<uint8_t*>(rx),
                                  static_cast<uint16_t>(rxLength), kTransferTimeoutMs, &moved);
  // A failed transfer may still have written rx: only the bytes it moved count.
  const int came = result == kUsbOk ? std::clamp(moved, 0, rxLength) : 0;
  // If a successful transfer moves 5 of 8 bytes, bytes 5 to 7 are cleared and the result is false.
  // If the transfer fails after 5, all 8 are cleared.
  if (came < rxLength) std::memset(static_cast<uint8_t*>(rx) + came, 0, static_cast<size_t>(rxLength - came));
  return result == kUsbOk && moved == rxLength;
}

bool UsbDevice::ResetPipe(int endpointAddress) {
  if (!usb_device_ || !usb_device_->IsOpen()) return false;
  const int address = endpointAddress & 0xFF;
  if (!usb_device_->HasEndpoint(address)) return false;
  return usb_device_->ClearHalt(address);
}

bool UsbDevice::ResetPort() {
  if (!usb_device_ || !usb_device_->IsOpen()) return false;
  return usb_device_->ResetPort();
}

void UsbDevice::ErrorCodeProc(int code) {
  KELVO_LOG(LOG_WARN, "USB ErrorCodeProc " << code << " ---> return immediately");
}

bool UsbDevice::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return DeviceOpen();
}

UsbTransport::UsbTransport(UsbDevice* usbDevice) : device(usbDevice) {
  // The device must not be null and must outlive the transport: the methods below use the pointer
  // without a check, and assert vanishes when NDEBUG is defined.
  assert(nullptr != device && "nullptr != device");
}

int UsbTransport::SetEndpoint(int endpoint) {
  in_endpoint = endpoint;
  // Masking drops the direction bit and keeps the endpoint number: 0x81 gives 0x01. BulkWrite uses
  // this value only to reset a pipe after a short write, not to choose where the data go.
  out_endpoint = endpoint & 0x0F;
  return 0;
}

int UsbTransport::Send(const void* data, size_t length) { return device->BulkWrite(out_endpoint, data, length); }

// A short transfer returns an error yet still sets moved. The channel's drain relies on this: it
// asks for a whole frame, expects less, and judges by moved alone.
int UsbTransport::Recv(void* buffer, size_t length, int timeoutMs, int* moved) {
  return device->BulkRead(in_endpoint, buffer, length, timeoutMs, moved);
}

int UsbTransport::RecvQueued(void* buffer, size_t length, int* moved) {
  return device->ReadQueued(in_endpoint, buffer, length, moved);
}

int UsbTransport::Drain() { return device->DrainIn(in_endpoint); }

bool UsbTransport::Reset() { return device->ResetPipe(in_endpoint); }

}  // namespace Kelvo
