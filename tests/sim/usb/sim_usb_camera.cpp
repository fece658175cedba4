/*
 * Plays the camera's end of the USB protocol on a SimUsbDevice. OnOut receives each host packet,
 * undoes the word doubling, and either adds it to the bulk transfer in progress or parses it as a
 * command; the answers are queued on endpoint 0x81 once the lock is dropped. Frames go the other
 * way: the device pulls them from NextFrame for endpoint 0x86. mutex_ guards the state both paths
 * share, and methods ending in Locked, like AnswerFor and ReadShapeFor, expect the caller to hold
 * it.
 */
#include "tests/sim/usb/sim_usb_camera.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "utility/byte_order.h"

namespace kelvo_test {

namespace {

using Kelvo::sim::SimCommand;

constexpr uint8_t kControlIn = 0x81;
constexpr uint8_t kStreamIn = 0x86;
constexpr size_t kProductBlockBytes = 32;
// Position of the sensor type byte in the reply to code 14 of a camera without a laser.
constexpr size_t kSensorTypeOffset = 17;
constexpr size_t kPageReadPieceBytes = 1024;
constexpr int kLaserHalfBlockBytes = 16384;

// Sensor reads state no length: the device answers 36 bytes.
bool IsSensorReadCode(uint16_t code) {
  static const std::set<uint16_t> kCodes = {69, 127, 129, 131, 133, 137, 141, 149, 159};
  return kCodes.count(code) != 0;
}

// Bytes with each 16-bit word sent twice, back to the host's bytes; nothing
// when the copies differ or the length is not whole slots.
std::optional<std::vector<uint8_t>> Undouble(const std::vector<uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out(bytes.size() / 2);
  for (size_t i = 0; i < bytes.size() / 4; ++i) {
    // The bytes 12 34 12 34 give 12 34; a single differing copy rejects the whole packet, not just
    // its slot.
    if (bytes[4 * i] != bytes[4 * i + 2] || bytes[4 * i + 1] != bytes[4 * i + 3]) return std::nullopt;
    out[2 * i] = bytes[4 * i];
    out[2 * i + 1] = bytes[4 * i + 1];
  }
  return out;
}

// The payload as the host passed it: the words of these codes travel swapped.
std::vector<uint8_t> HostData(uint16_t code, const std::vector<uint8_t>& payload) {
  switch (code) {
    case 5: case 6: case 9: case 10: case 11: case 12: case 15: case 16:
      return Kelvo::sim::SwapWords(payload);
    default:
      return payload;
  }
}

// Cuts or zero-pads to exactly size bytes.
std::vector<uint8_t> Sized(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

}  // namespace

// Appends the data messages and then the closing acknowledgement to out, bent according to shape.
// Shapes that break out of the switch get the normal data and closing below it; those that return
// send no closing.
void AppendShapedAnswer(SimReadShape shape, std::vector<std::vector<uint8_t>> data, const std::vector<uint8_t>& closing,
                        std::vector<std::vector<uint8_t>>* out) {
  switch (shape) {
    case SimReadShape::kWhole:
      break;
    case SimReadShape::kShort:
      // Drops the last 16-bit word; a last message under two bytes becomes empty.
      if (!data.empty()) data.back().resize(data.back().size() >= 2 ? data.back().size() - 2 : 0);
      break;
    case SimReadShape::kLong:
      if (data.empty()) data.emplace_back();
      data.back().insert(data.back().end(), {0xA5, 0xA5});
      break;
    case SimReadShape::kClosedEarly: {
      size_t total = 0;
      for (const auto& message : data) total += message.size();
      // Sends the first half of the bytes, keeping message borders: messages of 1024 and 512 bytes
      // total 1536, so 768 bytes of the first go out and the second is dropped.
      size_t keep = total / 2;
      for (const auto& message : data) {
        if (keep == 0) break;
        const size_t n = std::min(keep, message.size());
        out->emplace_back(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(n));
        keep -= n;
      }
      return;
    }
    case SimReadShape::kDoubled:
      // Copies here, because the common code after the switch moves the originals out as the
      // second round.
      for (const auto& message : data) out->push_back(message);
      out->push_back(closing);
      break;
    case SimReadShape::kLost:
    // These two differ in the callers: kUnanswered makes them return before acknowledging the
    // request, while kLost leaves that acknowledgement in place and loses only what follows.
    case SimReadShape::kUnanswered:
      return;
  }
  for (auto& message : data) out->push_back(std::move(message));
  out->push_back(closing);
}

SimUsbCamera::SimUsbCamera(std::shared_ptr<SimUsbDevice> device, SimUsbCameraConfig config)
    : device_(std::move(device)), config_(std::move(config)), debug_(config_.laser && config_.debugMode != 0) {
  // Both callbacks capture this, which is why the destructor must take them off the device: the
  // device is shared and may outlive this object.
  device_->SetOutHandler([this](SimUsbDevice&, uint8_t, const std::vector<uint8_t>& bytes) { OnOut(bytes); });
  device_->SetInSource(kStreamIn, [this] { return NextFrame(); });
}

SimUsbCamera::~SimUsbCamera() {
  device_->SetOutHandler(nullptr);
  device_->SetInSource(kStreamIn, nullptr);
}

// --- settings and records ----------------------------------------------------------

void SimUsbCamera::SetAnswer(uint16_t code, SimUsbAnswer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[code] = answer;
}

void SimUsbCamera::SetData(uint16_t code, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored under the write code, so a read code and its write code share one entry.
  // ReadAnswerLocked maps the code in the same way.
  stored_[Kelvo::sim::WriteCodeFor(code).value_or(code)] = std::move(bytes);
}

std::optional<std::vector<uint8_t>> SimUsbCamera::Data(uint16_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes the code as given, without mapping: bytes set through a read code are found under its
  // write code.
  auto it = stored_.find(code);
  if (it == stored_.end()) return std::nullopt;
  return it->second;
}

std::vector<uint8_t> SimUsbCamera::Page(uint32_t index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pages_.find(index);
  return it == pages_.end() ? std::vector<uint8_t>(kPageBytes, 0) : it->second;
}

void SimUsbCamera::SetPage(uint32_t index, std::vector<uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  pages_[index] = Sized(std::move(bytes), kPageBytes);
}

std::vector<SimCommand> SimUsbCamera::Commands() const { return commands_.All(); }

size_t SimUsbCamera::CommandCount(uint16_t code) const { return commands_.Count(code); }

bool SimUsbCamera::WaitForCommand(uint16_t code, size_t count, int timeoutMs) const {
  return commands_.WaitFor(code, count, timeoutMs);
}

uint64_t SimUsbCamera::Ignored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ignored_;
}

std::vector<std::vector<uint8_t>> SimUsbCamera::RawPackets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Holds only packets of bulk transfers, after the doubling is undone.
  return raw_packets_;
}

