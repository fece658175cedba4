// Device kinds opened without a network or a USB device, for tests and
// benchmarks of the command path: an Ethernet kind on a FakeCaptureSession,
// a USB kind on the fake USB bus with a simulated camera.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/kelvo_camera.h"
#include "tests/sim/fake_capture_session.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/sim/usb/sim_usb_camera.h"

namespace Kelvo {

inline constexpr uint8_t kOpenKindId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

// An Ethernet kind that Attach opens on a FakeCaptureSession (which it then
// owns), with the given DeviceVersion (-1: the kind's own).
template <typename Kind>
class OnFakeSession : public Kind {
 public:
  explicit OnFakeSession(int deviceVersion = -1) : Kind(kOpenKindId) {
    if (deviceVersion >= 0) this->device_version_ = deviceVersion;
  }
  FakeCaptureSession* Attach() {
    auto* session = new FakeCaptureSession();
    this->capture_session_.reset(session);
    this->device_ready_ = true;
    return session;
  }
};

// Scripts session as an Ethernet device that acknowledges every command
// (the acknowledgement carries the code in byte ackByte, as the session
// hands it over) and answers a read of `code` with `answer`, shaped so: the
// data reply, then the closing acknowledgement. A page read's request (197)
// is acknowledged twice.
inline void AnswerEthernetReads(FakeCaptureSession* session, size_t ackByte, uint16_t code,
                                const std::vector<uint8_t>& answer, kelvo_test::SimReadShape shape) {
  using Bytes = std::vector<uint8_t>;
  session->SetSendHook([=](FakeCaptureSession& s, const Bytes& frame) {
    // The command packet sits behind the 24-byte frame header.
    if (frame.size() < 24 + 10) return;
    const uint16_t sent = static_cast<uint16_t>(frame[24 + 4] | frame[24 + 5] << 8);
    if (sent == code && shape == kelvo_test::SimReadShape::kUnanswered) return;
    Bytes ack(2, 0);
    ack[ackByte] = static_cast<uint8_t>(sent);
    s.QueueAck(ack);
    if (sent != code) return;
    if (code == 197) s.QueueAck(ack);
    // An empty message stands for the closing acknowledgement.
    std::vector<Bytes> messages;
    kelvo_test::AppendShapedAnswer(shape, {answer}, Bytes{}, &messages);
    for (const Bytes& message : messages) {
      if (message.empty()) {
        s.QueueAck(ack);
      } else {
        s.QueueData(message);
      }
    }
  });
}

// A USB kind opened on a fake USB bus with a simulated camera (destroyed in
// the reverse order: device, camera, bus).
struct UsbKindOnFakeBus {
  std::unique_ptr<kelvo_test::ScopedFakeUsb> usb;
  std::unique_ptr<kelvo_test::SimUsbCamera> camera;
  std::unique_ptr<IKelvoCamera> device;
  int initResult = 0;  // what InitDevice returned
};

// Opens Kind (UsbInterface or UsbLaserInterface) with images of width x
// height in gray.
template <typename Kind>
UsbKindOnFakeBus OpenUsbKind(bool laser, int deviceVersion, int width, int height) {
  UsbKindOnFakeBus open;
  open.usb = std::make_unique<kelvo_test::ScopedFakeUsb>();
  kelvo_test::SimUsbCameraConfig config;
  config.laser = laser;
  config.width = width;
  config.height = height;
  open.camera = std::make_unique<kelvo_test::SimUsbCamera>(open.usb->bus().Add(), config);
  open.device = std::make_unique<Kind>(kOpenKindId);
  open.initResult = open.device->InitDevice(width, height, OUTPUT_GRAY, deviceVersion, nullptr);
  return open;
}

}  // namespace Kelvo
