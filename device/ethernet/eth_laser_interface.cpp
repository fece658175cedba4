// EthLaserInterface: opening, frame sizes, the stream switch, snaps and the
// conversion of a received frame into the host's buffers.
#include "device/ethernet/eth_laser_interface.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "api/kelvo_errors.h"
#include "device/cam_param.h"
#include "device/laser_info.h"
#include "imgproc/stereo_img_processor.h"
#include "libCapture/video/frame_buffer.h"
#include "utility/log.h"
#include "utility/osal.h"

namespace Kelvo {

namespace {

constexpr int kLaserInfoAckTimeoutMs = 500;  // the information reply
constexpr int kSnapRefillThreshold = 27;     // never reached within one laser-only frame

bool IsLaserVariant(int version) { return version == 5 || version == 7; }

// Bytes of the image part of a frame that the session cut in the laser
// layout, or -1 when the frame was not cut that way.
int64_t LaserImagePartBytes(const VCMFrameBuffer& frame) {
  const StreamInfo& g = frame.Session().Geometry();
  if (!g.laserLayout || g.packetSize <= 0 || g.packetsPerImage < 0) return -1;
  const int64_t full = static_cast<int64_t>(g.packetsPerImage) * g.packetSize;
  return g.lastPacketBytes > 0 ? full - (g.packetSize - g.lastPacketBytes) : full;
}

// True when every datagram stored in a frame cut in the laser layout has the
// size that layout gives its place: a full packet everywhere but at the
// image part's end (counted as its short length whatever arrived) and at the
// laser block's end (its tail, also when padded to a full packet). A
// datagram of the other layout, sent before a debug-mode switch and arriving
// after it, falls into the frame of the same frame id: the image part's short
// last datagram of a frame with images lands where the laser-only layout
// expects a full one, and a laser-only frame's last datagram, shorter than a
// full one, lands inside a frame with images.
bool DatagramSizesFitLayout(const VCMFrameBuffer& frame) {
  const SessionInfo& session = frame.Session();
  const StreamInfo& g = session.Geometry();
  if (!g.laserLayout || g.packetSize <= 0 || g.packetsPerFrame <= 0) return true;
  const int64_t packet = g.packetSize;
  const int64_t tail = kLaserBlockBytes % packet != 0 ? kLaserBlockBytes % packet : packet;
  const int imageEnd = g.lastPacketBytes > 0 ? g.packetsPerImage - 1 : -1;
  for (int i = 0; i < g.packetsPerFrame; ++i) {
    const int64_t counted = session.CountedBytesAt(i);
    if (counted < 0 || i == imageEnd) continue;
    if (counted != (i == g.packetsPerFrame - 1 ? tail : packet)) return false;
  }
  return true;
}

}  // namespace

EthLaserInterface::EthLaserInterface(const uint8_t* deviceId8) : EthernetInterface(deviceId8) {
  udp_packet_size_ = kPacketBytes;
  time_stamp_mode_ = 3;
  receiver_mode_ = 1;
  down_speed_ = 15;
  // This device numbers its flash-data chunks, so a chunk out of sequence
  // is worth a log line.
  check_message_sequence_ = true;
}

EthLaserInterface::~EthLaserInterface() {
  // From here on the video worker starts no restart or probe, and the
  // heartbeat no probe; the one under way (holding command_mutex_) ends
  // before the stop below, so no start command can follow it.
  closing_ = true;
  StopHeartbeatThread();
  {
    std::lock_guard<std::mutex> command(command_mutex_);
    if (streaming_.load()) SetStreamState(false);
  }
  // Closed while this part is alive: its EVENT_STOPPED reaches the host
  // through this kind's event handler, as when InitDevice closes it.
  CloseCaptureSession();
  devices_.clear();
}

int64_t EthLaserInterface::NowMs() { return osal_Time_NowMs(); }

int EthLaserInterface::EnumDevices(void* /*list*/) { return ERRCODE_NOT_SUPPORTED; }

// --- opening -------------------------------------------------------------------------

void EthLaserInterface::ReleaseSession() {
  if (!capture_session_) return;
  {
    std::lock_guard<std::mutex> command(command_mutex_);
    if (streaming_.load()) SetStreamState(false);
  }
  StopCaptureSession();
  std::unique_ptr<ICaptureSession> old;
  {
    std::lock_guard<std::mutex> command(command_mutex_);
    device_ready_ = false;
    old = std::move(capture_session_);
  }
  // Deleting the session raises its stop event, which reaches the host's
  // callback: no lock of this object is held here.
  old.reset();
}

// A function try block: the session, its frame pools and the processor are
// allocated here, and a failed allocation must not leave as an exception.
int EthLaserInterface::InitDevice(int width, int height, int OutputFormat, int DeviceVersion, const char* addr) try {
  // Called from inside the host's callback, the session would be released
  // by one of its own threads.
  if (RefusedInsideCallback("InitDevice")) return ERRCODE_DEVICE_BUSY;
  if (DeviceVersion < 5 || DeviceVersion > 8) {
    KELVO_LOG(LOG_WARN, "InitDevice Failed, HardwareVersion Error");
    return ERRCODE_INVALIDARG;
  }
  // Checked before the open device is let go.
  if (CheckOpenAddress(addr) != 0) return ERRCODE_INVALIDARG;
  if (CheckInitImage(width, height, OutputFormat, DeviceVersion, [](int v) { return v >= 5 && v <= 7; }) != 0) {
    KELVO_LOG(LOG_WARN, "Internal: InitializeDevice Failed");
    return ERRCODE_INVALIDARG;
  }
  // A second InitDevice: the heartbeat of the first one must not probe
  // through the session that is replaced, and it is joined before the command
  // mutex is taken (it waits for that mutex itself).
  StopHeartbeatThread();
  ReleaseSession();
  int result = 0;
  {
    CommandLock command(this, "InitDevice");
    if (command.Refused()) return ERRCODE_DEVICE_BUSY;
    result = InitDeviceLocked(width, height, OutputFormat, DeviceVersion, addr);
  }
  if (result != 0) return result;
  // Runs one cycle when the heartbeat is disabled, or for good when the host
  // enabled it before.
  {
    std::lock_guard<std::mutex> lock(heartbeat_mutex_);
    // A SetHeartbeat on another thread may have started one meanwhile.
    if (!closing_.load() && !heartbeat_thread_.joinable()) {
      heartbeat_stop_ = false;
      heartbeat_thread_ = std::thread([this] { HeartbeatThread(); });
    }
  }
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: InitDevice Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: InitDevice Exception");
  return ERRCODE_OUTOFMEMORY;
}

int EthLaserInterface::InitDeviceLocked(int width, int height, int OutputFormat, int DeviceVersion,
                                        const char* addr) {
  int result = InitializeDevice(width, height, OutputFormat, DeviceVersion, addr);
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Internal: InitializeDevice Failed");
    return result;
  }
  // This device puts its id in front of every datagram.
  capture_session_->SetReceiveKeying(1, 0);
  SetStreamState(false);

