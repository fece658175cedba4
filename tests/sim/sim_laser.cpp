/*
 * Plays the device end of a laser's UDP protocol over real sockets. Create opens a control and a
 * video socket and starts a thread for each: the control thread parses commands, changes the
 * shared state and replies, while the video thread turns credit, queued resends, snaps and the
 * running stream into datagrams. mutex_ guards the state they share and is released before a send,
 * a frame source or a drop filter runs. send_mutex_ makes a start or stop wait for the datagram in
 * hand and is locked before mutex_. Stop joins both threads before it closes the sockets.
 */
#include "tests/sim/sim_laser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <random>
#include <set>

#include "tests/sim/video_datagram_builder.h"
#include "utility/byte_order.h"

namespace Kelvo::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kStopCapture = 17;
constexpr uint16_t kStartCapture = 18;
constexpr uint16_t kWriteDeviceId = 19;
constexpr uint16_t kReadDeviceId = 20;
constexpr uint16_t kRequestFrames = 32;
constexpr uint16_t kRetransmit = 33;
constexpr uint16_t kLaserSnap = 53;
constexpr uint16_t kLaserDebugMode = 54;
constexpr uint16_t kWriteCalibration = 7;
constexpr uint16_t kReadCalibration = 8;
constexpr uint16_t kInfoBlock = 172;
constexpr uint16_t kRaw200 = 200;
constexpr uint16_t kSearchDevice = 25;
constexpr uint16_t kWritePage = 196;
constexpr uint16_t kReadPage = 197;
constexpr uint16_t kKindMessageDataValue = 65;
constexpr uint16_t kReplyTypeData = 4;
constexpr uint16_t kReplyTypeAck = 5;
constexpr uint16_t kReplyTypeBusy = 6;
constexpr uint16_t kKindReplyValue = 64;
constexpr size_t kTrailer = 10;
constexpr auto kQuietSpell = std::chrono::milliseconds(10);  // see GrantsAfterAQuietSpell
constexpr size_t kKeepResendAttempts = 4096;  // (frame, index) entries remembered for the drop filter

// Codes answered without an acknowledgement at once (a page write is
// acknowledged after its last packet).
bool IsUnacknowledged(uint16_t code) {
  // A scripted kBusy still keeps these commands from being carried out; the host just gets no busy
  // reply, because HandleCommand returns before Answer.
  return code == kSearchDevice || code == 31 || code == kRequestFrames || code == kRetransmit ||
         code == kLaserSnap || code == kWritePage;
}

}  // namespace

// ---------------------------------------------------------------------------

std::unique_ptr<SimLaser> SimLaser::Create(const SimLaserConfig& config) {
  // Variant 6 also needs width * height of at least 8192: 128 x 64 gives 4 * 8192 + 32 = 32800
  // bytes and passes, while the default 64 x 32 gives 8224 and is refused.
  if (config.width <= 0 || config.height <= 0 || (config.variant != 5 && config.variant != 6 && config.variant != 7))
    return nullptr;
  // Variant 6 frames are cut as if they closed with a 32800-byte block.
  if (config.variant == 6 && 4 * static_cast<size_t>(config.width) * config.height + 32 < kSimLaserBlockBytes)
    return nullptr;
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<SimLaser> device(new SimLaser(config));
  device->control_fd_ = OpenSimSocket(config.bindIp, config.controlPort, nullptr);
  device->video_fd_ = OpenSimSocket(config.bindIp, 0, nullptr);
  // Returning here destroys the device, and its destructor closes whichever socket did open. No
  // thread is running yet, so there is nothing to join.
  if (device->control_fd_ < 0 || device->video_fd_ < 0) return nullptr;
  // The threads start last, once both descriptors are set. The raw pointer stays valid because the
  // destructor joins both threads before any member goes away.
  device->control_thread_ = std::thread([raw = device.get()] { raw->ControlLoop(); });
  device->video_thread_ = std::thread([raw = device.get()] { raw->VideoLoop(); });
  return device;
}

SimLaser::SimLaser(const SimLaserConfig& config)
    : config_(config),
      start_(Clock::now()),
      device_id_(config.deviceId),
      flash_(kSimLaserFlashBytes, 0xFF),
      debug_mode_(config.debugMode != 0) {}

SimLaser::~SimLaser() { Stop(); }

