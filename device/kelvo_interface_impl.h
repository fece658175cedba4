// KelvoInterfaceImpl: the device object every device kind derives from.
//
// Owns the state all kinds share, the capture session (the transport), the
// image processor, the image buffer pool and the staging buffers, and carries
// every device command through one path: a CommandPacket built in the command
// buffer, handed to the kind's SendData, answered by an acknowledgement or a
// data reply that the kind awaits through the session.
//
// Threads: host threads call the public operations. A command exchange runs
// under command_mutex_ (the callers of SendCommand / ReadReply hold it). The
// Ethernet laser device also sends from its video channel worker without
// command_mutex_; send_mutex_ keeps that worker and a host thread from writing
// the staging buffers at the same time, and is held only while a packet is
// built and handed over, never while an answer is awaited.
//
// Host operations take command_mutex_ through CommandLock. A command issued
// from inside the host's callback waits for it only while no thread is
// stopping, starting or flushing the capture session: the host thread that
// holds the mutex may be waiting for the very thread that runs the callback
// (to join it, or for the jitter lock it holds there), so the command gives
// up with ERRCODE_DEVICE_BUSY instead of waiting for ever. Nor does it wait on
// the thread that holds the mutex itself (an event raised inside that
// thread's own host call).
//
// Lock order inside one device object:
//   command_mutex_ -> laser_mutex_ (Ethernet laser device) -> send_mutex_
// No lock of the device object is taken while send_mutex_ is held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "api/kelvo_camera.h"
#include "device/command_packet.h"
#include "libCapture/session/capture_session.h"

namespace Kelvo {

class VCMFrameBuffer;
class StereoImgProcessor;
struct StereoImgConfig;
class ImageBufferPool;
struct LaserInfo;

// A rectangle in image pixels.
struct RoiRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

class KelvoInterfaceImpl : public IKelvoCamera {
 public:
  static constexpr size_t kTransportBufferBytes = 4096;  // Ethernet send staging
  // The largest payload of one command packet: camera items of up to this
  // many bytes go to the device as a single command.
  static constexpr size_t kMaxCommandPayloadBytes = 512;
  static constexpr size_t kCommandBufferBytes =          // one CommandPacket, header included
      CommandPacket::kHeaderBytes + kMaxCommandPayloadBytes;
  static constexpr uint16_t kCommandSnap = 31;           // COMMAND_SNAP, the software trigger
  // The largest frame pool SetLaserDebugMode builds (its bufferCount): more
  // than two seconds of frames at 30 per second, twice the sessions' own
  // pools. The pool is built whole at once, frames of up to tens of
  // megabytes each: a larger count would only take the host's memory.
  static constexpr int kMaxLaserDebugBuffers = 64;
  // How long a transfer looks for one more repeat of its request's
  // acknowledgement before its packets go, on the Ethernet kinds (the
  // network may bring a repeat a little later).
  static constexpr int kRepeatedAckWaitMs = 50;

  // Log texts of the not-ready checks (the second one is GBK-encoded).
  static constexpr const char* kTextDeviceNotReady = "Device Not Ready";
  static constexpr const char* kTextNotInitialized = "\xc9\xe8\xb1\xb8\xce\xb4\xb3\xf5\xca\xbc\xbb\xaf";

  // Stops the capture session, then destroys it and everything else the
  // object owns. Sends nothing to the device. The kinds' destructors have
  // stopped (USB) or closed (Ethernet) the session already, while their own
  // part is alive: an event the session raised here would reach the host's
  // callback, and a command issued there, with that part gone.
  ~KelvoInterfaceImpl() override;

  KelvoInterfaceImpl(const KelvoInterfaceImpl&) = delete;
  KelvoInterfaceImpl& operator=(const KelvoInterfaceImpl&) = delete;

  // --- IKelvoCapture --------------------------------------------------------
  int GetVersion(char* version, int len) override;
  void GetErrorString(int errorCode, char* errorString) override;
  int EnumDevices(void* list) override;
  // InitDevice stays pure: every kind opens its own device.
  int RegisterEventCallback(bool enable, KelvoEventCallback cb, void* user) override;
  int EnableStream(bool on) override;
  int SendCommand26() override;
  int GrabImage(FrameImages* out, int* timestamp, int* frameNumber, int timeoutMs) override;
  int SnapImage(FrameImages* out, int* timestamp, int* frameNumber, int timeoutMs) override;
  int SetCamera(int CMD, const uint16_t* data, int len) override;
  int ReadCamera(int CMD, char* data, int len) override;
  int SetSensor(int CMD, int param, const uint16_t* data, int len) override;
  int ReadSensor(int CMD, int param, char* data, int len) override;