  LaserInfo info;
  result = RequestLaserInfo(&info, kLaserInfoAckTimeoutMs,
                            {"Internal: Send Laser Info Failed", Drune::utilSystem::LOG_INFO,
                             "Internal: Read Laser Info error", Drune::utilSystem::LOG_INFO});
  if (result != 0) return result;
  debug_mode_ = info.debugMode != 0;
  const bool detected = device_version_ == 8;
  if (detected) {
    device_version_ = DetectEthLaserVersion(info.variantWord, info.hardwareVersion);
    KELVO_LOG(LOG_WARN, "Internal: Initialize Read Hardware Version: " << device_version_);
    CreateImageProcessor(output_format_, device_version_);
  }
  RoiRect left;
  RoiRect right;
  LaserInfoRegions(info, &left, &right);
  KELVO_LOG(LOG_WARN, "Internal: Initialize Read Laser Info( DebugMode_" << (debug_mode_.load() ? 1 : 0) << ", L_"
                                                                         << left.x << ", " << left.y << ", R_"
                                                                         << right.x << ", " << right.y << ", W_"
                                                                         << left.width << ", H_" << left.height
                                                                         << " )");
  // A region end before its start (or a short block) gives a size of zero or
  // less: the frame sizes would go negative and wrap into huge pools and
  // copies. Such regions are not taken; the full frame stays.
  if (left.width > 0 && left.height > 0) {
    roi_left_ = left;
    roi_right_ = right;
  } else {
    KELVO_LOG(LOG_WARN, "Internal: Laser Info Regions Refused, Full Frame Kept");
  }
  capture_session_->SetTimeStampMode(time_stamp_mode_.load(), GetAuxDataSize());
  capture_session_->SetReceiverMode(receiver_mode_);
  UpdateFrameSize(GetInputImageSize());
  const int image = CreateImageProcessor(output_format_, device_version_);
  capture_session_->RegisterRetransCallback(
      [this](int label, int firstPacket, int count) { TriggerRetransmit(label, firstPacket, count); });
  // Only a detected version meets the host's image here for the first time
  // (InitDevice checked the others): a processor that cannot be made for it
  // is reported, as no frame could be delivered.
  return detected ? image : 0;
}

