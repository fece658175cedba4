// What the tests of the USB device kinds share: the kinds with their
// protected parts opened up, a fixture with a simulated camera on the fake USB
// bus, and a recorder of what the host's event callback received.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "api/kelvo_camera.h"
#include "device/usb/usb_interface.h"
#include "device/usb/usb_laser_interface.h"
#include "libCapture/usb/usb_channel.h"
#include "libCapture/usb/usb_device.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/sim/usb/sim_usb_camera.h"
#include "tests/support/log_recorder.h"

namespace Kelvo {

inline constexpr uint8_t kUsbTestId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

template <typename Kind>
class TestableUsbKind : public Kind {
 public:
  TestableUsbKind() : Kind(kUsbTestId) {}

  // Region size and flags as a device would have set them, without a device.
  void SetLayout(int version, int roiWidth, int roiHeight, bool debug) {
    this->device_version_ = version;
    this->image_width_ = roiWidth;
    this->image_height_ = roiHeight;
    this->roi_left_ = RoiRect{0, 0, roiWidth, roiHeight};
    this->roi_right_ = this->roi_left_;
    this->debug_mode_ = debug;
  }
  int MakeProcessor(int format) {
    this->output_format_ = format;
    return this->CreateImageProcessor(format, this->device_version_);
  }
  int Version() const { return this->device_version_; }
  bool Streaming() const { return this->streaming_.load(); }
  bool DebugMode() const { return this->debug_mode_.load(); }
  ICaptureSession* Session() const { return this->capture_session_.get(); }
  int Send(const void* data, int len) {
    std::lock_guard<std::mutex> lock(this->send_mutex_);
    return this->SendData(data, len, true);
  }

  using Kind::BuildCommandPacket;
  using Kind::GetCameraCommand;
  using Kind::GetInputImageSize;
  using Kind::GetOutputFrameSize;
  using Kind::GetSensorCommand;
  using Kind::ProcessFrame;
  using Kind::WaitCommandAck;
};

using TestableUsb = TestableUsbKind<UsbInterface>;
using TestableUsbLaser = TestableUsbKind<UsbLaserInterface>;

// What the host's callback saw: events in order, and a copy of each frame.
struct HostEvents {
  struct Frame {
    bool images = false;
    std::vector<uint8_t> bytes;
    uint64_t index = 0;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<KelvoEvent_t> events;
  std::vector<Frame> frames;
  // Called on every event after it was recorded (no lock held); may be empty.
  std::function<void(KelvoEvent_t)> onEvent;
  std::atomic<IKelvoCamera*> camera{nullptr};  // frames are given back through it when set

  static void Callback(KelvoEvent_t event, bool flag, void* data, int64_t size, uint64_t index, void* user) {
    auto* self = static_cast<HostEvents*>(user);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->events.push_back(event);
      if (event == EVENT_FRAME && data != nullptr && size > 0) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        self->frames.push_back(Frame{flag, std::vector<uint8_t>(bytes, bytes + size), index});
      }
    }
    self->changed.notify_all();
    IKelvoCamera* camera = self->camera.load();
    if (event == EVENT_FRAME && camera != nullptr) camera->ReleaseImageBuffer(index);
    if (self->onEvent) self->onEvent(event);
  }
  // done runs with mutex held.
  bool WaitFor(const std::function<bool()>& done, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(seconds), done);
  }
  size_t Count(KelvoEvent_t event) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (KelvoEvent_t e : events) n += e == event ? 1 : 0;
    return n;
  }
};

// One camera or sensor item and the command the device must receive for it
// (or the error the call must give, nothing sent).
struct UsbItemRow {
  bool sensor;
  bool read;
  int item;
  int code;
};

// Writes (2 bytes) or reads (readBytes) each item through the public
// operations and checks what reached the camera.
template <typename Kind>
void ExpectItemCommands(Kind& kind, const kelvo_test::SimUsbCamera& camera, const std::vector<UsbItemRow>& rows,
                        int readBytes) {
  const uint16_t value = 3;
  for (const UsbItemRow& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.sensor ? "sensor " : "camera ") << row.item << (row.read ? " read" : ""));
    const size_t before = camera.Commands().size();
    char reply[64] = {};
    int result = 0;
    if (row.sensor) {
      result = row.read ? kind.ReadSensor(row.item, 0, reply, 2) : kind.SetSensor(row.item, 0, &value, 2);
    } else {
      result = row.read ? kind.ReadCamera(row.item, reply, readBytes) : kind.SetCamera(row.item, &value, 2);
    }
    const auto commands = camera.Commands();
    if (row.code < 0) {
      EXPECT_EQ(result, row.code);
      EXPECT_EQ(commands.size(), before) << "nothing sent";
    } else {
      EXPECT_EQ(result, 0);
      ASSERT_EQ(commands.size(), before + 1);
      EXPECT_EQ(commands.back().code, row.code);
    }
  }
}

// One transfer and its codes (one per side), and how many acknowledgements
// the kind awaits in it at their own timeouts (the request's, where the kind
// waits for it, and the end's).
struct TransferRow {
  const char* what;
  std::vector<uint16_t> codes;
  size_t acksAwaited;
  std::function<int()> call;
};

