/*
 * Plays a stereo camera on real UDP sockets, so that a host library can be tested without a
 * device. The control thread parses command datagrams, logs them, changes the camera's state and
 * answers with acknowledgements, data or message chunks; the video thread builds frames and sends
 * them as datagrams, on a schedule or on request. Both share the state under mutex_ and signal
 * changes through changed_, and sending, sleeping and the test's callbacks are done with the mutex
 * released. Written data is kept by storage code and parameter, so a later read returns it. Create
 * opens the sockets before it starts the threads, and Stop joins the threads before it closes the
 * sockets.
 */
#include "tests/sim/sim_camera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>

#include "tests/sim/udp_peer.h"
#include "tests/sim/video_datagram_builder.h"
#include "utility/byte_order.h"

namespace Kelvo::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kStopCapture = 17;
constexpr uint16_t kStartCapture = 18;
constexpr uint16_t kSoftwareTrigger = 31;
constexpr uint16_t kHardwareRegion = 144;
constexpr uint16_t kInfoBlock = 172;
// 24 bytes stand before the packet and 8 after it, as ParseCommandFrame checks.
constexpr size_t kFrameOverhead = 32;     // command frame bytes around the packet
// Five little-endian words, of which the last three are code, length and parameter.
constexpr size_t kPacketHeader = 10;      // command packet header
constexpr size_t kReplyHeaderData = 18;   // header of replies 4 and 5
constexpr size_t kReplyHeaderOther = 10;  // header of the other replies
constexpr int kStopWaitMs = 2000;         // how long stop capture waits for a frame in flight

// Write code -> read code of the camera and sensor item maps, the product id
// and the 192-byte calibration block.
constexpr std::pair<uint16_t, uint16_t> kReadPairs[] = {
    {24, 25},   {154, 155}, {80, 81},   {156, 157}, {13, 14},   {128, 129}, {130, 131}, {132, 133},
    {136, 137}, {140, 141}, {158, 159}, {148, 149}, {126, 127}, {68, 69},   {7, 8},
};
// Reads that return data stored under their own code.
constexpr uint16_t kUnpairedReads[] = {kInfoBlock, 241, 242};
// Requests that open a bulk transfer (parameter = packet count, no payload):
// maps, lens-shading tables and the camera items' flash writes.
constexpr uint16_t kBulkCodes[] = {5, 6, 184, 185, 21, 22, 23, 24, 27, 64, 66, 68, 74, 80, 154, 156, 240};

bool IsReadCode(uint16_t code) {
  if (WriteCodeFor(code)) return true;
  return std::find(std::begin(kUnpairedReads), std::end(kUnpairedReads), code) != std::end(kUnpairedReads);
}

// Some of these codes, such as 24 and 68, are also write codes in kReadPairs. HandleCommand tells
// the two uses apart by the payload, which a bulk request does not have.
bool IsBulkCode(uint16_t code) {
  return std::find(std::begin(kBulkCodes), std::end(kBulkCodes), code) != std::end(kBulkCodes);
}

}  // namespace

// Applying it twice gives the input back, so it serves both directions. The last byte of an odd
// length stays in place: 12 34 56 becomes 34 12 56.
std::vector<uint8_t> SwapWords(std::span<const uint8_t> in) {
  std::vector<uint8_t> out(in.begin(), in.end());
  for (size_t i = 0; i + 1 < out.size(); i += 2) std::swap(out[i], out[i + 1]);
  return out;
}

// Returns -1 when the socket cannot be bound; otherwise the caller owns the descriptor and must
// close it.
int OpenSimSocket(const std::string& ip, uint16_t port, uint16_t* boundPort) {
  const int fd = kelvo_sim::BindUdpSocket(ip, port, boundPort);
  if (fd < 0) return -1;
  // Room for whole frames in flight both ways.
  const int bufferBytes = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof(bufferBytes));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof(bufferBytes));
  return fd;
}

