// UsbLaserInterface: opening, the device list, frame sizes, the debug mode,
// snaps and the conversion of a received frame into the host's buffers.
#include "device/usb/usb_laser_interface.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>

#include "api/kelvo_errors.h"
#include "device/cam_param.h"
#include "device/laser_info.h"
#include "imgproc/stereo_img_processor.h"
#include "libCapture/usb/usb_channel.h"
#include "libCapture/video/frame_buffer.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// Where BindDevice writes an entry's fields (SDnKelvoDeviceInfo, little-endian).
constexpr size_t kEntryHardwareVersion = 0;
constexpr size_t kEntrySerialId = 5;
constexpr size_t kEntryDeviceVersion = 40;
constexpr size_t kEntryInfoWordA = 44;
constexpr size_t kEntryInfoWordB = 48;
constexpr size_t kEntryRoiLx = 52;
constexpr size_t kEntryRoiLy = 56;
constexpr size_t kEntryRoiRx = 60;
constexpr size_t kEntryRoiRy = 64;
constexpr size_t kEntryRoiWidth = 68;
constexpr size_t kEntryRoiHeight = 72;

void StoreEntryInt(uint8_t* entry, size_t offset, int32_t value) {
  StoreLe32(entry + offset, static_cast<uint32_t>(value));
}

}  // namespace

UsbLaserInterface::UsbLaserInterface(const uint8_t* deviceId8) : UsbInterface(deviceId8) {}

UsbLaserInterface::~UsbLaserInterface() {
  // The reading thread calls this object's ProcessFrame: it ends first.
  StopCaptureSession();
}

// --- device list ---------------------------------------------------------------------------

int UsbLaserInterface::EnumDevices(void* list) {
  // The listing replaces the session: from inside the host's callback that
  // would be the reading thread's own.
  if (RefusedInsideCallback("EnumDevices")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  CommandLock command(this, "EnumDevices");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  return EnumerateUsbDevices(list);
}

int UsbLaserInterface::EnumerateUsbDevices(void* list) {
  // The listing needs a session of its own, and an open device object's
  // session is the one its stream and commands run on: replaced, the object
  // would stay "open" on a session without its device.
  if (device_ready_.load()) return ERRCODE_EXCEPTION;
  if (list == nullptr) return ERRCODE_POINTER;
  ICaptureSession* session = CreateCaptureSession(1, GetInputImageSize(), 0);
  capture_session_.reset(session);
  if (session == nullptr) {
    KELVO_LOG(LOG_WARN, "Internal: CreateCaptureSession() Failed ");
    return ERRCODE_FAILED;
  }
  session->SetUsbIds(usb_product_id_, usb_vendor_id_);
  const int result =
      session->EnumUSBDevcie(list, [this](SDnKelvoDeviceInfo* entry, int index) { return BindDevice(entry, index); });
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Internal: EnumUSBDevcie() Failed ");
    return result;
  }
  // The entries keep the serial ids their devices sent; a host opens one
  // of them by its device_index (see InitDevice).
  return 0;
}