void SimLaser::Stop() {
  // Held for the whole shutdown, so a second caller waits for the first and then finds nothing to
  // join and both descriptors at -1.
  std::lock_guard<std::mutex> stopLock(stop_mutex_);
  {
    // stop_ is atomic, but it is set under mutex_ so that the video thread cannot test it, miss
    // the notification and then go to sleep.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (control_thread_.joinable()) control_thread_.join();
  if (video_thread_.joinable()) video_thread_.join();
  // Closed only after the joins: a descriptor closed earlier could be reused by the process while
  // a thread still sends on it.
  if (control_fd_ >= 0) close(control_fd_);
  if (video_fd_ >= 0) close(video_fd_);
  control_fd_ = video_fd_ = -1;
}

int64_t SimLaser::NowMs() const {
  // Counts from construction. The trailers carry the low 32 bits of this value.
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
}

// ---- scripting -----------------------------------------------------------------

void SimLaser::SetAnswer(uint16_t code, SimLaserAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier script for the same code. HandleCommand looks it up for each command, so a
  // change applies from the next one.
  answers_[code] = answer;
}

void SimLaser::ClearAnswers() {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.clear();
}

void SimLaser::SetReadData(uint16_t code, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Having an entry here is what makes a code a read. Codes 172 and 20 are served from the device
  // state first, so an entry for them is not used.
  read_data_[code] = std::move(bytes);
}

void SimLaser::SetPageRead(const SimLaserPageRead& script) {
  std::lock_guard<std::mutex> lock(mutex_);
  page_read_ = script;
}

std::vector<uint8_t> SimLaser::Flash(size_t offset, size_t bytes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clamping the offset first keeps the subtraction below from wrapping. Asking for 10 bytes at
  // 4194300 yields the last 4, and an offset past the end yields none.
  const size_t from = std::min(offset, flash_.size());
  const size_t n = std::min(bytes, flash_.size() - from);
  return std::vector<uint8_t>(flash_.begin() + from, flash_.begin() + from + n);
}

void SimLaser::SetFlash(size_t offset, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t from = std::min(offset, flash_.size());
  // Bytes that would fall past the end of the flash are left out, so the image keeps its size.
  const size_t n = std::min(bytes.size(), flash_.size() - from);
  std::copy(bytes.begin(), bytes.begin() + n, flash_.begin() + from);
}

void SimLaser::SetDropFilter(SimLaserDropFilter filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_filter_ = std::move(filter);
}

void SimLaser::SetVideoSilent(bool silent, bool untilStart) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
    // Stays false when silence is switched off, whatever untilStart says, so a later start has
    // nothing to undo.
    silent_until_start_ = silent && untilStart;
  }
  // Wakes the video thread at once, so that it need not sit out its wait of up to 20 ms.
  changed_.notify_all();
}

// The caller holds mutex_. editInfoBlock runs under it too, so that callback must not call members
// of this object that lock mutex_, or it would deadlock.
std::vector<uint8_t> SimLaser::InfoBlockLocked() const {
  std::vector<uint8_t> block(kInfoBlockBytes, 0);
  // Offsets are in bytes and values keep their low 16 bits. Region ends are exclusive: leftX 0
  // with width 64 stores 0 and 64.
  auto put = [&](size_t at, int v) { StoreLe16(block.data() + at, static_cast<uint16_t>(v)); };
  put(20, config_.leftX);
  put(22, config_.leftX + config_.width);
  put(24, config_.leftY);
  put(26, config_.leftY + config_.height);
  put(28, config_.rightX);
  put(30, config_.rightX + config_.width);
  put(32, config_.rightY);
  put(34, config_.rightY + config_.height);
  put(40, debug_mode_ ? 1 : 0);
  put(46, config_.variantWord);
  put(48, config_.hardwareVersion);
  if (config_.editInfoBlock) config_.editInfoBlock(block);
  return block;
}

// ---- datagrams to the host --------------------------------------------------------

bool SimLaser::SendKeyed(int fd, const std::string& ip, uint16_t port, std::span<const uint8_t> bytes) {
  std::array<uint8_t, 8> id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is copied under the lock and the send runs without it, so a slow socket holds up
    // neither commands nor observers. Callers must therefore not hold mutex_.
    id = device_id_;
  }
  std::vector<uint8_t> out(id.begin(), id.end());
  out.insert(out.end(), bytes.begin(), bytes.end());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (fd < 0 || ip.empty() || inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    ++send_errors_;
    return false;
  }
  // A full send buffer is waited out: a device on a wire would not drop its
  // own datagrams.
  for (int tries = 0; tries < 1000 && !stop_; ++tries) {
    const ssize_t n = sendto(fd, out.data(), out.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    if (n == static_cast<ssize_t>(out.size())) return true;
    // Only a full buffer is retried, 100 microseconds apart, for roughly a tenth of a second at
    // least. Any other error or a short send ends the loop and counts as one send error, as does a
    // stop in the middle.
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    break;
  }
  ++send_errors_;
  return false;
}

std::vector<uint8_t> SimLaser::BuildReply(uint16_t type, std::span<const uint8_t> payload) const {
  // An acknowledgement comes to 18 + 2 + 2 + 10 = 32 bytes before the id is put in front; a busy
  // reply has the short header and no payload, so 10 + 0 + 2 + 10 = 22.
  const size_t header = (type == kReplyTypeData || type == kReplyTypeAck) ? 18 : 10;
  std::vector<uint8_t> d(header, 0);
  d[0] = 'S';
  d[1] = 'B';
  StoreLe16(d.data() + 2, type);
  d.insert(d.end(), payload.begin(), payload.end());
  // Adds the two filler bytes and the trailer in one step. The trailer pointer is taken afterwards
  // because resize may move the buffer.
  d.resize(d.size() + 2 + kTrailer, 0);
  uint8_t* trailer = d.data() + d.size() - kTrailer;
  StoreLe32(trailer, static_cast<uint32_t>(NowMs()));
  StoreBe16(trailer + 4, kKindReplyValue);
  return d;
}

