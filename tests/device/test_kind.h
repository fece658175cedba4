// TestKind: the smallest device kind over KelvoInterfaceImpl, for tests of the
// device object's common parts. Its transport is a FakeCaptureSession; its
// acknowledgement rules are those of a typical kind: 2-byte acknowledgements,
// no wait after 31 and 144, 1000 ms after a command, 500 ms after a data
// reply. Commands listed in `refused` are refused with ERRCODE_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "api/kelvo_errors.h"
#include "device/kelvo_interface_impl.h"
#include "tests/sim/fake_capture_session.h"

namespace Kelvo {

class TestKind : public KelvoInterfaceImpl {
 public:
  static constexpr uint8_t kHostId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};
  static constexpr int kCommandAckTimeoutMs = 1000;
  static constexpr int kReadAckTimeoutMs = 500;
  static constexpr size_t kAckBytes = 2;

  explicit TestKind(int deviceVersion = 0, const uint8_t* deviceId8 = kHostId)
      : KelvoInterfaceImpl(deviceId8, deviceVersion) {}
  ~TestKind() override { StopCaptureSession(); }

  // Gives the object a fake session it owns; returns it (valid while the
  // object lives).
  FakeCaptureSession* AttachSession() {
    auto* session = new FakeCaptureSession();
    capture_session_.reset(session);
    device_ready_ = true;
    return session;
  }

  // Framed flags of every SendData, in order.
  std::vector<bool> FramedFlags() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framed_;
  }
  // Arguments of every SetStreamState, in order.
  std::vector<bool> StreamCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stream_calls_;
  }

  std::set<uint16_t> refused;  // set before use; read by CheckCommandSupported

  int InitDevice(int, int, int, int, const char*) override { return ERRCODE_NOT_SUPPORTED; }

  using KelvoInterfaceImpl::AwaitAck;
  using KelvoInterfaceImpl::BuildCommandPacket;
  using KelvoInterfaceImpl::CheckDeviceReady;
  using KelvoInterfaceImpl::GetOutputFrameSize;
  using KelvoInterfaceImpl::GetProductIDCommand;
  using KelvoInterfaceImpl::IsQuietCommand;
  using KelvoInterfaceImpl::PauseStream;
  using KelvoInterfaceImpl::ReadReply;
  using KelvoInterfaceImpl::ResumeStream;
  using KelvoInterfaceImpl::SendCommand;
  using KelvoInterfaceImpl::StartCaptureSession;
  using KelvoInterfaceImpl::StopCaptureSession;
  using KelvoInterfaceImpl::TriggerSnap;

  using KelvoInterfaceImpl::capture_session_;
  using KelvoInterfaceImpl::device_id_;
  using KelvoInterfaceImpl::device_ready_;
  using KelvoInterfaceImpl::image_height_;
  using KelvoInterfaceImpl::image_width_;
  using KelvoInterfaceImpl::output_channels_;
  using KelvoInterfaceImpl::roi_left_;
  using KelvoInterfaceImpl::roi_mode_;
  using KelvoInterfaceImpl::roi_right_;
  using KelvoInterfaceImpl::streaming_;

 protected:
  int OpenDevice(const char*) override { return 0; }
  int SendData(const void* data, int len, bool framed) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      framed_.push_back(framed);
    }
    if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
    return capture_session_->SendData(data, static_cast<size_t>(len));
  }
  int GetInputImageSize() override { return 0; }
  int WaitCommandAck(uint16_t code) override {
    if (code == kCommandSnap || code == 144) return 0;
    return WaitForAck(code, kCommandAckTimeoutMs);
  }
  int WaitReadAck(uint16_t code) override { return WaitForAck(code, kReadAckTimeoutMs); }
  int WaitForAck(uint16_t code, int timeoutMs) override {
    return AwaitAck(code, timeoutMs, kAckBytes, "Internal: Ack (Error Match) : ");
  }
  int PrepareSnap() override { return 0; }
  int CheckCommandSupported(uint16_t code) override { return refused.count(code) ? ERRCODE_NOT_SUPPORTED : 0; }
  int SetStreamState(bool on) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stream_calls_.push_back(on);
    }
    streaming_ = on;
    return 0;
  }
  int GetCameraCommand(int, bool) override { return 0; }
  int GetSensorCommand(int, bool) override { return -1; }
  int UpdateFrameSize(int) override { return 0; }

 private:
  mutable std::mutex mutex_;  // guards the two records
  std::vector<bool> framed_;
  std::vector<bool> stream_calls_;
};

}  // namespace Kelvo