int UsbLaserInterface::BindDevice(SDnKelvoDeviceInfo* entry, int index) {
  KELVO_LOG(LOG_INFO, "Internal: BindDevice");
  int result = LogFailure(capture_session_->SetDeviceAddress("Unknow", index), "Internal: SetDeviceAddress() Failed ");
  if (result != 0) return result;
  result = LogFailure(capture_session_->AddControlChannel(kControlEndpoint, 0, false),
                      "Internal: AddControlChannel() Failed ");
  if (result != 0) return result;
  capture_session_->ResetTransports();
  // The device is stopped and reset before it is asked anything.
  const struct {
    uint16_t code;
    const char* failureText;
  } kResets[] = {
      {COMMAND_STOP_CAPTURE, "send COMMAND_STOP_CAPTURE error"},
      {COMMAND_RESET_LASER_USB_CTRL, "send COMMAND_RESET_LASER_USB_CTRL error"},
      {COMMAND_RESET_LASER, "send COMMAND_RESET_LASER error"},
  };
  for (const auto& reset : kResets) {
    result = LogFailure(SendCommand(reset.code, 0, nullptr, 0), reset.failureText);
    if (result != 0) return result;
  }
  if (capture_session_->ResetTransports() != 0) {
    KELVO_LOG(LOG_WARN, "ResetLaserDevice return failed!!!");
    return ERRCODE_FAILED;
  }
  LaserInfo info;
  result = RequestLaserInfo(&info, kInfoReplyTimeoutMs,
                            {"send COMMAND_GET_LASERINFO error", Drune::utilSystem::LOG_WARN,
                             "Read COMMAND_GET_LASERINFO error", Drune::utilSystem::LOG_WARN});
  if (result != 0) return result;
  // Byte stores: the host's list need not be aligned for its 32-bit fields.
  uint8_t* bytes = reinterpret_cast<uint8_t*>(entry);
  StoreEntryInt(bytes, kEntryInfoWordA, info.infoWordA);
  StoreEntryInt(bytes, kEntryInfoWordB, info.infoWordB);
  StoreEntryInt(bytes, kEntryRoiLx, info.lx);
  StoreEntryInt(bytes, kEntryRoiLy, info.ly);
  StoreEntryInt(bytes, kEntryRoiRx, info.rx);
  StoreEntryInt(bytes, kEntryRoiRy, info.ry);
  StoreEntryInt(bytes, kEntryRoiWidth, static_cast<int32_t>(info.lxEnd) - info.lx);
  StoreEntryInt(bytes, kEntryRoiHeight, static_cast<int32_t>(info.lyEnd) - info.ly);
  StoreEntryInt(bytes, kEntryDeviceVersion, DetectUsbLaserVersion(info.hardwareVersion));
  StoreLe32(bytes + kEntryHardwareVersion, info.hardwareVersion);

  char serial[kSerialIdBytes] = {};
  size_t got = 0;
  result = LogFailure(SendCommand(COMMAND_READ_SERIALID, 0, nullptr, static_cast<int>(sizeof(serial))),
                      "send COMMAND_READ_SERIALID error");
  if (result != 0) return result;
  result = LogFailure(ReadReply(COMMAND_READ_SERIALID, serial, sizeof(serial), &got, kInfoReplyTimeoutMs,
                                ReplyLength::kExact),
                      "Read COMMAND_READ_SERIALID error");
  if (result != 0) return result;
  std::memcpy(bytes + kEntrySerialId, serial, sizeof(serial));
  return 0;
}

// --- opening ---------------------------------------------------------------------------------

bool UsbLaserInterface::IsDeviceVersionAccepted(int deviceVersion) {
  return deviceVersion == 3 || deviceVersion == 4 || deviceVersion == 8;
}

int UsbLaserInterface::IdentifyDevice() {
  LaserInfo info;
  const int result = RequestLaserInfo(&info, kInfoReplyTimeoutMs,
                            {"Internal: Send Laser Info Failed", Drune::utilSystem::LOG_INFO,
                             "Internal: Read Laser Info error", Drune::utilSystem::LOG_WARN});
  if (result != 0) return result;
  debug_mode_ = info.debugMode != 0;
  if (device_version_ == 8) {
    device_version_ = DetectUsbLaserVersion(info.hardwareVersion);
    CreateImageProcessor(output_format_, device_version_);
  }
  RoiRect left;
  RoiRect right;
  LaserInfoRegions(info, &left, &right);
  KELVO_LOG(LOG_INFO, "Internal: Initialize Read Laser Info( L_" << left.x << ", " << left.y << ", R_" << right.x
                                                                 << ", " << right.y << ", W_" << left.width
                                                                 << ", H_" << left.height << " )");
  // The regions come from the device unchecked: an end before its start
  // gives a negative size, a short block a zero one, and a region outside the
  // image would size the frames and the processor for images that cannot be
  // cut out (negative sizes wrap into huge frames). Such regions are not
  // taken; the full image stays.
  if (RegionsFitImage(left, right, image_width_, image_height_)) {
    roi_left_ = left;
    roi_right_ = right;
  } else {
    KELVO_LOG(LOG_WARN, "Internal: Laser Info Regions Refused, Full Frame Kept");
  }
  UpdateFrameSize(GetInputImageSize());
  // The host's geometry meets the detected layout only here: a processor
  // that cannot be made is reported rather than left to an empty stream.
  return CreateImageProcessor(output_format_, device_version_);
}

// --- sizes ------------------------------------------------------------------------------------

size_t UsbLaserInterface::RawImageBytes() const {
  const int64_t bytes = 2 * static_cast<int64_t>(roi_left_.width) * roi_left_.height;
  return static_cast<size_t>(std::clamp<int64_t>(bytes, 0, INT_MAX));
}

