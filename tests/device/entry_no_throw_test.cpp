// Public operations that rebuild transports or frame pools, with a session
// whose allocations fail: each returns ERRCODE_OUTOFMEMORY and no exception
// reaches the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <new>
#include <string>

#include "api/kelvo_errors.h"
#include "device/ethernet/ethernet_interface.h"
#include "tests/sim/fake_capture_session.h"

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
  void Attach() {
    capture_session_.reset(new OutOfMemorySession());
    device_ready_ = true;
  }

 protected:
  int OpenDevice(const char*) override {
    Attach();
    return 0;
  }
};

TEST(EntryNoThrow, FailedAllocationsInsideOperationsAreReportedNotThrown) {
  struct Case {
    std::string name;
    bool attachFirst;  // a session exists before the call
    std::function<int(EthernetOverOutOfMemory&)> call;
  };
  static const uint8_t kId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"InitDevice", false, [](EthernetOverOutOfMemory& d) { return d.InitDevice(32, 16, OUTPUT_GRAY, 0, nullptr); }},
      {"SetTimeStampMode", true, [](EthernetOverOutOfMemory& d) { return d.SetTimeStampMode(true); }},
      {"ConfigDeviceID", true, [](EthernetOverOutOfMemory& d) { return d.ConfigDeviceID(kId); }},
      {"ResetValidROI", true, [](EthernetOverOutOfMemory& d) { return d.ResetValidROI(0, 0, 16, 0, 16, 16); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EthernetOverOutOfMemory device;
    if (c.attachFirst) device.Attach();
    int result = 0;
    EXPECT_NO_THROW(result = c.call(device));
    EXPECT_EQ(result, ERRCODE_OUTOFMEMORY);
  }
}

}  // namespace
}  // namespace Kelvo
