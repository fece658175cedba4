// Main of the test programs that drive the real libusb path against emulated
// USB devices (tests/sim/usbfs). They run under the umockdev preload library,
// which the test launcher puts in LD_PRELOAD; without it they refuse to run.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

#include "tests/sim/usbfs/usb_testbed.h"

int main(int argc, char** argv) {
  if (!kelvo_test::UsbTestbed::InMockEnvironment()) {
    std::fprintf(stderr, "%s: the umockdev preload library is not loaded; run it through ctest (its launcher "
                         "sets LD_PRELOAD)\n", argv[0]);
    return 2;
  }
  // Each emulated ioctl sleeps for a moment after it; the default 50 us of
  // timer slack makes that moment several times longer.
  prctl(PR_SET_TIMERSLACK, 1);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
