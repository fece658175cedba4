#include "device/ethernet/ethernet_interface.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <functional>

#include "api/kelvo_errors.h"
#include "device/laser_info.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

constexpr uint8_t kSendPrefix[EthernetInterface::kSendPrefixBytes] = {0xA5, 0xA5, 0xA5, 0xAA, 0x00, 0x00};
// The factory's id; its socket-server key is the wildcard key.
constexpr uint8_t kFactoryDeviceId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

// Message types handed to the session.
constexpr int kTypeNone = 0;
constexpr int kTypeFlashChunk = 2;
constexpr int kTypeFlashEnd = 255;

// Reply ids with a header before their payload, and the header's length.
constexpr uint32_t kReplyNotify = 1;
constexpr uint32_t kReplyData = 4;
constexpr uint32_t kReplyAck = 5;
constexpr size_t kNotifyHeaderBytes = 10;
constexpr size_t kDataHeaderBytes = 18;
// Bytes between a reply's payload and its trailer.
constexpr size_t kReplyTailBytes = 2;

// True for dotted-decimal IPv4 text ("10.77.0.2"), nothing before or after.
bool IsIpv4Text(const char* text) {
  in_addr parsed{};
  return text != nullptr && inet_pton(AF_INET, text, &parsed) == 1;
}

}  // namespace

EthernetInterface::EthernetInterface(const uint8_t* deviceId8)
    : KelvoInterfaceImpl(deviceId8, 0), message_buffer_(new uint8_t[kMessageBufferBytes]) {
  down_speed_ = 2;
  packet_size_ = 512;
  chunked_replies_ = true;
  std::memcpy(transport_buffer_.get() + kSendPrefixOffset, kSendPrefix, sizeof(kSendPrefix));
}

EthernetInterface::~EthernetInterface() {
  // The session goes while this part is alive: its workers stop before the
  // staging area the classifier writes goes away, and the EVENT_STOPPED it
  // raises reaches the host's callback while a command issued from there
  // still finds the operations of this kind (and the session closed).
  CloseCaptureSession();
}

// --- opening -------------------------------------------------------------------

int EthernetInterface::OpenDevice(const char* addr) {
  const bool unkeyed = RoutesUnkeyed();
  const int result = MakeControlSession(addr, false, unkeyed);
  if (result != 0) return result;
  ICaptureSession* session = capture_session_.get();
  const int video = session->AddVideoChannel(kVideoPort);
  if (video != 0) {
    KELVO_LOG(LOG_WARN, "Internal: AddVideoChannel() Failed ");
    return video == ERRCODE_CHANNEL_EXISTS ? video : ERRCODE_INIT_NETWORK;
  }
  if (unkeyed) {
    // The servers route unkeyed since the channels joined them
    // (MakeControlSession), before the first command: on a keyed server the
    // answer to the stop that InitDevice sends next would be read as keyed
    // and dropped. Unkeyed, a server hands every datagram to the receiver
    // under the wildcard key, where the channels were filed under the
    // factory id; now they take the device's own id (for the command frames
    // and the device address) and keep that entry. Filed under an id of its
    // own the receiver would never be found.
    uint8_t id[sizeof(device_id_)];
    {
      std::lock_guard<std::mutex> lock(send_mutex_);
      std::memcpy(id, device_id_, sizeof(id));
    }
    const int rekeyed = session->SetDeviceID(id, static_cast<int>(sizeof(id)));
    if (rekeyed != 0) {
      KELVO_LOG(LOG_WARN, "Internal: SetDeviceID() Failed ");
      return rekeyed;
    }
  }
  session->SetMessageClassifier(
      [this](unsigned char*& data, size_t& len) { return ClassifyMessage(data, len); });
  // A callback registered on the session this one replaces (a second
  // InitDevice) goes on getting the frames.
  KeepPushDelivery(session);
  // A change of the session like any other start: the EVENT_STARTED it raises
  // runs the host's callback on this thread, inside InitDevice.
  StartCaptureSession();
  device_ready_ = true;
  return 0;
}

