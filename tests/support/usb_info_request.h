// The check of the information request, shared by the tests of the fake and
// of the emulated (libusb) path: the device answers `reply`; GetDeviceInfoWord
// must send exactly the 8 request bytes as vendor request 0xAA and return the
// reply unchanged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "libCapture/usb/usb_device.h"
#include "tests/sim/usb/sim_usb_device.h"

namespace kelvo_test {

inline void ExpectInformationRequest(SimUsbDevice& camera, Kelvo::UsbDevice& device, const std::vector<uint8_t>& reply) {
  camera.SetControlReply(reply);
  uint8_t out[8] = {};
  ASSERT_EQ(device.GetDeviceInfoWord(out), 0);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8), reply);
  const auto controls = camera.Controls();
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0].requestType, 0x40);
  EXPECT_EQ(controls[0].request, 0xAA);
  EXPECT_EQ(controls[0].value, 0);
  EXPECT_EQ(controls[0].index, 0);
  EXPECT_EQ(controls[0].data, std::vector<uint8_t>({0x42, 0x53, 0x01, 0x01, 0x00, 0x00, 0x42, 0x45}));
  EXPECT_EQ(controls[1].requestType, 0xC0);
  EXPECT_EQ(controls[1].request, 0xAA);
  EXPECT_EQ(controls[1].length, 8);
}

}  // namespace kelvo_test
