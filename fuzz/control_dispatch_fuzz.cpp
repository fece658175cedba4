// Fuzzes the control path from the socket server to the host's reads: each
// datagram is routed by the socket server's dispatch (keyed, unkeyed or
// wildcard) to one of two devices, handed on as the control channel's worker
// hands it (media channel, session), typed by the Ethernet stereo camera's
// classifier, and queued as acknowledgements, data replies or flash data;
// the operations in between send commands, read what was queued and clear
// the queues, as the device object does. Nothing opens a socket or starts a
// thread: the server is never opened and the channel's queue is left out.
// Input: operations until the input ends:
//   0x00-0x3F  datagram keyed for device A: [length high][length low][bytes]
//   0x40-0x7F  datagram as it comes (the fuzzer writes any key): [length][bytes]
//   0x80-0x8F  a command goes out from device (op & 1)
//   0x90-0x9F  ReadAck of (op & 7) + 1 bytes from device (op & 8)
//   0xA0-0xAF  ReadData of [next byte] * 64 bytes from device (op & 1)
//   0xB0-0xBF  ClearBuffers of device (op & 1)
//   0xC0-0xCF  routing: keyed (op & 1), wildcard (op & 2)
//   0xD0-0xFF  trailer mode (op % 3 + 1) of device (op & 4 ? B : A)
// Device B holds the factory id, the entry unkeyed routing delivers to.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "device/ethernet/ethernet_interface.h"
#include "libCapture/net/async_socket_server.h"
#include "libCapture/net/data_media_channel.h"
#include "libCapture/session/net_capture_session.h"
#include "utility/logger.h"

namespace {

using namespace Kelvo;

constexpr uint8_t kIdA[8] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
constexpr uint8_t kIdB[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

// A socket server that is never opened: only its routing runs.
class RoutingServer : public AsyncSocketServer {
 public:
  using AsyncSocketServer::DispatchPacket;
};

class Classifying : public EthernetInterface {
 public:
  explicit Classifying(const uint8_t* id) : EthernetInterface(id) {}
  void SetTrailerMode(int mode) { time_stamp_mode_ = mode; }
};

// One device's control chain behind the server: media channel, session with
// the kind's classifier.
struct Device {
  explicit Device(const uint8_t id[8]) : classifier(id), media(id), session(64, 16) {
    session.SetMessageClassifier([this](unsigned char*& data, size_t& len) { return classifier.ClassifyMessage(data, len); });
    media.RegisterMessageObserver([this](const char* data, size_t len) {
      session.OnMessage(reinterpret_cast<const unsigned char*>(data), len);
    });
  }
  Classifying classifier;
  DataMediaChannel media;
  NetCaptureSession session;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Drune::utilSystem::Logger::setLogLevel(static_cast<Drune::utilSystem::LogLevel>(0));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once (each device and session holds 4 MiB staging buffers); the
  // classifiers' staging state carries over from one input to the next, as
  // it does on a real control channel, while the queues start empty.
  static RoutingServer* server = new RoutingServer();
  static Device* a = new Device(kIdA);
  static Device* b = new Device(kIdB);
  Device* devices[2] = {a, b};
  server->SetReceiveKeying(1, 0);
  const long long keyA = DeviceKeyFromId(kIdA);
  const long long keyB = DeviceKeyFromId(kIdB);
  const long long* keys[2] = {&keyA, &keyB};
  for (int i = 0; i < 2; ++i) {
    Device* device = devices[i];
    device->session.ClearBuffers();
    device->classifier.SetTrailerMode(1);
    server->RegisterReceiver(
        keys[i],
        [device](const char* bytes, size_t len) {
          Buffer packet(bytes, len);  // the channel's copy
          device->media.OnPacket(packet);
        },
        device);
  }

  size_t pos = 0;
  std::vector<uint8_t> out;
  while (pos < size) {
    const uint8_t op = data[pos++];
    if (op < 0x40) {
      if (pos + 2 > size) break;
      size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
      pos += 2;
      len = std::min(len, size - pos);
      std::vector<uint8_t> datagram(kIdA, kIdA + 8);
      datagram.insert(datagram.end(), data + pos, data + pos + len);
      std::unique_ptr<uint8_t[]> exact(new uint8_t[datagram.size()]);
      std::copy(datagram.begin(), datagram.end(), exact.get());
      server->DispatchPacket(exact.get(), datagram.size());
      pos += len;
    } else if (op < 0x80) {
      if (pos >= size) break;
      const size_t asked = data[pos++];
      const size_t len = std::min(asked, size - pos);
      std::unique_ptr<uint8_t[]> exact(new uint8_t[len ? len : 1]);
      std::copy(data + pos, data + pos + len, exact.get());
      server->DispatchPacket(exact.get(), len);  // exactly the datagram's bytes
      pos += len;
    } else if (op < 0x90) {
      const uint8_t command[10] = {3, 0, 0, 0, 17, 0, 0, 0, 0, 0};
      devices[op & 1]->session.SendData(command, sizeof(command));  // no transport: only the waiting counts
    } else if (op < 0xA0) {
      uint8_t ack[8];
      devices[(op >> 3) & 1]->session.ReadAck(ack, (op & 7) + 1u, 0);
    } else if (op < 0xB0) {
      if (pos >= size) break;
      out.resize(static_cast<size_t>(data[pos++]) * 64);
      size_t got = 0;
      devices[op & 1]->session.ReadData(out.data(), out.size(), &got, 0);
      if (got > out.size()) std::abort();
    } else if (op < 0xC0) {
      devices[op & 1]->session.ClearBuffers();
    } else if (op < 0xD0) {
      server->SetReceiveKeying(op & 1, (op >> 1) & 1);
    } else {
      devices[(op >> 2) & 1]->classifier.SetTrailerMode(op % 3 + 1);
    }
    for (Device* d : devices) {
      if (d->session.QueuedAcksForTesting() > NetCaptureSession::kMaxQueuedAcks ||
          d->session.QueuedDataRepliesForTesting() > NetCaptureSession::kMaxQueuedDataReplies ||
          d->session.QueuedDataBytesForTesting() > NetCaptureSession::kMaxQueuedDataBytes) {
        std::abort();
      }
    }
  }
  server->SetReceiveKeying(1, 0);
  server->UnregisterReceiver(&keyA, a);
  server->UnregisterReceiver(&keyB, b);
  return 0;
}
