/*
 * Wraps IPv4 datagram sockets for the tests. BindUdpSocket makes the descriptor, UdpPeer::Bind
 * takes it over and asks the kernel to report where each datagram was addressed, and Receive reads
 * that report back beside the bytes. ReceiveUntilQuiet is a loop over Receive and stops at its
 * first empty result.
 */
#include "tests/sim/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kelvo_sim {

int BindUdpSocket(const std::string& ip, uint16_t port, uint16_t* boundPort) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // inet_pton takes dotted addresses only, not host names, and returns 0 for malformed text, hence
  // the test against 1.
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  // Reads back the port the kernel chose, since addr still holds 0 when port 0 was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (boundPort != nullptr) *boundPort = ntohs(addr.sin_port);
  return fd;
}

std::unique_ptr<UdpPeer> UdpPeer::Bind(const std::string& ip, uint16_t port) {
  uint16_t bound = 0;
  const int fd = BindUdpSocket(ip, port, &bound);
  if (fd < 0) return nullptr;
  const int on = 1;
  // Without this option recvmsg delivers no IP_PKTINFO message and to_ip stays empty.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on));
  return std::unique_ptr<UdpPeer>(new UdpPeer(fd, bound));
}

UdpPeer::~UdpPeer() { close(fd_); }

bool UdpPeer::SendTo(const std::string& ip, uint16_t port, const void* data, size_t len) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return false;
  const ssize_t n = sendto(fd_, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  return n == static_cast<ssize_t>(len);
}

std::optional<UdpPeer::Datagram> UdpPeer::Receive(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  // Larger than the biggest IPv4 UDP payload, 65507 bytes, so no datagram is cut.
  std::vector<uint8_t> buf(65536);
  sockaddr_in from{};
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof(from);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  // poll can report a datagram that the kernel then drops, for example on a bad checksum;
  // MSG_DONTWAIT keeps this call from blocking past the timeout in that case.
  const ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
  // Zero is a valid result here: an empty datagram.
  if (n < 0) return std::nullopt;
  Datagram d;
  d.bytes.assign(buf.begin(), buf.begin() + n);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  d.from_ip = text;
  d.from_port = ntohs(from.sin_port);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      inet_ntop(AF_INET, &info.ipi_addr, text, sizeof(text));
      d.to_ip = text;
    }
  }
  return d;
}

std::vector<UdpPeer::Datagram> UdpPeer::ReceiveUntilQuiet(int quiet_ms, size_t max_count) {
  std::vector<Datagram> all;
  while (all.size() < max_count) {
    // Each wait starts afresh: with quiet_ms 50, a sender that transmits every 40 ms keeps the
    // loop running until max_count.
    auto d = Receive(quiet_ms);
    if (!d) break;
    all.push_back(std::move(*d));
  }
  return all;
}

std::vector<uint8_t> Keyed(const uint8_t id[8], const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(8 + payload.size());
  std::copy(id, id + 8, out.begin());
  std::copy(payload.begin(), payload.end(), out.begin() + 8);
  return out;
}

}  // namespace kelvo_sim
