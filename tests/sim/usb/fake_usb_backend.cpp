/*
 * Connects the library's USB calls to simulated devices. A backend shares ownership of its bus and
 * holds at most one claimed device. A transfer copies the device pointer under the backend's
 * mutex, calls the device with that mutex released, and passes the status through Finish, which
 * remembers a vanished device and translates the result. ScopedFakeUsb installs the factory that
 * hands out these backends and removes it when it is destroyed.
 */
#include "tests/sim/usb/fake_usb_backend.h"

#include <algorithm>
#include <utility>

namespace kelvo_test {

namespace {

int ToUsbResult(SimUsbDevice::Status status) {
  switch (status) {
    case SimUsbDevice::kOk: return Kelvo::kUsbOk;
    case SimUsbDevice::kTimeout: return Kelvo::kUsbTimeout;
    case SimUsbDevice::kStall: return Kelvo::kUsbStall;
    case SimUsbDevice::kNoDevice: return Kelvo::kUsbNoDevice;
    default: return Kelvo::kUsbIoError;
  }
}

// mutex_ guards only open_ and gone_; no device method is called while it is held.
class FakeUsbBackend final : public Kelvo::IUsbBackend {
 public:
  explicit FakeUsbBackend(std::shared_ptr<FakeUsbBus> bus) : bus_(std::move(bus)) {}
  ~FakeUsbBackend() override { Close(); }

  int DeviceCount() override { return static_cast<int>(bus_->Present().size()); }

  bool Open(int index) override {
    // Closing first means a failed Open leaves nothing open, even if a device was open before.
    Close();
    // The index counts present devices at this moment: with three added and the first unplugged,
    // index 0 is the second one added.
    const std::vector<std::shared_ptr<SimUsbDevice>> present = bus_->Present();
    if (index < 0 || static_cast<size_t>(index) >= present.size()) return false;
    const std::shared_ptr<SimUsbDevice>& device = present[static_cast<size_t>(index)];
    if (device->Claim(true) != SimUsbDevice::kOk) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = device;
    gone_ = false;
    return true;
  }

  void Close() override {
    std::shared_ptr<SimUsbDevice> device;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Moving the pointer out under the lock lets only one of two concurrent Close calls release
      // the device; the other finds null.
      device = std::move(open_);
      gone_ = false;
    }
    if (device) {
      device->Release();
      device->AttachDriver();
    }
  }

  bool IsOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A device that vanished counts as closed here, but open_ still holds it so that Close can
    // release it.
    return open_ != nullptr && !gone_;
  }

  uint16_t VendorId() override {
    std::shared_ptr<SimUsbDevice> device = Device();
    return device ? device->config().vendorId : 0;
  }

  uint16_t ProductId() override {
    std::shared_ptr<SimUsbDevice> device = Device();
    return device ? device->config().productId : 0;
  }

  bool HasEndpoint(int address) override {
    std::shared_ptr<SimUsbDevice> device = Device();
    if (!device) return false;
    const std::vector<uint8_t>& endpoints = device->config().endpoints;
    // Endpoint 0 is the control endpoint, which USB devices have without listing it.
    return address == 0 || std::find(endpoints.begin(), endpoints.end(), address) != endpoints.end();
  }

  int FirstBulkOutEndpoint() override {
    std::shared_ptr<SimUsbDevice> device = Device();
    if (!device) return -1;
    for (uint8_t endpoint : device->config().endpoints) {
      // Bit 0x80 of an endpoint address marks the IN direction, so from 0x81, 0x01, 0x86 this
      // picks 0x01.
      if ((endpoint & 0x80) == 0) return endpoint;
    }
    return -1;
  }

