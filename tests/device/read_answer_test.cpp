// Every read that hands bytes to the host, on every kind that has it, against
// a device that answers whole, short, long, doubled, stops half-way, sends no
// data, or does not even acknowledge the request: the read returns 0 only with every byte it asked for; otherwise
// an error, with the bytes that came at the start of the host's buffer and
// zeros after them, never what the buffer held before (it is prefilled with
// 0xEE).
//
// The Ethernet kinds run over a FakeCaptureSession, whose queues hand over
// what the control channel would (chunks already joined: a doubled chunk on
// the wire shows there as a longer reply, which these rows cover, and in the
// end-to-end tests of the stereo camera); the USB kinds over the fake USB bus
// with a simulated camera, whose control endpoint keeps what the device wrote
// until the host reads it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "device/ethernet/ethernet_interface.h"
#include "device/usb/usb_interface.h"
#include "device/usb/usb_laser_interface.h"
#include "tests/device/open_kind.h"
#include "tests/sim/fake_capture_session.h"
#include "tests/sim/usb/sim_usb_camera.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using kelvo_test::SimReadShape;

constexpr int kWidth = 64;
constexpr int kHeight = 32;
constexpr uint8_t kFill = 0xEE;
constexpr int kAnyError = 1;  // an expected result: any error will do

// count bytes in which both bytes of every 16-bit word are alike, so that a
// kind that exchanges the bytes of each word hands them over unchanged; no
// word is zero or kFill.
Bytes Pattern(size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i / 2) % 200 + 1);
  return bytes;
}

enum class Transport { kEthernet, kUsb };

// One read: the command code the device answers, the bytes it answers with,
// and the call through the public interface into a buffer of `bytes`.
struct Read {
  const char* name;
  uint16_t code;
  size_t bytes;
  std::function<int(IKelvoCamera*, char* buf)> call;
  bool ethernetStereo, ethernetLaser, usbStereo, usbLaser;  // the kinds that have it
};

std::vector<Read> Reads() {
  return {
      {"ReadCamera, short path", 155, 64, [](IKelvoCamera* c, char* b) { return c->ReadCamera(36, b, 64); }, true,
       true, true, true},
      {"ReadCamera, long path", 155, 1024, [](IKelvoCamera* c, char* b) { return c->ReadCamera(36, b, 1024); }, true,
       true, true, true},
      {"ReadProductID", 14, 8, [](IKelvoCamera* c, char* b) { return c->ReadProductID(2, b, 8); }, true, true, true,
       true},
      {"ReadSensor", 131, 36, [](IKelvoCamera* c, char* b) { return c->ReadSensor(1, 0, b, 36); }, true, true, true,
       true},
      {"SetCameraReadBack with a reply", 155, 1024,
       [](IKelvoCamera* c, char* b) { return c->SetCameraReadBack(155, nullptr, 1024, b, 1024); }, true, true, true,
       true},
      {"ReadPageData", 197, 4096, [](IKelvoCamera* c, char* b) { return c->ReadPageData(0, b, 4096); }, false, true,
       false, true},
      {"SendCommand200", 200, 4,
       [](IKelvoCamera* c, char* b) {
         const uint16_t data10[5] = {1, 2, 3, 4, 5};
         return c->SendCommand200(data10, b);
       },
       false, true, false, false},
  };
}

// What the read must return and which leading bytes of the answer the host's
// buffer must hold (zeros after them).
struct Outcome {
  int result;
  size_t kept;
};

struct Shape {
  const char* name;
  SimReadShape shape;
  std::function<Outcome(Transport, size_t bytes, const Read&)> expect;
};

