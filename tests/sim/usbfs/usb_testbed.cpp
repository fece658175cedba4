#include "tests/sim/usbfs/usb_testbed.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace kelvo_test {

namespace {

constexpr int kBus = 201;

// Capabilities the emulated usbfs reports: one URB per bulk transfer
// whatever its length.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_BULK_SCATTER_GATHER;

// Device, configuration, interface and endpoint descriptors as the sysfs
// "descriptors" attribute holds them.
std::vector<uint8_t> Descriptors(const SimUsbDevice::Config& config) {
  const uint8_t endpoints = static_cast<uint8_t>(config.endpoints.size());
  const uint16_t total = static_cast<uint16_t>(9 + 9 + 7 * endpoints);
  std::vector<uint8_t> d = {
      18, 1, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,                                  // USB 2.0, vendor class, ep0 64
      static_cast<uint8_t>(config.vendorId), static_cast<uint8_t>(config.vendorId >> 8),
      static_cast<uint8_t>(config.productId), static_cast<uint8_t>(config.productId >> 8),
      0x00, 0x01, 0, 0, 0, 1,                                                   // bcdDevice, no strings, 1 config
      9, 2, static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50,
      9, 4, 0, 0, endpoints, 0xFF, 0, 0, 0,
  };
  for (uint8_t address : config.endpoints) {
    const std::vector<uint8_t> endpoint = {7, 5, address, 2, 0x00, 0x02, 0};  // bulk, 512 bytes
    d.insert(d.end(), endpoint.begin(), endpoint.end());
  }
  return d;
}

std::string RootDir(UMockdevTestbed* testbed) {
  gchar* root = umockdev_testbed_get_root_dir(testbed);
  std::string dir = root;
  g_free(root);
  return dir;
}

// Resolves the ioctl argument as a pointer to `len` bytes; the result is
// owned by the caller.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, size_t offset, size_t len) {
  GError* error = nullptr;
  UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, len, &error);
  if (error != nullptr) {
    std::fprintf(stderr, "usbfs emulation: cannot read client memory: %s\n", error->message);
    g_error_free(error);
  }
  return resolved;
}

int UrbStatus(SimUsbDevice::Status status) {
  switch (status) {
    case SimUsbDevice::kOk: return 0;
    case SimUsbDevice::kStall: return -EPIPE;
    case SimUsbDevice::kNoDevice: return -ENODEV;
    case SimUsbDevice::kTimeout: return -ETIMEDOUT;
    default: return -EPROTO;
  }
}

}  // namespace

// One emulated device node and its usbfs handler.
class UsbfsDevice {
 public:
  UsbfsDevice(UMockdevTestbed* testbed, std::shared_ptr<SimUsbDevice> model, int address)
      : testbed_(testbed), model_(std::move(model)) {
    char name[32];
    std::snprintf(name, sizeof(name), "%d-%d", kBus, address);
    char busText[8], devText[8], nodeName[64], dev[16];
    std::snprintf(busText, sizeof(busText), "%d", kBus);
    std::snprintf(devText, sizeof(devText), "%d", address);
    std::snprintf(nodeName, sizeof(nodeName), "/dev/bus/usb/%03d/%03d", kBus, address);
    std::snprintf(dev, sizeof(dev), "189:%d", (kBus - 1) * 128 + address - 1);
    devnode_ = nodeName;
    gchar* syspath = umockdev_testbed_add_device(testbed_, "usb", name, nullptr,
                                                 // attributes
                                                 "busnum", busText, "devnum", devText, "speed", "480",
                                                 "bConfigurationValue", "1", "dev", dev, nullptr,
                                                 // properties
                                                 "DEVTYPE", "usb_device", "DEVNAME", nodeName, nullptr);
    if (syspath == nullptr) throw std::runtime_error("umockdev_testbed_add_device failed");
    syspath_ = syspath;
    g_free(syspath);
    std::vector<uint8_t> descriptors = Descriptors(model_->config());
    umockdev_testbed_set_attribute_binary(testbed_, syspath_.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));