// --- sizes -------------------------------------------------------------------------------

size_t EthLaserInterface::RawImageBytes() const {
  const int64_t bytes = 2 * static_cast<int64_t>(roi_left_.width) * roi_left_.height;
  return static_cast<size_t>(std::clamp<int64_t>(bytes, 0, INT_MAX));
}

bool EthLaserInterface::RoutesUnkeyed() const { return false; }

int EthLaserInterface::GetInputImageSize() {
  const int64_t pixels = static_cast<int64_t>(roi_left_.width) * roi_left_.height;
  int64_t bytes = 0;
  if (IsLaserVariant(device_version_)) {
    bytes = debug_mode_.load() ? pixels + kLaserHalfBlockBytes : kLaserHalfBlockBytes;
  } else if (device_version_ == 6) {
    bytes = 2 * pixels + kStereoOnlyTailBytes;
  }
  return static_cast<int>(std::clamp<int64_t>(bytes, 0, INT_MAX));
}

int EthLaserInterface::GetAuxDataSize() {
  if (IsLaserVariant(device_version_)) return kLaserBlockBytes;
  if (device_version_ == 6) return 2 * kStereoOnlyTailBytes;
  return 0;
}

int EthLaserInterface::GetOutputFrameSize() {
  if (!IsLaserVariant(device_version_)) return KelvoInterfaceImpl::GetOutputFrameSize();
  if (!debug_mode_.load()) return kLaserBlockBytes;
  const int64_t bytes = static_cast<int64_t>(KelvoInterfaceImpl::GetOutputFrameSize()) + kLaserBlockBytes;
  return static_cast<int>(std::min<int64_t>(bytes, INT_MAX));
}

bool EthLaserInterface::FrameHasImages() {
  // The stereo-only variant has no laser block to send alone: its frames
  // always hold both images. Taken by the debug flag, a device reporting
  // DebugMode 0 would have both images written to one place of the buffer.
  return device_version_ == 6 || debug_mode_.load();
}

int EthLaserInterface::UpdateFrameSize(int frameBytes) {
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  StopCaptureSession();
  const int result = capture_session_->SetFrameGeometry(frameBytes, udp_packet_size_);
  // A rebuilt receiver keeps asking the device for lost datagrams.
  capture_session_->RegisterRetransCallback(
      [this](int label, int firstPacket, int count) { TriggerRetransmit(label, firstPacket, count); });
  const int64_t poolFrameBytes = 2 * static_cast<int64_t>(GetInputImageSize());
  capture_session_->SetFrameBuffers(frame_buffer_count_, static_cast<int>(std::min<int64_t>(poolFrameBytes, INT_MAX)));
  StartCaptureSession();
  return result;
}

// --- settings -------------------------------------------------------------------------------

// The session rebuilds its frames for the trailer (an allocation that may throw).
int EthLaserInterface::SetTimeStampMode(bool /*on*/) try {
  time_stamp_mode_ = 3;
  if (capture_session_) capture_session_->SetTimeStampMode(3, GetAuxDataSize());
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: SetTimeStampMode Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: SetTimeStampMode Exception");
  return ERRCODE_OUTOFMEMORY;
}

int EthLaserInterface::SetShortBayerMode(bool on) {
  KELVO_LOG(LOG_INFO, "Command: SetShortBayerMode: " << (on ? "True" : "False"));
  if (IsLaserVariant(device_version_)) return ERRCODE_NOT_SUPPORTED;
  const uint16_t enableData = on ? 1 : 0;
  SetCamera(41, &enableData, static_cast<int>(sizeof(enableData)));
  int error = ERRCODE_OK;
  std::shared_ptr<StereoImgProcessor> processor =
      CreateStereoImgProcessor(roi_left_.width, roi_left_.height, output_format_, REORDER_ALTERNATE_WIDE,
                               on ? PIXEL_SHORT_BAYER : PIXEL_YUYV, &error);
  if (!processor) return error;
  // Swapped under the conversion lock: a frame being converted on the video
  // worker keeps the processor it started with.
  ReplaceImageProcessor(std::move(processor));
  return 0;
}

