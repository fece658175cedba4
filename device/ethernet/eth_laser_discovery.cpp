// EthLaserInterface: finding the devices on the PC's networks before one is
// opened, and the flash pages of an open device.
//
// A search opens a session of its own whose control channel is the discovery
// server: one socket per network adapter (or one on the local address set),
// each request sent through every adapter after UpdateDeviceEnumIp put that
// adapter's address into it, and every datagram received handed to
// DeviceInfoParse with the adapter it came in on. The session is gone again
// when the search returns.
//
// Flash pages are 4096 bytes of a 4 MiB flash. A write is one request, raw
// packets of 512 bytes and one acknowledgement at the end; a read is one
// request, two acknowledgements and one data reply, which the device sends as
// numbered chunks that the classifier gathers.
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "libCapture/net/async_enum_server.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// The discovery request's address bytes, where the command payload starts:
// 6 prefix bytes, 18 frame-header bytes, 10 command-header bytes.
constexpr size_t kRequestAddressOffset = 34;
constexpr size_t kRequestAddressBytes = 10;  // 4 address bytes, 6 hardware-address bytes

// A discovery reply as the discovery server hands it over: the device's
// 8-byte id, then a reply packet of type 4 whose payload is the 44-byte
// device record (datagram bytes 26..69).
constexpr size_t kDeviceIdBytes = 8;
constexpr int kDiscoveryReplyMinBytes = 70;
constexpr uint32_t kReplyTypeData = 4;

// Where each byte group of the host's record comes from in the reply.
struct RecordField {
  size_t record;
  size_t datagram;
  size_t bytes;
};
constexpr RecordField kRecordFields[] = {
    {0, 42, 4},   // info4_0
    {4, 46, 4},   // info4_1
    {8, 50, 6},   // info6_0
    {14, 56, 6},  // info6_1
    {20, 26, 8},  // info8_0
    {28, 34, 8},  // info8_1
    {36, 62, 8},  // info8_2
};
constexpr size_t kRecordAdapterOffset = 44;
static_assert(sizeof(NetwrokInterfaceInfo_t) == sizeof(DeviceEthernetInfo_t::adapter),
              "the adapter is copied into the record as it is");

constexpr int kStopAckDrainMs = 300;    // each further device's stop acknowledgement
constexpr int kReplyWindowMs = 1000;    // replies are collected this long
constexpr uint16_t kNoCommandAck = 255;  // a code no acknowledgement carries: the window is a pure wait

constexpr int kPagePacketPauseMs = 50;
constexpr int kPageSettleMs = 500;       // between the write request and its packets
constexpr int kPageWriteAckTimeoutMs = 30000;
constexpr int kPageReadAckTimeoutMs = 3000;   // the second acknowledgement of a read
constexpr int kPageReadDataTimeoutMs = 15000;
constexpr const char* kTextNotInit = "device not init";

// The data of a page operation as its trace shows it: text up to the first
// zero byte, never beyond len bytes; nothing for null data.
std::string PageDataText(const char* data, int len) {
  if (data == nullptr || len <= 0) return std::string();
  return std::string(data, strnlen(data, static_cast<size_t>(len)));
}

}  // namespace

// --- discovery -------------------------------------------------------------------------

int EthLaserInterface::ConnectSession(const char* ip) {
  const int result = MakeControlSession(ip, true);
  if (result != 0) return result;
  capture_session_->SetMessageClassifier(
      [this](unsigned char*& data, size_t& len) { return ClassifyMessage(data, len); });
  capture_session_->Start();
  return 0;
}

void EthLaserInterface::UpdateDeviceEnumIp(char* packet, unsigned long adapterIp, char* adapterMac) {
  KELVO_LOG(LOG_WARN, " EthLaserInterface::UpdateDeviceEnumIp()");
  if (packet == nullptr) return;
  uint8_t* field = reinterpret_cast<uint8_t*>(packet) + kRequestAddressOffset;
  for (size_t i = 0; i < 4; ++i) {
    if (field[i] != 0xFF) return;  // the host named the address itself
  }
  // The request's words are byte-swapped: octets 3, 4, 1, 2, and the
  // hardware address as h1 h0 h3 h2 h5 h4.
  const uint32_t ip = static_cast<uint32_t>(adapterIp);
  field[0] = static_cast<uint8_t>(ip >> 8);
  field[1] = static_cast<uint8_t>(ip);
  field[2] = static_cast<uint8_t>(ip >> 24);
  field[3] = static_cast<uint8_t>(ip >> 16);
  if (adapterMac == nullptr) return;
  const uint8_t* mac = reinterpret_cast<const uint8_t*>(adapterMac);
  for (size_t i = 0; i < 6; i += 2) {
    field[4 + i] = mac[i + 1];
    field[5 + i] = mac[i];
  }
}

