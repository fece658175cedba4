/*
 * Runs AsyncEnumServer against a UDP socket in a second network namespace, so requests and replies
 * cross real interfaces. A request sent to a filed address goes through the patcher, out of the
 * adapters that fit the target and to the device socket; a reply comes back through the handler
 * with the adapter it arrived on. Callbacks record into shared vectors under one mutex, and the
 * tests wait on a condition variable or on the device socket before they compare. The last test
 * opens the server on one concrete address instead, where the patcher stays out of the path.
 */
#include "libCapture/net/async_enum_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/kelvo_errors.h"
#include "tests/sim/udp_peer.h"
#include "tests/support/netns.h"

namespace Kelvo {
namespace {

using kelvo_sim::UdpPeer;

// Two adapters, 10.77.1.1/24 and 10.77.2.1/24, each joined by a veth pair to
// a device namespace that holds 10.77.1.2 and 10.77.2.2; a device socket
// there listens on the control port on any address.
class EnumServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves every pointer null; TearDown still runs and resets them without harm.
    if (!kelvo_test::HavePrivateNetwork()) GTEST_SKIP() << "no private network namespace";
    ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("kv0", "10.77.1.1/24", "kp0", "10.77.1.2/24", ns_.get()));
    ASSERT_TRUE(kelvo_test::CreateVethPair("kv1", "10.77.2.1/24", "kp1", "10.77.2.2/24", ns_.get()));
    // A socket stays in the namespace it was created in, so binding inside Run is enough; the
    // tests later use device_ from their own namespace.
    device_ = ns_->Run([] { return UdpPeer::Bind("0.0.0.0", kControlPort); });
    ASSERT_NE(device_, nullptr);
    server_ = std::make_unique<AsyncEnumServer>();
    // The veth pairs have to exist by now: the adapter list is read before Open and must already
    // hold both ends on this side.
    adapters_ = server_->Adapters();
    ASSERT_EQ(adapters_.size(), 2u);
    ASSERT_EQ(server_->Open(nullptr, kControlPort, true), 0);
    ASSERT_TRUE(server_->Start(0));
  }
  void TearDown() override {
    // The server goes first, by hand: mutex_, cv_ and the vectors its callbacks write are declared
    // after it, so default destruction would remove them while the server still existed.
    server_.reset();
    device_.reset();
  }

  // Patcher: writes the adapter's ip (host order, little-endian) into bytes
  // 4..7 and its first mac byte into byte 8, and records the call.
  EnumPacketPatcher Patcher() {
    return [this](char* packet, unsigned long ip, char* mac) {
      // Narrowed to 32 bits first, because unsigned long may be 8 bytes wide and the copy takes
      // exactly 4. The packet must hold at least 9 bytes; the tests that install this patcher and
      // send use 16.
      const uint32_t v = static_cast<uint32_t>(ip);
      std::memcpy(packet + 4, &v, 4);
      packet[8] = mac[0];
      std::lock_guard<std::mutex> lock(mutex_);
      patched_.push_back(v);
    };
  }
  EnumReplyHandler Handler() {
    return [this](char* reply, int len, NetwrokInterfaceInfo_t adapter) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Built from pointer and length, so a zero byte in a reply would not end the text early.
      replies_.push_back({std::string(reply, static_cast<size_t>(len)), adapter});
      cv_.notify_all();
      return true;
    };
  }
  struct Reply {
    std::string text;
    NetwrokInterfaceInfo_t adapter;
  };
  // Returns a copy taken under the lock. After 10 s it returns whatever has arrived, so callers
  // check the size before they index.
  std::vector<Reply> WaitReplies(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return replies_.size() >= n; });
    return replies_;
  }

  std::unique_ptr<kelvo_test::NetNamespace> ns_;
  std::unique_ptr<UdpPeer> device_;
  std::unique_ptr<AsyncEnumServer> server_;
  std::vector<NetworkAdapterInfo> adapters_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint32_t> patched_;
  std::vector<Reply> replies_;
  const int owner_ = 0;
  const long long key_ = kWildcardDeviceId;
};

TEST_F(EnumServerTest, RequestGoesOutPatchedThroughEveryAdapter) {
  ASSERT_EQ(server_->SetEnumCallbacks(Patcher(), Handler()), 0);
  ASSERT_EQ(server_->AddRemoteAddr(&key_, "255.255.255.255", kControlPort, &owner_), 0);
  const std::string request(16, 'r');
  ASSERT_EQ(server_->SendData(&key_, request.data(), request.size()), 0);

  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto got = device_->Receive(5000);
    ASSERT_TRUE(got.has_value()) << i;
    ASSERT_EQ(got->bytes.size(), request.size());
    uint32_t ip = 0;
    std::memcpy(&ip, got->bytes.data() + 4, 4);
    const NetworkAdapterInfo& adapter = got->to_ip == "10.77.1.255" ? adapters_[0] : adapters_[1];
    EXPECT_EQ(ip, adapter.ip) << got->to_ip;  // patched for the adapter it went through
    EXPECT_EQ(got->bytes[8], adapter.mac[0]);
    in_addr from{};
    inet_pton(AF_INET, got->from_ip.c_str(), &from);
    // inet_pton gives network order while adapter.ip is in host order, hence the ntohl.
    EXPECT_EQ(ntohl(from.s_addr), adapter.ip);
    seen.insert(got->to_ip);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"10.77.1.255", "10.77.2.255"}));
  std::lock_guard<std::mutex> lock(mutex_);
  // One patch per adapter, in the order Adapters() lists them.
  EXPECT_EQ(patched_, (std::vector<uint32_t>{adapters_[0].ip, adapters_[1].ip}));
}