// The result points into d, so it must be used before the receive buffer is filled again. The
// big-endian field at offset 10 holds the packet size plus 8, and the datagram must have exactly
// the matching length: a 14-byte packet gives a field of 22 and a datagram of 22 - 8 + 32 = 46
// bytes.
std::optional<SimCommandFrame> ParseCommandFrame(const uint8_t* d, size_t len) {
  if (len < kFrameOverhead + kPacketHeader) return std::nullopt;
  if (std::memcmp(d, kCommandPrefix.data(), kCommandPrefix.size()) != 0) return std::nullopt;
  if (d[6] != 'B' || d[7] != 'S' || d[8] != 0x00 || d[9] != 0x04) return std::nullopt;
  const size_t field = LoadBe16(d + 10);
  // The lower bound comes first because field is unsigned: a value below 8 would wrap round in the
  // subtraction.
  if (field < 8 + kPacketHeader || field - 8 + kFrameOverhead != len) return std::nullopt;
  const size_t packetBytes = field - 8;
  if (d[12] != 0 || d[13] != 0 || d[14] != 0 || d[15] != 0) return std::nullopt;
  // The length test above guarantees that these 8 closing bytes lie inside the datagram.
  const uint8_t* tail = d + 24 + packetBytes;
  for (int i = 0; i < 6; ++i)
    if (tail[i] != 0) return std::nullopt;
  if (tail[6] != 'B' || tail[7] != 'E') return std::nullopt;
  return SimCommandFrame{d + 16, d + 24, packetBytes};
}

// The first word counts the three header words after the second one plus the payload words. A
// 4-byte payload therefore needs 5 in the first word and 2 in the length word.
std::optional<SimCommand> ParseCommandPacket(const uint8_t* p, size_t len) {
  if (len < kPacketHeader) return std::nullopt;
  const size_t payloadBytes = len - kPacketHeader;
  if (LoadLe16(p) != 3 + payloadBytes / 2 || LoadLe16(p + 2) != 0) return std::nullopt;
  SimCommand c;
  c.code = LoadLe16(p + 4);
  c.lengthWords = LoadLe16(p + 6);
  c.param = LoadLe16(p + 8);
  // Without a payload the length word is free, and HandleRead takes it as the number of words
  // asked for.
  if (payloadBytes > 0 && c.lengthWords != static_cast<uint16_t>(payloadBytes / 2)) return std::nullopt;
  c.payload.assign(p + kPacketHeader, p + len);
  // payload keeps the bytes as they came; data is what gets stored, with the words turned round
  // for the codes that travel swapped.
  c.data = IsSwappedCode(c.code) ? SwapWords(c.payload) : c.payload;
  return c;
}

void SimCommandLog::Add(SimCommand command) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(std::move(command));
  }
  added_.notify_all();
}

std::vector<SimCommand> SimCommandLog::All() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

// The caller holds mutex_. WaitFor needs this variant because its condition runs with the lock
// already taken.
size_t SimCommandLog::CountLocked(uint16_t code) const {
  return static_cast<size_t>(
      std::count_if(commands_.begin(), commands_.end(), [&](const SimCommand& c) { return c.code == code; }));
}

size_t SimCommandLog::Count(uint16_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountLocked(code);
}

// Counts from the start of the log, so commands that came before the call also satisfy it. To wait
// for a new one, ask for the current count plus one.
bool SimCommandLog::WaitFor(uint16_t code, size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return added_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(code) >= count; });
}

// Runs until stop is set, which it notices within about 50 ms while no datagrams arrive. The
// pointer given to handle is valid only during that call, because the next datagram overwrites the
// buffer.
void ReceiveDatagrams(int fd, const std::atomic<bool>& stop, std::atomic<uint64_t>* failed,
                      const std::function<void(const uint8_t*, size_t, const std::string&, uint16_t)>& handle) {
  // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
  std::vector<uint8_t> buffer(65536);
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n =
        recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
    try {
      handle(buffer.data(), static_cast<size_t>(n), ip, ntohs(from.sin_port));
    } catch (const std::exception&) {
      if (failed != nullptr) ++*failed;  // an allocation failed: the datagram is lost, the loop goes on
    }
  }
}

// Contains the read code of each pair in kReadPairs as well as 172, where the data reply is the
// answer. The reads 241 and 242 are not in it, so with this set they get an acknowledgement first
// and then their data.
std::set<uint16_t> DefaultUnacknowledgedCodes() {
  std::set<uint16_t> codes = {2, 3, 8, 10, 12, 14, 16, 25, 31, 65, 69, 143, 145, 149, 150, 155, 157, 159, 172};
  // Odd codes only: 71, 73 and so on to 83, then 127 to 141.
  for (uint16_t c = 71; c <= 83; c += 2) codes.insert(c);
  for (uint16_t c = 127; c <= 141; c += 2) codes.insert(c);
  return codes;
}

