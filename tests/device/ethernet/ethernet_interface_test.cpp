// EthernetInterface without a network: command framing, the control-datagram
// parser and classifier, the acknowledgement tables, the item maps and the
// stream and geometry steps, over a FakeCaptureSession; and the information
// block decoding.
#include "device/ethernet/ethernet_interface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "device/laser_info.h"
#include "tests/sim/fake_capture_session.h"
#include "utility/byte_order.h"

namespace Kelvo {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Drives the Ethernet device in process and checks the bytes it sends, how it sorts incoming
// datagrams and which error codes it returns. A subclass exposes the protected operations and
// takes a fake session, which records calls and sent packets and hands back acknowledgements
// queued by the test. Incoming datagrams are built by Reply and Chunk and passed through Classify.
// The device keeps state between calls, namely the trailer mode, the staging fill and the
// streaming flag, so the order of calls inside a test matters, and many table rows start with a
// new device. The information block tests need no device and work on plain byte arrays.
constexpr uint8_t kFactoryId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

// The kind with its internal operations reachable and a fake transport.
class TestableEthernet : public EthernetInterface {
 public:
  // The default id is the one the first framing test expects at bytes 16 to 23 of a frame.
  explicit TestableEthernet(const uint8_t* id = kFactoryId) : EthernetInterface(id) {}

  // Stands in for a successful InitDevice by installing the session and raising the ready flag by
  // hand. The device owns the session; the returned pointer is borrowed and dangles once the
  // device is destroyed or a second session is attached.
  FakeCaptureSession* AttachSession() {
    auto* session = new FakeCaptureSession();
    capture_session_.reset(session);
    device_ready_ = true;
    return session;
  }
  // Sets the mode without going through the session, so classifier tests can reach mode 3 and need
  // no transport.
  void SetTrailerMode(int mode) { time_stamp_mode_ = mode; }
  const uint8_t* StagingArea() const { return message_buffer_.get(); }

  using EthernetInterface::CheckCommandSupported;
  using EthernetInterface::GetCameraCommand;
  using EthernetInterface::GetInputImageSize;
  using EthernetInterface::GetSensorCommand;
  using EthernetInterface::SendCommand;
  using EthernetInterface::SendData;
  using EthernetInterface::SetStreamState;
  using EthernetInterface::UpdateFrameSize;
  using EthernetInterface::WaitCommandAck;
  using EthernetInterface::WaitForAck;
  using EthernetInterface::roi_left_;
  using EthernetInterface::streaming_;
};

// --- datagram builders -----------------------------------------------------------

size_t TrailerFor(int mode) { return mode == 2 ? 8 : mode == 3 ? 10 : 4; }

// A reply of `total` bytes: id big-endian at 2, kind 64 little-endian at
// total-4, payload bytes counting from 0x30 at 18 (ids 4, 5) or 10 (id 1).
Bytes Reply(uint16_t id, size_t total) {
  Bytes d(total, 0);
  // Byte i holds 0x30 + i, modulo 256, so byte 10 is 0x3A and byte 18 is 0x42. A payload taken
  // from the wrong offset therefore differs in content and not just in length.
  for (size_t i = 0; i < total; ++i) d[i] = static_cast<uint8_t>(0x30 + i);
  // Below 4 bytes, total - 4 would wrap around as an unsigned value and the store would land far
  // outside the vector.
  if (total >= 4) {
    StoreBe16(d.data() + 2, id);
    // The kind sits 4 bytes from the end whatever the trailer length, so one builder serves the
    // three modes.
    StoreLe16(d.data() + total - 4, 64);
  }
  return d;
}

// A message-data chunk: `payload` bytes, then a trailer of the mode's length
// whose first two bytes are the kind 65 (little-endian).
Bytes Chunk(size_t payload, int mode, uint8_t fill) {
  Bytes d(payload + TrailerFor(mode), fill);
  // Placed 4 bytes from the end, as in Reply. With mode 1, which the tests here pass, that is the
  // first byte behind the payload; the rest of the trailer keeps the fill value.
  StoreLe16(d.data() + d.size() - 4, 65);
  return d;
}

// Runs the classifier on an exact-size heap copy; returns the type and the
// payload it pointed at.
struct Classified {
  int type = 0;
  size_t offset = 0;  // payload offset into the datagram (when it points into it)
  size_t len = 0;
  // True when neither pointer nor length moved. Dropped datagrams look like this, so a test has to
  // check the type as well.
  bool unchanged = false;
  Bytes payload;
};

Classified Classify(TestableEthernet& device, const Bytes& datagram) {
  // An exact-size heap block lets ASan catch a read one byte past the datagram, which spare vector
  // capacity could hide. An empty datagram still gets a real one-byte block, with len 0.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[datagram.size() ? datagram.size() : 1]);
  // An empty vector may return a null data pointer, and memcpy from null is undefined even for
  // zero bytes.
  if (!datagram.empty()) std::memcpy(buf.get(), datagram.data(), datagram.size());
  uint8_t* data = buf.get();
  size_t len = datagram.size();
  Classified c;
  // Pointer and length go in by reference and come back describing the payload, which is why both
  // are compared with their starting values afterwards.
  c.type = device.ClassifyMessage(data, len);
  c.unchanged = data == buf.get() && len == datagram.size();
  c.len = len;
  c.offset = static_cast<size_t>(data - buf.get());
  // Copied out here because buf is freed on return.
  c.payload.assign(data, data + len);
  return c;
}

// --- framing -----------------------------------------------------------------------

TEST(EthernetFraming, CommandPacketGoesOutInOneFrame) {
  TestableEthernet device;
  FakeCaptureSession* session = device.AttachSession();
  // A hand-made 10-byte command packet with the code 18 (0x12) little-endian at offset 4.
  const Bytes packet = {0x03, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00};
  ASSERT_EQ(device.SendData(packet.data(), static_cast<int>(packet.size()), true), 0);
  // The 24 bytes ahead of the packet. The big-endian length at offset 10 counts the id and the
  // packet but not the rest of the frame: 8 + 10 = 18 = 0x0012. The id fills bytes 16 to 23, so
  // the packet starts at 24.
  Bytes expected = {0xA5, 0xA5, 0xA5, 0xAA, 0x00, 0x00, 0x42, 0x53, 0x00, 0x04, 0x00, 0x12, 0x00, 0x00, 0x00, 0x00,
                    0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
  expected.insert(expected.end(), packet.begin(), packet.end());
  // Eight closing bytes, six zeros and the end mark, bring the frame to 24 + 10 + 8 = 42 bytes.
  expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0x42, 0x45});
  ASSERT_EQ(session->SentPackets().size(), 1u);
  EXPECT_THAT(session->SentPackets()[0], ElementsAreArray(expected));
}

