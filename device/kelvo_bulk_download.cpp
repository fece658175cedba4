// Bulk transfers of KelvoInterfaceImpl: the pixel maps and lens-shading
// tables, camera items longer than one command packet (shared flash), and
// long read-backs.
//
// A write is one request command that announces the packet count (its 16-bit
// parameter), then raw packets of packet_size_ bytes handed to the kind's
// SendData (framed false) with a pause after each, at most 10 failed packets
// per transfer (each sent again), and a final acknowledgement with a long
// timeout. A read is one request and one data reply.
//
// The public downloads hold command_mutex_ for the whole transfer and leave the
// stream running; WriteFlashData and ReadFlashData run under their caller's
// command_mutex_. send_mutex_ is held only around each packet's hand-over.
// Everything here blocks the calling host thread (a full map takes tens of
// seconds to minutes, by design of the device's pacing).
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/command_packet.h"
#include "device/kelvo_interface_impl.h"
#include "utility/log.h"
#include "utility/osal.h"

namespace Kelvo {

namespace {

constexpr uint16_t kCommandMapLeft = 5;     // COMMAND_MAP_LEFT
constexpr uint16_t kCommandMapRight = 6;    // COMMAND_MAP_RIGHT
constexpr uint16_t kCommandLscLeft = 184;   // COMMAND_LSC_LEFT
constexpr uint16_t kCommandLscRight = 185;  // COMMAND_LSC_RIGHT

constexpr int kMapAckTimeoutMs = 15000;
constexpr int kLscAckTimeoutMs = 6000;
constexpr int kFlashAckTimeoutMs = 30000;
constexpr int kFlashSettleMs = 500;         // between the flash request and its packets
constexpr int kLongReadTimeoutMs = 2000;
constexpr int kLongReadAckTimeoutMs = 500;
constexpr int kShortReadTimeoutMs = 500;
constexpr size_t kLongReadBytes = 512;      // reads of this size or more take one raw reply
constexpr int kMaxFailedPackets = 10;       // per transfer; the next failure aborts it
constexpr uint32_t kMaxPackets = 0xFFFF;    // the request's 16-bit parameter
constexpr int kMaxDroppedAcks = 16;         // acknowledgements DropQueuedAcks drops at most

// GBK-encoded log texts.
constexpr const char* kTextBadInput = "\xca\xe4\xc8\xeb\xb2\xce\xca\xfd\xb4\xed\xce\xf3";

// Bytes of one map, 8 per pixel. ERRCODE_INVALIDARG for a missing map, a
// negative size (which would otherwise turn into a huge transfer) or an empty
// one (the device would be asked for a transfer of no packets).
int MapBytes(const PixelMap* map, uint64_t* bytes) {
  if (map == nullptr || map->data == nullptr) return ERRCODE_INVALIDARG;
  if (map->width <= 0 || map->height <= 0) return ERRCODE_INVALIDARG;
  *bytes = static_cast<uint64_t>(map->width) * static_cast<uint64_t>(map->height) * 8u;
  return 0;
}

// Bytes of one lens-shading table, 2 per value; as MapBytes.
int TableBytes(const LscTable* table, uint64_t* bytes) {
  if (table == nullptr || table->data == nullptr) return ERRCODE_INVALIDARG;
  if (table->count <= 0) return ERRCODE_INVALIDARG;
  *bytes = static_cast<uint64_t>(table->count) * 2u;
  return 0;
}

const char* SideText(int side) { return side ? "Right" : "Left"; }

}  // namespace

// --- test seams ------------------------------------------------------------------------------

void KelvoInterfaceImpl::SetSleepForTesting(SleepFunction sleep) { sleep_for_testing_ = std::move(sleep); }

void KelvoInterfaceImpl::SetWaitLimitForTesting(int maxWaitMs) { wait_limit_ms_for_testing_ = maxWaitMs; }

void KelvoInterfaceImpl::SetDropQueuedAcksForTesting(bool on) { drop_queued_acks_ = on; }

void KelvoInterfaceImpl::PauseMs(int ms) {
  if (sleep_for_testing_) {
    sleep_for_testing_(ms);
  } else if (ms > 0) {
    osal_Sleep(ms);
  }
}

int KelvoInterfaceImpl::WaitLimit(int productMs) const {
  const int limit = wait_limit_ms_for_testing_;
  return limit > 0 ? std::min(productMs, limit) : productMs;
}

// --- maps ----------------------------------------------------------------------------------

int KelvoInterfaceImpl::DownloadMap(const PixelMap* left, const PixelMap* right) {
  KELVO_LOG(LOG_INFO, "Command: DownloadMap()");
  const int ready = CheckDeviceReady(kTextNotInitialized);
  if (ready != 0) return ready;
  CommandLock lock(this, "DownloadMap");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // The stream is not stopped.

  // Both sides are checked before either is sent, so that a bad right map
  // does not leave the device with a new left map and its old right one.
  auto check = [this](const PixelMap* map) {
    uint64_t bytes = 0;
    uint32_t packets = 0;
    const int result = MapBytes(map, &bytes);
    return result != 0 ? result : BulkPacketCount(bytes, &packets);
  };
  int result = check(left);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Download Left Map Failed");
    return result;
  }
  result = check(right);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Download Right Map Failed");
    return result;
  }

  result = WriteMap2Device(left, 0, down_speed_);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Download Left Map Failed");
    return result;
  }
  result = WriteMap2Device(right, 1, down_speed_);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Download Right Map Failed");
    return result;
  }
  if (streaming_.load()) SetStreamState(true);  // the start command again; result not used
  return 0;
}