  // --- IKelvoCamera ---------------------------------------------------------
  int ReadQMatrix(double* Q) override;
  int WriteQMatrix(const double* Q) override;
  int WriteCalibrateParam(const CamIntrinsic* left, const CamIntrinsic* right, const StereoExtrinsic* rt) override;
  int ReadCalibrateParam(CamIntrinsic* left, CamIntrinsic* right, StereoExtrinsic* rt) override;
  int DownloadMap(const PixelMap* left, const PixelMap* right) override;
  int WriteProductID(int type, const uint16_t* data, int len) override;
  int ReadProductID(int type, char* data, int len) override;
  int SetTimer() override;
  int Configure(const uint16_t* data, size_t sendLen, void* recvData, int recvLen) override;
  int SetDestIpAddress(const char* ip) override;
  int SetHardwareROI(int Lx, int Ly, int Rx, int Ry, int W, int H) override;
  int SetShortBayerMode(bool on) override;
  int SetImageRoiMode(bool on) override;
  int SetTimeStampMode(bool on) override;
  ICaptureSession* GetCaptureSession() override;
  int SetFrameRequestCounts(int refillCount, int firstCount) override;
  int ReservedCameraOperation(int, ...) override;
  int DownloadLscTable(const LscTable* left, const LscTable* right) override;
  int GetUsbDeviceInfo(void* info, int* len) override;
  int SetLaserDebugMode(bool on, int bufferCount, int bufferBytes) override;
  int WritePageData(int addr, const char* data, int len) override;
  int ReadPageData(int addr, char* data, int len) override;
  int SearchDevices(const uint8_t* ip4, const uint8_t* mac6, void* list) override;
  int ConfigDeviceID(const uint8_t* id8) override;
  int ReleaseImageBuffer(uint64_t frameIndex) override;
  int SendCommand200(const uint16_t* data10, char* reply4) override;
  int SetLocalIpAddress(const char* ip) override;
  int SetHeartbeat(bool enable, int timeoutMs, int periodMs) override;
  int SetStreamBeat(bool enable, int timeoutMs) override;
  int SetCameraReadBack(int cmd, const uint16_t* data, int len, char* reply, int replyLen) override;
  int ResetValidROI(int Lx, int Ly, int Rx, int Ry, int W, int H) override;
  int SetAutoRestart(bool enable, int timeoutMs) override;

 protected:
  // Copies the 8-byte device id; allocates the staging buffers. Sends nothing.
  KelvoInterfaceImpl(const uint8_t* deviceId8, int deviceVersion);

  // --- internal operations, in slot order -----------------------------------
  // Each returns 0 or a negative ERRCODE_ value unless noted.