bool SimUsbCamera::IsCapturing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capturing_;
}

bool SimUsbCamera::DebugMode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return debug_;
}

int SimUsbCamera::ImageBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ImageBytesLocked();
}

uint32_t SimUsbCamera::FramesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_sent_;
}

bool SimUsbCamera::WaitForFramesSent(uint32_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // NextFrame signals changed_ for each frame; the result is false if the count isn't reached in
  // time.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames_sent_ >= count; });
}

std::vector<uint8_t> SimUsbCamera::InfoBlock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return InfoBlockLocked();
}

// --- the device's side ---------------------------------------------------------------

int SimUsbCamera::ImageBytesLocked() const {
  const int pixels = config_.width * config_.height;
  // For 640 by 480, 307200 pixels: sensor type 'M' takes 307200 bytes and other types 614400. A
  // laser device whose hardwareVersion has 1 as its top hex digit also takes 614400; other laser
  // devices take 16384, or 323584 in debug mode.
  if (!config_.laser) return config_.sensorType == 'M' ? pixels : 2 * pixels;
  if ((config_.hardwareVersion >> 12) == 1) return 2 * pixels;
  return debug_ ? pixels + kLaserHalfBlockBytes : kLaserHalfBlockBytes;
}

std::vector<uint8_t> SimUsbCamera::InfoBlockLocked() const {
  std::vector<uint8_t> block(Kelvo::sim::kInfoBlockBytes, 0);
  const uint16_t words[] = {
      static_cast<uint16_t>(config_.leftX),  static_cast<uint16_t>(config_.leftX + config_.width),
      static_cast<uint16_t>(config_.leftY),  static_cast<uint16_t>(config_.leftY + config_.height),
      static_cast<uint16_t>(config_.rightX), static_cast<uint16_t>(config_.rightX + config_.width),
      static_cast<uint16_t>(config_.rightY), static_cast<uint16_t>(config_.rightY + config_.height),
  };
  // The eight words fill bytes 20 to 35 as start and end pairs: leftX 100 with width 640 puts 100
  // at byte 20 and 740 at byte 22.
  for (size_t i = 0; i < std::size(words); ++i) Kelvo::StoreLe16(block.data() + 20 + 2 * i, words[i]);
  Kelvo::StoreLe16(block.data() + 40, debug_ ? 1 : 0);
  Kelvo::StoreLe16(block.data() + 42, config_.infoWordA);
  Kelvo::StoreLe16(block.data() + 44, config_.infoWordB);
  Kelvo::StoreLe16(block.data() + 48, config_.hardwareVersion);
  // Runs last, so it can override any field. mutex_ is held, so the callback must not call methods
  // of this camera that lock it.
  if (config_.editInfoBlock) config_.editInfoBlock(block);
  return block;
}