bool IsSwappedCode(uint16_t code) { return code == 5 || code == 6 || (code >= 21 && code <= 25); }

std::optional<uint16_t> ReadCodeFor(uint16_t writeCode) {
  for (const auto& [w, r] : kReadPairs)
    if (w == writeCode) return r;
  return std::nullopt;
}

std::optional<uint16_t> WriteCodeFor(uint16_t readCode) {
  for (const auto& [w, r] : kReadPairs)
    if (r == readCode) return w;
  return std::nullopt;
}

// ---------------------------------------------------------------------------

std::unique_ptr<SimCamera> SimCamera::Create(const SimCameraConfig& config) {
  if (config.width <= 0 || config.height <= 0 || config.packetSize == 0 || config.packetSize > 65000 ||
      (config.trailerType != 1 && config.trailerType != 2) || config.messageChunkBytes == 0)
    return nullptr;
  std::unique_ptr<SimCamera> camera(new SimCamera(config));
  camera->control_fd_ = OpenSimSocket(config.bindIp, config.controlPort, &camera->control_port_);
  camera->video_fd_ = OpenSimSocket(config.bindIp, 0, nullptr);
  if (camera->control_fd_ < 0 || camera->video_fd_ < 0) return nullptr;  // the destructor closes what opened
  // Started last, when both sockets are open and the ports are known. The raw pointer stays valid
  // because the destructor joins the threads through Stop.
  camera->control_thread_ = std::thread([raw = camera.get()] { raw->ControlLoop(); });
  camera->video_thread_ = std::thread([raw = camera.get()] { raw->VideoLoop(); });
  return camera;
}

SimCamera::SimCamera(const SimCameraConfig& config)
    : config_(config),
      start_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count()),
      width_(config.width),
      height_(config.height),
      left_(config.left),
      right_(config.right) {
  // A region without a size takes that of the whole image. This has to precede the info block
  // below, which is built from the regions.
  for (SimRegion* r : {&left_, &right_}) {
    if (r->width <= 0) r->width = width_;
    if (r->height <= 0) r->height = height_;
  }
  // No lock is needed yet, as the threads do not exist until Create starts them.
  stored_[Key(kInfoBlock, 0)] = InfoBlockLocked();
}

SimCamera::~SimCamera() { Stop(); }

// May be called more than once, also from several threads: stop_mutex_ lets one finish before the
// next, which then finds nothing left to join or close. It must not be called from the command
// observer, which runs on the control thread and would wait for itself.
void SimCamera::Stop() {
  std::lock_guard<std::mutex> stopLock(stop_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so that a thread which has just tested its condition cannot miss the
    // signal that follows.
    stop_ = true;
  }
  changed_.notify_all();
  // Both threads use the descriptors, so they must have ended before these are closed.
  if (control_thread_.joinable()) control_thread_.join();
  if (video_thread_.joinable()) video_thread_.join();
  if (control_fd_ >= 0) close(control_fd_);
  if (video_fd_ >= 0) close(video_fd_);
  control_fd_ = video_fd_ = -1;
}

// ---- answers ---------------------------------------------------------------

void SimCamera::SetAckMode(SimAckMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  ack_mode_ = mode;
}

void SimCamera::SetAckModeFor(uint16_t code, SimAckMode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  ack_modes_[code] = mode;
}

void SimCamera::ClearAckModes() {
  std::lock_guard<std::mutex> lock(mutex_);
  ack_mode_ = SimAckMode::kNormal;
  ack_modes_.clear();
}

// Locks mutex_ itself, so it must be called without it. A mode set for the code wins over the
// general one.
SimAckMode SimCamera::AckModeFor(uint16_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = ack_modes_.find(code);
  return it != ack_modes_.end() ? it->second : ack_mode_;
}

// Maps a read code to its write code and leaves other codes alone. Data written with 24 is thus
// found again by a read with 25.
uint16_t SimCamera::StorageCode(uint16_t code) const { return WriteCodeFor(code).value_or(code); }

