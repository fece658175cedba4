#include "libCapture/net/async_socket_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>

#include "api/kelvo_errors.h"
#include "libCapture/net/async_enum_server.h"
#include "utility/byte_order.h"
#include "utility/log.h"
#include "utility/osal.h"

namespace Kelvo {

// Defined in this order so that unloading releases the video slot first,
// then the control slot, then the mutex. A server still in a slot at unload
// is stopped (its receive thread joined) by its destructor before its memory
// goes; the receive thread never waits for the unloading thread.
std::mutex g_socket_server_mutex;
std::unique_ptr<AsyncSocketServer> g_control_socket_server;
std::unique_ptr<AsyncSocketServer> g_video_socket_server;

struct AsyncSocketServer::BatchState {
  std::unique_ptr<uint8_t[]> buffers{new uint8_t[static_cast<size_t>(kReceiveBatch) * kReceiveBufferBytes]};
  iovec iov[kReceiveBatch];
  sockaddr_in from[kReceiveBatch];
  mmsghdr headers[kReceiveBatch];
  Datagram received[kReceiveBatch];
  // The headers are set up once: a receive call changes only each used
  // header's msg_len, msg_flags and msg_namelen (see ReceiveOnce).
  BatchState() {
    for (int i = 0; i < kReceiveBatch; ++i) {
      iov[i].iov_base = buffers.get() + static_cast<size_t>(i) * kReceiveBufferBytes;
      iov[i].iov_len = kReceiveBufferBytes;
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &from[i];
      headers[i].msg_hdr.msg_namelen = sizeof(from[i]);
    }
  }
};

namespace {

bool SetReceiveTimeout(int sock, int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0;
}

}  // namespace

long long DeviceKeyFromId(const uint8_t id[8]) { return static_cast<long long>(LoadLe64(id)); }

AsyncSocketServer::AsyncSocketServer()
    : adapters_(GetNetworkAdapters()),
      broadcast_list_(UniqueBroadcastList(adapters_)),
      receive_buffer_(new uint8_t[kReceiveBufferBytes]) {
  std::random_device random;
  for (size_t i = 0; i < sizeof(mark_key_); i += 4) StoreLe32(mark_key_ + i, random());
}

bool AsyncSocketServer::WaitForEarlierDatagrams(int timeoutMs) {
  if (sock_ < 0) return false;
  sockaddr_in self{};
  socklen_t selfLen = sizeof(self);
  if (getsockname(sock_, reinterpret_cast<sockaddr*>(&self), &selfLen) != 0) return false;
  if (self.sin_addr.s_addr == htonl(INADDR_ANY)) self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::unique_lock<std::mutex> lock(mark_mutex_);
  const uint64_t number = ++marks_sent_;
  uint8_t mark[kMarkBytes];
  std::memcpy(mark, mark_key_, sizeof(mark_key_));
  StoreLe64(mark + sizeof(mark_key_), number);
  if (sendto(sock_, mark, sizeof(mark), 0, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) !=
      static_cast<ssize_t>(sizeof(mark)))
    return false;
  return mark_seen_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return marks_passed_ >= number; });
}

AsyncSocketServer::~AsyncSocketServer() {
  Stop();
  stop_ = true;
  if (sock_ >= 0) {
    CloseSocket(sock_);
    sock_ = -1;
  }
}

int AsyncSocketServer::Open(const char* localIp, int port, bool broadcast) {
  const int sock = CreateSocket(localIp, broadcast, port, kSocketBufferKiB, kFirstReceiveTimeoutMs);
  if (sock < 0) return sock;
  sock_ = sock;
  bound_addr_ = 0;
  if (localIp != nullptr) {
    in_addr addr{};
    if (inet_pton(AF_INET, localIp, &addr) == 1) bound_addr_ = addr.s_addr;
  }
  return 0;
}