void SimLaser::SendReply(uint16_t type, std::span<const uint8_t> payload) { SendReplyTo(type, payload, "", 0); }

void SimLaser::SendReplyTo(uint16_t type, std::span<const uint8_t> payload, const std::string& toIp,
                           uint16_t toPort) {
  const std::vector<uint8_t> d = BuildReply(type, payload);
  std::string ip = toIp;
  uint16_t port = toPort;
  {
    // An empty address or a zero port is filled in separately, first from the last command's
    // sender, then from the configured host and the default port. The block ends before SendKeyed,
    // which locks mutex_ itself.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return;
    if (ip.empty()) ip = reply_ip_.empty() ? config_.hostIp : reply_ip_;
    if (port == 0) port = reply_port_ != 0 ? reply_port_ : kSimControlPort;
  }
  SendKeyed(control_fd_, ip, port, d);
}

// Sends one reply at most. With kWrongCode a stop (17) is acknowledged as 18, so a host that
// matches codes should not take it as the answer to its command.
void SimLaser::Answer(uint16_t code, SimLaserAnswer answer) {
  if (answer == SimLaserAnswer::kSilent) return;
  if (answer == SimLaserAnswer::kBusy) {
    SendReply(kReplyTypeBusy, {});
    return;
  }
  const uint16_t acked = answer == SimLaserAnswer::kWrongCode ? static_cast<uint16_t>(code + 1) : code;
  const uint8_t payload[2] = {static_cast<uint8_t>(acked), static_cast<uint8_t>(acked >> 8)};
  SendReply(kReplyTypeAck, payload);
}

// Runs on the video thread with send_mutex_ held, so a start or stop also waits out the pacing and
// the packet gap here.
bool SimLaser::SendVideo(const std::vector<uint8_t>& datagram) {
  std::string ip = config_.hostIp;
  if (ip.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    ip = reply_ip_;
  }
  if (config_.lineRateBytesPerSecond > 0) {
    // A token bucket: the datagram waits until the wire would have carried
    // every byte before it. A pause of more than 50 ms starts a new run.
    constexpr double kWireOverheadBytes = 46 + 8;  // Ethernet, IP, UDP; and the device key
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - pace_start_).count();
    // 6.25e6 bytes is 50 ms at 125e6 bytes per second; at a lower rate the pause allowed is longer
    // in proportion. Without the restart, time spent idle would be made up by a burst above the
    // line rate.
    if (pace_start_ == Clock::time_point{} || elapsed * config_.lineRateBytesPerSecond > paced_bytes_ + 6.25e6) {
      pace_start_ = now;
      paced_bytes_ = 0;
    }
    // A datagram of 1290 bytes counts as 1344, which at 125e6 bytes per second moves the due time
    // on by about 10.75 microseconds.
    paced_bytes_ += static_cast<double>(datagram.size()) + kWireOverheadBytes;
    const auto due = pace_start_ + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(paced_bytes_ / config_.lineRateBytesPerSecond));
    // Waits under 200 microseconds are skipped because a sleep is too coarse for them. They add up
    // in paced_bytes_, so the datagrams go out in small groups while the average rate holds.
    if (due > Clock::now() + std::chrono::microseconds(200)) std::this_thread::sleep_until(due);
  }
  const bool sent = SendKeyed(video_fd_, ip, config_.videoPort, datagram);
  if (config_.packetGapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(config_.packetGapUs));
  return sent;
}

bool SimLaser::SendInRun(uint64_t run, const std::vector<uint8_t>& datagram) {
  // HandleCommand takes the same mutex before it changes run_, so the run cannot change between
  // the check below and the end of the send.
  std::lock_guard<std::mutex> sending(send_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run != run_) return false;  // a start or stop came since it was taken
  }
  return SendVideo(datagram);
}

// ---- control thread ------------------------------------------------------------------

void SimLaser::ControlLoop() {
  ReceiveDatagrams(control_fd_, stop_, &ignored_datagrams_,
                   [this](const uint8_t* data, size_t len, const std::string& fromIp, uint16_t fromPort) {
                     HandleDatagram(data, len, fromIp, fromPort);
                   });
}

