#include "libCapture/net/udp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_errors.h"
#include "libCapture/net/async_channel.h"
#include "libCapture/net/async_socket_server.h"
#include "libCapture/net/data_media_channel.h"
#include "libCapture/net/datagram_queue.h"
#include "tests/sim/udp_peer.h"
#include "tests/support/netns.h"

namespace Kelvo {
namespace {

using kelvo_sim::Keyed;
using kelvo_sim::UdpPeer;

const uint8_t kId[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
const uint8_t kOtherId[8] = {0x11, 0x21, 0x31, 0x41, 0x51, 0x61, 0x71, 0x81};
const uint8_t kUnknownId[8] = {9, 9, 9, 9, 9, 9, 9, 9};

// Keeps every datagram a channel worker hands over, whole.
class KeepingSink : public MediaChannel {
 public:
  int OnPacket(Buffer& packet) override {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.emplace_back(packet.data(), packet.data() + packet.size());
    cv_.notify_all();
    return 0;
  }
  // Waits up to 10 s for n datagrams; returns what came.
  std::vector<std::vector<uint8_t>> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::vector<uint8_t>> got_;
};

// A device's end of the video path: transport, channel and sink.
struct DeviceChain {
  DeviceChain(AsyncSocketServer* server, const uint8_t id[8]) : transport(server, id), channel(&sink, 8192) {
    channel.ConnectTransport(&transport);
  }
  ~DeviceChain() {
    channel.Stop();
    transport.Unregister();
  }
  KeepingSink sink;
  UdpTransport transport;
  AsyncChannel channel;
};

// A typed datagram: tag, padding, the type byte 5 bytes before the end.
std::vector<uint8_t> Typed(uint8_t tag, uint8_t type) {
  std::vector<uint8_t> d(12, 0);
  d[0] = tag;
  d[d.size() - 5] = type;
  return d;
}

TEST(UdpTransportTest, WithoutServerReportsNotInitialized) {
  UdpTransport transport(nullptr, kId);
  EXPECT_FALSE(transport.IsRegistered());
  EXPECT_EQ(transport.SendData("x", 1), ERRCODE_NOT_INITIALIZED);
  EXPECT_EQ(transport.Connect("127.0.0.1", 1), ERRCODE_NOT_INITIALIZED);
}

// The control chain of one device: peer -> server -> transport -> channel
// worker -> message observer, and back out through SendData.
TEST(UdpTransportTest, ControlChainCarriesDatagramsBothWays) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto device = UdpPeer::Bind("127.0.0.1", 0);
  ASSERT_NE(device, nullptr);
  AsyncSocketServer server;
  ASSERT_EQ(server.Open(nullptr, kControlPort, true), 0);
  ASSERT_TRUE(server.Start(0));

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> messages;
  DataMediaChannel media(kId);
  media.RegisterMessageObserver([&](const char* data, size_t len) {
    std::lock_guard<std::mutex> lock(m);
    messages.emplace_back(data, len);
    cv.notify_all();
  });
  UdpTransport transport(&server, kId);
  ASSERT_TRUE(transport.IsRegistered());
  AsyncChannel channel(&media, 8192);
  channel.ConnectTransport(&transport);
  ASSERT_TRUE(channel.Start(0));
  ASSERT_EQ(transport.Connect("127.0.0.1", device->port()), 0);

  UdpTransport twin(&server, kId);  // a second device with the same id
  EXPECT_FALSE(twin.IsRegistered());
  EXPECT_EQ(twin.Connect("127.0.0.1", 9), ERRCODE_CHANNEL_EXISTS);

  ASSERT_TRUE(device->SendTo("127.0.0.1", kControlPort, Keyed(kId, {'a', 'c', 'k'})));
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !messages.empty(); });
    EXPECT_EQ(messages, std::vector<std::string>{"ack"});
  }
  ASSERT_EQ(transport.SendData("cmd", 3), 0);
  auto got = device->Receive(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), "cmd");

  channel.Stop();
  transport.Unregister();
  EXPECT_FALSE(server.HasClients());
}