  // Creates and starts the capture session; sets device_ready_.
  virtual int OpenDevice(const char* addr) = 0;
  // Hands bytes to the transport: framed true for a CommandPacket, false for a
  // raw bulk packet. Callers hold send_mutex_.
  virtual int SendData(const void* data, int len, bool framed) = 0;
  // Bytes of one raw image at the device region size.
  virtual int GetInputImageSize() = 0;
  // Waits for the acknowledgement that follows `code`, if the code has one.
  virtual int WaitCommandAck(uint16_t code) = 0;
  // Waits for the acknowledgement that follows a data reply.
  virtual int WaitReadAck(uint16_t code) = 0;
  // Waits up to timeoutMs for one acknowledgement of `code`.
  virtual int WaitForAck(uint16_t code, int timeoutMs) = 0;
  // Readies the stream for a software trigger.
  virtual int PrepareSnap() = 0;
  // 0, or ERRCODE_NOT_SUPPORTED for a code the kind refuses.
  virtual int CheckCommandSupported(uint16_t code) = 0;
  // Sends start or stop capture and keeps streaming_.
  virtual int SetStreamState(bool on) = 0;
  // Camera item to device command code (0: none).
  virtual int GetCameraCommand(int CMD, bool read) = 0;
  // Sensor item to device command code (negative: none).
  virtual int GetSensorCommand(int CMD, bool read) = 0;
  // Pushes a new raw frame size to the session.
  virtual int UpdateFrameSize(int frameBytes) = 0;
  // Bytes of one converted frame: two images at the output size (the left
  // region's with roi_mode_, else the full image), as the current image
  // processor writes them; before one exists, output_channels_ bytes per
  // pixel. Laser kinds add their laser block. Any thread.
  virtual int GetOutputFrameSize();
  // Product identifier type to command code: type 2 gives 14 (read) or 13
  // (write); every other type 0 (no command).
  virtual int GetProductIDCommand(int type, bool read);
  // True for the commands SendCommand does not trace: only kCommandSnap.
  virtual bool IsQuietCommand(uint16_t code);
  // Converts one raw frame into the output images.
  virtual int ProcessFrame(FrameImages* out, VCMFrameBuffer* frame);
  // Sends the software trigger (kCommandSnap, no payload, not traced).
  virtual int TriggerSnap();
  // Packs a 4x4 CV_64F Q matrix into a calibration block (*block malloc'ed,
  // the caller frees it) in the stereo cameras' double layout; the laser
  // kinds override both conversions with the fixed-point layout
  // (device/cam_param.h). ERRCODE_INVALIDARG for any other Q.
  virtual int QMatToCamParam(const cv::Mat& Q, int* len, uint8_t** block);
  // Unpacks a calibration block of len bytes into *Q (made 4x4 CV_64F).
  // ERRCODE_INVALIDARG for a null Q or block, or fewer than 192 bytes.
  virtual int CamParamToQMat(int len, const uint8_t* block, cv::Mat* Q);
  // The session's event callback.
  // Runs on: a capture thread (UDP video channel worker with the jitter lock
  // held, the UDP session's event thread for EVENT_DEVICE_NOTIFY and the
  // trigger events, or the USB reading thread); STARTED / STOPPED also on
  // host threads.
  virtual void OnCaptureEvent(KelvoEvent_t event, bool flag, VCMFrameBuffer* frame);
  // Push delivery lasts from RegisterEventCallback(true) to
  // RegisterEventCallback(false): a session made while it is on (a second
  // InitDevice) gets OnCaptureEvent as its event callback, as the first one
  // did. Call after the session's video channel exists. Host thread.
  void KeepPushDelivery(ICaptureSession* session);
  // True when the payload words of `code` are sent byte-swapped: 5, 6, 21..25.
  virtual bool NeedSwapBytes(uint16_t code);
  // Whether a pushed frame carries the two images before its laser block (the
  // callback's flag, and where the block lies in the pool buffer):
  // debug_mode_ here. Runs on: the capture thread.
  virtual bool FrameHasImages();

