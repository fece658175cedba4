// Register and configuration commands of KelvoInterfaceImpl: the stream switch,
// camera and sensor items, product identifiers, the timer, configuration
// blocks, the regions of interest, raw commands with a read-back and the
// device id.
//
// Each operation follows the command idiom (trace, ready check, command_mutex_,
// stop the stream, exchange, restart) with its own variations; they are kept
// apart on purpose, since trace texts, ready texts, lock scope, the stream
// handling and the order of checks differ from one operation to the next.
//
// Every operation here runs on the calling host thread and blocks for its
// exchange. Lock order: command_mutex_ -> send_mutex_ (SendCommand takes the
// latter itself).
#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>

#include "api/kelvo_errors.h"
#include "device/command_packet.h"
#include "device/kelvo_interface_impl.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

constexpr uint16_t kCommand26 = 26;           // no name; no payload, no parameter
constexpr uint16_t kCommandSetTimer = 29;     // COMMAND_SET_TIMER
constexpr uint16_t kCommandConfigure = 48;    // COMMAND_CONFIGURE
constexpr uint16_t kCommandSetRoi = 144;      // COMMAND_SET_ROI

constexpr int kMaxSensorItem = 16;
constexpr size_t kSensorReplyBytes = 36;      // at most 18 words
constexpr int kSensorReplyTimeoutMs = 500;
constexpr int kConfigureAckTimeoutMs = 50;
constexpr int kSetRoiAckTimeoutMs = 3000;
constexpr int kReadBackReplyTimeoutMs = 1000;
constexpr int kReadBackAckTimeoutMs = 500;
// Camera items longer than this go to the device as a flash transfer.
constexpr int kCameraFlashThreshold = 512;
// The largest payload one command packet carries.
constexpr int kMaxCommandPayload = static_cast<int>(KelvoInterfaceImpl::kMaxCommandPayloadBytes);
static_assert(kCameraFlashThreshold <= kMaxCommandPayload, "an item that skips the flash path fits one packet");
// A read request states the words it asks for in a 16-bit field.
constexpr int kMaxReadBytes = static_cast<int>(CommandPacket::kMaxLengthBytes);

// GBK-encoded log texts.
constexpr const char* kTextProductIdTypeIllegal = "ProductIDType\xb7\xc7\xb7\xa8";
constexpr const char* kTextSendCommandError = "\xb7\xa2\xcb\xcd\xd6\xb8\xc1\xee\xb3\xf6\xb4\xed";

// Whether the host's payload of len bytes can go as one command packet: 0,
// ERRCODE_POINTER for null data with a length (the packet would announce a
// payload it does not carry, whatever the length), else ERRCODE_INVALIDARG for
// a negative length or one longer than a packet.
int CheckPayload(const void* data, long long len) {
  if (len < 0) return ERRCODE_INVALIDARG;
  if (data == nullptr && len > 0) return ERRCODE_POINTER;
  return len <= kMaxCommandPayload ? 0 : ERRCODE_INVALIDARG;
}

// True for regions the library can cut out and the device can be told: a
// positive size, no negative corner, end corners within 16 bits.
bool RegionsValid(int Lx, int Ly, int Rx, int Ry, int W, int H) {
  if (W <= 0 || H <= 0 || Lx < 0 || Ly < 0 || Rx < 0 || Ry < 0) return false;
  const int64_t maxEnd = 0xFFFF;
  return int64_t{Lx} + W <= maxEnd && int64_t{Rx} + W <= maxEnd && int64_t{Ly} + H <= maxEnd &&
         int64_t{Ry} + H <= maxEnd;
}

const char* BoolText(bool on) { return on ? "True" : "False"; }

}  // namespace

// --- stream and plain commands ------------------------------------------------------

int KelvoInterfaceImpl::EnableStream(bool on) {
  CommandLock lock(this, "EnableStream");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // Looked at under the lock: InitDevice replaces the session under it.
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  const int result = SetStreamState(on);
  if (on && result == ERRCODE_NO_ACK) {
    // Undo a half-started stream: the device may have started without its
    // acknowledgement reaching us.
    SetStreamState(false);
    return ERRCODE_NO_ACK;
  }
  return result;
}

int KelvoInterfaceImpl::SendCommand26() {
  CommandLock lock(this, "SendCommand26");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // Looked at under the lock: InitDevice replaces the session under it.
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  return SendCommand(kCommand26, 0, nullptr, 0);
}

