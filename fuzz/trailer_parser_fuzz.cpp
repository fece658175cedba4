// Fuzzes the video path from datagram to frame: the input is cut into
// datagrams that go through the packet reader (trailer parsing), the
// receiver (loss detection, resend requests) and the jitter buffer.
// Input: byte 0 trailer type (bit 7: with a retransmission callback, as the
// Ethernet laser device registers; without one, as the stereo camera runs),
// byte 1 receiver mode, byte 2 packets per frame, then datagrams as
// [length byte][bytes...].
#include <cstddef>
#include <cstdint>
#include <vector>

#include "libCapture/video/video_packet_reader.h"
#include "libCapture/video/video_receiver.h"
#include "tests/sim/video_datagram_builder.h"
#include "utility/logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The path logs refused datagrams and losses: off, or the log file grows by
  // hundreds of megabytes a minute.
  Drune::utilSystem::Logger::setLogLevel(static_cast<Drune::utilSystem::LogLevel>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Kelvo;
  if (size < 3) return 0;
  const int trailerType = data[0] % 4;
  const int mode = (data[1] % 3 == 0) ? 1 : (data[1] % 3 == 1 ? 3 : 2);
  const int packetsPerFrame = 1 + data[2] % 64;
  const uint32_t packetSize = 16 + (data[1] >> 2);
  StreamInfo info{packetsPerFrame / 2 + 1, static_cast<int>(packetSize / 3), static_cast<int>(packetSize),
                  packetsPerFrame};
  VideoReceiver receiver;
  receiver.SetReceiverMode(mode);
  receiver.SetFrameGeometry(static_cast<int>(packetSize), info);
  receiver.SetFramePool(4, 4096);
  receiver.SetCaptureActive(data[1] & 1);
  receiver.SetExpectedPacketCount(data[2] * 7u);
  if (data[0] & 0x80) receiver.RegisterRetransCallback([](int, int, int) {});
  receiver.Reset();
  VideoPacketSink sink(&receiver);
  VideoPacketReader reader(&sink);
  reader.Configure(trailerType, packetsPerFrame);
  size_t pos = 3;
  int n = 0;
  while (pos < size) {
    const size_t len = data[pos++];
    const size_t take = len < size - pos ? len : size - pos;
    Buffer datagram(data + pos, take);  // exactly the datagram's bytes
    reader.OnPacket(datagram);
    pos += take;
    if (++n % 8 == 0) reader.CheckRetransmission();
    if (VCMFrameBuffer* frame = receiver.GetFrame(0)) receiver.ReleaseFrame(frame);
  }
  reader.NotifyStreamIdle();
  return 0;
}