void SimCamera::SetData(uint16_t code, uint16_t param, std::vector<uint8_t> hostBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  stored_[Key(StorageCode(code), param)] = std::move(hostBytes);
}

// No value means nothing was stored, which differs from a stored empty block.
std::optional<std::vector<uint8_t>> SimCamera::Data(uint16_t code, uint16_t param) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = stored_.find(Key(StorageCode(code), param));
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

// The caller holds mutex_, except in the constructor. Each region is given by its first and its
// end coordinate, the end being one past the last: x = 16 with width 640 is stored as 16 and 656.
// Bytes not set here stay zero.
std::vector<uint8_t> SimCamera::InfoBlockLocked() const {
  // Host order (little-endian words); a read reply turns every word big-endian.
  std::vector<uint8_t> block(kInfoBlockBytes, 0);
  auto put = [&](size_t at, int v) { StoreLe16(block.data() + at, static_cast<uint16_t>(v)); };
  put(20, left_.x);
  put(22, left_.x + left_.width);
  put(24, left_.y);
  put(26, left_.y + left_.height);
  put(28, right_.x);
  put(30, right_.x + right_.width);
  put(32, right_.y);
  put(34, right_.y + right_.height);
  put(40, config_.debugMode);
  put(42, config_.infoWordA);
  put(44, config_.infoWordB);
  put(46, config_.variantWord);
  put(48, config_.hardwareVersion);
  return block;
}

// ---- datagrams to the host ----------------------------------------------------

std::vector<uint8_t> SimCamera::BuildReply(uint16_t id, std::span<const uint8_t> payload) const {
  const size_t header = (id == kReplyData || id == kReplyAck) ? kReplyHeaderData : kReplyHeaderOther;
  const size_t trailer = TrailerBytes(config_.trailerType);
  std::vector<uint8_t> d(header, 0);
  StoreBe16(d.data() + 2, id);
  d.insert(d.end(), payload.begin(), payload.end());
  d.resize(d.size() + 2 + trailer, 0);  // two bytes before the trailer, then the trailer
  StoreLe16(d.data() + d.size() - 4, kKindReply);
  return d;
}

// Carries no header or reply id, only the chunk and a trailer that marks it as message data.
std::vector<uint8_t> SimCamera::BuildMessageData(std::span<const uint8_t> chunk) const {
  std::vector<uint8_t> d(chunk.begin(), chunk.end());
  d.resize(d.size() + TrailerBytes(config_.trailerType), 0);
  StoreLe16(d.data() + d.size() - 4, kKindMessageData);
  return d;
}

// Returns true only when the whole datagram was handed to the socket; other outcomes add to
// send_errors_. With keyedDatagrams the device id goes in front of the bytes, for control and
// video alike.
bool SimCamera::SendDatagram(int fd, const std::string& ip, uint16_t port, const std::vector<uint8_t>& datagram) {
  std::vector<uint8_t> keyed;
  const std::vector<uint8_t>* out = &datagram;
  if (config_.keyedDatagrams) {
    keyed.assign(config_.deviceId.begin(), config_.deviceId.end());
    keyed.insert(keyed.end(), datagram.begin(), datagram.end());
    out = &keyed;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (fd < 0 || inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) {
    ++send_errors_;
    return false;
  }
  const ssize_t n = sendto(fd, out->data(), out->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  if (n != static_cast<ssize_t>(out->size())) {
    ++send_errors_;
    return false;
  }
  return true;
}

// Answers go to the sender of the latest command; before the first command they go to the
// configured host and kSimControlPort. A non-zero replyPort replaces the port in both cases. Must
// be called without mutex_ held.
void SimCamera::SendToHost(std::vector<uint8_t> datagram) {
  Destination to;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once Stop has begun, datagrams are dropped without counting as errors.
    if (stop_) return;
    if (last_sender_) {
      to = *last_sender_;
    } else {
      to.ip = config_.hostIp;
      to.port = kSimControlPort;
    }
  }
  if (config_.replyPort != 0) to.port = config_.replyPort;
  if (to.ip.empty()) {
    ++send_errors_;
    return;
  }
  if (SendDatagram(control_fd_, to.ip, to.port, datagram)) ++control_datagrams_sent_;
}

// The payload is the command's code, big-endian, so the host can match the answer to its request.
void SimCamera::SendAck(uint16_t code, SimAckMode mode) {
  if (mode == SimAckMode::kSilent) return;
  uint8_t payload[2];
  StoreBe16(payload, code);
  SendToHost(BuildReply(mode == SimAckMode::kBusy ? kReplyBusy : kReplyAck, payload));
}

// An empty order means the natural one. Indexes may be left out or repeated to imitate lost or
// duplicated chunks.
void SimCamera::SetMessageChunkOrder(std::vector<size_t> order) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunk_order_ = std::move(order);
}