TEST(EthernetFraming, ConfiguredIdAndLongerPacketAfterAShortOne) {
  TestableEthernet device;
  FakeCaptureSession* session = device.AttachSession();
  const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(device.ConfigDeviceID(id), 0);
  // The long packet goes first so that its 0x77 bytes would show up in the second frame if the
  // send buffer kept them.
  const Bytes longPacket(300, 0x77);
  const Bytes shortPacket(10, 0x11);
  ASSERT_EQ(device.SendData(longPacket.data(), 300, true), 0);
  ASSERT_EQ(device.SendData(shortPacket.data(), 10, true), 0);
  const auto sent = session->SentPackets();
  ASSERT_EQ(sent.size(), 2u);
  // 24 bytes in front, 300 of packet and 8 behind; the length field then reads 300 + 8 = 308.
  ASSERT_EQ(sent[0].size(), 332u);
  EXPECT_EQ(LoadBe16(sent[0].data() + 10), 308);
  EXPECT_THAT(Bytes(sent[0].begin() + 16, sent[0].begin() + 24), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  // The second frame carries no byte of the first one behind its end mark.
  ASSERT_EQ(sent[1].size(), 42u);
  EXPECT_THAT(Bytes(sent[1].end() - 8, sent[1].end()), ElementsAre(0, 0, 0, 0, 0, 0, 0x42, 0x45));
}

TEST(EthernetFraming, RawBulkPacketHasOnlyThePrefix) {
  TestableEthernet device;
  FakeCaptureSession* session = device.AttachSession();
  Bytes data(512);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
  // With framing off there is no id, length field or end mark: 512 bytes go out as 518.
  ASSERT_EQ(device.SendData(data.data(), 512, false), 0);
  Bytes expected = {0xA5, 0xA5, 0xA5, 0xAA, 0x00, 0x00};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_THAT(session->SentPackets().at(0), ElementsAreArray(expected));
}

TEST(EthernetFraming, LengthsOutsideTheSendBufferAreRefused) {
  struct Case {
    int len;
    bool framed;
    int result;
    size_t sentBytes;  // 0: nothing sent
  };
  // One limit applies to framed and raw packets alike. Framing adds 24 + 8 = 32 bytes, so a full
  // framed packet of 4096 - 128 = 3968 bytes puts kMaxSendBytes at 3936. One byte more or a
  // negative length is refused, while a raw length of 0 is valid and sends just the 6-byte prefix.
  const Case cases[] = {
      {EthernetInterface::kMaxSendBytes, true, 0, 4096 - 128},
      {EthernetInterface::kMaxSendBytes, false, 0, EthernetInterface::kMaxSendBytes + 6u},
      {EthernetInterface::kMaxSendBytes + 1, true, ERRCODE_INVALIDARG, 0},
      {EthernetInterface::kMaxSendBytes + 1, false, ERRCODE_INVALIDARG, 0},
      {-1, true, ERRCODE_INVALIDARG, 0},
      {0, false, 0, 6},
  };
  for (const Case& c : cases) {
    TestableEthernet device;
    FakeCaptureSession* session = device.AttachSession();
    // Larger than the longest length asked for, so even a packet that should be refused has real
    // memory behind it.
    const Bytes data(8192, 0x5A);
    EXPECT_EQ(device.SendData(data.data(), c.len, c.framed), c.result) << c.len << " framed " << c.framed;
    const auto sent = session->SentPackets();
    if (c.sentBytes == 0) {
      EXPECT_TRUE(sent.empty()) << c.len;
    } else {
      ASSERT_EQ(sent.size(), 1u) << c.len;
      EXPECT_EQ(sent[0].size(), c.sentBytes) << c.len;
    }
  }
}

TEST(EthernetFraming, WithoutSessionNothingIsSent) {
  TestableEthernet device;
  const Bytes packet(10, 0);
  EXPECT_EQ(device.SendData(packet.data(), 10, true), ERRCODE_NOT_INITIALIZED);
}

// --- parser and classifier -------------------------------------------------------------

TEST(EthernetParsePacket, KindAndIdTable) {
  struct Case {
    Bytes datagram;
    uint32_t kind;
    uint32_t id;
  };
  // The kind is read 4 bytes from the end and the id big-endian at offset 2, so 00 00 01 02 40 00
  // 00 00 gives kind 64 and id 258. Kind 65 reports id 2 whatever the bytes at offset 2 say. Fewer
  // than 4 bytes, or another kind, give 255 and id 0.
  const Case cases[] = {
      {{}, 255, 0},
      {{0x40}, 255, 0},
      {{0x40, 0x00, 0x00}, 255, 0},
      {{0x40, 0x00, 0x00, 0x05}, 64, 5},  // kind at 0 and id at 2: both inside 4 bytes
      {{0x00, 0x00, 0x00, 0x05, 0x40, 0x00, 0x00, 0x00}, 64, 5},
      {{0x00, 0x00, 0x01, 0x02, 0x40, 0x00, 0x00, 0x00}, 64, 0x0102},
      {{0x00, 0x00, 0x00, 0x05, 0x41, 0x00, 0x00, 0x00}, 65, 2},
      {{0x00, 0x00, 0x00, 0x05, 0x00, 0x40, 0x00, 0x00}, 255, 0},  // kind is little-endian
      {{0x00, 0x00, 0x00, 0x05, 0x42, 0x00, 0x00, 0x00}, 255, 0},
  };
  TestableEthernet device;
  for (const Case& c : cases) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[c.datagram.size() ? c.datagram.size() : 1]);
    if (!c.datagram.empty()) std::memcpy(buf.get(), c.datagram.data(), c.datagram.size());
    // The empty row passes null with length 0, which has to be answered without reading anything.
    const MsgData msg = device.ParsePacket(c.datagram.empty() ? nullptr : buf.get(), c.datagram.size());
    EXPECT_EQ(msg.kind, c.kind) << c.datagram.size();
    EXPECT_EQ(msg.id, c.id) << c.datagram.size();
  }
}

