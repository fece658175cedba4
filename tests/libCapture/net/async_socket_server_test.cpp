/*
 * Exercises AsyncSocketServer over loopback and veth links: routing of received datagrams to
 * receivers by an 8-byte key, ownership of entries, sending, and the shared server slots that
 * sessions join and leave. In the fixture a peer socket sends to the server, whose receive thread
 * calls receivers that append to an Inbox, and the test waits there for a marker sent last.
 * Entries are filed under a key together with an owner pointer, and changes by another owner are
 * refused or ignored. Slot tests hold g_socket_server_mutex around each join, leave and look at a
 * slot.
 */
#include "libCapture/net/async_socket_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/kelvo_errors.h"
#include "libCapture/net/udp_transport.h"
#include "tests/sim/udp_peer.h"
#include "tests/support/log_recorder.h"
#include "tests/support/netns.h"

namespace Kelvo {
namespace {

using kelvo_sim::Keyed;
using kelvo_sim::UdpPeer;

const uint8_t kIdA[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// Chosen so that its key equals kWildcardDeviceId, which the routing test asserts before relying
// on it.
const uint8_t kIdWild[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
const uint8_t kIdUnknown[8] = {9, 9, 9, 9, 9, 9, 9, 9};
// Payload of the datagram sent last. Once it has arrived, the earlier ones have been handled, so
// an entry that is absent was dropped and is not just late.
const std::vector<uint8_t> kMarker = {'E', 'N', 'D'};

// Collects what receivers get: "<name>:<payload>".
class Inbox {
 public:
  // The name is copied into the receiver, so one inbox can serve several and still tell them
  // apart: "hello" for A is filed as "A:hello".
  AsyncSocketServer::Receiver For(const std::string& name) {
    return [this, name](const char* data, size_t len) {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(name + ":" + std::string(data, len));
      cv_.notify_all();
    };
  }
  // Waits up to 10 s until an entry equal to `last` arrived; returns all.
  std::vector<std::string> WaitUntil(const std::string& last) {
    // Returns all entries, not just the awaited one, so callers can also prove that nothing else
    // arrived. On a timeout the returned list lacks `last` and the caller's comparison fails.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return std::find(got_.begin(), got_.end(), last) != got_.end(); });
    return got_;
  }
  // Needed between phases of a test, since WaitUntil would otherwise be satisfied by an old entry
  // at once.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class SocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kelvo_test::HavePrivateNetwork()) GTEST_SKIP() << "no private network namespace";
    ASSERT_EQ(server_.Open(nullptr, kVideoPort, false), 0);
    ASSERT_TRUE(server_.Start(0));
    // Port 0 lets the system choose a free port; tests that send to the peer ask port() for it.
    peer_ = UdpPeer::Bind("127.0.0.1", 0);
    ASSERT_NE(peer_, nullptr);
  }
  // A failed ASSERT here returns from Send alone; the test is marked failed but its body carries
  // on.
  void Send(const std::vector<uint8_t>& d) { ASSERT_TRUE(peer_->SendTo("127.0.0.1", kVideoPort, d)); }
  long long Key(const uint8_t id[8]) { return DeviceKeyFromId(id); }

  AsyncSocketServer server_;
  std::unique_ptr<UdpPeer> peer_;
  Inbox inbox_;
  // An owner is told by its address, not its value: both are 0, yet they count as two owners. They
  // must stay separate objects.
  const int owner_a_ = 0;
  const int owner_w_ = 0;
};

TEST_F(SocketServerTest, RoutesByKeyInEachMode) {
  const long long a = Key(kIdA), w = Key(kIdWild);
  ASSERT_EQ(w, kWildcardDeviceId);
  ASSERT_EQ(server_.RegisterReceiver(&a, inbox_.For("A"), &owner_a_), 0);
  ASSERT_EQ(server_.RegisterReceiver(&w, inbox_.For("W"), &owner_w_), 0);

  struct Case {
    int keyed, wildcard;
    std::vector<std::vector<uint8_t>> datagrams;
    std::vector<std::string> expected;  // before the marker
    std::string marker;
  };
  // One byte short of a key, so keyed mode must drop it. A bare 8-byte key is long enough and is
  // delivered with an empty payload, as "A:".
  const std::vector<uint8_t> seven(kIdA, kIdA + 7);
  // Flags 1,0 cut off the 8-byte key and route by it; 0,0 passes the whole datagram to the
  // wildcard receiver; 1,1 cuts off the key but sends everything to the wildcard receiver. The
  // same marker datagram thus shows up as "A:END", as "W:" with the raw key bytes before END, and
  // as "W:END".
  const Case cases[] = {
      {1, 0,
       {Keyed(kIdA, Bytes("hello")), Keyed(kIdWild, Bytes("wild")), Keyed(kIdUnknown, Bytes("lost")), seven,
        Keyed(kIdA, {})},
       {"A:hello", "W:wild", "A:"},
       "A:END"},
      {0, 0, {Bytes("whole datagram")}, {"W:whole datagram"}, "W:" + std::string(reinterpret_cast<const char*>(kIdA), 8) + "END"},
      {1, 1, {Keyed(kIdA, Bytes("zz")), Keyed(kIdUnknown, Bytes("yy"))}, {"W:zz", "W:yy"}, "W:END"},
  };
  for (const Case& c : cases) {
    inbox_.Clear();
    // The mode changes while the receive thread runs. The previous case has waited for its marker,
    // so none of its datagrams are left to be routed under the new mode.
    server_.SetReceiveKeying(c.keyed, c.wildcard);
    for (const auto& d : c.datagrams) Send(d);
    Send(Keyed(kIdA, kMarker));
    std::vector<std::string> expected = c.expected;
    expected.push_back(c.marker);
    EXPECT_EQ(inbox_.WaitUntil(c.marker), expected) << "keyed " << c.keyed << " wildcard " << c.wildcard;
  }
}

// An entry that names its device's address takes nothing from another
// sender; each drop is counted, logged at every power of two.
TEST_F(SocketServerTest, EntryWithItsDeviceAddressDropsOtherSenders) {
  const long long a = Key(kIdA);
  ASSERT_EQ(server_.RegisterReceiver(&a, inbox_.For("A"), &owner_a_), 0);
  in_addr device{};
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &device), 1);
  // The address is passed as inet_pton left it, in network order.
  ASSERT_EQ(server_.SetReceiverPeer(&a, &owner_a_, device.s_addr, false), 0);
  const int other = 0;
  // The address is the same and the key exists; the call fails because of the different owner
  // pointer alone.
  EXPECT_EQ(server_.SetReceiverPeer(&a, &other, device.s_addr, false), ERRCODE_INVALIDARG);
  auto stranger = UdpPeer::Bind("127.0.0.2", 0);
  ASSERT_NE(stranger, nullptr);
  kelvo_test::LogRecorder log;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stranger->SendTo("127.0.0.1", kVideoPort, Keyed(kIdA, Bytes("forged"))));
  // Comes from the permitted address after the five forged ones, so the drop count is final once
  // it arrives.
  Send(Keyed(kIdA, kMarker));
  EXPECT_EQ(inbox_.WaitUntil("A:END"), std::vector<std::string>{"A:END"});
  EXPECT_EQ(server_.ForeignDroppedForTesting(), 5u);
  EXPECT_EQ(log.Count("Datagram From Another Sender Dropped, Sender 127.0.0.2"), 3u);  // 1, 2, 4