// The frame pool is rebuilt (an allocation that may throw).
int EthLaserInterface::SetLaserDebugMode(bool on, int bufferCount, int /*bufferBytes*/) try {
  // The frame pool is rebuilt by stopping the capture session: from inside
  // the host's callback that would be the session's own worker stopping
  // itself, and delivery would end for good.
  if (RefusedInsideCallback("SetLaserDebugMode")) return ERRCODE_DEVICE_BUSY;
  if (device_version_ == 6) return ERRCODE_NOT_SUPPORTED;
  // A pool of no frames is refused by the session, and the call would report
  // success with the old pool still in place. One beyond the bound would be
  // built whole, taking memory for frames no host waits for.
  if (bufferCount < 1 || bufferCount > kMaxLaserDebugBuffers) return ERRCODE_INVALIDARG;
  const bool wasOn = debug_mode_.load();
  // Set before the command and kept when it fails, as the device may have
  // switched anyway; ProcessFrame refuses frames of the other layout.
  debug_mode_ = on;
  CommandLock command(this, "SetLaserDebugMode");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  const uint16_t mode = on ? 1 : 0;
  const int result = SendCommand(COMMAND_LASER_DEBUG_MODE, 0, &mode, static_cast<int>(sizeof(mode)));
  if (result != 0) return result;
  const int oldCount = frame_buffer_count_;
  frame_buffer_count_ = bufferCount;
  try {
    UpdateFrameSize(GetInputImageSize());
  } catch (const std::bad_alloc&) {
    // No pool of that many frames: the device goes back to the mode it was
    // in and the session to a pool of the old size, so frames keep coming.
    KELVO_LOG(LOG_WARN, "Internal: SetLaserDebugMode Pool Of " << bufferCount << " Frames Not Allocated");
    debug_mode_ = wasOn;
    const uint16_t oldMode = wasOn ? 1 : 0;
    SendCommand(COMMAND_LASER_DEBUG_MODE, 0, &oldMode, static_cast<int>(sizeof(oldMode)));
    frame_buffer_count_ = oldCount;
    UpdateFrameSize(GetInputImageSize());
    return ERRCODE_OUTOFMEMORY;
  }
  return 0;
} catch (const std::exception& e) {
  KELVO_LOG(LOG_WARN, "Internal: SetLaserDebugMode Exception: " << e.what());
  return ERRCODE_OUTOFMEMORY;
} catch (...) {
  KELVO_LOG(LOG_WARN, "Internal: SetLaserDebugMode Exception");
  return ERRCODE_OUTOFMEMORY;
}

// --- stream -------------------------------------------------------------------------------------

int EthLaserInterface::SetStreamState(bool on) {
  std::lock_guard<std::mutex> laser(laser_mutex_);
  if (on) {
    FlushCaptureSession();
    const int result = SendCommand(COMMAND_START_CAPTURE, 0, nullptr, 0);
    if (result != 0) return result;
    // The device sends nothing of the new stream before it has credit, and
    // it numbers that stream's frames from 0 again. Datagrams of the stream
    // before that were still on their way in when the session was flushed
    // above have come in during the start's round trip: a second flush drops
    // them too, instead of letting them fill the new stream's frames.
    FlushCaptureSession();
    if (capture_session_) {
      capture_session_->SetFrameRequest(first_request_count_.load(), frames_per_request_.load(),
                                        [this] { TriggerSendFrame(); });
    }
    streaming_ = true;
    if (capture_session_) capture_session_->SetCaptureActive(1);
    SendFrameRequest(first_request_count_.load());
    last_event_time_ms_ = NowMs();
    return 0;
  }
  streaming_ = false;
  const int result = SendCommand(COMMAND_STOP_CAPTURE, 0, nullptr, 0);
  if (result == 0 && capture_session_) capture_session_->SetCaptureActive(0);
  last_event_time_ms_ = NowMs();
  return result;
}

int EthLaserInterface::TriggerSnap() {
  uint8_t snapNumber[4] = {1, 0, 0, 0};  // the 32-bit value 1
  return SendCommand(COMMAND_LASER_SNAP, 0, snapNumber, static_cast<int>(sizeof(snapNumber)));
}