    // The node: a FIFO of one page whose fill level is the poll readiness.
    const std::string path = RootDir(testbed_) + devnode_;
    const std::string dir = path.substr(0, path.rfind('/'));
    for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
      mkdir(dir.substr(0, slash).c_str(), 0755);
      if (slash == std::string::npos) break;
    }
    if (mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("mkfifo " + path + ": " + std::strerror(errno));
    fifo_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    fcntl(fifo_, F_SETPIPE_SZ, 4096);
    SetReady(false);

    constructed_.store(true, std::memory_order_release);
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsDevice::OnIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&UsbfsDevice::OnVanished), this);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(), handler_, &error)) {
      std::string message = error != nullptr ? error->message : "?";
      if (error != nullptr) g_error_free(error);
      throw std::runtime_error("umockdev_testbed_attach_ioctl: " + message);
    }
    listener_ = model_->AddListener([this] { Pump(); });
  }

  // The emulation's worker reaches this object through GLib, which the
  // thread sanitizer does not see: calls from it first acquire what the
  // constructor released, and hold call_mutex_, which the destructor takes
  // after detaching.
  ~UsbfsDevice() {
    model_->RemoveListener(listener_);
    umockdev_testbed_detach_ioctl(testbed_, devnode_.c_str(), nullptr);
    std::lock_guard<std::mutex> calls(call_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      DropUrbs();
    }
    g_signal_handlers_disconnect_by_data(handler_, this);
    g_object_unref(handler_);
    if (fifo_ >= 0) close(fifo_);
  }

  UsbfsDevice(const UsbfsDevice&) = delete;
  UsbfsDevice& operator=(const UsbfsDevice&) = delete;

  const std::shared_ptr<SimUsbDevice>& model() const { return model_; }

  void Unplug() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone_ = true;
      // As the kernel does: URBs in progress end with -ESHUTDOWN and can be
      // reaped; every other call fails with ENODEV from now on.
      for (Urb& urb : pending_) {
        urb.status = -ESHUTDOWN;
        urb.moved = urb.in.moved;
        done_.push_back(std::move(urb));
      }
      pending_.clear();
      SetReady(!done_.empty());
    }
    model_->Unplug();
    // udev tells libusb the device left. Its sysfs entry and node stay (the
    // test bed would take the ioctl handler with them, leaving calls in
    // flight unanswered); every ioctl on the node fails with ENODEV.
    umockdev_testbed_uevent(testbed_, syspath_.c_str(), "remove");
  }

 private:
  struct Urb {
    UMockdevIoctlData* urb = nullptr;     // the client's usbdevfs_urb, resolved (a reference)
    UMockdevIoctlData* buffer = nullptr;  // its buffer, resolved (a reference), or null
    unsigned long address = 0;            // the URB's address in the client
    uint8_t type = 0;
    SimUsbDevice::InTransfer in;
    int status = 0;
    int moved = 0;
  };

  // Runs on: the emulation's worker thread.
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* device = static_cast<UsbfsDevice*>(self);
    device->constructed_.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> calls(device->call_mutex_);
    return device->Handle(client);
  }

  // Runs on: the emulation's worker thread.
  static void OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self) {
    auto* device = static_cast<UsbfsDevice*>(self);
    device->constructed_.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> calls(device->call_mutex_);
    {
      // A closed node takes its URBs with it; nothing is written back.
      std::lock_guard<std::mutex> lock(device->mutex_);
      device->DropUrbs();
    }
    device->model_->Release();
    device->model_->AttachDriver();
  }

  static void Complete(UMockdevIoctlClient* client, long result, int error) {
    umockdev_ioctl_client_complete(client, result, error);
  }

  gboolean Handle(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    {
      // A gone device still hands out the URBs its removal ended.
      std::lock_guard<std::mutex> lock(mutex_);
      if (gone_ && request != USBDEVFS_REAPURBNDELAY) return Done(client, ENODEV);
    }
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = Resolve(arg, 0, sizeof(uint32_t));
        if (caps == nullptr) return Fail(client, EFAULT);
        std::memcpy(caps->data, &kCapabilities, sizeof(kCapabilities));
        Complete(client, 0, 0);
        g_object_unref(caps);
        return TRUE;
      }
      case USBDEVFS_CLAIMINTERFACE:
        return Done(client, model_->Claim(false) == SimUsbDevice::kOk ? 0 : EBUSY);
      case USBDEVFS_DISCONNECT_CLAIM:
        return Done(client, model_->Claim(true) == SimUsbDevice::kOk ? 0 : EBUSY);
      case USBDEVFS_RELEASEINTERFACE:
        model_->Release();
        return Done(client, 0);
      case USBDEVFS_GETDRIVER: {
        if (!model_->KernelDriverBound()) return Done(client, ENODATA);
        UMockdevIoctlData* getdriver = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
        if (getdriver == nullptr) return Fail(client, EFAULT);
        auto* record = reinterpret_cast<usbdevfs_getdriver*>(getdriver->data);
        std::snprintf(record->driver, sizeof(record->driver), "kelvo-sim");
        Complete(client, 0, 0);
        g_object_unref(getdriver);
        return TRUE;
      }
      case USBDEVFS_IOCTL: {
        UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
        if (data == nullptr) return Fail(client, EFAULT);
        const int code = reinterpret_cast<usbdevfs_ioctl*>(data->data)->ioctl_code;
        g_object_unref(data);
        if (code == static_cast<int>(USBDEVFS_DISCONNECT)) return Done(client, model_->DetachDriver() ? 0 : ENODATA);
        if (code == static_cast<int>(USBDEVFS_CONNECT)) {
          model_->AttachDriver();
          return Done(client, 0);
        }
        return Done(client, ENOTTY);
      }
      case USBDEVFS_CLEAR_HALT: {
        UMockdevIoctlData* data = Resolve(arg, 0, sizeof(unsigned int));
        if (data == nullptr) return Fail(client, EFAULT);
        unsigned int endpoint = 0;
        std::memcpy(&endpoint, data->data, sizeof(endpoint));
        g_object_unref(data);
        const SimUsbDevice::Status status = model_->ClearHalt(static_cast<uint8_t>(endpoint));
        Pump();  // a cleared halt lets waiting reads go on
        return Done(client, status == SimUsbDevice::kOk ? 0 : ENODEV);
      }
      case USBDEVFS_RESET:
        return Done(client, model_->ResetPort() == SimUsbDevice::kOk ? 0 : ENODEV);
      case USBDEVFS_SUBMITURB:
        return Submit(client, arg);
      case USBDEVFS_REAPURBNDELAY:
        return Reap(client, arg);
      case USBDEVFS_DISCARDURB:
        return Discard(client, arg);
      default:
        return Done(client, ENOTTY);
    }
  }

  static gboolean Done(UMockdevIoctlClient* client, int error) {
    Complete(client, error == 0 ? 0 : -1, error);
    return TRUE;
  }

  static gboolean Fail(UMockdevIoctlClient* client, int error) { return Done(client, error); }

  gboolean Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    Urb urb;
    urb.urb = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (urb.urb == nullptr) return Fail(client, EFAULT);
    auto* record = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    urb.address = urb.urb->client_addr;
    urb.type = record->type;
    const int length = record->buffer_length;
    if (length > 0) {
      urb.buffer = Resolve(urb.urb, offsetof(usbdevfs_urb, buffer), static_cast<size_t>(length));
      if (urb.buffer == nullptr) {
        g_object_unref(urb.urb);
        return Fail(client, EFAULT);
      }
    }
    uint8_t* data = urb.buffer != nullptr ? urb.buffer->data : nullptr;
    const uint8_t endpoint = record->endpoint;

    if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
      if (length < 8) {
        Release(urb);
        return Fail(client, EINVAL);
      }
      const uint8_t requestType = data[0];
      const uint16_t value = static_cast<uint16_t>(data[2] | (data[3] << 8));
      const uint16_t index = static_cast<uint16_t>(data[4] | (data[5] << 8));
      const uint16_t wLength = static_cast<uint16_t>(std::min<int>(data[6] | (data[7] << 8), length - 8));
      const SimUsbDevice::Status status =
          model_->Control(requestType, data[1], value, index, data + 8, wLength, &urb.moved);
      urb.status = UrbStatus(status);
      if (!Finish(std::move(urb))) return Done(client, ENODEV);
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK && (endpoint & 0x80) == 0) {
      // The device's answer may queue IN data: no lock of ours is held here.
      const SimUsbDevice::Status status = model_->WriteOut(endpoint, data, length, &urb.moved);
      urb.status = UrbStatus(status);
      if (!Finish(std::move(urb))) return Done(client, ENODEV);
    } else if (urb.type == USBDEVFS_URB_TYPE_BULK) {
      urb.in.endpoint = endpoint;
      urb.in.data = data;
      urb.in.length = length;
      std::lock_guard<std::mutex> lock(mutex_);
      // Unplugged since the check at the top: taken now, the URB would wait
      // for ever (nothing completes a gone device's URBs, and its discard
      // fails), and so would the client's reap loop.
      if (gone_) {
        Release(urb);
        return Done(client, ENODEV);
      }
      pending_.push_back(std::move(urb));
      PumpLocked();
    } else {
      Release(urb);
      return Fail(client, EINVAL);
    }
    Complete(client, 0, 0);
    return TRUE;
  }

  gboolean Reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (done_.empty()) {
      SetReady(false);
      return Done(client, gone_ ? ENODEV : EAGAIN);
    }
    Urb urb = std::move(done_.front());
    done_.pop_front();
    auto* record = reinterpret_cast<usbdevfs_urb*>(urb.urb->data);
    record->status = urb.status;
    record->actual_length = urb.moved;
    UMockdevIoctlData* slot = Resolve(arg, 0, sizeof(void*));
    if (slot == nullptr) {
      Release(urb);
      return Fail(client, EFAULT);
    }
    // The slot now points at the URB; completing the call writes the URB and
    // its buffer back into the client.
    umockdev_ioctl_data_set_ptr(slot, 0, urb.urb);
    Complete(client, 0, 0);
    g_object_unref(slot);
    Release(urb);
    if (done_.empty()) SetReady(false);
    return TRUE;
  }

  gboolean Discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    unsigned long address = 0;
    std::memcpy(&address, arg->data, sizeof(address));
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->address != address) continue;
      Urb urb = std::move(*it);
      pending_.erase(it);
      urb.status = -ENOENT;
      urb.moved = urb.in.moved;
      done_.push_back(std::move(urb));
      SetReady(true);
      return Done(client, 0);
    }
    return Done(client, EINVAL);
  }

  // An OUT or control URB done at once. False (the URB released) when the
  // device went meanwhile: its submission fails, or the client would wait
  // for ever for a URB that is never reaped.
  bool Finish(Urb&& urb) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) {
      Release(urb);
      return false;
    }
    done_.push_back(std::move(urb));
    SetReady(true);
    return true;
  }

  void Pump() {
    std::lock_guard<std::mutex> lock(mutex_);
    PumpLocked();
  }

  // Lets pending IN URBs take what the device has now, in order.
  void PumpLocked() {
    if (gone_) return;
    bool finished = false;
    for (auto it = pending_.begin(); it != pending_.end();) {
      const SimUsbDevice::Status status = model_->StepIn(it->in);
      if (status == SimUsbDevice::kPending) break;  // later URBs wait behind it
      it->status = UrbStatus(status);
      it->moved = it->in.moved;
      done_.push_back(std::move(*it));
      it = pending_.erase(it);
      finished = true;
    }
    if (finished) SetReady(true);
  }

  // mutex_ held.
  void SetReady(bool ready) {
    if (fifo_ < 0) return;
    if (ready && fifo_full_) {
      char byte;
      if (read(fifo_, &byte, 1) == 1) fifo_full_ = false;
    } else if (!ready && !fifo_full_) {
      const char byte = 0;
      if (write(fifo_, &byte, 1) == 1) fifo_full_ = true;
    }
  }

  static void Release(Urb& urb) {
    if (urb.buffer != nullptr) g_object_unref(urb.buffer);
    if (urb.urb != nullptr) g_object_unref(urb.urb);
    urb.buffer = urb.urb = nullptr;
  }

  // mutex_ held.
  void DropUrbs() {
    for (Urb& urb : pending_) Release(urb);
    for (Urb& urb : done_) Release(urb);
    pending_.clear();
    done_.clear();
  }

  UMockdevTestbed* testbed_;
  const std::shared_ptr<SimUsbDevice> model_;
  std::string syspath_;
  std::string devnode_;
  UMockdevIoctlBase* handler_ = nullptr;
  int listener_ = -1;
  int fifo_ = -1;

  std::atomic<bool> constructed_{false};
  std::mutex call_mutex_;   // held by each call from the worker
  std::mutex mutex_;        // guards everything below; taken before the model's lock
  bool fifo_full_ = false;  // the FIFO holds its byte: nothing to reap
  bool gone_ = false;
  std::list<Urb> pending_;  // IN URBs waiting for data, in submission order
  std::deque<Urb> done_;    // URBs to reap, in completion order
};

UsbTestbed::UsbTestbed() {
  if (!InMockEnvironment()) {
    std::fprintf(stderr, "UsbTestbed needs the umockdev preload library (run through the test launcher)\n");
    std::abort();
  }
  testbed_ = umockdev_testbed_new();
}

UsbTestbed::~UsbTestbed() {
  devices_.clear();
  g_object_unref(testbed_);
}

bool UsbTestbed::InMockEnvironment() {
  // umockdev_in_mock_environment answers only once a test bed exists (and
  // keeps its first answer): ask the loader instead.
  void* preload = dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (preload == nullptr) return false;
  dlclose(preload);
  return true;
}

std::shared_ptr<SimUsbDevice> UsbTestbed::Add(SimUsbDevice::Config config) {
  auto model = std::make_shared<SimUsbDevice>(std::move(config));
  devices_.push_back(std::make_unique<UsbfsDevice>(testbed_, model, static_cast<int>(devices_.size()) + 1));
  return model;
}

void UsbTestbed::Unplug(const std::shared_ptr<SimUsbDevice>& device) {
  for (auto& emulated : devices_) {
    if (emulated->model() == device) emulated->Unplug();
  }
}

}  // namespace kelvo_test