  // Address 0: every sender again.
  inbox_.Clear();
  ASSERT_EQ(server_.SetReceiverPeer(&a, &owner_a_, 0, false), 0);
  ASSERT_TRUE(stranger->SendTo("127.0.0.1", kVideoPort, Keyed(kIdA, Bytes("open"))));
  EXPECT_EQ(inbox_.WaitUntil("A:open"), std::vector<std::string>{"A:open"});
}

TEST_F(SocketServerTest, OversizeDatagramIsDroppedNotCut) {
  const long long w = kWildcardDeviceId;
  server_.SetReceiveKeying(0, 0);
  ASSERT_EQ(server_.RegisterReceiver(&w, inbox_.For("W"), &owner_w_), 0);
  // One byte more than the receive buffer. Were it cut to fit, an entry of x's would stand before
  // the y's and the comparison with a single entry would fail.
  Send(std::vector<uint8_t>(AsyncSocketServer::kReceiveBufferBytes + 1, 'x'));
  Send(std::vector<uint8_t>(AsyncSocketServer::kReceiveBufferBytes, 'y'));
  const std::string full = "W:" + std::string(AsyncSocketServer::kReceiveBufferBytes, 'y');
  EXPECT_EQ(inbox_.WaitUntil(full), std::vector<std::string>{full});
}

