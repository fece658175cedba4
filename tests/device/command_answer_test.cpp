// Which answer a command takes, for each device kind: only one the device
// sent after the command's request went out. The Ethernet kinds run over a
// FakeCaptureSession (whose queues stand for the UDP session's), the USB kinds
// over the fake USB bus with a simulated camera, whose control endpoint keeps
// what the device wrote until the host reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "device/ethernet/ethernet_interface.h"
#include "tests/device/open_kind.h"
#include "tests/device/usb/usb_kind_fixture.h"
#include "tests/sim/fake_capture_session.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/sim/usb/sim_usb_camera.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kSetTimerCode = 29;  // the command SetTimer sends
constexpr int kWidth = 64;
constexpr int kHeight = 32;
constexpr uint8_t kUsbControlIn = 0x81;

// One device kind, open, with a device that answers every command but the
// ones it is told to keep silent on, and a way to hand the host an
// acknowledgement of `code` that the device sent late.
struct OpenKind {
  std::unique_ptr<kelvo_test::ScopedFakeUsb> usb;  // USB kinds: the bus, outliving the camera
  std::unique_ptr<kelvo_test::SimUsbCamera> camera;
  std::unique_ptr<IKelvoCamera> device;
  std::function<void(uint16_t code)> silence;
  std::function<void(uint16_t code)> lateAck;
};

// Ethernet acknowledgements carry the code in byte ackByte (as the session
// hands it over).
template <typename Kind>
OpenKind OpenEthernet(size_t ackByte) {
  OpenKind open;
  auto device = std::make_unique<OnFakeSession<Kind>>();
  FakeCaptureSession* session = device->Attach();
  auto silent = std::make_shared<std::vector<uint16_t>>();
  const auto ack = [ackByte](uint16_t code) {
    Bytes bytes(2, 0);
    bytes[ackByte] = static_cast<uint8_t>(code);
    return bytes;
  };
  session->SetSendHook([silent, ack](FakeCaptureSession& s, const Bytes& frame) {
    // The command packet sits behind the 24-byte frame header.
    if (frame.size() < 24 + 10) return;
    const uint16_t code = static_cast<uint16_t>(frame[24 + 4] | frame[24 + 5] << 8);
    for (uint16_t quiet : *silent)
      if (quiet == code) return;
    s.QueueAck(ack(code));
  });
  open.silence = [silent](uint16_t code) { silent->push_back(code); };
  open.lateAck = [session, ack](uint16_t code) { session->QueueAck(ack(code)); };
  open.device = std::move(device);
  return open;
}

template <typename Kind>
OpenKind OpenUsb(bool laser, int deviceVersion) {
  OpenKind open;
  UsbKindOnFakeBus opened = OpenUsbKind<Kind>(laser, deviceVersion, kWidth, kHeight);
  EXPECT_EQ(opened.initResult, 0);
  open.usb = std::move(opened.usb);
  open.camera = std::move(opened.camera);
  open.device = std::move(opened.device);
  kelvo_test::SimUsbCamera* camera = open.camera.get();
  // A read the device does not answer ends at once instead of after its
  // time-out.
  camera->device().SetInWaitLimitMs(0);
  open.silence = [camera](uint16_t code) { camera->SetAnswer(code, kelvo_test::SimUsbAnswer::kSilent); };
  open.lateAck = [camera](uint16_t code) {
    camera->device().QueueIn(kUsbControlIn, Bytes{static_cast<uint8_t>(code), kelvo_test::SimUsbCamera::kAckMark, 0,
                                                  0, 0, 0, 0, 0});
  };
  return open;
}

struct KindCase {
  const char* name;
  std::function<OpenKind()> open;
  int unanswered;  // what a command the device does not answer returns
};

std::vector<KindCase> Kinds() {
  return {
      {"Ethernet stereo camera", [] { return OpenEthernet<EthernetInterface>(0); }, ERRCODE_NO_ACK},
      {"Ethernet laser device", [] { return OpenEthernet<EthLaserInterface>(1); }, ERRCODE_NO_ACK},
      {"USB stereo camera", [] { return OpenUsb<UsbInterface>(false, 1); }, ERRCODE_USB_READ_ERROR},
      {"USB laser device", [] { return OpenUsb<UsbLaserInterface>(true, 3); }, ERRCODE_USB_READ_ERROR},
  };
}

// A command gives up on a device that does not answer; the device's answer
// comes after that. The next command of the same code, which the device does
// not answer either, must not take it as its own and report success.
TEST(CommandAnswers, LateAcknowledgementDoesNotAnswerTheNextCommandOfItsCode) {
  for (const KindCase& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    OpenKind open = kind.open();
    ASSERT_NE(open.device, nullptr);
    open.silence(kSetTimerCode);
    EXPECT_EQ(open.device->SetTimer(), kind.unanswered);
    open.lateAck(kSetTimerCode);
    EXPECT_EQ(open.device->SetTimer(), kind.unanswered) << "a late acknowledgement answered a later command";
  }
}

}  // namespace
}  // namespace Kelvo
