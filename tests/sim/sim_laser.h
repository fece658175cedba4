// SimLaser: a simulated Ethernet laser device that speaks the device's side of
// the laser protocol over real UDP sockets. Tests of the library's Ethernet
// laser device run it in-process; tests/sim/app/kelvo_sim_laser.cpp runs it
// as a program (the demo).
//
// What it does, as the device would:
//  - receives framed commands on its control port (6789), checked strictly;
//    frames for another device id and malformed datagrams are ignored and
//    counted; every command is logged with its arrival time;
//  - puts its 8-byte device id in front of every datagram it sends;
//  - answers with replies of its own layout: 'S' 'B', the message type
//    little-endian, an 18-byte header (10 for notifications), the payload,
//    two bytes, a 10-byte trailer holding the kind (64, or 65 for message
//    data) big-endian at len - 6 and a packet number big-endian at len - 4;
//  - acknowledges every command (type 5, payload byte 0 = the code) except
//    25, 31, 32, 33 and 53; reads (172 the information block, 200, 20, and
//    every code given data with SetReadData) answer acknowledgement, data
//    reply (type 4), acknowledgement;
//  - streams frames between start (18) and stop (17): in debug mode the two
//    images (2 x W x H bytes), then the 32800-byte laser block starting in a
//    fresh datagram; without debug mode the block alone (26 datagrams);
//    variant 6 sends 4 x W x H + 32 bytes of images. Payload 1280 bytes,
//    10-byte trailers (time stamp, 8-bit frame id from 0 at every start,
//    resend flag, packet index, label), labels wrapping as the library
//    expects;
//  - sends only against credit: a start clears it, COMMAND_REQUEST_FRAMES (32)
//    adds datagrams, every datagram sent (or lost on purpose) costs one; with
//    resendCostsCredit a resend costs one too;
//  - resends on COMMAND_RETRANSMIT (33) from the frames it keeps of its
//    current stream, flagged as resends, ahead of new datagrams; a start or
//    a stop takes effect between two datagrams, and nothing asked for or cut
//    before it is sent after it;
//  - one frame per snap (53), under credit; 54 switches the debug mode; 19
//    adopts the new id (words byte-swapped) and answers from it; 7 stores
//    the calibration block that 8 reads back;
//  - loses datagrams on purpose by a drop filter (helpers below: single
//    packets, runs, tails, whole frames, random loss with a seed; resends too);
//  - answers each code as scripted (SetAnswer): acknowledge, stay silent,
//    answer busy, or acknowledge another code; can go silent on video while
//    streaming, until the next start;
//  - answers a discovery request (25), whatever id frames it, with its
//    44-byte device record in a data reply (82 bytes with its id), sent to
//    the address the request carries (or, when that is FF FF FF FF or zero,
//    to the request's sender);
//  - keeps a 4 MiB flash: a page write (196: first page, packet count) takes
//    that many raw 512-byte packets and is acknowledged after the last one; a
//    page read (197: first page, byte count) is acknowledged, then answered
//    by numbered message-data chunks and a closing acknowledgement, the
//    second acknowledgement before the chunks or the closing one standing for
//    it (SetPageRead).
//
// Threads: Create starts a control thread and a video thread; Stop() or the
// destructor ends both within about 100 ms. Every public member may be called
// from any thread; the drop filter runs on the video thread.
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
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "libCapture/capture_types.h"
#include "tests/sim/sim_camera.h"

