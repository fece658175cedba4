// Trailer parsing, short and malformed datagrams, the reader -> sink ->
// receiver chain, and the drop of a stopped stream's datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "libCapture/net/async_channel.h"
#include "libCapture/net/datagram.h"
#include "libCapture/video/frame_buffer.h"
#include "libCapture/video/video_media_channel.h"
#include "libCapture/video/video_packet_reader.h"
#include "libCapture/video/video_receiver.h"
#include "tests/sim/video_datagram_builder.h"
#include "tests/support/gate.h"

namespace Kelvo {
namespace {

struct TrailerCase {
  const char* name;
  int trailerType;
  std::vector<uint8_t> trailer;  // the datagram's last bytes, as sent
  int packetsPerFrame;
  uint32_t timeStamp;
  int frameId;
  bool retransmission;
  int packetIndex;
  int label;
  bool last;
};

class TrailerTableTest : public ::testing::TestWithParam<TrailerCase> {};

TEST_P(TrailerTableTest, FieldsComeFromTheirBytes) {
  const TrailerCase& c = GetParam();
  std::vector<uint8_t> datagram(1280, 0x5A);
  datagram.insert(datagram.end(), c.trailer.begin(), c.trailer.end());
  ReceivedPacket packet(c.packetsPerFrame);
  ASSERT_TRUE(packet.ParseBytes(datagram.data(), datagram.size(), c.trailerType));
  VideoPacketHeader header = InitVideoPacketHeader();
  packet.GetHeader(&header);
  EXPECT_EQ(header.timeStamp, c.timeStamp);
  EXPECT_EQ(header.frameId, c.frameId);
  EXPECT_EQ(packet.IsRetransmission(), c.retransmission);
  EXPECT_EQ(header.packetIndex, c.packetIndex);
  EXPECT_EQ(header.label, c.label);
  EXPECT_EQ(header.last, c.last);
  EXPECT_EQ(packet.PayloadLength(), 1280u + c.trailer.size() - VideoTrailerBytes(c.trailerType));
  EXPECT_EQ(packet.PayloadData()[0], 0x5A);
}

INSTANTIATE_TEST_SUITE_P(
    Trailers, TrailerTableTest,
    ::testing::Values(
        TrailerCase{"Type3LastOfSix", 3, {0x78, 0x56, 0x34, 0x12, 0x07, 0x01, 0x00, 0x05, 0x01, 0x02}, 6, 305419896, 7,
                    true, 5, 258, true},
        TrailerCase{"Type3NotLastOfSeven", 3, {0x78, 0x56, 0x34, 0x12, 0x07, 0x01, 0x00, 0x05, 0x01, 0x02}, 7,
                    305419896, 7, true, 5, 258, false},
        TrailerCase{"Type3FlagTwoIsNormal", 3, {0, 0, 0, 0, 0x07, 0x02, 0x00, 0x05, 0x01, 0x02}, 6, 0, 7, false, 5,
                    258, true},
        TrailerCase{"Type3FlagZero", 3, {1, 0, 0, 0, 0x09, 0x00, 0x12, 0x34, 0xFF, 0xFF}, 0, 1, 9, false, 0x1234,
                    0xFFFF, false},
        TrailerCase{"Type2LittleEndianIndex", 2, {0x01, 0x00, 0x00, 0x00, 0xAA, 0x05, 0x00, 0x09}, 10, 1, 9, false, 5,
                    0, false},
        TrailerCase{"Type2LastOfSix", 2, {0x01, 0x00, 0x00, 0x00, 0xAA, 0x05, 0x00, 0x09}, 6, 1, 9, false, 5, 0, true},
        TrailerCase{"Type1", 1, {0xAA, 0x05, 0x00, 0x09}, 10, 0, 9, false, 5, 0, false},
        TrailerCase{"Type0Unconfigured", 0, {0xAA, 0x05, 0x00, 0x09}, 10, 0, 9, false, 5, 0, false},
        TrailerCase{"Type7ReadsAsFourBytes", 7, {0xAA, 0x05, 0x01, 0x09}, 262, 0, 9, false, 261, 0, true},
        // With no packets per frame, index 65535 must not match -1.
        TrailerCase{"ZeroPacketsPerFrameNeverLast", 1, {0xAA, 0xFF, 0xFF, 0x09}, 0, 0, 9, false, 65535, 0, false}),
    [](const ::testing::TestParamInfo<TrailerCase>& param) { return param.param.name; });

TEST(VideoDatagramBuilderTest, EveryTrailerKindParsesBack) {
  for (int type : {0, 1, 2, 3}) {
    SCOPED_TRACE(type);
    const std::vector<uint8_t> payload(100, 0x33);
    const auto datagram = sim::MakeDatagram(payload, {.trailerType = type,
                                                      .frameId = 200,
                                                      .packetIndex = 0x1234,
                                                      .label = 0xBEEF,
                                                      .flagByte = 1,
                                                      .timeStamp = 0xCAFEF00D});
    ReceivedPacket packet(0x1235);
    ASSERT_TRUE(packet.ParseBytes(datagram.data(), datagram.size(), type));
    VideoPacketHeader header;
    packet.GetHeader(&header);
    EXPECT_EQ(packet.PayloadLength(), 100u);
    EXPECT_EQ(header.frameId, 200);
    EXPECT_EQ(header.packetIndex, 0x1234);
    EXPECT_TRUE(header.last);
    EXPECT_EQ(header.label, type == 3 ? 0xBEEF : 0);
    EXPECT_EQ(packet.IsRetransmission(), type == 3);
    EXPECT_EQ(header.timeStamp, type >= 2 ? 0xCAFEF00Du : 0u);
  }
}

// A datagram of 0 up to T + 1 bytes, each in a heap buffer of exactly its
// size: under ASan any read before or after it fails the test.
TEST(ReceivedPacketTest, ShortDatagramsAreNeverReadOutsideTheirBytes) {
  for (int type : {0, 1, 2, 3}) {
    const size_t T = VideoTrailerBytes(type);
    for (size_t len = 0; len <= T + 1; ++len) {
      SCOPED_TRACE(testing::Message() << "type " << type << " len " << len);
      std::unique_ptr<uint8_t[]> bytes(new uint8_t[len]);
      for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(0xF0 + i);
      ReceivedPacket packet(4);
      const bool parsed = packet.ParseTrailer(bytes.get(), len, type);
      EXPECT_EQ(parsed, len >= T);
      EXPECT_EQ(packet.PayloadLength(), parsed ? len - T : 0u);
    }
  }
}

TEST(VideoPacketReaderTest, ShortDatagramsAreDroppedBeforeTheReceiver) {
  VideoReceiver receiver;
  receiver.Reset();
  VideoPacketSink sink(&receiver);
  VideoPacketReader reader(&sink);
  std::vector<std::tuple<int, int, int>> requests;
  receiver.RegisterRetransCallback([&](int l, int f, int n) { requests.emplace_back(l, f, n); });
  for (int type : {1, 2, 3}) {
    reader.Configure(type, 4);
    const size_t T = VideoTrailerBytes(type);
    for (size_t len = 0; len <= T + 1; ++len) {
      std::vector<uint8_t> raw(len, 0x07);  // index 0x0707 if it were parsed
      Buffer datagram(raw.data(), raw.size());  // exactly len bytes
      reader.OnPacket(datagram);
      EXPECT_EQ(datagram.size(), len);  // read in place: the channel reuses the buffer
    }
  }
  EXPECT_EQ(reader.ShortDatagrams(), 4u + 8u + 10u);
  // The datagrams long enough to parse carry index 0x0707, beyond 4 packets per frame.
  EXPECT_EQ(receiver.DroppedPackets(), 6u);
  EXPECT_TRUE(requests.empty());
}

// Through the channel, reader, sink and receiver: the packets of one frame
// come out as one frame of type 3 whatever the trailer kind.
TEST(VideoMediaChannelTest, DatagramsBecomeAFrameForEveryTrailerKind) {
  for (int type : {1, 2, 3}) {
    SCOPED_TRACE(type);
    auto options = sim::MakeStreamOptions(3000, 1000, type == 3 ? 2 : type, type);
    sim::VideoDatagramBuilder builder(options);
    VideoReceiver receiver;
    receiver.SetReceiverMode(3);
    receiver.SetFrameGeometry(options.stream.packetSize, options.stream);
    receiver.Reset();
    VideoPacketSink sink(&receiver);
    VideoPacketReader reader(&sink);
    VideoMediaChannel channel(&reader);
    reader.Configure(type, options.stream.packetsPerFrame);
    const auto frame = sim::PatternFrame(options.frameBytes, 1);
    for (auto& bytes : builder.Frame(frame, {.frameId = 1, .timeStamp = 77})) {
      Buffer datagram(bytes.data(), bytes.size());
      channel.OnPacket(datagram);
      EXPECT_EQ(datagram.size(), bytes.size());
    }
    VCMFrameBuffer* out = receiver.GetFrame(0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->FrameType(), kFrameTypeNormal);
    EXPECT_TRUE(out->IsComplete());
    EXPECT_EQ(std::vector<uint8_t>(out->Data(), out->Data() + options.frameBytes), frame);
    EXPECT_EQ(out->TimeStamp(), type >= 2 ? 77u : 0u);
    receiver.ReleaseFrame(out);
    EXPECT_EQ(channel.NotifyStreamIdle(), -1);  // no event callback
  }
}

// A video media channel whose first idle pass of one kind stops, right where
// the reader is reached, until the test opens the gate: the worker
// descheduled between finding its queue empty and the idle work.
class HeldIdleChannel : public VideoMediaChannel {
 public:
  enum Pass { kRetransmissionCheck, kStreamIdle };
  HeldIdleChannel(VideoPacketReader* reader, Pass pass) : VideoMediaChannel(reader), pass_(pass) {}

