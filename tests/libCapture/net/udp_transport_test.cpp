#include "libCapture/net/udp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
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
#include "tests/sim/udp_peer.h"
#include "tests/support/netns.h"

namespace Kelvo {
namespace {

using kelvo_sim::Keyed;
using kelvo_sim::UdpPeer;

const uint8_t kId[8] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};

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

}  // namespace
}  // namespace Kelvo
