#include "device/usb/usb_interface.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>

#include "api/kelvo_errors.h"
#include "imgproc/stereo_img_processor.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// Highest device index the open step takes: the device list counts its
// entries in one byte.
constexpr int64_t kMaxDeviceIndex = 255;

// The device index an address names: -1 for null (the first device present),
// else the 8-byte little-endian number it holds. 0, or ERRCODE_INVALIDARG for
// a number outside 0..kMaxDeviceIndex: cut to an int it could name another
// device.
int DeviceIndexOf(const char* addr, int* index) {
  *index = -1;
  if (addr == nullptr) return 0;
  uint8_t bytes[8];
  std::memcpy(bytes, addr, sizeof(bytes));
  const int64_t value = static_cast<int64_t>(LoadLe64(bytes));
  if (value < 0 || value > kMaxDeviceIndex) return ERRCODE_INVALIDARG;
  *index = static_cast<int>(value);
  return 0;
}

}  // namespace

int PackWordsForUsb(const uint16_t* src, int* len, uint8_t* dst) {
  if (len == nullptr) return ERRCODE_POINTER;
  const int bytes = *len;
  if (bytes <= 0) {
    *len = 0;
    return 0;
  }
  if (src == nullptr || dst == nullptr) return ERRCODE_POINTER;
  // Read byte by byte: the source need not be aligned for 16-bit loads.
  const uint8_t* in = reinterpret_cast<const uint8_t*>(src);
  const int words = (bytes + 1) / 2;
  for (int i = 0; i < words; ++i) {
    const uint8_t low = in[2 * i];
    // An odd length would take its last word's high byte from beyond the
    // data: it is sent as zero.
    const uint8_t high = 2 * i + 1 < bytes ? in[2 * i + 1] : 0;
    uint8_t* slot = dst + 4 * static_cast<size_t>(i);
    slot[0] = low;
    slot[1] = high;
    slot[2] = low;
    slot[3] = high;
  }
  *len = 4 * words;
  return 0;
}

UsbInterface::UsbInterface(const uint8_t* deviceId8) : KelvoInterfaceImpl(deviceId8, 8) {
  down_speed_ = 15;
  packet_size_ = 256;
  repeated_ack_wait_ms_ = 0;  // a repeat is in the endpoint already
}

UsbInterface::~UsbInterface() {
  // The reading thread calls this object's virtual operations: it ends
  // before any part of the object goes.
  StopCaptureSession();
}

// --- host operations and their events ------------------------------------------------

UsbInterface::HostOperation::HostOperation(UsbInterface* device) : device_(device) {
  std::lock_guard<std::mutex> lock(device_->delivery_mutex_);
  ++device_->host_operations_;
}

UsbInterface::HostOperation::~HostOperation() {
  // The operation counts as under way until nothing is kept: an event raised
  // meanwhile (the reading thread's start after a resumed stream) is kept
  // too and handed over after the ones before it.
  for (;;) {
    std::vector<KeptEvent> events;
    {
      std::lock_guard<std::mutex> lock(device_->delivery_mutex_);
      if (device_->kept_events_.empty()) {
        --device_->host_operations_;
        return;
      }
      events.swap(device_->kept_events_);
    }
    device_->DeliverKeptEvents(events);
  }
}

void UsbInterface::DeliverKeptEvents(const std::vector<KeptEvent>& events) {
  for (const KeptEvent& kept : events) {
    try {
      CallHost(kept.host, kept.event, kept.flag, nullptr, 0, kept.index);
    } catch (...) {
      KELVO_LOG(LOG_WARN, "Internal: EventCallBack Exception");
    }
  }
}

void UsbInterface::OnCaptureEvent(KelvoEvent_t event, bool flag, VCMFrameBuffer* frame) {
  if (event != EVENT_FRAME) {
    try {
      uint64_t index = 0;
      HostCallback host;
      if (!CountEvent(&index, &host)) return;
      if (host.callback == nullptr) {
        KELVO_LOG(LOG_INFO, "Internal: EventCallBack Not Registered");
        return;
      }
      {
        std::lock_guard<std::mutex> lock(delivery_mutex_);
        if (host_operations_ > 0) {
          kept_events_.push_back(KeptEvent{event, flag, index, host});
          return;
        }
      }
      CallHost(host, event, flag, nullptr, 0, index);
    } catch (const std::exception& e) {
      KELVO_LOG(LOG_WARN, "Internal: OnCaptureEvent Exception: " << e.what());
    } catch (...) {
      KELVO_LOG(LOG_WARN, "Internal: OnCaptureEvent Exception");
    }
    return;
  }
  KelvoInterfaceImpl::OnCaptureEvent(event, flag, frame);
}