namespace Kelvo::sim {

constexpr size_t kSimLaserBlockBytes = 32800;
constexpr uint32_t kSimLaserPacketBytes = 1280;

// How the device answers a command code.
enum class SimLaserAnswer {
  kAck,        // carry out and acknowledge
  kSilent,     // carry out, send nothing back
  kBusy,       // answer busy (type 6); not carried out
  kWrongCode,  // carry out, but acknowledge code + 1 instead
};

constexpr size_t kSimLaserFlashBytes = 4194304;
constexpr size_t kSimLaserFlashPageBytes = 4096;
constexpr size_t kSimLaserPagePacketBytes = 512;
constexpr size_t kSimLaserRecordBytes = 44;

// How the device answers a page read after acknowledging the request.
struct SimLaserPageRead {
  // True: a second acknowledgement, then the chunks and the closing
  // acknowledgement. False: the chunks, then the closing acknowledgement,
  // which is the second one.
  bool secondAckFirst = true;
  size_t chunkBytes = 1000;  // data bytes per message-data chunk
  size_t shortBy = 0;        // bytes left out at the end of the data
  bool dataLost = false;     // neither chunks nor the closing acknowledgement arrive
  int dataDelayMs = 0;       // pause before the chunks (the control thread waits)
  // The chunk numbers sent, in this order (a number may repeat or be left
  // out; numbers past the data's last chunk are skipped); empty: each chunk
  // once, in order.
  std::vector<uint16_t> chunkOrder;
};

struct SimLaserConfig {
  std::array<uint8_t, 8> deviceId = kFactoryDeviceId;
  // The device record of its discovery reply (cut or zero-filled to 44
  // bytes); empty: the device id, then zeros.
  std::vector<uint8_t> discoveryRecord;
  std::string bindIp = "0.0.0.0";
  uint16_t controlPort = kSimControlPort;
  std::string hostIp;                     // video destination; empty: the last command's sender
  uint16_t videoPort = kSimVideoPort;
  int width = 64;                         // region size of each image (8-bit samples)
  int height = 32;
  int leftX = 0, leftY = 0;               // region positions reported in the information block
  int rightX = 0, rightY = 0;
  int variant = 5;                        // frame layout: 5 or 7 laser device, 6 images only
  uint16_t debugMode = 1;                 // information block words; debugMode also sets the layout
  uint16_t variantWord = 0;
  uint16_t hardwareVersion = 0;
  // Edits the 52-byte information block before it is sent (a device that
  // reports odd regions); null: as configured.
  std::function<void(std::vector<uint8_t>& block)> editInfoBlock;
  double framesPerSecond = 0;             // 0: a new frame as soon as credit allows
  uint32_t frameLimit = 0;                // frames to stream in all (snaps aside); 0: no limit
  bool resendCostsCredit = false;
  int packetGapUs = 0;                    // pause after each video datagram
  // Video bytes per second on the wire (UDP/IP/Ethernet overhead counted as
  // 46 bytes per datagram); 0: as fast as the socket takes them.
  double lineRateBytesPerSecond = 0;
  size_t keepFrames = 64;                 // frames kept for resends and SentFrames()
  // Frame n (counted from 0 since Create) is PatternFrame(bytes, patternSeed
  // + n) with n stamped into it unless frameSource is set (it must return
  // `bytes` bytes; shorter results are zero-filled). Runs on: the video thread.
  uint32_t patternSeed = 0;
  std::function<std::vector<uint8_t>(uint32_t number, size_t bytes)> frameSource;
};

// One video datagram, as the drop filter sees it.
struct SimLaserPacket {
  uint32_t frameNumber = 0;  // frames since Create
  uint8_t frameId = 0;
  uint16_t label = 0;
  int index = 0;
  int attempt = 0;           // 0 the original, n the n-th resend of this packet
};
using SimLaserDropFilter = std::function<bool(const SimLaserPacket&)>;

// One frame the device sent (or started to).
struct SimLaserFrame {
  uint32_t number = 0;
  uint8_t frameId = 0;
  uint16_t label = 0;
  bool debugLayout = false;     // images in front of the laser block
  std::vector<uint8_t> bytes;   // the whole frame: images (if any), then the laser block
  int datagrams = 0;
  int dropped = 0;              // originals the drop filter kept back
};

class SimLaser {
 public:
  // Binds the control socket (bindIp:controlPort) and a video socket in the
  // calling thread's network namespace and starts both threads; null when a
  // socket cannot be made or the geometry is empty.
  static std::unique_ptr<SimLaser> Create(const SimLaserConfig& config);
  ~SimLaser();
  SimLaser(const SimLaser&) = delete;
  SimLaser& operator=(const SimLaser&) = delete;
  // Ends both threads; idempotent.
  void Stop();

  // ---- answers -------------------------------------------------------------
  void SetAnswer(uint16_t code, SimLaserAnswer answer);
  void ClearAnswers();
  // Data a read of `code` returns (little-endian words as the host reads them).
  void SetReadData(uint16_t code, std::vector<uint8_t> bytes);
  void SetPageRead(const SimLaserPageRead& script);

