// UsbInterface: the stereo camera on USB (KELVOAPI_USB), a colour (YUYV or
// 16-bit Bayer, DeviceVersion 1) or gray (DeviceVersion 2) camera; with
// DeviceVersion 8 the sensor type is read from the product identifier block
// at InitDevice.
//
// Talks to the camera through the USB capture session: every command and
// bulk packet goes out as one bulk write of doubled 16-bit words
// (PackWordsForUsb), every acknowledgement comes back as one 8-byte bulk read
// on the control endpoint (byte 0: the acknowledged code), every data reply
// as one bulk read of exactly its length. Frames of 2n + 32 bytes come on the
// video endpoint, read by the session's reading thread while the stream is on.
// The USB laser device derives from this class and keeps its transport.
//
// Threads: host threads call the operations (commands under command_mutex_,
// SendData under send_mutex_). The session's reading thread delivers frames
// and the started and lost events through OnCaptureEvent.
//
// Host events and the command mutex: stopping the session raises
// EVENT_STOPPED on the stopping thread, and this kind stops it from inside
// commands (every command pauses a running stream), with command_mutex_
// held. A host callback run there could not issue a command of this device
// without deadlocking on that mutex. So while a host operation of this
// object is under way (HostOperation), its events other than frames are
// kept, in order, and handed to the host's callback when the operation has
// returned from the command mutex, on the thread that ran it.
//
// Operations from inside the host's callback: the callback runs on the
// reading thread (frames, started, device lost), which cannot stop itself
// (the stop waits for the thread to end). So from inside the callback the
// operations that stop or replace the session are refused with
// ERRCODE_DEVICE_BUSY, nothing sent: InitDevice, SetHardwareROI,
// ResetValidROI and RegisterEventCallback always; EnableStream and every
// command that pauses the stream (SetCamera, ReadCamera, SetSensor,
// ReadSensor, Configure, SetCameraReadBack, the calibration and Q
// operations, SetShortBayerMode) while the stream is on; on the USB laser
// device also EnumDevices and SetLaserDebugMode always. With the stream off
// (an EVENT_STOPPED handed over after a host operation) the commands go
// ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/kelvo_interface_impl.h"

namespace Kelvo {

// Writes the len bytes at src as little-endian 16-bit words, each twice, into
// dst (4 bytes per word: the word, then the word again) and doubles *len. An
// odd last byte makes a word of its own with a zero high byte (*len then
// becomes 2 * len + 2). dst must hold that many bytes. Returns 0, or
// ERRCODE_POINTER for a null argument with bytes to write.
int PackWordsForUsb(const uint16_t* src, int* len, uint8_t* dst);

// One camera or sensor item of a USB kind's item map: its write and read
// command codes.
struct UsbItemCodes {
  int item;
  int write;
  int read;
};

// The write or read code of `item` in `items`, or `missing` when the map has
// no such item.
template <size_t N>
int LookUpUsbItem(const UsbItemCodes (&items)[N], int item, bool read, int missing) {
  for (const UsbItemCodes& entry : items) {
    if (entry.item == item) return read ? entry.read : entry.write;
  }
  return missing;
}

class UsbInterface : public KelvoInterfaceImpl {
 public:
  static constexpr int kVideoEndpoint = 0x86;
  static constexpr int kControlEndpoint = 0x81;
  static constexpr int kDefaultProductId = 0x00F1;
  static constexpr int kDefaultVendorId = 0x04B4;
  static constexpr uint16_t COMMAND_STOP_CAPTURE = 17;
  static constexpr uint16_t COMMAND_START_CAPTURE = 18;
  static constexpr uint16_t COMMAND_RESET_USB_STREAM = 160;       // stream-off and snap sequences
  static constexpr uint16_t COMMAND_RESET_LASER_USB_CTRL = 181;
  static constexpr size_t kAckBytes = 8;
  // Largest len SendData accepts: its doubled bytes fill the transport buffer.
  static constexpr int kMaxSendBytes = static_cast<int>(kTransportBufferBytes / 2);
  static constexpr int kCommandAckTimeoutMs = 1000;
  static constexpr int kReadAckTimeoutMs = 500;
  static constexpr int kFrameGeometryPacketBytes = 1024;  // passed on, not used by the USB session
  static constexpr size_t kProductIdBytes = 32;
  static constexpr size_t kSensorTypeOffset = 17;
  static constexpr const char* kTextAckMismatch = "Ack (Error Match) : ";

  // A device object with the given 8-byte id, DeviceVersion 8 (detect);
  // sends nothing, makes no session.
  explicit UsbInterface(const uint8_t* deviceId8);
  // Stops the session's reading thread; sends nothing to the camera.
  ~UsbInterface() override;

  // Opens the camera (addr null: the first with the product and vendor
  // ids; else addr points to 8 bytes holding the device index as a
  // little-endian 64-bit number, 0..255) and stops its stream. DeviceVersion
  // 1, 2, or 8 to read the sensor type from the product identifier block.
  // On an object whose device was lost, the device is opened again as on a
  // fresh object (with no device present it fails, the object unopened).
  // Blocks for the command exchanges. Host thread.
  int InitDevice(int width, int height, int OutputFormat, int DeviceVersion, const char* addr) override;
  // Switches the camera between 16-bit Bayer and YUYV samples (camera item
  // 41) and the image processor with it; the processor changes only when the
  // camera took the command. ERRCODE_NOT_SUPPORTED (nothing sent) for a
  // DeviceVersion whose frames cannot carry 16-bit samples.
  int SetShortBayerMode(bool on) override;
  int SetTimeStampMode(bool on) override;
  // Null: the USB session is not handed out.
  ICaptureSession* GetCaptureSession() override;
  // Writes the controller's 8-byte information reply into info (which must
  // hold 8 bytes) and sets *len to 4.
  int GetUsbDeviceInfo(void* info, int* len) override;

