// EthernetInterface: the Ethernet stereo camera (KELVOAPI_ETHERNET).
//
// Talks to the camera over the UDP capture session: every command goes out as
// one framed datagram to the camera's control port (6789), acknowledgements
// and data replies come back as control datagrams that ClassifyMessage types
// for the session, and frames arrive on the video port (6788) as left image
// then right image, 8-bit Bayer GR at the region size the camera reports in
// its information block.
//
// Owns (besides what KelvoInterfaceImpl owns) the 4 MiB staging area of
// flash-data chunks. The Ethernet laser device derives from this class and
// reuses its framing, OpenDevice and classifier.
//
// Threads: host threads call the operations (commands under command_mutex_,
// SendData under send_mutex_). ClassifyMessage / ParsePacket run on the
// session's control channel worker, one datagram at a time; the message_*
// members are touched only there.
#pragma once

#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "device/kelvo_interface_impl.h"

namespace Kelvo {

// A control datagram's type as ParsePacket reads it.
struct MsgData {
  uint32_t id = 0;    // reply id (kind 64), 2 for message data, 0 otherwise
  uint32_t kind = 0;  // 64 reply, 65 message data, 255 anything else
};

class EthernetInterface : public KelvoInterfaceImpl {
 public:
  static constexpr int kControlPort = 6789;
  static constexpr int kVideoPort = 6788;
  static constexpr const char* kDefaultDeviceAddress = "255.255.255.255";
  static constexpr uint16_t COMMAND_STOP_CAPTURE = 17;
  static constexpr uint16_t COMMAND_START_CAPTURE = 18;
  static constexpr uint32_t kKindReply = 64;
  static constexpr uint32_t kKindMessageData = 65;
  static constexpr uint32_t kKindNone = 255;
  // Flash-data chunks staged by the classifier.
  static constexpr size_t kMessageBufferBytes = 4194304;
  // Where the 6-byte send prefix sits in transport_buffer_.
  static constexpr size_t kSendPrefixOffset = 128;
  static constexpr size_t kSendPrefixBytes = 6;
  // A framed command adds 32 bytes (prefix and header 24, tail 8).
  static constexpr size_t kFrameOverheadBytes = 32;
  // Largest len SendData accepts: what fits behind the prefix, framed.
  static constexpr int kMaxSendBytes =
      static_cast<int>(kTransportBufferBytes - kSendPrefixOffset - kFrameOverheadBytes);
  static constexpr int kCommandAckTimeoutMs = 1000;
  static constexpr int kInfoReplyTimeoutMs = 1000;

  // A device object with the given 8-byte id; sends nothing, makes no session.
  explicit EthernetInterface(const uint8_t* deviceId8);
  // Closes the capture session (CloseCaptureSession); sends nothing to the
  // camera.
  ~EthernetInterface() override;

  // Opens the camera at addr (null: the address set before, else broadcast)
  // and configures the stream from the camera's information block.
  // DeviceVersion is not used (always 0). An address (given, or set before)
  // that is not dotted-decimal IPv4 text is refused with ERRCODE_INVALIDARG
  // before anything changes. ERRCODE_CHANNEL_EXISTS, before anything is
  // sent, when another device object of the process receives already: a
  // stereo camera (whatever its id), or a laser device (Ethernet), whose
  // datagrams the socket servers route keyed (OpenDevice);
  // ERRCODE_INVALIDARG, after the device was opened, when the information
  // block's regions have a size but do not lie within width x height. Blocks
  // for the command exchanges (the information reply up to 1000 ms). Host
  // thread.
  int InitDevice(int width, int height, int OutputFormat, int DeviceVersion, const char* addr) override;
  int SetDestIpAddress(const char* ip) override;
  int SetShortBayerMode(bool on) override;
  int SetTimeStampMode(bool on) override;
  int SetFrameRequestCounts(int refillCount, int firstCount) override;
  int GetUsbDeviceInfo(void* info, int* len) override;
  int SetLocalIpAddress(const char* ip) override;

  // Reads a control datagram's kind and id from exactly len bytes at buf.
  // A datagram shorter than 4 bytes is {0, 255}. Runs on: the control
  // channel worker (and tests).
  virtual MsgData ParsePacket(const uint8_t* buf, size_t len);
  // The session's message classifier: returns the message type (0 none,
  // 1 notify, 2 flash chunk, 4 data, 5 ack, 6 busy, 9, 10, 255 end of a flash
  // read) and points data / len at the payload (a flash chunk: into the
  // staging area, valid until the next call). Malformed datagrams give 0 with
  // data and len unchanged. Runs on: the control channel worker.
  int ClassifyMessage(uint8_t*& data, size_t& len);