TEST(EthernetClassify, ReplyPayloadFollowsTheTrailerMode) {
  struct Case {
    int mode;
    uint16_t id;
    size_t total;
    int type;
    size_t offset;
    size_t len;
  };
  // For ids 4 and 5 the payload length is total - 18 - 2 - trailer, with trailers of 4, 8 and 10
  // bytes in modes 1, 2 and 3: a 30-byte reply leaves 6, 2 and 0. Id 1 has a 10-byte header, so 40
  // bytes in mode 2 leave 40 - 10 - 2 - 8 = 20. Ids 6, 7, 9 and 10 come back whole, trailer
  // included.
  const Case cases[] = {
      {1, 5, 30, 5, 18, 6},  {2, 5, 30, 5, 18, 2},  {3, 5, 30, 5, 18, 0},
      {1, 4, 24, 4, 18, 0},  {1, 4, 80, 4, 18, 56}, {1, 1, 16, 1, 10, 0},
      {2, 1, 40, 1, 10, 20}, {1, 6, 8, 6, 0, 8},    {1, 9, 8, 9, 0, 8},
      {1, 10, 12, 10, 0, 12}, {1, 7, 30, 7, 0, 30},
  };
  for (const Case& c : cases) {
    TestableEthernet device;
    device.SetTrailerMode(c.mode);
    const Bytes d = Reply(c.id, c.total);
    const Classified r = Classify(device, d);
    EXPECT_EQ(r.type, c.type) << "id " << c.id << " mode " << c.mode << " len " << c.total;
    EXPECT_EQ(r.offset, c.offset) << "id " << c.id << " mode " << c.mode;
    EXPECT_EQ(r.len, c.len) << "id " << c.id << " mode " << c.mode;
    EXPECT_THAT(r.payload, ElementsAreArray(d.begin() + c.offset, d.begin() + c.offset + c.len));
  }
}