bool EthLaserInterface::DeviceInfoParse(char* reply, int len, NetwrokInterfaceInfo_t adapter) {
  KELVO_LOG(LOG_WARN, " EthLaserInterface::DeviceInfoParse()");
  if (reply == nullptr || len < kDiscoveryReplyMinBytes) return false;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(reply);
  const MsgData msg = ParsePacket(bytes + kDeviceIdBytes, static_cast<size_t>(len) - kDeviceIdBytes);
  if (msg.kind != kKindReply || msg.id != kReplyTypeData) return false;
  // The host's list has room for kMaxSearchDevices records: anything on the
  // network that answers in this layout adds one, and without a bound a
  // flood of answers would be written past the end of the list.
  if (devices_.size() >= static_cast<size_t>(kMaxSearchDevices)) {
    if (!devices_full_logged_) {
      KELVO_LOG(LOG_WARN, "Internal: DeviceInfoParse List Full, " << kMaxSearchDevices << " Devices Kept");
      devices_full_logged_ = true;
    }
    return false;
  }
  uint8_t record[sizeof(DeviceEthernetInfo_t)] = {};
  for (const RecordField& field : kRecordFields) {
    std::memcpy(record + field.record, bytes + field.datagram, field.bytes);
  }
  uint8_t* at = record + kRecordAdapterOffset;
  StoreLe32(at, static_cast<uint32_t>(adapter.index));
  StoreLe32(at + 4, adapter.ip);
  std::memcpy(at + 8, adapter.mac, sizeof(adapter.mac));
  std::memcpy(at + 14, adapter.reserved, sizeof(adapter.reserved));
  DeviceEthernetInfo_t info;
  std::memcpy(&info, record, sizeof(info));
  devices_.push_back(info);  // room reserved by SearchDevices: never allocates here
  return true;
}

// The record list and the session are allocated here; a failed allocation
// must not leave as an exception.
int EthLaserInterface::SearchDevices(const uint8_t* ip4, const uint8_t* mac6, void* list) try {
  int result = 0;
  std::unique_ptr<ICaptureSession> discovery;
  {
    CommandLock command(this, "SearchDevices");
    if (command.Refused()) return ERRCODE_DEVICE_BUSY;
    if (capture_session_) return ERRCODE_EXCEPTION;
    if (ip4 == nullptr || mac6 == nullptr || list == nullptr) return ERRCODE_POINTER;
    devices_.clear();
    devices_.reserve(kMaxSearchDevices);
    devices_full_logged_ = false;

    if (ConnectSession(kDefaultDeviceAddress) != 0) {
      result = ERRCODE_FAILED;
    } else {
      capture_session_->SetReceiveKeying(1, 1);
      // A broadcast stop: every device this object's id reaches stops its
      // stream. The acknowledgements of the devices after the first are
      // taken here, so that they do not stand in the queue; one per device,
      // and no more than the list has room for, so that a sender that keeps
      // acknowledging cannot hold the search.
      int stopped = SetStreamState(false);
      for (int more = 0; stopped == 0 && more < kMaxSearchDevices; ++more) {
        stopped = WaitForAck(COMMAND_STOP_CAPTURE, kStopAckDrainMs);
      }
      capture_session_->SetEnumCallbacks(
          [this](char* packet, unsigned long adapterIp, char* adapterMac) {
            UpdateDeviceEnumIp(packet, adapterIp, adapterMac);
          },
          [this](char* reply, int len, NetwrokInterfaceInfo_t adapter) {
            return DeviceInfoParse(reply, len, adapter);
          });
      uint8_t ipMac[kRequestAddressBytes];
      std::memcpy(ipMac, ip4, 4);
      std::memcpy(ipMac + 4, mac6, 6);
      result = SendCommand(COMMAND_SEARCH_DEVICE, 0, ipMac, static_cast<int>(sizeof(ipMac)));
      if (result == 0) {
        // The discovery server hands every datagram to the reply handler
        // while it is set, none to the session: this wait is the window in
        // which the replies are collected, and always ends in a timeout.
        WaitForAck(kNoCommandAck, kReplyWindowMs);
      }
      // Once the handler is removed no call of it runs any more: devices_ is
      // the host thread's again.
      capture_session_->SetEnumCallbacks(nullptr, nullptr);
      if (result == 0) {
        const int32_t count = static_cast<int32_t>(devices_.size());
        uint8_t* out = static_cast<uint8_t*>(list);
        std::memcpy(out, &count, sizeof(count));
        if (count > 0) std::memcpy(out + sizeof(count), devices_.data(), devices_.size() * sizeof(DeviceEthernetInfo_t));
      }
    }
    StopCaptureSession();
    discovery = std::move(capture_session_);
  }
  // The discovery session is deleted outside the command mutex, as every
  // session is; with it goes the discovery server.
  discovery.reset();
  return result;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: SearchDevices Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: SearchDevices Exception");
  return ERRCODE_OUTOFMEMORY;
}

