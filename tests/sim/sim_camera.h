// SimCamera: a simulated Ethernet stereo camera that speaks the device's side
// of the camera protocol over real UDP sockets. Tests of the library's
// Ethernet stereo camera run it in-process; tests/sim/app/kelvo_sim_camera.cpp
// runs it as a standalone program.
//
// What it does, as the device would:
//  - receives framed commands on its control port (6789) and checks them
//    strictly; frames for another device id and malformed datagrams are
//    ignored (and counted);
//  - acknowledges each command with a reply of id 5 whose payload is the code,
//    big-endian, except the codes the camera answers without an
//    acknowledgement (DefaultUnacknowledgedCodes());
//  - answers command 172 with the 52-byte information block, and every read
//    code with the data written under its write code (ReadCodeFor pairs), as
//    data replies (id 4) of big-endian words; reads of 512 bytes or more come
//    as message-data chunks closed by an acknowledgement;
//  - takes bulk transfers (map, lens-shading and flash requests followed by
//    raw packets) and acknowledges their end;
//  - streams frames cut into video datagrams (VideoDatagramBuilder) to the
//    host's video port (6788) between start capture (18) and stop capture (17),
//    one more frame per software trigger (31) and per SendFrames() request;
//    every start capture numbers the frames (their 8-bit ids) anew;
//  - applies the hardware region command (144) to its image size and block.
//
// Replies go to the address and port the command came from; video goes to
// config.hostIp (or the last command's sender) at config.videoPort.
//
// Construction inside a network namespace (the library binds 0.0.0.0:6789 in
// its own namespace, so the camera lives in another one):
//
//   auto ns = kelvo_test::NetNamespace::Create();
//   kelvo_test::CreateVethPair("kvh0", "10.77.0.1/24", "kvd0", "10.77.0.2/24", ns.get());
//   SimCameraConfig config;
//   config.hostIp = "10.77.0.1";
//   auto camera = ns->Run([&] { return SimCamera::Create(config); });  // sockets live in ns
//
// Threads: Create starts a control thread (receives and answers commands) and
// a video thread (sends frames). Stop() or the destructor ends both within
// about 100 ms. Every public member may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Kelvo::sim {

constexpr uint16_t kSimControlPort = 6789;
constexpr uint16_t kSimVideoPort = 6788;
constexpr size_t kInfoBlockBytes = 52;
// Reads asking for this many bytes or more come as message-data chunks
// followed by an acknowledgement; shorter reads as one data reply.
constexpr size_t kLongReadBytes = 512;
// The bytes that open every command frame and every raw bulk packet.
constexpr std::array<uint8_t, 6> kCommandPrefix = {0xA5, 0xA5, 0xA5, 0xAA, 0x00, 0x00};
// The id every new device object of the library uses.
constexpr std::array<uint8_t, 8> kFactoryDeviceId = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

// Message ids of the replies the camera sends (packet kind 64).
enum SimReplyId : uint16_t {
  kReplyNotify = 1,
  kReplyData = 4,
  kReplyAck = 5,
  kReplyBusy = 6,
  kReplyTriggerEnd = 9,
  kReplyTriggerStart = 10,
};
constexpr uint16_t kKindReply = 64;
constexpr uint16_t kKindMessageData = 65;

// Codes the camera carries out without sending an acknowledgement: 2, 3, 8,
// 10, 12, 14, 16, 25, 31, 65, 69, odd 71..83, odd 127..141, 143, 145, 149,
// 150, 155, 157, 159 and 172. (144 is acknowledged: the host awaits it itself.)
std::set<uint16_t> DefaultUnacknowledgedCodes();
// Whether the camera reads the payload words of `code` big-endian (5, 6, 21..25);
// every other payload arrives as the host's little-endian words.
bool IsSwappedCode(uint16_t code);
// The read code that returns what `writeCode` stored (24->25, 154->155,
// 80->81, 156->157, 13->14, sensor 128->129 ... 68->69, calibration block
// 7->8), or nothing.
std::optional<uint16_t> ReadCodeFor(uint16_t writeCode);
// The write code whose data `readCode` returns, or nothing (172, 241, 242 and
// unknown codes read data stored under their own code).
std::optional<uint16_t> WriteCodeFor(uint16_t readCode);