void SimLaser::HandleDatagram(const uint8_t* data, size_t len, const std::string& fromIp, uint16_t fromPort) {
  // Framed commands are tried first. What does not parse as a frame may still be a raw page
  // packet, which carries no device id to compare.
  const auto frame = ParseCommandFrame(data, len);
  if (!frame) {
    // A raw packet: the command prefix and the data, no frame.
    if (len > kCommandPrefix.size() && std::memcmp(data, kCommandPrefix.data(), kCommandPrefix.size()) == 0) {
      HandlePagePacket(data + kCommandPrefix.size(), len - kCommandPrefix.size());
    } else {
      ++ignored_datagrams_;
    }
    return;
  }
  auto command = ParseCommandPacket(frame->packet, frame->packetBytes);
  if (!command) {
    ++ignored_datagrams_;
    return;
  }
  {
    // A discovery request is for every device, whatever id frames it.
    std::lock_guard<std::mutex> lock(mutex_);
    // Compared under mutex_ because a write of the device id changes it. After such a write,
    // frames that still carry the old id are ignored.
    if (command->code != kSearchDevice && std::memcmp(frame->id, device_id_.data(), device_id_.size()) != 0) {
      ++ignored_datagrams_;
      return;
    }
  }
  // The sender is recorded with the command because replies, and video when no host is configured,
  // go back to it.
  command->fromIp = fromIp;
  command->fromPort = fromPort;
  command->timeMs = NowMs();
  HandleCommand(*command);
}

// Changes the state under mutex_, copies out what a read needs, and sends the replies only after
// the lock is released, because the send path locks mutex_ again.
void SimLaser::HandleCommand(const SimCommand& command) {
  const uint16_t code = command.code;
  SimLaserAnswer answer = SimLaserAnswer::kAck;
  std::vector<uint8_t> readReply;
  bool read = false;
  {
    // A start or a stop comes between two datagrams.
    std::unique_lock<std::mutex> sending(send_mutex_, std::defer_lock);
    if (code == kStartCapture || code == kStopCapture) sending.lock();
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged before the answer is looked up, so commands answered busy or not at all are in the
    // log too.
    commands_.Add(command);
    reply_ip_ = command.fromIp;
    reply_port_ = command.fromPort;
    const auto it = answers_.find(code);
    if (it != answers_.end()) answer = it->second;
    if (answer != SimLaserAnswer::kBusy) {
      // Reads payload word i, or 0 when the payload is too short. A retransmit request with 4
      // bytes of payload has a label and a first index but a count of 0, so it queues nothing.
      const auto word = [&](size_t i) -> uint16_t {
        return command.payload.size() >= 2 * (i + 1) ? LoadLe16(command.payload.data() + 2 * i) : 0;
      };
      switch (code) {
        case kStartCapture:
          // The new run number disowns frames kept from earlier streams: their resends are not
          // queued, and a datagram already built for them is refused by SendInRun. next_number_
          // and streamed_ carry on, so frame numbers stay unique and frameLimit spans several
          // starts.
          ++run_;
          capturing_ = true;
          credit_ = 0;
          next_frame_id_ = 0;
          next_label_ = 0;
          current_.reset();
          resends_.clear();
          // Makes the first frame of a paced stream due at once.
          next_frame_due_ = Clock::now();
          if (silent_until_start_) silent_ = silent_until_start_ = false;
          break;
        case kStopCapture:
          ++run_;
          capturing_ = false;
          credit_ = 0;
          current_.reset();
          resends_.clear();
          break;
        case kRequestFrames:
          // Credit is added while stopped as well, since a snap needs it too. The peak and the
          // quiet-spell count below are updated just while there are stream frames to send.
          credit_ += word(0);
          granted_ += word(0);
          if (capturing_ && (config_.frameLimit == 0 || streamed_ < config_.frameLimit ||
                             (current_ && current_next_ < current_->frame.datagrams))) {
            max_credit_ = std::max(max_credit_, credit_);
            if (Clock::now() - last_delivered_ >= kQuietSpell) ++grants_after_quiet_;
          }
          break;
        case kRetransmit: {
          ++retransmit_requests_;
          const uint16_t label = word(0);
          const int first = word(1);
          const int count = word(2);
          // Only frames of the current stream: a label of an earlier one
          // names a frame that stream has not sent.
          for (const auto& kept : kept_) {
            if (kept->run != run_ || kept->frame.label != label) continue;
            // Indices past the frame's end are cut: first 10 with count 5 in a 12-datagram frame
            // queues 10 and 11.
            for (int i = first; i < first + count && i < kept->frame.datagrams; ++i) resends_.push_back({label, i});
            break;
          }
          break;
        }
        case kLaserSnap:
          ++pending_snaps_;
          break;
        case kLaserDebugMode:
          debug_mode_ = word(0) != 0;
          break;
        case kWriteCalibration:
          // Kept as written; the read (8) returns it.
          read_data_[kReadCalibration] = command.payload;
          break;
        case kWritePage:
          // Page 3 starts at byte 12288. A new request replaces one that is still waiting for
          // packets.
          page_write_at_ = static_cast<size_t>(command.param) * kSimLaserFlashPageBytes;
          page_write_left_ = word(0);
          break;
        case kWriteDeviceId:
          // The device takes the id with the bytes of each word exchanged,
          // and answers from it.
          if (command.payload.size() >= 8) {
            // Stored bytes 01 02 03 04 come from payload bytes 02 01 04 03. A payload under 8
            // bytes leaves the id as it was.
            for (size_t i = 0; i < 8; i += 2) {
              device_id_[i] = command.payload[i + 1];
              device_id_[i + 1] = command.payload[i];
            }
          }
          break;
        default:
          break;
      }
      // The order sets the precedence: the information block and the id come from live state, then
      // data from SetReadData, and code 200 falls back to four zero bytes when it has none.
      if (code == kInfoBlock) {
        read = true;
        readReply = InfoBlockLocked();
      } else if (code == kReadDeviceId) {
        read = true;
        readReply.assign(device_id_.begin(), device_id_.end());
      } else if (const auto data = read_data_.find(code); data != read_data_.end()) {
        read = true;
        readReply = data->second;
      } else if (code == kRaw200) {
        read = true;
        readReply.assign(4, 0);
      }
    }
  }
  // Credit, resends, snaps and starts may all have given the video thread something to do.
  changed_.notify_all();
  if (code == kSearchDevice && answer == SimLaserAnswer::kAck) AnswerSearch(command);
  // A page write leaves here too; HandlePagePacket acknowledges it after the last packet.
  if (IsUnacknowledged(code)) return;
  Answer(code, answer);
  if (code == kReadPage && answer == SimLaserAnswer::kAck) AnswerPageRead(command);
  // A read gives acknowledgement, data, acknowledgement. With kWrongCode both acknowledgements
  // name code + 1 and the data still goes out between them.
  if (read && answer != SimLaserAnswer::kSilent && answer != SimLaserAnswer::kBusy) {
    SendReply(kReplyTypeData, readReply);
    Answer(code, answer);
  }
}

