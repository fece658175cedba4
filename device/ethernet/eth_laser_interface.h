// EthLaserInterface: the Ethernet laser device (KELVOAPI_ETH_LASER).
//
// Keeps the Ethernet stereo camera's command framing, send operation, open
// step and message classifier, and changes what the laser device does
// differently:
//  - frames (time-stamp mode 3): in debug mode the two images, then the
//    32800-byte laser block in a fresh datagram; without debug mode the laser
//    block alone; variant 6 sends images only (eth_laser_interface.cpp);
//  - its own acknowledgement table, item maps, control-datagram layout and
//    identity commands (eth_laser_protocol.cpp);
//  - the device sends video datagrams only against credit that the library
//    grants, and resends lost ones on request (eth_laser_pacing.cpp);
//  - a heartbeat probes the idle device, and a stalled stream is probed and
//    restarted by itself (eth_laser_heartbeat.cpp).
//
// Threads:
//  - host threads call the public operations; commands under command_mutex_;
//  - the session's video channel worker runs TriggerSendFrame and
//    TriggerRetransmit (under laser_mutex_, never command_mutex_) and
//    OnCaptureEvent for frames and idle events, which may restart the stream
//    or probe the device; it only ever try-locks command_mutex_, so it never
//    waits for a host command;
//  - the heartbeat thread probes under command_mutex_ while the stream is off.
// Host callbacks are never called with a lock of this object held.
//
// Lock order: command_mutex_ -> laser_mutex_ -> send_mutex_ (the jitter lock
// and the frame-delivery locks of KelvoInterfaceImpl are never held together
// with laser_mutex_). heartbeat_mutex_ guards the heartbeat thread object and
// is taken before command_mutex_, never while the heartbeat thread is waited
// for inside command_mutex_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "device/ethernet/ethernet_interface.h"

namespace Kelvo {

class EthLaserInterface : public EthernetInterface {
 public:
  static constexpr uint16_t COMMAND_WRITE_SERIALID = 13;
  static constexpr uint16_t COMMAND_READ_SERIALID = 14;
  static constexpr uint16_t COMMAND_WRITE_DEVICEID = 19;
  static constexpr uint16_t COMMAND_READ_DEVICEID = 20;
  static constexpr uint16_t COMMAND_REQUEST_FRAMES = 32;
  static constexpr uint16_t COMMAND_RETRANSMIT = 33;
  static constexpr uint16_t COMMAND_LASER_SNAP = 53;
  static constexpr uint16_t COMMAND_LASER_DEBUG_MODE = 54;
  static constexpr uint16_t COMMAND_RESET_LASER = 173;  // the heartbeat and stream-beat probe
  static constexpr uint16_t COMMAND_RAW_200 = 200;

  static constexpr int kLaserBlockBytes = 32800;
  static constexpr int kLaserHalfBlockBytes = 16400;
  static constexpr int kStereoOnlyTailBytes = 16;  // variant 6: bytes after each image
  static constexpr int kPacketBytes = 1280;        // video payload per datagram
  // A laser-only frame travels in exactly this many datagrams.
  static constexpr int kLaserFramePackets = 26;
  static constexpr int kMaxRequestCount = 256;
  static constexpr int kProbeTimeoutMs = 200;
  // Log texts of the retransmission request.
  static constexpr const char* kTextRetransmitUndo = "Internal: TriggerRetransmit Undo";

  // A device object with the given 8-byte id; sends nothing, makes no
  // session, starts no thread.
  explicit EthLaserInterface(const uint8_t* deviceId8);
  // Stops the heartbeat (waking it), stops a running stream (sends
  // COMMAND_STOP_CAPTURE, the last command), then the capture session.
  // Blocks for the stop's acknowledgement (up to 1000 ms) and for a stream
  // restart or probe the video worker is running.
  ~EthLaserInterface() override;

  // --- public operations ------------------------------------------------------
  int EnumDevices(void* list) override;
  // DeviceVersion 5, 6, 7, or 8 to detect it from the device's information
  // block. Blocks for the command exchanges (up to about 2.5 s without an
  // answer). Host thread.
  int InitDevice(int width, int height, int OutputFormat, int DeviceVersion, const char* addr) override;
  int SnapImage(FrameImages* out, int* timestamp, int* frameNumber, int timeoutMs) override;
  int WriteProductID(int type, const uint16_t* data, int len) override;
  int SetShortBayerMode(bool on) override;
  int SetTimeStampMode(bool on) override;
  int SetFrameRequestCounts(int refillCount, int firstCount) override;
  int SetLaserDebugMode(bool on, int bufferCount, int bufferBytes) override;
  int SendCommand200(const uint16_t* data10, char* reply4) override;
  int SetHeartbeat(bool enable, int timeoutMs, int periodMs) override;
  int SetStreamBeat(bool enable, int timeoutMs) override;
  int SetAutoRestart(bool enable, int timeoutMs) override;

  // Reads a control datagram of this device: 'S' 'B', the message type
  // little-endian at 2, the kind big-endian at len - 6. A datagram shorter
  // than its 10-byte trailer is {0, 255}. Runs on: the control channel worker
  // (and tests).
  MsgData ParsePacket(const uint8_t* buf, size_t len) override;

  // Bytes of the frame that are not image data (the laser block, or the
  // variant-6 tails); 0 before the variant is known.
  int GetAuxDataSize();