int EthernetInterface::CheckOpenAddress(const char* addr) const {
  const char* address = addr != nullptr ? addr : (dest_ip_.empty() ? nullptr : dest_ip_.c_str());
  if (address == nullptr || IsIpv4Text(address)) return 0;
  KELVO_LOG(LOG_WARN, "Internal: InitDevice Address Is Not IPv4 Text");
  return ERRCODE_INVALIDARG;
}

bool EthernetInterface::RoutesUnkeyed() const { return true; }

int EthernetInterface::MakeControlSession(const char* addr, bool enumMode, bool unkeyed) {
  ICaptureSession* session = CreateCaptureSession(0, GetInputImageSize(), udp_packet_size_);
  capture_session_.reset(session);
  if (session == nullptr) {
    KELVO_LOG(LOG_WARN, "Internal: CreateCaptureSession() Failed ");
    return ERRCODE_INIT_NETWORK;
  }
  uint8_t id[sizeof(device_id_)];
  if (unkeyed) {
    std::memcpy(id, kFactoryDeviceId, sizeof(id));
  } else {
    std::lock_guard<std::mutex> lock(send_mutex_);
    std::memcpy(id, device_id_, sizeof(id));
  }
  session->SetDeviceID(id, static_cast<int>(sizeof(id)));
  // Asked for before a server is joined: the servers route every device of
  // the process one way, and one that routes keyed for another device (a
  // laser device) refuses the channels below with ERRCODE_CHANNEL_EXISTS.
  // Switched to unkeyed under it, that device would hear nothing more.
  if (unkeyed) session->SetReceiveKeying(0, 0);
  if (!local_ip_.empty()) session->SetLocalAddress(local_ip_.c_str());
  if (addr != nullptr) {
    dest_ip_ = addr;
  } else if (dest_ip_.empty()) {
    dest_ip_ = kDefaultDeviceAddress;
  }
  // A failure below leaves a half-built session: the device is not ready
  // until an open succeeds, so no command goes to a session without its
  // channels (an earlier successful open would otherwise leave the flag set).
  device_ready_ = false;
  if (session->SetDeviceAddress(dest_ip_.c_str(), kControlPort) != 0) {
    KELVO_LOG(LOG_WARN, "Internal: SetDeviceAddress() Failed ");
    return ERRCODE_INIT_NETWORK;
  }
  // ERRCODE_CHANNEL_EXISTS: another open device object of this process
  // already receives under this routing key. It is passed on as it is: the
  // channel would otherwise be filed beside the other one and hear nothing.
  const int control = session->AddControlChannel(kControlPort, 0, enumMode);
  if (control != 0) {
    KELVO_LOG(LOG_WARN, "Internal: AddControlChannel() Failed ");
    return control == ERRCODE_CHANNEL_EXISTS ? control : ERRCODE_INIT_NETWORK;
  }
  return 0;
}