int UsbLaserInterface::GetInputImageSize() {
  const int64_t pixels = static_cast<int64_t>(roi_left_.width) * roi_left_.height;
  int64_t bytes = 0;
  if (device_version_ == 4) {
    bytes = 2 * pixels;
  } else if (device_version_ == 3) {
    bytes = debug_mode_.load() ? pixels + kLaserHalfBlockBytes : kLaserHalfBlockBytes;
  }
  return static_cast<int>(std::clamp<int64_t>(bytes, 0, INT_MAX));
}

int UsbLaserInterface::GetOutputFrameSize() {
  if (device_version_ != 3) return KelvoInterfaceImpl::GetOutputFrameSize();
  if (!debug_mode_.load()) return kLaserBlockBytes;
  const int64_t bytes = static_cast<int64_t>(KelvoInterfaceImpl::GetOutputFrameSize()) + kLaserBlockBytes;
  return static_cast<int>(std::min<int64_t>(bytes, INT_MAX));
}

bool UsbLaserInterface::FrameHasImages() {
  // Taken from the debug flag alone, a stereo-only model reporting debug mode
  // off (or set to it by SetLaserDebugMode) would have both of its images
  // written to one place of the host's buffer.
  return device_version_ == 4 || debug_mode_.load();
}

int UsbLaserInterface::ShortBayerLayout() {
  int layout = 0;
  // Only the stereo-only model sends 2-byte samples.
  if (device_version_ != 4 || !ImageLayoutForVersion(4, &layout, nullptr)) return -1;
  return layout;
}

// --- debug mode and snaps --------------------------------------------------------------------

// The session rebuilds its reader (an allocation that may throw).
int UsbLaserInterface::SetLaserDebugMode(bool on, int bufferCount, int bufferBytes) try {
  KELVO_LOG(LOG_INFO, "Command: UsbLaserInterface::SetLaserDebugMode: " << (on ? "True" : "False"));
  // The frame size changes by stopping the reading thread: from inside the
  // host's callback that would be the thread stopping itself.
  if (RefusedInsideCallback("SetLaserDebugMode")) return ERRCODE_DEVICE_BUSY;
  HostOperation operation(this);
  CommandLock command(this, "SetLaserDebugMode");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  if (device_version_ == 4) {
    debug_mode_ = on;
    return ERRCODE_NOT_SUPPORTED;
  }
  // A pool of no frames is refused by the session: the call would report
  // success with the old pool in place, the device switched, and the next
  // grab would fail. One beyond the bound would be built whole, taking
  // memory for frames no host waits for. Nothing is sent, the mode stays.
  if (bufferCount < 1 || bufferCount > kMaxLaserDebugBuffers) return ERRCODE_INVALIDARG;
  const bool wasOn = debug_mode_.load();
  // Set first, whatever follows: a device that switched without its
  // acknowledgement reaching us sends the new layout. Frames of the other
  // layout are refused by ProcessFrame.
  debug_mode_ = on;
  const uint16_t mode = on ? 1 : 0;
  const int result = SendCommand(COMMAND_LASER_DEBUG_MODE, 0, &mode, static_cast<int>(sizeof(mode)));
  if (result != 0) return result;
  if (!capture_session_) return 0;
  capture_session_->SetFrameBuffers(bufferCount, bufferBytes);
  if (UpdateFrameSize(GetInputImageSize()) == ERRCODE_OUTOFMEMORY) {
    // No pool of that many frames (the session keeps its old reader): the
    // device goes back to the mode it was in, the session to the old count
    // and frame size, so frames keep coming.
    KELVO_LOG(LOG_WARN, "Internal: SetLaserDebugMode Pool Of " << bufferCount << " Frames Not Allocated");
    debug_mode_ = wasOn;
    const uint16_t oldMode = wasOn ? 1 : 0;
    SendCommand(COMMAND_LASER_DEBUG_MODE, 0, &oldMode, static_cast<int>(sizeof(oldMode)));
    capture_session_->SetFrameBuffers(frame_buffer_count_ > 0 ? frame_buffer_count_ : UsbChannel::FramePoolSize(),
                                      bufferBytes);
    UpdateFrameSize(GetInputImageSize());
    return ERRCODE_OUTOFMEMORY;
  }
  frame_buffer_count_ = bufferCount;
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: SetLaserDebugMode Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: SetLaserDebugMode Exception");
  return ERRCODE_OUTOFMEMORY;
}

