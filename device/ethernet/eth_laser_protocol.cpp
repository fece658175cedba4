// EthLaserInterface: the command protocol of the laser device - which
// commands are acknowledged and for how long the library waits, where the
// acknowledged code sits, how a control datagram is recognised, the item maps
// per variant, and the identity and raw commands.
#include <cstring>
#include <exception>
#include <mutex>

#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

constexpr size_t kTrailerBytes = 10;  // every control datagram of this device ends with it
constexpr int kRaw200ReplyTimeoutMs = 500;
constexpr size_t kRaw200PayloadBytes = 10;
constexpr size_t kRaw200ReplyBytes = 4;
// GBK-encoded log text: "ProductIDType" and "illegal".
constexpr const char* kTextProductIdTypeIllegal = "ProductIDType\xb7\xc7\xb7\xa8";

struct ItemCodes {
  int item;
  int write;
  int read;
};

// Camera items: 0 where the item has no command in that direction.
constexpr ItemCodes kCameraItems[] = {
    {0, 18, 0},      {1, 17, 0},      {2, 21, 0},      {3, 22, 0},     {4, 23, 0},      {5, 24, 0},
    {6, 0, 25},      {7, 240, 0},     {8, 0, 241},     {9, 0, 242},    {10, 27, 0},     {32, 64, 0},
    {33, 66, 0},     {34, 68, 0},     {36, 154, 155},  {37, 84, 0},    {40, 80, 81},    {41, 183, 0},
    {43, 156, 157},  {44, 158, 0},    {46, 174, 35},   {47, 164, 165}, {48, 170, 171},  {49, 182, 0},
    {50, 194, 195},  {51, 193, 0},    {52, 179, 0},    {53, 56, 57},   {54, 0, 172},    {55, 198, 0},
    {56, 201, 204},  {57, 202, 205},  {58, 203, 206},
};
// Camera items only the second laser variant has.
constexpr ItemCodes kCameraItemsVariant7[] = {{59, 1, 0}, {60, 207, 0}};

// Sensor items: -1 where the item has no command in that direction (0 to 3
// are real command codes).
constexpr ItemCodes kSensorItemsStereoOnly[] = {
    {0, 128, 129}, {1, 130, 131}, {2, 132, 133}, {3, 30, -1},   {4, 136, 137}, {5, 140, 141},
    {7, 158, 159}, {10, 126, 127}, {11, 153, -1}, {12, 68, 69}, {14, 0, 2},    {15, 1, 3},
    {16, 186, -1},
};
constexpr ItemCodes kSensorItemsLaser[] = {
    {1, 130, 131}, {7, 158, 159}, {8, 148, 149}, {12, 68, -1}, {13, 180, -1}, {14, 0, 2}, {15, 1, 3},
};

template <size_t N>
bool FindItem(const ItemCodes (&table)[N], int item, bool read, int* code) {
  for (const ItemCodes& entry : table) {
    if (entry.item == item) {
      *code = read ? entry.read : entry.write;
      return true;
    }
  }
  return false;
}

}  // namespace

// --- acknowledgements --------------------------------------------------------------------

int EthLaserInterface::WaitCommandAck(uint16_t code) {
  switch (code) {
    case 25: case 31: case COMMAND_REQUEST_FRAMES: case COMMAND_RETRANSMIT: case COMMAND_LASER_SNAP:
    case 144: case COMMAND_RESET_LASER: case 196:
      return 0;  // not awaited, or awaited by the caller itself
    case 7: case 203:
      return WaitForAck(code, 2000);
    case 14: case 193:
      return WaitForAck(code, 5000);
    case 182:
      return WaitForAck(code, 10000);
    default:
      return WaitForAck(code, kCommandAckTimeoutMs);
  }
}

int EthLaserInterface::WaitReadAck(uint16_t code) { return WaitForAck(code, code == COMMAND_RAW_200 ? 2000 : 500); }

int EthLaserInterface::WaitForAck(uint16_t code, int timeoutMs) {
  // The device puts the acknowledged code in the first payload byte, which the
  // session hands over as byte 1. AwaitAck bounds the whole wait by
  // timeoutMs: a device that keeps answering with acknowledgements of other
  // commands would otherwise hold the caller, and its command mutex, for ever.
  return AwaitAck(code, timeoutMs, 2, "Internal: Ack (Error Match) : ", 1);
}

int EthLaserInterface::CheckCommandSupported(uint16_t /*code*/) { return 0; }

bool EthLaserInterface::IsQuietCommand(uint16_t code) {
  return code == COMMAND_REQUEST_FRAMES || code == COMMAND_RETRANSMIT || code == COMMAND_LASER_SNAP;
}

// --- item maps ------------------------------------------------------------------------------

int EthLaserInterface::GetCameraCommand(int CMD, bool read) {
  int code = 0;
  if (FindItem(kCameraItems, CMD, read, &code)) return code;
  if (device_version_ == 7 && FindItem(kCameraItemsVariant7, CMD, read, &code)) return code;
  return 0;
}

int EthLaserInterface::GetSensorCommand(int CMD, bool read) {
  int code = -1;
  if (device_version_ == 6) {
    if (FindItem(kSensorItemsStereoOnly, CMD, read, &code)) return code;
  } else if (device_version_ == 5 || device_version_ == 7) {
    if (FindItem(kSensorItemsLaser, CMD, read, &code)) return code;
  }
  return -1;
}

int EthLaserInterface::GetProductIDCommand(int type, bool read) {
  if (type == 2) return read ? COMMAND_READ_SERIALID : COMMAND_WRITE_SERIALID;
  if (type == 4) return read ? COMMAND_READ_DEVICEID : COMMAND_WRITE_DEVICEID;
  return 0;
}

