// AsyncSocketServer: one UDP socket and one receive thread shared by every
// Ethernet device of the process. The receive thread hands each datagram to
// the receiver filed for the device it comes from (chosen by an 8-byte device
// key in front of the datagram, or to the wildcard entry in the unkeyed and
// wildcard modes); SendData sends to a device's filed address, or once per
// IPv4 subnet of the PC for a broadcast entry.
//
// Two process-wide servers exist at most: the video server (port 6788) and
// the control server (port 6789). Sessions reach them through
// JoinVideoSocketServer / JoinControlSocketServer and give them back with the
// Leave functions; the last user to leave stops and deletes a server.
//
// Each receiver entry may name its device's sender address: once it does,
// datagrams under the entry's key from any other address are dropped and
// counted (a log line at every power of two), so that no other host can
// speak for the device. An entry of a device whose address is not known yet
// (addressed by broadcast) may instead learn it: the first datagram the entry
// takes after a command was sent through the device's address names it.
//
// Lock order: g_socket_server_mutex -> receivers_mutex_ -> (a receiver's own
// locks). addresses_mutex_ is a leaf. A receiver runs on the receive thread
// with receivers_mutex_ held and must not call back into its server.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "libCapture/capture_types.h"
#include "libCapture/net/datagram.h"
#include "libCapture/platform/network_adapters.h"
#include "utility/base_thread.h"

namespace Kelvo {

// The key of the bytes F1 F2 F3 F4 F5 F6 F7 F8 (the factory device id): the
// entry used by servers in unkeyed or wildcard mode.
constexpr long long kWildcardDeviceId = static_cast<long long>(0xf8f7f6f5f4f3f2f1ULL);

// The routing key of an 8-byte device id: its bytes read little-endian.
long long DeviceKeyFromId(const uint8_t id[8]);

struct RemoteDeviceAddr {
  bool broadcast = false;  // the address text was "255.255.255.255"
  sockaddr_in addr{};      // AF_INET, port and address in network byte order
};

class AsyncSocketServer : public BaseThread {
 public:
  using Receiver = std::function<void(const char* data, size_t len)>;
  // Takes the datagrams of one key that one receive call brought, in order.
  using BatchReceiver = std::function<void(const Datagram* datagrams, size_t count)>;

  static constexpr int kReceiveBufferBytes = 16384;  // the longest datagram delivered
  static constexpr int kReceiveBatch = 64;           // datagrams per receive call at most
  static constexpr int kReceiveTimeoutMs = 200;
  // Socket receive buffer asked for: several frames of a large stereo stream
  // (2 x 1280 x 720 bytes) at gigabit line rate, counted as the kernel
  // counts them (its bookkeeping per datagram comes on top of the bytes).
  // Linux grants at most net.core.rmem_max; a shorter grant is logged.
  static constexpr int kSocketBufferKiB = 16384;
  static constexpr int kFirstReceiveTimeoutMs = 8000;

  // Takes the adapter list once (GetNetworkAdapters); no socket, no thread.
  AsyncSocketServer();
  // Stops and joins the receive thread, then closes the socket.
  ~AsyncSocketServer() override;

  // Creates, configures and binds the socket (localIp null = any address).
  // 0, or ERRCODE_FAILED with no socket kept. Owner's thread, before Start.
  virtual int Open(const char* localIp, int port, bool broadcast);

  // Sends one datagram to the address filed for *deviceId, or one per subnet
  // broadcast address for a broadcast entry on a socket bound to any
  // address. 0; ERRCODE_NOT_INITIALIZED without a socket; ERRCODE_EXCEPTION
  // for an id without an address; ERRCODE_SEND_ERROR + n when sendto gave
  // n <= 0. Does not block beyond sendto. Any host thread.
  virtual int SendData(const long long* deviceId, const char* data, size_t len);

  // Returns true once every datagram that reached the socket before the call
  // has been handed to its receiver; false after timeoutMs (no receive
  // thread, or the mark was lost). The mark is one small datagram that the
  // socket sends itself through the loopback interface: it queues behind
  // everything received so far and is not delivered. Blocks up to
  // timeoutMs. Any thread but the receive thread.
  bool WaitForEarlierDatagrams(int timeoutMs);

  // Only a discovery server uses them; this one drops both and returns 0.
  virtual int SetEnumCallbacks(EnumPacketPatcher packetPatcher, EnumReplyHandler replyHandler);

  // Files the device's address under its key (keying plays no part): "255.255.255.255" makes a broadcast entry.
  // Returns 0, also when `owner` already filed an address for this id (the
  // first stays); ERRCODE_INVALIDARG for text that is no IPv4 address
  // (nothing filed); ERRCODE_CHANNEL_EXISTS when another owner holds the id.
  // `owner` identifies the caller (its UdpTransport). Any host thread.
  int AddRemoteAddr(const long long* deviceId, const char* ip, int port, const void* owner);
  // Removes the id's address when `owner` filed it; 0.
  int RemoveRemoteAddr(const long long* deviceId, const void* owner);

