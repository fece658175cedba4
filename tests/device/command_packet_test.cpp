/*
 * Checks the exact bytes CommandPacket::Build writes for a command, and the lengths it refuses. A
 * table compares whole packets against expected bytes, and separate tests push the payload to the
 * edge of the staging buffer and the stated length to the edge of its 16-bit field. Buffers are
 * mostly prefilled with a marker byte, so writes past a packet or during a refusal become visible.
 * The last part sends commands through a device kind and a fake session instead of calling Build
 * directly, to see for which codes payload bytes are exchanged in pairs.
 */
#include "device/command_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "api/kelvo_errors.h"
#include "tests/device/test_kind.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kStale = 0xCC;  // what an earlier command left in the buffer

struct PacketCase {
  const char* name;
  uint16_t code;
  int param;
  // Chooses between a null payload pointer and a real one. With len 0 the two must give the same
  // header-only packet, as the first case and EmptyPayloadWithData show.
  bool withData;
  Bytes data;
  // Kept apart from the size of data because a read request states a length without carrying
  // bytes: len 36 with no data gives a length field of 18 words and a packet of 10 bytes.
  int len;
  bool swap;
  Bytes expected;
};

// Tracing SwappedWrite: 4 payload bytes are 2 words, so byte 0 is 3 + 2 = 5 and byte 6 is 2. Code
// 21 sits at byte 4, the parameter at byte 8, and the payload from byte 10 with each pair
// exchanged. Without a payload byte 0 stays 3, even when a read length is stated. An odd length
// rounds down in words, yet its last byte is still sent, unswapped.
const PacketCase kPacketCases[] = {
    {"StartCaptureNoPayload", 18, 0, false, {}, 0, false, {0x03, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00}},
    {"SwappedWrite", 21, 7, true, {1, 2, 3, 4}, 4, true,
     {0x05, 0x00, 0x00, 0x00, 0x15, 0x00, 0x02, 0x00, 0x07, 0x00, 0x02, 0x01, 0x04, 0x03}},
    {"PlainWrite", 40, 7, true, {1, 2, 3, 4}, 4, false,
     {0x05, 0x00, 0x00, 0x00, 0x28, 0x00, 0x02, 0x00, 0x07, 0x00, 0x01, 0x02, 0x03, 0x04}},
    {"ReadRequestStatesLength", 14, 3, false, {}, 36, false,
     {0x03, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x12, 0x00, 0x03, 0x00}},
    {"ParamLow16Bits", 40, 70000, false, {}, 0, false, {0x03, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x70, 0x11}},
    {"OddSwappedKeepsLastByte", 22, 0, true, {0xA1, 0xA2, 0xA3}, 3, true,
     {0x04, 0x00, 0x00, 0x00, 0x16, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA2, 0xA1, 0xA3}},
    {"OddPlain", 40, 0, true, {0xA1, 0xA2, 0xA3}, 3, false,
     {0x04, 0x00, 0x00, 0x00, 0x28, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA1, 0xA2, 0xA3}},
    {"SingleSwappedByte", 23, 0, true, {0x5A}, 1, true,
     {0x03, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5A}},
    {"EmptyPayloadWithData", 40, 1, true, {}, 0, false,
     {0x03, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x01, 0x00}},
    {"CodeHighByte", 0x1234, 0xFFFF, false, {}, 0, false,
     {0x03, 0x00, 0x00, 0x00, 0x34, 0x12, 0x00, 0x00, 0xFF, 0xFF}},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PacketCase& c, std::ostream* os) { *os << c.name; }

class CommandPacketBuild : public ::testing::TestWithParam<PacketCase> {};

TEST_P(CommandPacketBuild, WritesExactBytes) {
  const PacketCase& c = GetParam();
  // The staging buffer holds stale bytes of an earlier, longer packet.
  std::vector<uint8_t> dst(512, kStale);
  // Exact-size copy of the payload, so a read past it is caught by ASan.
  std::unique_ptr<uint8_t[]> data(new uint8_t[c.data.size() + 1]);
  // data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
  if (!c.data.empty()) std::memcpy(data.get(), c.data.data(), c.data.size());

  const int n = CommandPacket::Build(c.code, c.param, c.withData ? data.get() : nullptr, c.len, c.swap, dst.data(),
                                     dst.size());

  // A wrong count has to stop the test here, because n is used below as an iterator offset and as
  // an index.
  ASSERT_EQ(n, static_cast<int>(c.expected.size()));
  EXPECT_EQ(Bytes(dst.begin(), dst.begin() + n), c.expected);
  EXPECT_EQ(dst[n], kStale) << "wrote past the packet";
}