// Too short for its kind: dropped as type 0, pointer and length untouched,
// nothing read outside the datagram (exact-size buffers under ASan).
TEST(EthernetClassify, ShortDatagramsAreDropped) {
  struct Case {
    int mode;
    Bytes datagram;
  };
  // The shortest accepted reply is header + 2 + trailer: 24, 28 and 30 bytes for ids 4 and 5 in
  // modes 1 to 3. Lengths 23, 27, 29, 15 and 21 each lie one byte under their minimum, and the
  // previous test holds rows that exactly meet it.
  const Case cases[] = {
      {1, {}},
      {1, {0x40}},
      {1, {0x00, 0x40, 0x00}},
      {1, Reply(5, 23)},  // header 18 + 2 + trailer 4 = 24
      {1, Reply(4, 19)},
      {2, Reply(5, 27)},
      {3, Reply(5, 29)},
      {1, Reply(1, 15)},  // header 10 + 2 + 4 = 16
      {3, Reply(1, 21)},
      {2, Chunk(0, 1, 0x11)},  // a 4-byte chunk under an 8-byte trailer
      {3, Chunk(5, 1, 0x11)},  // 9 bytes under a 10-byte trailer
      {1, {0x00, 0x00, 0x00, 0x05, 0x99, 0x00, 0x00, 0x00}},  // unknown kind
  };
  for (const Case& c : cases) {
    TestableEthernet device;
    device.SetTrailerMode(c.mode);
    const Classified r = Classify(device, c.datagram);
    EXPECT_EQ(r.type, 0) << "len " << c.datagram.size() << " mode " << c.mode;
    EXPECT_TRUE(r.unchanged) << "len " << c.datagram.size() << " mode " << c.mode;
  }
}

TEST(EthernetClassify, TimeStampModeChangesTheTrailerOfTheNextDatagram) {
  TestableEthernet device;
  FakeCaptureSession* session = device.AttachSession();
  // No mode has been set yet, so this also pins the starting trailer of 4 bytes: 30 - 18 - 2 - 4 =
  // 6.
  EXPECT_EQ(Classify(device, Reply(5, 30)).len, 6u);
  EXPECT_EQ(device.SetTimeStampMode(true), 0);
  // The same datagram now loses 8 trailer bytes in place of 4. A datagram is cut by the mode in
  // force when it is classified, not by anything it carries.
  EXPECT_EQ(Classify(device, Reply(5, 30)).len, 2u);
  EXPECT_EQ(device.SetTimeStampMode(false), 0);
  EXPECT_EQ(Classify(device, Reply(5, 30)).len, 6u);
  // Both switches must reach the session too, since the device's trailer mode and the transport's
  // setting have to change together.
  EXPECT_EQ(session->CallCount("SetTimeStampMode"), 2);
}

TEST(EthernetClassify, ChunksAreStagedBackToBackAndTheClosingAckEndsTheRead) {
  TestableEthernet device;
  const Bytes first = Chunk(100, 1, 0xAA);
  const Bytes second = Chunk(60, 1, 0xBB);
  Classified a = Classify(device, first);
  Classified b = Classify(device, second);
  EXPECT_EQ(a.type, 2);
  // The 4-byte trailer is not part of the staged data: 104 bytes arrive and 100 are kept.
  EXPECT_EQ(a.len, 100u);
  EXPECT_EQ(b.type, 2);
  EXPECT_EQ(b.len, 60u);
  // Placed right behind each other in the staging area.
  EXPECT_EQ(device.StagingArea()[99], 0xAA);
  EXPECT_EQ(device.StagingArea()[100], 0xBB);
  EXPECT_EQ(device.StagingArea()[159], 0xBB);
  // Id 5 after staged chunks is reported as 255 in place of 5, which marks the end of a bulk read,
  // and it also empties the staging count.
  EXPECT_EQ(Classify(device, Reply(5, 26)).type, 255);
  // Without chunks since, the next acknowledgement is a plain one.
  EXPECT_EQ(Classify(device, Reply(5, 26)).type, 5);
}

TEST(EthernetClassify, ReplyBetweenChunksRestartsTheStaging) {
  TestableEthernet device;
  EXPECT_EQ(Classify(device, Chunk(100, 1, 0xAA)).type, 2);
  EXPECT_EQ(Classify(device, Reply(1, 20)).type, 1);
  EXPECT_EQ(Classify(device, Reply(5, 26)).type, 5);  // nothing staged since the notification

  EXPECT_EQ(Classify(device, Chunk(100, 1, 0xAA)).type, 2);
  EXPECT_EQ(Classify(device, Reply(1, 20)).type, 1);
  const Classified next = Classify(device, Chunk(40, 1, 0xCC));
  EXPECT_EQ(next.type, 2);
  EXPECT_EQ(device.StagingArea()[0], 0xCC);  // staged at offset 0 again
  // Restarting resets the offset but does not clear the memory, so byte 40 is left over from the
  // first chunk. It also shows that the trailer is not staged, as its first byte, 0x41, would have
  // landed here.
  EXPECT_EQ(device.StagingArea()[40], 0xAA);
}

