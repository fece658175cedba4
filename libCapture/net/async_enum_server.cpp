/*
 * Gives device discovery a control server that knows which network adapter each datagram leaves or
 * enters by. Open makes either a single socket on a given address or a socket for each adapter,
 * and that choice steers sending, receiving and closing from then on. Outgoing data is copied,
 * patched and sent adapter by adapter, while the receive thread passes incoming data to the reply
 * handler or, without one, to the base class routing. One mutex covers both callbacks and the
 * staging buffer. Open has to come before the receive thread starts, because Run reads the mode
 * and sockets without a lock.
 */
#include "libCapture/net/async_enum_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>
#include <utility>

#include "api/kelvo_errors.h"
#include "utility/log.h"
#include "utility/osal.h"

namespace Kelvo {
namespace {

// Splits milliseconds into the two timeval fields: 1500 becomes 1 s and 500000 us. A value of 0
// would make receives block without limit, and the loops in Run could then not recheck the stop
// flag.
void SetTimeout(int sock, int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

}  // namespace

bool GetSocketAddress(int sock, uint32_t* ipNetOrder) {
  sockaddr_storage storage{};
  socklen_t len = sizeof(storage);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return false;
  if (storage.ss_family != AF_INET) return false;
  *ipNetOrder = reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr;
  return true;
}

AsyncEnumServer::AsyncEnumServer() = default;

AsyncEnumServer::~AsyncEnumServer() {
  // The thread must be joined here and not only in the base destructor: Run uses this class's
  // mutex and handler, which are gone by the time the base destructor runs.
  Stop();
  stop_ = true;
  if (sock_ >= 0) {
    CloseSocket(sock_);
    // The base destructor closes sock_ when it is not negative, so -1 prevents a second close of
    // the same descriptor.
    sock_ = -1;
  }
  if (!single_socket_) {
    for (NetworkAdapterInfo& adapter : adapters_) {
      if (adapter.sock >= 0) CloseSocket(adapter.sock);
      adapter.sock = -1;
    }
  }
}

int AsyncEnumServer::Open(const char* localIp, int port, bool broadcast) {
  if (localIp != nullptr) {
    single_socket_ = true;
    const int sock = CreateSocket(localIp, broadcast, port, kSocketBufferKiB, kFirstReceiveTimeoutMs);
    if (sock < 0) return ERRCODE_FAILED;
    sock_ = sock;
    in_addr addr{};
    if (inet_pton(AF_INET, localIp, &addr) == 1) bound_addr_ = addr.s_addr;
    return 0;
  }
  single_socket_ = false;
  for (NetworkAdapterInfo& adapter : adapters_) {
    in_addr addr{};
    addr.s_addr = htonl(adapter.ip);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    const int sock = CreateSocket(text, broadcast, port, kSocketBufferKiB, kFirstReceiveTimeoutMs);
    if (sock < 0) return ERRCODE_FAILED;
    adapter.sock = sock;
  }
  return 0;
}

int AsyncEnumServer::SendData(const long long* deviceId, const char* data, size_t len) {
  if (adapters_.empty()) return ERRCODE_NOT_INITIALIZED;
  RemoteDeviceAddr target;
  if (!LookupAddress(*deviceId, &target)) {
    KELVO_LOG(LOG_INFO, "AsyncUDPSocket::SendData SerialID Error");
    return ERRCODE_EXCEPTION;
  }
  if (single_socket_) {
    const ssize_t n = sendto(sock_, data, len, 0, reinterpret_cast<const sockaddr*>(&target.addr), sizeof(target.addr));
    // A result of -1 is reported as -11001, since SendError adds it to -11000. An empty datagram
    // yields 0 and so counts as an error as well.
    if (n <= 0) return SendError(static_cast<long>(n));
    return 0;
  }
  if (len > kStagingBytes) {
    // The per-adapter copy has 1024 bytes; a longer datagram would be written
    // past it (or go out cut).
    KELVO_LOG(LOG_ERROR, "AsyncEnumServer::SendData datagram of " << len << " bytes exceeds " << kStagingBytes);
    return ERRCODE_INVALIDARG;
  }
  // Held for the whole loop, so that neither the staging buffer nor the patcher changes between
  // adapters.
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  const uint32_t target_ip = ntohl(target.addr.sin_addr.s_addr);
  for (NetworkAdapterInfo& adapter : adapters_) {
    // Zeroed first: the patcher may read or write fields beyond a short
    // datagram, which must not carry bytes of an earlier send.
    std::memset(staging_, 0, sizeof(staging_));
    if (len > 0) std::memcpy(staging_, data, len);
    if (patcher_) {
      patcher_(reinterpret_cast<char*>(staging_), static_cast<unsigned long>(adapter.ip),
               reinterpret_cast<char*>(adapter.mac));
    }
    sockaddr_in to = target.addr;
    if (target.broadcast) {
      to.sin_addr.s_addr = htonl(adapter.broadcast);
    } else if (SubnetBroadcast(target_ip, adapter.mask) != adapter.broadcast) {
      continue;  // the target is not in this adapter's subnet
    }
    const ssize_t n = sendto(adapter.sock, staging_, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    // The first failure ends the loop: adapters earlier in the list have already sent, later ones
    // are not tried.
    if (n <= 0) return SendError(static_cast<long>(n));
    if (!target.broadcast) break;
  }
  return 0;
}

int AsyncEnumServer::SetEnumCallbacks(EnumPacketPatcher packetPatcher, EnumReplyHandler replyHandler) {
  EnumPacketPatcher old_patcher;
  EnumReplyHandler old_handler;
  {
    // SendData and Deliver run the callbacks under this same lock, so acquiring it waits out a
    // call in progress.
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    old_patcher = std::exchange(patcher_, std::move(packetPatcher));
    old_handler = std::exchange(handler_, std::move(replyHandler));
  }
  return 0;  // the old pair is destroyed outside the lock
}

NetwrokInterfaceInfo_t AsyncEnumServer::InfoOf(const NetworkAdapterInfo& adapter) {
  NetwrokInterfaceInfo_t info{};
  info.index = adapter.index;
  info.ip = adapter.ip;
  std::memcpy(info.mac, adapter.mac, sizeof(info.mac));
  return info;
}

bool AsyncEnumServer::FindAdapterBySocket(int sock, NetwrokInterfaceInfo_t* out) {
  uint32_t ip_net = 0;
  if (!GetSocketAddress(sock, &ip_net)) return false;
  for (const NetworkAdapterInfo& adapter : adapters_) {
    // adapter.ip is in host byte order and the socket's address in network order, hence the
    // conversion.
    if (htonl(adapter.ip) == ip_net) {
      *out = InfoOf(adapter);
      return true;
    }
  }
  return false;
}

// A null adapter means single-socket mode, where the adapter is looked up from the socket's local
// address.
void AsyncEnumServer::Deliver(int length, const NetworkAdapterInfo* adapter, int sock) {
  {
    // The handler is tested after the receive, under the lock, so a datagram
    // received while the callbacks are removed goes the normal way instead
    // of to a handler whose owner already stopped listening.
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    if (handler_) {
      NetwrokInterfaceInfo_t info{};
      if (adapter != nullptr) {
        info = InfoOf(*adapter);
      } else if (!FindAdapterBySocket(sock, &info)) {
        return;  // came in on an address that is no adapter's: dropped
      }
      handler_(reinterpret_cast<char*>(receive_buffer_.get()), length, info);
      return;
    }
  }
  // Runs after the lock is released, because the routing takes receivers_mutex_, which must not be
  // taken under callbacks_mutex_.
  DispatchPacket(receive_buffer_.get(), static_cast<size_t>(length), receive_from_);
}

int AsyncEnumServer::Run() {
  if (single_socket_) {
    if (sock_ >= 0) SetTimeout(sock_, kReceiveTimeoutMs);
    while (!stop_) {
      const int n = ReceiveDatagram(sock_);
      if (n > 0) Deliver(n, nullptr, sock_);
    }
    return 0;
  }
  for (const NetworkAdapterInfo& adapter : adapters_) {
    // Silent sockets are waited on in turn, so with four adapters a datagram may wait about 150 ms
    // for its socket's turn.
    if (adapter.sock >= 0) SetTimeout(adapter.sock, kAdapterWaitMs);
  }
  while (!stop_) {
    if (adapters_.empty()) {
      osal_Sleep(kAdapterWaitMs);  // nothing to wait on: do not spin
      continue;
    }
    for (const NetworkAdapterInfo& adapter : adapters_) {
      if (stop_) break;
      const int n = ReceiveDatagram(adapter.sock);
      // Must finish before the next receive, which reuses the same buffer. Taking one datagram per
      // socket and pass keeps a busy adapter from starving the others.
      if (n > 0) Deliver(n, &adapter, adapter.sock);
    }
  }
  return 0;
}

}  // namespace Kelvo