int UsbLaserInterface::TriggerSnap() {
  const uint8_t snapNumber[4] = {1, 0, 0, 0};  // the 32-bit value 1
  return SendCommand(COMMAND_LASER_SNAP, 0, snapNumber, static_cast<int>(sizeof(snapNumber)));
}

bool UsbLaserInterface::IsQuietCommand(uint16_t code) { return code == COMMAND_LASER_SNAP; }

int UsbLaserInterface::WaitCommandAck(uint16_t code) {
  switch (code) {
    case 5: case 6: case 31: case 53: case 144: case 174: case 196:
      return 0;
    case 182: case 193:
      return WaitForAck(code, kLongAckTimeoutMs);
    default:
      return WaitForAck(code, kCommandAckTimeoutMs);
  }
}

// --- calibration block -------------------------------------------------------------------------

int UsbLaserInterface::QMatToCamParam(const cv::Mat& Q, int* len, uint8_t** block) {
  return QMatToCamParamFixedPoint(Q, len, block);
}

int UsbLaserInterface::CamParamToQMat(int len, const uint8_t* block, cv::Mat* Q) {
  return CamParamToQMatFixedPoint(len, block, Q);
}

// --- conversion --------------------------------------------------------------------------------

int UsbLaserInterface::ProcessFrame(FrameImages* out, VCMFrameBuffer* frame) {
  const int version = device_version_;
  if (out == nullptr) return ERRCODE_POINTER;
  if (version == 4) return KelvoInterfaceImpl::ProcessFrame(out, frame);
  if (version != 3) return ERRCODE_NOTIMPL;
  if (frame == nullptr) return ERRCODE_POINTER;
  const VCMFrameBuffer& held = *frame;
  const bool debug = debug_mode_.load();
  const size_t imageBytes = debug ? RawImageBytes() : 0;
  const size_t readable = static_cast<size_t>(held.ReadableBytes());
  // Each frame is read at the size in force when it was read. Across a
  // debug-mode switch (or one the device refused, which leaves the flag
  // changed) frames of the other layout still come: a 32800-byte frame read
  // with images in front would be read past its end, and a frame with images
  // read as the block alone would hand out image bytes as the laser block.
  if (readable != imageBytes + kLaserBlockBytes) {
    KELVO_LOG(LOG_INFO, "Internal: UsbLaserInterface::ProcessFrame Layout Mismatch, Bytes " << readable
                                                                                            << ", DebugMode " << debug);
    return ERRCODE_BUFFER_SIZE;
  }
  const uint8_t* data = held.Data();
  if (debug) {
    const int result = ConvertImages(data, imageBytes, out);
    if (result != 0) return result;
  }
  if (out->laser == nullptr) return ERRCODE_POINTER;
  std::memcpy(out->laser, data + imageBytes, kLaserBlockBytes);
  return 0;
}

// --- item maps -----------------------------------------------------------------------------------

int UsbLaserInterface::GetCameraCommand(int CMD, bool read) {
  static constexpr UsbItemCodes kItems[] = {
      {0, 18, 0},     {1, 17, 0},     {32, 64, 0},    {33, 66, 0},    {34, 68, 0},    {36, 154, 155},
      {37, 84, 0},    {40, 80, 81},   {41, 183, 0},   {43, 156, 157}, {44, 158, 0},   {46, 174, 35},
      {47, 164, 165}, {48, 170, 171}, {49, 182, 0},   {50, 194, 195}, {51, 193, 0},   {52, 179, 0},
      {53, 56, 57},   {54, 0, COMMAND_GET_LASERINFO},
  };
  return LookUpUsbItem(kItems, CMD, read, 0);
}

int UsbLaserInterface::GetSensorCommand(int CMD, bool read) {
  static constexpr UsbItemCodes kVersion3[] = {
      {1, 130, 131}, {7, 158, 159}, {8, 148, 149}, {12, 68, -1}, {13, 180, -1},
  };
  static constexpr UsbItemCodes kVersion4[] = {
      {0, 128, 129}, {1, 130, 131}, {2, 132, 133}, {3, 30, -1},  {4, 136, 137},
      {5, 140, 141}, {7, 158, 159}, {10, 126, 127}, {11, 153, -1}, {12, 68, 69},
  };
  if (device_version_ == 3) return LookUpUsbItem(kVersion3, CMD, read, -1);
  if (device_version_ == 4) return LookUpUsbItem(kVersion4, CMD, read, -1);
  return -1;
}

}  // namespace Kelvo
