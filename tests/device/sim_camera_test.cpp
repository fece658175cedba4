// The simulated Ethernet stereo camera, seen from the host side of a veth
// pair: a UdpPeer on 10.77.0.1:6789 plays the library's control socket and one
// on 10.77.0.1:6788 its video socket; the camera lives in a namespace of its
// own at 10.77.0.2.
#include "tests/sim/sim_camera.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "device/command_packet.h"
#include "tests/sim/udp_peer.h"
#include "tests/sim/video_datagram_builder.h"
#include "tests/support/netns.h"
#include "utility/byte_order.h"

namespace Kelvo::sim {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAreArray;

constexpr char kHostIp[] = "10.77.0.1";
constexpr char kDeviceIp[] = "10.77.0.2";
constexpr std::array<uint8_t, 8> kId = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
constexpr int kWaitMs = 3000;

Bytes Packet(uint16_t code, int param, const Bytes& data, int len) {
  Bytes packet(512);
  const int n = CommandPacket::Build(code, param, data.empty() ? nullptr : data.data(), len, IsSwappedCode(code),
                                     packet.data(), packet.size());
  packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return packet;
}

// A command frame written out field by field.
Bytes CommandFrame(const std::array<uint8_t, 8>& id, const Bytes& packet) {
  const size_t field = packet.size() + 8;
  Bytes f = {0xA5, 0xA5, 0xA5, 0xAA, 0x00, 0x00, 'B', 'S', 0x00, 0x04, static_cast<uint8_t>(field >> 8),
             static_cast<uint8_t>(field), 0, 0, 0, 0};
  f.insert(f.end(), id.begin(), id.end());
  f.insert(f.end(), packet.begin(), packet.end());
  f.insert(f.end(), 6, 0);
  f.push_back('B');
  f.push_back('E');
  return f;
}

Bytes SwapWords(Bytes b) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
  return b;
}

Bytes Counting(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// A control datagram read the way the library's classifier reads it.
struct Reply {
  uint16_t kind = 0;
  uint16_t id = 0;
  Bytes payload;
  Bytes raw;
};

std::optional<Reply> ParseControl(const Bytes& d, int trailerType) {
  const size_t trailer = TrailerBytes(trailerType);
  if (d.size() < trailer) return std::nullopt;
  Reply r;
  r.raw = d;
  r.kind = LoadLe16(d.data() + d.size() - 4);
  if (r.kind == kKindMessageData) {
    r.payload.assign(d.begin(), d.end() - static_cast<std::ptrdiff_t>(trailer));
    return r;
  }
  if (r.kind != kKindReply || d.size() < 4) return std::nullopt;
  r.id = LoadBe16(d.data() + 2);
  const size_t header = (r.id == kReplyData || r.id == kReplyAck) ? 18 : 10;
  if (d.size() < header + 2 + trailer) return std::nullopt;
  r.payload.assign(d.begin() + static_cast<std::ptrdiff_t>(header),
                   d.end() - static_cast<std::ptrdiff_t>(2 + trailer));
  return r;
}

// The exact acknowledgement datagram: 18-byte header with id 5 at bytes 2-3,
// the code big-endian, two zero bytes, the trailer with kind 64 at length - 4.
Bytes ExpectedAck(uint16_t code, int trailerType) {
  Bytes d(18, 0);
  d[3] = kReplyAck;
  d.push_back(static_cast<uint8_t>(code >> 8));
  d.push_back(static_cast<uint8_t>(code));
  d.resize(d.size() + 2 + TrailerBytes(trailerType), 0);
  d[d.size() - 4] = kKindReply;
  return d;
}

class SimCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("kvh0", std::string(kHostIp) + "/24", "kvd0",
                                           std::string(kDeviceIp) + "/24", ns_.get()));
    control_ = kelvo_sim::UdpPeer::Bind(kHostIp, kSimControlPort);
    video_ = kelvo_sim::UdpPeer::Bind(kHostIp, kSimVideoPort);
    ASSERT_NE(control_, nullptr);
    ASSERT_NE(video_, nullptr);
  }

  void Start(SimCameraConfig config) {
    config.deviceId = kId;
    trailer_ = config.trailerType;
    camera_ = ns_->Run([&] { return SimCamera::Create(config); });
    ASSERT_NE(camera_, nullptr);
  }

  void SendRaw(const Bytes& datagram) { ASSERT_TRUE(control_->SendTo(kDeviceIp, kSimControlPort, datagram)); }
  void Send(uint16_t code, int param = 0, const Bytes& data = {}, int len = -1) {
    SendRaw(CommandFrame(kId, Packet(code, param, data, len < 0 ? static_cast<int>(data.size()) : len)));
  }

  std::optional<Reply> NextReply(int timeoutMs = kWaitMs) {
    auto d = control_->Receive(timeoutMs);
    if (!d) return std::nullopt;
    EXPECT_EQ(d->from_ip, kDeviceIp);
    EXPECT_EQ(d->from_port, kSimControlPort);
    return ParseControl(d->bytes, trailer_);
  }

  // Sends stop capture and expects its acknowledgement as the next reply:
  // proves that nothing was answered to what came before it.
  void Fence() {
    Send(17);
    auto r = NextReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, kReplyAck);
    EXPECT_THAT(r->payload, ElementsAreArray({0x00, 17}));
  }

  int trailer_ = 1;
  std::unique_ptr<kelvo_test::NetNamespace> ns_;
  std::unique_ptr<kelvo_sim::UdpPeer> control_;
  std::unique_ptr<kelvo_sim::UdpPeer> video_;
  std::unique_ptr<SimCamera> camera_;  // destroyed first
};

