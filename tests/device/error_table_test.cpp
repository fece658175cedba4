/*
 * Checks the two text outputs a host reads through its own buffer: the name of an error code and
 * the version string. Both tests go through a TestKind device and compare what lands in the buffer
 * with a table of expected bytes. The name table also feeds a length check, so a longer name added
 * there has to agree with kMaxErrorNameLength.
 */
#include "device/error_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo_errors.h"
#include "tests/device/test_kind.h"

namespace Kelvo {
namespace {

struct NameCase {
  int code;
  const char* name;
};

// Literal numbers, not the ERRCODE_ constants, so renumbering a constant fails here. The lookup
// must respect the sign: -10014 is ERRCODE_NO_ACK, while 10014 matches nothing.
const NameCase kNames[] = {
    {0, "ERRCODE_OK"},
    {-10001, "ERRCODE_NOTIMPL"},
    {-10002, "ERRCODE_NOINTERFACE"},
    {-10003, "ERRCODE_POINTER"},
    {-10004, "ERRCODE_NOT_INITIALIZED"},
    {-10005, "ERRCODE_FAILED"},
    {-10006, "ERRCODE_UNEXPECTED"},
    {-10007, "ERRCODE_ACCESSDENIED"},
    {-10008, "ERRCODE_INVALIDHANDLE"},
    {-10009, "ERRCODE_OUTOFMEMORY"},
    {-10010, "ERRCODE_INVALIDARG"},
    {-10011, "ERRCODE_TIMEOUT"},
    {-10012, "ERRCODE_BUFFER_SIZE"},
    {-10013, "ERRCODE_INIT_NETWORK"},
    {-10014, "ERRCODE_NO_ACK"},
    {-10015, "ERRCODE_EXCEPTION"},
    {-10016, "ERRCODE_NO_DATA"},
    {-10017, "ERRCODE_SET_IPADDR"},
    {-10018, "ERRCODE_EMPTY_DATA"},
    {-10019, "ERRCODE_MORE_DATA"},
    {-10020, "ERRCODE_END_OF_STREAM"},
    {-10030, "ERRCODE_USB_NO_DEVICE"},
    {-10031, "ERRCODE_USB_OPEN_FAIL"},
    {-10032, "ERRCODE_USB_NO_ENDPOINT"},
    {-10033, "ERRCODE_USB_READ_ERROR"},
    {-10034, "ERRCODE_USB_WRITE_ERROR"},
    {-11000, "ERRCODE_SEND_ERROR"},
    // Returned by the library but without a name.
    {-10035, "NO_ERROR_MATCHED"},
    {-10036, "NO_ERROR_MATCHED"},
    {-10037, "NO_ERROR_MATCHED"},
    {-10039, "NO_ERROR_MATCHED"},
    {-10038, "NO_ERROR_MATCHED"},
    {-10021, "NO_ERROR_MATCHED"},
    {-11001, "NO_ERROR_MATCHED"},  // a failed send's result below ERRCODE_SEND_ERROR
    {1, "NO_ERROR_MATCHED"},
    {10014, "NO_ERROR_MATCHED"},
    {INT_MIN, "NO_ERROR_MATCHED"},
    {INT_MAX, "NO_ERROR_MATCHED"},
};

TEST(GetErrorString, WritesTheNameOfEveryCode) {
  TestKind device;
  for (const NameCase& c : kNames) {
    // Exactly the 24 bytes a host must provide; ASan catches a longer write.
    std::unique_ptr<char[]> buf(new char[24]);
    // With no zero byte beforehand, a name written without its terminator cannot pass by luck.
    std::memset(buf.get(), 'x', 24);
    device.GetErrorString(c.code, buf.get());
    EXPECT_STREQ(buf.get(), c.name) << "code " << c.code;
  }
  device.GetErrorString(-10004, nullptr);  // a null buffer is only logged
}

// The longest names, such as ERRCODE_NOT_INITIALIZED, have 23 characters, which with the
// terminator fill the 24 bytes exactly.
TEST(GetErrorString, LongestNameFitsTheHostBuffer) {
  size_t longest = 0;
  for (const NameCase& c : kNames) longest = std::max(longest, std::strlen(c.name));
  EXPECT_EQ(longest, static_cast<size_t>(kMaxErrorNameLength));
}


struct VersionCase {
  int len;
  std::vector<char> expected;  // the first max(len, 0) bytes of the buffer afterwards
};

// The semantics are those of strncpy. The version has 7 characters, so len 16 pads with zeros, len
// 8 just fits the terminator, and len 7 or less leaves the text unterminated.
TEST(GetVersion, CopiesWithBoundedCopySemantics) {
  constexpr char kSentinel = '#';
  const VersionCase cases[] = {
      {16, {'4', '.', '7', '.', '6', '.', '0', 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {9, {'4', '.', '7', '.', '6', '.', '0', 0, 0}},
      {8, {'4', '.', '7', '.', '6', '.', '0', 0}},
      {7, {'4', '.', '7', '.', '6', '.', '0'}},
      {3, {'4', '.', '7'}},
      {1, {'4'}},
      {0, {}},
      {-1, {}},
  };
  TestKind device;
  for (const VersionCase& c : cases) {
    // The host's buffer is len bytes followed by guard bytes that must stay.
    const size_t room = static_cast<size_t>(std::max(c.len, 0));
    // The four extra bytes also keep buf.data() non-null for len 0 and -1, so those rows test the
    // length and not a null pointer.
    std::vector<char> buf(room + 4, kSentinel);
    // Truncation and a negative length still return 0, so the result does not tell a host that the
    // text was cut.
    EXPECT_EQ(device.GetVersion(buf.data(), c.len), 0) << "len " << c.len;
    EXPECT_EQ(std::vector<char>(buf.begin(), buf.begin() + room), c.expected) << "len " << c.len;
    for (size_t i = room; i < buf.size(); ++i) EXPECT_EQ(buf[i], kSentinel) << "len " << c.len << " byte " << i;
  }
  EXPECT_EQ(device.GetVersion(nullptr, 16), 0);  // nothing to write to
}


}  // namespace
}  // namespace Kelvo