SimUsbDevice::Message SimUsbCamera::NextFrame() {
  // Runs with the device's lock held: only this object's state is touched.
  std::lock_guard<std::mutex> lock(mutex_);
  // While capturing, each call yields a frame and pending snaps are left alone. Otherwise each
  // frame uses up one snap: two pending snaps give two frames, then null.
  if (!capturing_ && pending_snaps_ == 0) return nullptr;
  if (!capturing_) --pending_snaps_;
  ++frames_sent_;
  changed_.notify_all();
  // The counter was raised first, so the first frame carries number 1. Its size follows the debug
  // mode in force now.
  return std::make_shared<const std::vector<uint8_t>>(MakeUsbFrame(ImageBytesLocked(), frames_sent_));
}

std::vector<uint8_t> SimUsbCamera::Ack(uint16_t code) const {
  // Only the low byte of the code is sent: 172 gives 0xAC, and under kWrongCode the callers pass
  // 173, giving 0xAD.
  return {static_cast<uint8_t>(code), kAckMark, 0, 0, 0, 0, 0, 0};
}

// Tells whether a request is acknowledged when it arrives. The acknowledgement that ends a bulk
// transfer or a read doesn't depend on this.
bool SimUsbCamera::AwaitsAck(uint16_t code) const {
  switch (code) {
    case 5: case 6: case 31:
      return false;
    case 53: case 174: case 196:
      return !config_.laser;
    default:
      return true;
  }
}

void SimUsbCamera::SetReadShape(uint16_t code, SimReadShape shape) {
  std::lock_guard<std::mutex> lock(mutex_);
  read_shapes_[code] = shape;
}

SimReadShape SimUsbCamera::ReadShapeFor(uint16_t code) const {
  auto it = read_shapes_.find(code);
  return it == read_shapes_.end() ? SimReadShape::kWhole : it->second;
}

SimUsbAnswer SimUsbCamera::AnswerFor(uint16_t code) const {
  auto it = answers_.find(code);
  return it == answers_.end() ? SimUsbAnswer::kAck : it->second;
}