  // --- command path ---------------------------------------------------------
  // Builds one CommandPacket for `code` in the command buffer, sends it through
  // SendData and returns WaitCommandAck(code). data null: a request without
  // payload whose header still states len. Returns CheckCommandSupported's
  // refusal (nothing sent), ERRCODE_INVALIDARG for a negative len or a payload
  // longer than kMaxCommandPayloadBytes (nothing sent), a failed send's error
  // (no wait), or the wait's result. Blocks for the acknowledgement. Callers
  // hold command_mutex_ where the command idiom says so; takes send_mutex_
  // itself for the build and send only.
  // Acknowledgements and data replies still queued when it is called are
  // dropped before the packet goes out (the session's ClearBuffers): they
  // answer an earlier command, never this one.
  int SendCommand(uint16_t code, int param, const void* data, int len);
  // Sends one CommandPacket for `code` as SendCommand does, but drops no
  // queued answer and awaits none: for the requests the device never
  // acknowledges that are sent without command_mutex_ (the Ethernet laser
  // device's frame and retransmission requests, from its video worker), so
  // they cannot take away the answer a command is waiting for. The send's
  // result.
  int SendRequest(uint16_t code, int param, const void* data, int len);
  // SendCommand and SendRequest up to the send: trace, CheckCommandSupported,
  // the queued answers dropped when dropAnswers, build and SendData.
  int SendPacket(uint16_t code, int param, const void* data, int len, bool dropAnswers);
  // Writes a CommandPacket for `code` (payload swapped per NeedSwapBytes) into
  // dst; returns its length, or ERRCODE_INVALIDARG when it would not fit in
  // dstCapacity bytes or len is negative (nothing written).
  int BuildCommandPacket(uint16_t code, int param, int len, const void* data, uint8_t* dst, size_t dstCapacity);
  // How many bytes a read takes as its answer.
  enum class ReplyLength {
    // Every byte asked for and no more, for the reads whose bytes reach the
    // host: anything else fails. buf is zeroed first, so whatever the result
    // it holds the bytes that came at its start and zeros after them, never
    // what it held before.
    kExact,
    // As kExact, but a reply of `least` bytes or more up to len is taken.
    kAtLeast,
    // At most len bytes as they came, buf beyond them untouched: a shorter
    // reply is taken, a longer one cut. For the blocks the library reads for
    // itself into zeroed buffers, shorter by design (information block,
    // calibration).
    kAtMost,
  };
  // Receives the data reply to a read of len bytes into buf by `rule`. A
  // shorter reply than the rule takes gives ERRCODE_FAILED, and so does a
  // longer one (kExact, kAtLeast) where replies come in datagram chunks
  // that the network may repeat (chunked_replies_: one byte more is taken to
  // see it), with nothing of it kept, since its bytes may be out of place.
  // On the USB kinds a transfer ends at len bytes: what a longer reply leaves
  // behind is read by the acknowledgement wait that follows, which then
  // fails. No reply: the wait's error (the USB kinds' short transfer: the
  // read error, the bytes it moved in buf). With swapWords the two bytes of
  // every complete received word are exchanged. *got: the bytes kept.
  // Blocks up to timeoutMs. Callers hold command_mutex_.
  int ReceiveReply(char* buf, size_t len, size_t* got, int timeoutMs, bool swapWords, ReplyLength rule,
                   size_t least = 0);
  // Receives the data reply to a read request by ReceiveReply's rule (the
  // words swapped on the Ethernet stereo camera, device_version_ 0), then
  // returns WaitReadAck(code). After a reply of the wrong length the
  // acknowledgement is awaited too, so that it does not answer a later
  // command, and ERRCODE_FAILED is returned whatever the wait gives. Without
  // a session: ERRCODE_NOT_INITIALIZED, buf and *got untouched. Blocks up to
  // timeoutMs for the reply. Callers hold command_mutex_.
  int ReadReply(uint16_t code, char* buf, size_t len, size_t* got, int timeoutMs,
                ReplyLength rule = ReplyLength::kAtMost, size_t least = 0);
  // What RequestLaserInfo logs when the request or the reply fails, and at
  // which level (Drune::utilSystem::LogLevel values).
  struct LaserInfoFailureLogs {
    const char* request;
    int requestLevel;
    const char* reply;
    int replyLevel;
  };
  // Asks the device for its information block (COMMAND_GET_LASERINFO,
  // device/laser_info.h) and decodes the reply into *info; bytes that did not
  // come read as zero. A failure is logged as `logs` say and its error
  // returned. Blocks for the acknowledgements and up to replyTimeoutMs for
  // the reply. Callers hold command_mutex_.
  int RequestLaserInfo(LaserInfo* info, int replyTimeoutMs, const LaserInfoFailureLogs& logs);
  // The session's Start / Stop and their result; 0 without a session. Both,
  // and FlushCaptureSession, count as a change of the session for the whole
  // call (session_changes_): a command issued meanwhile from inside the
  // host's callback gives up its wait for command_mutex_ (CommandLock), as the
  // thread that runs the callback may be the one the change waits for.
  int StartCaptureSession();
  int StopCaptureSession();
  // The session's Flush (nothing without a session).
  void FlushCaptureSession();
  // Takes the capture session out (the device is not ready from then on) and
  // destroys it without holding command_mutex_: its threads stop, and the
  // EVENT_STOPPED it raises reaches the host's callback on this thread, which
  // may then issue commands (they find no session). Host thread, never from
  // inside the host's callback.
  void CloseCaptureSession();

  // Refusal of operations that must stop or replace the capture session when
  // they are called from inside this device's host callback: the thread that
  // runs the callback is the session's own (the video channel worker, the USB
  // reading thread), which cannot stop or join itself, or it holds the jitter
  // buffer's lock. True (and logged) when the calling thread is running this
  // object's host callback.
  bool RefusedInsideCallback(const char* operation) const;

  // Reads acknowledgements from the session until one whose byte codeIndex
  // is `code` arrives (0), a read fails (its error: ERRCODE_NO_ACK,
  // ERRCODE_DEVICE_BUSY, ...; logged "Internal: Command <code> WaitForAck
  // Timeout"), or timeoutMs has passed since the call (ERRCODE_NO_ACK).
  // Acknowledgements of other commands are logged at INFO as mismatchText
  // followed by their bytes 0 and 1 and skipped. ackBytes (at most 8) is how
  // many bytes each read asks for; codeIndex (below ackBytes) where the
  // acknowledged code sits: 0 on the stereo kinds, 1 on the Ethernet laser
  // device. The byte is compared with the code as integers, so a code above
  // 255 never matches. The kinds' WaitForAck is this with their
  // acknowledgement layout and text. Blocks; callers hold command_mutex_ (or
  // are the Ethernet laser worker).
  int AwaitAck(uint16_t code, int timeoutMs, size_t ackBytes, const char* mismatchText, size_t codeIndex = 0);

