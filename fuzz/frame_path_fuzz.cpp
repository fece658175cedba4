// Fuzzes the Ethernet stereo camera's video path as the product runs it: no
// retransmission callback, datagrams through the packet reader, the receiver
// and the jitter buffer into frames, flushes and geometry changes in between,
// and every frame handed out (by grab, or to the event callback under the
// jitter lock) converted by the stereo image processor into host buffers of
// exactly the size it states.
// Input: byte 0 options (bit 0: trailer type 2, else 1; bit 1: receiver
// mode 1, else 3; bit 2: push delivery; bits 3-4: output format; bit 5:
// region mode; bit 6: an inner region), byte 1 image width (2..64, even),
// byte 2 image height (1..16), byte 3 payload bytes per datagram (8..135),
// then operations:
//   0x00-0x7F  datagram of packet (op & 0x3F) of the frame whose id is the
//              next byte, payload from a fixed pattern; op bit 6: cut the
//              datagram short by the following byte
//   0x80-0xBF  raw datagram: [length byte][bytes]
//   0xC0-0xCF  flush (what the session's Flush and Start do)
//   0xD0-0xDF, 0xF0-0xFE  grab, convert, release
//   0xE0-0xEF  switch the region mode
//   0xFF       the frame pool rebuilt for the geometry (the geometry update)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imgproc/stereo_img_processor.h"
#include "libCapture/video/video_packet_reader.h"
#include "libCapture/video/video_receiver.h"
#include "tests/sim/video_datagram_builder.h"
#include "utility/logger.h"

namespace {

using namespace Kelvo;

// Exact-size host images, so that ASan reports any byte written past them.
struct HostImages {
  explicit HostImages(size_t bytes) : left(new uint8_t[bytes ? bytes : 1]), right(new uint8_t[bytes ? bytes : 1]) {}
  std::unique_ptr<uint8_t[]> left;
  std::unique_ptr<uint8_t[]> right;
};

void Convert(StereoImgProcessor& processor, bool roiMode, const VCMFrameBuffer* frame) {
  HostImages host(processor.GetOutputImageBytes(roiMode));
  const StereoImagePtrs dst{host.left.get(), host.right.get()};
  processor.Process(frame->Data(), static_cast<size_t>(frame->ReadableBytes()), &dst, roiMode);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The path logs every refused datagram: off, or the log file grows by
  // hundreds of megabytes a minute.
  Drune::utilSystem::Logger::setLogLevel(static_cast<Drune::utilSystem::LogLevel>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int trailerType = (data[0] & 1) ? 2 : 1;
  const int receiverMode = (data[0] & 2) ? 1 : 3;
  const bool push = (data[0] & 4) != 0;
  const int outputFormat = (data[0] >> 3) % 3;
  bool roiMode = (data[0] & 0x20) != 0;
  const int width = 2 * (1 + data[1] % 32);
  const int height = 1 + data[2] % 16;
  const uint32_t packetSize = 8 + data[3] % 128;

  StereoImgConfig config;
  config.full_width = width;
  config.full_height = height;
  config.roi_left = config.roi_right = ImageRect{0, 0, width, height};
  if ((data[0] & 0x40) && width > 2 && height > 1) {
    config.full_width = width + 2;
    config.full_height = height + 1;
    config.roi_left = ImageRect{2, 1, width, height};
    config.roi_right = ImageRect{0, 0, width, height};
  }
  config.output_format = outputFormat;
  config.reorder_mode = REORDER_NONE;
  config.input_format = PIXEL_BAYER_GR8;  // the Ethernet stereo camera's samples
  const std::shared_ptr<StereoImgProcessor> processor = CreateStereoImgProcessor(config);
  if (!processor) return 0;

  const uint32_t imageBytes = static_cast<uint32_t>(width * height);
  const auto options = sim::MakeStreamOptions(imageBytes, packetSize, trailerType, trailerType);
  const sim::VideoDatagramBuilder builder(options);
  const int packetsPerFrame = options.stream.packetsPerFrame;
  const int frameBytes = static_cast<int>(options.frameBytes);

  // One receiver for every input (making its initial frame pool costs more
  // than most inputs): each input configures it anew, and its flush and
  // rebuilt pool leave nothing of the previous input behind.
  static VideoReceiver* const shared = new VideoReceiver();
  VideoReceiver& receiver = *shared;
  VideoPacketSink sink(&receiver);
  VideoPacketReader reader(&sink);
  receiver.SetEventCallback(nullptr);
  receiver.SetReceiverMode(receiverMode);
  receiver.SetCaptureActive(true);
  // The pool is rebuilt only for a geometry other than the previous input's
  // (as the session does when the frame size changes).
  static int lastPacketSize = 0;
  static int lastFrameBytes = 0;
  if (lastPacketSize != static_cast<int>(packetSize) || lastFrameBytes != frameBytes) {
    receiver.SetFrameGeometry(static_cast<int>(packetSize), options.stream);
    receiver.SetFramePool(16, frameBytes);
    lastPacketSize = static_cast<int>(packetSize);
    lastFrameBytes = frameBytes;
  }
  reader.Configure(trailerType, packetsPerFrame);
  if (push) {
    receiver.SetEventCallback([&](KelvoEvent_t event, bool, VCMFrameBuffer* frame) {
      if (event == EVENT_FRAME && frame != nullptr) Convert(*processor, roiMode, frame);
    });
  }
  receiver.Reset();

  const std::vector<uint8_t> pattern = sim::PatternFrame(options.frameBytes, 0);
  size_t pos = 4;
  while (pos < size) {
    const uint8_t op = data[pos++];
    if (op < 0x80) {
      if (pos >= size) break;
      const uint8_t frameId = data[pos++];
      const int index = (op & 0x3F) % packetsPerFrame;
      std::vector<uint8_t> datagram = builder.Packet(pattern, index, {.frameId = frameId, .timeStamp = frameId});
      if ((op & 0x40) && pos < size) {
        const size_t cut = std::min<size_t>(data[pos++], datagram.size());
        datagram.erase(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(cut));
      }
      Buffer buffer(datagram.data(), datagram.size());
      reader.OnPacket(buffer);
    } else if (op < 0xC0) {
      if (pos >= size) break;
      const size_t asked = data[pos++];
      const size_t len = std::min(asked, size - pos);
      Buffer buffer(data + pos, len);  // exactly the datagram's bytes
      reader.OnPacket(buffer);
      pos += len;
    } else if (op < 0xD0) {
      receiver.Reset();
    } else if (op >= 0xE0 && op < 0xF0) {
      roiMode = !roiMode;
    } else if (op == 0xFF) {
      receiver.SetFrameGeometry(static_cast<int>(packetSize), options.stream);
      receiver.SetFramePool(16, frameBytes);
    } else if (VCMFrameBuffer* frame = receiver.GetFrame(0)) {
      Convert(*processor, roiMode, frame);
      receiver.ReleaseFrame(frame);
    }
  }
  while (VCMFrameBuffer* frame = receiver.GetFrame(0)) {
    Convert(*processor, roiMode, frame);
    receiver.ReleaseFrame(frame);
  }
  receiver.SetEventCallback(nullptr);
  return 0;
}