void SimUsbCamera::OnOut(const std::vector<uint8_t>& bytes) {
  // Collected under the lock and queued after it. NextFrame takes mutex_ while the device's lock
  // is held, so calling the device with mutex_ held could take the two locks in opposite orders
  // and deadlock.
  Answers answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<std::vector<uint8_t>> host = Undouble(bytes);
    if (!host) {
      ++ignored_;
      return;
    }
    // Until the expected number of packets has come, each one that undoubles is taken as data,
    // even if it would parse as a command.
    if (bulk_) {
      Bulk& bulk = *bulk_;
      raw_packets_.push_back(*host);
      bulk.bytes.insert(bulk.bytes.end(), host->begin(), host->end());
      if (++bulk.received == bulk.expected) {
        if (bulk.code == 196) {
          // Splits the bytes into consecutive pages from param on: one and a half pages written at
          // param 10 fill page 10 and half of page 11, whose rest becomes zeros.
          for (size_t i = 0; i * kPageBytes < bulk.bytes.size(); ++i) {
            const auto first = bulk.bytes.begin() + static_cast<std::ptrdiff_t>(i * kPageBytes);
            const auto last = bulk.bytes.begin() +
                              static_cast<std::ptrdiff_t>(std::min(bulk.bytes.size(), (i + 1) * kPageBytes));
            pages_[bulk.param + static_cast<uint32_t>(i)] = Sized(std::vector<uint8_t>(first, last), kPageBytes);
          }
        } else {
          stored_[bulk.code] = bulk.bytes;
        }
        const SimUsbAnswer answer = AnswerFor(bulk.code);
        // kRequestAckedTwice gets no final acknowledgement, since the second one was already due
        // at the request.
        if (answer != SimUsbAnswer::kSilent && answer != SimUsbAnswer::kRequestAckedTwice) {
          answers.push_back(Ack(answer == SimUsbAnswer::kWrongCode ? bulk.code + 1 : bulk.code));
        }
        bulk_.reset();
      }
    } else {
      std::optional<SimCommand> command = Kelvo::sim::ParseCommandPacket(host->data(), host->size());
      if (!command) {
        ++ignored_;
        return;
      }
      // data holds the words in host order while payload stays as it travelled. Below, counts and
      // lengths are read from payload, stored content and the debug flag from data.
      command->data = HostData(command->code, command->payload);
      commands_.Add(*command);
      answers = HandleCommandLocked(*command);
    }
  }
  for (auto& answer : answers) device_->QueueIn(kControlIn, std::move(answer));
}