  // Host operations that may stop the session with command_mutex_ held:
  // the base operation, then the events it raised (see above). From inside
  // the host's callback while the stream is on: ERRCODE_DEVICE_BUSY.
  int EnableStream(bool on) override;
  int SetCamera(int CMD, const uint16_t* data, int len) override;
  int ReadCamera(int CMD, char* data, int len) override;
  int SetSensor(int CMD, int param, const uint16_t* data, int len) override;
  int ReadSensor(int CMD, int param, char* data, int len) override;
  int Configure(const uint16_t* data, size_t sendLen, void* recvData, int recvLen) override;
  int SetCameraReadBack(int cmd, const uint16_t* data, int len, char* reply, int replyLen) override;
  int ReadQMatrix(double* Q) override;
  int WriteQMatrix(const double* Q) override;
  int WriteCalibrateParam(const CamIntrinsic* left, const CamIntrinsic* right, const StereoExtrinsic* rt) override;
  int ReadCalibrateParam(CamIntrinsic* left, CamIntrinsic* right, StereoExtrinsic* rt) override;
  int SetHardwareROI(int Lx, int Ly, int Rx, int Ry, int W, int H) override;
  int ResetValidROI(int Lx, int Ly, int Rx, int Ry, int W, int H) override;

 protected:
  // Marks one host operation of this object as under way for its lifetime;
  // at its end, the events kept meanwhile go to the host's callback (no lock
  // of this object is held by then). Nests.
  class HostOperation {
   public:
    explicit HostOperation(UsbInterface* device);
    ~HostOperation();
    HostOperation(const HostOperation&) = delete;
    HostOperation& operator=(const HostOperation&) = delete;

   private:
    UsbInterface* device_;
  };

  int OpenDevice(const char* addr) override;
  // Doubles the len bytes (PackWordsForUsb) into transport_buffer_ and sends
  // them; framed plays no part. ERRCODE_NOT_INITIALIZED without a session,
  // ERRCODE_INVALIDARG for len outside 0..kMaxSendBytes, ERRCODE_POINTER for
  // null data with len > 0; else the session's result. Callers hold
  // send_mutex_.
  int SendData(const void* data, int len, bool framed) override;
  int GetInputImageSize() override;
  int WaitCommandAck(uint16_t code) override;
  int WaitReadAck(uint16_t code) override;
  int WaitForAck(uint16_t code, int timeoutMs) override;
  int PrepareSnap() override;
  int CheckCommandSupported(uint16_t code) override;
  // On: the start command, then the reading thread. Off: the reading thread
  // stops first, then the stop command, 160 and 181 and the endpoint resets;
  // returns the stop command's result (or the first failure of 160 / 181).
  // Callers hold command_mutex_.
  int SetStreamState(bool on) override;
  int GetCameraCommand(int CMD, bool read) override;
  int GetSensorCommand(int CMD, bool read) override;
  // Stops the reading thread and gives the session frames of frameBytes
  // image bytes; while the stream is on, the reading thread then runs again
  // on the new frames. Callers hold command_mutex_.
  int UpdateFrameSize(int frameBytes) override;
  bool NeedSwapBytes(uint16_t code) override;
  // Keeps events other than frames while a host operation is under way.
  // Runs on: the reading thread (frames, started, lost) or a host thread
  // stopping the session (stopped).
  void OnCaptureEvent(KelvoEvent_t event, bool flag, VCMFrameBuffer* frame) override;

  // The DeviceVersion values InitDevice takes: 1, 2 and 8.
  virtual bool IsDeviceVersionAccepted(int deviceVersion);
  // InitDevice's part of the kind, once the device is open and its stream
  // stopped: with DeviceVersion 8 the sensor type from the product identifier
  // block, and the frame size and processor it gives. Callers hold
  // command_mutex_.
  virtual int IdentifyDevice();
  // InitDevice's step when the device this object had open was lost
  // (unplugged, or gone in a reset): closes what is left of it (the session
  // with its reading thread and its handle), opens the device again as
  // OpenDevice opens it for a fresh object, and stops its stream. 0, or
  // OpenDevice's error (no device present: the object is left unopened).
  // Callers hold command_mutex_.
  int ReopenLostDevice(const char* addr);
  // True (and logged) when called from inside this object's host callback
  // while the stream is on: the operation would stop the reading thread,
  // which may be the calling one.
  bool RefusedWhileStreamingInsideCallback(const char* operation) const;
  // result, after logging failureText at WARN when it is not 0.
  static int LogFailure(int result, const char* failureText);
  // The reorder layout of this object's frames for SetShortBayerMode, or -1
  // when its DeviceVersion cannot carry 16-bit samples.
  virtual int ShortBayerLayout();

  int32_t usb_product_id_ = kDefaultProductId;  // USB product id the session searches for
  int32_t usb_vendor_id_ = kDefaultVendorId;    // USB vendor id the session searches for

 private:
  struct KeptEvent {
    KelvoEvent_t event;
    bool flag;
    uint64_t index;
    HostCallback host;
  };
  // Hands the kept events to the host; called with no lock held.
  void DeliverKeptEvents(const std::vector<KeptEvent>& events);

  int32_t host_operations_ = 0;        // operations under way; delivery_mutex_
  std::vector<KeptEvent> kept_events_;  // oldest first; delivery_mutex_
};

}  // namespace Kelvo