// A flash read longer than the 4 MiB staging area: the chunk that would run
// past its end is dropped, nothing is written beyond it, the next reply
// starts afresh.
TEST(EthernetClassify, ChunkPastTheStagingAreaIsDropped) {
  TestableEthernet device;
  // Four quarters fill the area exactly, so the exact fit must be accepted and a single further
  // payload byte must not.
  const size_t quarter = EthernetInterface::kMessageBufferBytes / 4;
  const Bytes chunk = Chunk(quarter, 1, 0x5C);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Classify(device, chunk).type, 2) << i;
  const Classified over = Classify(device, Chunk(1, 1, 0x11));
  EXPECT_EQ(over.type, 0);
  EXPECT_TRUE(over.unchanged);
  // The dropped chunk leaves the earlier ones counted, so the acknowledgement still closes a bulk
  // read; the following chunk then lands at offset 0.
  EXPECT_EQ(Classify(device, Reply(5, 26)).type, 255);
  const Classified fresh = Classify(device, Chunk(16, 1, 0x22));
  EXPECT_EQ(fresh.type, 2);
  EXPECT_EQ(device.StagingArea()[0], 0x22);
}

// --- acknowledgements ----------------------------------------------------------------

TEST(EthernetAcks, CodesWithoutAcknowledgementReturnAtOnce) {
  // Together with the two loops below, these are the codes that return 0 without a read. The read
  // codes in the item map tests belong here, apart from 241 and 242. When a command code is added,
  // decide which side it falls on, or its sender will wait a second for nothing.
  std::set<uint16_t> unacknowledged = {2,   3,   8,   10,  12,  14,  16,  25,  31,  65,  69,  143,
                                       144, 145, 149, 150, 155, 157, 159, 172};
  for (uint16_t c = 71; c <= 83; c += 2) unacknowledged.insert(c);
  for (uint16_t c = 127; c <= 141; c += 2) unacknowledged.insert(c);
  for (int code = 0; code <= 300; ++code) {
    // A new device per code starts the call counter and the recorded timeouts from empty.
    TestableEthernet device;
    FakeCaptureSession* session = device.AttachSession();
    const int result = device.WaitCommandAck(static_cast<uint16_t>(code));
    if (unacknowledged.count(static_cast<uint16_t>(code))) {
      EXPECT_EQ(result, 0) << code;
      EXPECT_EQ(session->CallCount("ReadAck"), 0) << code;
    } else {
      EXPECT_EQ(result, ERRCODE_NO_ACK) << code;
      // A single entry means one read of 2 bytes with a 1000 timeout and no retry once nothing
      // arrives.
      EXPECT_THAT(session->AckTimeouts(), ElementsAre(1000)) << code;
      EXPECT_THAT(session->AckLengths(), ElementsAre(2u)) << code;
    }
  }
}

TEST(EthernetAcks, AckOfAnotherCommandIsSkipped) {
  TestableEthernet device;
  FakeCaptureSession* session = device.AttachSession();
  // Byte 0 names the acknowledged command. The entry for 17 is read and thrown away and the wait
  // for 18 goes on, leaving the queue empty.
  session->QueueAck({17, 0});
  session->QueueAck({18, 0});
  EXPECT_EQ(device.WaitForAck(18, 1000), 0);
  EXPECT_EQ(session->PendingAcks(), 0u);
}

TEST(EthernetAcks, BusyAndMissingAcknowledgementsAreErrors) {
  TestableEthernet device;
  FakeCaptureSession* session = device.AttachSession();
  session->QueueBusyAck();
  EXPECT_EQ(device.WaitForAck(21, 1000), ERRCODE_DEVICE_BUSY);
  // The busy answer was used up by the call before, so the same wait now finds an empty queue.
  EXPECT_EQ(device.WaitForAck(21, 1000), ERRCODE_NO_ACK);
  // A code above 255 can never match byte 0.
  session->QueueAck({0x2C, 0x01});
  EXPECT_EQ(device.WaitForAck(300, 1000), ERRCODE_NO_ACK);
}

TEST(EthernetAcks, UsbOnlyCommandsAreRefusedUnsent) {
  for (const uint16_t code : {160, 170, 171, 181}) {
    TestableEthernet device;
    FakeCaptureSession* session = device.AttachSession();
    EXPECT_EQ(device.SendCommand(code, 0, nullptr, 0), ERRCODE_NOT_SUPPORTED) << code;
    EXPECT_TRUE(session->SentPackets().empty()) << code;
  }
  TestableEthernet device;
  // 159 and 182 are the neighbours just outside the refused codes, and the check itself needs no
  // session.
  EXPECT_EQ(device.CheckCommandSupported(159), 0);
  EXPECT_EQ(device.CheckCommandSupported(182), 0);
}

// --- item maps -----------------------------------------------------------------------

