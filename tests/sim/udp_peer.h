// UdpPeer: a plain UDP socket that plays a device in tests. It binds where the
// device would sit, sends datagrams to the library's ports and receives what
// the library sends, always with bounded waits. Use it only on loopback or
// inside network namespaces the test created (create it inside
// NetNamespace::Run to live in that namespace).
//
//   auto peer = kelvo_sim::UdpPeer::Bind("127.0.0.1", 0);   // any free port
//   peer->SendTo("127.0.0.1", 6789, bytes);
//   auto got = peer->Receive(2000);                          // waits <= 2 s
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_sim {

// A UDP socket (SO_REUSEADDR, SO_BROADCAST) bound to ip:port in the calling
// thread's network namespace; port 0 picks a free one, reported through
// boundPort when given. -1 on failure. The caller owns the descriptor.
int BindUdpSocket(const std::string& ip, uint16_t port, uint16_t* boundPort);

class UdpPeer {
 public:
  struct Datagram {
    std::vector<uint8_t> bytes;
    std::string from_ip;   // sender address
    uint16_t from_port = 0;
    std::string to_ip;     // destination address it was sent to (a broadcast address for broadcasts)
  };

  // A socket bound to ip:port ("0.0.0.0" receives subnet broadcasts; port 0
  // picks a free port) with SO_BROADCAST and SO_REUSEADDR set. Null on failure.
  static std::unique_ptr<UdpPeer> Bind(const std::string& ip, uint16_t port);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // One datagram to ip:port; true when all bytes were sent.
  bool SendTo(const std::string& ip, uint16_t port, const void* data, size_t len);
  bool SendTo(const std::string& ip, uint16_t port, const std::vector<uint8_t>& bytes) {
    return SendTo(ip, port, bytes.data(), bytes.size());
  }

  // The next datagram, waiting at most timeout_ms; nothing on timeout.
  std::optional<Datagram> Receive(int timeout_ms);
  // Every datagram that arrives until none came for quiet_ms (at most
  // max_count datagrams).
  std::vector<Datagram> ReceiveUntilQuiet(int quiet_ms, size_t max_count = 1000);

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  UdpPeer(int fd, uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  uint16_t port_;
};

// The 8 bytes of a device id followed by `payload`: a keyed datagram.
std::vector<uint8_t> Keyed(const uint8_t id[8], const std::vector<uint8_t>& payload);

}  // namespace kelvo_sim