void SimLaser::AnswerSearch(const SimCommand& command) {
  std::vector<uint8_t> record = config_.discoveryRecord;
  if (record.empty()) {
    // DeviceId locks mutex_, so this method must be called without it.
    const std::array<uint8_t, 8> id = DeviceId();
    record.assign(id.begin(), id.end());
  }
  record.resize(kSimLaserRecordBytes, 0);
  // The request names the address to answer to (first octet most
  // significant, as a little-endian number once its words are turned back).
  std::string ip = command.fromIp;
  if (command.data.size() >= 4) {
    const uint32_t named = LoadLe32(command.data.data());
    if (named != 0 && named != 0xFFFFFFFFu) {
      in_addr addr{};
      // The number holds the first octet in its top byte; htonl puts that byte first in memory, as
      // inet_ntop expects. If the conversion fails, the sender's address stays in use.
      addr.s_addr = htonl(named);
      char text[INET_ADDRSTRLEN] = {};
      if (inet_ntop(AF_INET, &addr, text, sizeof(text)) != nullptr) ip = text;
    }
  }
  SendReplyTo(kReplyTypeData, record, ip, command.fromPort);
}

void SimLaser::AnswerPageRead(const SimCommand& command) {
  SimLaserPageRead script;
  std::vector<uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Script and flash are copied together, so a change made from a test during the delay or
    // between chunks does not reach a read already being answered.
    script = page_read_;
    // A payload under 4 bytes asks for nothing: no chunk is sent, but the closing acknowledgement
    // still is.
    const size_t asked = command.payload.size() >= 4 ? LoadLe32(command.payload.data()) : 0;
    const size_t from = std::min(static_cast<size_t>(command.param) * kSimLaserFlashPageBytes, flash_.size());
    const size_t n = std::min(asked, flash_.size() - from);
    bytes.assign(flash_.begin() + from, flash_.begin() + from + n);
  }
  bytes.resize(bytes.size() - std::min(script.shortBy, bytes.size()));
  if (script.secondAckFirst) Answer(kReadPage, SimLaserAnswer::kAck);
  if (script.dataLost) {
    ++page_reads_answered_;
    return;
  }
  if (script.dataDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.dataDelayMs));
  // At least 1, as it is the divisor below. 4096 bytes in chunks of 1000 make (4096 + 999) / 1000
  // = 5 chunks, the last of 96 bytes.
  const size_t chunk = std::max<size_t>(script.chunkBytes, 1);
  const size_t chunks = (bytes.size() + chunk - 1) / chunk;
  std::vector<uint16_t> order = script.chunkOrder;
  if (order.empty()) {
    for (size_t i = 0; i < chunks; ++i) order.push_back(static_cast<uint16_t>(i));
  }
  for (const uint16_t number : order) {
    // Also keeps the subtraction below from wrapping for a scripted number past the data.
    if (number >= chunks) continue;
    const size_t at = static_cast<size_t>(number) * chunk;
    const size_t n = std::min(chunk, bytes.size() - at);
    std::vector<uint8_t> d(bytes.begin() + at, bytes.begin() + at + n);
    d.resize(n + kTrailer, 0);
    uint8_t* trailer = d.data() + n;
    StoreLe32(trailer, static_cast<uint32_t>(NowMs()));
    StoreBe16(trailer + 4, kKindMessageDataValue);
    // The chunk number lets the host put chunks in place when chunkOrder shuffles or repeats them.
    StoreBe16(trailer + 6, number);
    std::string ip;
    uint16_t port = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      ip = reply_ip_;
      port = reply_port_;
    }
    SendKeyed(control_fd_, ip, port, d);
  }
  Answer(kReadPage, SimLaserAnswer::kAck);  // closes the data
  // Counted after the acknowledgement has been handed to the socket, so a test that sees the count
  // knows the answer is complete. A read cut off by Stop is not counted.
  ++page_reads_answered_;
}