TEST(EthernetItemMaps, CameraItems) {
  struct Case {
    int cmd;
    int write;
    int read;
  };
  // In this map 0 means there is no command in that direction, and unknown items such as -1 or 55
  // give 0 as well. Items 0 and 1 are the codes 18 and 17 that SetStreamState sends for start and
  // stop. Items 5 and 6 share write code 24, but just item 6 can be read back.
  const Case cases[] = {
      {0, 18, 0},   {1, 17, 0},    {2, 21, 0},   {3, 22, 0},     {4, 23, 0},     {5, 24, 0},
      {6, 24, 25},  {7, 240, 0},   {8, 0, 241},  {9, 0, 242},    {10, 27, 0},    {11, 0, 0},
      {31, 0, 0},   {32, 64, 0},   {33, 66, 0},  {34, 68, 0},    {35, 0, 0},     {36, 154, 155},
      {37, 74, 0},  {40, 80, 81},  {43, 156, 157}, {54, 0, 172}, {55, 0, 0},     {-1, 0, 0},
  };
  TestableEthernet device;
  for (const Case& c : cases) {
    EXPECT_EQ(device.GetCameraCommand(c.cmd, false), c.write) << c.cmd;
    EXPECT_EQ(device.GetCameraCommand(c.cmd, true), c.read) << c.cmd;
  }
}

TEST(EthernetItemMaps, SensorItems) {
  struct Case {
    int cmd;
    int write;
    int read;
  };
  // Here a missing command is -1, not 0 as in the camera map, so a caller cannot use one check for
  // both. Item 6 differs again and returns ERRCODE_NOT_SUPPORTED in both directions.
  const Case cases[] = {
      {0, 128, 129}, {1, 130, 131}, {2, 132, 133}, {3, 30, -1},   {4, 136, 137},
      {5, 140, 141}, {6, ERRCODE_NOT_SUPPORTED, ERRCODE_NOT_SUPPORTED},        {7, 158, 159},
      {8, 148, 149}, {9, -1, -1},   {10, 126, 127}, {11, 153, -1}, {12, 68, 69},
      {13, -1, -1},  {16, 186, -1}, {17, -1, -1},
  };
  TestableEthernet device;
  for (const Case& c : cases) {
    EXPECT_EQ(device.GetSensorCommand(c.cmd, false), c.write) << c.cmd;
    EXPECT_EQ(device.GetSensorCommand(c.cmd, true), c.read) << c.cmd;
  }
}

// --- stream and geometry ---------------------------------------------------------------

TEST(EthernetStream, StartFlushesFirstAndCountsOnlyWhenAcknowledged) {
  TestableEthernet device;
  FakeCaptureSession* session = device.AttachSession();
  session->SetSendHook([](FakeCaptureSession& s, const Bytes& packet) {
    // The packet starts at byte 24 of the frame and its code is 4 bytes in, hence 24 + 4. The size
    // test, 24 + 10, keeps shorter packets from being read past their end. Answering from inside
    // the send puts the acknowledgement in the queue before the device looks for it.
    if (packet.size() >= 34 && LoadLe16(packet.data() + 24 + 4) == 18) s.QueueAck({18, 0});
  });
  EXPECT_EQ(device.EnableStream(true), 0);
  EXPECT_TRUE(device.streaming_.load());
  const auto calls = session->Calls();
  ASSERT_GE(calls.size(), 4u);
  // Just the first four calls are pinned: old data is discarded before the start goes out, and the
  // acknowledgement is read after it.
  EXPECT_THAT(std::vector<std::string>(calls.begin(), calls.begin() + 4),
              ElementsAre("Flush", "ClearBuffers", "SendData", "ReadAck"));
  EXPECT_EQ(LoadLe16(session->SentPackets().at(0).data() + 24 + 4), 18);

  // Stop: the flag goes down whatever the camera answers.
  EXPECT_EQ(device.SetStreamState(false), ERRCODE_NO_ACK);
  EXPECT_FALSE(device.streaming_.load());
  EXPECT_EQ(LoadLe16(session->SentPackets().back().data() + 24 + 4), 17);

  // A start without an acknowledgement leaves the stream off.
  TestableEthernet silent;
  silent.AttachSession();
  EXPECT_EQ(silent.SetStreamState(true), ERRCODE_NO_ACK);
  EXPECT_FALSE(silent.streaming_.load());
}

// The camera may send the new stream's first frame before its acknowledgement
// of the start arrives: the stream counts as on while the start is out. A
// start that fails leaves the stream counted as it was before.
TEST(EthernetStream, StreamCountsAsOnWhileTheStartIsOutAndAsBeforeWhenItFails) {
  struct Case {
    // Used for the trace text; the hook picks its answer from result.
    const char* answer;
    bool wasStreaming;
    int result;  // of SetStreamState(true); 0: acknowledged
  };
  const Case cases[] = {
      {"acknowledged", false, 0},          {"acknowledged", true, 0},
      {"busy", false, ERRCODE_DEVICE_BUSY}, {"busy", true, ERRCODE_DEVICE_BUSY},
      {"unanswered", false, ERRCODE_NO_ACK}, {"unanswered", true, ERRCODE_NO_ACK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answer << (c.wasStreaming ? ", streaming" : ", stopped"));
    TestableEthernet device;
    FakeCaptureSession* session = device.AttachSession();
    // Written directly, so the earlier state is in place without a start packet that the hook
    // would record.
    device.streaming_ = c.wasStreaming;
    std::vector<bool> onWhenSent;
    session->SetSendHook([&](FakeCaptureSession& s, const Bytes& packet) {
      if (packet.size() < 34 || LoadLe16(packet.data() + 24 + 4) != 18) return;
      // The hook runs during the send, before the acknowledgement is read, so this samples the
      // flag exactly while the start is out.
      onWhenSent.push_back(device.streaming_.load());
      if (c.result == 0) {
        s.QueueAck({18, 0});
      } else {
        s.QueueAckFailure(c.result);
      }
    });
    EXPECT_EQ(device.SetStreamState(true), c.result);
    // One element also means that one start was sent, with no second try after a busy or missing
    // answer.
    EXPECT_THAT(onWhenSent, ElementsAre(true));
    // On failure the flag returns to its earlier value rather than to false: a busy answer to a
    // stream already running leaves it counted as on.
    EXPECT_EQ(device.streaming_.load(), c.result == 0 || c.wasStreaming);
  }
}