int KelvoInterfaceImpl::SetTimer() {
  KELVO_LOG(LOG_INFO, "Command: SetTimer()");
  CommandLock lock(this, "SetTimer");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // Looked at under the lock: InitDevice replaces the session under it.
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  return SendCommand(kCommandSetTimer, 0, nullptr, 0);
}

// --- camera and sensor items ------------------------------------------------------------

int KelvoInterfaceImpl::SetCamera(int CMD, const uint16_t* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: SetCamera( CMD_" << CMD << ", Len_" << len << ")");
  int result = CheckDeviceReady(kTextDeviceNotReady);
  if (result != 0) return result;
  // Lengths are checked before the stream is touched. Items of up to
  // kCameraFlashThreshold bytes go as one command packet; longer ones go by
  // flash, which reads len bytes of data and tells the device a 16-bit packet
  // count.
  if (len < 0) return ERRCODE_INVALIDARG;
  if (data == nullptr && len > 0) return ERRCODE_POINTER;
  if (len > kCameraFlashThreshold) {
    uint32_t packets = 0;
    result = BulkPacketCount(static_cast<uint64_t>(len), &packets);
    if (result != 0) return result;
  }

  CommandLock lock(this, "SetCamera");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // An item the call refuses is refused before the stream is touched.
  if (CMD < 0) return ERRCODE_INVALIDARG;
  const int code = GetCameraCommand(CMD, false);
  if (code == 0 || CheckCommandSupported(static_cast<uint16_t>(code)) != 0) return ERRCODE_NOT_SUPPORTED;
  const bool wasStreaming = PauseStream();
  if (len <= kCameraFlashThreshold) {
    result = SendCommand(static_cast<uint16_t>(code), 0, data, len);
    ResumeStream(wasStreaming);
    return result;
  }
  // The flash transfer leaves the stream stopped.
  return WriteFlashData(static_cast<uint16_t>(code), data, static_cast<size_t>(len));
}

int KelvoInterfaceImpl::ReadCamera(int CMD, char* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: ReadCamera( CMD_" << CMD << ", Len_" << len << ")");
  const int ready = CheckDeviceReady(kTextDeviceNotReady);
  if (ready != 0) return ready;
  // A negative length would become a huge unsigned read size; one above
  // kMaxReadBytes cannot be stated in the request. A null buffer would be
  // written by the reply.
  if (len < 0 || len > kMaxReadBytes) return ERRCODE_INVALIDARG;
  if (data == nullptr && len > 0) return ERRCODE_POINTER;

  CommandLock lock(this, "ReadCamera");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // An item the call refuses is refused before the stream is touched.
  if (CMD < 0) return ERRCODE_INVALIDARG;
  const int code = GetCameraCommand(CMD, true);
  if (code == 0 || CheckCommandSupported(static_cast<uint16_t>(code)) != 0) return ERRCODE_NOT_SUPPORTED;
  const bool wasStreaming = PauseStream();
  const int result = ReadFlashData(static_cast<uint16_t>(code), data, static_cast<size_t>(len));
  ResumeStream(wasStreaming);
  return result;
}

int KelvoInterfaceImpl::SetSensor(int CMD, int param, const uint16_t* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: SetSensor( CMD_" << CMD << ", Len_" << len << ")");
  const int ready = CheckDeviceReady(kTextDeviceNotReady);
  if (ready != 0) return ready;
  // Refused before the stream is stopped: SendCommand would refuse it too,
  // but only after the stop had gone out.
  const int payload = CheckPayload(data, len);
  if (payload != 0) return payload;

  CommandLock lock(this, "SetSensor");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // An item the call refuses is refused before the stream is touched.
  if (CMD < 0 || CMD > kMaxSensorItem) {
    KELVO_LOG(LOG_ERROR, "KelvoInterfaceImpl::SetSensor >> ERRCODE_INVALIDARG");
    return ERRCODE_INVALIDARG;
  }
  const int code = GetSensorCommand(CMD, false);
  // 0 is a valid command.
  if (code < 0 || CheckCommandSupported(static_cast<uint16_t>(code)) != 0) return ERRCODE_NOT_SUPPORTED;
  const bool wasStreaming = PauseStream();
  const int result = SendCommand(static_cast<uint16_t>(code), param, data, len);
  ResumeStream(wasStreaming);
  return result;
}

