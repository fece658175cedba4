// Test doubles for the register and bulk-transfer operations:
//
// CommandTestKind: TestKind with item translations, bulk packet geometry, a
// stream switch that sends start / stop commands like a real kind, and
// records of the pauses it was asked to sleep (never slept) and of the frame
// sizes pushed after a region change.
//
// SimDevice: the device behind a FakeCaptureSession. It parses every packet it
// gets, acknowledges commands (except the codes it is told to keep silent
// on), keeps written payloads and bulk transfers, and answers read requests
// with what was written (or with a scripted reply). It can fail chosen raw
// packet sends, as a transport would.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/command_packet.h"
#include "tests/device/test_kind.h"
#include "tests/sim/fake_capture_session.h"
#include "utility/byte_order.h"

namespace Kelvo {

class CommandTestKind : public TestKind {
 public:
  static constexpr uint16_t kStartCode = 18;
  static constexpr uint16_t kStopCode = 17;
  // Camera items: 3 and 7 (write / read codes below); every other item none.
  static constexpr uint16_t kItem3Write = 64, kItem3Read = 65;
  static constexpr uint16_t kItem7Write = 70, kItem7Read = 71;
  // Sensor items: 0 (write code 0, read 92) and 2 (90 / 91); others none.
  static constexpr uint16_t kSensor2Write = 90, kSensor2Read = 91, kSensor0Read = 92;

  explicit CommandTestKind(int deviceVersion = 1, int packetSize = 256, int downSpeedMs = 15)
      : TestKind(deviceVersion) {
    packet_size_ = packetSize;
    down_speed_ = downSpeedMs;
    SetSleepForTesting([this](int ms) {
      std::lock_guard<std::mutex> lock(records_mutex_);
      sleeps_.push_back(ms);
    });
  }

  std::vector<int> Sleeps() const {
    std::lock_guard<std::mutex> lock(records_mutex_);
    return sleeps_;
  }
  std::vector<int> FrameSizeUpdates() const {
    std::lock_guard<std::mutex> lock(records_mutex_);
    return frame_size_updates_;
  }

 protected:
  int SetStreamState(bool on) override {
    TestKind::SetStreamState(on);  // records the call
    const int result = SendCommand(on ? kStartCode : kStopCode, 0, nullptr, 0);
    streaming_ = on && result == 0;
    return result;
  }
  int GetCameraCommand(int CMD, bool read) override {
    if (CMD == 3) return read ? kItem3Read : kItem3Write;
    if (CMD == 7) return read ? kItem7Read : kItem7Write;
    return 0;
  }
  int GetSensorCommand(int CMD, bool read) override {
    if (CMD == 0) return read ? kSensor0Read : 0;
    if (CMD == 2) return read ? kSensor2Read : kSensor2Write;
    return -1;
  }
  int GetInputImageSize() override { return roi_left_.width * roi_left_.height * 2; }
  int UpdateFrameSize(int frameBytes) override {
    std::lock_guard<std::mutex> lock(records_mutex_);
    frame_size_updates_.push_back(frameBytes);
    return 0;
  }

 private:
  mutable std::mutex records_mutex_;  // guards the records below
  std::vector<int> sleeps_;
  std::vector<int> frame_size_updates_;
};

class SimDevice {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr int kSendError = ERRCODE_SEND_ERROR - 1;

  // bulkCodes: request codes whose parameter announces that many raw packets
  // (when the request carries no payload). readSources: read code -> the write
  // code whose last data it serves.
  SimDevice(FakeCaptureSession* session, std::set<uint16_t> bulkCodes, std::map<uint16_t, uint16_t> readSources)
      : bulk_codes_(std::move(bulkCodes)), read_sources_(std::move(readSources)) {
    session->SetSendHook([this](FakeCaptureSession& s, const Bytes& packet) { OnPacket(s, packet); });
  }