// A region on the sensor; width or height 0 means the image's.
struct SimRegion {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct SimCameraConfig {
  std::array<uint8_t, 8> deviceId = kFactoryDeviceId;  // frames for other ids are ignored
  std::string bindIp = "0.0.0.0";                      // local address of both sockets
  uint16_t controlPort = kSimControlPort;              // where commands arrive
  std::string hostIp;                                  // video destination; empty: last command's sender
  uint16_t videoPort = kSimVideoPort;
  uint16_t replyPort = 0;                              // 0: reply to the command's source port
  int width = 64;                                      // pixels of one image (8-bit raw)
  int height = 32;
  int trailerType = 1;                                 // 1: 4-byte trailers, 2: 8-byte trailers with time stamp
  uint32_t packetSize = 1460;                          // video payload bytes per datagram
  SimRegion left;                                      // regions reported in the information block
  SimRegion right;
  uint16_t debugMode = 0;                              // further words of the information block
  uint16_t infoWordA = 0;
  uint16_t infoWordB = 0;
  uint16_t variantWord = 0;
  uint16_t hardwareVersion = 0;
  // Frame n (counted from 0 since Create) is PatternFrame(bytes, patternSeed + n)
  // unless frameSource is set; frameSource must return `bytes` bytes (shorter
  // results are zero-filled, longer ones cut). Runs on: the video thread.
  uint32_t patternSeed = 0;
  std::function<std::vector<uint8_t>(uint32_t frameNumber, size_t bytes)> frameSource;
  // Frames per second while capturing; 0: only the frames asked for (software
  // trigger 31, SendFrames).
  double framesPerSecond = 0;
  // Frame id of the first frame after Create and after every start capture
  // (18); it increments per frame and wraps at 256. With
  // frameIdsAnewAtStart false the ids run on across starts instead.
  uint8_t firstFrameId = 0;
  bool frameIdsAnewAtStart = true;
  int packetGapUs = 0;                                 // pause after each video datagram
  // The acknowledgement of a start capture (18) goes out this long after the
  // stream has started, behind the first frames (the control thread waits).
  int startAckDelayMs = 0;
  bool keyedDatagrams = false;                         // put the device id in front of every datagram sent
  size_t keepFrames = 32;                              // frames kept for SentFrames()
  size_t messageChunkBytes = 1024;                     // payload of one message-data chunk
  std::set<uint16_t> unacknowledgedCodes = DefaultUnacknowledgedCodes();
};

// One command as the camera received it.
struct SimCommand {
  int64_t timeMs = 0;              // when it arrived: ms since the simulated device was made
  uint16_t code = 0;
  uint16_t param = 0;
  uint16_t lengthWords = 0;        // the header's length field (what a read request asks for)
  std::vector<uint8_t> payload;    // payload bytes as they arrived
  std::vector<uint8_t> data;       // the payload as the host passed it (swapped codes turned back)
  std::string fromIp;
  uint16_t fromPort = 0;
};

// The command packet inside a strictly checked command frame: prefix, 'B'
// 'S', 00 04, packet length + 8 (big-endian), four zero bytes, the 8-byte
// device id, the packet, six zero bytes, 'B' 'E'. Pointers into the frame.
struct SimCommandFrame {
  const uint8_t* id = nullptr;
  const uint8_t* packet = nullptr;
  size_t packetBytes = 0;
};
std::optional<SimCommandFrame> ParseCommandFrame(const uint8_t* frame, size_t len);
// The command in a packet: word count = 3 + payload words, a zero word, code,
// length words (= payload words when there is a payload), parameter, payload.
// data is the payload with swapped codes (IsSwappedCode) turned back.
std::optional<SimCommand> ParseCommandPacket(const uint8_t* packet, size_t len);
// A UDP socket bound to ip:port (0: any port, reported in *boundPort) with
// 4 MiB send and receive buffers, in the calling thread's namespace; -1 on
// failure.
int OpenSimSocket(const std::string& ip, uint16_t port, uint16_t* boundPort);
// Receives datagrams on fd until stop is set (checked every 50 ms) and hands
// each to handle with its sender; a datagram whose handling throws counts
// in *failed. The control loop of the simulated devices.
void ReceiveDatagrams(int fd, const std::atomic<bool>& stop, std::atomic<uint64_t>* failed,
                      const std::function<void(const uint8_t* data, size_t len, const std::string& fromIp,
                                               uint16_t fromPort)>& handle);
// Exchanges the two bytes of every whole 16-bit word; an odd last byte stays.
std::vector<uint8_t> SwapWords(std::span<const uint8_t> in);

// The commands a simulated device received, in arrival order. Thread-safe;
// its lock is a leaf (it may be used with a device's own lock held).
class SimCommandLog {
 public:
  void Add(SimCommand command);
  std::vector<SimCommand> All() const;
  size_t Count(uint16_t code) const;
  // Waits until `count` commands with `code` have been added; false at the timeout.
  bool WaitFor(uint16_t code, size_t count, int timeoutMs) const;