  // Holds command_mutex_ for a host operation, from construction to
  // destruction. On a thread that is not running this object's host
  // callback it simply locks. Inside the callback (on the session's own
  // thread, which a host thread holding the mutex may be stopping, joining
  // or waiting for) it tries it every millisecond and gives up as soon as a change
  // of the session has begun (StopCaptureSession, StartCaptureSession,
  // FlushCaptureSession), or at once when the calling thread holds the mutex
  // through a CommandLock of its own (the callback runs inside that thread's
  // host call): then Refused() is true, the refusal is logged once under the
  // operation's name, and the operation returns ERRCODE_DEVICE_BUSY without
  // doing anything.
  class CommandLock {
   public:
    CommandLock(KelvoInterfaceImpl* device, const char* operation);
    ~CommandLock();
    CommandLock(const CommandLock&) = delete;
    CommandLock& operator=(const CommandLock&) = delete;
    bool Refused() const { return !owns_; }

   private:
    // Records the mutex, just locked, as held by this thread.
    void Own();

    std::mutex& mutex_;
    std::atomic<std::thread::id>& owner_;
    bool owns_ = false;
  };

  // True when the calling thread is running this object's host callback.
  bool InsideHostCallback() const;

  // Command idiom helpers (callers hold command_mutex_):
  // 0 when device_ready_; else logs notReadyText at WARN (null: silent) and
  // returns ERRCODE_NOT_INITIALIZED.
  int CheckDeviceReady(const char* notReadyText);
  // Stops a running stream (SetStreamState(false)); true when it was running.
  bool PauseStream();
  // Restarts the stream when wasStreaming (SetStreamState(true)).
  void ResumeStream(bool wasStreaming);

  // --- state, in this order ---------------------------------------------------
  int32_t image_height_ = 960;   // full image height, pixels
  int32_t image_width_ = 1280;   // full image width, pixels
  int32_t output_format_ = 0;    // OutputFormat given to InitDevice
  int32_t device_version_;       // DeviceVersion (Ethernet kinds 0, USB kinds 8 until detected)
  // Deliver images at the region size. Written under conversion_mutex_, so a
  // conversion (which holds it) sizes and fills its images in one layout;
  // read on the capture thread.
  std::atomic<bool> roi_mode_{false};
  RoiRect roi_left_;             // left region of interest
  RoiRect roi_right_;            // right region of interest (same size as the left)
  std::unique_ptr<uint8_t[]> work_buffer_;  // full-frame conversion scratch
  // Flags and the host callback are written by host threads and read by the
  // capture thread's frame path; atomics, so no read races a write.
  std::atomic<bool> callback_enabled_{false};       // push delivery on
  std::atomic<uint64_t> frame_counter_{0};          // event counter, key of pushed buffers
  std::atomic<void*> user_context_{nullptr};        // host context for the callback
  std::atomic<KelvoEventCallback> event_callback_{nullptr};  // host callback
  std::shared_ptr<ImageBufferPool> image_buffer_pool_;  // pushed image buffers (sole owner)
  std::atomic<bool> debug_mode_{true};              // images present beside the laser block
  std::atomic<bool> device_ready_{false};           // set by OpenDevice once the session runs
  std::atomic<bool> streaming_{false};              // stream on; written only by SetStreamState
  uint8_t device_id_[8] = {};                       // routes commands and datagrams
  std::shared_ptr<StereoImgProcessor> img_processor_;  // image converter (sole owner)
  // Output channels of img_processor_ (1 or 3), kept with it when it is made.
  int32_t output_channels_ = 1;
  std::unique_ptr<ICaptureSession> capture_session_;    // the transport, made by OpenDevice
  std::unique_ptr<uint8_t[]> transport_buffer_;         // kTransportBufferBytes; under send_mutex_
  std::unique_ptr<uint8_t[]> command_buffer_;           // kCommandBufferBytes; under send_mutex_
  int32_t down_speed_ = 0;       // ms slept after each bulk packet; set by the kind
  int32_t packet_size_ = 0;      // bytes per bulk packet; set by the kind
  // Long data replies arrive as datagram chunks (Ethernet kinds), which the
  // network may repeat: long reads take one byte more than they ask for, to
  // see a reply that grew. Set by the kind's constructor.
  bool chunked_replies_ = false;
  // DropQueuedAcks' wait for one more acknowledgement: kRepeatedAckWaitMs,
  // or 0 on the USB kinds, whose control endpoint holds what the device sent
  // until it is read: there only what is in is taken. Set by the kind's
  // constructor.
  int32_t repeated_ack_wait_ms_ = kRepeatedAckWaitMs;
  // Serialises device command exchanges; not recursive. Host operations take
  // it through CommandLock.
  std::mutex command_mutex_;
  // The thread that holds command_mutex_ through a CommandLock (none: no
  // such thread).
  std::atomic<std::thread::id> command_owner_{};
  // Calls of StartCaptureSession, StopCaptureSession and FlushCaptureSession
  // under way, on any thread (CommandLock reads it).
  std::atomic<int> session_changes_{0};
  std::mutex send_mutex_;        // staging buffers and the hand-over to SendData; innermost