// --- control datagrams -------------------------------------------------------------------------

MsgData EthLaserInterface::ParsePacket(const uint8_t* buf, size_t len) {
  MsgData msg;
  msg.kind = kKindNone;
  // The kind sits inside the 10-byte trailer, counted from the end: a shorter
  // datagram would have it read from before its first byte.
  if (buf == nullptr || len < kTrailerBytes) return msg;
  const uint32_t kind = LoadBe16(buf + len - 6);
  if (kind == kKindReply) {
    if (buf[0] == 'S' && buf[1] == 'B') {
      msg.id = LoadLe16(buf + 2);
      msg.kind = kKindReply;
    } else {
      KELVO_LOG(LOG_INFO, "Internal: EthLaserInterface::ParsePacket Command Packet Header Error");
    }
  } else if (kind == kKindMessageData) {
    msg.id = 2;
    msg.kind = kKindMessageData;
  }
  return msg;
}

// --- identity and raw commands -------------------------------------------------------------------

int EthLaserInterface::WriteProductID(int type, const uint16_t* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: WriteProductID( CMD_" << type << ", Len_" << len << ")");
  if (type >= 5 || data == nullptr) {
    KELVO_LOG(LOG_WARN, kTextProductIdTypeIllegal);
    return type < 5 && len > 0 ? ERRCODE_POINTER : ERRCODE_INVALIDARG;
  }
  const int code = GetProductIDCommand(type, false);
  if (code == 0) return ERRCODE_INVALIDARG;
  if (code == COMMAND_WRITE_DEVICEID) return WriteDeviceID(data, len);
  // SendCommand refuses a length that does not fit one packet, sending nothing.
  CommandLock command(this, "WriteProductID");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  return SendCommand(static_cast<uint16_t>(code), 0, data, len);
}

// The session's transports are rebuilt (an allocation that may throw).
int EthLaserInterface::WriteDeviceID(const uint16_t* id8, int len) try {
  CommandLock command(this, "WriteDeviceID");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  if (len != 8 || id8 == nullptr) return ERRCODE_FAILED;
  uint8_t newId[8];
  std::memcpy(newId, id8, sizeof(newId));
  uint8_t snData[8];
  for (size_t i = 0; i < sizeof(snData); i += 2) {
    snData[i] = newId[i + 1];
    snData[i + 1] = newId[i];
  }
  uint8_t oldId[8];
  {
    std::lock_guard<std::mutex> send(send_mutex_);
    std::memcpy(oldId, device_id_, sizeof(oldId));
  }
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  // The device answers from its new id, and datagrams are routed by it: the
  // session follows before the command goes out. Re-keyed only after the
  // send, as a device on a short link answers, the acknowledgement could
  // arrive before the session listens under the new id, be dropped, and the
  // old id be restored while the device already uses the new one.
  capture_session_->SetDeviceID(snData, static_cast<int>(sizeof(snData)));
  int result = 0;
  {
    // Framed with the old id, which the device still answers to; no trace
    // line and no acknowledgement wait yet.
    std::lock_guard<std::mutex> send(send_mutex_);
    const int packetBytes = BuildCommandPacket(COMMAND_WRITE_DEVICEID, 0, static_cast<int>(sizeof(newId)), newId,
                                               command_buffer_.get(), kCommandBufferBytes);
    result = packetBytes < 0 ? packetBytes : SendData(command_buffer_.get(), packetBytes, true);
  }
  if (result != 0) {
    capture_session_->SetDeviceID(oldId, static_cast<int>(sizeof(oldId)));
    return result;
  }
  result = WaitCommandAck(COMMAND_WRITE_DEVICEID);
  if (result != 0) {
    capture_session_->SetDeviceID(oldId, static_cast<int>(sizeof(oldId)));
    return result;
  }
  std::lock_guard<std::mutex> send(send_mutex_);
  std::memcpy(device_id_, snData, sizeof(device_id_));
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: WriteDeviceID Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: WriteDeviceID Exception");
  return ERRCODE_OUTOFMEMORY;
}

int EthLaserInterface::SendCommand200(const uint16_t* data10, char* reply4) {
  if (!device_ready_.load()) {
    KELVO_LOG(LOG_WARN, kTextDeviceNotReady);
    return ERRCODE_NOT_INITIALIZED;
  }
  // Ten bytes are read from data10 and four written to reply4.
  if (data10 == nullptr || reply4 == nullptr) return ERRCODE_POINTER;
  // The stream is stopped and restarted under the command mutex, as every
  // other command does: outside it, the stop's and start's acknowledgements
  // could be taken by another host thread's command, or its by them.
  CommandLock command(this, "SendCommand200");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  // An InitDevice on another thread may have closed the session meanwhile.
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  // Once the request goes, reply4 holds the device's bytes or zeros, never
  // the host's; ReadReply takes only a reply of all four bytes.
  std::memset(reply4, 0, kRaw200ReplyBytes);
  const bool wasStreaming = PauseStream();
  capture_session_->ClearBuffers();
  int result = SendCommand(COMMAND_RAW_200, 0, data10, static_cast<int>(kRaw200PayloadBytes));
  if (result == 0) {
    size_t readLength = 0;
    result = ReadReply(COMMAND_RAW_200, reply4, kRaw200ReplyBytes, &readLength, kRaw200ReplyTimeoutMs,
                       ReplyLength::kExact);
  }
  ResumeStream(wasStreaming);
  return result;
}

}  // namespace Kelvo