// A restart of a device's stream counts what reached the socket before it as
// the old stream's: the wait must not end while the receive thread still has
// such datagrams to hand over, and its mark reaches no receiver.
TEST_F(SocketServerTest, WaitForEarlierDatagramsEndsOnlyOnceTheyAreHandedOver) {
  const long long w = kWildcardDeviceId;
  server_.SetReceiveKeying(0, 0);
  // `entered` tells the test that the receiver holds the first datagram; `release` lets the
  // receiver go on.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  bool first = true;
  // The inbox's receiver is wrapped, so that each datagram is recorded before the first one
  // blocks.
  const AsyncSocketServer::Receiver record = inbox_.For("W");
  ASSERT_EQ(server_.RegisterReceiver(
                &w,
                [&](const char* data, size_t len) {
                  record(data, len);
                  // True for the first datagram alone; a second set_value on the same promise
                  // would throw.
                  if (std::exchange(first, false)) {
                    entered.set_value();
                    released.wait();  // the receive thread is held up; later datagrams wait in the socket
                  }
                },
                &owner_w_),
            0);
  Send(Bytes("d0"));
  // The receive thread has to be stuck in d0 before the rest is sent, so that d1 to d9 pile up
  // behind it.
  entered.get_future().wait();
  std::vector<std::string> sent = {"W:d0"};
  for (int i = 1; i < 10; ++i) {
    Send(Bytes("d" + std::to_string(i)));
    sent.push_back("W:d" + std::to_string(i));
  }
  auto waited = std::async(std::launch::async, [&] { return server_.WaitForEarlierDatagrams(10000); });
  // Still waiting after 50 ms while d0 is held up: the wait must not end early.
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(waited.get());
  EXPECT_EQ(inbox_.WaitUntil("W:d9"), sent);  // all there, and no mark among them
  server_.UnregisterReceiver(&w, &owner_w_);  // the receiver refers to this test's locals

  // Without a receive thread nothing is handed over: the wait gives up.
  AsyncSocketServer idle;
  // On the control port because the fixture's server already holds the video port. Start is left
  // out on purpose.
  ASSERT_EQ(idle.Open(nullptr, kControlPort, false), 0);
  EXPECT_FALSE(idle.WaitForEarlierDatagrams(50));
}