class SimCameraTrailerTest : public SimCameraTest, public ::testing::WithParamInterface<int> {};

// Every acknowledged command gets exactly one acknowledgement datagram in the
// configured trailer; the unacknowledged codes get none; every command is
// recorded with its payload as it arrived and as the host passed it.
TEST_P(SimCameraTrailerTest, AcknowledgesCommandsAsTheCameraDoes) {
  SimCameraConfig config;
  config.trailerType = GetParam();
  Start(config);
  struct Case {
    uint16_t code;
    int param;
    Bytes data;
    bool acknowledged;
  };
  const Case cases[] = {
      {18, 0, {}, true},                   // start capture (no frames: 0 fps)
      {24, 0, {1, 2, 3, 4}, true},         // swapped payload words
      {154, 3, {9, 8, 7, 6, 5}, true},     // plain payload, odd length
      {48, 0, {0x11, 0x22}, true},         // configure
      {65, 0, {}, false},
      {2, 0, {}, false},
      {143, 0, {}, false},
      {31, 0, {}, false},                  // software trigger: a frame, no acknowledgement
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Send(c.code, c.param, c.data);
    if (!c.acknowledged) {
      Fence();
      continue;
    }
    auto r = NextReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->raw, ExpectedAck(c.code, GetParam()));
  }
  const auto commands = camera_->Commands();
  size_t at = 0;
  for (const Case& c : cases) {
    ASSERT_LT(at, commands.size());
    const SimCommand& got = commands[at++];
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.param, c.param);
    EXPECT_EQ(got.data, c.data);
    EXPECT_EQ(got.payload, IsSwappedCode(c.code) ? SwapWords(c.data) : c.data);
    EXPECT_EQ(got.fromIp, kHostIp);
    EXPECT_EQ(got.fromPort, kSimControlPort);
    if (!c.acknowledged) ++at;  // the fence
  }
  EXPECT_EQ(at, commands.size());
}

INSTANTIATE_TEST_SUITE_P(Trailers, SimCameraTrailerTest, ::testing::Values(1, 2));

// Frames for another device and malformed datagrams are dropped without an
// answer, and the camera goes on answering well-formed frames.
TEST_F(SimCameraTest, IgnoresOtherDevicesAndMalformedFrames) {
  Start({});
  const Bytes good = CommandFrame(kId, Packet(17, 0, {}, 0));
  auto mutate = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes extended = good;
  extended.push_back(0);
  std::array<uint8_t, 8> otherId = kId;
  otherId[7] ^= 1;
  const std::vector<Bytes> bad = {
      CommandFrame(otherId, Packet(17, 0, {}, 0)),
      CommandFrame(kFactoryDeviceId, Packet(17, 0, {}, 0)),
      truncated,
      extended,
      Bytes(good.begin(), good.begin() + 5),
      mutate(3, 0xAB),                       // prefix
      mutate(7, 'X'),                        // 'B' 'S'
      mutate(9, 0x05),                       // 00 04
      mutate(11, static_cast<uint8_t>(good[11] + 2)),  // length field
      mutate(13, 1),                         // zero bytes after the length
      mutate(good.size() - 4, 1),            // zero bytes after the packet
      mutate(good.size() - 1, 'F'),          // 'B' 'E'
      mutate(24, 4),                         // packet word count
      mutate(26, 1),                         // packet's zero word
      CommandFrame(kId, Bytes{0x05, 0x00, 0x00, 0x00, 0x9A, 0x00, 0x01, 0x00, 0x00, 0x00, 1, 2, 3, 4}),  // length words
  };
  for (const Bytes& b : bad) SendRaw(b);
  Send(18);
  auto r = NextReply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, kReplyAck);
  EXPECT_THAT(r->payload, ElementsAreArray({0x00, 18}));
  ASSERT_EQ(camera_->Commands().size(), 1u);
  EXPECT_EQ(camera_->Commands()[0].code, 18);
  EXPECT_EQ(camera_->IgnoredDatagrams(), bad.size());
  EXPECT_TRUE(camera_->IsCapturing());
}