  // ===== Register commands and bulk transfers ================================
  // (device/kelvo_register_commands.cpp, device/kelvo_bulk_download.cpp)
 public:
  // Test seams. The product sleeps with osal_Sleep and waits the full
  // acknowledgement and reply timeouts; a test may replace the sleep (it is
  // called with the milliseconds the product would sleep) and cap every wait of
  // the register and bulk operations at maxWaitMs (0: no cap). Set them before
  // the object is used; not synchronised.
  using SleepFunction = std::function<void(int ms)>;
  void SetSleepForTesting(SleepFunction sleep);
  void SetWaitLimitForTesting(int maxWaitMs);
  // false: transfers skip DropQueuedAcks (the benchmark's baseline).
  void SetDropQueuedAcksForTesting(bool on);

 protected:
  // Announces a map transfer of `packets` packets: SendCommand(side ? 6 : 5).
  int SendMapRequest(int packets, int side);
  // One map side (0 left, 1 right): request, paced packets, final
  // acknowledgement (whose outcome is not used: 0 once the packets went out).
  // ERRCODE_INVALIDARG for a null or unsendable map (nothing sent). Blocks
  // for the whole transfer; callers hold command_mutex_.
  int WriteMap2Device(const PixelMap* map, int side, int downSpeedMs);
  // One lens-shading table side: as WriteMap2Device with codes 184 / 185;
  // returns the final acknowledgement's result.
  int WriteLscTable2Device(const LscTable* table, int side, int downSpeedMs);
  // One flash transfer of len bytes under `code` (a camera item's write
  // code): request, a settling pause, paced packets, final acknowledgement.
  // Reads exactly len bytes of data. Callers hold command_mutex_.
  int WriteFlashData(uint16_t code, const uint16_t* data, size_t len);
  // One read of len bytes into buf: request, one data reply, acknowledgement.
  // buf is zeroed first: whatever the outcome, it holds the bytes the device
  // sent at its start and zeros after them. Without received, the reply is
  // taken by ReceiveReply's kExact rule (0 only with len bytes, else
  // ERRCODE_FAILED or the wait's error); a caller that passes received (the
  // library's own calibration block) takes a shorter reply, or a longer one
  // cut, with its length in *received. len above 131071 (more than the
  // request's 16-bit word count states): ERRCODE_INVALIDARG, nothing sent.
  // Blocks up to the reply and acknowledgement timeouts; callers hold
  // command_mutex_.
  int ReadFlashData(uint16_t code, char* buf, size_t len, size_t* received = nullptr);
  // Drops the acknowledgements waiting when a transfer's request has been
  // acknowledged (reads them until none comes within repeated_ack_wait_ms_,
  // at most 16), so that a repeated acknowledgement of the request is never
  // taken for the transfer's final one, which carries the same code. One
  // that arrives later still is. Blocks about 50 ms on the Ethernet kinds;
  // on the USB kinds it reads only what the device has sent already (one
  // short read when nothing is in: no pipe reset, no log line). Callers hold
  // command_mutex_.
  void DropQueuedAcks(uint16_t code);
  // Sends ceil(bytes / packet_size_) raw packets, the last one zero-filled,
  // pausing pauseMs after each; a failed packet is logged as failureText and
  // its index, and sent again, up to 10 failures per transfer. 0, or the
  // error of the 11th failed send. Callers hold command_mutex_.
  int SendBulkPackets(const uint8_t* data, size_t bytes, int pauseMs, const char* failureText);
  // Sleeps ms milliseconds (or hands them to the test's sleep).
  void PauseMs(int ms);
  // productMs, or the test's cap when that is smaller.
  int WaitLimit(int productMs) const;