 private:
  size_t CountLocked(uint16_t code) const;
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<SimCommand> commands_;
};

// One frame the camera sent (or tried to: dropped datagrams are counted).
struct SimFrame {
  uint32_t number = 0;             // frames counted from 0 since Create
  uint8_t frameId = 0;             // the id in its trailers (firstFrameId + frames since the last start)
  uint32_t timeStamp = 0;          // trailer time stamp (type 2): ms since Create
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;      // the assembled frame: left image, then right image
  int datagrams = 0;               // datagrams of the frame
  int dropped = 0;                 // of which the drop rules kept back
};

// Names one video datagram for the drop rules.
struct SimPacketRef {
  uint32_t frameNumber = 0;
  uint8_t frameId = 0;
  int packetIndex = 0;
};

enum class SimAckMode {
  kNormal,  // acknowledge and carry out
  kSilent,  // carry out, send nothing back (no acknowledgement, no data)
  kBusy,    // answer a busy acknowledgement (id 6) instead of the acknowledgement; not carried out
};

class SimCamera {
 public:
  // Binds the control socket (bindIp:controlPort) and the video socket
  // (bindIp, any port) in the calling thread's network namespace and starts
  // both threads. Null when a socket cannot be made or bound, or the geometry
  // is empty.
  static std::unique_ptr<SimCamera> Create(const SimCameraConfig& config);
  ~SimCamera();
  SimCamera(const SimCamera&) = delete;
  SimCamera& operator=(const SimCamera&) = delete;

  // Ends both threads; blocks at most about 100 ms plus one datagram send.
  // Idempotent. Nothing is sent afterwards.
  void Stop();

  // ---- answers -------------------------------------------------------------
  // How every command is answered, and an override for one code.
  void SetAckMode(SimAckMode mode);
  void SetAckModeFor(uint16_t code, SimAckMode mode);
  void ClearAckModes();

  // Data a read returns, as the host should receive it (words little-endian):
  // under a write code, a read code (stored under its write code) or a code
  // without pair (172, 241, ...). Replaces what a write stored.
  void SetData(uint16_t code, uint16_t param, std::vector<uint8_t> hostBytes);
  // The chunks of the following long reads, by their index, in the order
  // sent (an index may repeat or be left out; indexes past the reply's last
  // chunk are skipped); empty: each chunk once, in order.
  void SetMessageChunkOrder(std::vector<size_t> order);
  // What a write (command payload or bulk transfer) stored, as the host passed
  // it; nothing when none. Bulk data includes the last packet's zero fill.
  std::optional<std::vector<uint8_t>> Data(uint16_t code, uint16_t param) const;

  // ---- messages to the host (to the last command's sender, else hostIp:replyPort or 6789)
  void SendNotification(std::span<const uint8_t> payload = {});
  void SendTriggerStart();
  void SendTriggerEnd();
  // A reply with any id and payload (header of 18 bytes for ids 4 and 5, else 10).
  void SendReply(uint16_t id, std::span<const uint8_t> payload);
  // Any bytes as one control datagram (device key added when keyedDatagrams).
  void SendControlDatagram(std::span<const uint8_t> bytes);

  // ---- video ---------------------------------------------------------------
  // Sends `count` more frames, capturing or not, as fast as the video thread
  // can (plus packetGapUs per datagram).
  void SendFrames(int count);
  // Drop rules: a datagram a rule names is not sent and counts as dropped.
  // The rules in force when a frame starts apply to the whole frame. The
  // filter runs on the video thread, without the camera's lock.
  void DropVideoPacket(uint32_t frameNumber, int packetIndex);
  void DropVideoFrame(uint32_t frameNumber);  // every datagram of the frame
  void SetVideoDropFilter(std::function<bool(const SimPacketRef&)> filter);
  void ClearVideoDrops();

  // ---- what happened -----------------------------------------------------
  std::vector<SimCommand> Commands() const;
  size_t CommandCount(uint16_t code) const;
  // Waits until `count` commands with `code` have been received; false at
  // the timeout. A command is recorded before its answer is sent.
  bool WaitForCommand(uint16_t code, size_t count, int timeoutMs) const;
  // Called for every command after it was answered. Runs on: the control
  // thread, without the camera's lock; must not call Stop().
  void SetCommandObserver(std::function<void(const SimCommand&)> observer);

