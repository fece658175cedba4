/*
 * Ties one device id to a shared socket server: the id becomes a key, and registration, address,
 * peer filter and sending go through the server under it. Incoming batches return through the
 * registered callback and leave by the DatagramsArrived signal.
 */
#include "libCapture/net/udp_transport.h"

#include <cstring>

#include "api/kelvo_errors.h"
#include "libCapture/net/async_socket_server.h"
#include "utility/log.h"

namespace Kelvo {

UdpTransport::UdpTransport(AsyncSocketServer* server, const uint8_t id[8]) : server_(server) {
  std::memcpy(device_id_, id, sizeof(device_id_));
  key_ = DeviceKeyFromId(device_id_);
  if (server_ != nullptr) {
    registered_ = server_->RegisterBatchReceiver(
                      &key_, [this](const Datagram* datagrams, size_t count) { OnDatagrams(datagrams, count); },
                      this) == 0;
  }
}

UdpTransport::~UdpTransport() { Unregister(); }

void UdpTransport::Unregister() {
  if (server_ == nullptr) return;
  // The two flags limit removal to what was really filed, and clearing them makes a second call do
  // nothing.
  if (registered_) server_->UnregisterReceiver(&key_, this);
  if (address_filed_) server_->RemoveRemoteAddr(&key_, this);
  registered_ = false;
  address_filed_ = false;
}

int UdpTransport::Connect(const char* ip, int port) {
  if (server_ == nullptr) return ERRCODE_NOT_INITIALIZED;
  const int result = server_->AddRemoteAddr(&key_, ip, port, this);
  if (result == 0) address_filed_ = true;
  return result;
}

int UdpTransport::SendData(const char* data, size_t len) {
  if (server_ == nullptr) {
    KELVO_LOG(LOG_ERROR, "UdpTransport::SendData>>ERRCODE_NOT_INITIALIZED");
    return ERRCODE_NOT_INITIALIZED;
  }
  // Arming precedes the send, so the answer cannot arrive before the server is ready to learn from
  // it. A nonzero result ends learning, and later sends skip this step.
  if (learning_.load() && server_->ArmPeerLearning(&key_, this) != 0) learning_ = false;
  return server_->SendData(&key_, data, len);
}

int UdpTransport::SetPeer(uint32_t addr, bool learn) {
  if (server_ == nullptr) return ERRCODE_NOT_INITIALIZED;
  const int result = server_->SetReceiverPeer(&key_, this, addr, learn);
  // A failed call also ends learning, whatever the earlier state.
  learning_ = result == 0 && addr == 0 && learn;
  return result;
}

uint32_t UdpTransport::Peer() const { return server_ != nullptr ? server_->ReceiverPeer(&key_, this) : 0; }

void UdpTransport::OnDatagrams(const Datagram* datagrams, size_t count) { DatagramsArrived.Emit(datagrams, count); }

void UdpTransport::OnDatagram(const char* data, size_t len) {
  const Datagram datagram{data, len};
  OnDatagrams(&datagram, 1);
}

}  // namespace Kelvo
