/*
 * Drives one USB device at a time through libusb and turns libusb results into the kUsb codes its
 * callers see. Open lists the matching devices, sorts them into a repeatable order, picks one by
 * index, claims its first interface and records the endpoints; transfers then use the stored
 * handle. When a call reports the device gone, a flag makes later transfers fail at once, while
 * the handle stays until Close releases it. A factory set for tests can replace this backend at
 * creation.
 */
#include "libCapture/platform/libusb_backend.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "utility/log.h"

namespace Kelvo {

namespace {

std::mutex g_factory_mutex;
UsbBackendFactory g_factory;  // g_factory_mutex; empty: libusb

// The one place where libusb results become the backend's results.
int FromLibusb(int result) {
  switch (result) {
    case LIBUSB_SUCCESS:
      return kUsbOk;
    case LIBUSB_ERROR_TIMEOUT:
      return kUsbTimeout;
    case LIBUSB_ERROR_PIPE:
      return kUsbStall;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return kUsbNoDevice;
    case LIBUSB_ERROR_OVERFLOW:
      return kUsbOverflow;
    default:
      return kUsbIoError;
  }
}

// Logs a failed libusb call with libusb's own name of the result. Time-outs
// are left out: every acknowledgement wait that runs out ends in one.
void LogFailure(const char* what, int endpoint, int result) {
  if (result == LIBUSB_SUCCESS || result == LIBUSB_ERROR_TIMEOUT) return;
  KELVO_LOG(LOG_INFO, "Internal: libusb " << what << " endpoint 0x" << std::hex << endpoint << std::dec << ": "
                                          << libusb_error_name(result));
}

// Sort key of a device: bus, then port path, then address.
struct DeviceKey {
  uint8_t bus = 0;
  std::vector<uint8_t> ports;
  uint8_t address = 0;
  // Port paths compare element by element: on one bus {1, 4} sorts before {2}, and {1} before {1,
  // 4}. The address can change when a device is plugged in again, so it only breaks ties.
  bool operator<(const DeviceKey& other) const {
    if (bus != other.bus) return bus < other.bus;
    if (ports != other.ports) return ports < other.ports;
    return address < other.address;
  }
};

class LibusbBackend final : public IUsbBackend {
 public:
  LibusbBackend(int productId, int vendorId)
      : product_id_(static_cast<uint16_t>(productId)), vendor_id_(static_cast<uint16_t>(vendorId)) {
    const int result = libusb_init(&context_);
    if (result != LIBUSB_SUCCESS) {
      KELVO_LOG(LOG_WARN, "Internal: libusb_init failed: " << libusb_error_name(result));
      // A null context marks a failed start: DeviceList then stays empty, so DeviceCount gives 0
      // and Open returns false, and the destructor skips libusb_exit.
      context_ = nullptr;
    }
  }

  ~LibusbBackend() override {
    Close();
    if (context_ != nullptr) libusb_exit(context_);
  }

  LibusbBackend(const LibusbBackend&) = delete;
  LibusbBackend& operator=(const LibusbBackend&) = delete;

  int DeviceCount() override {
    DeviceList list(context_);
    return static_cast<int>(list.Matching(vendor_id_, product_id_).size());
  }

  bool Open(int index) override {
    // Closing first means a failed Open leaves no device open, not even the former one.
    Close();
    if (index < 0) return false;
    DeviceList list(context_);
    const std::vector<libusb_device*> devices = list.Matching(vendor_id_, product_id_);
    if (static_cast<size_t>(index) >= devices.size()) return false;
    libusb_device* device = devices[static_cast<size_t>(index)];

    libusb_device_handle* handle = nullptr;
    // The open handle holds its own reference to the device, so it stays valid after the list is
    // freed at return.
    int result = libusb_open(device, &handle);
    if (result != LIBUSB_SUCCESS) {
      KELVO_LOG(LOG_INFO, "Internal: libusb_open failed: " << libusb_error_name(result));
      return false;
    }
    Layout layout;
    result = ReadLayout(device, &layout);
    if (result == LIBUSB_SUCCESS) {
      // A kernel driver bound to the interface is detached while we hold it
      // and bound again when we release it.
      libusb_set_auto_detach_kernel_driver(handle, 1);
      result = libusb_claim_interface(handle, layout.interface);
    }
    // The result may come from ReadLayout or from the claim; both failures share this exit, which
    // closes the handle itself because handle_ does not hold it yet.
    if (result != LIBUSB_SUCCESS) {
      KELVO_LOG(LOG_INFO, "Internal: libusb interface claim failed: " << libusb_error_name(result));
      libusb_close(handle);
      return false;
    }
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);