  // Files `receiver` under the id (keyed) or under kWildcardDeviceId
  // (unkeyed). 0; ERRCODE_CHANNEL_EXISTS (logged) when the key is taken:
  // nothing changes then. The receiver runs on the receive thread, once per
  // datagram.
  int RegisterReceiver(const long long* deviceId, Receiver receiver, const void* owner);
  // The same for a receiver that takes the key's datagrams of one receive
  // call at once.
  int RegisterBatchReceiver(const long long* deviceId, BatchReceiver receiver, const void* owner);
  // Removes the entry that `owner` filed for this id, under whatever key the
  // registration used; other owners' entries stay. When it returns, the
  // receiver is not running and will not run again. 0.
  int UnregisterReceiver(const long long* deviceId, const void* owner);

  // Names the only sender address (IPv4, network byte order) whose datagrams
  // the entry `owner` filed for this id takes; 0 takes every sender again.
  // With `learn` and addr 0, the entry learns the address from the first
  // datagram it takes after the next ArmPeerLearning. 0; ERRCODE_INVALIDARG
  // when the owner filed no entry for the id. Any host thread.
  int SetReceiverPeer(const long long* deviceId, const void* owner, uint32_t addr, bool learn);
  // A learning entry takes the sender of its next datagram as its device's
  // address: called when a command goes out. Returns the entry's address
  // (0 while none is known). Any host thread.
  uint32_t ArmPeerLearning(const long long* deviceId, const void* owner);
  // The sender address the entry takes (0: any). Any host thread.
  uint32_t ReceiverPeer(const long long* deviceId, const void* owner);
  // Whether `ip` names one device (IPv4 text that is no broadcast address of
  // the adapters, nor 255.255.255.255, nor multicast); its address in
  // network byte order goes to *addr.
  bool IsUnicastDeviceAddress(const char* ip, uint32_t* addr) const;
  // Datagrams dropped because they came from another sender than their
  // entry's device. Any thread.
  uint64_t ForeignDroppedForTesting() const { return foreign_dropped_.load(std::memory_order_relaxed); }

  // Routing for every device of this server: keyed (datagrams carry the
  // 8-byte key in front) and wildcard (deliver everything to the wildcard
  // entry). Entries already filed stay where they are. 0.
  int SetReceiveKeying(int keyed, int wildcard);

  // Whether datagrams carry the key (SetReceiveKeying).
  bool IsReceiveKeyed() const { return keyed_.load(); }
  // The owner of the receiver filed under `key`, or null.
  const void* ReceiverOwner(long long key);

  // True while a receiver or an address is filed.
  bool HasClients();

  // Logs, shuts both directions down, closes.
  static void CloseSocket(int sock);
  // A bound IPv4 UDP socket, or ERRCODE_FAILED. rcvBufKiB > 0 sets the
  // receive buffer with SO_RCVBUFFORCE where the process may, else with
  // SO_RCVBUF (the granted size is read back); timeoutMs > 0 sets the
  // receive timeout.
  static int CreateSocket(const char* localIp, bool broadcast, int port, int rcvBufKiB, int timeoutMs);

  // The adapters read at construction (copies).
  std::vector<NetworkAdapterInfo> Adapters() const { return adapters_; }

  // Sessions that joined this server (Join*/Leave* below).
  int UsersForTesting() const { return users_; }

 protected:
  bool OnStart() override;
  int Run() override;
  void RequestStop() override;
  void OnExit() override;

  // One receive call: up to kReceiveBatch datagrams (waiting for the first
  // only) go to DispatchBatch. Timeouts are ignored; other errors pause
  // 10 ms so the loop cannot spin. Where the system has no batch receive,
  // one datagram per call.
  void ReceiveOnce(int sock);
  // Receives one datagram into the receive buffer: its length, or -1 for a
  // timeout, an error, or a datagram longer than the buffer (dropped). The
  // sender's IPv4 address (network byte order) goes to receive_from_.
  int ReceiveDatagram(int sock);
  // Routes one datagram from sender `from` (0: not known) by the keying
  // flags. Runs on: the receive thread.
  void DispatchPacket(const uint8_t* buf, size_t len, uint32_t from = 0);
  // Routes datagrams by the keying flags under one hold of the receivers'
  // lock; each receiver gets its datagrams in arrival order. Runs on: the
  // receive thread.
  void DispatchBatch(const Datagram* datagrams, size_t count);
  // The address filed for the id, if any.
  bool LookupAddress(long long key, RemoteDeviceAddr* out);
  // Logs the failed sendto result n and returns ERRCODE_SEND_ERROR + n.
  static int SendError(long n);