// A function try block: the session, its chains, their frame pools and the
// address text are allocated here, and a failed allocation would otherwise
// leave the library as an exception into the host.
int EthernetInterface::InitDevice(int width, int height, int OutputFormat, int /*DeviceVersion*/,
                                  const char* addr) try {
  // Called from inside the host's callback, the session would be replaced
  // by one of its own threads.
  if (RefusedInsideCallback("InitDevice")) return ERRCODE_DEVICE_BUSY;
  if (CheckOpenAddress(addr) != 0) return ERRCODE_INVALIDARG;
  // Geometry no image processor can serve is refused before the open device
  // is closed below.
  const RoiRect full{0, 0, width, height};
  if (CheckImageConfig(width, height, full, full, OutputFormat, 0) != ERRCODE_OK) {
    KELVO_LOG(LOG_WARN, "Internal: InitializeDevice Failed");
    return ERRCODE_INVALIDARG;
  }
  // A session opened before goes first, without the command mutex: its
  // EVENT_STOPPED runs the host's callback, which may issue a command.
  if (capture_session_) CloseCaptureSession();
  // One exchange at a time: no other host command may use the session while
  // it is made and configured.
  CommandLock command(this, "InitDevice");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  int result = InitializeDevice(width, height, OutputFormat, 0, addr);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Internal: InitializeDevice Failed");
    return result;
  }
  // The servers route unkeyed since OpenDevice, before this first command.
  SetStreamState(false);

  char block[kLaserInfoBytes] = {};
  result = SendCommand(COMMAND_GET_LASERINFO, 0, nullptr, static_cast<int>(kLaserInfoBytes));
  if (result != 0) {
    KELVO_LOG(LOG_INFO, "Internal: Send Device Info Failed");
    return result;
  }
  size_t got = 0;
  // A shorter block is taken by design (the words that did not come read as 0).
  if (ReadReply(COMMAND_GET_LASERINFO, block, sizeof(block), &got, kInfoReplyTimeoutMs, ReplyLength::kAtMost) == 0) {
    // Bytes that did not arrive stay zero (the block was zeroed above).
    const LaserInfo info = DecodeLaserInfo(reinterpret_cast<const uint8_t*>(block), std::min(got, sizeof(block)));
    RoiRect left;
    RoiRect right;
    LaserInfoRegions(info, &left, &right);
    KELVO_LOG(LOG_WARN, "Internal: Initialize EthDevice Info( L_" << left.x << ", " << left.y << ", R_" << right.x
                                                                   << ", " << right.y << ", W_" << left.width
                                                                   << ", H_" << left.height << " )");
    // The regions come from the device unchecked. An end before its start
    // gives a negative size and a short reply a zero one (negative sizes
    // would wrap to huge allocations and copies): such a block is treated
    // like a missing reply, the full frame stays. Regions of a real size that
    // reach outside the host's image cannot be placed in its images, and the
    // image buffers are sized for that image: the camera sends frames of the
    // region size, so neither the regions nor the full frame would give the
    // host a usable image. The host is told at once: its image size does not
    // hold what this camera sends.
    if (left.width <= 0 || left.height <= 0) {  // both regions have this size
      KELVO_LOG(LOG_WARN, "Internal: Device Info Regions Refused, Full Frame Kept");
    } else if (!RegionsFitImage(left, right, image_width_, image_height_)) {
      KELVO_LOG(LOG_WARN, "Internal: Device Info Regions Outside The Image");
      return ERRCODE_INVALIDARG;
    } else {
      roi_left_ = left;
      roi_right_ = right;
      if (CreateImageProcessor(output_format_, device_version_) != 0) {
        roi_left_ = RoiRect{0, 0, image_width_, image_height_};
        roi_right_ = roi_left_;
        CreateImageProcessor(output_format_, device_version_);
      }
    }
  }
  UpdateFrameSize(GetInputImageSize());
  capture_session_->SetTimeStampMode(time_stamp_mode_.load(), 0);
  capture_session_->SetReceiverMode(receiver_mode_);
  StartCaptureSession();
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: InitDevice Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: InitDevice Exception");
  return ERRCODE_OUTOFMEMORY;
}

// --- host settings -----------------------------------------------------------------

// The address texts are copied into strings (an allocation that may throw).
int EthernetInterface::SetDestIpAddress(const char* ip) try {
  if (ip == nullptr) return 0;
  KELVO_LOG(LOG_INFO, "Command: SetDestIpAddress( " << ip << " )");
  dest_ip_ = ip;
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: SetDestIpAddress Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: SetDestIpAddress Exception");
  return ERRCODE_OUTOFMEMORY;
}

