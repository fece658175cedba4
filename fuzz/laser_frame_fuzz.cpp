// Fuzzes the Ethernet laser device's frame path: laser datagrams (10-byte
// trailers) through the packet reader and the receiver, gaps and skipped
// frames turned into the device object's retransmission requests, refills of
// the device's credit, stream stops and starts (each start flushes the
// receiver) with datagrams of the stopped stream fed before the start,
// timed retransmission scans on a fake clock, debug-mode switches the
// receiver's geometry does not follow, and every frame taken converted by
// ProcessFrame. The device object talks to a fake session that acknowledges
// every command and records what was sent.
// Checked: requests go out only between a START and the next STOP;
// a resend request asks for 1..255 packets inside the frame; ProcessFrame
// takes a frame exactly when its layout is the one the device object
// expects and every datagram in it has the size that layout gives its place
// (else ERRCODE_BUFFER_SIZE), and then hands out the block the device sent;
// a complete frame taken after a start holds only datagrams of that
// stream (unless datagrams of the stopped stream were fed after the start,
// which no receiver can tell apart, or raw datagrams, whose labels the
// simulated device does not follow).
// Input: byte 0 options (bit 0 debug layout (8 x 4 images) at the start,
// bit 1 the device answers resend requests), then operations:
//   0x00-0x3F  datagram of packet (op % packets per frame) of frame [next
//              byte] of the current stream; op bit 5: of the stopped stream
//   0x40-0x4F  retransmitted datagram of packet (op & 15) + [next byte] of
//              frame [next byte]
//   0x50-0x5F  raw datagram: [length byte][bytes]
//   0x60-0x7F  refill request (as the channel makes after each batch)
//   0x80-0x8F  the fake clock moves (op & 15) x 20 ms; retransmission scan
//   0x90-0x9F  stream stop
//   0xA0-0xAF  stream start (flushes the receiver)
//   0xB0-0xBF  the debug flag flips alone (a refused switch)
//   0xC0-0xCF  stop, the receiver cut for the debug flag, start
//   0xD0-0xFF  take a frame, convert it, give it back
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "fuzz/fuzz_check.h"
#include "libCapture/video/frame_buffer.h"
#include "libCapture/video/video_packet_reader.h"
#include "libCapture/video/video_receiver.h"
#include "tests/sim/fake_capture_session.h"
#include "tests/sim/video_datagram_builder.h"
#include "utility/byte_order.h"
#include "utility/logger.h"

namespace {

using namespace Kelvo;
using Bytes = std::vector<uint8_t>;

using kelvo_fuzz::Fail;

constexpr uint8_t kId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
constexpr int kBlock = EthLaserInterface::kLaserBlockBytes;

int64_t g_now_ms = 1000;
int64_t FakeNow() { return g_now_ms; }

// The fake session, with the flush and the capture switch applied to the
// receiver as the network session does.
class Session : public FakeCaptureSession {
 public:
  explicit Session(VideoReceiver* receiver) : receiver_(receiver) {}
  void Flush() override {
    FakeCaptureSession::Flush();
    receiver_->Reset();
  }
  int SetCaptureActive(int on) override {
    FakeCaptureSession::SetCaptureActive(on);
    receiver_->SetCaptureActive(on != 0);
    return 0;
  }

 private:
  VideoReceiver* receiver_;
};

class Laser : public EthLaserInterface {
 public:
  Laser() : EthLaserInterface(kId) {
    device_version_ = 5;
    output_format_ = OUTPUT_RAW;
  }
  // The image size and debug layout the device reported; the processor is
  // made again only for another size (making it costs more than a run).
  void SetLayout(int width, int height, bool debug) {
    debug_mode_ = debug;
    if (width == image_width_ && height == image_height_) return;
    image_width_ = width;
    image_height_ = height;
    roi_left_ = RoiRect{0, 0, width, height};
    roi_right_ = roi_left_;
    if (CreateImageProcessor(OUTPUT_RAW, 5) != 0) Fail("no image processor");
  }
  // A new session for every input: the fake keeps a record of every command.
  void Attach(Session* session) {
    capture_session_.reset(session);
    device_ready_ = true;
  }
  void SetDebug(bool on) { debug_mode_ = on; }
  bool Debug() const { return debug_mode_.load(); }
  using EthLaserInterface::GetInputImageSize;
  using EthLaserInterface::ProcessFrame;
  using EthLaserInterface::SetStreamState;
  using EthLaserInterface::TriggerRetransmit;
  using EthLaserInterface::TriggerSendFrame;
};

// Frame contents are windows of one random pattern, made once: the window of
// a frame starts one byte further for each frame id and stream, so the frames
// of the first 256 streams all differ.
constexpr size_t kContentShifts = 256 * 256;
const Bytes& ContentPattern() {
  static const Bytes pattern = sim::PatternFrame(2 * static_cast<size_t>(kBlock) + 4096 + kContentShifts, 0xC0FFEE);
  return pattern;
}

// The stream as the device sends it: frames cut for one layout, each frame's
// content fixed by the stream it belongs to and its id.
struct Stream {
  Stream(const sim::VideoDatagramBuilder::Options& cut, uint32_t epoch) : options(cut), builder(cut), epoch(epoch) {
    if (options.frameBytes + kContentShifts > ContentPattern().size()) Fail("frame larger than the content pattern");
  }
  std::span<const uint8_t> Content(uint8_t id) const {
    const size_t shift = (epoch * 256 + id) % kContentShifts;
    return std::span<const uint8_t>(ContentPattern()).subspan(shift, options.frameBytes);
  }
  Bytes Packet(uint8_t id, int index, bool resend) const {
    return builder.Packet(Content(id), index, {.frameId = id, .label = id, .timeStamp = id, .retransmission = resend});
  }
  int ppf() const { return options.stream.packetsPerFrame; }