int AsyncSocketServer::CreateSocket(const char* localIp, bool broadcast, int port, int rcvBufKiB, int timeoutMs) {
  const int sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock < 0) {
    KELVO_LOG(LOG_ERROR, "Socket Error");
    return ERRCODE_FAILED;
  }
  KELVO_LOG(LOG_INFO, "AsyncSocketServer Create Socket" << sock);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (localIp != nullptr && inet_pton(AF_INET, localIp, &local.sin_addr) != 1) {
    // Text that is no address must not turn into 255.255.255.255 (the old
    // inet_addr result) and bind somewhere unintended.
    KELVO_LOG(LOG_ERROR, "Bind Error " << localIp);
    close(sock);
    return ERRCODE_FAILED;
  }

  if (broadcast) {
    const int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
      KELVO_LOG(LOG_ERROR, "Set Sockopt Error");
      close(sock);
      return ERRCODE_FAILED;
    }
  }

  if (rcvBufKiB > 0) {
    const int bytes = rcvBufKiB * 1024;
    // A process allowed to (CAP_NET_ADMIN) gets the whole buffer past
    // net.core.rmem_max; any other gets what the limit grants.
    if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0 &&
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
      KELVO_LOG(LOG_WARN, "Failed to set SO_RCVBUF " << bytes);
    } else {
      // Linux caps the request at net.core.rmem_max without an error and
      // reports twice what it kept (the second half pays for its own
      // bookkeeping); a short buffer loses image bursts silently, so say so.
      int granted = 0;
      socklen_t len = sizeof(granted);
      if (getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &granted, &len) == 0 &&
          static_cast<int64_t>(granted) < 2 * static_cast<int64_t>(bytes)) {
        KELVO_LOG(LOG_WARN, "Failed to set SO_RCVBUF " << bytes << ", granted " << granted
                                                       << " (raise net.core.rmem_max)");
      }
    }
  }

  if (bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    KELVO_LOG(LOG_ERROR, "Bind Error ");
    close(sock);
    return ERRCODE_FAILED;
  }

  if (timeoutMs > 0 && !SetReceiveTimeout(sock, timeoutMs)) {
    close(sock);
    return ERRCODE_FAILED;
  }
  return sock;
}

void AsyncSocketServer::CloseSocket(int sock) {
  KELVO_LOG(LOG_INFO, "AsyncSocketServer CloseSocket" << sock);
  shutdown(sock, SHUT_RDWR);
  close(sock);
}

int AsyncSocketServer::SetEnumCallbacks(EnumPacketPatcher, EnumReplyHandler) { return 0; }

bool AsyncSocketServer::OnStart() {
  stop_ = false;
  return true;
}

int AsyncSocketServer::Run() {
  if (sock_ >= 0) SetReceiveTimeout(sock_, kReceiveTimeoutMs);
  while (!stop_) ReceiveOnce(sock_);
  return 0;
}

void AsyncSocketServer::RequestStop() { stop_ = true; }

void AsyncSocketServer::OnExit() {}

int AsyncSocketServer::ReceiveDatagram(int sock) {
  if (sock < 0) {
    osal_Sleep(10);
    return -1;
  }
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  // MSG_TRUNC makes recvfrom report the datagram's real length: Linux would
  // otherwise hand over a cut datagram as if it were whole.
  const ssize_t n = recvfrom(sock, receive_buffer_.get(), kReceiveBufferBytes, MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) osal_Sleep(10);
    return -1;
  }
  if (n > kReceiveBufferBytes) return -1;
  receive_from_ = from.sin_family == AF_INET ? from.sin_addr.s_addr : 0;
  return static_cast<int>(n);
}

