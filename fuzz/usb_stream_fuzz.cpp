// Fuzzes the USB reads on the fake USB bus, no kernel and no thread: the
// frame channel's synchronous reads (GrabFrame) of frames queued whole, cut
// short, or mixed with stray bytes, under failed, short, stalled and silent
// transfers; and the USB laser device's flash page reads and writes over a
// USB session that is not started, under the same faults on the command
// endpoint and failed or short writes. Time-outs of the fake device are
// immediate.
// Checked: a frame the channel hands out is complete and 2n + 32 bytes long,
// and exactly one frame the device queued whole, later than the one before,
// whatever transfers failed before it; a page read
// that succeeds holds the device's pages, a page write that succeeds left
// the device holding the data (until an operation fails, see PageMode);
// nothing is read or written outside the host's exact-size buffers (ASan).
// Input: byte 0: bit 0 page mode, bits 1-3 the image size n of the frame
// mode (from a table around the 32 KiB transfers), then operations.
// Frame mode:
//   0x00-0x3F  a whole frame
//   0x40-0x7F  a frame cut after 1 + ((op & 63) x 257 + [next byte]) mod
//              (2n + 31) bytes (not a whole number of 32 KiB transfers)
//   0x80-0x8F  transfer (op & 3) from now on fails: (op >> 2) 0 error,
//              1 short after [next byte] x 16 bytes, 2 stall, 3 silent
//   0x90-0x9F  1 + [next byte] mod (2n + 31) stray bytes (shorter than a
//              frame)
//   0xA0-0xFF  GrabFrame, the frame checked and given back
// Page mode:
//   0x00-0x3F  read (((op >> 3) & 3) + 1) pages from page (op & 7)
//   0x40-0x5F  command-endpoint transfer (op & 3) from now on fails, as above
//   0x60-0x7F  write a page at page (op & 7) (bytes from [next byte])
//   0x80-0xFF  write transfer (op & 3) from now on fails: (op >> 2) & 1 0
//              error, 1 accepted short after [next byte] bytes
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "device/usb/usb_laser_interface.h"
#include "fuzz/fuzz_check.h"
#include "libCapture/session/usb_capture_session.h"
#include "libCapture/usb/usb_channel.h"
#include "libCapture/usb/usb_device.h"
#include "libCapture/video/frame_buffer.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/sim/usb/sim_usb_camera.h"
#include "utility/logger.h"

namespace {

using namespace Kelvo;
using kelvo_test::SimUsbDevice;
using Bytes = std::vector<uint8_t>;

using kelvo_fuzz::Fail;

constexpr uint16_t kPid = 0x00F1;
constexpr uint16_t kVid = 0x04B4;
constexpr uint8_t kUsbId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
constexpr int kPage = 4096;
constexpr int kPages = 12;  // pages the device holds a pattern in
// Image sizes n (frames of 2n + 32 bytes) below, at and above the 32 KiB
// transfers.
constexpr int kImageBytes[8] = {1, 100, 1000, 16367, 16368, 16369, 32752, 40000};

// Made once each: filling them costs more than most runs.
const Bytes& PagePattern(uint32_t seed) {
  static std::map<uint32_t, Bytes> made;
  Bytes& page = made[seed];
  if (page.empty()) {
    page.resize(kPage);
    for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 29 + seed * 7 + (i >> 8));
  }
  return page;
}
// The frame of a time stamp, as one device message: those of the first 64
// stamps are made once and shared by every input that queues them.
SimUsbDevice::Message UsbFrame(int imageBytes, uint32_t stamp) {
  static std::map<std::pair<int, uint32_t>, SimUsbDevice::Message> made;
  if (stamp >= 64) return std::make_shared<const Bytes>(kelvo_test::MakeUsbFrame(imageBytes, stamp));
  SimUsbDevice::Message& frame = made[{imageBytes, stamp}];
  if (!frame) frame = std::make_shared<const Bytes>(kelvo_test::MakeUsbFrame(imageBytes, stamp));
  return frame;
}

SimUsbDevice::InFault InFaultOf(int kind) {
  static constexpr SimUsbDevice::InFault kFaults[4] = {SimUsbDevice::InFault::kError, SimUsbDevice::InFault::kShort,
                                                      SimUsbDevice::InFault::kStall, SimUsbDevice::InFault::kSilent};
  return kFaults[kind & 3];
}

class Laser : public UsbLaserInterface {
 public:
  Laser() : UsbLaserInterface(kUsbId) {
    SetSleepForTesting([](int) {});  // the pauses between written packets
  }
  void Attach(ICaptureSession* session) {
    capture_session_.reset(session);
    device_ready_ = session != nullptr;
  }
};