std::vector<Shape> Shapes() {
  return {
      {"whole", SimReadShape::kWhole, [](Transport, size_t n, const Read&) { return Outcome{0, n}; }},
      {"short by a word", SimReadShape::kShort,
       [](Transport t, size_t n, const Read& read) {
         // The USB page read gets its 1024-byte pieces whole or not at all.
         const size_t kept = read.code == 197 && t == Transport::kUsb ? n - 1024 : n - 2;
         return Outcome{t == Transport::kUsb ? ERRCODE_USB_READ_ERROR : ERRCODE_FAILED, kept};
       }},
      {"closed after half", SimReadShape::kClosedEarly,
       [](Transport t, size_t n, const Read&) {
         return Outcome{t == Transport::kUsb ? ERRCODE_USB_READ_ERROR : ERRCODE_FAILED, n / 2};
       }},
      // Ethernet: refused whole (its bytes may be out of place). USB: the
      // transfer ends at the length asked, and the rest, read as the closing
      // acknowledgement, fails the read.
      {"longer by a word", SimReadShape::kLong,
       [](Transport t, size_t n, const Read&) {
         return t == Transport::kUsb ? Outcome{kAnyError, n} : Outcome{ERRCODE_FAILED, 0};
       }},
      {"sent twice", SimReadShape::kDoubled, [](Transport, size_t n, const Read&) { return Outcome{0, n}; }},
      {"lost", SimReadShape::kLost,
       [](Transport t, size_t, const Read&) {
         return Outcome{t == Transport::kUsb ? ERRCODE_USB_READ_ERROR : ERRCODE_TIMEOUT, 0};
       }},
      // Not even the request is acknowledged (where the kind awaits that, the
      // read ends there; the request went out all the same).
      {"unanswered", SimReadShape::kUnanswered, [](Transport, size_t, const Read&) { return Outcome{kAnyError, 0}; }},
  };
}

using OpenDevice = UsbKindOnFakeBus;  // Ethernet kinds: only the device

template <typename Kind>
OpenDevice OpenEthernet(int deviceVersion, size_t ackByte, uint16_t code, const Bytes& answer, SimReadShape shape) {
  OpenDevice open;
  auto device = std::make_unique<OnFakeSession<Kind>>(deviceVersion);
  AnswerEthernetReads(device->Attach(), ackByte, code, answer, shape);
  open.device = std::move(device);
  return open;
}

template <typename Kind>
OpenDevice OpenUsb(bool laser, int deviceVersion, uint16_t code, const Bytes& answer, SimReadShape shape) {
  OpenDevice open = OpenUsbKind<Kind>(laser, deviceVersion, kWidth, kHeight);
  EXPECT_EQ(open.initResult, 0);
  // A read the device does not answer ends at once instead of after its
  // time-out.
  open.camera->device().SetInWaitLimitMs(0);
  if (code == 197) {
    open.camera->SetPage(0, answer);
  } else {
    open.camera->SetData(code, answer);
  }
  open.camera->SetReadShape(code, shape);
  return open;
}

struct Kind {
  const char* name;
  Transport transport;
  bool Read::*has;
  std::function<OpenDevice(uint16_t code, const Bytes& answer, SimReadShape shape)> open;
};

std::vector<Kind> Kinds() {
  return {
      {"Ethernet stereo camera", Transport::kEthernet, &Read::ethernetStereo,
       [](uint16_t code, const Bytes& answer, SimReadShape shape) {
         return OpenEthernet<EthernetInterface>(0, 0, code, answer, shape);
       }},
      {"Ethernet laser device", Transport::kEthernet, &Read::ethernetLaser,
       [](uint16_t code, const Bytes& answer, SimReadShape shape) {
         return OpenEthernet<EthLaserInterface>(5, 1, code, answer, shape);
       }},
      {"USB stereo camera", Transport::kUsb, &Read::usbStereo,
       [](uint16_t code, const Bytes& answer, SimReadShape shape) {
         return OpenUsb<UsbInterface>(false, 1, code, answer, shape);
       }},
      {"USB laser device", Transport::kUsb, &Read::usbLaser,
       [](uint16_t code, const Bytes& answer, SimReadShape shape) {
         return OpenUsb<UsbLaserInterface>(true, 3, code, answer, shape);
       }},
  };
}