void SimLaser::HandlePagePacket(const uint8_t* data, size_t len) {
  ++page_packets_;
  bool last = false;
  SimLaserAnswer answer = SimLaserAnswer::kAck;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (page_write_left_ <= 0) return;  // no write expects it
    const size_t from = std::min(page_write_at_, flash_.size());
    // Takes up to 512 bytes and stops at the end of the flash. A packet beyond that end stores
    // nothing but still counts towards the write.
    const size_t n = std::min({len, kSimLaserPagePacketBytes, flash_.size() - from});
    std::copy(data, data + n, flash_.begin() + from);
    // Moves on by a full 512 even after a shorter packet, so packet k of a write (from 0) starts
    // at first page * 4096 + k * 512; for page 1 and k = 2 that is 5120.
    page_write_at_ += kSimLaserPagePacketBytes;
    last = --page_write_left_ == 0;
    const auto it = answers_.find(kWritePage);
    if (it != answers_.end()) answer = it->second;
  }
  changed_.notify_all();
  if (last) Answer(kWritePage, answer);
}

// ---- video thread ------------------------------------------------------------------------

std::shared_ptr<SimLaser::Kept> SimLaser::MakeFrameLocked(std::unique_lock<std::mutex>& lock) {
  auto kept = std::make_shared<Kept>();
  SimLaserFrame& frame = kept->frame;
  // Read before the lock is released: a frame overtaken by a start or stop keeps its old run, and
  // SendInRun refuses its datagrams.
  kept->run = run_;
  frame.number = next_number_++;
  frame.frameId = next_frame_id_++;
  // Fixed per frame, so switching the debug mode takes effect with the next frame and never
  // changes one that is partly sent.
  frame.debugLayout = config_.variant != 6 && debug_mode_;
  const size_t pixels = static_cast<size_t>(config_.width) * static_cast<size_t>(config_.height);
  size_t bytes = 0;
  if (config_.variant == 6) {
    bytes = 4 * pixels + 32;
  } else {
    // For 64 x 32 this gives 2 * 2048 + 32800 = 36896 bytes in debug mode and 32800 without it.
    bytes = (frame.debugLayout ? 2 * pixels : 0) + kSimLaserBlockBytes;
  }
  const uint32_t frameSize = static_cast<uint32_t>(bytes / 2);
  kept->stream = ComputeStreamInfo(frameSize, kSimLaserPacketBytes, kLaserTimeStampMode);
  frame.datagrams = kept->stream.packetsPerFrame;
  // At least 1, because a remainder by zero is undefined.
  const uint32_t wrap = std::max<uint32_t>(LabelWrap(frame.datagrams), 1);
  // Reduced again here because the wrap depends on the datagram count: a label reached in one
  // layout may lie past the wrap of the other.
  frame.label = static_cast<uint16_t>(next_label_ % wrap);
  next_label_ = (next_label_ + 1) % wrap;
  const uint32_t number = frame.number;
  lock.unlock();
  if (config_.frameSource) {
    frame.bytes = config_.frameSource(number, bytes);
    // Cuts longer results as well as filling shorter ones, since the stream layout was computed
    // for exactly this many bytes.
    frame.bytes.resize(bytes, 0);
  } else {
    frame.bytes = DefaultFrame(config_.patternSeed, number, bytes, config_.variant);
  }
  lock.lock();
  kept_.push_back(kept);
  while (kept_.size() > std::max<size_t>(config_.keepFrames, 1)) kept_.pop_front();
  return kept;
}

std::vector<uint8_t> SimLaser::Datagram(const Kept& kept, int index, bool resend) const {
  VideoDatagramBuilder::Options options;
  options.stream = kept.stream;
  options.frameBytes = kept.frame.bytes.size();
  options.trailerType = kLaserTimeStampMode;
  options.padFrameEnd = true;  // the device pads the frame's last datagram
  const VideoDatagramBuilder builder(options);
  // The time stamp is taken as the datagram is built, so a resend carries its own time rather than
  // the original's.
  const FrameTag tag{kept.frame.frameId, kept.frame.label, static_cast<uint32_t>(NowMs()), resend};
  return builder.Packet(kept.frame.bytes, index, tag);
}

