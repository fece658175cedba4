/*
 * Checks the little-endian and big-endian load and store helpers against one byte pattern. Loads
 * are compared with constants, and stores are verified through a load, through raw bytes, or both.
 */
#include "utility/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace Kelvo {
namespace {

// Bytes with the top bit set catch sign extension of promoted bytes.
TEST(ByteOrder, LoadsAndStoresBothOrders) {
  const uint8_t bytes[8] = {0x81, 0xF2, 0x03, 0xE4, 0x95, 0x06, 0xA7, 0xF8};
  EXPECT_EQ(LoadLe16(bytes), 0xF281u);
  EXPECT_EQ(LoadBe16(bytes), 0x81F2u);
  EXPECT_EQ(LoadLe32(bytes), 0xE403F281u);
  EXPECT_EQ(LoadBe32(bytes), 0x81F203E4u);
  EXPECT_EQ(LoadLe64(bytes), 0xF8A70695E403F281ull);

  uint8_t out[8] = {};
  StoreLe16(out, 0xF281);
  EXPECT_EQ(LoadLe16(out), 0xF281u);
  // A load and a store sharing one mistake would cancel out, so a raw byte is checked too.
  EXPECT_EQ(out[0], 0x81);
  StoreBe16(out, 0x81F2);
  EXPECT_EQ(out[0], 0x81);
  EXPECT_EQ(out[1], 0xF2);
  StoreLe32(out, 0xE403F281u);
  EXPECT_EQ(LoadLe32(out), 0xE403F281u);
  EXPECT_EQ(out[3], 0xE4);
  StoreBe32(out, 0x81F203E4u);
  EXPECT_EQ(LoadBe32(out), 0x81F203E4u);
  EXPECT_EQ(out[0], 0x81);
  StoreLe64(out, 0xF8A70695E403F281ull);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], bytes[i]) << i;
}

}  // namespace
}  // namespace Kelvo