// The case name becomes part of the test name, so names in the table must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Table, CommandPacketBuild, ::testing::ValuesIn(kPacketCases),
                         [](const ::testing::TestParamInfo<PacketCase>& param) { return param.param.name; });

TEST(CommandPacket, LargestPayloadFillsTheStagingBufferExactly) {
  constexpr size_t kCapacity = 512;
  const size_t payload = CommandPacket::MaxPayloadBytes(kCapacity);
  // 512 bytes less the 10-byte header leave 502 for the payload.
  ASSERT_EQ(payload, 502u);
  std::unique_ptr<uint8_t[]> dst(new uint8_t[kCapacity]);  // exact size: ASan sees any overrun
  std::vector<uint8_t> data(payload);
  for (size_t i = 0; i < payload; ++i) data[i] = static_cast<uint8_t>(i);

  for (const bool swap : {false, true}) {
    const int n = CommandPacket::Build(40, 0, data.data(), static_cast<int>(payload), swap, dst.get(), kCapacity);
    ASSERT_EQ(n, 512);
    EXPECT_EQ(dst[0], 3 + 251);
    EXPECT_EQ(dst[6], 251);
    // 502 is even, so under swapping the last pair is exchanged too and the final byte comes from
    // the one before it.
    EXPECT_EQ(dst[kCapacity - 1], swap ? data[payload - 2] : data[payload - 1]);
  }
}

TEST(CommandPacket, OutOfRangeLengthsAreRefusedWithoutWriting) {
  constexpr size_t kCapacity = 512;
  std::unique_ptr<uint8_t[]> dst(new uint8_t[kCapacity]);
  std::memset(dst.get(), kStale, kCapacity);
  std::vector<uint8_t> data(4096, 0x11);

  struct Refusal {
    const void* data;
    int len;
  };
  // The largest payload that fits is 502 bytes, so 503 is the first refusal. Negative lengths are
  // included because converting one to an unsigned size before the check would turn it into a huge
  // copy.
  const Refusal refusals[] = {
      {data.data(), 503},      // one byte more than fits
      {data.data(), 512},      // a full staging buffer of payload
      {data.data(), 4096},     // a host length far beyond it
      {data.data(), -1},       // negative host length
      {nullptr, -2},           // negative requested length
      {data.data(), INT32_MIN},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(CommandPacket::Build(40, 0, r.data, r.len, false, dst.get(), kCapacity), ERRCODE_INVALIDARG)
        << "len " << r.len;
    EXPECT_EQ(CommandPacket::Build(21, 0, r.data, r.len, true, dst.get(), kCapacity), ERRCODE_INVALIDARG)
        << "len " << r.len;
  }
  // Checked once after all the refusals, since none of them may touch the shared buffer, with or
  // without swapping.
  for (size_t i = 0; i < kCapacity; ++i) ASSERT_EQ(dst[i], kStale) << "byte " << i << " written";
}

TEST(CommandPacket, ReadRequestLongerThanTheBufferIsOnlyAHeader) {
  // A read request carries no payload: the length it asks for may exceed the
  // staging buffer.
  uint8_t dst[CommandPacket::kHeaderBytes];
  // The buffer holds just the header, so this passes only if the capacity check ignores the
  // requested length when there is no payload.
  ASSERT_EQ(CommandPacket::Build(14, 0, nullptr, 4096, false, dst, sizeof(dst)), 10);
  EXPECT_EQ(dst[6], 0x00);
  EXPECT_EQ(dst[7], 0x08);  // 2048 words
}