// Each transfer, healthy and with its request's acknowledgement repeated by
// the camera: it returns 0 with nothing left in the control endpoint (the
// end's acknowledgement was the one taken, a repeat was dropped and said so).
// The look for repeats reads only what the camera has sent already: no read
// fails into a pipe reset or its log line, and (where the device sees the
// reads' timeouts: the fake bus) none beyond the awaited acknowledgements
// asks for the transport's 500 ms floor.
inline void ExpectTransfersDropRepeatsFromWhatIsIn(kelvo_test::SimUsbCamera& camera,
                                                   const std::vector<TransferRow>& rows, bool timeoutsSeen) {
  using kelvo_test::SimUsbAnswer;
  kelvo_test::SimUsbDevice& device = camera.device();
  for (const TransferRow& row : rows) {
    for (const bool repeated : {false, true}) {
      SCOPED_TRACE(::testing::Message() << row.what << (repeated ? ", request acknowledged again" : ", healthy"));
      const SimUsbAnswer answer = repeated ? SimUsbAnswer::kRequestAckRepeated : SimUsbAnswer::kAck;
      for (uint16_t code : row.codes) camera.SetAnswer(code, answer);
      kelvo_test::LogRecorder log;
      const size_t insBefore = device.Ins().size();
      const size_t haltsBefore = device.ClearHalts().size();
      EXPECT_EQ(row.call(), 0);
      EXPECT_EQ(device.QueuedInBytes(0x81), 0u) << "the end's acknowledgement was the one taken";
      EXPECT_EQ(log.Count("Dropped 1 Queued Acks"), repeated ? row.codes.size() : 0u);
      EXPECT_EQ(log.Count("HopeDataLength"), 0u) << "no failed read";
      EXPECT_EQ(device.ClearHalts().size(), haltsBefore) << "no pipe reset";
      if (!timeoutsSeen) continue;
      size_t atFloor = 0;
      size_t belowFloor = 0;
      const auto ins = device.Ins();
      for (size_t i = insBefore; i < ins.size(); ++i) {
        if (ins[i].endpoint != 0x81) continue;
        ++(ins[i].timeoutMs >= UsbDevice::kTransferTimeoutMs ? atFloor : belowFloor);
      }
      EXPECT_EQ(atFloor, row.acksAwaited) << "only the awaited acknowledgements are waited for";
      EXPECT_GE(belowFloor, row.codes.size()) << "each side looked for repeats";
    }
  }
  for (const TransferRow& row : rows) {
    for (uint16_t code : row.codes) camera.SetAnswer(code, SimUsbAnswer::kAck);
  }
}

// What the transfers send, and their rows: those both USB kinds have, and
// the laser device's page write.
struct TransferData {
  TransferData() {
    map.width = 8;
    map.height = 8;
    map.data = mapData.data();
  }
  TransferData(const TransferData&) = delete;
  TransferData& operator=(const TransferData&) = delete;
  std::vector<uint16_t> words = std::vector<uint16_t>(300, 0x1234);
  std::vector<uint64_t> mapData = std::vector<uint64_t>(64, 0x0102030405060708ull);
  PixelMap map;
  LscTable table{300, words.data()};
  std::vector<uint8_t> page = std::vector<uint8_t>(4096, 0x5A);

  template <typename Kind>
  std::vector<TransferRow> SharedRows(Kind& kind) {
    return {
        {"flash item of 600 bytes", {154}, 2, [this, &kind] { return kind.SetCamera(36, words.data(), 600); }},
        {"map", {5, 6}, 2, [this, &kind] { return kind.DownloadMap(&map, &map); }},
        {"lens-shading table", {184, 185}, 4, [this, &kind] { return kind.DownloadLscTable(&table, &table); }},
    };
  }
  template <typename Kind>
  TransferRow PageWriteRow(Kind& kind) {
    return {"page write", {196}, 1, [this, &kind] {
              return kind.WritePageData(0, reinterpret_cast<const char*>(page.data()), 4096);
            }};
  }
};

// A simulated camera on the fake USB bus (made in the test, once configured).
class UsbKindTest : public ::testing::Test {
 protected:
  void TearDown() override {
    UsbChannel::SetFramePoolSize(UsbChannel::kDefaultPoolSize);
  }
  kelvo_test::SimUsbCamera& AddCamera(kelvo_test::SimUsbCameraConfig config) {
    devices_.push_back(usb_.bus().Add());
    cameras_.push_back(std::make_unique<kelvo_test::SimUsbCamera>(devices_.back(), std::move(config)));
    return *cameras_.back();
  }
  // Commands the camera received, their codes in order.
  static std::vector<uint16_t> Codes(const kelvo_test::SimUsbCamera& camera) {
    std::vector<uint16_t> codes;
    for (const auto& command : camera.Commands()) codes.push_back(command.code);
    return codes;
  }

  kelvo_test::ScopedFakeUsb usb_;
  std::vector<std::shared_ptr<kelvo_test::SimUsbDevice>> devices_;
  std::vector<std::unique_ptr<kelvo_test::SimUsbCamera>> cameras_;
};

}  // namespace Kelvo