// A device's chain is built and torn down again and again on a server that
// keeps receiving its datagrams: connecting and disconnecting the channel
// races the receive thread's emits (run under TSan).
TEST(UdpTransportTest, ConnectingWhileTheServerDeliversIsSafe) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto device = UdpPeer::Bind("127.0.0.1", 0);
  ASSERT_NE(device, nullptr);
  AsyncSocketServer server;
  ASSERT_EQ(server.Open(nullptr, kVideoPort, false), 0);
  ASSERT_TRUE(server.Start(0));
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (int i = 0; i < 200000 && !done; ++i) {
      device->SendTo("127.0.0.1", kVideoPort, Keyed(kId, {1, 2, 3, 4, 5, 6}));
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  struct CountingSink : MediaChannel {
    int OnPacket(Buffer&) override { return 0; }
  } sink;
  for (int round = 0; round < 100; ++round) {
    auto transport = std::make_unique<UdpTransport>(&server, kId);
    ASSERT_TRUE(transport->IsRegistered());
    auto channel = std::make_unique<AsyncChannel>(&sink, 64);
    channel->ConnectTransport(transport.get());
    if (round % 2 == 0) {
      ASSERT_TRUE(channel->Start(0));
    }
    if (round % 3 == 0) {
      channel.reset();  // the channel goes first: disconnects while emits run
      transport->Unregister();
    } else {
      channel->Stop();
      transport->Unregister();
      channel.reset();
    }
    transport.reset();
  }
  done = true;
  sender.join();
  EXPECT_FALSE(server.HasClients());
}

// A video server opened but not started, and a peer playing the devices:
// what the peer sends before Start waits in the socket for the server's first
// receive call, which takes it all at once.
class ReceiveBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    peer_ = UdpPeer::Bind("127.0.0.1", 0);
    ASSERT_NE(peer_, nullptr);
    ASSERT_EQ(server_.Open(nullptr, kVideoPort, false), 0);
  }
  void Send(const std::vector<uint8_t>& d) { ASSERT_TRUE(peer_->SendTo("127.0.0.1", kVideoPort, d)); }

  std::unique_ptr<UdpPeer> peer_;
  AsyncSocketServer server_;
};

// Datagrams of two devices, retransmitted ones among them, queued in the
// socket before the server's first receive call takes them all at once: each
// channel gets only its own, retransmitted ones first, each kind in order;
// datagrams of an unknown device or of an unknown type are dropped.
TEST_F(ReceiveBatchTest, OneReceiveBatchMixingDevicesAndRetransmissions) {
  DeviceChain a(&server_, kId);
  DeviceChain b(&server_, kOtherId);
  ASSERT_TRUE(a.transport.IsRegistered());
  ASSERT_TRUE(b.transport.IsRegistered());
  a.channel.EnableRetransQueue(1);
  ASSERT_TRUE(a.channel.Start(0));
  ASSERT_TRUE(b.channel.Start(0));
  const std::vector<std::vector<uint8_t>> sent = {
      Keyed(kId, Typed('1', 0)),      Keyed(kOtherId, {'x'}),         Keyed(kId, Typed('R', 1)),
      Keyed(kId, Typed('2', 0)),      Keyed(kUnknownId, {'?'}),       Keyed(kOtherId, {'y'}),
      Keyed(kId, Typed('S', 1)),      Keyed(kId, Typed('!', 2)),      Keyed(kId, Typed('3', 0)),
      Keyed(kOtherId, {'z'}),
  };
  for (const auto& d : sent) Send(d);
  ASSERT_TRUE(server_.Start(0));
  auto tags = [](const std::vector<std::vector<uint8_t>>& got) {
    std::string out;
    for (const auto& d : got) out += d.empty() ? '-' : static_cast<char>(d[0]);
    return out;
  };
  EXPECT_EQ(tags(a.sink.WaitFor(5)), "RS123");
  EXPECT_EQ(tags(b.sink.WaitFor(3)), "xyz");
}

// Datagrams longer than a pool buffer's first storage, up to the longest the
// server takes, arrive whole and in order between short ones, also when a
// buffer that grew for a long one carries a short one later.
TEST_F(ReceiveBatchTest, DatagramsLargerThanAPoolBufferArriveWhole) {
  DeviceChain device(&server_, kId);
  ASSERT_TRUE(device.channel.Start(0));
  const size_t longest = AsyncSocketServer::kReceiveBufferBytes - 8;  // less the key
  const size_t sizes[] = {40, DatagramQueue::kBufferBytes + 1, 7, 9000, longest, 1, longest, 3000, 12};
  std::vector<std::vector<uint8_t>> payloads;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<uint8_t> p(sizes[i]);
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<uint8_t>(k * 31 + i);
    payloads.push_back(p);
  }
  // Twice: once queued before the first receive (one batch), once one by one.
  for (const auto& p : payloads) Send(Keyed(kId, p));
  ASSERT_TRUE(server_.Start(0));
  EXPECT_EQ(device.sink.WaitFor(payloads.size()), payloads);
  for (const auto& p : payloads) Send(Keyed(kId, p));
  std::vector<std::vector<uint8_t>> twice = payloads;
  twice.insert(twice.end(), payloads.begin(), payloads.end());
  EXPECT_EQ(device.sink.WaitFor(twice.size()), twice);
}

}  // namespace
}  // namespace Kelvo
