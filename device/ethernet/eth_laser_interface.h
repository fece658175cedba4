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
//    restarted by itself (eth_laser_heartbeat.cpp);
//  - before it is opened, the object can find the devices on every network
//    of the PC; once open, it writes and reads flash pages
//    (eth_laser_discovery.cpp).
//
// Threads:
//  - host threads call the public operations; commands under command_mutex_;
//  - the session's video channel worker runs TriggerSendFrame and
//    TriggerRetransmit (under laser_mutex_, never command_mutex_) and
//    OnCaptureEvent for frames and idle events, which may restart the stream
//    or probe the device; it only ever try-locks command_mutex_, so it never
//    waits for a host command;
//  - the heartbeat thread probes under command_mutex_ while the stream is off;
//  - during a search the discovery server's threads run UpdateDeviceEnumIp
//    (the host thread, inside the send) and DeviceInfoParse (its receive
//    thread).
// Host callbacks are never called with a lock of this object held.
//
// Lock order: command_mutex_ -> laser_mutex_ -> send_mutex_ (the jitter lock
// and the frame-delivery locks of KelvoInterfaceImpl are never held together
// with laser_mutex_). heartbeat_mutex_ guards the heartbeat thread object and
// is taken before command_mutex_, never while the heartbeat thread is waited
// for inside command_mutex_, and never by the heartbeat thread itself (it is
// held while that thread is joined).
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
  static constexpr uint16_t COMMAND_SEARCH_DEVICE = 25;
  static constexpr uint16_t COMMAND_WRITE_PAGE = 196;
  static constexpr uint16_t COMMAND_READ_PAGE = 197;

  static constexpr int kLaserBlockBytes = 32800;
  static constexpr int kLaserHalfBlockBytes = 16400;
  static constexpr int kStereoOnlyTailBytes = 16;  // variant 6: bytes after each image
  static constexpr int kPacketBytes = 1280;        // video payload per datagram
  // A laser-only frame travels in exactly this many datagrams.
  static constexpr int kLaserFramePackets = 26;
  static constexpr int kMaxRequestCount = 256;
  static constexpr int kProbeTimeoutMs = 200;
  // Flash size of the page operations; no page may end beyond it.
  static constexpr int64_t kFlashBytes = 4194304;
  // Devices one search reports at most: the host's list needs
  // 4 + 60 x kMaxSearchDevices bytes.
  static constexpr int kMaxSearchDevices = 64;
  // Log texts of the retransmission request.
  static constexpr const char* kTextRetransmitUndo = "Internal: TriggerRetransmit Undo";

  // A device object with the given 8-byte id; sends nothing, makes no
  // session, starts no thread.
  explicit EthLaserInterface(const uint8_t* deviceId8);
  // Stops the heartbeat (waking it), stops a running stream (sends
  // COMMAND_STOP_CAPTURE, the last command), then closes the capture session
  // (CloseCaptureSession).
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

  // --- discovery and flash pages (eth_laser_discovery.cpp) ---------------------
  // Finds the Ethernet laser devices on the PC's networks: stops every
  // stream of the devices the broadcast reaches, sends one discovery request
  // through each adapter (or through the local address set), and collects
  // the replies for one second. ip4: the address the devices answer to, as a
  // little-endian 32-bit number whose most significant byte is the first
  // octet; FF FF FF FF puts each adapter's own address (and mac6 its hardware
  // address) in the request that goes out through it. list gets an int32
  // count and that many DeviceEthernetInfo_t from byte 4 (at most
  // kMaxSearchDevices). Only on an object that is not open
  // (ERRCODE_EXCEPTION otherwise); ERRCODE_POINTER for a null argument;
  // ERRCODE_FAILED when the discovery session cannot be made (another
  // Ethernet device of the process is open). Leaves the object unopened, its
  // device address set to broadcast. Blocks about two seconds. Host thread.
  int SearchDevices(const uint8_t* ip4, const uint8_t* mac6, void* list) override;
  // Writes len bytes from data to the flash at addr: whole pages of 4096
  // bytes, within the 4 MiB flash. Sends the request, 512-byte packets 50 ms
  // apart, then waits up to 30 s for the device's acknowledgement; a running
  // stream is started again afterwards. ERRCODE_NOT_INITIALIZED before
  // InitDevice, ERRCODE_INVALIDARG for a bad address or length,
  // ERRCODE_POINTER for null data (nothing sent). Host thread.
  int WritePageData(int addr, const char* data, int len) override;
  // Reads len bytes of the flash at addr into data (same bounds as the
  // write): the request, two acknowledgements, then the data within 15 s.
  // ERRCODE_TIMEOUT when no data came, ERRCODE_FAILED when fewer bytes came
  // than asked for. Host thread.
  int ReadPageData(int addr, char* data, int len) override;

  // Reads a control datagram of this device: 'S' 'B', the message type
  // little-endian at 2, the kind big-endian at len - 6. A datagram shorter
  // than its 10-byte trailer is {0, 255}. Runs on: the control channel worker
  // (and tests).
  MsgData ParsePacket(const uint8_t* buf, size_t len) override;

  // Bytes of the frame that are not image data (the laser block, or the
  // variant-6 tails); 0 before the variant is known.
  int GetAuxDataSize();

 protected:
  // False: this device puts its id in front of every datagram (keyed routing).
  bool RoutesUnkeyed() const override;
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
  // jitter lock held, and idle events, without it; the session's event
  // thread: device notifications and triggers); STARTED / STOPPED on host
  // threads.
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
  // enabled thread runs (joining one that ended). Called by the host's
  // callback on the heartbeat thread itself, it only stores the settings and
  // takes no lock. Always 0.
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

  // --- discovery (eth_laser_discovery.cpp) ---------------------------------------
  // The open step of a search: a session whose control channel is the
  // discovery server, addressed to ip (null: dest_ip_, else broadcast), with
  // the classifier, started; no video channel, device_ready_ stays clear. 0
  // or ERRCODE_INIT_NETWORK (logged). Callers hold command_mutex_.
  int ConnectSession(const char* ip);
  // The request patcher: with the address bytes of the request at offset 34
  // all 0xFF, writes the adapter's address (first octet most significant)
  // and hardware address there in the request's word-swapped order. packet
  // is the discovery server's private copy (at least 44 bytes). Runs on: the
  // host thread inside the session's send.
  void UpdateDeviceEnumIp(char* packet, unsigned long adapterIp, char* adapterMac);
  // The reply handler: a reply of at least 70 bytes (8-byte device id
  // included) of message type 4 becomes one DeviceEthernetInfo_t in
  // devices_, with the adapter that received it; anything else is ignored.
  // Reads only bytes 0..len-1 of reply. The result is not used. Runs on: the
  // discovery server's receive thread, while SearchDevices waits.
  bool DeviceInfoParse(char* reply, int len, NetwrokInterfaceInfo_t adapter);
  // The first steps of the page operation `name`: its trace line, then
  // ERRCODE_NOT_INITIALIZED before the device is open, ERRCODE_INVALIDARG
  // unless len > 0 and addr >= 0 are whole pages that end within the flash,
  // ERRCODE_POINTER for null data; else 0.
  int BeginPageOperation(const char* name, int addr, const char* data, int len);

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
  // Found by the last search: emptied by SearchDevices before the reply
  // handler is set and read after it is removed, so the handler's appends on
  // the discovery thread never meet the host's use.
  std::vector<DeviceEthernetInfo_t> devices_;
  bool devices_full_logged_ = false;  // with devices_

  // Guards heartbeat_thread_ (start and join).
  std::mutex heartbeat_mutex_;
  // Wakes the heartbeat's sleep when it must end at once.
  std::mutex heartbeat_wake_mutex_;
  std::condition_variable heartbeat_wake_;
  std::atomic<bool> heartbeat_stop_{false};  // end the heartbeat now (guarded for the wait by heartbeat_wake_mutex_)
  // A host thread waits for the heartbeat thread to end: it ends after its
  // cycle whatever heartbeat_enabled_ says. Written under heartbeat_mutex_.
  std::atomic<bool> heartbeat_awaited_{false};
  // Set when the object is being deleted: no restart, probe or request starts
  // any more.
  std::atomic<bool> closing_{false};
  // Frames refused for not being cut in the layout they were read in (the
  // other layout's size, or datagrams of the other layout). Video worker and
  // grabbing host threads.
  std::atomic<uint64_t> layout_mismatches_{0};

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
