// UdpTransport: one device's end of a socket server. It files a receiver for
// the device id with the server at construction and fires DatagramsArrived
// with the datagrams of that id (without their key) that one receive call of
// the server brought; it files the device's address (Connect) and sends
// through the server (SendData).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "libCapture/net/datagram.h"
#include "utility/sigslot.h"

namespace Kelvo {

class AsyncSocketServer;

class PacketTransportInternal : public sigslot::has_slots<> {
 public:
  ~PacketTransportInternal() override = default;

  // Fired once per batch: the device's datagrams (count >= 1, in arrival
  // order) of one receive call; the bytes are valid only during the call.
  // Runs on: the socket server's receive thread. The signal takes a lock, so
  // connecting or disconnecting a channel while the server already delivers
  // (a second device on a running server) is safe.
  sigslot::signal2<const Datagram*, size_t, sigslot::multi_threaded_local> DatagramsArrived;
};

class UdpTransport : public PacketTransportInternal {
 public:
  // Stores both (server may be null; it is not owned and must outlive this
  // transport's registration) and registers with server->RegisterReceiver
  // under the id's key. IsRegistered() tells whether the server accepted it
  // (it refuses a key another device already holds). Host thread, under
  // g_socket_server_mutex.
  UdpTransport(AsyncSocketServer* server, const uint8_t id[8]);
  // Unregisters when the owner has not done so (the server must then still
  // be alive).
  ~UdpTransport() override;
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  bool IsRegistered() const { return registered_; }

  // Removes this transport's receiver and address from the server (only its
  // own entries, never another device's with the same id). When it returns
  // OnDatagram no longer runs. Idempotent. Call it before leaving the server.
  void Unregister();

  // Files the device's address with the server. ERRCODE_NOT_INITIALIZED
  // without a server; otherwise the server's AddRemoteAddr result (0,
  // ERRCODE_INVALIDARG for bad address text, ERRCODE_CHANNEL_EXISTS when
  // another device holds the id).
  int Connect(const char* ip, int port);

  // Sends one datagram to the device: 0 or the server's error;
  // ERRCODE_NOT_INITIALIZED without a server. While the device's address is
  // being learned (SetPeer with learn), arms the server to take the sender
  // of the next datagram as the device. Any host thread.
  int SendData(const char* data, size_t len);

  // Takes datagrams only from the device at addr (IPv4, network byte order);
  // addr 0 takes them from every sender, and with `learn` from every sender
  // until the answer to the next command names the device. 0, or the
  // server's error. Host thread.
  int SetPeer(uint32_t addr, bool learn);
  // The device's address the server holds for this transport (0: not known).
  uint32_t Peer() const;

  // Runs on: the socket server's receive thread.
  void OnDatagrams(const Datagram* datagrams, size_t count);
  // The same for one datagram.
  void OnDatagram(const char* data, size_t len);

  const uint8_t* device_id() const { return device_id_; }

 private:
  AsyncSocketServer* server_;  // not owned
  uint8_t device_id_[8];
  long long key_;              // device id read little-endian
  bool registered_ = false;    // the server filed our receiver; owner's thread
  bool address_filed_ = false; // Connect filed an address; owner's thread
  std::atomic<bool> learning_{false};  // the device's address is still to be learned
};

}  // namespace Kelvo