  const sim::VideoDatagramBuilder::Options options;
  const sim::VideoDatagramBuilder builder;
  const uint32_t epoch;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Drune::utilSystem::Logger::setLogLevel(static_cast<Drune::utilSystem::LogLevel>(0));
  SetFrameClockForTesting(&FakeNow);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // One image size: making the image processor for another costs more than
  // a run, and the layout check does not depend on the size.
  constexpr int width = 8;
  constexpr int height = 4;
  const bool answerResends = (data[0] & 2) != 0;

  // One receiver for every input (its frame pool is costly to make); the
  // flush of each start leaves nothing of the previous input behind.
  static VideoReceiver* const receiver = new VideoReceiver();
  VideoPacketSink sink(receiver);
  VideoPacketReader reader(&sink);
  receiver->SetEventCallback(nullptr);
  receiver->SetReceiverMode(1);
  receiver->SetExpectedPacketCount(1ull << 40);

  // One device object for every input (it holds megabytes of staging
  // buffers); each input gives it a new session and stops its stream.
  static Laser* const shared = new Laser();
  Laser& laser = *shared;
  laser.SetLayout(width, height, (data[0] & 1) != 0);
  auto* session = new Session(receiver);
  // Commands sent and not checked yet (the fake's own record is copied whole
  // by every look at it).
  std::vector<Bytes> unchecked;
  session->SetSendHook([&unchecked](FakeCaptureSession& s, const Bytes& frame) {
    if (frame.size() >= 32 + 10) s.QueueAck({0, frame[24 + 4]});  // every command acknowledged
    unchecked.push_back(frame);
  });
  laser.Attach(session);
  receiver->RegisterRetransCallback(
      [&laser](int label, int first, int count) { laser.TriggerRetransmit(label, first, count); });

  std::unique_ptr<Stream> previous;
  std::unique_ptr<Stream> stream;
  uint32_t epoch = 0;
  bool mixed = false;  // datagrams of a stopped stream or raw datagrams were fed after the start
  // Datagrams cut for another layout (a stopped stream of the other debug
  // mode) or raw datagrams of any size were fed after the start.
  bool foreignSizes = false;
  bool streaming = false;
  bool cutDebug = false;  // the layout the receiver was cut for
  sim::VideoDatagramBuilder::Options cutOptions;
  // The receiver is cut for the device object's layout of the moment.
  const auto cut = [&] {
    cutDebug = laser.Debug();
    cutOptions = sim::MakeStreamOptions(static_cast<uint32_t>(laser.GetInputImageSize()),
                                        EthLaserInterface::kPacketBytes, 3, 3);
    receiver->SetFrameGeometry(EthLaserInterface::kPacketBytes, cutOptions.stream);
    // The pool is rebuilt only for another frame size, as the session does.
    static size_t poolFrameBytes = 0;
    if (poolFrameBytes != cutOptions.frameBytes) {
      receiver->SetFramePool(8, static_cast<int>(cutOptions.frameBytes));
      poolFrameBytes = cutOptions.frameBytes;
    }
    reader.Configure(3, cutOptions.stream.packetsPerFrame);
  };
  // A new stream: the device numbers its frames anew, with new content.
  const auto start = [&] {
    if (laser.SetStreamState(true) != 0) Fail("start not acknowledged");
    streaming = true;
    mixed = false;
    foreignSizes = false;
    previous = std::move(stream);
    stream = std::make_unique<Stream>(cutOptions, ++epoch);
  };
  const auto stop = [&] {
    if (laser.SetStreamState(false) != 0) Fail("stop not acknowledged");
    streaming = false;
  };
  const auto feed = [&](Bytes datagram) {
    Buffer buffer(datagram.data(), datagram.size());
    reader.OnPacket(buffer);
  };
  cut();
  start();

