// Public operations that allocate (new transports, frame pools, address
// texts), with allocations that fail: each returns ERRCODE_OUTOFMEMORY and no
// exception reaches the host. This program replaces the global allocation
// functions so that a test can make the allocations of its own thread fail.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/ethernet/ethernet_interface.h"
#include "device/usb/usb_laser_interface.h"
#include "tests/sim/fake_capture_session.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/sim/usb/sim_usb_camera.h"

namespace {

// Allocations of at least this many bytes fail on this thread (SIZE_MAX: none).
thread_local size_t t_fail_from_bytes = SIZE_MAX;

void* Allocate(size_t bytes) {
  if (bytes >= t_fail_from_bytes) throw std::bad_alloc();
  if (void* p = std::malloc(bytes != 0 ? bytes : 1)) return p;
  throw std::bad_alloc();
}

// Makes this thread's allocations of at least `bytes` fail while it lives.
class FailingAllocations {
 public:
  explicit FailingAllocations(size_t bytes) { t_fail_from_bytes = bytes; }
  ~FailingAllocations() { t_fail_from_bytes = SIZE_MAX; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace

void* operator new(size_t bytes) { return Allocate(bytes); }
void* operator new[](size_t bytes) { return Allocate(bytes); }
// The non-throwing forms too: the library's own use them, and their memory
// comes back through the deletes below.
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return Allocate(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace Kelvo {
namespace {

constexpr uint8_t kFactoryId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

// A session whose operations that allocate (new transports, new frames) fail
// as they would when memory runs out.
class OutOfMemorySession : public FakeCaptureSession {
 public:
  int SetDeviceID(const void*, int) override { throw std::bad_alloc(); }
  int SetFrameBuffers(int, int) override { throw std::bad_alloc(); }
  int SetTimeStampMode(int, int) override { throw std::bad_alloc(); }
};

// The Ethernet kind over that session; its open installs the session in
// place of the network chains.
class EthernetOverOutOfMemory : public EthernetInterface {
 public:
  EthernetOverOutOfMemory() : EthernetInterface(kFactoryId) {}
  OutOfMemorySession* Attach() {
    auto* session = new OutOfMemorySession();
    capture_session_.reset(session);
    device_ready_ = true;
    return session;
  }
  // The image processor and pool of an opened device (the default geometry).
  int MakeImageProcessor() {
    roi_left_ = roi_right_ = RoiRect{0, 0, image_width_, image_height_};
    return CreateImageProcessor(OUTPUT_GRAY, 0);
  }

 protected:
  int OpenDevice(const char*) override {
    Attach();
    return 0;
  }
};

// Every operation the library keeps allocation failures inside of. Each runs
// on a device with (or without) a session whose allocations fail, and with
// this thread's allocations of at least `failFrom` bytes failing.
TEST(EntryNoThrow, FailedAllocationsInsideOperationsAreReportedNotThrown) {
  struct Case {
    std::string name;
    bool attachFirst;  // a session exists before the call
    size_t failFrom;   // SIZE_MAX: only the session's allocations fail
    int expected;
    std::function<int(EthernetOverOutOfMemory&)> call;
  };
  static const uint8_t kId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  static const std::string kLongAddress(300, '7');  // its copy needs more than the log line's
  const Case cases[] = {
      {"InitDevice", false, SIZE_MAX, ERRCODE_OUTOFMEMORY,
       [](EthernetOverOutOfMemory& d) { return d.InitDevice(32, 16, OUTPUT_GRAY, 0, nullptr); }},
      {"SetTimeStampMode", true, SIZE_MAX, ERRCODE_OUTOFMEMORY,
       [](EthernetOverOutOfMemory& d) { return d.SetTimeStampMode(true); }},
      {"ConfigDeviceID", true, SIZE_MAX, ERRCODE_OUTOFMEMORY,
       [](EthernetOverOutOfMemory& d) { return d.ConfigDeviceID(kId); }},
      {"ResetValidROI", true, SIZE_MAX, ERRCODE_OUTOFMEMORY,
       [](EthernetOverOutOfMemory& d) { return d.ResetValidROI(0, 0, 16, 0, 16, 16); }},
      {"SetHardwareROI", true, SIZE_MAX, ERRCODE_OUTOFMEMORY,
       [](EthernetOverOutOfMemory& d) { return d.SetHardwareROI(0, 0, 16, 0, 16, 16); }},
      {"SetDestIpAddress", false, kLongAddress.size(), ERRCODE_OUTOFMEMORY,
       [](EthernetOverOutOfMemory& d) { return d.SetDestIpAddress(kLongAddress.c_str()); }},
      {"SetLocalIpAddress", false, kLongAddress.size(), ERRCODE_OUTOFMEMORY,
       [](EthernetOverOutOfMemory& d) { return d.SetLocalIpAddress(kLongAddress.c_str()); }},
      // The region mode rebuilds nothing (no processor, no pool): it succeeds
      // while every allocation larger than its trace line fails.
      {"SetImageRoiMode", true, 1024, 0, [](EthernetOverOutOfMemory& d) { return d.SetImageRoiMode(true); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EthernetOverOutOfMemory device;
    if (c.attachFirst) {
      // SetHardwareROI waits for the camera's acknowledgement of its command,
      // which the camera sends once the command has come.
      device.Attach()->SetSendHook(
          [](FakeCaptureSession& s, const std::vector<uint8_t>&) { s.QueueAck({144, 0}); });
      ASSERT_EQ(device.MakeImageProcessor(), 0);
    }
    int result = 0;
    bool thrown = false;
    {
      FailingAllocations failing(c.failFrom);
      try {
        result = c.call(device);
      } catch (...) {
        thrown = true;
      }
    }
    EXPECT_FALSE(thrown) << "an exception left the operation";
    EXPECT_EQ(result, c.expected);
  }
}

// A debug-mode switch of the USB laser device whose larger frames cannot be
// allocated (the laser-only ones can): the pool is refused whole, and the
// device and the session go back to the mode and the pool they had, so frames
// keep coming.
TEST(EntryNoThrow, UsbLaserPoolThatCannotBeAllocatedLeavesTheModeAsItWas) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  // USB frames of the laser block alone, and of the two images before it.
  constexpr size_t kLaserOnlyFrameBytes = 32800;
  constexpr size_t kDebugFrameBytes = 2 * kWidth * kHeight + kLaserOnlyFrameBytes;
  kelvo_test::ScopedFakeUsb usb;
  kelvo_test::SimUsbCameraConfig config;
  config.laser = true;
  config.debugMode = 0;
  config.width = kWidth;
  config.height = kHeight;
  kelvo_test::SimUsbCamera camera(usb.bus().Add(), config);
  UsbLaserInterface device(kFactoryId);
  ASSERT_EQ(device.InitDevice(kWidth, kHeight, OUTPUT_GRAY, 3, nullptr), 0);
  ASSERT_EQ(device.EnableStream(true), 0);
  std::vector<uint8_t> block(32800);
  FrameImages out;
  out.laser = block.data();
  ASSERT_EQ(device.GrabImage(&out, nullptr, nullptr, 10000), 0);

  int result = 0;
  {
    FailingAllocations failing(kDebugFrameBytes);
    result = device.SetLaserDebugMode(true, 8, 0);
  }
  EXPECT_EQ(result, ERRCODE_OUTOFMEMORY);
  EXPECT_FALSE(camera.DebugMode()) << "the device was left in the new mode";
  EXPECT_EQ(device.GrabImage(&out, nullptr, nullptr, 10000), 0);
  ASSERT_EQ(device.EnableStream(false), 0);
}

}  // namespace
}  // namespace Kelvo