int KelvoInterfaceImpl::SendMapRequest(int packets, int side) {
  return SendCommand(side ? kCommandMapRight : kCommandMapLeft, packets, nullptr, 0);
}

int KelvoInterfaceImpl::WriteMap2Device(const PixelMap* map, int side, int downSpeedMs) {
  uint64_t bytes = 0;
  int result = MapBytes(map, &bytes);
  if (result != 0) return result;
  uint32_t packets = 0;
  result = BulkPacketCount(bytes, &packets);
  if (result != 0) return result;

  result = SendMapRequest(static_cast<int>(packets), side);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Send Map Request Failed");
    return result;
  }
  DropQueuedAcks(side ? kCommandMapRight : kCommandMapLeft);
  result = SendBulkPackets(static_cast<const uint8_t*>(map->data), static_cast<size_t>(bytes), downSpeedMs,
                           "Send Map Error, Packet ");
  if (result != 0) return result;
  // The device's final acknowledgement of a map is awaited but not required:
  // the map is taken as sent once its packets went out.
  WaitForAck(side ? kCommandMapRight : kCommandMapLeft, WaitLimit(kMapAckTimeoutMs));
  return 0;
}

// --- lens-shading tables --------------------------------------------------------------------

int KelvoInterfaceImpl::DownloadLscTable(const LscTable* left, const LscTable* right) {
  KELVO_LOG(LOG_INFO, "Command: DownloadLscTable()");
  const int ready = CheckDeviceReady(kTextNotInitialized);
  if (ready != 0) return ready;
  CommandLock lock(this, "DownloadLscTable");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // The stream is not stopped.

  // Both sides are checked before either is sent (see DownloadMap).
  auto check = [this](const LscTable* table) {
    uint64_t bytes = 0;
    uint32_t packets = 0;
    const int result = TableBytes(table, &bytes);
    if (result == ERRCODE_INVALIDARG) KELVO_LOG(LOG_WARN, kTextBadInput);
    return result != 0 ? result : BulkPacketCount(bytes, &packets);
  };
  int result = check(left);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Download Left LscTable Failed");
    return result;
  }
  result = check(right);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Download Right LscTable Failed");
    return result;
  }

  result = WriteLscTable2Device(left, 0, down_speed_);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Download Left LscTable Failed");
    return result;
  }
  result = WriteLscTable2Device(right, 1, down_speed_);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Download Right LscTable Failed");
    return result;
  }
  if (streaming_.load()) SetStreamState(true);  // the start command again; result not used
  KELVO_LOG(LOG_INFO, "Download done");
  return 0;
}

int KelvoInterfaceImpl::WriteLscTable2Device(const LscTable* table, int side, int downSpeedMs) {
  KELVO_LOG(LOG_INFO, "Internal: WriteLscTable2Device( " << SideText(side) << ", DownSpeed_" << downSpeedMs << ")");
  uint64_t bytes = 0;
  int result = TableBytes(table, &bytes);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, kTextBadInput);
    return result;
  }
  uint32_t packets = 0;
  result = BulkPacketCount(bytes, &packets);
  if (result != 0) return result;

  const uint16_t code = side ? kCommandLscRight : kCommandLscLeft;
  result = SendCommand(code, static_cast<int>(packets), nullptr, 0);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Send Map Request Failed");
    return result;
  }
  DropQueuedAcks(code);
  result = SendBulkPackets(reinterpret_cast<const uint8_t*>(table->data), static_cast<size_t>(bytes), downSpeedMs,
                           "Send Map Error, Packet ");
  if (result != 0) return result;
  return WaitForAck(code, WaitLimit(kLscAckTimeoutMs));
}

// --- flash data ----------------------------------------------------------------------------

int KelvoInterfaceImpl::WriteFlashData(uint16_t code, const uint16_t* data, size_t len) {
  if (data == nullptr && len > 0) return ERRCODE_POINTER;
  uint32_t packets = 0;
  int result = BulkPacketCount(len, &packets);
  if (result != 0) return result;

  result = SendCommand(code, static_cast<int>(packets), nullptr, 0);
  if (result != 0) {
    KELVO_LOG(LOG_ERROR, "Internal: SendCommand SET_SHARE_FLASH error");
    return result;
  }
  PauseMs(kFlashSettleMs);
  DropQueuedAcks(code);
  result = SendBulkPackets(reinterpret_cast<const uint8_t*>(data), len, down_speed_, "Send Flash Data Error, num ");
  if (result != 0) return result;
  return WaitForAck(code, WaitLimit(kFlashAckTimeoutMs));
}