  // ===== Calibration block ======================================================
  // (device/kelvo_calibration.cpp; the block's layouts are in device/cam_param.h)
 protected:
  // Sends a calibration block (COMMAND_WRITE_CAMPARAM) of size bytes and
  // returns its acknowledgement's result. ERRCODE_INVALIDARG for a null
  // block. Callers hold command_mutex_.
  int WriteCamParam(const void* block, int size);
  // Reads the calibration block (COMMAND_READ_CAMPARAM) into *block, which is
  // allocated (malloc, zeroed; the caller frees it) when null; *length gets
  // the bytes the device sent. Callers hold command_mutex_.
  int ReadCamParam(char** block, int* length);

 private:
  // The device side of the calibration operations: under command_mutex_ with
  // the stream stopped; the stream is started again (when it ran) only after
  // the command succeeded. The read logs failText on failure.
  int WriteCamParamExchange(const void* block, int size);
  int ReadCamParamExchange(char** block, int* length, const char* failText);

 protected:
  // The packet count of a bulk transfer of `bytes` bytes into *packets, or
  // ERRCODE_INVALIDARG when the device cannot be told it (over 65535
  // packets), ERRCODE_NOT_SUPPORTED for a kind without bulk packets.
  int BulkPacketCount(uint64_t bytes, uint32_t* packets) const;

 private:
  // Sets both regions (one width and height) and rebuilds what depends on
  // them; returns UpdateFrameSize's result. Callers hold command_mutex_.
  int ApplyRegions(int Lx, int Ly, int Rx, int Ry, int W, int H);
  // True when a processor can be made for these regions (CheckImageConfig
  // with the current geometry, output format and version). Callers hold
  // command_mutex_.
  bool RegionsServable(int Lx, int Ly, int Rx, int Ry, int W, int H) const;

  SleepFunction sleep_for_testing_;    // empty: osal_Sleep
  int wait_limit_ms_for_testing_ = 0;  // 0: product timeouts
  bool drop_queued_acks_ = true;       // false: SetDropQueuedAcksForTesting(false)
  // Frame events dropped by DropFrameOutsideStream; capture threads.
  std::atomic<uint64_t> dropped_frames_stream_off_{0};

 protected:
  // --- frame delivery (kelvo_frame_delivery.cpp) ------------------------------
  // Locks of the image side, in order after command_mutex_ and after the
  // capture session's own locks (the jitter lock is held around
  // OnCaptureEvent): conversion_mutex_ -> delivery_mutex_ -> the pool's mutex.
  // Neither is held while the session is called or the host's callback runs.

  // The host's callback and its context, read together.
  struct HostCallback {
    KelvoEventCallback callback = nullptr;
    void* context = nullptr;
  };

  // The processor configuration for the given geometry, regions, output
  // format and DeviceVersion (its frame layout and sample format), in *config;
  // false (nothing written) for a version without a layout.
  static bool MakeImageConfig(int width, int height, const RoiRect& left, const RoiRect& right, int outputFormat,
                              int deviceVersion, StereoImgConfig* config);
  // 0 when an image processor can be made for the given geometry, regions,
  // output format and DeviceVersion; ERRCODE_INVALIDARG otherwise. For a
  // version without a layout (8: not yet detected) only the regions are
  // checked: a positive size, inside the image. Changes nothing.
  static int CheckImageConfig(int width, int height, const RoiRect& left, const RoiRect& right, int outputFormat,
                              int deviceVersion);
  // InitDevice's argument check of the image: 0 when an image of width x
  // height in outputFormat can be made for deviceVersion or, with 8 (detect),
  // for at least one version 0..7 that `detectable` names (those detection
  // may find); ERRCODE_INVALIDARG otherwise. Changes nothing: the kinds call
  // it before they look for a device or close an open one.
  static int CheckInitImage(int width, int height, int outputFormat, int deviceVersion,
                            const std::function<bool(int)>& detectable);