// Command 172 yields the 52-byte block as one data reply of big-endian words,
// without acknowledgement; written data comes back from the read code, so
// that the library's word exchange returns what the host wrote.
TEST_F(SimCameraTest, ServesInfoBlockAndWrittenDataAsBigEndianWords) {
  SimCameraConfig config;
  config.left = {16, 32, 1280, 768};
  config.right = {16, 32, 1280, 768};
  config.variantWord = 2;
  config.hardwareVersion = 0x1234;
  Start(config);

  Send(172, 0, {}, 52);
  auto info = NextReply();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, kReplyData);
  ASSERT_EQ(info->payload.size(), kInfoBlockBytes);
  EXPECT_EQ(Bytes(info->payload.begin() + 20, info->payload.begin() + 36),
            (Bytes{0x00, 0x10, 0x05, 0x10, 0x00, 0x20, 0x03, 0x20, 0x00, 0x10, 0x05, 0x10, 0x00, 0x20, 0x03, 0x20}));
  EXPECT_EQ(Bytes(info->payload.begin() + 46, info->payload.begin() + 50), (Bytes{0x00, 0x02, 0x12, 0x34}));
  Fence();

  camera_->SetData(241, 0, {0xAA, 0xBB, 0xCC});
  struct Case {
    uint16_t write;
    uint16_t read;
    int param;
    Bytes data;
    int askBytes;
    bool readAcknowledged;
  };
  const Case cases[] = {
      {24, 25, 0, {1, 2, 3, 4, 5, 6}, 6, false},    // swapped write
      {154, 155, 0, {7, 8, 9, 10}, 4, false},       // plain write
      {128, 129, 7, {0x31, 0x32}, 0, false},        // sensor register 7; the request states no length
      {13, 14, 0, Counting(16, 3), 10, false},      // product id, read shorter than written
      {0, 241, 0, {0xAA, 0xBB, 0xCC}, 4, true},     // data set by the test; an acknowledged read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    if (c.write != 0) {
      Send(c.write, c.param, c.data);
      auto ack = NextReply();
      ASSERT_TRUE(ack.has_value());
      EXPECT_EQ(ack->id, kReplyAck);
    }
    Send(c.read, c.param, {}, c.askBytes);
    if (c.readAcknowledged) {
      auto ack = NextReply();
      ASSERT_TRUE(ack.has_value());
      EXPECT_EQ(ack->id, kReplyAck);
    }
    auto reply = NextReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id, kReplyData);
    Bytes expected = c.data;
    if (c.askBytes > 0 && expected.size() > static_cast<size_t>(c.askBytes)) expected.resize(c.askBytes);
    EXPECT_EQ(SwapWords(reply->payload), expected);
  }
  Fence();
}

// A flash write arrives as a request with the packet count and raw packets;
// the camera acknowledges the request and the end of the transfer, and a
// long read returns the bytes in message-data chunks closed by an
// acknowledgement.
TEST_F(SimCameraTest, FlashWriteAndLongReadRoundTrip) {
  SimCameraConfig config;
  config.messageChunkBytes = 700;
  Start(config);
  const Bytes flash = Counting(1024, 11);

  Send(154, 2);  // two 512-byte packets follow
  auto requestAck = NextReply();
  ASSERT_TRUE(requestAck.has_value());
  EXPECT_THAT(requestAck->payload, ElementsAreArray({0x00, 154}));
  for (size_t i = 0; i < 2; ++i) {
    Bytes raw(kCommandPrefix.begin(), kCommandPrefix.end());
    raw.insert(raw.end(), flash.begin() + static_cast<std::ptrdiff_t>(i * 512),
               flash.begin() + static_cast<std::ptrdiff_t>((i + 1) * 512));
    SendRaw(raw);
  }
  auto endAck = NextReply();
  ASSERT_TRUE(endAck.has_value());
  EXPECT_EQ(endAck->id, kReplyAck);
  EXPECT_THAT(endAck->payload, ElementsAreArray({0x00, 154}));
  EXPECT_EQ(camera_->Data(154, 0), flash);
  EXPECT_EQ(camera_->BulkPacketsReceived(), 2u);

  Send(155, 0, {}, 1000);
  Bytes got;
  std::vector<size_t> chunks;
  for (;;) {
    auto r = NextReply();
    ASSERT_TRUE(r.has_value());
    if (r->kind == kKindReply) {
      EXPECT_EQ(r->id, kReplyAck);
      EXPECT_THAT(r->payload, ElementsAreArray({0x00, 155}));
      break;
    }
    ASSERT_EQ(r->kind, kKindMessageData);
    chunks.push_back(r->payload.size());
    got.insert(got.end(), r->payload.begin(), r->payload.end());
    ASSERT_LE(chunks.size(), 2u);
  }
  EXPECT_EQ(chunks, (std::vector<size_t>{700, 300}));
  EXPECT_EQ(got, Bytes(flash.begin(), flash.begin() + 1000));
}