 protected:
  int GetInputImageSize() override;
  int WaitCommandAck(uint16_t code) override;
  int WaitReadAck(uint16_t code) override;
  int WaitForAck(uint16_t code, int timeoutMs) override;
  int CheckCommandSupported(uint16_t code) override;
  // Under laser_mutex_ for the whole call: on sends COMMAND_START_CAPTURE,
  // registers the frame requests and grants first_request_count_; off clears
  // streaming_ first and sends COMMAND_STOP_CAPTURE. Blocks for the
  // acknowledgement (1000 ms). Host threads, or the video worker (restart).
  int SetStreamState(bool on) override;
  int GetCameraCommand(int CMD, bool read) override;
  int GetSensorCommand(int CMD, bool read) override;
  int UpdateFrameSize(int frameBytes) override;
  int GetOutputFrameSize() override;
  int GetProductIDCommand(int type, bool read) override;
  bool IsQuietCommand(uint16_t code) override;
  // Variants 5 and 7: the images (debug mode) and the laser block; variant 6:
  // the images. ERRCODE_BUFFER_SIZE for a frame whose layout is not the one
  // the device object expects (a frame cut before a debug-mode switch).
  int ProcessFrame(FrameImages* out, VCMFrameBuffer* frame) override;
  int TriggerSnap() override;
  // The Q view of the calibration block in this device's fixed-point layout.
  int QMatToCamParam(const cv::Mat& Q, int* len, uint8_t** block) override;
  int CamParamToQMat(int len, const uint8_t* block, cv::Mat* Q) override;
  // Runs on: the capture thread (video channel worker: frames, with the
  // jitter lock held, and idle events, without it; control worker: device
  // notifications and triggers); STARTED / STOPPED on host threads.
  void OnCaptureEvent(KelvoEvent_t event, bool flag, VCMFrameBuffer* frame) override;
  bool FrameHasImages() override;

  // --- pacing (eth_laser_pacing.cpp) ------------------------------------------
  // Grants frames_per_request_ more datagrams while the stream runs.
  // Runs on: the video channel worker; takes laser_mutex_.
  void TriggerSendFrame();
  // Asks the device to resend `count` datagrams from `firstPacket` of the
  // frame labelled `label`, while the stream runs and count is below 256.
  // Runs on: the video channel worker; takes laser_mutex_.
  void TriggerRetransmit(int label, int firstPacket, int count);
  // COMMAND_REQUEST_FRAMES with `count` datagrams, no acknowledgement wait.
  int SendFrameRequest(int count);

  // --- heartbeat (eth_laser_heartbeat.cpp) -------------------------------------
  // Stores the settings; starts the thread when the device is open and no
  // enabled thread runs (joining one that ended). Always 0.
  int StartHeartbeatThread(bool enable, int timeoutMs, int periodMs);
  // Body of heartbeat_thread_.
  void HeartbeatThread();
  // Ends the heartbeat thread now (its sleep is cut short, no further probe)
  // and joins it; returns whether the heartbeat was enabled. Host thread;
  // never called with command_mutex_ held.
  bool StopHeartbeatThread();
  // The idle-event part of OnCaptureEvent: the automatic restart and the
  // stream beat. Runs on: the video channel worker.
  void OnStreamIdle(uint64_t key, const HostCallback& host);
  // One probe: COMMAND_RESET_LASER and its acknowledgement within 200 ms
  // (0, ERRCODE_NO_ACK, ERRCODE_DEVICE_BUSY). Callers hold command_mutex_.
  int Probe();

  // --- identity (eth_laser_protocol.cpp) ----------------------------------------
  // Writes the new 8-byte device id (len must be 8) and re-keys the session;
  // the old id is restored in the session when the device does not
  // acknowledge. Takes command_mutex_.
  int WriteDeviceID(const uint16_t* id8, int len);

  // Wall-clock-free time of the last frame, stream start or stop, answered
  // probe or restart: osal_Time_NowMs.
  static int64_t NowMs();

  int32_t page_size_ = 4096;                     // flash page bytes of the page-data commands
  std::atomic<int32_t> frames_per_request_{26};  // credit of each refill request, 1..256
  std::atomic<int32_t> first_request_count_{52};  // credit granted at a stream start, 1..256
  // Serialises stream start and stop with the video worker's frame and
  // retransmission requests.
  std::mutex laser_mutex_;
  std::atomic<bool> heartbeat_enabled_{false};     // the heartbeat thread keeps running
  std::atomic<int32_t> heartbeat_timeout_ms_{5000};
  std::atomic<int32_t> heartbeat_period_ms_{2000};  // at least 1
  std::thread heartbeat_thread_;                   // under heartbeat_mutex_
  std::atomic<bool> stream_beat_enabled_{false};
  std::atomic<int64_t> last_event_time_ms_{0};     // NowMs()
  std::atomic<int32_t> stream_beat_timeout_ms_{2000};
  std::atomic<bool> restarting_{false};            // an automatic restart is running
  std::atomic<bool> auto_restart_enabled_{false};
  std::atomic<int32_t> auto_restart_timeout_ms_{1000};
  std::vector<DeviceEthernetInfo_t> devices_;      // found by the last discovery

  // Guards heartbeat_thread_ (start and join).
  std::mutex heartbeat_mutex_;
  // Wakes the heartbeat's sleep when it must end at once.
  std::mutex heartbeat_wake_mutex_;
  std::condition_variable heartbeat_wake_;
  std::atomic<bool> heartbeat_stop_{false};  // end the heartbeat now (guarded for the wait by heartbeat_wake_mutex_)
  // Set when the object is being deleted: no restart, probe or request starts
  // any more.
  std::atomic<bool> closing_{false};

 private:
  // InitDevice's steps after the version check, with command_mutex_ held.
  int InitDeviceLocked(int width, int height, int OutputFormat, int DeviceVersion, const char* addr);
  // A second InitDevice: stops the stream and the old session's workers and
  // lets the old session go, outside command_mutex_ (its stop event reaches
  // the host's callback).
  void ReleaseSession();
  // Image bytes of one raw frame at the region size: 2 x W x H.
  size_t RawImageBytes() const;
};

}  // namespace Kelvo