// Each pass does one thing, in this order: a resend, the next datagram of the current frame, a new
// snap, a new stream frame, or else a wait. The lock is held except while contents are generated
// and while a filter or a send runs.
void SimLaser::VideoLoop() {
  const bool paced = config_.framesPerSecond > 0;
  const auto period = paced ? std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(1.0 / config_.framesPerSecond))
                            : Clock::duration::zero();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    try {
      const bool mayResend = !resends_.empty() && !silent_ && (!config_.resendCostsCredit || credit_ > 0);
      if (mayResend) {
        const Resend resend = resends_.front();
        resends_.pop_front();
        std::shared_ptr<Kept> kept;
        // There is no break: labels wrap, so two kept frames of a run may share one, and the
        // newest wins.
        for (const auto& k : kept_)
          if (k->run == run_ && k->frame.label == resend.label) kept = k;
        // The frame may have left kept_ since the request was queued. Such a resend is skipped
        // before it costs any credit.
        if (!kept) continue;
        if (config_.resendCostsCredit) --credit_;
        const auto key = std::make_pair(kept->frame.number, resend.index);
        // The first resend gets attempt 1, which leaves 0 to mark originals in the drop filters.
        const int attempt = ++resend_attempts_[key];
        // The map is sorted by frame number, so the entry that goes belongs to the oldest frame.
        // If that packet is asked for again, its count restarts at 1.
        if (resend_attempts_.size() > kKeepResendAttempts) resend_attempts_.erase(resend_attempts_.begin());
        const SimLaserPacket packet{kept->frame.number, kept->frame.frameId, kept->frame.label, resend.index, attempt};
        // A copy, because SetDropFilter may replace the filter while the lock is released.
        const SimLaserDropFilter filter = drop_filter_;
        lock.unlock();
        const bool dropped = filter && filter(packet);
        if (dropped) {
          ++datagrams_dropped_;
        } else {
          if (SendInRun(kept->run, Datagram(*kept, resend.index, true))) {
            ++datagrams_sent_;
            ++resends_sent_;
          }
        }
        lock.lock();
        if (!dropped) last_delivered_ = Clock::now();
        continue;
      }
      // After a stop only a snap can go on sending; a stream frame also needs capturing_.
      if (current_ && current_next_ < current_->frame.datagrams && credit_ > 0 && !silent_ &&
          (capturing_ || current_snap_)) {
        // A second owner: a start or stop may reset current_ while the lock is released, and the
        // frame must outlive the send.
        const std::shared_ptr<Kept> kept = current_;
        const int index = current_next_++;
        // Index and credit are spent before the filter decides, so a dropped datagram costs credit
        // like a lost one.
        --credit_;
        const SimLaserPacket packet{kept->frame.number, kept->frame.frameId, kept->frame.label, index, 0};
        const SimLaserDropFilter filter = drop_filter_;
        const bool last = current_next_ == kept->frame.datagrams;
        lock.unlock();
        const bool dropped = filter && filter(packet);
        if (dropped) {
          ++datagrams_dropped_;
        } else {
          if (SendInRun(kept->run, Datagram(*kept, index, false))) ++datagrams_sent_;
        }
        lock.lock();
        if (!dropped) last_delivered_ = Clock::now();
        if (dropped) ++kept->frame.dropped;
        if (last) {
          ++frames_sent_;
          // Wakes WaitForFramesSent.
          changed_.notify_all();
        }
        continue;
      }
      const bool currentDone = !current_ || current_next_ >= current_->frame.datagrams;
      const auto now = Clock::now();
      if (currentDone && !silent_) {
        // Snaps go ahead of new stream frames but wait for the frame in progress. They do not
        // count in streamed_, so frameLimit leaves them aside.
        if (pending_snaps_ > 0) {
          --pending_snaps_;
          current_snap_ = true;
          current_ = MakeFrameLocked(lock);
          current_next_ = 0;
          continue;
        }
        const bool underLimit = config_.frameLimit == 0 || streamed_ < config_.frameLimit;
        if (capturing_ && underLimit && (!paced || now >= next_frame_due_)) {
          ++streamed_;
          // Holds the schedule when slightly late and gives up the backlog when far behind. With a
          // 10 ms period and a frame due at 100, one made at 103 sets the next to 110, while one
          // made at 125 sets it to 125.
          if (paced) next_frame_due_ = std::max(next_frame_due_ + period, now);
          current_snap_ = false;
          current_ = MakeFrameLocked(lock);
          current_next_ = 0;
          continue;
        }
      }
      // The longest sleep without a notification.
      auto until = now + std::chrono::milliseconds(20);
      if (capturing_ && paced && currentDone) until = std::min(until, next_frame_due_);
      changed_.wait_until(lock, until);
    } catch (const std::exception&) {
      // An exception leaving a thread's function would end the process, so one from a frame source
      // or a drop filter is counted here and the loop goes on.
      ++send_errors_;
      // The throw may have come while the lock was released, and the loop relies on holding it.
      if (!lock.owns_lock()) lock.lock();
    }
  }
}

// ---- observations -----------------------------------------------------------------------------