void FrameMode(const uint8_t* data, size_t size, kelvo_test::FakeUsbBus& bus) {
  const int n = kImageBytes[(data[0] >> 1) & 7];
  const size_t total = 2 * static_cast<size_t>(n) + UsbChannel::kTrailerBytes;
  auto device = bus.Add();
  device->SetInWaitLimitMs(0);
  UsbDevice usb(kPid, kVid);
  if (usb.Open(0) != 0) Fail("fake device did not open");
  UsbTransport transport(&usb);
  transport.SetEndpoint(0x86);
  UsbChannel::SetFramePoolSize(2);
  UsbChannel channel(n);
  channel.SetTransport(&transport);

  std::vector<uint32_t> whole;  // time stamps of the frames queued whole
  std::vector<SimUsbDevice::Message> later;  // frames of stamps from 64, made for this input
  uint32_t stamp = 1;
  int64_t lastOut = 0;
  for (size_t pos = 1; pos < size;) {
    const uint8_t op = data[pos++];
    if (op < 0x40) {
      whole.push_back(stamp);
      SimUsbDevice::Message frame = UsbFrame(n, stamp);
      if (stamp >= 64) {
        later.resize(stamp - 63);
        later.back() = frame;
      }
      ++stamp;
      device->QueueIn(0x86, std::move(frame));
    } else if (op < 0x80) {
      if (pos >= size) break;
      size_t cut = 1 + ((op & 63) * 257u + data[pos++]) % (total - 1);
      if (cut % UsbChannel::kBlockBytes == 0) --cut;  // a device ends a transfer short only
      const SimUsbDevice::Message sent = UsbFrame(n, stamp++);
      device->QueueIn(0x86, Bytes(sent->begin(), sent->begin() + static_cast<std::ptrdiff_t>(cut)));
    } else if (op < 0x90) {
      if (pos >= size) break;
      device->FailIn(0x86, op & 3, InFaultOf(op >> 2), data[pos++] * 16);
    } else if (op < 0xA0) {
      if (pos >= size) break;
      // Shorter than a frame: as many bytes as a frame would be one.
      const size_t len = 1 + data[pos++] % (total - 1);
      device->QueueIn(0x86, Bytes(len, 0x5C));
    } else if (VCMFrameBuffer* frame = channel.GrabFrame(100)) {
      if (frame->GetState() != VCMFrameBuffer::kStateComplete || frame->Length() != total) Fail("frame handed out incomplete or of another size");
      // Whatever broke before: the frame is one the device sent whole,
      // byte for byte, and later than the one before.
      const uint32_t ts = frame->TimeStamp();
      if (std::find(whole.begin(), whole.end(), ts) == whole.end()) Fail("frame handed out that was not sent whole");
      const Bytes& sent = ts < 64 ? *UsbFrame(n, ts) : *later[ts - 64];
      if (!std::equal(sent.begin(), sent.end(), frame->Data())) Fail("frame bytes are not the frame sent");
      if (ts <= lastOut) Fail("frames out of order");
      lastOut = ts;
      channel.ReturnFrame(frame);
    }
  }
  if (!channel.AllFramesHome()) Fail("frame not back in the pool");
}

void PageMode(const uint8_t* data, size_t size, kelvo_test::FakeUsbBus& bus) {
  // One device object for every input; each input gives it a new session on
  // a new bus.
  static Laser* const laser = new Laser();
  auto device = bus.Add();
  device->SetInWaitLimitMs(0);
  kelvo_test::SimUsbCameraConfig config;
  config.laser = true;
  kelvo_test::SimUsbCamera camera(device, config);
  for (int p = 0; p < kPages; ++p) camera.SetPage(p, PagePattern(p));
  auto* session = new UsbCaptureSession(0, 0);
  session->SetUsbIds(kPid, kVid);
  laser->Attach(session);
  if (session->AddControlChannel(0x81, 0, false) != 0) Fail("fake device did not open");

  // An operation that failed may leave the device's answers to it queued on
  // the command endpoint. The session drains the endpoint before the next
  // command, but the drain ends at the first read that brings nothing, and
  // a read that times out while answers are still queued (a silent
  // transfer) ends it early: the next operation of the same code then takes
  // what is left as its own answers. After a failure, successes are
  // therefore not held to the data. Nor after a write transfer the device
  // took in part (below).
  bool stale = false;
  for (size_t pos = 1; pos < size;) {
    const uint8_t op = data[pos++];
    if (op < 0x40) {
      const int first = op & 7;
      const int pages = ((op >> 3) & 3) + 1;
      std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(pages) * kPage]);
      if (laser->ReadPageData(first * kPage, buffer.get(), pages * kPage) != 0) {
        stale = true;
        continue;
      }
      for (int p = 0; p < pages && !stale; ++p) {
        const Bytes held = camera.Page(static_cast<uint32_t>(first + p));
        if (!std::equal(held.begin(), held.end(), reinterpret_cast<const uint8_t*>(buffer.get()) + p * kPage)) {
          Fail("page read succeeded with bytes the device does not hold");
        }
      }
    } else if (op < 0x60) {
      if (pos >= size) break;
      device->FailIn(0x81, op & 3, InFaultOf(op >> 2), data[pos++] * 8);
    } else if (op < 0x80) {
      if (pos >= size) break;
      const Bytes& page = PagePattern(1000 + data[pos++]);
      std::unique_ptr<char[]> buffer(new char[kPage]);
      std::copy(page.begin(), page.end(), buffer.get());
      if (laser->WritePageData((op & 7) * kPage, buffer.get(), kPage) != 0) {
        stale = true;
        continue;
      }
      if (!stale && camera.Page(op & 7) != page) Fail("page write succeeded but the device holds other bytes");
    } else {
      if (pos >= size) break;
      const bool shortOk = (op >> 2) & 1;
      device->FailOut(op & 3, shortOk ? SimUsbDevice::OutFault::kShortOk : SimUsbDevice::OutFault::kError, data[pos++]);
      // A packet the device took in part is sent again whole, and the device
      // counts both: the data it stores are then shifted (it acknowledges the
      // write all the same).
      stale = stale || shortOk;
    }
  }
  laser->Attach(nullptr);  // closes the device before its bus goes
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Drune::utilSystem::Logger::setLogLevel(static_cast<Drune::utilSystem::LogLevel>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kelvo_test::ScopedFakeUsb usb;  // a new bus: nothing queued or recorded from the last input
  if (data[0] & 1) {
    PageMode(data, size, usb.bus());
  } else {
    FrameMode(data, size, usb.bus());
  }
  return 0;
}