int KelvoInterfaceImpl::ReadSensor(int CMD, int param, char* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: ReadSensor( CMD_" << CMD << ", Len_" << len << ")");
  const int ready = CheckDeviceReady(kTextDeviceNotReady);
  if (ready != 0) return ready;
  // A null buffer would be written (len / 2 words); a negative len asks for
  // nothing.
  if (len < 0) return ERRCODE_INVALIDARG;
  if (data == nullptr && len > 0) return ERRCODE_POINTER;

  CommandLock lock(this, "ReadSensor");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // An item the call refuses is refused before the stream is touched.
  if (CMD < 0 || CMD > kMaxSensorItem) {
    KELVO_LOG(LOG_WARN, "Internal: ");
    return ERRCODE_INVALIDARG;
  }
  const int code = GetSensorCommand(CMD, true);
  if (code < 0 || CheckCommandSupported(static_cast<uint16_t>(code)) != 0) return ERRCODE_NOT_SUPPORTED;
  // The reply holds at most 18 words; the host gets len / 2 of them. Once the
  // request goes, those bytes are the device's or zero, never the host's.
  const size_t asked = 2 * static_cast<size_t>(std::clamp(len / 2, 0, static_cast<int>(kSensorReplyBytes / 2)));
  std::memset(data, 0, asked);
  const bool wasStreaming = PauseStream();
  if (capture_session_) capture_session_->ClearBuffers();
  int result = SendCommand(static_cast<uint16_t>(code), param, nullptr, 0);
  if (result != 0) {
    ResumeStream(wasStreaming);
    return result;
  }
  // The request states no length, so the device's reply may be shorter than
  // the 18 words; it must hold every word the host asks for. A shorter one
  // would otherwise hand the host zeros for the words that did not come, as
  // if the device had sent them.
  char reply[kSensorReplyBytes] = {};
  size_t received = 0;
  result = ReadReply(static_cast<uint16_t>(code), reply, sizeof(reply), &received, WaitLimit(kSensorReplyTimeoutMs),
                     ReplyLength::kAtLeast, asked);
  // Bytes that did not come are zeros in reply (ReadReply zeroes it first).
  for (size_t i = 0; i < asked; i += 2) {
    data[i] = reply[i + 1];
    data[i + 1] = reply[i];
  }
  ResumeStream(wasStreaming);
  return result;
}

// --- product identifiers -------------------------------------------------------------------

int KelvoInterfaceImpl::WriteProductID(int type, const uint16_t* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: WriteProductID( CMD_" << type << ", Len_" << len << ")");
  if (type >= 5 || data == nullptr) {
    KELVO_LOG(LOG_WARN, kTextProductIdTypeIllegal);
    return type < 5 && len > 0 ? ERRCODE_POINTER : ERRCODE_INVALIDARG;
  }
  const int code = GetProductIDCommand(type, false);
  if (code == 0) return ERRCODE_INVALIDARG;
  // SendCommand refuses a length that does not fit one packet, sending nothing.
  CommandLock lock(this, "WriteProductID");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  return SendCommand(static_cast<uint16_t>(code), 0, data, len);
}

int KelvoInterfaceImpl::ReadProductID(int type, char* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: ReadProductID( CMD_" << type << ", Len_" << len << ")");
  if (type >= 5 || data == nullptr) {
    KELVO_LOG(LOG_WARN, kTextProductIdTypeIllegal);
    return ERRCODE_INVALIDARG;
  }
  const int code = GetProductIDCommand(type, true);
  if (code == 0) return ERRCODE_INVALIDARG;
  // A negative length would become a huge unsigned read size.
  if (len < 0 || len > kMaxReadBytes) return ERRCODE_INVALIDARG;
  CommandLock lock(this, "ReadProductID");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  return ReadFlashData(static_cast<uint16_t>(code), data, static_cast<size_t>(len));
}

// --- configuration block and raw commands ---------------------------------------------------

int KelvoInterfaceImpl::Configure(const uint16_t* data, size_t sendLen, void* /*recvData*/, int recvLen) {
  KELVO_LOG(LOG_INFO, "Command: Configure( Send_" << static_cast<int>(sendLen) << ", Recv_" << recvLen << ")");
  const int ready = CheckDeviceReady(kTextNotInitialized);
  if (ready != 0) return ready;
  // A size_t length would be cut to an int on its way to the packet: refused
  // whole, like any payload that does not fit one packet, before the stop.
  if (data == nullptr && sendLen > 0) return ERRCODE_POINTER;
  if (sendLen > static_cast<size_t>(INT_MAX)) return ERRCODE_INVALIDARG;
  const int payload = CheckPayload(data, static_cast<long long>(sendLen));
  if (payload != 0) return payload;

  CommandLock lock(this, "Configure");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  const bool wasStreaming = PauseStream();
  const int result = SendCommand(kCommandConfigure, 0, data, static_cast<int>(sendLen));
  WaitForAck(kCommandConfigure, WaitLimit(kConfigureAckTimeoutMs));  // outcome not used
  ResumeStream(wasStreaming);
  if (result != 0) KELVO_LOG(LOG_WARN, kTextSendCommandError);
  return result;
}