  // ---- flash ---------------------------------------------------------------
  // Bytes of the flash image (cut at its end); a new device's flash is 0xFF.
  std::vector<uint8_t> Flash(size_t offset, size_t bytes) const;
  void SetFlash(size_t offset, std::span<const uint8_t> bytes);
  // Raw page packets received (also those no write expected).
  uint64_t PagePacketsReceived() const { return page_packets_.load(); }
  // Page reads answered to the end (their closing acknowledgement sent, or
  // their data lost).
  uint64_t PageReadsAnswered() const { return page_reads_answered_.load(); }

  // ---- video ---------------------------------------------------------------
  void SetDropFilter(SimLaserDropFilter filter);
  // Stops sending video (credit still accumulates); with untilStart the next
  // start command ends it, else SetVideoSilent(false) does.
  void SetVideoSilent(bool silent, bool untilStart = false);

  // ---- what happened ---------------------------------------------------------
  std::vector<SimCommand> Commands() const;
  size_t CommandCount(uint16_t code) const;
  bool WaitForCommand(uint16_t code, size_t count, int timeoutMs) const;
  // Frames started since Create; the kept ones by number.
  uint64_t FramesStarted() const;
  // Frames whose every original datagram went out (or was dropped).
  uint64_t FramesSent() const;
  bool WaitForFramesSent(uint64_t count, int timeoutMs) const;
  std::optional<SimLaserFrame> SentFrame(uint32_t number) const;
  bool IsCapturing() const;
  bool DebugMode() const;
  std::array<uint8_t, 8> DeviceId() const;

  uint64_t CreditGranted() const;      // datagrams granted since Create
  int64_t CreditAvailable() const;     // datagrams the device may still send now
  // The most credit it ever held at once while it had frames to stream
  // (capturing, under the frame limit, or a frame unfinished).
  int64_t MaxCreditAvailable() const;
  void ResetMaxCreditAvailable();
  // Grants that came while the device had frames to stream but had sent no
  // datagram (that its drop filter let through) for 10 ms or more: a library refills on idle
  // timeouts, and on a loaded machine the device itself may be kept from
  // sending that long, so each of these may legitimately raise the credit.
  uint64_t GrantsAfterAQuietSpell() const;
  uint64_t DatagramsSent() const { return datagrams_sent_.load(); }  // originals and resends on the wire
  uint64_t DatagramsDropped() const { return datagrams_dropped_.load(); }
  uint64_t ResendsSent() const { return resends_sent_.load(); }
  uint64_t RetransmitRequests() const { return retransmit_requests_.load(); }
  uint64_t IgnoredDatagrams() const { return ignored_datagrams_.load(); }
  uint64_t SendErrors() const { return send_errors_.load(); }

  // The frame number stamped into a laser block or a variant-6 frame by the
  // default frame content (its first four bytes, little-endian).
  static uint32_t StampedNumber(const uint8_t* block);
  // The default content of frame `number` of `bytes` bytes for a device of
  // `variant` seeded `seed`: PatternFrame with the number stamped at the
  // start of the laser block (variant 6: of the last 32 bytes) and, on the
  // laser variants, the laser counter set.
  static std::vector<uint8_t> DefaultFrame(uint32_t seed, uint32_t number, size_t bytes, int variant);

  // Drop filters.
  static SimLaserDropFilter DropPackets(std::vector<std::pair<uint32_t, int>> frameAndIndex);
  static SimLaserDropFilter DropRun(uint32_t frameNumber, int first, int count);
  static SimLaserDropFilter DropFrame(uint32_t frameNumber);
  // Each original datagram lost with `percent` probability (fixed seed).
  static SimLaserDropFilter DropRandom(double percent, uint32_t seed);
  // Also loses resends with `percent` probability.
  static SimLaserDropFilter DropRandomWithResends(double percent, double resendPercent, uint32_t seed);

 private:
  struct Kept {
    SimLaserFrame frame;
    StreamInfo stream;
    uint64_t run = 0;  // the stream (run_) the frame was made in
  };
  struct Resend {
    uint16_t label = 0;
    int index = 0;
  };