int KelvoInterfaceImpl::ReadFlashData(uint16_t code, char* buf, size_t len, size_t* received) {
  size_t count = 0;
  size_t& got = received != nullptr ? *received : count;
  got = 0;
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  // The request states len / 2 in 16 bits: a longer read would ask the device
  // for a different length than the host waits for.
  if (len > CommandPacket::kMaxLengthBytes) return ERRCODE_INVALIDARG;
  if (buf == nullptr && len > 0) return ERRCODE_POINTER;
  // From here on every byte of buf is the device's or zero: a reply that
  // fails or falls short would otherwise leave the caller's old bytes behind
  // it, looking like the device's.
  if (len > 0) std::memset(buf, 0, len);
  capture_session_->ClearBuffers();
  int result = SendCommand(code, 0, nullptr, static_cast<int>(len));
  if (result != 0) return result;

  // A caller that takes the count takes a shorter reply as it is.
  const ReplyLength rule = received != nullptr ? ReplyLength::kAtMost : ReplyLength::kExact;
  if (len < kLongReadBytes) return ReadReply(code, buf, len, &got, WaitLimit(kShortReadTimeoutMs), rule);
  // One raw reply, returned as the device sent it (no byte exchange).
  result = ReceiveReply(buf, len, &got, WaitLimit(kLongReadTimeoutMs), false, rule);
  if (result != 0 && result != ERRCODE_FAILED) {
    KELVO_LOG(LOG_WARN, "ReadFlashData: Read Data Error ");
    return result;
  }
  // A reply of the wrong length came all the same: its acknowledgement is
  // taken too, so that it does not answer a later command.
  const int ack = WaitForAck(code, WaitLimit(kLongReadAckTimeoutMs));
  return result != 0 ? result : ack;
}

// --- flash pages (laser kinds) ----------------------------------------------------------------

int KelvoInterfaceImpl::WritePageData(int addr, const char* /*data*/, int len) {
  KELVO_LOG(LOG_INFO, "Command: WritePageData(Addr" << addr << ", DataLen_" << len << ")");
  return ERRCODE_NOT_SUPPORTED;
}

int KelvoInterfaceImpl::ReadPageData(int addr, char* /*data*/, int len) {
  KELVO_LOG(LOG_INFO, "Command: ReadPageData(Addr" << addr << ", DataLen_" << len << ")");
  return ERRCODE_NOT_SUPPORTED;
}

// --- packets ---------------------------------------------------------------------------------

void KelvoInterfaceImpl::DropQueuedAcks(uint16_t code) {
  if (!capture_session_ || !drop_queued_acks_) return;
  // The request and the final acknowledgement of a transfer carry one code:
  // a second acknowledgement of the request (a device that repeats it, a
  // datagram the network doubled) left queued would be taken for the final
  // one, and the transfer reported done before the device took the packets.
  int dropped = 0;
  uint8_t ack[8];
  for (int i = 0; i < kMaxDroppedAcks; ++i) {
    if (capture_session_->ReadAck(ack, sizeof(ack), repeated_ack_wait_ms_) != 0) break;
    ++dropped;
  }
  if (dropped > 0) KELVO_LOG(LOG_INFO, "Internal: Command " << code << " Dropped " << dropped << " Queued Acks");
}

int KelvoInterfaceImpl::BulkPacketCount(uint64_t bytes, uint32_t* packets) const {
  if (packet_size_ <= 0) return ERRCODE_NOT_SUPPORTED;
  const uint64_t size = static_cast<uint64_t>(packet_size_);
  const uint64_t count = bytes / size + (bytes % size != 0 ? 1 : 0);
  // The count travels in the request's 16-bit parameter: a larger one would
  // reach the device as its low bits and the transfer would be misread.
  if (count > kMaxPackets) return ERRCODE_INVALIDARG;
  *packets = static_cast<uint32_t>(count);
  return 0;
}

int KelvoInterfaceImpl::SendBulkPackets(const uint8_t* data, size_t bytes, int pauseMs, const char* failureText) {
  const size_t size = static_cast<size_t>(packet_size_);
  const size_t packets = bytes / size + (bytes % size != 0 ? 1 : 0);
  const size_t tail = bytes % size;
  // Full packets go straight from the caller's data; a partial last packet is
  // copied into a zero-filled packet, since sending packet_size_ bytes from
  // the caller's data would read past its end.
  std::vector<uint8_t> last;
  if (tail != 0) {
    last.assign(size, 0);
    std::memcpy(last.data(), data + (packets - 1) * size, tail);
  }
  int failures = 0;
  for (size_t i = 0; i < packets;) {
    const uint8_t* packet = (tail != 0 && i + 1 == packets) ? last.data() : data + i * size;
    int result;
    {
      std::lock_guard<std::mutex> lock(send_mutex_);
      result = SendData(packet, static_cast<int>(size), false);
    }
    PauseMs(pauseMs);  // after every packet, sent or failed
    if (result == 0) {
      ++i;
      continue;
    }
    KELVO_LOG(LOG_WARN, failureText << i);
    if (++failures > kMaxFailedPackets) return result;
  }
  return 0;
}

}  // namespace Kelvo