  bool IsCapturing() const;
  // The last keepFrames frames, oldest first.
  std::vector<SimFrame> SentFrames() const;
  uint64_t FramesSent() const;
  // Waits until `count` frames have been sent in all; false at the timeout.
  bool WaitForFramesSent(uint64_t count, int timeoutMs) const;
  uint64_t VideoDatagramsSent() const { return video_datagrams_sent_.load(); }
  uint64_t VideoDatagramsDropped() const { return video_datagrams_dropped_.load(); }
  uint64_t ControlDatagramsSent() const { return control_datagrams_sent_.load(); }
  uint64_t IgnoredDatagrams() const { return ignored_datagrams_.load(); }  // malformed or for another id
  uint64_t BulkPacketsReceived() const { return bulk_packets_.load(); }
  uint64_t SendErrors() const { return send_errors_.load(); }
  // Image size now in force (144 changes it).
  std::pair<int, int> ImageSize() const;
  uint16_t ControlPort() const { return control_port_; }

 private:
  struct Destination {
    std::string ip;
    uint16_t port = 0;
  };
  struct BulkTransfer {
    uint16_t code = 0;
    int expected = 0;
    int received = 0;
    std::vector<uint8_t> bytes;
  };

  explicit SimCamera(const SimCameraConfig& config);
  void ControlLoop();
  void VideoLoop();
  void HandleDatagram(const uint8_t* data, size_t len, const std::string& fromIp, uint16_t fromPort);
  void HandleCommand(SimCommand command);
  void HandleBulkPacket(const uint8_t* data, size_t len);
  void HandleRead(const SimCommand& command);
  void ApplyHardwareRegion(const SimCommand& command);
  void WaitVideoIdle(int timeoutMs);
  void EmitFrame();
  SimAckMode AckModeFor(uint16_t code) const;
  void SendAck(uint16_t code, SimAckMode mode);
  void SendToHost(std::vector<uint8_t> datagram);
  bool SendDatagram(int fd, const std::string& ip, uint16_t port, const std::vector<uint8_t>& datagram);
  std::vector<uint8_t> BuildReply(uint16_t id, std::span<const uint8_t> payload) const;
  std::vector<uint8_t> BuildMessageData(std::span<const uint8_t> chunk) const;
  std::vector<uint8_t> InfoBlockLocked() const;
  static uint32_t Key(uint16_t code, uint16_t param) { return (static_cast<uint32_t>(code) << 16) | param; }
  uint16_t StorageCode(uint16_t code) const;

  const SimCameraConfig config_;
  const int64_t start_ms_;
  int control_fd_ = -1;
  int video_fd_ = -1;
  uint16_t control_port_ = 0;

  // Guarded by mutex_. Lock order: mutex_ only; no lock is held while a
  // datagram is sent or a callback runs.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // commands, frames, capture state, video idle
  SimCommandLog commands_;
  std::map<uint32_t, std::vector<uint8_t>> stored_;  // Key(code, param) -> host bytes
  SimAckMode ack_mode_ = SimAckMode::kNormal;
  std::map<uint16_t, SimAckMode> ack_modes_;
  std::optional<Destination> last_sender_;
  std::optional<BulkTransfer> bulk_;
  bool capturing_ = false;
  int pending_frames_ = 0;          // frames asked for by 31 / SendFrames
  bool frame_in_flight_ = false;    // the video thread is sending a frame
  std::chrono::steady_clock::time_point next_frame_due_;  // next streamed frame (framesPerSecond > 0)
  int width_ = 0;
  int height_ = 0;
  SimRegion left_;
  SimRegion right_;
  uint32_t next_frame_number_ = 0;
  uint32_t stream_first_number_ = 0;  // number of the first frame since the last start (ids count from it)
  uint64_t frames_sent_ = 0;
  std::deque<SimFrame> frames_;
  std::set<std::pair<uint32_t, int>> drop_packets_;  // (frame number, packet index); -1 = whole frame
  std::function<bool(const SimPacketRef&)> drop_filter_;
  std::function<void(const SimCommand&)> observer_;
  std::vector<size_t> chunk_order_;  // SetMessageChunkOrder

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> video_datagrams_sent_{0};
  std::atomic<uint64_t> video_datagrams_dropped_{0};
  std::atomic<uint64_t> control_datagrams_sent_{0};
  std::atomic<uint64_t> ignored_datagrams_{0};
  std::atomic<uint64_t> bulk_packets_{0};
  std::atomic<uint64_t> send_errors_{0};

  std::mutex stop_mutex_;  // serialises Stop()
  std::thread control_thread_;
  std::thread video_thread_;
};

}  // namespace Kelvo::sim