TEST_F(SocketServerTest, SecondOwnerOfAKeyIsRefusedAndCannotRemoveTheFirst) {
  const long long a = Key(kIdA);
  const int other = 0;
  ASSERT_EQ(server_.RegisterReceiver(&a, inbox_.For("first"), &owner_a_), 0);
  EXPECT_EQ(server_.RegisterReceiver(&a, inbox_.For("second"), &other), ERRCODE_CHANNEL_EXISTS);
  ASSERT_EQ(server_.AddRemoteAddr(&a, "127.0.0.1", peer_->port(), &owner_a_), 0);
  EXPECT_EQ(server_.AddRemoteAddr(&a, "127.0.0.1", 1, &other), ERRCODE_CHANNEL_EXISTS);
  // Repeating the call as the same owner returns 0 but changes nothing; "hi" below still reaches
  // the peer's port, not port 2.
  EXPECT_EQ(server_.AddRemoteAddr(&a, "127.0.0.1", 2, &owner_a_), 0);  // the first address stays

  // Removal by the wrong owner reports nothing, so the test proves it had no effect by receiving
  // and sending once more.
  server_.UnregisterReceiver(&a, &other);
  server_.RemoveRemoteAddr(&a, &other);
  Send(Keyed(kIdA, kMarker));
  EXPECT_EQ(inbox_.WaitUntil("first:END"), std::vector<std::string>{"first:END"});
  ASSERT_EQ(server_.SendData(&a, "hi", 2), 0);
  auto got = peer_->Receive(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, Bytes("hi"));

  server_.UnregisterReceiver(&a, &owner_a_);
  server_.RemoveRemoteAddr(&a, &owner_a_);
  // Holds once both the receiver and the remote address are gone.
  EXPECT_FALSE(server_.HasClients());
}

TEST_F(SocketServerTest, UnregisterFindsTheKeyUsedAtRegistration) {
  const long long a = Key(kIdA);
  ASSERT_EQ(server_.RegisterReceiver(&a, inbox_.For("A"), &owner_a_), 0);  // keyed: filed under A
  // From here on datagrams would go to the wildcard entry. An unregister that worked out the key
  // from the present mode could miss the entry filed under A and leave it behind.
  server_.SetReceiveKeying(0, 0);
  server_.UnregisterReceiver(&a, &owner_a_);
  EXPECT_FALSE(server_.HasClients());
}

TEST_F(SocketServerTest, SendPathsAndErrors) {
  const long long a = Key(kIdA), u = Key(kIdUnknown);
  // No address has been filed for this key.
  EXPECT_EQ(server_.SendData(&u, "x", 1), ERRCODE_EXCEPTION);
  // Looks like an address, but 300 does not fit in an octet.
  EXPECT_EQ(server_.AddRemoteAddr(&a, "127.0.0.300", peer_->port(), &owner_a_), ERRCODE_INVALIDARG);
  EXPECT_EQ(server_.AddRemoteAddr(&a, "not an address", peer_->port(), &owner_a_), ERRCODE_INVALIDARG);
  EXPECT_EQ(server_.SendData(&a, "x", 1), ERRCODE_EXCEPTION);  // nothing was filed
  ASSERT_EQ(server_.AddRemoteAddr(&a, "127.0.0.1", peer_->port(), &owner_a_), 0);
  ASSERT_EQ(server_.SendData(&a, "data", 4), 0);
  auto got = peer_->Receive(5000);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, Bytes("data"));
  // Sends leave from the port the server is bound to, so a device sees the video port as the
  // source.
  EXPECT_EQ(got->from_port, kVideoPort);

  AsyncSocketServer unopened;
  // A server without a socket has an error of its own, different from that for an unknown key.
  EXPECT_EQ(unopened.SendData(&a, "x", 1), ERRCODE_NOT_INITIALIZED);
}

TEST(SocketServerOpenTest, TakenPortFailsAndIdleStopReturns) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  {
    AsyncSocketServer server;
    // A plain socket takes the port first. It is closed at the end of this block, because the
    // second half needs the port free.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kVideoPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(server.Open(nullptr, kVideoPort, false), ERRCODE_FAILED);
    close(fd);
  }
  AsyncSocketServer server;
  ASSERT_EQ(server.Open(nullptr, kVideoPort, false), 0);
  ASSERT_TRUE(server.Start(0));
  // No datagram has been sent, so Stop has to end a receive thread that is waiting with nothing to
  // read.
  auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Two subnets reached over veth pairs: a broadcast entry on a server bound to