int EthernetInterface::SetLocalIpAddress(const char* ip) try {
  if (ip != nullptr) local_ip_ = ip;
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: SetLocalIpAddress Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: SetLocalIpAddress Exception");
  return ERRCODE_OUTOFMEMORY;
}

// The session rebuilds its frames for the new trailer (an allocation that may
// throw).
int EthernetInterface::SetTimeStampMode(bool on) try {
  KELVO_LOG(LOG_INFO, "Command: SetTimeStampMode: " << (on ? "True" : "False"));
  time_stamp_mode_ = on ? 2 : 1;
  if (capture_session_) capture_session_->SetTimeStampMode(time_stamp_mode_.load(), 0);
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: SetTimeStampMode Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: SetTimeStampMode Exception");
  return ERRCODE_OUTOFMEMORY;
}

int EthernetInterface::SetShortBayerMode(bool on) {
  KELVO_LOG(LOG_INFO, "Command: SetShortBayerMode: " << (on ? "True" : "False"));
  return ERRCODE_NOT_SUPPORTED;
}

int EthernetInterface::SetFrameRequestCounts(int /*refillCount*/, int /*firstCount*/) { return 0; }

int EthernetInterface::GetUsbDeviceInfo(void* /*info*/, int* /*len*/) { return ERRCODE_NOT_SUPPORTED; }

// --- sending -----------------------------------------------------------------------

int EthernetInterface::SendData(const void* data, int len, bool framed) {
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  // The frame is built in a fixed 4096-byte buffer behind the prefix at 128:
  // a longer len would write past its end.
  if (len < 0 || len > kMaxSendBytes) return ERRCODE_INVALIDARG;
  if (data == nullptr && len > 0) return ERRCODE_POINTER;
  const size_t n = static_cast<size_t>(len);
  uint8_t* out = transport_buffer_.get() + kSendPrefixOffset;
  std::memset(out + kSendPrefixBytes, 0, n + 26);
  if (!framed) {
    if (n > 0) std::memcpy(out + kSendPrefixBytes, data, n);
    return capture_session_->SendData(out, n + kSendPrefixBytes);
  }
  out[6] = 'B';
  out[7] = 'S';
  StoreBe16(out + 8, 4);
  StoreBe16(out + 10, static_cast<uint16_t>(n + 8));
  // out[12..15] stay zero.
  std::memcpy(out + 16, device_id_, sizeof(device_id_));
  if (n > 0) std::memcpy(out + 24, data, n);
  // Six zero bytes, then the end mark.
  out[30 + n] = 'B';
  out[31 + n] = 'E';
  return capture_session_->SendData(out, n + kFrameOverheadBytes);
}

// --- acknowledgements -----------------------------------------------------------------

bool EthernetInterface::IsUnacknowledgedCode(uint16_t code) {
  switch (code) {
    case 2: case 3: case 8: case 10: case 12: case 14: case 16: case 25: case 31: case 65: case 69:
    case 143: case 144: case 145: case 149: case 150: case 155: case 157: case 159: case 172:
      return true;
    default:
      break;
  }
  if (code >= 71 && code <= 83 && (code % 2) == 1) return true;
  if (code >= 127 && code <= 141 && (code % 2) == 1) return true;
  return false;
}

int EthernetInterface::WaitCommandAck(uint16_t code) {
  if (IsUnacknowledgedCode(code)) return 0;
  return WaitForAck(code, kCommandAckTimeoutMs);
}

int EthernetInterface::WaitReadAck(uint16_t /*code*/) { return 0; }

int EthernetInterface::WaitForAck(uint16_t code, int timeoutMs) {
  return AwaitAck(code, timeoutMs, 2, "Internal: Ack (Error Match) : ");
}

int EthernetInterface::CheckCommandSupported(uint16_t code) {
  switch (code) {
    case 160: case 170: case 171: case 181:
      return ERRCODE_NOT_SUPPORTED;
    default:
      return 0;
  }
}