void AsyncSocketServer::ReceiveOnce(int sock) {
  if (sock < 0 || batch_unsupported_) {
    const int n = ReceiveDatagram(sock);
    if (n > 0) DispatchPacket(receive_buffer_.get(), static_cast<size_t>(n), receive_from_);
    return;
  }
  if (!batch_) batch_ = std::make_unique<BatchState>();
  BatchState& b = *batch_;
  // Waits (up to the receive timeout) for the first datagram only, then takes
  // whatever else is already there.
  const int n = recvmmsg(sock, b.headers, kReceiveBatch, MSG_WAITFORONE, nullptr);
  if (n < 0) {
    if (errno == ENOSYS) {
      batch_unsupported_ = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      osal_Sleep(10);
    }
    return;
  }
  size_t count = 0;
  for (int i = 0; i < n; ++i) {
    msghdr& h = b.headers[i].msg_hdr;
    const bool fromIpv4 = h.msg_namelen == sizeof(sockaddr_in) && b.from[i].sin_family == AF_INET;
    h.msg_namelen = sizeof(b.from[i]);  // the kernel wrote the sender's length: ready for the next call
    // Linux would otherwise hand over a datagram longer than the buffer cut,
    // as if it were whole; it is not delivered. Empty ones carry nothing.
    if ((h.msg_flags & MSG_TRUNC) != 0 || b.headers[i].msg_len == 0) continue;
    const uint32_t from = fromIpv4 ? b.from[i].sin_addr.s_addr : 0;
    b.received[count++] = Datagram{static_cast<const char*>(b.iov[i].iov_base), b.headers[i].msg_len, from};
  }
  if (count > 0) DispatchBatch(b.received, count);
}

void AsyncSocketServer::DispatchPacket(const uint8_t* buf, size_t len, uint32_t from) {
  const Datagram datagram{reinterpret_cast<const char*>(buf), len, from};
  DispatchBatch(&datagram, 1);
}

void AsyncSocketServer::DispatchBatch(const Datagram* datagrams, size_t count) {
  const bool keyed = keyed_.load();
  const bool wildcard = wildcard_.load();
  // The highest mark of WaitForEarlierDatagrams in the batch: passed once
  // the datagrams before it are handed over.
  uint64_t mark = 0;
  std::unique_lock<std::mutex> lock(receivers_mutex_);
  // Each datagram's receiver (null: dropped) and its bytes less the key.
  ReceiverEntry* route[kReceiveBatch];
  Datagram routed[kReceiveBatch];
  for (size_t first = 0; first < count; first += kReceiveBatch) {
    const size_t n = std::min<size_t>(count - first, kReceiveBatch);
    long long lastKey = 0;
    ReceiverEntry* lastEntry = nullptr;
    bool looked = false;
    for (size_t i = 0; i < n; ++i) {
      const Datagram& d = datagrams[first + i];
      route[i] = nullptr;
      // A mark comes from this host's own socket: a datagram of another
      // sender is data, whatever it carries.
      if (d.len == kMarkBytes && std::memcmp(d.data, mark_key_, sizeof(mark_key_)) == 0 && d.from != 0 &&
          IsOwnAddress(d.from)) {
        mark = std::max(mark, LoadLe64(reinterpret_cast<const uint8_t*>(d.data) + sizeof(mark_key_)));
        continue;
      }
      // A keyed datagram shorter than its key carries no key to read.
      if (keyed && d.len < 8) continue;
      const long long key =
          (!keyed || wildcard) ? kWildcardDeviceId
                               : static_cast<long long>(LoadLe64(reinterpret_cast<const uint8_t*>(d.data)));
      if (!looked || key != lastKey) {
        const auto it = receivers_.find(key);
        lastEntry = it == receivers_.end() ? nullptr : &it->second;
        lastKey = key;
        looked = true;
      }
      if (lastEntry != nullptr && !AcceptSender(lastEntry, d.from)) continue;
      route[i] = lastEntry;
      routed[i] = keyed ? Datagram{d.data + 8, d.len - 8, d.from} : d;
    }
    // In arrival order; a batch receiver takes all its datagrams of the batch
    // at its first one, in their order.
    Datagram group[kReceiveBatch];
    for (size_t i = 0; i < n; ++i) {
      ReceiverEntry* entry = route[i];
      if (entry == nullptr) continue;
      if (!entry->batch) {
        entry->receiver(routed[i].data, routed[i].len);
        continue;
      }
      size_t m = 0;
      for (size_t j = i; j < n; ++j) {
        if (route[j] != entry) continue;
        group[m++] = routed[j];
        route[j] = nullptr;
      }
      entry->batch(group, m);
    }
  }
  lock.unlock();
  if (mark != 0) {
    {
      std::lock_guard<std::mutex> marks(mark_mutex_);
      marks_passed_ = std::max(marks_passed_, mark);
    }
    mark_seen_.notify_all();
  }
}