  int BulkTransfer(int endpoint, uint8_t* data, int length, int timeoutMs, int* moved) override {
    *moved = 0;
    std::shared_ptr<SimUsbDevice> device = Device();
    if (!device) return Kelvo::kUsbNoDevice;
    SimUsbDevice::Status status;
    // The direction bit selects the path: 0x81 reads through an InTransfer, 0x01 writes. A read's
    // moved count is copied out whatever the status, so a partial read is still reported.
    if ((endpoint & 0x80) != 0) {
      SimUsbDevice::InTransfer transfer;
      transfer.endpoint = static_cast<uint8_t>(endpoint);
      transfer.data = data;
      transfer.length = length;
      transfer.timeoutMs = timeoutMs;
      status = device->ReadIn(transfer);
      *moved = transfer.moved;
    } else {
      status = device->WriteOut(static_cast<uint8_t>(endpoint), data, length, moved);
    }
    return Finish(status);
  }

  int ControlTransfer(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                      uint16_t length, int /*timeoutMs*/, int* moved) override {
    *moved = 0;
    std::shared_ptr<SimUsbDevice> device = Device();
    if (!device) return Kelvo::kUsbNoDevice;
    return Finish(device->Control(requestType, request, value, index, data, length, moved));
  }

  bool ClearHalt(int endpoint) override {
    std::shared_ptr<SimUsbDevice> device = Device();
    return device && Finish(device->ClearHalt(static_cast<uint8_t>(endpoint))) == Kelvo::kUsbOk;
  }

  bool ResetPort() override {
    std::shared_ptr<SimUsbDevice> device = Device();
    return device && Finish(device->ResetPort()) == Kelvo::kUsbOk;
  }

 private:
  std::shared_ptr<SimUsbDevice> Device() {
    std::lock_guard<std::mutex> lock(mutex_);
    return gone_ ? nullptr : open_;
  }

  int Finish(SimUsbDevice::Status status) {
    if (status == SimUsbDevice::kNoDevice) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Stays set until the next Open or Close. Until then Device returns null and transfers
      // answer kUsbNoDevice without reaching the device.
      gone_ = true;
    }
    return ToUsbResult(status);
  }

  const std::shared_ptr<FakeUsbBus> bus_;
  std::mutex mutex_;
  std::shared_ptr<SimUsbDevice> open_;  // mutex_
  bool gone_ = false;                   // mutex_
};

}  // namespace

std::shared_ptr<SimUsbDevice> FakeUsbBus::Add(SimUsbDevice::Config config) {
  auto device = std::make_shared<SimUsbDevice>(std::move(config));
  std::lock_guard<std::mutex> lock(mutex_);
  // The bus and the caller share this device, so what a test does to it later is seen by the
  // backends.
  devices_.push_back(device);
  return device;
}

std::unique_ptr<Kelvo::IUsbBackend> FakeUsbBus::MakeBackend() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++backends_made_;
  }
  return std::make_unique<FakeUsbBackend>(shared_from_this());
}

std::vector<std::shared_ptr<SimUsbDevice>> FakeUsbBus::Present() {
  std::vector<std::shared_ptr<SimUsbDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copies the list so that Unplugged is called without the bus lock. Unplugged devices stay in
    // devices_ and are only left out of the result; remove_if keeps the order of the rest.
    devices = devices_;
  }
  devices.erase(std::remove_if(devices.begin(), devices.end(), [](const auto& d) { return d->Unplugged(); }),
                devices.end());
  return devices;
}

int FakeUsbBus::BackendsMade() {
  std::lock_guard<std::mutex> lock(mutex_);
  return backends_made_;
}

ScopedFakeUsb::ScopedFakeUsb() : bus_(std::make_shared<FakeUsbBus>()) {
  // The factory holds the bus weakly, so it doesn't prolong the bus's life; once the bus is gone
  // it returns null.
  std::weak_ptr<FakeUsbBus> bus = bus_;
  Kelvo::SetUsbBackendFactoryForTesting([bus](int, int) -> std::unique_ptr<Kelvo::IUsbBackend> {
    std::shared_ptr<FakeUsbBus> alive = bus.lock();
    return alive ? alive->MakeBackend() : nullptr;
  });
}

// Backends made earlier keep working after this, because each owns a share of the bus.
ScopedFakeUsb::~ScopedFakeUsb() { Kelvo::SetUsbBackendFactoryForTesting(nullptr); }

}  // namespace kelvo_test