void SimCamera::SendNotification(std::span<const uint8_t> payload) { SendToHost(BuildReply(kReplyNotify, payload)); }
void SimCamera::SendTriggerStart() { SendToHost(BuildReply(kReplyTriggerStart, {})); }
void SimCamera::SendTriggerEnd() { SendToHost(BuildReply(kReplyTriggerEnd, {})); }
void SimCamera::SendReply(uint16_t id, std::span<const uint8_t> payload) { SendToHost(BuildReply(id, payload)); }
void SimCamera::SendControlDatagram(std::span<const uint8_t> bytes) {
  SendToHost(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// ---- control thread -----------------------------------------------------------

void SimCamera::ControlLoop() {
  ReceiveDatagrams(control_fd_, stop_, &ignored_datagrams_,
                   [this](const uint8_t* data, size_t len, const std::string& fromIp, uint16_t fromPort) {
                     HandleDatagram(data, len, fromIp, fromPort);
                   });
}

// A datagram is tried as a command frame first, so a command is recognised even in the middle of a
// bulk transfer. Only what does not parse as one can be a bulk packet, and then only while a
// transfer is open.
void SimCamera::HandleDatagram(const uint8_t* data, size_t len, const std::string& fromIp, uint16_t fromPort) {
  if (const auto frame = ParseCommandFrame(data, len)) {
    if (std::memcmp(frame->id, config_.deviceId.data(), config_.deviceId.size()) != 0) {
      ++ignored_datagrams_;
      return;
    }
    auto command = ParseCommandPacket(frame->packet, frame->packetBytes);
    if (!command) {
      ++ignored_datagrams_;
      return;
    }
    command->fromIp = fromIp;
    command->fromPort = fromPort;
    // Milliseconds since the camera was constructed, the same zero point as the frames' time
    // stamps.
    command->timeMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() - start_ms_;
    HandleCommand(std::move(*command));
    return;
  }
  bool bulk = false;
  {
    // Only the flag is read under the lock, because HandleBulkPacket locks mutex_ itself.
    std::lock_guard<std::mutex> lock(mutex_);
    bulk = bulk_.has_value();
  }
  if (bulk && len > kCommandPrefix.size() &&
      std::memcmp(data, kCommandPrefix.data(), kCommandPrefix.size()) == 0) {
    HandleBulkPacket(data + kCommandPrefix.size(), len - kCommandPrefix.size());
    return;
  }
  ++ignored_datagrams_;
}

// The order is fixed: record, carry out, acknowledge, send read data, then call the observer. A
// host that has the acknowledgement can therefore rely on the command having taken effect.
void SimCamera::HandleCommand(SimCommand command) {
  const uint16_t code = command.code;
  const SimAckMode mode = AckModeFor(code);
  const bool acknowledged = config_.unacknowledgedCodes.count(code) == 0;
  {
    // Recorded before it is answered: whoever sees the answer finds the command.
    std::lock_guard<std::mutex> lock(mutex_);
    last_sender_ = Destination{command.fromIp, command.fromPort};
    bulk_.reset();  // a command ends any unfinished bulk transfer
    commands_.Add(command);
  }
  changed_.notify_all();
  // A busy answer means the command has no effect. A code that is never acknowledged cannot report
  // busy, so it is carried out all the same. Silent mode also carries the command out and merely
  // withholds the answers.
  const bool carryOut = !(mode == SimAckMode::kBusy && acknowledged);
  bool read = false;
  if (carryOut) {
    std::unique_lock<std::mutex> lock(mutex_);
    switch (code) {
      case kStartCapture:
        capturing_ = true;
        // Makes the first frame due at once instead of one period later.
        next_frame_due_ = Clock::now();
        // EmitFrame counts frame ids from this number, so the next frame gets firstFrameId again.
        if (config_.frameIdsAnewAtStart) stream_first_number_ = next_frame_number_;
        break;
      case kStopCapture:
        capturing_ = false;
        break;
      case kSoftwareTrigger:
        ++pending_frames_;
        break;
      default:
        break;
    }
    // The parameter is the number of packets to follow: with 3, HandleBulkPacket stores the data
    // and acknowledges after the third.
    if (IsBulkCode(code) && command.payload.empty() && command.param > 0) {
      bulk_ = BulkTransfer{code, command.param, 0, {}};
    } else if (!command.payload.empty()) {
      stored_[Key(code, command.param)] = command.data;
    }
    read = IsReadCode(code);
    // Released here because the two calls below lock mutex_ themselves, and the video thread needs
    // it to finish its frame.
    lock.unlock();
    changed_.notify_all();
    if (code == kStopCapture) WaitVideoIdle(kStopWaitMs);  // no stream datagram follows the acknowledgement
    if (code == kHardwareRegion) ApplyHardwareRegion(command);
    // Capturing has already begun, so frames may reach the host before this delayed
    // acknowledgement.
    if (code == kStartCapture && config_.startAckDelayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(config_.startAckDelayMs));
  }
  if (acknowledged) SendAck(code, mode);
  // The data follows the acknowledgement, if there is one. A busy, acknowledged read never gets
  // here, because read is then still false.
  if (read && mode != SimAckMode::kSilent) HandleRead(command);

  // Copied under the lock and called without it, so the observer may use the camera. It runs on
  // the control thread, and the next command waits until it returns.
  std::function<void(const SimCommand&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    observer = observer_;
  }
  if (observer) observer(command);
}

// Stored data longer than asked for is cut, and shorter data is sent as it is. When nothing is
// stored the host gets zeros of the length asked for, or one zero word if the length was 0.
void SimCamera::HandleRead(const SimCommand& command) {
  const size_t asked = static_cast<size_t>(command.lengthWords) * 2;
  std::vector<uint8_t> bytes;
  std::vector<size_t> order;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    order = chunk_order_;
    const auto it = stored_.find(Key(StorageCode(command.code), command.param));
    if (it != stored_.end()) {
      bytes = it->second;
      if (asked > 0 && bytes.size() > asked) bytes.resize(asked);
    } else {
      bytes.assign(asked > 0 ? asked : 2, 0);
    }
  }
  // The length asked for decides the form of the answer, not the length of the stored data.
  if (asked >= kLongReadBytes) {
    // Long reads: the bytes as stored, in message-data chunks, then the
    // acknowledgement that closes the read.
    const size_t chunks = (bytes.size() + config_.messageChunkBytes - 1) / config_.messageChunkBytes;
    if (order.empty()) {
      for (size_t i = 0; i < chunks; ++i) order.push_back(i);
    }
    for (const size_t index : order) {
      // A scripted order may name chunks that this read does not have; those are passed over.
      if (index >= chunks) continue;
      const size_t at = index * config_.messageChunkBytes;
      const size_t n = std::min(config_.messageChunkBytes, bytes.size() - at);
      SendToHost(BuildMessageData(std::span<const uint8_t>(bytes).subspan(at, n)));
    }
    // Sent even for codes listed as unacknowledged, since it is what tells the host that the
    // chunks are complete.
    SendAck(command.code, SimAckMode::kNormal);
    return;
  }
  SendToHost(BuildReply(kReplyData, SwapWords(bytes)));  // big-endian words on the wire
}

void SimCamera::HandleBulkPacket(const uint8_t* data, size_t len) {
  ++bulk_packets_;
  uint16_t code = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!bulk_) return;
    // Packets are joined in the order they arrive; nothing in them is checked for sequence.
    bulk_->bytes.insert(bulk_->bytes.end(), data, data + len);
    if (++bulk_->received < bulk_->expected) return;
    code = bulk_->code;
    // Filed under parameter 0, because the request's own parameter was the packet count. A read
    // must use parameter 0 to find the data.
    stored_[Key(code, 0)] = std::move(bulk_->bytes);
    bulk_.reset();
  }
  // Sent once per transfer, after the last packet and with the lock released, because AckModeFor
  // takes it.
  SendAck(code, AckModeFor(code));
}