int UsbInterface::LogFailure(int result, const char* failureText) {
  if (result != 0) KELVO_LOG(LOG_WARN, failureText);
  return result;
}

bool UsbInterface::RefusedWhileStreamingInsideCallback(const char* operation) const {
  return streaming_.load() && RefusedInsideCallback(operation);
}

int UsbInterface::EnableStream(bool on) {
  if (RefusedWhileStreamingInsideCallback("EnableStream")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::EnableStream(on);
}

int UsbInterface::SetCamera(int CMD, const uint16_t* data, int len) {
  if (RefusedWhileStreamingInsideCallback("SetCamera")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::SetCamera(CMD, data, len);
}

int UsbInterface::ReadCamera(int CMD, char* data, int len) {
  if (RefusedWhileStreamingInsideCallback("ReadCamera")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::ReadCamera(CMD, data, len);
}

int UsbInterface::SetSensor(int CMD, int param, const uint16_t* data, int len) {
  if (RefusedWhileStreamingInsideCallback("SetSensor")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::SetSensor(CMD, param, data, len);
}

int UsbInterface::ReadSensor(int CMD, int param, char* data, int len) {
  if (RefusedWhileStreamingInsideCallback("ReadSensor")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::ReadSensor(CMD, param, data, len);
}

int UsbInterface::Configure(const uint16_t* data, size_t sendLen, void* recvData, int recvLen) {
  if (RefusedWhileStreamingInsideCallback("Configure")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::Configure(data, sendLen, recvData, recvLen);
}

int UsbInterface::SetCameraReadBack(int cmd, const uint16_t* data, int len, char* reply, int replyLen) {
  if (RefusedWhileStreamingInsideCallback("SetCameraReadBack")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::SetCameraReadBack(cmd, data, len, reply, replyLen);
}

int UsbInterface::ReadQMatrix(double* Q) {
  if (RefusedWhileStreamingInsideCallback("ReadQMatrix")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::ReadQMatrix(Q);
}

int UsbInterface::WriteQMatrix(const double* Q) {
  if (RefusedWhileStreamingInsideCallback("WriteQMatrix")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::WriteQMatrix(Q);
}

int UsbInterface::WriteCalibrateParam(const CamIntrinsic* left, const CamIntrinsic* right,
                                      const StereoExtrinsic* rt) {
  if (RefusedWhileStreamingInsideCallback("WriteCalibrateParam")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::WriteCalibrateParam(left, right, rt);
}

int UsbInterface::ReadCalibrateParam(CamIntrinsic* left, CamIntrinsic* right, StereoExtrinsic* rt) {
  if (RefusedWhileStreamingInsideCallback("ReadCalibrateParam")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  return KelvoInterfaceImpl::ReadCalibrateParam(left, right, rt);
}

int UsbInterface::SetHardwareROI(int Lx, int Ly, int Rx, int Ry, int W, int H) {
  HostOperation operation(this);
  return KelvoInterfaceImpl::SetHardwareROI(Lx, Ly, Rx, Ry, W, H);
}

int UsbInterface::ResetValidROI(int Lx, int Ly, int Rx, int Ry, int W, int H) {
  HostOperation operation(this);
  return KelvoInterfaceImpl::ResetValidROI(Lx, Ly, Rx, Ry, W, H);
}


// --- opening -------------------------------------------------------------------------

int UsbInterface::OpenDevice(const char* addr) {
  if (device_ready_.load()) return 0;
  ICaptureSession* session = CreateCaptureSession(1, GetInputImageSize(), 0);
  capture_session_.reset(session);
  if (session == nullptr) {
    KELVO_LOG(LOG_WARN, "Internal: CreateCaptureSession() Failed ");
    return ERRCODE_FAILED;
  }
  session->SetUsbIds(usb_product_id_, usb_vendor_id_);
  int index = -1;
  if (DeviceIndexOf(addr, &index) != 0) {
    KELVO_LOG(LOG_WARN, "Internal: SetDeviceAddress() Failed ");
    return ERRCODE_INVALIDARG;
  }
  int result = LogFailure(session->SetDeviceAddress(nullptr, index), "Internal: SetDeviceAddress() Failed ");
  if (result != 0) return result;
  result = LogFailure(session->AddVideoChannel(kVideoEndpoint), "Internal: AddVideoChannel() Failed ");
  if (result != 0) return result;
  result = LogFailure(session->AddControlChannel(kControlEndpoint, 0, false), "Internal: AddControlChannel() Failed ");
  if (result != 0) return result;
  // A callback the host registered before this session existed (on no
  // session, or on the enumeration session, which has no reader to take it).
  KeepPushDelivery(session);
  device_ready_ = true;
  return 0;
}

bool UsbInterface::IsDeviceVersionAccepted(int deviceVersion) {
  return deviceVersion == 1 || deviceVersion == 2 || deviceVersion == 8;
}

// A function try block: the session, its frame pool and the processor are
// allocated here.
int UsbInterface::InitDevice(int width, int height, int OutputFormat, int DeviceVersion, const char* addr) try {
  // From inside the host's callback the session's reading thread would stop
  // itself.
  if (RefusedInsideCallback("InitDevice")) return ERRCODE_DEVICE_BUSY;
  if (!IsDeviceVersionAccepted(DeviceVersion)) {
    KELVO_LOG(LOG_WARN, "InitDevice Failed, HardwareVersion Error");
    return ERRCODE_INVALIDARG;
  }
  // Checked before the device is looked for, and before an open device's
  // geometry is touched.
  if (CheckInitImage(width, height, OutputFormat, DeviceVersion,
                     [this](int v) { return IsDeviceVersionAccepted(v); }) != 0) {
    KELVO_LOG(LOG_WARN, "Internal: InitializeDevice Failed");
    return ERRCODE_INVALIDARG;
  }
  // The index too: OpenDevice, which would refuse it, returns at once on an
  // open device, after the stream below was stopped and the device reset.
  int index = -1;
  if (DeviceIndexOf(addr, &index) != 0) {
    KELVO_LOG(LOG_WARN, "Internal: InitDevice Device Index Out Of Range");
    return ERRCODE_INVALIDARG;
  }
  HostOperation operation(this);
  CommandLock command(this, "InitDevice");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  const bool wasOpen = device_ready_.load();
  // Opened again while streaming: the reading thread reads the geometry, the
  // version and the regions that InitializeDevice rewrites, so it ends first.
  if (streaming_.load()) StopCaptureSession();
  int result = InitializeDevice(width, height, OutputFormat, DeviceVersion, addr);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Internal: InitializeDevice Failed");
    return result;
  }
  // An object whose device was lost still counts as open (OpenDevice kept
  // its session): the stop sent here is what finds the device gone.
  if (SetStreamState(false) == ERRCODE_USB_NO_DEVICE && wasOpen) {
    result = ReopenLostDevice(addr);
    if (result != 0) return result;
  }
  return IdentifyDevice();
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: InitDevice Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: InitDevice Exception");
  return ERRCODE_OUTOFMEMORY;
}

int UsbInterface::ReopenLostDevice(const char* addr) {
  // The session still holds the lost device's handle, which no transfer can
  // use again: kept, every command of this object would fail for good, with
  // the device back. It goes (its reading thread first), and the device is
  // looked for and opened as a fresh object opens it.
  KELVO_LOG(LOG_INFO, "Internal: Device Lost, Opening It Again");
  StopCaptureSession();
  capture_session_.reset();
  device_ready_ = false;
  const int result = OpenDevice(addr);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Internal: InitializeDevice Failed");
    return result;
  }
  SetStreamState(false);
  return 0;
}

int UsbInterface::IdentifyDevice() {
  if (device_version_ != 8) return 0;
  char deviceInfo[kProductIdBytes + 1] = {};
  // The product block is read as ReadProductID(2, ...) reads it, with its
  // trace; the command lock is already held here.
  KELVO_LOG(LOG_INFO, "Command: ReadProductID( CMD_" << 2 << ", Len_" << kProductIdBytes << ")");
  const int result =
      ReadFlashData(static_cast<uint16_t>(GetProductIDCommand(2, true)), deviceInfo, kProductIdBytes);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Internal: ReadProductID Failed");
    return result;
  }
  deviceInfo[kProductIdBytes] = 0;
  const char sensorType = deviceInfo[kSensorTypeOffset];
  if (sensorType == 'C') {
    KELVO_LOG(LOG_INFO, "Internal: Device SensorType: Color");
    device_version_ = 1;
  } else if (sensorType == 'M') {
    KELVO_LOG(LOG_INFO, "Internal: Device SensorType: Gray");
    device_version_ = 2;
  } else {
    KELVO_LOG(LOG_INFO, "Internal: Device SensorType Error: " << sensorType);
    return ERRCODE_UNEXPECTED;
  }
  UpdateFrameSize(GetInputImageSize());
  // The host's geometry is checked against the detected layout only here: a
  // processor that cannot be made leaves the device unable to deliver a
  // frame, which the host learns now rather than from an empty stream.
  return CreateImageProcessor(output_format_, device_version_);
}

// --- settings --------------------------------------------------------------------------

int UsbInterface::ShortBayerLayout() { return device_version_ == 1 ? REORDER_TILE_16X8 : -1; }

int UsbInterface::SetShortBayerMode(bool on) {
  KELVO_LOG(LOG_INFO, "Command: SetShortBayerMode: " << (on ? "True" : "False"));
  // Only frames of 2-byte samples can carry 16-bit Bayer: a gray or laser
  // layout given a 2-byte processor would have every frame refused.
  const int layout = ShortBayerLayout();
  if (layout < 0) return ERRCODE_NOT_SUPPORTED;
  const uint16_t enableData = on ? 1 : 0;
  // A camera that did not take the switch keeps sending what it sent: the
  // processor stays as it is.
  const int result = SetCamera(41, &enableData, static_cast<int>(sizeof(enableData)));
  if (result != 0) return result;
  int error = ERRCODE_OK;
  std::shared_ptr<StereoImgProcessor> processor = CreateStereoImgProcessor(
      roi_left_.width, roi_left_.height, output_format_, layout, on ? PIXEL_SHORT_BAYER : PIXEL_YUYV, &error);
  if (!processor) return error;
  // Swapped under the conversion lock: a frame being converted on the reading
  // thread keeps the processor it started with.
  ReplaceImageProcessor(std::move(processor));
  return 0;
}

int UsbInterface::SetTimeStampMode(bool /*on*/) { return 0; }

ICaptureSession* UsbInterface::GetCaptureSession() { return nullptr; }

int UsbInterface::GetUsbDeviceInfo(void* info, int* len) {
  if (len == nullptr) return ERRCODE_POINTER;
  *len = 4;
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  return capture_session_->GetUsbDeviceInfo(info);
}

// --- sending and acknowledgements -----------------------------------------------------

int UsbInterface::SendData(const void* data, int len, bool /*framed*/) {
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  // The doubled bytes are built in the 4096-byte transport buffer.
  if (len < 0 || len > kMaxSendBytes) return ERRCODE_INVALIDARG;
  if (data == nullptr && len > 0) return ERRCODE_POINTER;
  int bytes = len;
  const int packed = PackWordsForUsb(static_cast<const uint16_t*>(data), &bytes, transport_buffer_.get());
  if (packed != 0) return packed;
  return capture_session_->SendData(transport_buffer_.get(), static_cast<size_t>(bytes));
}

int UsbInterface::WaitCommandAck(uint16_t code) {
  switch (code) {
    case 5: case 6: case 31: case 144:
      return 0;
    default:
      return WaitForAck(code, kCommandAckTimeoutMs);
  }
}

int UsbInterface::WaitReadAck(uint16_t code) { return WaitForAck(code, kReadAckTimeoutMs); }

int UsbInterface::WaitForAck(uint16_t code, int timeoutMs) {
  return AwaitAck(code, timeoutMs, kAckBytes, kTextAckMismatch);
}

int UsbInterface::CheckCommandSupported(uint16_t code) {
  if ((code >= 21 && code <= 25) || (code >= 240 && code <= 242)) return ERRCODE_NOT_SUPPORTED;
  switch (code) {
    case 27: case 74: case 80: case 81: case 137:
      return ERRCODE_NOT_SUPPORTED;
    default:
      return 0;
  }
}

bool UsbInterface::NeedSwapBytes(uint16_t code) {
  switch (code) {
    case 5: case 6: case 9: case 10: case 11: case 12: case 15: case 16:
      return true;
    default:
      return false;
  }
}

// --- stream ------------------------------------------------------------------------------

int UsbInterface::SetStreamState(bool on) {
  if (on) {
    FlushCaptureSession();
    const int result = SendCommand(COMMAND_START_CAPTURE, 0, nullptr, 0);
    if (result != 0) return result;
    streaming_ = true;
    StartCaptureSession();
    return 0;
  }
  StopCaptureSession();
  streaming_ = false;
  const int result = SendCommand(COMMAND_STOP_CAPTURE, 0, nullptr, 0);
  int step = SendCommand(COMMAND_RESET_USB_STREAM, 0, nullptr, 0);
  if (step != 0) return step;
  step = SendCommand(COMMAND_RESET_LASER_USB_CTRL, 0, nullptr, 0);
  if (step != 0) return step;
  if (capture_session_) capture_session_->ResetTransports();
  return result;
}

int UsbInterface::PrepareSnap() {
  FlushCaptureSession();
  const int result = SendCommand(COMMAND_RESET_USB_STREAM, 0, nullptr, 0);
  if (result != 0) return result;
  return SendCommand(COMMAND_RESET_LASER_USB_CTRL, 0, nullptr, 0);
}

int UsbInterface::GetInputImageSize() {
  const int64_t pixels = static_cast<int64_t>(roi_left_.width) * roi_left_.height;
  int64_t bytes = 0;
  if (device_version_ == 1) {
    bytes = 2 * pixels;
  } else if (device_version_ == 2) {
    bytes = pixels;
  } else {
    KELVO_LOG(LOG_INFO, "Internal: Usb GetInputImageSize() Error Type");
  }
  return static_cast<int>(std::clamp<int64_t>(bytes, 0, INT_MAX));
}

int UsbInterface::UpdateFrameSize(int frameBytes) {
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  StopCaptureSession();
  const int result = capture_session_->SetFrameGeometry(frameBytes, kFrameGeometryPacketBytes);
  // While the stream is on (the size changed under a running stream, as a
  // debug-mode switch or a region change does), the reader runs again on the
  // new frames: left stopped, the device would stream to nobody while the
  // library reports the stream on and every grab runs into its time-out.
  if (streaming_.load()) StartCaptureSession();
  return result;
}

// --- item maps ---------------------------------------------------------------------------

int UsbInterface::GetCameraCommand(int CMD, bool read) {
  static constexpr UsbItemCodes kItems[] = {
      {0, 18, 0},     {1, 17, 0},   {32, 64, 0},   {33, 66, 0},     {34, 68, 0},     {36, 154, 155},
      {37, 74, 0},    {40, 80, 81}, {41, 152, 0},  {43, 156, 157},  {45, 170, 171},
  };
  return LookUpUsbItem(kItems, CMD, read, 0);
}

int UsbInterface::GetSensorCommand(int CMD, bool read) {
  static constexpr UsbItemCodes kItems[] = {
      {0, 128, 129}, {1, 130, 131}, {2, 132, 133}, {3, 30, -1},    {4, 136, 137},
      {5, 140, 141}, {6, ERRCODE_NOT_SUPPORTED, ERRCODE_NOT_SUPPORTED}, {7, 158, 159},
      {8, 148, 149}, {10, 126, 127}, {11, 153, -1}, {12, 68, 69},
  };
  return LookUpUsbItem(kItems, CMD, read, -1);
}

}  // namespace Kelvo
