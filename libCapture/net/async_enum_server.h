// AsyncEnumServer: the control server of a device discovery. It opens one
// socket per network adapter (or one on a given local address), sends every
// datagram out through each adapter separately after the packet patcher has
// rewritten a private copy for that adapter, and hands each received datagram
// with the adapter it came in on to the reply handler. Without a reply
// handler received datagrams take the normal routing of AsyncSocketServer.
//
// Lock order: callbacks_mutex_ is never held while receivers_mutex_ is taken;
// the patcher and the reply handler run with callbacks_mutex_ held and must
// not call SetEnumCallbacks or SendData of this server.
#pragma once

#include <cstdint>
#include <mutex>

#include "libCapture/net/async_socket_server.h"

namespace Kelvo {

// The adapter a datagram came in on; 16 bytes, copied unchanged into the
// host's discovery record.
struct NetwrokInterfaceInfo_t {
  int32_t index;        // interface index
  uint32_t ip;          // adapter IPv4 address, host byte order
  uint8_t mac[6];       // first 6 hardware address bytes
  uint8_t reserved[2];  // zero
};
static_assert(sizeof(NetwrokInterfaceInfo_t) == 16, "NetwrokInterfaceInfo_t is a 16-byte record");

// The IPv4 address a socket is bound to (network byte order); false on
// failure or for another address family.
bool GetSocketAddress(int sock, uint32_t* ipNetOrder);

class AsyncEnumServer : public AsyncSocketServer {
 public:
  static constexpr size_t kStagingBytes = 1024;
  static constexpr int kAdapterWaitMs = 50;

  AsyncEnumServer();
  // Stops and joins the receive thread, then closes every socket it made.
  ~AsyncEnumServer() override;

  // localIp given: one socket bound to it. Null: one socket per adapter,
  // bound to the adapter's address; the first failure returns ERRCODE_FAILED
  // (sockets already made are closed at destruction). 0 otherwise, also with
  // no adapters.
  int Open(const char* localIp, int port, bool broadcast) override;

  // Per adapter (in list order): copy into the staging buffer, patch, send to
  // the adapter's subnet broadcast address (broadcast entry) or, for a unicast
  // entry, only through the first adapter whose subnet holds the target.
  // Single-socket mode: one unpatched send. ERRCODE_NOT_INITIALIZED with no
  // adapters; ERRCODE_EXCEPTION for an id without an address;
  // ERRCODE_INVALIDARG for a datagram longer than kStagingBytes (per-adapter
  // mode, nothing sent); ERRCODE_SEND_ERROR + n when a sendto gave n <= 0.
  // Host threads, one at a time.
  int SendData(const long long* deviceId, const char* data, size_t len) override;

  // Replaces both callbacks (empty functions remove them). Once it returns,
  // no call of the previous pair is running or will run. Any host thread.
  int SetEnumCallbacks(EnumPacketPatcher packetPatcher, EnumReplyHandler replyHandler) override;

  // The adapter whose address is the socket's local address.
  bool FindAdapterBySocket(int sock, NetwrokInterfaceInfo_t* out);

 protected:
  // Runs on: the receive thread. Single socket: 200 ms receive timeout;
  // per adapter: 50 ms on each adapter socket in turn.
  int Run() override;

 private:
  static NetwrokInterfaceInfo_t InfoOf(const NetworkAdapterInfo& adapter);
  // Hands one received datagram to the reply handler, or routes it normally
  // when none is set. Runs on: the receive thread.
  void Deliver(int length, const NetworkAdapterInfo* adapter, int sock);

  bool single_socket_ = false;           // set by Open
  std::mutex callbacks_mutex_;           // guards the callbacks and the staging buffer
  uint8_t staging_[kStagingBytes] = {};  // per-adapter copy of an outgoing datagram
  EnumPacketPatcher patcher_;            // guarded by callbacks_mutex_
  EnumReplyHandler handler_;             // guarded by callbacks_mutex_
};

}  // namespace Kelvo

// The record's name is global.
using Kelvo::NetwrokInterfaceInfo_t;