int KelvoInterfaceImpl::SetCameraReadBack(int cmd, const uint16_t* data, int len, char* reply, int replyLen) {
  KELVO_LOG(LOG_INFO, "Command: SetCamera( CMD_" << cmd << ", Len_" << len << ")");
  // A code above 16 bits would reach the device as another command.
  if (cmd < 0 || cmd > 0xFFFF) return ERRCODE_NOT_SUPPORTED;
  const int ready = CheckDeviceReady(kTextDeviceNotReady);
  if (ready != 0) return ready;
  // With a reply asked for, null data is a read request whose header states
  // len (the bytes asked for) and carries no payload; without one, null data
  // with a length is refused like any other payload that is not there.
  // A read request states len / 2 words in 16 bits: a longer one would reach
  // the device cut to another length.
  const bool readRequest = data == nullptr && reply != nullptr && replyLen > 0;
  const int payload = readRequest ? (len < 0 || len > kMaxReadBytes ? ERRCODE_INVALIDARG : 0) : CheckPayload(data, len);
  if (payload != 0) return payload;

  CommandLock lock(this, "SetCameraReadBack");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  const uint16_t code = static_cast<uint16_t>(cmd);
  // A code the kind refuses is refused before the stream is touched.
  const int supported = CheckCommandSupported(code);
  if (supported != 0) return supported;
  const bool replyAsked = replyLen > 0 && reply != nullptr;
  // Once the request goes, the reply buffer holds the device's bytes or
  // zeros, never the host's.
  if (replyAsked) std::memset(reply, 0, static_cast<size_t>(replyLen));
  const bool wasStreaming = PauseStream();
  int result = SendCommand(code, 0, data, len);
  if (result != 0) return result;  // the stream stays stopped
  if (replyAsked) {
    // The reply counts only when it is every byte asked for: closed early, a
    // chunk lost or repeated, it would otherwise pass for the device's
    // answer with the host's old bytes or shifted ones in it.
    result = ReceiveReply(reply, static_cast<size_t>(replyLen), nullptr, WaitLimit(kReadBackReplyTimeoutMs), false,
                          ReplyLength::kExact);
    if (result != 0 && result != ERRCODE_FAILED) return result;  // the stream stays stopped
    // A reply of the wrong length came all the same: its acknowledgement is
    // taken too, and the stream stays stopped as after any failed reply.
    const int ack = WaitForAck(code, WaitLimit(kReadBackAckTimeoutMs));
    if (result != 0) return result;
    result = ack;
  }
  ResumeStream(wasStreaming);
  return result;
}

// --- regions of interest ---------------------------------------------------------------------

// SetHardwareROI, ResetValidROI and ConfigDeviceID rebuild frame pools or
// transports (allocations that may throw): function try blocks keep the
// exception from reaching the host.
int KelvoInterfaceImpl::SetHardwareROI(int Lx, int Ly, int Rx, int Ry, int W, int H) try {
  KELVO_LOG(LOG_INFO, "Command: SetHardwareROI( L_" << Lx << ", " << Ly << ", R_" << Rx << ", " << Ry << ", W_"
                                                    << W << ", H_" << H << " )");
  const int ready = CheckDeviceReady(nullptr);
  if (ready != 0) return ready;
  // The regions are applied by stopping the capture session.
  if (RefusedInsideCallback("SetHardwareROI")) return ERRCODE_DEVICE_BUSY;
  // An empty or negative region would size the processor and the buffers for
  // nothing (or overflow x + W); an end corner above 16 bits would reach the
  // device cut to its low bits.
  if (!RegionsValid(Lx, Ly, Rx, Ry, W, H)) return ERRCODE_INVALIDARG;

  // RoIAll8Parameters: the start and end corners of the left region, then of
  // the right one, as little-endian 16-bit words.
  const int corners[8] = {Lx, Ly, Lx + W, Ly + H, Rx, Ry, Rx + W, Ry + H};
  uint8_t payload[sizeof(corners) / 2];
  for (size_t i = 0; i < 8; ++i) StoreLe16(payload + 2 * i, static_cast<uint16_t>(corners[i]));

  CommandLock lock(this, "SetHardwareROI");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // Regions the images cannot be cut by are refused before the device is
  // told them: afterwards no processor would be left, and every grab would
  // fail until other regions came.
  if (!RegionsServable(Lx, Ly, Rx, Ry, W, H)) return ERRCODE_INVALIDARG;
  // The stream is not stopped. The command's own result is not used: its
  // acknowledgement is awaited here, with a longer timeout.
  SendCommand(kCommandSetRoi, 0, payload, static_cast<int>(sizeof(payload)));
  const int result = WaitForAck(kCommandSetRoi, WaitLimit(kSetRoiAckTimeoutMs));
  if (result != 0) return result;  // the regions stay as they were
  return ApplyRegions(Lx, Ly, Rx, Ry, W, H);
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: SetHardwareROI Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: SetHardwareROI Exception");
  return ERRCODE_OUTOFMEMORY;
}