// --- stream ------------------------------------------------------------------------------

int EthernetInterface::SetStreamState(bool on) {
  if (on) {
    FlushCaptureSession();
    // The camera sends the new stream's first frame as soon as it has
    // started, often before its acknowledgement of the start is read here.
    // Counted off until then, that frame would be dropped as one of a stopped
    // stream. So the stream counts as on before the start goes out (the flush
    // above has already dropped what the stopped stream left behind), and a
    // start that fails puts the count back as it was.
    const bool wasStreaming = streaming_.exchange(true);
    const int result = SendCommand(COMMAND_START_CAPTURE, 0, nullptr, 0);
    if (result != 0) streaming_ = wasStreaming;
    return result;
  }
  streaming_ = false;
  return SendCommand(COMMAND_STOP_CAPTURE, 0, nullptr, 0);
}

int EthernetInterface::PrepareSnap() {
  FlushCaptureSession();
  return 0;
}

int EthernetInterface::GetInputImageSize() {
  const int64_t bytes = static_cast<int64_t>(roi_left_.width) * roi_left_.height;
  return static_cast<int>(std::clamp<int64_t>(bytes, 0, INT_MAX));
}

int EthernetInterface::UpdateFrameSize(int frameBytes) {
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  StopCaptureSession();
  const int result = capture_session_->SetFrameGeometry(frameBytes, udp_packet_size_);
  const int64_t poolFrameBytes = 2 * static_cast<int64_t>(GetInputImageSize());
  capture_session_->SetFrameBuffers(frame_buffer_count_, static_cast<int>(std::min<int64_t>(poolFrameBytes, INT_MAX)));
  StartCaptureSession();
  return result;
}

// --- item maps ------------------------------------------------------------------------------

int EthernetInterface::GetCameraCommand(int CMD, bool read) {
  struct Item {
    int cmd;
    int write;
    int read;
  };
  static constexpr Item kItems[] = {
      {0, 18, 0},   {1, 17, 0},   {2, 21, 0},    {3, 22, 0},    {4, 23, 0},    {5, 24, 0},    {6, 24, 25},
      {7, 240, 0},  {8, 0, 241},  {9, 0, 242},   {10, 27, 0},   {32, 64, 0},   {33, 66, 0},   {34, 68, 0},
      {36, 154, 155}, {37, 74, 0}, {40, 80, 81}, {43, 156, 157}, {54, 0, COMMAND_GET_LASERINFO},
  };
  for (const Item& item : kItems) {
    if (item.cmd == CMD) return read ? item.read : item.write;
  }
  return 0;
}

int EthernetInterface::GetSensorCommand(int CMD, bool read) {
  struct Item {
    int cmd;
    int write;
    int read;
  };
  static constexpr Item kItems[] = {
      {0, 128, 129}, {1, 130, 131}, {2, 132, 133}, {3, 30, -1},    {4, 136, 137},
      {5, 140, 141}, {6, ERRCODE_NOT_SUPPORTED, ERRCODE_NOT_SUPPORTED}, {7, 158, 159},
      {8, 148, 149}, {10, 126, 127}, {11, 153, -1}, {12, 68, 69},  {16, 186, -1},
  };
  for (const Item& item : kItems) {
    if (item.cmd == CMD) return read ? item.read : item.write;
  }
  return -1;
}

// --- control datagrams ---------------------------------------------------------------------

MsgData EthernetInterface::ParsePacket(const uint8_t* buf, size_t len) {
  MsgData msg;
  // A datagram shorter than the kind field has no kind: reading it would
  // start before the buffer.
  if (buf == nullptr || len < 4) {
    msg.kind = kKindNone;
    return msg;
  }
  msg.kind = LoadLe16(buf + len - 4);
  if (msg.kind == kKindReply) {
    msg.id = LoadBe16(buf + 2);
  } else if (msg.kind == kKindMessageData) {
    msg.id = 2;
  } else {
    msg.kind = kKindNone;
    msg.id = 0;
  }
  return msg;
}