// The length field states len / 2 in 16 bits: a read request for more would
// reach the device as another length (131072 bytes as 0 words).
TEST(CommandPacket, ReadRequestBeyondTheLengthFieldIsRefusedWithoutWriting) {
  struct Row {
    int len;
    int result;
    uint16_t words;  // the length field written when accepted
  };
  // 131070 / 2 = 65535 is the largest count 16 bits can hold, and 131071 rounds down to the same.
  // 131072 / 2 = 65536 needs a seventeenth bit.
  const Row rows[] = {
      {131070, 10, 0xFFFF},
      {131071, 10, 0xFFFF},  // the odd byte is not stated
      {131072, ERRCODE_INVALIDARG, 0},
      {262146, ERRCODE_INVALIDARG, 0},  // would read as 1 word
      {INT32_MAX, ERRCODE_INVALIDARG, 0},
  };
  for (const Row& row : rows) {
    uint8_t dst[CommandPacket::kHeaderBytes];
    std::memset(dst, kStale, sizeof(dst));
    EXPECT_EQ(CommandPacket::Build(14, 0, nullptr, row.len, false, dst, sizeof(dst)), row.result) << row.len;
    if (row.result == ERRCODE_INVALIDARG) {
      for (const uint8_t byte : dst) EXPECT_EQ(byte, kStale) << row.len;
    } else {
      EXPECT_EQ(dst[6] | dst[7] << 8, row.words) << row.len;
    }
  }
}

// --- the byte-swap rule as a kind applies it ---------------------------------------

struct UsbLikeKind : TestKind {
  // Differs from the base set in both directions: it adds 9 to 12, 15 and 16, and drops 21 to 25.
  bool NeedSwapBytes(uint16_t code) override {
    return code == 5 || code == 6 || (code >= 9 && code <= 12) || code == 15 || code == 16;
  }
};

// Sends a fixed 4-byte payload under the given code and returns it as it appeared in the packet,
// with the header cut off, so callers see only the effect of the swap rule.
Bytes SentPayload(TestKind& kind, FakeCaptureSession* session, uint16_t code) {
  const uint8_t data[4] = {0x10, 0x20, 0x30, 0x40};
  // The hook queues the acknowledgement while the packet is being sent, so SendCommand finds its
  // answer. It captures the code by value because the session keeps the hook after this function
  // returns.
  session->SetSendHook([code](FakeCaptureSession& s, const Bytes&) {
    s.QueueAck({static_cast<uint8_t>(code), 0});
  });
  EXPECT_EQ(kind.SendCommand(code, 0, data, 4), 0) << "code " << code;
  const Bytes packet = session->SentPackets().back();
  return Bytes(packet.begin() + CommandPacket::kPayloadOffset, packet.end());
}

TEST(CommandPacketSwapRule, BaseKindSwapsFiveSixAndTwentyOneToTwentyFive) {
  TestKind kind;
  FakeCaptureSession* session = kind.AttachSession();
  const Bytes swapped = {0x20, 0x10, 0x40, 0x30};
  const Bytes plain = {0x10, 0x20, 0x30, 0x40};
  for (uint16_t code : {5, 6, 21, 22, 23, 24, 25}) EXPECT_EQ(SentPayload(kind, session, code), swapped) << code;
  // 4, 7, 20 and 26 sit directly beside the swapped codes and would expose a range that is off by
  // one.
  for (uint16_t code : {4, 7, 9, 15, 20, 26, 40, 144}) EXPECT_EQ(SentPayload(kind, session, code), plain) << code;
}

TEST(CommandPacketSwapRule, KindOverrideReplacesTheSwapSet) {
  UsbLikeKind kind;
  FakeCaptureSession* session = kind.AttachSession();
  const Bytes swapped = {0x20, 0x10, 0x40, 0x30};
  const Bytes plain = {0x10, 0x20, 0x30, 0x40};
  for (uint16_t code : {5, 6, 9, 12, 15, 16}) EXPECT_EQ(SentPayload(kind, session, code), swapped) << code;
  // 21 and 25 are swapped by the base kind, so finding them plain shows that the override replaces
  // the base set and does not extend it. 8, 13 and 17 lie just outside its own ranges.
  for (uint16_t code : {21, 25, 8, 13, 17}) EXPECT_EQ(SentPayload(kind, session, code), plain) << code;
}

}  // namespace
}  // namespace Kelvo