  // --- scripting ----------------------------------------------------------------
  void Silence(uint16_t code, bool on = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) silent_.insert(code); else silent_.erase(code);
  }
  // No acknowledgement once the packets of a transfer under `code` are in.
  void SilenceFinal(uint16_t code, bool on = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (on) silent_final_.insert(code); else silent_final_.erase(code);
  }
  // Raw packet send attempts (counted from 0 over the device's life) that fail.
  void FailRawAttempts(std::set<int> attempts) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_attempts_ = std::move(attempts);
  }
  // The data reply to a read request `code` (with an acknowledgement before
  // and after it).
  void SetReply(uint16_t code, Bytes reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_[code] = std::move(reply);
  }
  // Forgets a transfer in progress, as a device does when its packets stop.
  void AbandonTransfer() {
    std::lock_guard<std::mutex> lock(mutex_);
    expecting_ = 0;
  }

  // --- records --------------------------------------------------------------------
  Bytes Stored(uint16_t writeCode) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = store_.find(writeCode);
    return it == store_.end() ? Bytes{} : it->second;
  }
  // Codes of the command packets taken, in order.
  std::vector<uint16_t> Codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }
  // Command packets taken, in order.
  std::vector<Bytes> Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  // Raw packets taken (failed sends excluded), in order.
  std::vector<Bytes> RawPackets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
  }
  int RawAttempts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_attempts_;
  }

 private:
  static Bytes Ack(uint16_t code) { return {static_cast<uint8_t>(code), 0x00}; }
  static bool IsSnap(const Bytes& p) {
    return p.size() == CommandPacket::kHeaderBytes && LoadLe16(p.data() + CommandPacket::kCodeOffset) == 31;
  }

  // Runs on: the thread that sent the packet (the test's), mutex_ not held.
  void OnPacket(FakeCaptureSession& s, const Bytes& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool failed = next_fails_;
    if (IsSnap(packet)) {
      // The software trigger may come from another sender in the middle of a
      // transfer; it is never part of one.
      if (!failed) codes_.push_back(31);
    } else if (expecting_ > 0) {
      ++raw_attempts_;
      if (!failed) {
        raw_.push_back(packet);
        transfer_.insert(transfer_.end(), packet.begin(), packet.end());
        if (--expecting_ == 0) FinishTransfer(s);
      }
    } else if (!failed) {
      OnCommand(s, packet);
    }
    // The fake returns the result set now for the next send.
    next_fails_ = expecting_ > 0 && fail_attempts_.count(raw_attempts_) != 0;
    s.SetSendResult(next_fails_ ? kSendError : 0);
  }

  void FinishTransfer(FakeCaptureSession& s) {
    store_[transfer_code_] = transfer_;
    if (!silent_.count(transfer_code_) && !silent_final_.count(transfer_code_)) s.QueueAck(Ack(transfer_code_));
  }

  void OnCommand(FakeCaptureSession& s, const Bytes& packet) {
    if (packet.size() < CommandPacket::kHeaderBytes) return;
    const uint16_t code = LoadLe16(packet.data() + CommandPacket::kCodeOffset);
    const uint16_t words = LoadLe16(packet.data() + CommandPacket::kLengthOffset);
    const uint16_t param = LoadLe16(packet.data() + CommandPacket::kParamOffset);
    const Bytes payload(packet.begin() + CommandPacket::kPayloadOffset, packet.end());
    codes_.push_back(code);
    commands_.push_back(packet);
    const bool ack = silent_.count(code) == 0;

    if (bulk_codes_.count(code) && payload.empty()) {
      if (ack) s.QueueAck(Ack(code));
      transfer_code_ = code;
      transfer_.clear();
      expecting_ = param;
      if (param == 0) FinishTransfer(s);
      return;
    }
    auto reply = replies_.find(code);
    auto source = read_sources_.find(code);
    if (reply != replies_.end() || source != read_sources_.end()) {
      Bytes data;
      if (reply != replies_.end()) {
        data = reply->second;
      } else {
        data.assign(static_cast<size_t>(words) * 2, 0);
        const Bytes& stored = store_[source->second];
        std::copy(stored.begin(), stored.begin() + std::min(stored.size(), data.size()), data.begin());
      }
      if (ack) s.QueueAck(Ack(code));
      s.QueueData(std::move(data));
      if (ack) s.QueueAck(Ack(code));
      return;
    }
    if (!payload.empty()) store_[code] = payload;
    if (ack) s.QueueAck(Ack(code));
  }

  mutable std::mutex mutex_;  // guards everything below; taken before the fake's own lock
  const std::set<uint16_t> bulk_codes_;
  const std::map<uint16_t, uint16_t> read_sources_;
  std::set<uint16_t> silent_;
  std::set<uint16_t> silent_final_;
  std::set<int> fail_attempts_;
  std::map<uint16_t, Bytes> replies_;
  std::map<uint16_t, Bytes> store_;
  std::vector<uint16_t> codes_;
  std::vector<Bytes> commands_;
  std::vector<Bytes> raw_;
  Bytes transfer_;
  uint16_t transfer_code_ = 0;
  int expecting_ = 0;
  int raw_attempts_ = 0;
  bool next_fails_ = false;
};

}  // namespace Kelvo