size_t EthernetInterface::ControlTrailerBytes() const {
  switch (time_stamp_mode_.load()) {
    case 2:
      return 8;
    case 3:
      return 10;
    default:
      return 4;
  }
}

int EthernetInterface::ClassifyMessage(uint8_t*& data, size_t& len) {
  const size_t trailer = ControlTrailerBytes();
  if (data == nullptr) return kTypeNone;
  const MsgData msg = ParsePacket(data, len);

  if (msg.kind == kKindReply) {
    int result = static_cast<int>(msg.id);
    // A reply shorter than its header, the two bytes before the trailer and
    // the trailer has no payload: the length would wrap to a huge count that
    // the session copies. Such a datagram is dropped, the state untouched.
    size_t header = 0;
    if (msg.id == kReplyData || msg.id == kReplyAck) header = kDataHeaderBytes;
    if (msg.id == kReplyNotify) header = kNotifyHeaderBytes;
    if (header != 0) {
      if (len < header + kReplyTailBytes + trailer) return kTypeNone;
      data += header;
      len = len - header - kReplyTailBytes - trailer;
    }
    if (msg.id == kReplyAck && message_offset_ > 0 && message_packet_no_ > 0) {
      message_packet_no_ = 0;
      result = kTypeFlashEnd;
      // Published before the session hands the reply to the reader.
      if (check_message_sequence_) chunks_placed_whole_ = chunks_clean_ && chunks_delivered_ == chunks_placed_;
    }
    message_offset_ = 0;
    message_overflow_logged_ = false;
    if (check_message_sequence_) ResetChunkPlacement();
    return result;
  }

  if (msg.kind == kKindMessageData) {
    // A chunk shorter than its trailer would get a negative length.
    if (len < trailer) return kTypeNone;
    const size_t n = len - trailer;
    const int number = LoadBe16(data + len - 4);
    if (check_message_sequence_) {
      if (number != message_packet_no_) {
        KELVO_LOG(LOG_WARN, "Error, Message Packet Num: " << number << ", Len: " << n);
      }
      message_packet_no_ = number + 1;
      return PlaceNumberedChunk(static_cast<uint32_t>(number), data, len, n);
    }
    if (number == 0) {
      message_offset_ = 0;
      message_packet_no_ = 0;
      message_overflow_logged_ = false;
    }
    if (check_message_sequence_ && number != message_packet_no_) {
      KELVO_LOG(LOG_WARN, "Error, Message Packet Num: " << number << ", Len: " << n);
    }
    message_packet_no_ = number + 1;
    // A read longer than the staging area would write past its end: the
    // chunk that does not fit is dropped (the session's own flash buffer has
    // the same size, so nothing of the read is lost beyond what it drops).
    const size_t offset = static_cast<size_t>(message_offset_);
    if (n > kMessageBufferBytes - offset) {
      if (!message_overflow_logged_) {
        KELVO_LOG(LOG_WARN, "Internal: Message Data Overflow, Dropped " << n << " Bytes");
        message_overflow_logged_ = true;
      }
      return kTypeNone;
    }
    if (n > 0) std::memcpy(message_buffer_.get() + offset, data, n);
    data = message_buffer_.get() + offset;
    len = n;
    message_offset_ = static_cast<int32_t>(offset + n);
    return kTypeFlashChunk;
  }
  return kTypeNone;
}

void EthernetInterface::ResetChunkPlacement() {
  if (chunks_placed_ > 0 || !chunks_clean_) chunk_placed_.reset();
  chunk_bytes_ = 0;
  chunk_short_ = -1;
  chunk_short_bytes_ = 0;
  chunk_highest_ = 0;
  chunks_placed_ = 0;
  chunks_delivered_ = 0;
  chunks_clean_ = true;
}