// Datagram as the library's video channel sees it.
struct VideoPacket {
  uint8_t frameId = 0;
  int index = 0;
  uint32_t timeStamp = 0;
  Bytes payload;
};

VideoPacket ParseVideo(const Bytes& d, int trailerType) {
  VideoPacket p;
  const size_t t = TrailerBytes(trailerType);
  p.frameId = d[d.size() - 1];
  p.index = LoadLe16(d.data() + d.size() - 3);
  if (trailerType == 2) p.timeStamp = LoadLe32(d.data() + d.size() - 8);
  p.payload.assign(d.begin(), d.end() - static_cast<std::ptrdiff_t>(t));
  return p;
}

// Start capture streams frames whose datagrams reassemble byte-exact into the
// frames the camera reports; the drop rules keep back exactly the datagrams
// they name; after the acknowledgement of stop capture nothing more comes.
TEST_P(SimCameraTrailerTest, StreamsFramesThatReassembleExactly) {
  SimCameraConfig config;
  config.trailerType = GetParam();
  config.width = 100;  // 3000-byte images: datagrams of 1460, 1460 and 80 bytes each
  config.height = 30;
  config.framesPerSecond = 100;
  config.firstFrameId = 253;  // the 8-bit frame id wraps during the test
  config.keepFrames = 1000;
  Start(config);
  camera_->DropVideoPacket(1, 0);
  camera_->DropVideoPacket(1, 5);
  camera_->DropVideoFrame(2);
  camera_->SetVideoDropFilter([](const SimPacketRef& p) { return p.frameNumber == 4 && p.packetIndex % 2 == 1; });
  const std::set<std::pair<uint32_t, int>> dropped = {{1, 0}, {1, 5}, {2, 0}, {2, 1}, {2, 2}, {2, 3},
                                                      {2, 4}, {2, 5}, {4, 1}, {4, 3}, {4, 5}};

  Send(18);
  auto started = NextReply();
  ASSERT_TRUE(started.has_value());
  EXPECT_THAT(started->payload, ElementsAreArray({0x00, 18}));
  std::vector<VideoPacket> packets;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (camera_->FramesSent() < 8 && std::chrono::steady_clock::now() < deadline) {
    if (auto d = video_->Receive(50)) packets.push_back(ParseVideo(d->bytes, GetParam()));
  }
  Send(17);
  for (;;) {  // the video socket is read while the acknowledgement is awaited
    if (auto d = video_->Receive(5)) packets.push_back(ParseVideo(d->bytes, GetParam()));
    if (auto ack = control_->Receive(0)) {
      auto r = ParseControl(ack->bytes, GetParam());
      ASSERT_TRUE(r.has_value());
      EXPECT_THAT(r->payload, ElementsAreArray({0x00, 17}));
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
  }
  const uint64_t framesAtStop = camera_->FramesSent();
  for (auto& d : video_->ReceiveUntilQuiet(300)) packets.push_back(ParseVideo(d.bytes, GetParam()));
  EXPECT_EQ(camera_->FramesSent(), framesAtStop);
  EXPECT_FALSE(camera_->IsCapturing());

  const auto frames = camera_->SentFrames();
  ASSERT_EQ(frames.size(), framesAtStop);
  ASSERT_GE(frames.size(), 8u);
  ASSERT_LT(frames.size(), 250u);  // frame ids stay unique
  EXPECT_EQ(packets.size(), camera_->VideoDatagramsSent());
  EXPECT_EQ(camera_->VideoDatagramsDropped(), dropped.size());

  const VideoDatagramBuilder builder(MakeStreamOptions(3000, 1460, GetParam(), GetParam()));
  std::map<uint8_t, const SimFrame*> byId;
  for (const SimFrame& f : frames) {
    EXPECT_EQ(f.frameId, static_cast<uint8_t>(253 + f.number));
    EXPECT_EQ(f.datagrams, 6);
    byId[f.frameId] = &f;
  }
  std::map<uint8_t, Bytes> assembled;
  std::set<std::pair<uint32_t, int>> seen;
  for (const VideoPacket& p : packets) {
    ASSERT_EQ(byId.count(p.frameId), 1u);
    const SimFrame& f = *byId[p.frameId];
    ASSERT_GE(p.index, 0);
    ASSERT_LT(p.index, 6);
    EXPECT_TRUE(seen.insert({f.number, p.index}).second) << "duplicate datagram";
    if (GetParam() == 2) {
      EXPECT_EQ(p.timeStamp, f.timeStamp);
    }
    const PacketSlot slot = builder.Slot(p.index);
    ASSERT_EQ(p.payload.size(), slot.bytes);
    Bytes& frame = assembled[p.frameId];
    frame.resize(6000, 0);
    std::copy(p.payload.begin(), p.payload.end(), frame.begin() + static_cast<std::ptrdiff_t>(slot.offset));
  }
  for (const SimFrame& f : frames) {
    SCOPED_TRACE(f.number);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(seen.count({f.number, i}) == 1, dropped.count({f.number, i}) == 0) << "packet " << i;
    if (f.number != 1 && f.number != 2 && f.number != 4) {
      EXPECT_EQ(assembled[f.frameId], f.bytes);
    }
  }
}

// Busy and silent answers, messages the camera sends on its own, the
// software trigger and the hardware region command.
TEST_F(SimCameraTest, BusySilentMessagesTriggerAndRegion) {
  SimCameraConfig config;
  config.width = 64;
  config.height = 32;
  Start(config);

  camera_->SetAckModeFor(18, SimAckMode::kBusy);
  Send(18);
  auto busy = NextReply();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->id, kReplyBusy);
  EXPECT_FALSE(camera_->IsCapturing());  // a busy camera does not carry the command out

  camera_->SetAckMode(SimAckMode::kSilent);
  Send(154, 0, {1, 2});
  Send(172, 0, {}, 52);
  ASSERT_TRUE(camera_->WaitForCommand(172, 1, kWaitMs));
  camera_->ClearAckModes();
  Fence();
  EXPECT_EQ(camera_->Data(154, 0), (Bytes{1, 2}));  // carried out, not answered

  const Bytes note = {1, 2, 3};
  camera_->SendNotification(note);
  camera_->SendTriggerStart();
  camera_->SendTriggerEnd();
  for (const auto& [id, payload] : {std::pair{kReplyNotify, note}, std::pair{kReplyTriggerStart, Bytes{}},
                                    std::pair{kReplyTriggerEnd, Bytes{}}}) {
    auto r = NextReply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, id);
    EXPECT_EQ(r->payload, payload);
  }

  // 144: left (0, 0) to (40, 20), right from (8, 4): both regions 40 x 20.
  Bytes region(16);
  const uint16_t words[8] = {0, 0, 40, 20, 8, 4, 48, 24};
  for (int i = 0; i < 8; ++i) StoreLe16(region.data() + 2 * i, words[i]);
  Send(144, 0, region);
  auto ack = NextReply();
  ASSERT_TRUE(ack.has_value());
  EXPECT_THAT(ack->payload, ElementsAreArray({0x00, 144}));
  EXPECT_EQ(camera_->ImageSize(), std::make_pair(40, 20));
  Send(172, 0, {}, 52);
  auto info = NextReply();
  ASSERT_TRUE(info.has_value());
  ASSERT_EQ(info->payload.size(), kInfoBlockBytes);
  EXPECT_EQ(Bytes(info->payload.begin() + 28, info->payload.begin() + 36),
            (Bytes{0x00, 0x08, 0x00, 0x30, 0x00, 0x04, 0x00, 0x18}));

  Send(31);  // one frame of 2 x 800 bytes: two datagrams
  const auto first = video_->Receive(kWaitMs);
  const auto second = video_->Receive(kWaitMs);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->bytes.size(), 800u + 4u);
  EXPECT_EQ(second->bytes.size(), 800u + 4u);
  EXPECT_FALSE(video_->Receive(100).has_value());
  ASSERT_EQ(camera_->SentFrames().size(), 1u);
  EXPECT_EQ(camera_->SentFrames()[0].width, 40);
  Fence();  // 31 has no acknowledgement
}

}  // namespace
}  // namespace Kelvo::sim