TEST_F(EnumServerTest, UnicastGoesOnlyThroughTheAdapterOfItsSubnet) {
  const struct {
    const char* target;
    std::vector<std::string> expected_sources;
  } cases[] = {
      {"10.77.2.2", {"10.77.2.1"}},
      {"172.16.0.1", {}},
  };
  int owner_index = 0;
  for (const auto& c : cases) {
    // Each target gets a fresh key, 100 and then 101, because a key that is already filed keeps
    // its first address.
    const long long id = 100 + owner_index++;
    ASSERT_EQ(server_->AddRemoteAddr(&id, c.target, kControlPort, &owner_), 0);
    EXPECT_EQ(server_->SendData(&id, "ping", 4), 0) << c.target;
    std::vector<std::string> sources;
    for (auto& d : device_->ReceiveUntilQuiet(300)) sources.push_back(d.from_ip);
    EXPECT_EQ(sources, c.expected_sources) << c.target;
  }
}

TEST_F(EnumServerTest, OversizeRequestIsRefused) {
  ASSERT_EQ(server_->AddRemoteAddr(&key_, "255.255.255.255", kControlPort, &owner_), 0);
  // One byte over the staging size, the smallest request that must be refused.
  const std::vector<char> big(AsyncEnumServer::kStagingBytes + 1, 'x');
  EXPECT_EQ(server_->SendData(&key_, big.data(), big.size()), ERRCODE_INVALIDARG);
  // The refusal must come before any sending, so not even a shortened datagram may show up.
  EXPECT_FALSE(device_->Receive(300).has_value());
}

TEST_F(EnumServerTest, ReplyCarriesTheAdapterItCameInOn) {
  ASSERT_EQ(server_->SetEnumCallbacks(Patcher(), Handler()), 0);
  // Addressed to the second adapter's ip, so the handler has to report adapters_[1]; reporting the
  // first adapter by default would fail.
  ASSERT_TRUE(device_->SendTo("10.77.2.1", kControlPort, std::vector<uint8_t>{'o', 'k'}));
  const auto replies = WaitReplies(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "ok");
  EXPECT_EQ(replies[0].adapter.index, adapters_[1].index);
  EXPECT_EQ(replies[0].adapter.ip, adapters_[1].ip);
  EXPECT_EQ(std::memcmp(replies[0].adapter.mac, adapters_[1].mac, 6), 0);
  EXPECT_EQ(replies[0].adapter.reserved[0] | replies[0].adapter.reserved[1], 0);
}

TEST_F(EnumServerTest, WithoutCallbacksRepliesRouteNormallyAndSendsAreUnpatched) {
  ASSERT_EQ(server_->SetEnumCallbacks(Patcher(), Handler()), 0);
  // Installing callbacks and then passing null shows that null removes them, not merely that none
  // were set.
  ASSERT_EQ(server_->SetEnumCallbacks(nullptr, nullptr), 0);
  // With both flags on, the first 8 bytes are cut off as a key and the rest goes to the wildcard
  // receiver: eight 0x55 bytes and 'z' arrive as "z".
  server_->SetReceiveKeying(1, 1);
  std::mutex m;
  std::condition_variable cv;
  std::string routed;
  ASSERT_EQ(server_->RegisterReceiver(&key_,
                                      [&](const char* d, size_t n) {
                                        std::lock_guard<std::mutex> lock(m);
                                        routed.assign(d, n);
                                        cv.notify_all();
                                      },
                                      &owner_),
            0);
  std::vector<uint8_t> reply(8, 0x55);
  reply.push_back('z');
  ASSERT_TRUE(device_->SendTo("10.77.1.1", kControlPort, reply));
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !routed.empty(); });
    EXPECT_EQ(routed, "z");
  }
  ASSERT_EQ(server_->AddRemoteAddr(&key_, "255.255.255.255", kControlPort, &owner_), 0);
  const std::string request(16, 'r');
  ASSERT_EQ(server_->SendData(&key_, request.data(), request.size()), 0);
  const auto sent = device_->ReceiveUntilQuiet(300);
  // Still one datagram per adapter; without a patcher just the contents stay as they were given.
  EXPECT_EQ(sent.size(), 2u);
  for (auto& d : sent) EXPECT_EQ(std::string(d.bytes.begin(), d.bytes.end()), request);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_TRUE(patched_.empty());
  EXPECT_TRUE(replies_.empty());
}

TEST(EnumServerSingleSocketTest, PatcherIsNeverCalled) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto ns = kelvo_test::NetNamespace::Create();
  ASSERT_NE(ns, nullptr);
  ASSERT_TRUE(kelvo_test::CreateVethPair("kv0", "10.77.1.1/24", "kp0", "10.77.1.2/24", ns.get()));
  auto device = ns->Run([] { return UdpPeer::Bind("10.77.1.2", kControlPort); });
  ASSERT_NE(device, nullptr);
  AsyncEnumServer server;
  // A concrete local address in place of null gives the single-socket mode this test is about.
  ASSERT_EQ(server.Open("10.77.1.1", kControlPort, true), 0);
  bool patched = false;
  server.SetEnumCallbacks([&](char*, unsigned long, char*) { patched = true; }, nullptr);
  const int owner = 0;
  const long long id = 7;
  ASSERT_EQ(server.AddRemoteAddr(&id, "10.77.1.2", kControlPort, &owner), 0);
  ASSERT_EQ(server.SendData(&id, "one", 3), 0);
  auto got = device->Receive(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), "one");
  // Checked after the datagram has arrived, when the send path has run to its end.
  EXPECT_FALSE(patched);
}

}  // namespace
}  // namespace Kelvo
