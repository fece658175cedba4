// UsbDevice: the capture library's only door to a USB camera. It wraps one
// platform USB backend (libCapture/platform/usb_backend.h) and offers: open a
// device by index or by search on vendor and product id, enumerate the
// matching devices through a bind callback, bulk write and bulk read with the
// library's error codes, the device's 8-byte information word (vendor
// request 0xAA) and pipe and port resets.
//
// UsbTransport binds a UsbDevice to one endpoint pair; the USB session keeps
// one for the video stream (0x86) and one for commands (0x81).
//
// Threads: the USB frame reader's thread (stream reads) and host threads
// (commands) share one UsbDevice. mutex_ serialises every bulk write, bulk
// read and information request, so a command never runs on the wire in the
// middle of a stream transfer; it waits for it (up to that transfer's
// time-out). Open and Enumerate take no lock: the session calls them before
// its reading thread runs and while no command is in progress. ResetPipe and
// ResetPort take no lock either; inside BulkRead and BulkWrite they run with
// mutex_ held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "libCapture/capture_types.h"

namespace Kelvo {

class IUsbBackend;

class UsbDevice {
 public:
  // Time-out of bulk writes and of the information request, and the lower
  // bound of bulk-read time-outs.
  static constexpr int kTransferTimeoutMs = 500;
  // The vendor request of the information word.
  static constexpr uint8_t kInfoRequest = 0xAA;
  // Bytes of the information request and of its reply.
  static constexpr int kInfoBytes = 8;
  // Entries Enumerate writes at most: the list's count is one byte.
  static constexpr int kMaxListEntries = 255;
  // Bytes of one entry of the host's device list, and where the entries start.
  static constexpr size_t kListEntryBytes = 76;
  static constexpr size_t kListFirstEntry = 4;

  // Stores the ids the device is searched by (product first); makes nothing.
  UsbDevice(int productId, int vendorId);
  // Closes an open device and releases the backend.
  ~UsbDevice();
  UsbDevice(const UsbDevice&) = delete;
  UsbDevice& operator=(const UsbDevice&) = delete;

  // index >= 0: opens that device of the backend's list: 0, or
  // ERRCODE_USB_OPEN_FAIL. index < 0: opens the first device that opens and
  // has the ids: 0 (the device stays open), or ERRCODE_USB_NO_DEVICE. A
  // device already open is closed first. Host thread, no transfer running.
  int Open(int index);
  // Lists the devices with the ids into the host's list (count byte at 0,
  // 76-byte entries from byte 4; byte 4 of an entry is the device's index)
  // and calls binder(entry, index) for each while that device is open. A
  // non-zero result of the binder ends the enumeration with that device
  // left open and is returned; otherwise every device is closed again and
  // the result is 0. ERRCODE_USB_NO_DEVICE when no device is present,
  // ERRCODE_POINTER without a list. At most 255 entries are written.
  // Host thread, no transfer running.
  int Enumerate(void* list, UsbDeviceBinder binder);