  // The common first step of every kind's InitDevice: stores the geometry,
  // the output format and the version, sets both regions to the full image,
  // makes the image processor and the pool (CreateImageProcessor), then
  // returns the kind's OpenDevice(address). A processor that cannot be made
  // for these values (non-positive or oversized geometry, an output format the
  // version's samples cannot give) is refused with its error, before the
  // device is opened. From inside the host's callback: ERRCODE_DEVICE_BUSY,
  // nothing changed. Host thread.
  int InitializeDevice(int width, int height, int outputFormat, int deviceVersion, const char* address);
  // Replaces the image processor and the image buffer pool for the current
  // geometry, regions, roi_mode_ and output format; the frame layout and
  // sample format come from deviceVersion (ImageLayoutForVersion). A version
  // outside 0..7 (8: not yet detected) changes nothing and returns 0.
  // Returns 0, ERRCODE_INVALIDARG when the processor refuses the geometry or
  // the regions (then no processor is left: frames are dropped and grabs
  // return ERRCODE_NOT_INITIALIZED until a valid one is made), or
  // ERRCODE_OUTOFMEMORY. Waits for a conversion under way. The old pool goes
  // with its free buffers; the buffers the host still holds stay valid until
  // it gives them back (ReleaseImageBuffer frees them then). Host thread;
  // callers that change the regions stop the session first.
  int CreateImageProcessor(int outputFormat, int deviceVersion);
  // Frame layout (ReorderMode) and sample format (InputPixelFormat) of a
  // DeviceVersion; false outside 0..7.
  static bool ImageLayoutForVersion(int deviceVersion, int* reorderMode, int* inputFormat);
  // The next frame of the session: newest false, the oldest waiting (blocks up
  // to timeoutMs); newest true, the newest waiting, the older ones handed back.
  // The caller gives the frame back with ReleaseFrameBuffer. Host thread.
  VCMFrameBuffer* GrabDataFromBuffer(bool newest, int timeoutMs);
  void ReleaseFrameBuffer(VCMFrameBuffer* frame);
  // Hands a frame taken on a host thread to the host: its time stamp and
  // number (where the pointers are not null), the conversion into out under
  // the conversion lock (ProcessFrame; an exception is ERRCODE_POINTER), then
  // the frame back to the session. Returns the conversion's result.
  int DeliverGrabbedFrame(VCMFrameBuffer* frame, FrameImages* out, int* timestamp, int* frameNumber);
  // Converts the two images at the start of `bytes` bytes of frame data into
  // out->left / out->right with the current processor (the base ProcessFrame;
  // laser kinds call it for the image part of their frames). Returns 0,
  // ERRCODE_NOT_INITIALIZED without a processor, ERRCODE_POINTER for null
  // addresses or a failed conversion, ERRCODE_BUFFER_SIZE when `bytes` is
  // shorter than the images. Never throws.
  int ConvertImages(const uint8_t* data, size_t bytes, FrameImages* out);
  // Counts one capture event when push delivery is on and the stream runs:
  // *index is its frame index, *host the callback to call. False: the event
  // is dropped (not counted). Runs on: the capture thread.
  bool CountEvent(uint64_t* index, HostCallback* host);
  // Drops a frame event that cannot be delivered with its image: one that
  // arrives while this object counts its stream as off (completed during the
  // stop command's round trip, say), or one without a frame. It reaches the
  // host in no form, takes no frame index, and is counted in
  // dropped_frames_stream_off_ (logged at every power of two). Runs on: the
  // capture thread.
  void DropFrameOutsideStream();
  // Converts frame (ProcessFrame) into a pool buffer recorded under index and
  // hands it to host; a frame that finds no buffer or fails to convert is
  // dropped without a callback. Runs on: the capture thread.
  void PushFrame(VCMFrameBuffer* frame, uint64_t index, const HostCallback& host);
  // Calls the host's callback with the arguments given, marking the calling
  // thread as inside this object's callback meanwhile (RefusedInsideCallback).
  // Every call of the host's callback goes through here. No lock held.
  void CallHost(const HostCallback& host, KelvoEvent_t event, bool flag, void* data, int64_t size, uint64_t index);
  // Puts `processor` in place of the current image processor; the pool stays.
  // A conversion under way finishes with the old one (it holds a copy).
  // Host thread.
  void ReplaceImageProcessor(std::shared_ptr<StereoImgProcessor> processor);
  // Copies of the current processor and pool (null before they are made):
  // they stay alive while the copy is held, even if replaced meanwhile.
  std::shared_ptr<StereoImgProcessor> CurrentImageProcessor();
  std::shared_ptr<ImageBufferPool> CurrentImageBufferPool();

  // Held across one conversion (buffer sizing, ProcessFrame) and across the
  // replacement of the processor and the pool, so a frame is never converted
  // by a processor of other sizes than its buffer was taken for.
  std::mutex conversion_mutex_;
  // Guards the pointer swaps of img_processor_ and image_buffer_pool_ and the
  // list of retired pools, and keeps callback_enabled_, event_callback_,
  // user_context_ and frame_counter_ consistent with one another. Held only
  // for copies.
  std::mutex delivery_mutex_;
  // Pools replaced while the host held some of their buffers, oldest first;
  // each goes once its last buffer is given back. delivery_mutex_.
  std::vector<std::shared_ptr<ImageBufferPool>> retired_pools_;
};

}  // namespace Kelvo