int KelvoInterfaceImpl::ResetValidROI(int Lx, int Ly, int Rx, int Ry, int W, int H) try {
  KELVO_LOG(LOG_INFO, "Command: ResetValidROI( L_" << Lx << ", " << Ly << ", R_" << Rx << ", " << Ry << ", W_"
                                                   << W << ", H_" << H << " )");
  const int ready = CheckDeviceReady(nullptr);
  if (ready != 0) return ready;
  // The regions are applied by stopping the capture session.
  if (RefusedInsideCallback("ResetValidROI")) return ERRCODE_DEVICE_BUSY;
  if (!RegionsValid(Lx, Ly, Rx, Ry, W, H)) return ERRCODE_INVALIDARG;
  CommandLock lock(this, "ResetValidROI");
  if (lock.Refused()) return ERRCODE_DEVICE_BUSY;
  // Refused regions change nothing (no processor would be left otherwise).
  if (!RegionsServable(Lx, Ly, Rx, Ry, W, H)) return ERRCODE_INVALIDARG;
  return ApplyRegions(Lx, Ly, Rx, Ry, W, H);  // nothing is sent to the device
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: ResetValidROI Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: ResetValidROI Exception");
  return ERRCODE_OUTOFMEMORY;
}

bool KelvoInterfaceImpl::RegionsServable(int Lx, int Ly, int Rx, int Ry, int W, int H) const {
  return CheckImageConfig(image_width_, image_height_, RoiRect{Lx, Ly, W, H}, RoiRect{Rx, Ry, W, H}, output_format_,
                          device_version_) == ERRCODE_OK;
}

int KelvoInterfaceImpl::ApplyRegions(int Lx, int Ly, int Rx, int Ry, int W, int H) {
  // The capture session stops before the regions change, not after: its
  // thread reads them while it converts a frame, and would otherwise cut a
  // frame with a half-written region.
  StopCaptureSession();
  roi_left_ = RoiRect{Lx, Ly, W, H};
  roi_right_ = RoiRect{Rx, Ry, W, H};
  const int processor = CreateImageProcessor(output_format_, device_version_);
  const int frame = UpdateFrameSize(GetInputImageSize());
  return processor != 0 ? processor : frame;
}

// A function try block: the trace line is formatted in memory that may run out.
int KelvoInterfaceImpl::SetImageRoiMode(bool on) try {
  KELVO_LOG(LOG_INFO, "Command: SetImageRoiMode: " << BoolText(on));
  // Each conversion chooses the output layout by the mode, and the pool's
  // buffers hold full images either way: nothing is rebuilt, the session
  // keeps running, and the host's buffers stay valid. Set under the
  // conversion lock, so a frame is sized and converted in one layout. The
  // host's callback may call this (it runs outside that lock).
  std::lock_guard<std::mutex> conversion(conversion_mutex_);
  roi_mode_ = on;
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: SetImageRoiMode Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: SetImageRoiMode Exception");
  return ERRCODE_OUTOFMEMORY;
}

// --- device id ----------------------------------------------------------------------------------

int KelvoInterfaceImpl::ConfigDeviceID(const uint8_t* id8) try {
  KELVO_LOG(LOG_INFO, "Command::ConfigDeviceID");
  if (id8 == nullptr) return ERRCODE_POINTER;
  uint8_t id[sizeof(device_id_)];
  std::memcpy(id, id8, sizeof(id));
  {
    // The kinds read device_id_ while they build a frame under send_mutex_;
    // without it a frame could go out with half an old and half a new id.
    std::lock_guard<std::mutex> lock(send_mutex_);
    std::memcpy(device_id_, id, sizeof(device_id_));
  }
  if (capture_session_) return capture_session_->SetDeviceID(id, static_cast<int>(sizeof(id)));
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: ConfigDeviceID Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: ConfigDeviceID Exception");
  return ERRCODE_OUTOFMEMORY;
}

}  // namespace Kelvo