bool AsyncSocketServer::AcceptSender(ReceiverEntry* entry, uint32_t from) {
  if (entry->peer == from) return true;  // the device itself: one compare
  if (entry->peer == 0) {
    // No address known: every sender, as before. A broadcast command comes
    // back to this host's own socket too, and that is no answer.
    if (!entry->armed || IsOwnAddress(from)) return true;
    // The first datagram after a command to a device addressed by broadcast
    // is its answer: from now on only its sender speaks for the device.
    entry->peer = from;
    entry->armed = false;
    return true;
  }
  const uint64_t dropped = foreign_dropped_.load(std::memory_order_relaxed) + 1;
  foreign_dropped_.store(dropped, std::memory_order_relaxed);
  if ((dropped & (dropped - 1)) == 0) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr addr{};
    addr.s_addr = from;
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    KELVO_LOG(LOG_WARN, "Internal: AsyncSocketServer Datagram From Another Sender Dropped, Sender " << text
                                                                                                  << ", Dropped " << dropped);
  }
  return false;
}

bool AsyncSocketServer::IsOwnAddress(uint32_t from) const {
  const uint32_t host = ntohl(from);
  if (host == 0 || (host >> 24) == 127) return true;  // unknown, or loopback
  for (const NetworkAdapterInfo& adapter : adapters_) {
    if (adapter.ip == host) return true;
  }
  return false;
}

AsyncSocketServer::ReceiverEntry* AsyncSocketServer::FindEntryLocked(long long deviceId, const void* owner) {
  for (auto& [key, entry] : receivers_) {
    if (entry.owner == owner && entry.device_id == deviceId) return &entry;
  }
  return nullptr;
}

int AsyncSocketServer::SetReceiverPeer(const long long* deviceId, const void* owner, uint32_t addr, bool learn) {
  std::lock_guard<std::mutex> lock(receivers_mutex_);
  ReceiverEntry* entry = FindEntryLocked(*deviceId, owner);
  if (entry == nullptr) return ERRCODE_INVALIDARG;
  entry->peer = addr;
  entry->learn = addr == 0 && learn;
  entry->armed = false;
  return 0;
}

uint32_t AsyncSocketServer::ArmPeerLearning(const long long* deviceId, const void* owner) {
  std::lock_guard<std::mutex> lock(receivers_mutex_);
  ReceiverEntry* entry = FindEntryLocked(*deviceId, owner);
  if (entry == nullptr) return 0;
  if (entry->peer == 0 && entry->learn) entry->armed = true;
  return entry->peer;
}

uint32_t AsyncSocketServer::ReceiverPeer(const long long* deviceId, const void* owner) {
  std::lock_guard<std::mutex> lock(receivers_mutex_);
  const ReceiverEntry* entry = FindEntryLocked(*deviceId, owner);
  return entry != nullptr ? entry->peer : 0;
}

bool AsyncSocketServer::IsUnicastDeviceAddress(const char* ip, uint32_t* addr) const {
  in_addr parsed{};
  if (ip == nullptr || inet_pton(AF_INET, ip, &parsed) != 1) return false;
  const uint32_t host = ntohl(parsed.s_addr);
  if (host == INADDR_BROADCAST || host == INADDR_ANY || IN_MULTICAST(host)) return false;
  if (std::find(broadcast_list_.begin(), broadcast_list_.end(), static_cast<unsigned long>(host)) !=
      broadcast_list_.end())
    return false;
  *addr = parsed.s_addr;
  return true;
}