int EthernetInterface::PlaceNumberedChunk(uint32_t number, uint8_t*& data, size_t& len, size_t n) {
  // Chunk k lies at k times the chunk size (every chunk but the last has the
  // size of the first one to arrive, or of the next one when that is longer:
  // the first was the last); the last one may be shorter. A chunk
  // that fits nowhere (longer than the others, a full one behind the short
  // last one, past the staging area) or repeats a placed one with other
  // bytes is dropped and the read marked: its reply is refused.
  if (chunks_placed_ == 0) {
    chunk_bytes_ = n;
    chunk_first_ = number;
  } else if (chunks_placed_ == 1 && n > chunk_bytes_ && number < chunk_first_) {
    // The one chunk placed so far is shorter than this one, which comes
    // before it: it was the short last chunk, and gave the size of every
    // chunk wrongly. It moves to where this chunk's size puts it (held, as
    // no chunk before it is in); a place past the staging area leaves it, and
    // this chunk then fits nowhere.
    const size_t from = static_cast<size_t>(chunk_first_) * chunk_bytes_;
    const size_t to = static_cast<size_t>(chunk_first_) * n;
    if (to <= kMessageBufferBytes && chunk_bytes_ <= kMessageBufferBytes - to) {
      if (chunk_bytes_ > 0) std::memmove(message_buffer_.get() + to, message_buffer_.get() + from, chunk_bytes_);
      chunk_short_ = static_cast<int32_t>(chunk_first_);
      chunk_short_bytes_ = chunk_bytes_;
      chunk_bytes_ = n;
      message_offset_ = static_cast<int32_t>(to + chunk_short_bytes_);
    }
  }
  const size_t size = chunk_bytes_;
  const size_t offset = static_cast<size_t>(number) * size;
  bool fits = n <= size && offset <= kMessageBufferBytes && n <= kMessageBufferBytes - offset;
  if (fits && n < size) fits = (chunk_short_ < 0 || chunk_short_ == static_cast<int32_t>(number));
  if (fits && chunk_short_ >= 0 && number > static_cast<uint32_t>(chunk_short_)) fits = false;
  if (fits && n < size && chunks_placed_ > 0 && chunk_highest_ > number) fits = false;
  if (fits && chunk_placed_.test(number)) {
    const size_t placed = static_cast<int32_t>(number) == chunk_short_ ? chunk_short_bytes_ : size;
    if (placed == n && (n == 0 || std::memcmp(message_buffer_.get() + offset, data, n) == 0)) {
      return kTypeNone;  // the same chunk again: dropped
    }
    fits = false;
  }
  if (!fits) {
    if (chunks_clean_) KELVO_LOG(LOG_WARN, "Internal: Message Chunk " << number << " Out Of Place, Read Refused");
    chunks_clean_ = false;
    return kTypeNone;
  }
  if (n > 0) std::memcpy(message_buffer_.get() + offset, data, n);
  chunk_placed_.set(number);
  chunk_highest_ = chunks_placed_ == 0 ? number : std::max(chunk_highest_, number);
  ++chunks_placed_;
  if (n < size) {
    chunk_short_ = static_cast<int32_t>(number);
    chunk_short_bytes_ = n;
  }
  message_offset_ = std::max<int32_t>(message_offset_, static_cast<int32_t>(offset + n));
  if (number != chunks_delivered_) return kTypeNone;  // held until the chunks before it are in
  // The chunk and every placed one right behind it go to the session as one
  // run, in their order.
  uint32_t end = number;
  size_t bytes = 0;
  while (end < kMaxChunks && chunk_placed_.test(end)) {
    bytes += static_cast<int32_t>(end) == chunk_short_ ? chunk_short_bytes_ : size;
    ++end;
  }
  chunks_delivered_ = end;
  data = message_buffer_.get() + offset;
  len = bytes;
  return kTypeFlashChunk;
}

}  // namespace Kelvo