TEST(ReadAnswers, EveryReadReturnsAllItAskedForOrFailsWithNoStaleByte) {
  for (const Read& read : Reads()) {
    for (const Kind& kind : Kinds()) {
      if (!(read.*kind.has)) continue;
      for (const Shape& shape : Shapes()) {
        SCOPED_TRACE(std::string(read.name) + ", " + kind.name + ", answer " + shape.name);
        const Bytes answer = Pattern(read.bytes);
        OpenDevice open = kind.open(read.code, answer, shape.shape);
        ASSERT_NE(open.device, nullptr);
        Bytes buf(read.bytes, kFill);
        const int result = read.call(open.device.get(), reinterpret_cast<char*>(buf.data()));
        const Outcome expected = shape.expect(kind.transport, read.bytes, read);
        if (expected.result == kAnyError) {
          EXPECT_NE(result, 0);
        } else {
          EXPECT_EQ(result, expected.result);
        }
        Bytes kept(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(expected.kept));
        kept.resize(read.bytes, 0);
        EXPECT_EQ(buf, kept);
      }
    }
  }
}

// The controller's information reply of the USB kinds comes on the control
// endpoint, cut by the transfer to the 8 bytes asked for: it cannot be longer
// or doubled.
TEST(ReadAnswers, UsbInformationReplyIsAllEightBytesOrFailsWithNoStaleByte) {
  struct Row {
    const char* what;
    Bytes reply;  // the control request's data stage
    bool stall;   // the control request stalls
    int result;
    size_t kept;
  };
  const Bytes info = {1, 2, 3, 4, 5, 6, 7, 8};
  const Row rows[] = {
      {"whole", info, false, 0, 8},
      {"longer, cut by the transfer", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false, 0, 8},
      {"short", {1, 2, 3, 4, 5, 6}, false, ERRCODE_FAILED, 6},
      {"none", {}, false, ERRCODE_FAILED, 0},
      {"stalled", info, true, ERRCODE_FAILED, 0},
  };
  for (const bool laser : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(laser ? "USB laser device, " : "USB stereo camera, ") + row.what);
      OpenDevice open = laser ? OpenUsb<UsbLaserInterface>(true, 3, 0, {}, SimReadShape::kWhole)
                              : OpenUsb<UsbInterface>(false, 1, 0, {}, SimReadShape::kWhole);
      open.camera->device().SetControlReply(row.reply);
      open.camera->device().SetControlStall(row.stall);
      Bytes buf(8, kFill);
      int len = 0;
      EXPECT_EQ(open.device->GetUsbDeviceInfo(buf.data(), &len), row.result);
      Bytes kept(info.begin(), info.begin() + static_cast<std::ptrdiff_t>(row.kept));
      kept.resize(8, 0);
      EXPECT_EQ(buf, kept);
    }
  }
}

// A read request states the words it asks for in 16 bits (at most 131071
// bytes): a longer read is refused before anything is sent (no stream stop
// either), the host's buffer untouched.
TEST(ReadAnswers, ReadLongerThanTheRequestCanStateIsRefusedUnsent) {
  constexpr int kTooLong = 131072;
  struct Call {
    const char* what;
    std::function<int(IKelvoCamera*, char* buf)> call;
  };
  const Call calls[] = {
      {"ReadCamera", [](IKelvoCamera* c, char* b) { return c->ReadCamera(36, b, kTooLong); }},
      {"ReadProductID", [](IKelvoCamera* c, char* b) { return c->ReadProductID(2, b, kTooLong); }},
      {"SetCameraReadBack read request",
       [](IKelvoCamera* c, char* b) { return c->SetCameraReadBack(155, nullptr, kTooLong, b, 16); }},
  };
  for (const Kind& kind : Kinds()) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(kind.name) + ", " + call.what);
      OpenDevice open = kind.open(155, Pattern(16), SimReadShape::kWhole);
      ASSERT_NE(open.device, nullptr);
      auto* session = dynamic_cast<FakeCaptureSession*>(open.device->GetCaptureSession());
      const size_t sentBefore = open.camera ? open.camera->Commands().size() : session->SentPackets().size();
      Bytes buf(kTooLong, kFill);
      EXPECT_EQ(call.call(open.device.get(), reinterpret_cast<char*>(buf.data())), ERRCODE_INVALIDARG);
      const size_t sentAfter = open.camera ? open.camera->Commands().size() : session->SentPackets().size();
      EXPECT_EQ(sentAfter, sentBefore) << "nothing sent";
      EXPECT_EQ(buf, Bytes(kTooLong, kFill));
    }
  }
}

}  // namespace
}  // namespace Kelvo