int AsyncSocketServer::RegisterReceiver(const long long* deviceId, Receiver receiver, const void* owner) {
  ReceiverEntry entry;
  entry.receiver = std::move(receiver);
  entry.owner = owner;
  return FileReceiver(deviceId, std::move(entry));
}

int AsyncSocketServer::RegisterBatchReceiver(const long long* deviceId, BatchReceiver receiver, const void* owner) {
  ReceiverEntry entry;
  entry.batch = std::move(receiver);
  entry.owner = owner;
  return FileReceiver(deviceId, std::move(entry));
}

int AsyncSocketServer::FileReceiver(const long long* deviceId, ReceiverEntry entry) {
  const long long key = keyed_.load() ? *deviceId : kWildcardDeviceId;
  std::lock_guard<std::mutex> lock(receivers_mutex_);
  if (receivers_.count(key) != 0) {
    // Filing a second device under a taken key would leave it deaf, and its
    // later unregistration would remove the first device's receiver.
    KELVO_LOG(LOG_ERROR, "AsyncSocketServer::RegisterReceiver key 0x" << std::hex << static_cast<unsigned long long>(key)
                                                                      << std::dec << " already taken");
    return ERRCODE_CHANNEL_EXISTS;
  }
  entry.device_id = *deviceId;
  receivers_.emplace(key, std::move(entry));
  return 0;
}

int AsyncSocketServer::UnregisterReceiver(const long long* deviceId, const void* owner) {
  std::lock_guard<std::mutex> lock(receivers_mutex_);
  for (auto it = receivers_.begin(); it != receivers_.end(); ++it) {
    if (it->second.owner == owner && it->second.device_id == *deviceId) {
      receivers_.erase(it);
      break;
    }
  }
  return 0;
}

const void* AsyncSocketServer::ReceiverOwner(long long key) {
  std::lock_guard<std::mutex> lock(receivers_mutex_);
  const auto it = receivers_.find(key);
  return it != receivers_.end() ? it->second.owner : nullptr;
}

int AsyncSocketServer::SetReceiveKeying(int keyed, int wildcard) {
  keyed_ = keyed != 0;
  wildcard_ = wildcard != 0;
  return 0;
}

bool AsyncSocketServer::HasClients() {
  {
    std::lock_guard<std::mutex> lock(receivers_mutex_);
    if (!receivers_.empty()) return true;
  }
  std::lock_guard<std::mutex> lock(addresses_mutex_);
  return !addresses_.empty();
}

int AsyncSocketServer::AddRemoteAddr(const long long* deviceId, const char* ip, int port, const void* owner) {
  if (ip == nullptr) return ERRCODE_INVALIDARG;
  AddressEntry entry;
  entry.owner = owner;
  entry.addr.addr.sin_family = AF_INET;
  entry.addr.addr.sin_port = htons(static_cast<uint16_t>(port));
  if (std::strcmp(ip, "255.255.255.255") == 0) {
    entry.addr.broadcast = true;
    entry.addr.addr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  } else if (inet_pton(AF_INET, ip, &entry.addr.addr.sin_addr) != 1) {
    // inet_addr would have turned bad text into 255.255.255.255 and filed a
    // limited-broadcast target while reporting success.
    KELVO_LOG(LOG_ERROR, "AsyncSocketServer::AddRemoteAddr invalid address " << ip);
    return ERRCODE_INVALIDARG;
  }
  std::lock_guard<std::mutex> lock(addresses_mutex_);
  auto it = addresses_.find(*deviceId);
  if (it != addresses_.end()) {
    if (it->second.owner == owner) return 0;  // the first address stays
    KELVO_LOG(LOG_ERROR, "AsyncSocketServer::AddRemoteAddr device id already in use");
    return ERRCODE_CHANNEL_EXISTS;
  }
  addresses_.emplace(*deviceId, entry);
  return 0;
}

int AsyncSocketServer::RemoveRemoteAddr(const long long* deviceId, const void* owner) {
  std::lock_guard<std::mutex> lock(addresses_mutex_);
  auto it = addresses_.find(*deviceId);
  if (it != addresses_.end() && it->second.owner == owner) addresses_.erase(it);
  return 0;
}