  std::atomic<bool> keyed_{true};     // datagrams carry the key; written under g_socket_server_mutex
  std::atomic<bool> wildcard_{false};  // route all to the wildcard entry
  std::atomic<bool> stop_{false};      // asks the receive loop to return
  int sock_ = -1;                      // the server's socket; owner's thread before Start
  uint32_t bound_addr_ = 0;            // bound IPv4 address, network order; 0 = any
  std::vector<NetworkAdapterInfo> adapters_;  // fixed after construction (sock set by Open)
  std::vector<unsigned long> broadcast_list_;  // host order, distinct
  std::unique_ptr<uint8_t[]> receive_buffer_;  // receive thread only
  uint32_t receive_from_ = 0;                  // sender of the last ReceiveDatagram; receive thread only

 private:
  struct ReceiverEntry {
    Receiver receiver;          // one of the two is set
    BatchReceiver batch;
    long long device_id = 0;    // the id it was registered for
    const void* owner = nullptr;
    uint32_t peer = 0;          // the device's address (network order); 0 = any sender
    bool learn = false;         // peer 0: learn it from the first datagram once armed
    bool armed = false;         // a command went out: the next datagram names the peer
  };
  // Buffers and headers of one batch receive.
  struct BatchState;

  // Files an entry under the key its id gets from the current keying.
  int FileReceiver(const long long* deviceId, ReceiverEntry entry);
  // The entry `owner` filed for the id, or null; receivers_mutex_ held.
  ReceiverEntry* FindEntryLocked(long long deviceId, const void* owner);
  // Whether a datagram from `from` may go to `entry`: its peer or, for a
  // learning entry, the first sender after a command. Receive thread,
  // receivers_mutex_ held.
  bool AcceptSender(ReceiverEntry* entry, uint32_t from);
  // Whether `from` (network order) is this host: loopback or an adapter's
  // address (0, not known, counts too).
  bool IsOwnAddress(uint32_t from) const;

  // The marks of WaitForEarlierDatagrams: kMarkBytes bytes, mark_key_ then
  // the mark's number (little-endian). Numbers sent, and the highest one
  // whose earlier datagrams were all handed over, guarded by mark_mutex_.
  static constexpr size_t kMarkBytes = 16;
  uint8_t mark_key_[8] = {};           // random, fixed at construction
  std::mutex mark_mutex_;
  std::condition_variable mark_seen_;
  uint64_t marks_sent_ = 0;
  uint64_t marks_passed_ = 0;

  std::unique_ptr<BatchState> batch_;  // made by the first ReceiveOnce; receive thread only
  bool batch_unsupported_ = false;     // the system has no recvmmsg; receive thread only
  struct AddressEntry {
    RemoteDeviceAddr addr;
    const void* owner = nullptr;
  };

  std::mutex receivers_mutex_;                    // held across a receiver call
  std::map<long long, ReceiverEntry> receivers_;  // by routing key; guarded by receivers_mutex_
  std::mutex addresses_mutex_;
  std::map<long long, AddressEntry> addresses_;   // by device id; guarded by addresses_mutex_
  int users_ = 0;                                 // joined sessions; guarded by g_socket_server_mutex
  std::atomic<uint64_t> foreign_dropped_{0};      // written by the receive thread only

  friend AsyncSocketServer* JoinServer(std::unique_ptr<AsyncSocketServer>& slot, AsyncSocketServer* made,
                                       const char* localIp, int port, bool broadcast, int* error);
  friend void LeaveServer(std::unique_ptr<AsyncSocketServer>& slot, AsyncSocketServer* server);
};

// --- process-wide servers -------------------------------------------------
// Guards the two slots, the user counts and the keying of the servers. Never
// taken while a session's queue mutex is held.
extern std::mutex g_socket_server_mutex;
extern std::unique_ptr<AsyncSocketServer> g_video_socket_server;
extern std::unique_ptr<AsyncSocketServer> g_control_socket_server;

constexpr int kVideoPort = 6788;
constexpr int kControlPort = 6789;

// All four: the caller holds g_socket_server_mutex.
// The video server, created on any local address without broadcast, opened
// and started when the slot is empty; the caller becomes one of its users.
// Null when Open fails (*error = ERRCODE_INIT_NETWORK; the slot stays empty).
// The pointer stays valid until this caller's LeaveVideoSocketServer.
AsyncSocketServer* JoinVideoSocketServer(int port, int* error);
// The control server: when the slot is empty, an AsyncEnumServer (enumMode)
// or an AsyncSocketServer opened on localIp (null or "" = any) with
// broadcast and started. enumMode with a server already in the slot: null,
// *error = ERRCODE_CHANNEL_EXISTS.
AsyncSocketServer* JoinControlSocketServer(const char* localIp, int port, bool enumMode, int* error);
// Gives a joined server back; the last user stops (joins the receive thread,
// at most about 200 ms) and deletes it and empties the slot. The caller's
// transports must have unregistered before.
void LeaveVideoSocketServer(AsyncSocketServer* server);
void LeaveControlSocketServer(AsyncSocketServer* server);

}  // namespace Kelvo