  // Writes length bytes to the device's first bulk OUT endpoint, limited to
  // 500 ms. 0 when every byte went out; ERRCODE_USB_WRITE_ERROR after
  // resetting pipe `endpoint` when another count went; ERRCODE_USB_NO_DEVICE
  // when no device is open, or when the transfer failed (the device is then
  // closed and opened again at its index). Blocks while another transfer runs.
  int BulkWrite(int endpoint, const void* data, size_t length);
  // Reads exactly length bytes from `endpoint`, limited to
  // max(timeoutMs, 500) ms. 0 when length bytes came; otherwise
  // ERRCODE_USB_READ_ERROR after resetting the pipe, whatever the transfer
  // reported (buffer holds what came); ERRCODE_USB_NO_DEVICE when no device
  // is open; ERRCODE_USB_NO_ENDPOINT when it has no such endpoint. moved
  // (optional) gets the bytes the transfer moved, whatever the result (0
  // when no transfer was made).
  int BulkRead(int endpoint, void* buffer, size_t length, int timeoutMs, int* moved = nullptr);
  // Reads exactly length bytes from `endpoint` only when the device has
  // already queued them: one read limited to kDrainReadTimeoutMs, as
  // DrainIn's. 0 when length bytes came; otherwise ERRCODE_USB_READ_ERROR
  // without a pipe reset or a log line (an endpoint with nothing waiting is
  // no fault); ERRCODE_USB_NO_DEVICE / ERRCODE_USB_NO_ENDPOINT and moved as
  // BulkRead.
  int ReadQueued(int endpoint, void* buffer, size_t length, int* moved = nullptr);
  // Reads and drops what the device has already queued on `endpoint`: reads
  // of up to kDrainReadBytes, each limited to kDrainReadTimeoutMs, until one
  // brings nothing or kDrainReads have been made. No pipe reset. The number
  // of bytes dropped; ERRCODE_USB_NO_DEVICE / ERRCODE_USB_NO_ENDPOINT as
  // BulkRead.
  int DrainIn(int endpoint);
  static constexpr int kDrainReadTimeoutMs = 1;
  static constexpr int kDrainReadBytes = 4096;
  static constexpr int kDrainReads = 16;
  // The device's 8-byte answer to the information request, unchanged, into
  // out8: 0, ERRCODE_POINTER, ERRCODE_USB_NO_DEVICE or ERRCODE_FAILED. 0
  // only with all 8 bytes; once the request is sent, out8 holds the bytes
  // that came and zeros after them whatever the result.
  int GetDeviceInfoWord(void* out8);

  // Resets the pipe of the open device's endpoint with this address (low 8
  // bits). False when no device is open or it has no such endpoint.
  bool ResetPipe(int endpointAddress);
  // Resets the open device's port; false when none is open.
  bool ResetPort();
  // Logs "USB ErrorCodeProc <code> ---> return immediately" at level 3.
  void ErrorCodeProc(int code);

  // Whether a device is open and usable now. Waits for a transfer in progress.
  bool IsOpen();
  // The index of the device last opened by Open or Enumerate.
  int DeviceIndex() const { return device_index_; }

 private:
  // BulkRead and ReadQueued: one read of length bytes limited to timeoutMs;
  // a failed one is logged and resets the pipe when `fault`.
  int ReadExact(int endpoint, void* buffer, size_t length, int timeoutMs, bool fault, int* moved);
  // One vendor request written then read on the control endpoint: true when
  // txLength bytes went out and exactly rxLength bytes came back. rx holds
  // the bytes that came and zeros after them.
  static bool ControlCommand(IUsbBackend& device, const void* tx, int txLength, void* rx, int rxLength);
  // Makes the backend on first need; false when none can be made.
  bool EnsureBackend();
  bool DeviceOpen() const;

  std::mutex mutex_;                   // serialises the transfers
  const int timeout_ = kTransferTimeoutMs;
  const int product_id_;
  const int vendor_id_;
  int device_index_ = 0;               // host thread (and BulkWrite's reopen, under mutex_)
  std::shared_ptr<IUsbBackend> usb_device_;  // made on first Open or Enumerate
};

// One endpoint pair of a UsbDevice. Does not own the device.
struct UsbTransport {
  explicit UsbTransport(UsbDevice* usbDevice);

  // in = endpoint, out = endpoint & 0x0F; returns 0.
  int SetEndpoint(int endpoint);
  // BulkWrite(out, ...): the data go to the device's first bulk OUT endpoint.
  int Send(const void* data, size_t length);
  // BulkRead(in, ...).
  int Recv(void* buffer, size_t length, int timeoutMs, int* moved = nullptr);
  // ReadQueued(in, ...).
  int RecvQueued(void* buffer, size_t length, int* moved = nullptr);
  // DrainIn(in).
  int Drain();
  // ResetPipe(in).
  bool Reset();

  UsbDevice* device;
  int in_endpoint = -1;
  int out_endpoint = -1;
};

}  // namespace Kelvo