// Sorts a command by the first test that fits: bulk request, laser page read, read with a reply,
// then plain command or write. The order matters, as a code 196 or 197 that fails its laser or
// payload test falls through to the later cases.
SimUsbCamera::Answers SimUsbCamera::HandleCommandLocked(const SimCommand& command) {
  const uint16_t code = command.code;
  const SimUsbAnswer answer = AnswerFor(code);
  const bool hasPayload = !command.payload.empty();
  Answers answers;
  auto ack = [&] {
    if (answer == SimUsbAnswer::kSilent) return;
    answers.push_back(Ack(answer == SimUsbAnswer::kWrongCode ? code + 1 : code));
  };

  // Bulk requests: the packets follow, then the final acknowledgement.
  const bool mapRequest = code == 5 || code == 6 || code == 184 || code == 185;
  const bool pageWrite = code == 196 && config_.laser && command.payload.size() >= 2;
  // With no payload and no length, a param above 0 announces that many packets: code 18 with param
  // 0 is a plain command, but with param 3 it opens a three-packet transfer. Sensor reads are
  // excluded because they too carry no length.
  const bool flashRequest = !hasPayload && command.lengthWords == 0 && command.param > 0 && !IsSensorReadCode(code);
  if (mapRequest || pageWrite || flashRequest) {
    Bulk bulk;
    bulk.code = code;
    bulk.param = command.param;
    // A count of packets, not bytes; a page write needs param for its first page, so its count is
    // in the first payload word.
    bulk.expected = pageWrite ? Kelvo::LoadLe16(command.payload.data()) : command.param;
    if (AwaitsAck(code)) ack();
    if (AwaitsAck(code) && answer == SimUsbAnswer::kRequestAckedTwice) ack();
    // Unlike kRequestAckedTwice, this keeps the final acknowledgement, so an acknowledged code
    // gets three in all.
    if (answer == SimUsbAnswer::kRequestAckRepeated) ack();
    // A count of zero opens no transfer; otherwise the next command would be swallowed as data.
    if (bulk.expected > 0) bulk_ = std::move(bulk);
    return answers;
  }

  if (code == 197 && config_.laser && command.payload.size() >= 4) {
    if (ReadShapeFor(code) == SimReadShape::kUnanswered) return answers;
    ack();
    if (answer == SimUsbAnswer::kSilent) return answers;
    // The payload gives the length in bytes and param the first page.
    const uint32_t bytes = Kelvo::LoadLe32(command.payload.data());
    std::vector<uint8_t> data;
    for (uint32_t i = 0; i * kPageBytes < bytes; ++i) {
      std::vector<uint8_t> page = pages_.count(command.param + i) ? pages_[command.param + i]
                                                                    : std::vector<uint8_t>(kPageBytes, 0);
      data.insert(data.end(), page.begin(), page.end());
    }
    // Trims the whole pages gathered above to the length asked for.
    data.resize(bytes);
    Answers pieces;
    // A read of 2500 bytes goes out as messages of 1024, 1024 and 452 bytes.
    for (size_t at = 0; at < data.size(); at += kPageReadPieceBytes) {
      pieces.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                          data.begin() + static_cast<std::ptrdiff_t>(std::min(data.size(), at + kPageReadPieceBytes)));
    }
    AppendShapedAnswer(ReadShapeFor(code), std::move(pieces), Ack(answer == SimUsbAnswer::kWrongCode ? code + 1 : code),
                       &answers);
    return answers;
  }

  if (!hasPayload && (command.lengthWords > 0 || IsSensorReadCode(code))) {
    // lengthWords counts 16-bit words, so 16 asks for 32 bytes.
    const size_t bytes = command.lengthWords > 0 ? 2u * command.lengthWords : kSensorReplyBytes;
    return ReadAnswerLocked(command, bytes);
  }

  // Plain commands and writes.
  switch (code) {
    case 17:
      // Pending snaps survive a stop and are still sent by NextFrame.
      capturing_ = false;
      break;
    case 18:
      capturing_ = true;
      break;
    case 31:
      // This code is not acknowledged; the frame is its only visible result.
      if (!config_.laser) ++pending_snaps_;
      break;
    case 53:
      if (config_.laser) ++pending_snaps_;
      break;
    case 54:
      // Changes the size of later frames on laser devices whose frame size depends on debug mode,
      // and the flag in the info block.
      if (config_.laser && command.data.size() >= 2) debug_ = Kelvo::LoadLe16(command.data.data()) != 0;
      break;
    default:
      break;
  }
  // What is written here is what a later read of the matching code returns.
  if (hasPayload) stored_[code] = command.data;
  changed_.notify_all();
  if (AwaitsAck(code)) ack();
  return answers;
}

SimUsbCamera::Answers SimUsbCamera::ReadAnswerLocked(const SimCommand& command, size_t bytes) {
  const uint16_t code = command.code;
  const SimUsbAnswer answer = AnswerFor(code);
  Answers answers;
  if (answer == SimUsbAnswer::kSilent || ReadShapeFor(code) == SimReadShape::kUnanswered) return answers;
  // Used twice: a normal read answers with acknowledgement, data, acknowledgement. Codes that
  // AwaitsAck turns down start with the data.
  const std::vector<uint8_t> ack = Ack(answer == SimUsbAnswer::kWrongCode ? code + 1 : code);
  std::vector<uint8_t> data;
  auto stored = stored_.find(Kelvo::sim::WriteCodeFor(code).value_or(code));
  // Stored bytes win over the built-in replies, so a test can replace even the info block. A code
  // with neither answers zeros.
  if (stored != stored_.end()) {
    data = stored->second;
  } else if (code == 172) {
    data = InfoBlockLocked();
  } else if (code == 14 && config_.laser) {
    data.assign(config_.serialId.begin(), config_.serialId.end());
  } else if (code == 14) {
    data.assign(kProductBlockBytes, 0);
    data[kSensorTypeOffset] = static_cast<uint8_t>(config_.sensorType);
  }
  if (AwaitsAck(code)) answers.push_back(ack);
  // The reply has exactly the length asked for: code 14 with 16 words includes the sensor type at
  // byte 17, while 8 words end before it.
  AppendShapedAnswer(ReadShapeFor(code), {Sized(std::move(data), bytes)}, ack, &answers);
  return answers;
}

}  // namespace kelvo_test