// Words 0 and 1 are the left region's origin, 2 and 3 its end, and 4 and 5 the right region's
// origin; the right region takes the left one's size. The words 100, 50, 740, 530 give 640 x 480.
// Data that is too short or gives an empty region leaves the settings alone.
void SimCamera::ApplyHardwareRegion(const SimCommand& command) {
  if (command.data.size() < 16) return;
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = LoadLe16(command.data.data() + 2 * i);
  const int width = static_cast<int>(w[2]) - static_cast<int>(w[0]);
  const int height = static_cast<int>(w[3]) - static_cast<int>(w[1]);
  if (width <= 0 || height <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  width_ = width;
  height_ = height;
  left_ = SimRegion{w[0], w[1], width, height};
  right_ = SimRegion{w[4], w[5], width, height};
  // Rebuilt so that a later read of the info block reports the new regions.
  stored_[Key(kInfoBlock, 0)] = InfoBlockLocked();
}

// Gives up quietly after the timeout, so the caller cannot tell whether the frame has finished.
void SimCamera::WaitVideoIdle(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stop_ || !frame_in_flight_; });
}

// ---- video thread ---------------------------------------------------------------

void SimCamera::VideoLoop() {
  const bool paced = config_.framesPerSecond > 0;
  const auto period = paced ? std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(1.0 / config_.framesPerSecond))
                            : Clock::duration::zero();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const auto now = Clock::now();
    bool emit = false;
    if (pending_frames_ > 0) {
      --pending_frames_;
      emit = true;
    } else if (capturing_ && paced && now >= next_frame_due_) {
      // Adding the period to the due time keeps the average rate steady. With a 40 ms period, a
      // frame due at 100 and sent at 103 makes the next due at 140; if the thread is only back at
      // 190, the next is due at 190 and the missed frames are not made up.
      next_frame_due_ = std::max(next_frame_due_ + period, now);
      emit = true;
    }
    if (!emit) {
      // Sleeps at most 100 ms, or less if a frame is due sooner. An early wake-up does no harm, as
      // the loop decides afresh.
      auto until = now + std::chrono::milliseconds(100);
      if (capturing_ && paced) until = std::min(until, next_frame_due_);
      changed_.wait_until(lock, until);
      continue;
    }
    // Set in the same locked stretch as the decision to emit. A stop command therefore either
    // prevents the frame or sees it in flight and waits for it.
    frame_in_flight_ = true;
    lock.unlock();
    try {
      EmitFrame();
    } catch (const std::exception&) {
      ++send_errors_;  // the frame source or an allocation failed: the frame is lost
    }
    lock.lock();
    frame_in_flight_ = false;
    changed_.notify_all();
  }
}