TEST(EthernetStream, FrameSizeUpdateRestartsTheSessionAroundTheGeometry) {
  TestableEthernet device;
  FakeCaptureSession* session = device.AttachSession();
  device.roi_left_ = RoiRect{0, 0, 64, 32};
  // 64 * 32 = 2048, taken from the left region set above.
  EXPECT_EQ(device.GetInputImageSize(), 64 * 32);
  EXPECT_EQ(device.UpdateFrameSize(device.GetInputImageSize()), 0);
  // Geometry and buffers change while the session is stopped. The exact match also rules out a
  // command sent in between.
  EXPECT_THAT(session->Calls(), ElementsAre("Stop", "SetFrameGeometry", "SetFrameBuffers", "Start"));
}

TEST(EthernetSettings, KindOperations) {
  TestableEthernet device;
  EXPECT_EQ(device.SetShortBayerMode(true), ERRCODE_NOT_SUPPORTED);
  // No session is attached in this test, so the calls that return 0 must manage without one.
  EXPECT_EQ(device.SetFrameRequestCounts(4, 8), 0);
  int len = 0;
  EXPECT_EQ(device.GetUsbDeviceInfo(nullptr, &len), ERRCODE_NOT_SUPPORTED);
  EXPECT_EQ(device.SetDestIpAddress(nullptr), 0);
  EXPECT_EQ(device.SetLocalIpAddress(nullptr), 0);
  EXPECT_EQ(device.GetCaptureSession(), nullptr);
}

// An address that is not IPv4 text is refused by every Ethernet kind before
// anything is opened: no session, no socket, no command. The text set by
// SetDestIpAddress is checked when InitDevice falls back to it (an empty one
// means the default broadcast address there).
TEST(EthernetSettings, AddressThatIsNotIpv4TextIsRefusedAtOnce) {
  struct Kind {
    const char* name;
    // A factory, because the direct and the stored attempt each need an untouched device.
    std::function<std::unique_ptr<IKelvoCamera>()> make;
    int deviceVersion;
  };
  const Kind kinds[] = {
      {"Ethernet stereo camera", [] { return std::make_unique<EthernetInterface>(kFactoryId); }, 0},
      {"Ethernet laser device", [] { return std::make_unique<EthLaserInterface>(kFactoryId); }, 5},
  };
  const std::string huge(100 * 1024, '1');
  // Covers an octet above 255, stray spaces on either side, too few and too many parts, a name,
  // IPv6 text and a 102400-character string.
  const char* const bad[] = {"", "999.1.1.1", "10.77.0.2 ", " 10.77.0.2", "10.77.0", "1.2.3.4.5", "camera",
                             "::1", huge.c_str()};
  for (const Kind& kind : kinds) {
    for (const char* addr : bad) {
      SCOPED_TRACE(std::string(kind.name) + ", \"" + std::string(addr).substr(0, 16) + "\"");
      auto direct = kind.make();
      EXPECT_EQ(direct->InitDevice(64, 32, OUTPUT_RAW, kind.deviceVersion, addr), ERRCODE_INVALIDARG);
      EXPECT_EQ(direct->GetCaptureSession(), nullptr);
      // Empty text is refused as an argument but is valid as a stored address, so the second half
      // does not apply to it.
      if (*addr == '\0') continue;
      auto stored = kind.make();
      // Storing succeeds even for bad text, since the check waits until InitDevice.
      ASSERT_EQ(stored->SetDestIpAddress(addr), 0);
      EXPECT_EQ(stored->InitDevice(64, 32, OUTPUT_RAW, kind.deviceVersion, nullptr), ERRCODE_INVALIDARG);
      EXPECT_EQ(stored->GetCaptureSession(), nullptr);
    }
  }
}

// --- information block ------------------------------------------------------------------

// The block as ReadReply leaves it on the Ethernet stereo camera: the wire's
// big-endian words swapped to little-endian.
Bytes SwappedBlock(const Bytes& wire) {
  Bytes b = wire;
  // The bound i + 1 leaves the last byte of an odd-length block in place.
  for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
  return b;
}