bool AsyncSocketServer::LookupAddress(long long key, RemoteDeviceAddr* out) {
  std::lock_guard<std::mutex> lock(addresses_mutex_);
  auto it = addresses_.find(key);
  if (it == addresses_.end()) return false;
  *out = it->second.addr;
  return true;
}

int AsyncSocketServer::SendError(long n) {
  KELVO_LOG(LOG_ERROR, "ERRCODE_SEND_ERROR + bytes: " << (n + ERRCODE_SEND_ERROR)
                                                      << ", ERRCODE_SEND_ERROR = -11000");
  return static_cast<int>(n + ERRCODE_SEND_ERROR);
}

int AsyncSocketServer::SendData(const long long* deviceId, const char* data, size_t len) {
  if (sock_ < 0) {
    KELVO_LOG(LOG_ERROR, "AsyncUDPSocket::SendData " << sock_ << " >> ERRCODE_NOT_INITIALIZED");
    return ERRCODE_NOT_INITIALIZED;
  }
  RemoteDeviceAddr target;
  if (!LookupAddress(*deviceId, &target)) {
    KELVO_LOG(LOG_INFO, "AsyncUDPSocket::SendData SerialID Error");
    return ERRCODE_EXCEPTION;
  }
  if (!target.broadcast || bound_addr_ != 0) {
    const ssize_t n = sendto(sock_, data, len, 0, reinterpret_cast<const sockaddr*>(&target.addr), sizeof(target.addr));
    if (n <= 0) return SendError(static_cast<long>(n));
    return 0;
  }
  for (unsigned long broadcast : broadcast_list_) {
    sockaddr_in to = target.addr;
    to.sin_addr.s_addr = htonl(static_cast<uint32_t>(broadcast));
    const ssize_t n = sendto(sock_, data, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n <= 0) return SendError(static_cast<long>(n));
  }
  return 0;
}

// --- process-wide servers -------------------------------------------------

AsyncSocketServer* JoinServer(std::unique_ptr<AsyncSocketServer>& slot, AsyncSocketServer* made, const char* localIp,
                              int port, bool broadcast, int* error) {
  int ignored = 0;
  if (error == nullptr) error = &ignored;
  *error = 0;
  if (!slot) {
    std::unique_ptr<AsyncSocketServer> server(made);
    if (server->Open(localIp, port, broadcast) != 0) {
      *error = ERRCODE_INIT_NETWORK;
      return nullptr;
    }
    server->Start(0);
    slot = std::move(server);
  } else {
    delete made;
  }
  ++slot->users_;
  return slot.get();
}

void LeaveServer(std::unique_ptr<AsyncSocketServer>& slot, AsyncSocketServer* server) {
  if (server == nullptr || slot.get() != server) return;
  if (--slot->users_ > 0) return;
  slot->Stop();
  slot.reset();
}

AsyncSocketServer* JoinVideoSocketServer(int port, int* error) {
  AsyncSocketServer* made = g_video_socket_server ? nullptr : new AsyncSocketServer();
  return JoinServer(g_video_socket_server, made, nullptr, port, false, error);
}

AsyncSocketServer* JoinControlSocketServer(const char* localIp, int port, bool enumMode, int* error) {
  if (localIp != nullptr && localIp[0] == '\0') localIp = nullptr;
  if (g_control_socket_server && enumMode) {
    if (error != nullptr) *error = ERRCODE_CHANNEL_EXISTS;
    return nullptr;
  }
  AsyncSocketServer* made = nullptr;
  if (!g_control_socket_server) made = enumMode ? new AsyncEnumServer() : new AsyncSocketServer();
  return JoinServer(g_control_socket_server, made, localIp, port, true, error);
}

void LeaveVideoSocketServer(AsyncSocketServer* server) { LeaveServer(g_video_socket_server, server); }

void LeaveControlSocketServer(AsyncSocketServer* server) { LeaveServer(g_control_socket_server, server); }

}  // namespace Kelvo