  int CheckRetransmission() override {
    if (pass_ == kRetransmissionCheck) gate.HoldOnce();
    return VideoMediaChannel::CheckRetransmission();
  }
  int NotifyStreamIdle() override {
    if (pass_ == kStreamIdle) gate.HoldOnce();
    return VideoMediaChannel::NotifyStreamIdle();
  }

  kelvo_test::Gate gate;

 private:
  const Pass pass_;
};

// A flush counts the datagrams of the stopped stream that the channel has
// queued (NormalsQueued) while the worker is inside an idle pass that found
// the queue empty before they came. That pass must not end the drop: every
// counted datagram is dropped as stale, none reaches the receiver. (4-byte
// datagrams with 8-byte trailers: one handed on counts as short.)
TEST(VideoPacketReaderStaleDropTest, IdlePassThatFoundTheQueueEmptyBeforeTheCountEndsNoDrop) {
  for (const auto pass : {HeldIdleChannel::kRetransmissionCheck, HeldIdleChannel::kStreamIdle}) {
    SCOPED_TRACE(pass == HeldIdleChannel::kRetransmissionCheck ? "retransmission check" : "stream idle notice");
    VideoReceiver receiver;
    VideoPacketSink sink(&receiver);
    VideoPacketReader reader(&sink);
    reader.Configure(2, 6);
    HeldIdleChannel media(&reader, pass);
    AsyncChannel channel(&media, 8192);
    channel.SetPacketNotify(1000, [] {});  // idle passes run, as on the laser device
    channel.Start(0);
    kelvo_test::OpenAtExit opener{media.gate};
    ASSERT_TRUE(media.gate.WaitUntilHeld()) << "no idle pass";

    constexpr size_t kStale = 20;
    const char bytes[4] = {1, 2, 3, 4};
    const std::vector<Datagram> batch(kStale, Datagram{bytes, sizeof(bytes)});
    channel.OnPacketsRead(batch.data(), batch.size());
    reader.DropDatagramsReceivedBefore(channel.NormalsQueued());
    media.gate.Open();
    for (int i = 0; i < 5000 && reader.StaleDatagrams() + reader.ShortDatagrams() < kStale; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    channel.Stop();
    EXPECT_EQ(reader.StaleDatagrams(), kStale);
    EXPECT_EQ(reader.ShortDatagrams(), 0u) << "datagrams of the stopped stream were handed on";
  }
}

}  // namespace
}  // namespace Kelvo