TEST(LaserInfoDecode, EthernetStereoRegions) {
  Bytes wire(52, 0);
  const Bytes regions = {0x00, 0x10, 0x00, 0x40, 0x00, 0x20, 0x03, 0x20,
                         0x00, 0x10, 0x05, 0x10, 0x00, 0x20, 0x03, 0x20};
  // The left region's words start at offset 20 and the right one's at 28.
  std::copy(regions.begin(), regions.end(), wire.begin() + 20);
  const Bytes held = SwappedBlock(wire);
  const LaserInfo info = DecodeLaserInfo(held.data(), held.size());
  RoiRect left;
  RoiRect right;
  LaserInfoRegions(info, &left, &right);
  EXPECT_EQ(left.x, 16);
  EXPECT_EQ(left.y, 32);
  // The left size comes from the right region's words: 0x0510 - 0x0010 = 1296 - 16 = 1280 wide and
  // 0x0320 - 0x0020 = 800 - 32 = 768 high. The left region's own second word is 0x0040, which
  // would not give 1280.
  EXPECT_EQ(left.width, 1280);
  EXPECT_EQ(left.height, 768);
  EXPECT_EQ(right.x, 16);
  EXPECT_EQ(right.y, 32);
  EXPECT_EQ(right.width, 1280);
  EXPECT_EQ(right.height, 768);
  // 16 + 1280 = 1296 and 32 + 768 = 800 touch the image edge exactly, which still fits; an image
  // 1280 wide is 16 short.
  EXPECT_TRUE(RegionsFitImage(left, right, 1296, 800));
  EXPECT_FALSE(RegionsFitImage(left, right, 1280, 800));
  // The same bytes read unswapped (laser kinds) give Lx 4096.
  EXPECT_EQ(DecodeLaserInfo(wire.data(), wire.size()).lx, 4096);
}

TEST(LaserInfoDecode, BadRegionsAreNotUsable) {
  struct Case {
    uint16_t rx, rxEnd, ry, ryEnd;
    bool usable;
  };
  // Ends are exclusive, so 0 to 64 fills a 64-wide image and 65 is one too many. The sizes have to
  // stay signed: 5 - 10 must come out as -5, not as a large positive width. The last row is a 4 by
  // 2 region in the far corner.
  const Case cases[] = {
      {0, 64, 0, 32, true},  {10, 5, 0, 32, false},  // end before start: negative width
      {0, 64, 40, 8, false}, {0, 0, 0, 32, false},   // zero width
      {0, 65, 0, 32, false},                          // past the image
      {60, 64, 30, 32, true},
  };
  for (const Case& c : cases) {
    // The left region's words stay zero, and the good rows are still usable because the left size
    // follows the right region.
    Bytes block(52, 0);
    StoreLe16(block.data() + 28, c.rx);
    StoreLe16(block.data() + 30, c.rxEnd);
    StoreLe16(block.data() + 32, c.ry);
    StoreLe16(block.data() + 34, c.ryEnd);
    RoiRect left;
    RoiRect right;
    LaserInfoRegions(DecodeLaserInfo(block.data(), block.size()), &left, &right);
    EXPECT_EQ(RegionsFitImage(left, right, 64, 32), c.usable) << c.rx << " " << c.rxEnd << " " << c.ry;
  }
  // A short reply: the missing words read as zero, so the region is empty.
  const Bytes shortBlock(30, 0x7F);
  const LaserInfo info = DecodeLaserInfo(shortBlock.data(), shortBlock.size());
  EXPECT_EQ(info.rxEnd, 0);
  EXPECT_EQ(info.hardwareVersion, 0);
}

TEST(LaserInfoDecode, VersionDetection) {
  struct Case {
    uint16_t variant, hw;
    int usb, eth;
  };
  // The rows bracket the range 0x1000 to 0x1FFF: inside it the USB version is 4, outside it 3. The
  // Ethernet version is 6 or 5 by the same test, except that variant 2 gives 7 whatever the
  // hardware word says.
  const Case cases[] = {{0, 0x1234, 4, 6}, {0, 0x2000, 3, 5}, {0, 0x0FFF, 3, 5}, {2, 0x1000, 4, 7}, {2, 0x0000, 3, 7}};
  for (const Case& c : cases) {
    EXPECT_EQ(DetectUsbLaserVersion(c.hw), c.usb) << c.hw;
    EXPECT_EQ(DetectEthLaserVersion(c.variant, c.hw), c.eth) << c.hw;
  }
  Bytes block(52, 0);
  // Just the high byte of the word at offset 40 is set, and debugMode must still come out nonzero.
  StoreLe16(block.data() + 40, 0x0100);
  StoreLe16(block.data() + 46, 2);
  StoreLe16(block.data() + 48, 0x1234);
  const LaserInfo info = DecodeLaserInfo(block.data(), block.size());
  EXPECT_NE(info.debugMode, 0);
  EXPECT_EQ(info.variantWord, 2);
  EXPECT_EQ(info.hardwareVersion, 0x1234);
}

}  // namespace
}  // namespace Kelvo