int EthLaserInterface::SnapImage(FrameImages* out, int* timestamp, int* frameNumber, int timeoutMs) {
  if (!device_ready_.load()) return ERRCODE_NOT_INITIALIZED;
  // Refused before a frame is asked for.
  if (out == nullptr) return ERRCODE_POINTER;
  CommandLock command(this, "SnapImage");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  int result = PrepareSnap();
  if (result != 0) return result;
  result = TriggerSnap();
  if (result != 0) return result;
  // The flag goes back to what it was afterwards: cleared for good, a running
  // stream would get no further credit, idle events and restarts would stop,
  // and the device would stall while the host believes it streams.
  const bool wasStreaming = streaming_.load();
  streaming_ = true;  // the worker's requests go out only while it is set
  capture_session_->SetGrabActive(1);
  // A laser-only frame travels in exactly 26 datagrams; the threshold of 27 is
  // never reached within it. A running stream keeps its own credits.
  const bool oneLaserFrame = !wasStreaming && !debug_mode_.load() && IsLaserVariant(device_version_);
  const int first = oneLaserFrame ? kLaserFramePackets : first_request_count_.load();
  const int batch = oneLaserFrame ? kSnapRefillThreshold : frames_per_request_.load();
  capture_session_->SetFrameRequest(first, batch, [this] { TriggerSendFrame(); });
  result = SendFrameRequest(first);
  if (result != 0) {
    capture_session_->SetGrabActive(0);
    streaming_ = wasStreaming;
    return result;
  }
  VCMFrameBuffer* frame = capture_session_->GrabFrame(timeoutMs);
  capture_session_->SetGrabActive(0);
  streaming_ = wasStreaming;
  if (frame == nullptr) {
    KELVO_LOG(LOG_INFO, "Internal: GrabDataFromBuffer Failed");
    // A running stream is not stopped for a snap that found no frame.
    if (!wasStreaming) SendCommand(COMMAND_STOP_CAPTURE, 0, nullptr, 0);
    return ERRCODE_EMPTY_DATA;
  }
  return DeliverGrabbedFrame(frame, out, timestamp, frameNumber);
}

// --- calibration block -----------------------------------------------------------------------------

int EthLaserInterface::QMatToCamParam(const cv::Mat& Q, int* len, uint8_t** block) {
  return QMatToCamParamFixedPoint(Q, len, block);
}

int EthLaserInterface::CamParamToQMat(int len, const uint8_t* block, cv::Mat* Q) {
  return CamParamToQMatFixedPoint(len, block, Q);
}

// --- conversion ------------------------------------------------------------------------------------

int EthLaserInterface::ProcessFrame(FrameImages* out, VCMFrameBuffer* frame) {
  const int version = device_version_;
  if (version == 6) return KelvoInterfaceImpl::ProcessFrame(out, frame);
  if (!IsLaserVariant(version)) return ERRCODE_FAILED;
  if (out == nullptr || frame == nullptr) return ERRCODE_POINTER;
  const VCMFrameBuffer& held = *frame;
  const bool debug = debug_mode_.load();
  const size_t imageBytes = debug ? RawImageBytes() : 0;
  const size_t readable = static_cast<size_t>(held.ReadableBytes());
  // The frame must have been cut for the layout read here. Across a
  // debug-mode switch (or one that the device refused, which leaves the flag
  // changed) frames of the other layout still arrive: a 32800-byte frame read
  // with images in front would be read past its end, and a frame with images
  // read as laser-only would hand out image bytes as the laser block.
  // A frame cut for this layout may still hold datagrams of the other one:
  // the frame in flight at a switch goes on in the layout it started in, and
  // its datagrams come in after the session was cut for the new one. Those of
  // a frame with images fill a whole laser-only frame, which would hand image
  // bytes out as the laser block; the datagrams' sizes tell.
  const int64_t imagePart = LaserImagePartBytes(held);
  const bool layoutMatches = imagePart >= 0 ? static_cast<size_t>(imagePart) == imageBytes &&
                                                  readable >= imageBytes + kLaserBlockBytes &&
                                                  DatagramSizesFitLayout(held)
                                            : readable == imageBytes + kLaserBlockBytes;
  if (!layoutMatches) {
    const uint64_t count = layout_mismatches_.fetch_add(1) + 1;
    KELVO_LOG(LOG_INFO, "Internal: EthLaserInterface::ProcessFrame Layout Mismatch, Frame "
                            << held.FrameNumber() << ", Bytes " << readable << ", DebugMode " << debug << ", Count "
                            << count);
    return ERRCODE_BUFFER_SIZE;
  }
  const uint8_t* data = held.Data();
  if (debug) {
    const int result = ConvertImages(data, readable, out);
    if (result != 0) return result;
  }
  if (out->laser == nullptr) return ERRCODE_POINTER;
  std::memcpy(out->laser, data + imageBytes, kLaserBlockBytes);
  return 0;
}

}  // namespace Kelvo