 protected:
  int OpenDevice(const char* addr) override;
  // The first part of opening: makes the UDP capture session (it becomes
  // capture_session_), gives it the device id, the local address (when set)
  // and the device address (addr, else dest_ip_, else broadcast; kept in
  // dest_ip_), and builds its control channel, on the discovery server when
  // enumMode is set; device_ready_ is cleared once the session exists. 0, or
  // ERRCODE_INIT_NETWORK (logged) with the session left as far as it got;
  // ERRCODE_CHANNEL_EXISTS when another device object of the process already
  // receives under the same key, or (unkeyed) the servers route keyed for
  // another device. unkeyed: the session asks the servers for unkeyed
  // routing before it joins them, and the channels are made under the
  // factory id instead of device_id_ (OpenDevice gives the session the own
  // id once routing is unkeyed). Host thread, under command_mutex_.
  int MakeControlSession(const char* addr, bool enumMode, bool unkeyed = false);
  // True for a device that sends its datagrams without its id in front (the
  // stereo camera): OpenDevice then routes the socket servers unkeyed.
  virtual bool RoutesUnkeyed() const;
  // The address InitDevice opens (addr, else dest_ip_; none means the
  // broadcast address) checked before anything is opened or closed: text
  // that is no dotted-decimal IPv4 address would otherwise open the session
  // and its sockets and fail only later. 0, or ERRCODE_INVALIDARG (logged).
  int CheckOpenAddress(const char* addr) const;
  // Framed: one command frame around the len-byte command packet; unframed:
  // the prefix and the len raw bytes. ERRCODE_NOT_INITIALIZED without a
  // session, ERRCODE_INVALIDARG for len outside 0..kMaxSendBytes,
  // ERRCODE_POINTER for null data with len > 0; else the session's result.
  // Callers hold send_mutex_.
  int SendData(const void* data, int len, bool framed) override;
  int GetInputImageSize() override;
  int WaitCommandAck(uint16_t code) override;
  int WaitReadAck(uint16_t code) override;
  int WaitForAck(uint16_t code, int timeoutMs) override;
  int PrepareSnap() override;
  int CheckCommandSupported(uint16_t code) override;
  int SetStreamState(bool on) override;
  int GetCameraCommand(int CMD, bool read) override;
  int GetSensorCommand(int CMD, bool read) override;
  int UpdateFrameSize(int frameBytes) override;

  // Whether `code` is answered without an acknowledgement on this kind.
  static bool IsUnacknowledgedCode(uint16_t code);
  // Trailer bytes of a control datagram in the current time-stamp mode.
  size_t ControlTrailerBytes() const;

  std::string dest_ip_;              // camera address (IPv4 text); host thread
  std::string local_ip_;             // local adapter address for the control socket; host thread
  int32_t frame_buffer_count_ = 16;  // frames of the session's frame pool
  int32_t udp_packet_size_ = 1460;   // video payload bytes per datagram
  // 1 plain trailer, 2 time-stamped trailer; written by host threads, read
  // by the classifier.
  std::atomic<int32_t> time_stamp_mode_{1};
  int32_t receiver_mode_ = 3;        // jitter buffer delivery mode
  // Whether the message-data chunks carry their number (the laser kind): then
  // the classifier logs numbers out of sequence and places each chunk by its
  // number (PlaceNumberedChunk). On this kind the number's bytes are the
  // kind field (every chunk reads as 16640): its chunks are joined in the
  // order they arrive.
  bool check_message_sequence_ = false;
  // Numbered chunks: one read's chunks are placed in message_buffer_ at
  // number x the size of its full chunks (that of the first one to arrive,
  // until a longer one shows the first was the short last chunk), and handed
  // to the session as soon as every chunk before them is in. Returns the message type (2 with
  // data / len set to the run that became complete, 0 for a chunk held,
  // repeated with the same bytes, or out of place). Control channel worker.
  int PlaceNumberedChunk(uint32_t number, uint8_t*& data, size_t& len, size_t n);
  // Forgets the placement of the current read (every reply datagram).
  void ResetChunkPlacement();
  // Whether the chunks of the last read that ended (its closing
  // acknowledgement) were each placed once and all handed on: false after a
  // chunk out of place, or one held behind a missing number. Written by the
  // classifier before the session queues that reply; read by the host
  // thread after it took it.
  bool ChunksPlacedWhole() const { return chunks_placed_whole_.load(); }
  // Classifier state; control channel worker only.
  int32_t message_offset_ = 0;       // bytes staged in message_buffer_
  int32_t message_packet_no_ = 0;    // message packet number expected next
  bool message_overflow_logged_ = false;  // one log line per flash read
  std::unique_ptr<uint8_t[]> message_buffer_;  // kMessageBufferBytes
  // Placement of numbered chunks (control channel worker only).
  static constexpr uint32_t kMaxChunks = 65536;  // a 16-bit number
  std::bitset<kMaxChunks> chunk_placed_;  // numbers placed in this read
  size_t chunk_bytes_ = 0;                // bytes of every chunk but the last
  uint32_t chunk_first_ = 0;              // number of the first chunk to arrive
  uint32_t chunk_highest_ = 0;            // highest number placed
  int32_t chunk_short_ = -1;              // number of a shorter (last) chunk, -1 none
  size_t chunk_short_bytes_ = 0;
  uint32_t chunks_placed_ = 0;
  uint32_t chunks_delivered_ = 0;         // chunks 0..this-1 went to the session
  bool chunks_clean_ = true;              // no chunk out of place in this read
  std::atomic<bool> chunks_placed_whole_{true};  // see ChunksPlacedWhole
};

}  // namespace Kelvo