// --- flash pages ------------------------------------------------------------------------

int EthLaserInterface::BeginPageOperation(const char* name, int addr, const char* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: " << name << "( Addr_" << addr << ", Data_" << PageDataText(data, len)
                                  << ", Length_" << len << ")");
  const int result = CheckDeviceReady(kTextNotInit);
  if (result != 0) return result;
  // A negative length or address is a whole number of pages too, and would
  // reach the device as a huge packet count or byte count (a read would then
  // copy the reply into the host's buffer without bound); a page beyond the
  // flash would be announced by the low 16 bits of its index and land on
  // another page.
  if (len <= 0 || addr < 0 || len % page_size_ != 0 || addr % page_size_ != 0) return ERRCODE_INVALIDARG;
  if (static_cast<int64_t>(addr) + len > kFlashBytes) return ERRCODE_INVALIDARG;
  if (data == nullptr) return ERRCODE_POINTER;
  return 0;
}

int EthLaserInterface::WritePageData(int addr, const char* data, int len) {
  int result = BeginPageOperation("WritePageData", addr, data, len);
  if (result != 0) return result;
  CommandLock command(this, "WritePageData");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  const int packets = (len + packet_size_ - 1) / packet_size_;
  uint8_t sendPagesNum[2];
  StoreLe16(sendPagesNum, static_cast<uint16_t>(packets));
  result = SendCommand(COMMAND_WRITE_PAGE, addr / page_size_, sendPagesNum, static_cast<int>(sizeof(sendPagesNum)));
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Send PageData Request Failed");
    return result;
  }
  PauseMs(kPageSettleMs);
  DropQueuedAcks(COMMAND_WRITE_PAGE);
  result = SendBulkPackets(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), kPagePacketPauseMs,
                           "Send PageData Error, Packet ");
  if (result != 0) return result;
  result = WaitForAck(COMMAND_WRITE_PAGE, WaitLimit(kPageWriteAckTimeoutMs));
  // Started again although the write did not stop it.
  if (streaming_.load()) SetStreamState(true);
  return result;
}

int EthLaserInterface::ReadPageData(int addr, char* data, int len) {
  int result = BeginPageOperation("ReadPageData", addr, data, len);
  if (result != 0) return result;
  CommandLock command(this, "ReadPageData");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  // Whatever the outcome, data holds the device's bytes at its start and
  // zeros after them, never what the host had there.
  std::memset(data, 0, static_cast<size_t>(len));
  // The device's closing acknowledgement comes either as the second one
  // awaited below or after it, behind the data; in the second case it is
  // left in the queue, and would otherwise answer the next read's request
  // before the device did.
  capture_session_->ClearBuffers();
  uint8_t readNumber[4];
  StoreLe32(readNumber, static_cast<uint32_t>(len));
  result = SendCommand(COMMAND_READ_PAGE, addr / page_size_, readNumber, static_cast<int>(sizeof(readNumber)));
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Read PageData Request Failed");
    return result;
  }
  result = WaitForAck(COMMAND_READ_PAGE, WaitLimit(kPageReadAckTimeoutMs));
  if (result != 0) return result;
  // One byte more than asked for is taken: a reply that grew beyond the
  // read (a chunk numbered past its end) is refused, not cut to length.
  std::unique_ptr<char[]> reply(new (std::nothrow) char[static_cast<size_t>(len) + 1]);
  if (!reply) return ERRCODE_OUTOFMEMORY;
  size_t got = 0;
  result = capture_session_->ReadData(reply.get(), static_cast<size_t>(len) + 1, &got,
                                      WaitLimit(kPageReadDataTimeoutMs));
  if (result != 0) return result;
  if (got > static_cast<size_t>(len)) {
    KELVO_LOG(LOG_WARN, "Read PageData: Reply Longer Than " << len << " Bytes, Refused");
    return ERRCODE_FAILED;
  }
  // The chunks that came in their place from the first one on.
  std::memcpy(data, reply.get(), got);
  if (!ChunksPlacedWhole()) {
    KELVO_LOG(LOG_WARN, "Read PageData: Chunks Out Of Place, Reply Refused");
    return ERRCODE_FAILED;
  }
  // Fewer bytes than asked for are no page read.
  if (got < static_cast<size_t>(len)) {
    KELVO_LOG(LOG_WARN, "Read PageData: Short Reply, " << got << " Of " << len << " Bytes");
    return ERRCODE_FAILED;
  }
  return 0;
}

}  // namespace Kelvo
