// Bulk transfers (maps, lens-shading tables, flash data) through the public
// camera interface, against a simulated device that keeps what it is sent and
// serves it back. Pauses are recorded by the test kind, never slept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "tests/device/command_test_kind.h"
#include "tests/support/log_recorder.h"
#include "utility/logger.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<uint16_t>;
using K = CommandTestKind;

// Command codes of the bulk requests. The left side has the lower code of each pair, and the tests
// expect it to be sent first.
constexpr uint16_t kMapLeft = 5, kMapRight = 6, kLscLeft = 184, kLscRight = 185;

// Host data in an exact-size heap block, so that ASan reports any read past it.
struct HostData {
  // The block holds at least one byte, while size keeps the requested n, so an empty data set
  // still compares as empty.
  explicit HostData(size_t n, uint8_t seed) : size(n), bytes(new uint8_t[n == 0 ? 1 : n]) {
    // The step of 7 is odd, so the bytes pass through all 256 values before the pattern repeats.
    // Different seeds give a different byte at every index, so data stored under the wrong side's
    // code is noticed.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  }
  Bytes Copy() const { return Bytes(bytes.get(), bytes.get() + size); }
  // The data followed by zero bytes up to a whole number of packets.
  Bytes Padded(size_t packetSize) const {
    Bytes b = Copy();
    // Rounds up to whole packets: 800 bytes at 512 give (800 + 511) / 512 = 2 packets, or 1024
    // bytes, while 512 bytes at 256 stay 512. An exact multiple therefore expects no extra packet
    // of zeros.
    b.resize((size + packetSize - 1) / packetSize * packetSize, 0);
    return b;
  }
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

// A device kind wired to a fake session, with a simulated device answering on that session. Tests
// call the public interface through camera() and reach into kind, session and sim to set up
// failures or to check what was sent, waited for and paused.
struct Device {
  explicit Device(int deviceVersion = 1, int packetSize = 256, int downSpeedMs = 15)
      : kind(deviceVersion, packetSize, downSpeedMs),
        session(kind.AttachSession()),
        sim(session, {kMapLeft, kMapRight, kLscLeft, kLscRight, K::kItem3Write}, {{K::kItem3Read, K::kItem3Write}}) {}
  IKelvoCamera& camera() { return kind; }

  // Members are initialized in the order declared here: the session comes from kind, and sim is
  // built on the session, so this order must be kept.
  CommandTestKind kind;
  FakeCaptureSession* session;
  SimDevice sim;
};

// Stores only a pointer, so the HostData must outlive the map. The size is not checked against the
// 8 bytes a pixel takes, which lets the argument tests describe maps far larger than their data.
PixelMap MakeMap(int width, int height, const HostData& data) {
  PixelMap map;
  map.width = width;
  map.height = height;
  map.data = data.bytes.get();
  return map;
}

// count is in 16-bit values, not bytes: a table of 300 needs 600 bytes of HostData. As with maps,
// the data is borrowed and its length is not checked.
LscTable MakeTable(int count, const HostData& data) {
  LscTable table;
  table.count = count;
  table.data = reinterpret_cast<const uint16_t*>(data.bytes.get());
  return table;
}

// The parameter is a 16-bit little-endian field, which is why a transfer can announce at most
// 65535 packets.
uint16_t Param(const Bytes& command) { return LoadLe16(command.data() + CommandPacket::kParamOffset); }

// --- packet layout, pacing and final waits ------------------------------------------------------------

TEST(BulkDownloadLayout, PacketsArePacedZeroFilledAndAnnounced) {
  enum Op { kMap, kLsc, kFlash };
  struct Case {
    const char* name;
    Op op;
    int packetSize;
    int downSpeedMs;
    int width, height;  // maps: pixels; tables: values in width; flash: bytes in width
    int packets;        // per side
  };
  // Map1x100At512 is 1 * 100 * 8 = 800 bytes, so two packets with 224 zero bytes at the end.
  // LscOneValue sends 2 bytes in a whole packet of 256. The two exact multiples, 512 and 768
  // bytes, must end without an additional packet.
  const Case cases[] = {
      {"Map1x100At512", kMap, 512, 2, 1, 100, 2},
      {"MapExactMultiple", kMap, 256, 15, 8, 8, 2},
      {"LscOneValue", kLsc, 256, 15, 1, 0, 1},
      {"LscAt512", kLsc, 512, 2, 300, 0, 2},
      {"Flash600At256", kFlash, 256, 15, 600, 0, 3},
      {"FlashExactMultiple", kFlash, 256, 15, 768, 0, 3},
  };
  for (const Case& c : cases) {
    Device d(1, c.packetSize, c.downSpeedMs);
    const size_t bytes = c.op == kMap ? size_t(c.width) * c.height * 8 : c.op == kLsc ? size_t(c.width) * 2 : size_t(c.width);
    HostData left(bytes, 1), right(bytes, 101);
    int result = -1;
    Codes codes;
    // The wait for the acknowledgement that ends the transfer differs by operation, so each branch
    // sets its own expected value.
    int finalAckMs = 0;
    if (c.op == kMap) {
      PixelMap l = MakeMap(c.width, c.height, left), r = MakeMap(c.width, c.height, right);
      result = d.camera().DownloadMap(&l, &r);
      codes = {kMapLeft, kMapRight};
      finalAckMs = 15000;
    } else if (c.op == kLsc) {
      LscTable l = MakeTable(c.width, left), r = MakeTable(c.width, right);
      result = d.camera().DownloadLscTable(&l, &r);
      codes = {kLscLeft, kLscRight};
      finalAckMs = 6000;
    } else {
      // The length argument counts bytes although the pointer is to 16-bit words. Flash data has
      // one side only, so right stays unused here.
      result = d.camera().SetCamera(3, reinterpret_cast<const uint16_t*>(left.bytes.get()), c.width);
      codes = {K::kItem3Write};
      finalAckMs = 30000;
    }
    ASSERT_EQ(result, 0) << c.name;
    ASSERT_EQ(d.sim.Codes(), codes) << c.name;

    // Each request announces its packets in its parameter and carries no payload.
    for (const Bytes& request : d.sim.Commands()) {
      EXPECT_EQ(request.size(), CommandPacket::kHeaderBytes) << c.name;
      EXPECT_EQ(Param(request), c.packets) << c.name;
    }
    // Raw packets of packet_size_ bytes, unframed; the last one zero-filled.
    const std::vector<Bytes> raw = d.sim.RawPackets();
    // Stops the test on a wrong count, since the checks below rely on the packets being complete
    // for each side.
    ASSERT_EQ(raw.size(), codes.size() * c.packets) << c.name;
    for (const Bytes& packet : raw) EXPECT_EQ(packet.size(), static_cast<size_t>(c.packetSize)) << c.name;
    EXPECT_EQ(d.sim.Stored(codes[0]), left.Padded(c.packetSize)) << c.name;
    if (codes.size() == 2) {
      EXPECT_EQ(d.sim.Stored(codes[1]), right.Padded(c.packetSize)) << c.name;
    }
    // One framed request, then its unframed packets, for each side: two sides of two packets give
    // true, false, false, true, false, false.
    std::vector<bool> framed;
    for (size_t side = 0; side < codes.size(); ++side) {
      framed.push_back(true);
      framed.insert(framed.end(), c.packets, false);
    }
    EXPECT_EQ(d.kind.FramedFlags(), framed) << c.name;

    // A pause after every packet; the flash request is followed by a settling pause.
    std::vector<int> sleeps;
    // Flash600At256 expects 500, 15, 15, 15; Map1x100At512 expects 2 four times, with nothing
    // extra between the sides.
    if (c.op == kFlash) sleeps.push_back(500);
    sleeps.insert(sleeps.end(), codes.size() * c.packets, c.downSpeedMs);
    EXPECT_EQ(d.kind.Sleeps(), sleeps) << c.name;
    EXPECT_EQ(d.session->AckTimeouts().back(), finalAckMs) << c.name;
    // Both the request's and the final acknowledgement must have been consumed, so that none is
    // left over for the next command.
    EXPECT_EQ(d.session->PendingAcks(), 0u) << c.name;
  }
}

// The sleep hook runs inside DownloadMap, in place of the pause. The trigger sent from another
// thread can return there only if the download does not hold the send mutex while it pauses.
TEST(BulkDownloadLayout, SendMutexIsHeldOnlyAroundEachPacket) {
  Device d(1, 256, 15);
  HostData left(1024, 1), right(1024, 2);
  PixelMap l = MakeMap(8, 16, left), r = MakeMap(8, 16, right);
  // During the first pause another sender (the Ethernet laser worker sends
  // without the command mutex) gets its software trigger through.
  bool snapped = false;
  d.kind.SetSleepForTesting([&](int) {
    // Once a trigger has gone through, the later pauses return at once, so exactly one trigger
    // appears among the codes.
    if (snapped) return;
    auto snap = std::async(std::launch::async, [&] { return d.kind.TriggerSnap(); });
    snapped = snap.wait_for(std::chrono::seconds(10)) == std::future_status::ready && snap.get() == 0;
  });
  EXPECT_EQ(d.camera().DownloadMap(&l, &r), 0);
  EXPECT_TRUE(snapped);
  // The first pause follows the first left packet, so the trigger's code 31 falls between the two
  // map requests. The left map must still arrive whole around it.
  EXPECT_EQ(d.sim.Codes(), (Codes{kMapLeft, 31, kMapRight}));
  EXPECT_EQ(d.sim.Stored(kMapLeft), left.Copy());
}

// --- round trips -------------------------------------------------------------------------------------------

TEST(BulkDownloadRoundTrip, FlashImageIsReadBackByteExact) {
  // 1000 bytes go out as four packets, the last with 24 zero bytes, yet the read asks for and
  // returns just the 1000 bytes of the image.
  Device d(1, 256, 15);
  HostData image(1000, 3);
  ASSERT_EQ(d.camera().SetCamera(3, reinterpret_cast<const uint16_t*>(image.bytes.get()), 1000), 0);
  std::unique_ptr<char[]> back(new char[1000]);
  ASSERT_EQ(d.camera().ReadCamera(3, back.get(), 1000), 0);
  EXPECT_EQ(Bytes(back.get(), back.get() + 1000), image.Copy());
  // The read request asks for 500 words.
  EXPECT_EQ(d.sim.Commands().back(), (Bytes{0x03, 0x00, 0x00, 0x00, 0x41, 0x00, 0xF4, 0x01, 0x00, 0x00}));
}

TEST(BulkDownloadRoundTrip, MapsReachTheDeviceByteExact) {
  Device d(0, 512, 2);  // Ethernet stereo geometry: maps are never byte-swapped in transit
  // 9600 bytes per side fill 18.75 packets of 512, so each side is stored as 19 packets with 128
  // zero bytes at the end.
  HostData left(40 * 30 * 8, 5), right(40 * 30 * 8, 77);
  PixelMap l = MakeMap(40, 30, left), r = MakeMap(40, 30, right);
  ASSERT_EQ(d.camera().DownloadMap(&l, &r), 0);
  EXPECT_EQ(d.sim.Stored(kMapLeft), left.Padded(512));
  EXPECT_EQ(d.sim.Stored(kMapRight), right.Padded(512));
}

TEST(BulkDownloadRoundTrip, ReadPathDependsOnLengthAndOnlyTheShortOneExchangesBytes) {
  struct Case {
    int deviceVersion;
    int len;
    bool exchanged;
    int dataTimeoutMs;
  };
  // The cases sit on both sides of the 512-byte limit. The length alone decides the data timeout;
  // the exchange also needs device version 0.
  const Case cases[] = {
      {0, 511, true, 500},
      {0, 512, false, 2000},
      {1, 511, false, 500},
      {1, 512, false, 2000},
  };
  for (const Case& c : cases) {
    Device d(c.deviceVersion);
    HostData reply(static_cast<size_t>(c.len), 9);
    d.sim.SetReply(K::kItem3Read, reply.Copy());
    std::unique_ptr<char[]> out(new char[c.len]);
    ASSERT_EQ(d.camera().ReadCamera(3, out.get(), c.len), 0) << c.deviceVersion << "/" << c.len;
    Bytes expected = reply.Copy();
    if (c.exchanged) {
      // Bytes are swapped in pairs. With 511 bytes the last pair is 508 and 509, and byte 510,
      // which has no partner, keeps its place.
      for (size_t i = 0; i + 1 < expected.size(); i += 2) std::swap(expected[i], expected[i + 1]);
    }
    EXPECT_EQ(Bytes(out.get(), out.get() + c.len), expected) << c.deviceVersion << "/" << c.len;
    EXPECT_EQ(d.session->DataTimeouts(), std::vector<int>{c.dataTimeoutMs}) << c.deviceVersion << "/" << c.len;
    EXPECT_EQ(d.session->PendingAcks(), 0u);
  }
}

// --- failures --------------------------------------------------------------------------------------------

TEST(BulkDownloadFailures, TenFailedPacketsPerTransferAreResentTheEleventhAborts) {
  // 8x16 maps: 1024 bytes, 4 packets of 256 per side.
  struct Case {
    const char* name;
    std::set<int> failedAttempts;
    int expected;
    Codes codes;
  };
  // Attempts are numbered from 0 across both sides, resends included. In TenSpread the left map
  // succeeds on attempts 0, 2, 4 and 6, so it has three failures and the right map seven. In
  // SixPerSide the left map takes attempts 0 to 9 and the right map 10 to 19: twelve failures in
  // all, but never more than ten in one transfer.
  const Case cases[] = {
      {"None", {}, 0, {kMapLeft, kMapRight}},
      {"TenOnOnePacket", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, {kMapLeft, kMapRight}},
      {"TenSpread", {1, 3, 5, 7, 9, 10, 11, 12, 13, 14}, 0, {kMapLeft, kMapRight}},
      // Six on each side: the count starts again with each transfer.
      {"SixPerSide", {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15}, 0, {kMapLeft, kMapRight}},
      {"Eleven", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, SimDevice::kSendError, {kMapLeft}},
  };
  for (const Case& c : cases) {
    Device d(1, 256, 15);
    d.kind.streaming_ = true;  // a running stream is restarted only after success
    d.sim.FailRawAttempts(c.failedAttempts);
    HostData left(1024, 1), right(1024, 2);
    PixelMap l = MakeMap(8, 16, left), r = MakeMap(8, 16, right);

    EXPECT_EQ(d.camera().DownloadMap(&l, &r), c.expected) << c.name;
    Codes codes = c.codes;
    // The restart of the stream comes last, after both maps, and is absent when the download
    // fails.
    if (c.expected == 0) codes.push_back(K::kStartCode);
    EXPECT_EQ(d.sim.Codes(), codes) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(d.sim.Stored(kMapLeft), left.Copy()) << c.name;
      EXPECT_EQ(d.sim.Stored(kMapRight), right.Copy()) << c.name;
      // Two sides of four packets make 8 attempts, and each failure adds one resend.
      EXPECT_EQ(d.sim.RawAttempts(), 8 + static_cast<int>(c.failedAttempts.size())) << c.name;
    } else {
      // The eleventh failure ends the download: no twelfth attempt is made, and the right map is
      // not requested.
      EXPECT_EQ(d.sim.RawAttempts(), 11) << c.name;
      EXPECT_TRUE(d.sim.Stored(kMapLeft).empty()) << c.name;
    }
    // A pause followed every attempt, failed ones too.
    EXPECT_EQ(d.kind.Sleeps().size(), static_cast<size_t>(d.sim.RawAttempts())) << c.name;
    // The restart accounts for at most one stream call; a stop before the download would add
    // another.
    EXPECT_TRUE(d.kind.StreamCalls().size() <= 1u) << c.name << ": the stream was stopped";
  }
}

TEST(BulkDownloadFailures, MissingAcknowledgementsFailAsEachTransferSaysAndLeaveTheDeviceUsable) {
  struct Case {
    const char* name;
    uint16_t silentCode;
    bool finalOnly;  // the request is acknowledged, the end of the transfer not
    int expected;
    Codes codes;
  };
  // The code lists show how far each transfer got. A missing request acknowledgement on the left
  // keeps the right side from being requested, and the start code appears only where the call
  // succeeds, although the stream was marked as running.
  const Case cases[] = {
      // A map's final acknowledgement is not required.
      {"MapFinal", kMapRight, true, 0, {kMapLeft, kMapRight, K::kStartCode}},
      {"MapRequest", kMapRight, false, ERRCODE_NO_ACK, {kMapLeft, kMapRight}},
      {"LscFinal", kLscRight, true, ERRCODE_NO_ACK, {kLscLeft, kLscRight}},
      {"LscRequest", kLscLeft, false, ERRCODE_NO_ACK, {kLscLeft}},
      {"FlashFinal", K::kItem3Write, true, ERRCODE_NO_ACK, {K::kItem3Write}},
      {"FlashRequest", K::kItem3Write, false, ERRCODE_NO_ACK, {K::kItem3Write}},
  };
  for (const Case& c : cases) {
    Device d(1, 256, 15);
    d.kind.streaming_ = true;
    if (c.finalOnly) {
      d.sim.SilenceFinal(c.silentCode);
    } else {
      d.sim.Silence(c.silentCode);
    }
    // 600 bytes suit all three operations: a map of 5 * 15 * 8 bytes, a table of 300 values, or
    // flash data. Each makes three packets of 256 per side.
    HostData left(600, 1), right(600, 2);
    PixelMap lm = MakeMap(5, 15, left), rm = MakeMap(5, 15, right);
    LscTable lt = MakeTable(300, left), rt = MakeTable(300, right);
    int result = 0;
    if (c.silentCode == kMapLeft || c.silentCode == kMapRight) {
      result = d.camera().DownloadMap(&lm, &rm);
    } else if (c.silentCode == kLscLeft || c.silentCode == kLscRight) {
      result = d.camera().DownloadLscTable(&lt, &rt);
    } else {
      d.kind.streaming_ = false;
      result = d.camera().SetCamera(3, reinterpret_cast<const uint16_t*>(left.bytes.get()), 600);
    }
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(d.sim.Codes(), c.codes) << c.name;
    if (!c.finalOnly) {
      // Nothing follows a request without its acknowledgement (only the left
      // map's packets went out before the right request).
      EXPECT_EQ(d.sim.RawPackets().size(), c.silentCode == kMapRight ? 3u : 0u) << c.name;
      EXPECT_EQ(d.kind.Sleeps().size(), d.sim.RawPackets().size()) << c.name;  // no settling pause either
    }

    // The device answers again, late acknowledgement first: the next command
    // skips it and goes through.
    d.sim.Silence(c.silentCode, false);
    d.sim.SilenceFinal(c.silentCode, false);
    // The simulated device may still be in the middle of a transfer whose packets never came; it
    // has to drop that before it can take a new command.
    d.sim.AbandonTransfer();
    // This acknowledgement carries the earlier command's code, not SetTimer's 29, so SetTimer must
    // not take it as its own answer.
    d.session->QueueAck({static_cast<uint8_t>(c.silentCode), 0});
    EXPECT_EQ(d.camera().SetTimer(), 0) << c.name;
    EXPECT_EQ(d.sim.Codes().back(), 29) << c.name;
  }
}

// A long read whose data reply does not come logs the library's own text as
// it stands: the error code goes back to the caller, not into the line.
TEST(BulkDownloadFailures, FailedLongReadLogsItsTextAsItStands) {
  kelvo_test::LogRecorder log;
  Device d(1);
  // 512 bytes is the shortest length that takes the long read path. No reply is set up for this
  // item, so the wait for data runs out.
  std::vector<char> out(512);
  EXPECT_EQ(d.camera().ReadCamera(7, out.data(), static_cast<int>(out.size())), ERRCODE_TIMEOUT);
  const auto lines = log.Matching("ReadFlashData: Read Data Error");
  ASSERT_EQ(lines.size(), 1u);
  // The trailing space is part of the expected text.
  EXPECT_EQ(lines[0].text, "ReadFlashData: Read Data Error ");
  EXPECT_EQ(lines[0].level, Drune::utilSystem::LOG_WARN);
}

// --- argument errors -----------------------------------------------------------------------------------------

TEST(BulkDownloadArguments, BadInputIsRefusedBeforeAnythingIsSent) {
  // 64 bytes are exactly enough for the valid arguments below: a map of 2 * 4 * 8 bytes and a
  // table of 32 values.
  HostData small(64, 1);
  PixelMap good = MakeMap(2, 4, small);
  PixelMap noData = good;
  noData.data = nullptr;
  PixelMap negative = MakeMap(-2, 4, small);
  // Only 64 bytes stand behind this map, so the packet count has to be checked before the data is
  // touched.
  PixelMap tooManyPackets = MakeMap(2560, 1920, small);  // 153600 packets of 256 bytes: never read
  LscTable table = MakeTable(32, small);
  LscTable noTable = table;
  noTable.data = nullptr;
  LscTable negativeCount = MakeTable(-1, small);
  struct Case {
    const char* name;
    std::function<int(IKelvoCamera&)> call;
    int expected;
  };
  // Valid and bad sides are paired in both orders, so a bad right side must be found before the
  // left one is sent. The flash length of 65535 * 256 + 1 bytes needs 65536 packets, one more than
  // the 16-bit parameter can hold.
  const Case cases[] = {
      {"MapNull", [&](IKelvoCamera& c) { return c.DownloadMap(nullptr, &good); }, ERRCODE_INVALIDARG},
      {"MapLeftNoData", [&](IKelvoCamera& c) { return c.DownloadMap(&noData, &good); }, ERRCODE_INVALIDARG},
      {"MapRightNoData", [&](IKelvoCamera& c) { return c.DownloadMap(&good, &noData); }, ERRCODE_INVALIDARG},
      {"MapNegativeWidth", [&](IKelvoCamera& c) { return c.DownloadMap(&negative, &good); }, ERRCODE_INVALIDARG},
      {"MapPacketCountAbove16Bits", [&](IKelvoCamera& c) { return c.DownloadMap(&good, &tooManyPackets); }, ERRCODE_INVALIDARG},
      {"LscNull", [&](IKelvoCamera& c) { return c.DownloadLscTable(&table, nullptr); }, ERRCODE_INVALIDARG},
      {"LscNoData", [&](IKelvoCamera& c) { return c.DownloadLscTable(&noTable, &table); }, ERRCODE_INVALIDARG},
      {"LscNegativeCount", [&](IKelvoCamera& c) { return c.DownloadLscTable(&table, &negativeCount); }, ERRCODE_INVALIDARG},
      {"FlashPacketCountAbove16Bits",
       [&](IKelvoCamera& c) { return c.SetCamera(3, reinterpret_cast<const uint16_t*>(small.bytes.get()), 65535 * 256 + 1); },
       ERRCODE_INVALIDARG},
  };
  for (const Case& c : cases) {
    Device d(1, 256, 15);
    // With the stream marked as running, the empty list of stream calls below shows that a refused
    // call does not disturb it.
    d.kind.streaming_ = true;
    EXPECT_EQ(c.call(d.camera()), c.expected) << c.name;
    EXPECT_TRUE(d.session->SentPackets().empty()) << c.name;
    EXPECT_TRUE(d.kind.StreamCalls().empty()) << c.name;
  }
}

TEST(BulkDownloadArguments, NotReadyDeviceIsNotInitialized) {
  Device d;
  // The arguments below are valid, so the readiness check alone accounts for the error, and the
  // session must not be called at all.
  d.kind.device_ready_ = false;
  HostData data(64, 1);
  PixelMap map = MakeMap(2, 4, data);
  LscTable table = MakeTable(32, data);
  EXPECT_EQ(d.camera().DownloadMap(&map, &map), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(d.camera().DownloadLscTable(&table, &table), ERRCODE_NOT_INITIALIZED);
  EXPECT_TRUE(d.session->Calls().empty());
}

TEST(BulkDownloadArguments, PageDataIsNotSupportedOnStereoKinds) {
  // Refusal is expected without any call on the session, for writing and reading alike.
  Device d;
  char page[16] = {};
  EXPECT_EQ(d.camera().WritePageData(0, page, 16), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(d.camera().ReadPageData(0, page, 16), ERRCODE_NOT_SUPPORTED);
  EXPECT_TRUE(d.session->Calls().empty());
}

// --- test seam ------------------------------------------------------------------------------------------------

TEST(BulkDownloadWaits, WaitLimitCapsTheLongWaits) {
  Device d(1, 256, 15);
  d.kind.SetWaitLimitForTesting(25);
  // The request is still acknowledged and the packets go out; only the acknowledgement at the end
  // is missing, so the call runs into the capped wait.
  d.sim.SilenceFinal(K::kItem3Write);
  HostData image(600, 1);
  EXPECT_EQ(d.camera().SetCamera(3, reinterpret_cast<const uint16_t*>(image.bytes.get()), 600), ERRCODE_NO_ACK);
  // The last wait is the final one, which is 30000 ms for flash data without the limit. The first
  // belongs to the request and must not be shortened.
  EXPECT_EQ(d.session->AckTimeouts().back(), 25);
  // The kind's own command acknowledgement wait keeps its value.
  EXPECT_EQ(d.session->AckTimeouts().front(), TestKind::kCommandAckTimeoutMs);
}

}  // namespace
}  // namespace Kelvo