void SimCamera::EmitFrame() {
  SimFrame frame;
  std::string hostIp = config_.hostIp;
  std::set<int> dropIndexes;
  bool dropAll = false;
  std::function<bool(const SimPacketRef&)> filter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The number is used up even if the whole frame is then dropped, so the host sees a gap.
    frame.number = next_frame_number_++;
    // Wraps after 255. With firstFrameId 1 and a stream that began at number 10, frame 12 gets id
    // 3.
    frame.frameId = static_cast<uint8_t>(config_.firstFrameId + (frame.number - stream_first_number_));
    frame.width = width_;
    frame.height = height_;
    if (hostIp.empty() && last_sender_) hostIp = last_sender_->ip;
    // Entries are sorted by frame and then by index, and -1 stands for the whole frame, so the
    // search starts at {number, -1} and covers just this frame's entries.
    for (auto it = drop_packets_.lower_bound({frame.number, -1});
         it != drop_packets_.end() && it->first == frame.number; ++it) {
      if (it->second < 0) dropAll = true;
      else dropIndexes.insert(it->second);
    }
    filter = drop_filter_;
  }
  frame.timeStamp = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() - start_ms_);

  const uint32_t imageBytes = static_cast<uint32_t>(frame.width) * static_cast<uint32_t>(frame.height);
  // A frame holds two images of one byte per pixel: 640 x 480 gives 307200 bytes each and 614400
  // together.
  const size_t frameBytes = 2 * static_cast<size_t>(imageBytes);
  if (config_.frameSource) {
    frame.bytes = config_.frameSource(frame.number, frameBytes);
    // The source may return another length; the frame is cut or filled with zeros to fit the
    // datagrams.
    frame.bytes.resize(frameBytes, 0);
  } else {
    // The frame number is part of the seed, so a test can rebuild the expected bytes from the
    // configuration and the number.
    frame.bytes = PatternFrame(frameBytes, config_.patternSeed + frame.number);
  }

  const VideoDatagramBuilder builder(
      MakeStreamOptions(imageBytes, config_.packetSize, config_.trailerType, config_.trailerType));
  const FrameTag tag{.frameId = frame.frameId, .timeStamp = frame.timeStamp};
  frame.datagrams = builder.packetsPerFrame();
  // Drops are settled before anything is sent, so that the recorded frame already has its final
  // count. The filter runs without the lock and is asked only about datagrams that no other rule
  // has dropped.
  std::vector<bool> dropped(static_cast<size_t>(frame.datagrams), false);
  for (int i = 0; i < frame.datagrams; ++i) {
    if (dropAll || dropIndexes.count(i) != 0 || (filter && filter(SimPacketRef{frame.number, frame.frameId, i}))) {
      dropped[static_cast<size_t>(i)] = true;
      ++frame.dropped;
    }
  }
  // The frame is on record before its first datagram leaves: the library may
  // deliver it before the last datagram's send call has even returned here.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    while (frames_.size() > config_.keepFrames) frames_.pop_front();
  }
  // Stop interrupts a frame between two datagrams.
  for (int i = 0; i < frame.datagrams && !stop_; ++i) {
    if (dropped[static_cast<size_t>(i)]) {
      ++video_datagrams_dropped_;
      continue;
    }
    if (!hostIp.empty() && SendDatagram(video_fd_, hostIp, config_.videoPort, builder.Packet(frame.bytes, i, tag)))
      ++video_datagrams_sent_;
    if (config_.packetGapUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(config_.packetGapUs));
  }
  {
    // Counted after the last datagram, whereas the frame's record exists before the first one.
    std::lock_guard<std::mutex> lock(mutex_);
    ++frames_sent_;
  }
  changed_.notify_all();
}