std::vector<SimCommand> SimLaser::Commands() const { return commands_.All(); }

size_t SimLaser::CommandCount(uint16_t code) const { return commands_.Count(code); }

bool SimLaser::WaitForCommand(uint16_t code, size_t count, int timeoutMs) const {
  // mutex_ is not taken here: HandleCommand needs it to log the very command being awaited.
  return commands_.WaitFor(code, count, timeoutMs);
}

uint64_t SimLaser::FramesStarted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbers start at 0, so the next one equals the count, including a frame whose contents are
  // still being generated and any snaps.
  return next_number_;
}

uint64_t SimLaser::FramesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_sent_;
}

bool SimLaser::WaitForFramesSent(uint64_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns at once if the count is already reached, and false if the timeout passes first.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames_sent_ >= count; });
}

std::optional<SimLaserFrame> SimLaser::SentFrame(uint32_t number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, contents included. With keepFrames 64, once frame 100 is kept only 37 to 100
  // can still be found.
  for (const auto& kept : kept_)
    if (kept->frame.number == number) return kept->frame;
  return std::nullopt;
}

bool SimLaser::IsCapturing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capturing_;
}

bool SimLaser::DebugMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return debug_mode_;
}

std::array<uint8_t, 8> SimLaser::DeviceId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_id_;
}

uint64_t SimLaser::CreditGranted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike credit_, this sum is not cleared by a start or a stop.
  return granted_;
}

int64_t SimLaser::CreditAvailable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return credit_;
}

int64_t SimLaser::MaxCreditAvailable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return max_credit_;
}

uint64_t SimLaser::GrantsAfterAQuietSpell() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return grants_after_quiet_;
}

void SimLaser::ResetMaxCreditAvailable() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Restarts from the credit held now rather than 0, since that credit is already part of the new
  // peak.
  max_credit_ = credit_;
}

uint32_t SimLaser::StampedNumber(const uint8_t* block) { return LoadLe32(block); }

std::vector<uint8_t> SimLaser::DefaultFrame(uint32_t seed, uint32_t number, size_t bytes, int variant) {
  // The sum wraps as unsigned arithmetic does, so every seed is usable. Neighbouring seeds share
  // patterns: seed 1 with frame 0 equals seed 0 with frame 1, apart from what is stamped in below.
  std::vector<uint8_t> frame = PatternFrame(bytes, seed + number);
  // The number at the start of the laser block (variant 6: of the frame's
  // last 32 bytes), so a received block names its frame.
  const size_t tail = variant == 6 ? 32 : kSimLaserBlockBytes;
  // A shorter frame has no room for the stamp, and the offset below would wrap.
  if (bytes < tail) return frame;
  // In a debug frame of 64 x 32 the number lands at 36896 - 32800 = 4096, right behind the two
  // images.
  StoreLe32(frame.data() + bytes - tail, number);
  if (variant != 6) SetLaserCounter(frame, number);
  return frame;
}

// ---- drop filters -------------------------------------------------------------------------------

SimLaserDropFilter SimLaser::DropPackets(std::vector<std::pair<uint32_t, int>> frameAndIndex) {
  const std::set<std::pair<uint32_t, int>> drops(frameAndIndex.begin(), frameAndIndex.end());
  // The lambda owns its set. Resends pass because their attempt is not 0, so a host that asks
  // again gets the packet.
  return [drops](const SimLaserPacket& p) { return p.attempt == 0 && drops.count({p.frameNumber, p.index}) != 0; };
}

SimLaserDropFilter SimLaser::DropRun(uint32_t frameNumber, int first, int count) {
  return [=](const SimLaserPacket& p) {
    // A half-open range: first 3 with count 2 drops indices 3 and 4.
    return p.attempt == 0 && p.frameNumber == frameNumber && p.index >= first && p.index < first + count;
  };
}

SimLaserDropFilter SimLaser::DropFrame(uint32_t frameNumber) {
  return [=](const SimLaserPacket& p) { return p.attempt == 0 && p.frameNumber == frameNumber; };
}

SimLaserDropFilter SimLaser::DropRandom(double percent, uint32_t seed) {
  return DropRandomWithResends(percent, 0, seed);
}

SimLaserDropFilter SimLaser::DropRandomWithResends(double percent, double resendPercent, uint32_t seed) {
  // The filter is copied for each datagram, and the copies share this engine. An engine held by
  // value would make every copy start from the same state and repeat the same roll.
  auto engine = std::make_shared<std::mt19937>(seed);
  return [=](const SimLaserPacket& p) {
    std::uniform_real_distribution<double> uniform(0.0, 100.0);
    const double roll = uniform(*engine);
    // The roll lies from 0 up to but not including 100, so 0 percent drops nothing and 100 drops
    // everything. Resends use up a roll even at 0 percent, so when they occur shifts which later
    // originals are lost.
    return roll < (p.attempt == 0 ? percent : resendPercent);
  };
}

}  // namespace Kelvo::sim