// any address sends one datagram to each subnet's broadcast address.
TEST(SocketServerBroadcastTest, BroadcastReachesEverySubnet) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto ns = kelvo_test::NetNamespace::Create();
  ASSERT_NE(ns, nullptr);
  ASSERT_TRUE(kelvo_test::CreateVethPair("kv0", "10.77.1.1/24", "kp0", "10.77.1.2/24", ns.get()));
  ASSERT_TRUE(kelvo_test::CreateVethPair("kv1", "10.77.2.1/24", "kp1", "10.77.2.2/24", ns.get()));
  auto device = ns->Run([] { return UdpPeer::Bind("0.0.0.0", kControlPort); });
  ASSERT_NE(device, nullptr);

  const auto adapters = GetNetworkAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].ip, 0x0A4D0101u);
  EXPECT_EQ(adapters[0].mask, 0xFFFFFF00u);
  EXPECT_EQ(adapters[0].broadcast, 0x0A4D01FFu);
  EXPECT_EQ(adapters[1].broadcast, 0x0A4D02FFu);
  // The OR is zero only if all three bytes are, so this shows that the mac was filled in.
  EXPECT_NE(adapters[0].mac[0] | adapters[0].mac[1] | adapters[0].mac[5], 0);
  // Listing adapters opens no socket on them.
  EXPECT_EQ(adapters[0].sock, -1);

  AsyncSocketServer server;
  ASSERT_EQ(server.Open(nullptr, kControlPort, true), 0);
  const long long a = DeviceKeyFromId(kIdA);
  const int owner = 0;
  ASSERT_EQ(server.AddRemoteAddr(&a, "255.255.255.255", kControlPort, &owner), 0);
  ASSERT_EQ(server.SendData(&a, "find", 4), 0);
  std::set<std::string> targets;
  for (int i = 0; i < 2; ++i) {
    auto got = device->Receive(5000);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_EQ(got->bytes, Bytes("find"));
    // A set, because the two subnets may answer in either order; two equal targets would leave one
    // element and fail below.
    targets.insert(got->to_ip);
  }
  EXPECT_EQ(targets, (std::set<std::string>{"10.77.1.255", "10.77.2.255"}));
  // No third datagram: one per subnet, and none to a further address.
  EXPECT_FALSE(device->Receive(200).has_value());
}

TEST(SocketServerSlotsTest, LastUserStopsAndDeletesTheServer) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  // Held for the whole test, since the joins, the leaves and the direct reads of the slots all
  // rely on it.
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  int error = 0;
  AsyncSocketServer* first = JoinVideoSocketServer(kVideoPort, &error);
  ASSERT_NE(first, nullptr);
  AsyncSocketServer* second = JoinVideoSocketServer(kVideoPort, &error);
  EXPECT_EQ(first, second);
  // The second join returned the same object and raised its user count, so it takes two leaves to
  // empty the slot.
  EXPECT_EQ(first->UsersForTesting(), 2);
  LeaveVideoSocketServer(first);
  EXPECT_EQ(g_video_socket_server.get(), second);
  LeaveVideoSocketServer(second);
  EXPECT_EQ(g_video_socket_server, nullptr);

  // Discovery cannot take over a control server in use; a plain session may
  // share a discovery server, which then stays until both left.
  AsyncSocketServer* control = JoinControlSocketServer(nullptr, kControlPort, false, &error);
  ASSERT_NE(control, nullptr);
  // A refused join gives null and sets the error; it adds no user, as the single leave below
  // empties the slot.
  EXPECT_EQ(JoinControlSocketServer(nullptr, kControlPort, true, &error), nullptr);
  EXPECT_EQ(error, ERRCODE_CHANNEL_EXISTS);
  LeaveControlSocketServer(control);
  EXPECT_EQ(g_control_socket_server, nullptr);

  AsyncSocketServer* discovery = JoinControlSocketServer(nullptr, kControlPort, true, &error);
  ASSERT_NE(discovery, nullptr);
  AsyncSocketServer* plain = JoinControlSocketServer(nullptr, kControlPort, false, &error);
  EXPECT_EQ(plain, discovery);
  // Both pointers name one server, so the first leave just lowers the count, whichever session
  // makes it.
  LeaveControlSocketServer(discovery);
  EXPECT_EQ(g_control_socket_server.get(), plain);
  LeaveControlSocketServer(plain);
  EXPECT_EQ(g_control_socket_server, nullptr);
}