  explicit SimLaser(const SimLaserConfig& config);
  void ControlLoop();
  void VideoLoop();
  void HandleDatagram(const uint8_t* data, size_t len, const std::string& fromIp, uint16_t fromPort);
  void HandleCommand(const SimCommand& command);
  void Answer(uint16_t code, SimLaserAnswer answer);
  void SendReply(uint16_t type, std::span<const uint8_t> payload);
  // The same reply to ip:port (empty ip: the last command's sender).
  void SendReplyTo(uint16_t type, std::span<const uint8_t> payload, const std::string& ip, uint16_t port);
  std::vector<uint8_t> BuildReply(uint16_t type, std::span<const uint8_t> payload) const;
  // A raw packet of a page write. Runs on: the control thread.
  void HandlePagePacket(const uint8_t* data, size_t len);
  // The answer to a discovery request, and the data of a page read.
  void AnswerSearch(const SimCommand& command);
  void AnswerPageRead(const SimCommand& command);
  std::vector<uint8_t> InfoBlockLocked() const;
  // A new frame on record (generated with the lock released for a while).
  std::shared_ptr<Kept> MakeFrameLocked(std::unique_lock<std::mutex>& lock);
  // Datagram `index` of a kept frame, flagged as a resend or not.
  std::vector<uint8_t> Datagram(const Kept& kept, int index, bool resend) const;
  bool SendVideo(const std::vector<uint8_t>& datagram);
  // SendVideo, unless the stream of `run` has been started or stopped since.
  bool SendInRun(uint64_t run, const std::vector<uint8_t>& datagram);
  bool SendKeyed(int fd, const std::string& ip, uint16_t port, std::span<const uint8_t> bytes);
  int64_t NowMs() const;

  const SimLaserConfig config_;
  const std::chrono::steady_clock::time_point start_;
  int control_fd_ = -1;
  int video_fd_ = -1;

  // Held by the video thread while it sends one datagram, and by a start or
  // stop while it takes effect; taken before mutex_.
  std::mutex send_mutex_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::array<uint8_t, 8> device_id_;
  SimCommandLog commands_;
  std::map<uint16_t, SimLaserAnswer> answers_;
  std::map<uint16_t, std::vector<uint8_t>> read_data_;
  std::vector<uint8_t> flash_;      // kSimLaserFlashBytes
  SimLaserPageRead page_read_;
  size_t page_write_at_ = 0;        // flash offset of the next page packet
  int page_write_left_ = 0;         // packets the current page write still expects
  std::string reply_ip_;
  uint16_t reply_port_ = 0;
  bool capturing_ = false;
  bool debug_mode_ = false;
  bool silent_ = false;
  bool silent_until_start_ = false;
  int pending_snaps_ = 0;
  int64_t credit_ = 0;
  uint64_t granted_ = 0;
  int64_t max_credit_ = 0;
  uint64_t grants_after_quiet_ = 0;
  std::chrono::steady_clock::time_point last_delivered_{};
  uint8_t next_frame_id_ = 0;
  uint32_t next_label_ = 0;
  uint32_t next_number_ = 0;
  uint32_t streamed_ = 0;           // frames made for the stream (not snaps)
  uint64_t run_ = 0;                // counts starts and stops
  uint64_t frames_sent_ = 0;
  std::chrono::steady_clock::time_point next_frame_due_;
  std::shared_ptr<Kept> current_;   // the frame being sent
  int current_next_ = 0;            // its next original datagram
  bool current_snap_ = false;
  std::deque<std::shared_ptr<Kept>> kept_;
  std::deque<Resend> resends_;
  std::map<std::pair<uint32_t, int>, int> resend_attempts_;  // (frame number, index) -> resends so far
  SimLaserDropFilter drop_filter_;

  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> datagrams_sent_{0};
  std::atomic<uint64_t> datagrams_dropped_{0};
  std::atomic<uint64_t> resends_sent_{0};
  std::atomic<uint64_t> retransmit_requests_{0};
  std::atomic<uint64_t> ignored_datagrams_{0};
  std::atomic<uint64_t> send_errors_{0};
  std::atomic<uint64_t> page_packets_{0};
  std::atomic<uint64_t> page_reads_answered_{0};
  // Line-rate pacing: video thread only.
  std::chrono::steady_clock::time_point pace_start_{};
  double paced_bytes_ = 0;
  std::mutex stop_mutex_;
  std::thread control_thread_;
  std::thread video_thread_;
};

}  // namespace Kelvo::sim