  bool deviceStreams = false;
  int resends = 0;
  const auto checkCommands = [&] {
    // Commands sent while the resends below are fed wait for the next look.
    const std::vector<Bytes> sent = std::exchange(unchecked, {});
    for (const Bytes& frame : sent) {
      if (frame.size() < 32 + 10) Fail("command shorter than its framing");
      const uint8_t* packet = frame.data() + 24;
      const uint16_t code = LoadLe16(packet + 4);
      if (code == EthernetInterface::COMMAND_START_CAPTURE) deviceStreams = true;
      if (code == EthernetInterface::COMMAND_STOP_CAPTURE) deviceStreams = false;
      if (code == EthLaserInterface::COMMAND_REQUEST_FRAMES && !deviceStreams) Fail("credit granted to a stopped stream");
      if (code != EthLaserInterface::COMMAND_RETRANSMIT) continue;
      if (!deviceStreams) Fail("resend asked of a stopped stream");
      const int label = LoadLe16(packet + 10);
      const int first = LoadLe16(packet + 12);
      const int count = LoadLe16(packet + 14);
      if (count < 1 || count > 255 || first + count > stream->ppf()) Fail("resend request outside the frame");
      // The device resends from the frames of its current stream.
      for (int i = first; answerResends && i < first + count && resends < 512; ++i, ++resends) {
        feed(stream->Packet(static_cast<uint8_t>(label), i, true));
      }
    }
  };

  Bytes left(static_cast<size_t>(4 * width * height)), right(left.size()), block(kBlock);
  for (size_t pos = 1; pos < size; checkCommands()) {
    const uint8_t op = data[pos++];
    if (op < 0x40) {
      if (pos >= size) break;
      const uint8_t id = data[pos++];
      Stream* from = (op & 0x20) && previous ? previous.get() : stream.get();
      if (from != stream.get()) mixed = true;
      if (from->options.frameBytes != stream->options.frameBytes) foreignSizes = true;
      feed(from->Packet(id, op % from->ppf(), false));
    } else if (op < 0x50) {
      if (pos + 2 > size) break;
      const int index = ((op & 15) + data[pos]) % stream->ppf();
      feed(stream->Packet(data[pos + 1], index, true));
      pos += 2;
    } else if (op < 0x60) {
      if (pos >= size) break;
      const size_t asked = data[pos++];
      const size_t len = std::min(asked, size - pos);
      feed(Bytes(data + pos, data + pos + len));
      pos += len;
      // A raw datagram may carry any label: the receiver then names the
      // frames it misses by labels this device gives other frames, and the
      // resends fill those frames with other frames' contents.
      mixed = true;
      foreignSizes = true;
    } else if (op < 0x80) {
      laser.TriggerSendFrame();
    } else if (op < 0x90) {
      g_now_ms += (op & 15) * 20;
      reader.CheckRetransmission();
    } else if (op < 0xA0) {
      if (streaming) stop();
    } else if (op < 0xB0) {
      if (streaming) stop();
      start();
    } else if (op < 0xC0) {
      laser.SetDebug(!laser.Debug());
    } else if (op < 0xD0) {
      if (streaming) stop();
      laser.SetDebug(!laser.Debug());
      cut();
      start();
    } else if (VCMFrameBuffer* frame = receiver->GetFrame(0)) {
      FrameImages out{left.data(), right.data(), block.data()};
      const size_t imageBytes = cutDebug ? static_cast<size_t>(2 * width * height) : 0;
      const int result = laser.ProcessFrame(&out, frame);
      // Frames cut for the other layout are refused; complete frames of the
      // expected one are taken unless datagrams of other sizes were fed.
      if (cutDebug != laser.Debug() && result != ERRCODE_BUFFER_SIZE) Fail("frame of the other layout taken");
      if (result != 0 && result != ERRCODE_BUFFER_SIZE) Fail("frame refused with another error");
      if (cutDebug == laser.Debug() && frame->IsComplete()) {
        if (result != 0 && !foreignSizes) Fail("complete frame of the expected layout refused");
        const std::span<const uint8_t> sent = stream->Content(static_cast<uint8_t>(frame->FrameNumber()));
        if (!mixed && !std::equal(block.begin(), block.end(), sent.begin() + static_cast<std::ptrdiff_t>(imageBytes))) {
          Fail("laser block is not the one sent in this stream");
        }
      }
      receiver->ReleaseFrame(frame);
    }
  }
  if (streaming) stop();
  session->SetSendHook(nullptr);
  receiver->RegisterRetransCallback(nullptr);
  while (VCMFrameBuffer* frame = receiver->GetFrame(0)) receiver->ReleaseFrame(frame);
  return 0;
}