    // State is stored only now, after the steps that can make Open fail, so other threads see
    // either no device or a complete one.
    std::lock_guard<std::mutex> lock(state_mutex_);
    handle_ = handle;
    layout_ = std::move(layout);
    open_vendor_id_ = descriptor.idVendor;
    open_product_id_ = descriptor.idProduct;
    gone_.store(false);
    return true;
  }

  void Close() override {
    libusb_device_handle* handle = nullptr;
    int interface = 0;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      // Taking the handle out under the lock lets a single caller release it: a second Close gets
      // null and returns below. The libusb calls then run without the lock.
      handle = std::exchange(handle_, nullptr);
      interface = layout_.interface;
      layout_ = Layout();
      open_vendor_id_ = open_product_id_ = 0;
      gone_.store(false);
    }
    if (handle == nullptr) return;
    libusb_release_interface(handle, interface);
    libusb_close(handle);
  }

  bool IsOpen() override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // A lost device counts as not open even though handle_ is still set; Close, or the next Open,
    // releases it.
    return handle_ != nullptr && !gone_.load();
  }

  uint16_t VendorId() override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return open_vendor_id_;
  }

  uint16_t ProductId() override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return open_product_id_;
  }

  bool HasEndpoint(int address) override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (handle_ == nullptr) return false;
    // Endpoint 0, the control endpoint, exists on each USB device but is not listed among an
    // interface's endpoint descriptors.
    if (address == 0) return true;
    return std::find(layout_.endpoints.begin(), layout_.endpoints.end(), address) != layout_.endpoints.end();
  }

  int FirstBulkOutEndpoint() override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return handle_ != nullptr ? layout_.firstBulkOut : -1;
  }

  int BulkTransfer(int endpoint, uint8_t* data, int length, int timeoutMs, int* moved) override {
    *moved = 0;
    libusb_device_handle* handle = CurrentHandle();
    if (handle == nullptr) return kUsbNoDevice;
    // libusb leaves the count untouched when the transfer cannot even be
    // submitted (the device is gone).
    int transferred = 0;
    // A timed-out transfer may still have moved part of the data, so kUsbTimeout can come with a
    // nonzero count and callers must look at both. libusb takes a timeout of 0 as no limit.
    const int result = libusb_bulk_transfer(handle, static_cast<unsigned char>(endpoint), data, length, &transferred,
                                            static_cast<unsigned int>(timeoutMs));
    *moved = transferred;
    return Finish("bulk transfer", endpoint, result);
  }

  int ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length, int timeoutMs, int* moved) override {
    *moved = 0;
    libusb_device_handle* handle = CurrentHandle();
    if (handle == nullptr) return kUsbNoDevice;
    const int result =
        libusb_control_transfer(handle, requestType, request, value, index, data, length, static_cast<unsigned int>(timeoutMs));
    // libusb returns the byte count and the error in one number: 18 means 18 bytes moved and gives
    // kUsbOk, while a negative value is an error and leaves the count at 0.
    if (result >= 0) {
      *moved = result;
      return kUsbOk;
    }
    return Finish("control transfer", 0, result);
  }

  bool ClearHalt(int endpoint) override {
    // The lock is held through the libusb call, unlike in the transfers, so a Close on another
    // thread cannot free the handle midway.
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (handle_ == nullptr) return false;
    const int result = libusb_clear_halt(handle_, static_cast<unsigned char>(endpoint));
    if (result == LIBUSB_ERROR_NO_DEVICE) gone_.store(true);
    LogFailure("clear halt", endpoint, result);
    return result == LIBUSB_SUCCESS;
  }

  bool ResetPort() override {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (handle_ == nullptr) return false;
    // libusb claims the interface again after the reset; NOT_FOUND means the
    // device came back as another device and has to be opened anew.
    const int result = libusb_reset_device(handle_);
    // Marking the device gone makes CurrentHandle return null, so new transfers stop with
    // kUsbNoDevice until an Open succeeds.
    if (result == LIBUSB_ERROR_NO_DEVICE || result == LIBUSB_ERROR_NOT_FOUND) gone_.store(true);
    LogFailure("port reset", 0, result);
    return result == LIBUSB_SUCCESS;
  }

 private:
  // Interface 0 of the active configuration: its number and endpoints.
  struct Layout {
    int interface = 0;
    std::vector<int> endpoints;
    int firstBulkOut = -1;
  };

  // Owns one libusb device list; frees it (and its references) on destruction.
  class DeviceList {
   public:
    explicit DeviceList(libusb_context* context) {
      if (context == nullptr) return;
      const ssize_t count = libusb_get_device_list(context, &list_);
      // A negative count is a libusb error; storing 0 keeps the loop in Matching from running over
      // a null list_.
      count_ = count > 0 ? count : 0;
    }
    ~DeviceList() {
      if (list_ != nullptr) libusb_free_device_list(list_, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The devices with these ids, in index order. Valid while the list lives.
    std::vector<libusb_device*> Matching(uint16_t vendorId, uint16_t productId) const {
      std::vector<std::pair<DeviceKey, libusb_device*>> found;
      for (ssize_t i = 0; i < count_; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list_[i], &descriptor) != LIBUSB_SUCCESS) continue;
        if (descriptor.idVendor != vendorId || descriptor.idProduct != productId) continue;
        DeviceKey key;
        key.bus = libusb_get_bus_number(list_[i]);
        uint8_t ports[8] = {};
        const int depth = libusb_get_port_numbers(list_[i], ports, sizeof(ports));
        // A depth of 0 (a root hub) or an error leaves the path empty, which sorts ahead of the
        // non-empty paths on the same bus.
        if (depth > 0) key.ports.assign(ports, ports + depth);
        key.address = libusb_get_device_address(list_[i]);
        found.emplace_back(std::move(key), list_[i]);
      }
      // DeviceCount and Open each fetch their own list, and libusb promises no order; sorting
      // makes an index mean the same device in both while nothing is replugged.
      std::stable_sort(found.begin(), found.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<libusb_device*> devices;
      devices.reserve(found.size());
      for (const auto& entry : found) devices.push_back(entry.second);
      return devices;
    }

   private:
    libusb_device** list_ = nullptr;
    ssize_t count_ = 0;
  };

  static int ReadLayout(libusb_device* device, Layout* layout) {
    libusb_config_descriptor* config = nullptr;
    const int result = libusb_get_active_config_descriptor(device, &config);
    if (result != LIBUSB_SUCCESS) return result;
    if (config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
      libusb_free_config_descriptor(config);
      return LIBUSB_ERROR_NOT_FOUND;
    }
    const libusb_interface_descriptor& setting = config->interface[0].altsetting[0];
    // The descriptor's own number can differ from its array position 0, and libusb claims and
    // releases by number.
    layout->interface = setting.bInterfaceNumber;
    for (int i = 0; i < setting.bNumEndpoints; ++i) {
      const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
      layout->endpoints.push_back(endpoint.bEndpointAddress);
      const bool bulk = (endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK;
      const bool out = (endpoint.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT;
      // With bulk endpoints 0x81, 0x02 and 0x03 the direction bits are 0x80, 0 and 0, so 0x81 is
      // an input, 0x02 sets firstBulkOut to 2, and 0x03 no longer changes it.
      if (bulk && out && layout->firstBulkOut < 0) layout->firstBulkOut = endpoint.bEndpointAddress;
    }
    libusb_free_config_descriptor(config);
    return LIBUSB_SUCCESS;
  }

  libusb_device_handle* CurrentHandle() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return gone_.load() ? nullptr : handle_;
  }

  int Finish(const char* what, int endpoint, int result) {
    // Set without state_mutex_, which is why gone_ is atomic: transfers finish outside the lock.
    // The translation comes last because this check and the log need the raw libusb result.
    if (result == LIBUSB_ERROR_NO_DEVICE) gone_.store(true);
    LogFailure(what, endpoint, result);
    return FromLibusb(result);
  }

  const uint16_t product_id_;
  const uint16_t vendor_id_;
  libusb_context* context_ = nullptr;  // made and ended with the backend

  // Guards the open device's state against ClearHalt and ResetPort from other
  // threads. Transfers copy the handle under it and run without it; the
  // owner never closes the device while a transfer runs.
  std::mutex state_mutex_;
  libusb_device_handle* handle_ = nullptr;  // state_mutex_
  Layout layout_;                           // state_mutex_
  uint16_t open_vendor_id_ = 0;             // state_mutex_
  uint16_t open_product_id_ = 0;            // state_mutex_
  std::atomic<bool> gone_{false};           // a transfer found the open device gone
};

}  // namespace

const char* UsbResultName(int result) {
  switch (result) {
    case kUsbOk: return "ok";
    case kUsbTimeout: return "timeout";
    case kUsbStall: return "stall";
    case kUsbNoDevice: return "no device";
    case kUsbOverflow: return "overflow";
    default: return "i/o error";
  }
}

std::unique_ptr<IUsbBackend> CreateLibusbBackend(int productId, int vendorId) {
  return std::make_unique<LibusbBackend>(productId, vendorId);
}

std::unique_ptr<IUsbBackend> CreateUsbBackend(int productId, int vendorId) {
  UsbBackendFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    factory = g_factory;
  }
  // The factory runs from a copy after the lock is released, so it may itself set another factory
  // without deadlock. An empty one falls through to libusb.
  return factory ? factory(productId, vendorId) : CreateLibusbBackend(productId, vendorId);
}

void SetUsbBackendFactoryForTesting(UsbBackendFactory factory) {
  std::lock_guard<std::mutex> lock(g_factory_mutex);
  g_factory = std::move(factory);
}

}  // namespace Kelvo