TEST(SocketServerSlotsTest, FailedOpenLeavesSlotEmpty) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kVideoPort);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  int error = 0;
  EXPECT_EQ(JoinVideoSocketServer(kVideoPort, &error), nullptr);
  // Open itself reports ERRCODE_FAILED for a taken port; the join turns that into
  // ERRCODE_INIT_NETWORK for its caller.
  EXPECT_EQ(error, ERRCODE_INIT_NETWORK);
  // A server that could not open must not stay in the slot, or the next join would be given it.
  EXPECT_EQ(g_video_socket_server, nullptr);
  close(fd);
}

// Sessions joining and leaving from several threads while a device keeps
// sending: every join gets a live server, the last leave empties the slot.
TEST(SocketServerSlotsTest, JoinAndLeaveRaceFromSeveralThreads) {
  KELVO_REQUIRE_PRIVATE_NETWORK();
  auto device = UdpPeer::Bind("127.0.0.1", 0);
  ASSERT_NE(device, nullptr);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // Bounded, so the sender ends by itself even if `done` is never seen; with 200 microseconds of
    // sleep per pass it lasts at least a second.
    for (int i = 0; i < 5000 && !done; ++i) {
      for (uint8_t t = 0; t < 4; ++t) {
        // The same ids as the four sessions use, so datagrams can arrive for a receiver while it
        // is being added or removed.
        const uint8_t id[8] = {t, 0, 0, 0, 0, 0, 0, 0};
        device->SendTo("127.0.0.1", kVideoPort, Keyed(id, {1, 2, 3}));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> sessions;
  std::atomic<int> failures{0};
  for (uint8_t t = 0; t < 4; ++t) {
    sessions.emplace_back([t, &failures] {
      const uint8_t id[8] = {t, 0, 0, 0, 0, 0, 0, 0};
      for (int round = 0; round < 25; ++round) {
        AsyncSocketServer* server = nullptr;
        std::unique_ptr<UdpTransport> transport;
        {
          // Joining and registering happen under one lock, so no other thread's leave can fall
          // between them.
          std::lock_guard<std::mutex> lock(g_socket_server_mutex);
          int error = 0;
          server = JoinVideoSocketServer(kVideoPort, &error);
          if (server == nullptr) {
            ++failures;
            // Nothing was joined, so there is nothing to leave; the lock is released on the way
            // out of the block.
            continue;
          }
          transport = std::make_unique<UdpTransport>(server, id);
          if (!transport->IsRegistered()) ++failures;
        }
        // Slept without the lock, so that sessions overlap and traffic reaches registered
        // receivers.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
          std::lock_guard<std::mutex> lock(g_socket_server_mutex);
          // The order matters: the receiver is taken out and the transport destroyed before the
          // leave, because the last leave deletes the server the transport was built on.
          transport->Unregister();
          transport.reset();
          LeaveVideoSocketServer(server);
        }
      }
    });
  }
  for (auto& s : sessions) s.join();
  // Set after the sessions have ended, so the sender is not told to stop while they still join and
  // leave.
  done = true;
  sender.join();
  EXPECT_EQ(failures.load(), 0);
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  // Four threads of 25 rounds make up to 100 joins, each paired with a leave; a lost or doubled
  // count would show here or in a failed join.
  EXPECT_EQ(g_video_socket_server, nullptr);
}

}  // namespace
}  // namespace Kelvo