// Only queues the request and returns; the video thread sends the frames. WaitForFramesSent tells
// when they are out.
void SimCamera::SendFrames(int count) {
  if (count <= 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_frames_ += count;
  }
  changed_.notify_all();
}

void SimCamera::DropVideoPacket(uint32_t frameNumber, int packetIndex) {
  // Refused because a negative index would be stored as the mark for a whole frame.
  if (packetIndex < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  drop_packets_.insert({frameNumber, packetIndex});
}

void SimCamera::DropVideoFrame(uint32_t frameNumber) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_packets_.insert({frameNumber, -1});
}

// Called on the video thread, once for each datagram still to be sent; returning true drops it.
void SimCamera::SetVideoDropFilter(std::function<bool(const SimPacketRef&)> filter) {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_filter_ = std::move(filter);
}

// A frame already being prepared works on its own copies and keeps its old drop rules.
void SimCamera::ClearVideoDrops() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_packets_.clear();
  drop_filter_ = nullptr;
}

// ---- observations -------------------------------------------------------------------

std::vector<SimCommand> SimCamera::Commands() const { return commands_.All(); }

size_t SimCamera::CommandCount(uint16_t code) const { return commands_.Count(code); }

bool SimCamera::WaitForCommand(uint16_t code, size_t count, int timeoutMs) const {
  return commands_.WaitFor(code, count, timeoutMs);
}

void SimCamera::SetCommandObserver(std::function<void(const SimCommand&)> observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

bool SimCamera::IsCapturing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capturing_;
}

// Holds at most the latest keepFrames frames, and the newest may still be on its way out.
std::vector<SimFrame> SimCamera::SentFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {frames_.begin(), frames_.end()};
}

uint64_t SimCamera::FramesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_sent_;
}

// The count runs from construction, not from this call, and includes frames whose datagrams were
// dropped.
bool SimCamera::WaitForFramesSent(uint64_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames_sent_ >= count; });
}

std::pair<int, int> SimCamera::ImageSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {width_, height_};
}

}  // namespace Kelvo::sim
