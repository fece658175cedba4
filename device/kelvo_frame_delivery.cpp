// The image side of KelvoInterfaceImpl: the common first step of InitDevice,
// the image processor and the image buffer pool, push delivery to the host's
// callback and pull delivery by grab and snap.
//
// Push: the session calls OnCaptureEvent on its capture thread (UDP: the video
// channel worker with the jitter lock held; USB: the reading thread). A frame
// is converted straight into a pool buffer recorded under its frame index and
// handed to the host's callback; the host gives the buffer back with
// ReleaseImageBuffer(frame index). Nothing is allocated per frame once the
// pool has grown to what the host holds.
//
// Pull: GrabImage / SnapImage take a frame from the session on the host's
// thread, convert it into the host's buffers and hand it back at once.
//
// Locks: command_mutex_ (SnapImage) -> conversion_mutex_ -> delivery_mutex_ ->
// the pool's mutex. The session's locks (the jitter lock) come before
// conversion_mutex_; no lock of this file is held while the session is called
// or the host's callback runs.

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <utility>

#include "api/kelvo_errors.h"
#include "device/image_buffer_pool.h"
#include "device/kelvo_interface_impl.h"
#include "imgproc/stereo_img_processor.h"
#include "libCapture/video/frame_buffer.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// Room kept after the two images of a pool buffer for a laser kind's data block.
constexpr size_t kLaserBlockRoomBytes = 65536;

// The device object whose host callback the calling thread is running, if any.
thread_local const KelvoInterfaceImpl* t_inside_callback_of = nullptr;

bool RegionInside(const RoiRect& r, int width, int height) {
  return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && int64_t{r.x} + r.width <= width &&
         int64_t{r.y} + r.height <= height;
}

}  // namespace

// --- the host's callback --------------------------------------------------------------

void KelvoInterfaceImpl::CallHost(const HostCallback& host, KelvoEvent_t event, bool flag, void* data, int64_t size,
                                  uint64_t index) {
  struct Inside {
    explicit Inside(const KelvoInterfaceImpl* self) : previous(t_inside_callback_of) { t_inside_callback_of = self; }
    ~Inside() { t_inside_callback_of = previous; }
    const KelvoInterfaceImpl* previous;
  } inside(this);
  host.callback(event, flag, data, size, index, host.context);
}

bool KelvoInterfaceImpl::InsideHostCallback() const { return t_inside_callback_of == this; }

bool KelvoInterfaceImpl::RefusedInsideCallback(const char* operation) const {
  if (!InsideHostCallback()) return false;
  KELVO_LOG(LOG_WARN, "Internal: " << operation << " Refused Inside The Event Callback");
  return true;
}

// --- processor and pool ----------------------------------------------------------

bool KelvoInterfaceImpl::ImageLayoutForVersion(int deviceVersion, int* reorderMode, int* inputFormat) {
  struct Layout {
    int reorder;
    int input;
  };
  static constexpr Layout kLayouts[] = {
      {REORDER_NONE, PIXEL_BAYER_GR8},            // 0 Ethernet stereo camera
      {REORDER_TILE_16X8, PIXEL_YUYV},            // 1 USB stereo camera, colour
      {REORDER_ALTERNATE, PIXEL_MONO8},           // 2 USB stereo camera, gray
      {REORDER_ALTERNATE_PAIRS, PIXEL_MONO8},     // 3 USB laser device
      {REORDER_ALTERNATE_WIDE, PIXEL_YUYV},       // 4 USB laser device without laser block
      {REORDER_ALTERNATE_PAIRS, PIXEL_MONO8},     // 5 Ethernet laser device
      {REORDER_ALTERNATE_WIDE, PIXEL_YUYV},       // 6 Ethernet laser device without laser block
      {REORDER_NONE, PIXEL_MONO8},                // 7 Ethernet laser device, second layout
  };
  if (deviceVersion < 0 || deviceVersion >= static_cast<int>(std::size(kLayouts))) return false;
  if (reorderMode != nullptr) *reorderMode = kLayouts[deviceVersion].reorder;
  if (inputFormat != nullptr) *inputFormat = kLayouts[deviceVersion].input;
  return true;
}

bool KelvoInterfaceImpl::MakeImageConfig(int width, int height, const RoiRect& left, const RoiRect& right,
                                         int outputFormat, int deviceVersion, StereoImgConfig* config) {
  int reorderMode = 0;
  int inputFormat = 0;
  if (!ImageLayoutForVersion(deviceVersion, &reorderMode, &inputFormat)) return false;
  config->full_width = width;
  config->full_height = height;
  config->roi_left = ImageRect{left.x, left.y, left.width, left.height};
  config->roi_right = ImageRect{right.x, right.y, right.width, right.height};
  config->output_format = outputFormat;
  config->reorder_mode = reorderMode;
  config->input_format = inputFormat;
  return true;
}

int KelvoInterfaceImpl::CheckImageConfig(int width, int height, const RoiRect& left, const RoiRect& right,
                                         int outputFormat, int deviceVersion) {
  StereoImgConfig config;
  if (!MakeImageConfig(width, height, left, right, outputFormat, deviceVersion, &config)) {
    return RegionInside(left, width, height) && RegionInside(right, width, height) ? ERRCODE_OK
                                                                                   : ERRCODE_INVALIDARG;
  }
  return StereoImgProcessor::ValidateConfig(config);
}

int KelvoInterfaceImpl::CheckInitImage(int width, int height, int outputFormat, int deviceVersion,
                                       const std::function<bool(int)>& detectable) {
  constexpr int kDetect = 8;
  const RoiRect full{0, 0, width, height};
  for (int version = 0; version < kDetect; ++version) {
    const bool candidate = deviceVersion == kDetect ? detectable && detectable(version) : version == deviceVersion;
    if (candidate && CheckImageConfig(width, height, full, full, outputFormat, version) == ERRCODE_OK) {
      return ERRCODE_OK;
    }
  }
  return ERRCODE_INVALIDARG;
}

int KelvoInterfaceImpl::InitializeDevice(int width, int height, int outputFormat, int deviceVersion,
                                         const char* address) {
  KELVO_LOG(LOG_INFO, "Command: InitDevice( ImageWidth: " << width << ", ImageHeight: " << height
                                                           << ", OutputFormat: " << outputFormat
                                                           << ", DeviceVersion: " << deviceVersion << " )");
  // The device would be opened anew by the thread of the session it replaces.
  if (RefusedInsideCallback("InitDevice")) return ERRCODE_DEVICE_BUSY;
  output_format_ = outputFormat;
  device_version_ = deviceVersion;
  image_width_ = width;
  image_height_ = height;
  roi_left_ = RoiRect{0, 0, width, height};
  roi_right_ = roi_left_;
  // The geometry is the host's, unchecked until here: sizes that are not
  // positive or whose buffers overflow an int would give tiny allocations and
  // large writes. The processor refuses them, and so does this step.
  const int result = CreateImageProcessor(output_format_, device_version_);
  if (result != 0) return result;
  return OpenDevice(address);
}

int KelvoInterfaceImpl::CreateImageProcessor(int outputFormat, int deviceVersion) {
  StereoImgConfig config;
  if (!MakeImageConfig(image_width_, image_height_, roi_left_, roi_right_, outputFormat, deviceVersion, &config)) {
    return 0;
  }
  config.roi_mode = roi_mode_.load();

  // Made before any lock is taken: building the pool allocates several
  // megabytes, and conversions must not wait for that.
  int error = ERRCODE_OK;
  std::shared_ptr<StereoImgProcessor> processor = CreateStereoImgProcessor(config, &error);
  std::shared_ptr<ImageBufferPool> pool;
  if (processor) {
    // Two full images and the laser block, whatever the region mode.
    const size_t bytes = static_cast<size_t>(image_width_) * static_cast<size_t>(image_height_) *
                             static_cast<size_t>(processor->GetOutputChannels()) * 2 +
                         kLaserBlockRoomBytes;
    try {
      pool = std::make_shared<ImageBufferPool>(bytes);
    } catch (const std::bad_alloc&) {
      pool.reset();
    }
    if (!pool || pool->BufferCount() == 0) {
      processor.reset();
      pool.reset();
      error = ERRCODE_OUTOFMEMORY;
    }
    // Frames go to a registered callback through this pool: its buffers get
    // their memory now rather than on the capture thread during the first
    // frames (see RegisterEventCallback).
    if (pool && callback_enabled_.load()) pool->Prefault();
  } else if (error == ERRCODE_OK) {
    error = ERRCODE_INVALIDARG;
  }

  std::shared_ptr<StereoImgProcessor> oldProcessor;
  std::shared_ptr<ImageBufferPool> oldPool;
  {
    std::lock_guard<std::mutex> conversion(conversion_mutex_);
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    // Regions of interest come from the host or from the device's own
    // information block, unchecked. A processor made for regions outside the
    // image would write outside the host's images. When the processor refuses
    // them, none is kept: the old one was made for other frame sizes.
    oldProcessor = std::move(img_processor_);
    img_processor_ = processor;
    if (pool) {
      oldPool = std::move(image_buffer_pool_);
      image_buffer_pool_ = pool;
      // Buffers the host holds are its own until it gives them back: the old
      // pool keeps them (freeing each as it comes back) instead of freeing
      // them under the host.
      if (oldPool && oldPool->InUseCount() > 0) {
        oldPool->Retire();
        retired_pools_.push_back(oldPool);
      }
    }
    if (processor) output_channels_ = processor->GetOutputChannels();
  }
  // The old processor and pool go here, outside the locks (or later, when a
  // conversion or a callback that copied them returns, or when the host
  // gives back the last buffer of a retired pool).
  oldProcessor.reset();
  oldPool.reset();

  if (error != ERRCODE_OK) {
    KELVO_LOG(LOG_WARN, "Internal: CreateImageProcessor Failed, DeviceVersion: "
                            << deviceVersion << ", Error: " << error);
  }
  return error;
}

void KelvoInterfaceImpl::ReplaceImageProcessor(std::shared_ptr<StereoImgProcessor> processor) {
  std::shared_ptr<StereoImgProcessor> old;
  {
    std::lock_guard<std::mutex> conversion(conversion_mutex_);
    std::lock_guard<std::mutex> delivery(delivery_mutex_);
    old = std::exchange(img_processor_, std::move(processor));
    if (img_processor_) output_channels_ = img_processor_->GetOutputChannels();
  }
  // The old processor goes here, outside the locks.
}

bool KelvoInterfaceImpl::FrameHasImages() { return debug_mode_.load(); }

std::shared_ptr<StereoImgProcessor> KelvoInterfaceImpl::CurrentImageProcessor() {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  return img_processor_;
}

std::shared_ptr<ImageBufferPool> KelvoInterfaceImpl::CurrentImageBufferPool() {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  return image_buffer_pool_;
}

int KelvoInterfaceImpl::GetOutputFrameSize() {
  if (const std::shared_ptr<StereoImgProcessor> processor = CurrentImageProcessor()) {
    const size_t bytes = processor->GetOutputImageBytes(roi_mode_.load()) * 2;
    return static_cast<int>(std::min<size_t>(bytes, INT_MAX));
  }
  const RoiRect& roi = roi_left_;
  const int64_t pixels = roi_mode_.load() ? static_cast<int64_t>(roi.height) * roi.width
                                          : static_cast<int64_t>(image_height_) * image_width_;
  const int64_t bytes = pixels * output_channels_ * 2;
  return static_cast<int>(std::clamp<int64_t>(bytes, INT_MIN, INT_MAX));
}

// --- conversion --------------------------------------------------------------------

int KelvoInterfaceImpl::ConvertImages(const uint8_t* data, size_t bytes, FrameImages* out) {
  if (out == nullptr || out->left == nullptr || out->right == nullptr) return ERRCODE_POINTER;
  const std::shared_ptr<StereoImgProcessor> processor = CurrentImageProcessor();
  if (!processor) return ERRCODE_NOT_INITIALIZED;
  try {
    // The frame's readable bytes go with it: the processor reads only when
    // the frame holds both images (a frame of another size, from a device whose
    // geometry changed, would otherwise be read past its end).
    const StereoImagePtrs dst{out->left, out->right};
    return processor->Process(data, bytes, &dst, roi_mode_.load());
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_WARN, "Internal: ProcessFrame Exception: " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_WARN, "Internal: ProcessFrame Exception");
  }
  return ERRCODE_POINTER;
}

int KelvoInterfaceImpl::ProcessFrame(FrameImages* out, VCMFrameBuffer* frame) {
  if (out == nullptr || out->left == nullptr || out->right == nullptr) return ERRCODE_POINTER;
  if (frame == nullptr) return ERRCODE_POINTER;
  const VCMFrameBuffer& held = *frame;
  // The bytes the frame's block holds for this frame, not the bytes received:
  // a frame handed out with packets missing (receiver mode 3) counts fewer
  // received bytes than its images, and comparing those would refuse every
  // decodable frame, though its missing slots read as zeros.
  return ConvertImages(held.Data(), static_cast<size_t>(held.ReadableBytes()), out);
}

// --- push delivery -------------------------------------------------------------------

int KelvoInterfaceImpl::RegisterEventCallback(bool enable, KelvoEventCallback cb, void* user) {
  // From inside the callback the session cannot take the change (it holds
  // the jitter lock there): half applied, frames would reach neither the
  // callback nor the grabs. Refused whole instead.
  if (RefusedInsideCallback("RegisterEventCallback")) return ERRCODE_DEVICE_BUSY;
  // Switched on without a callback, frames would go neither to a callback
  // nor to the grabs: refused, and delivery stays as it was.
  if (enable && cb == nullptr) return ERRCODE_POINTER;
  if (!capture_session_) return ERRCODE_FAILED;
  {
    // The capture thread reads the callback, its context, the enable flag and
    // the counter together under this mutex: without it a frame delivered
    // while the host switches callbacks could reach the new callback with the
    // old context, or be counted after the counter was reset.
    std::lock_guard<std::mutex> lock(delivery_mutex_);
    event_callback_ = cb;
    user_context_ = user;
    callback_enabled_ = enable;
    if (!enable) frame_counter_ = 0;
  }
  try {
    if (enable) {
      KeepPushDelivery(capture_session_.get());
      // Every frame a callback gets is converted into a pool buffer, and the
      // pool hands its buffers out in turn: within the first frames of a
      // stream the capture thread would write each fresh buffer first and
      // take its page faults (milliseconds per buffer) while the datagrams
      // queue up. Grabs never use the pool, so its memory is backed only
      // once frames are to be pushed.
      if (const std::shared_ptr<ImageBufferPool> pool = CurrentImageBufferPool()) pool->Prefault();
    } else {
      // Frames stay with the session for grabs from now on.
      capture_session_->SetEventCallback(CaptureEventCallback());
    }
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_WARN, "Internal: RegisterEventCallback Exception: " << e.what());
    return ERRCODE_OUTOFMEMORY;
  }
  return 0;
}

void KelvoInterfaceImpl::KeepPushDelivery(ICaptureSession* session) {
  bool push = false;
  {
    std::lock_guard<std::mutex> lock(delivery_mutex_);
    push = callback_enabled_.load();
  }
  if (push) {
    session->SetEventCallback(
        [this](KelvoEvent_t event, bool flag, VCMFrameBuffer* frame) { OnCaptureEvent(event, flag, frame); });
  }
}

bool KelvoInterfaceImpl::CountEvent(uint64_t* index, HostCallback* host) {
  std::lock_guard<std::mutex> lock(delivery_mutex_);
  if (!callback_enabled_.load() || !streaming_.load()) return false;
  *index = ++frame_counter_;
  host->callback = event_callback_.load();
  host->context = user_context_.load();
  return true;
}

void KelvoInterfaceImpl::DropFrameOutsideStream() {
  // The host reads EVENT_FRAME's data as the image buffer: raised without one,
  // the event would hand it a null buffer and an index it cannot give back.
  const uint64_t dropped = dropped_frames_stream_off_.fetch_add(1) + 1;
  if ((dropped & (dropped - 1)) == 0)
    KELVO_LOG(LOG_INFO, "Internal: Frame Dropped, Stream Off, Dropped " << dropped);
}

void KelvoInterfaceImpl::PushFrame(VCMFrameBuffer* frame, uint64_t index, const HostCallback& host) {
  std::shared_ptr<ImageBufferPool> pool;  // keeps the buffer's pool alive through the callback
  // Ends the delivery through the pool however this function is left: a
  // retired pool frees no buffer while the callback may still read one.
  struct Delivery {
    std::shared_ptr<ImageBufferPool> pool;
    ~Delivery() {
      if (pool) pool->EndDelivery();
    }
  } delivery;
  std::shared_ptr<ImageBufferPool>& delivering = delivery.pool;
  void* buffer = nullptr;
  int64_t frameBytes = 0;
  const bool withImages = FrameHasImages();
  {
    std::lock_guard<std::mutex> conversion(conversion_mutex_);
    const std::shared_ptr<StereoImgProcessor> processor = CurrentImageProcessor();
    pool = CurrentImageBufferPool();
    // No processor yet (a USB kind before it knows its version): nothing to
    // convert with, the frame is dropped.
    if (!processor || !pool) return;
    const size_t imageBytes = withImages ? processor->GetOutputImageBytes(roi_mode_.load()) : 0;
    if (imageBytes * 2 > pool->buffer_size()) return;
    buffer = pool->Acquire(index);
    if (buffer == nullptr) return;  // every buffer is with the host: dropped until one comes back
    pool->BeginDelivery();
    delivering = pool;
    uint8_t* base = static_cast<uint8_t*>(buffer);
    FrameImages out;
    out.left = base;
    out.right = base + imageBytes;
    out.laser = base + 2 * imageBytes;
    int result = ERRCODE_POINTER;
    try {
      result = ProcessFrame(&out, frame);
    } catch (...) {
      // A kind's ProcessFrame that throws must not end the capture thread.
      KELVO_LOG(LOG_WARN, "Internal: ProcessFrame Exception");
      result = ERRCODE_POINTER;
    }
    if (result != 0) {
      pool->Release(index);
      return;
    }
    // Sized by the processor that converted the frame: taken after the lock,
    // a processor swapped in meanwhile could state more bytes than the buffer
    // holds, and the host would read past it.
    frameBytes = static_cast<int64_t>(GetOutputFrameSize());
    // A debug-mode switch on a host thread changes the layout at any moment.
    // Changed while this frame was converted, the size just read may be the
    // other layout's: a laser-only frame would go out as a frame with images
    // (its block where the images belong, bytes no frame wrote after it), or
    // a frame with images cut short. The frame is of the layout the stream
    // has left, which the conversion refuses too: it is dropped.
    if (FrameHasImages() != withImages) {
      KELVO_LOG(LOG_INFO, "Internal: PushFrame Layout Changed During Conversion, Frame " << frame->FrameNumber());
      pool->Release(index);
      return;
    }
  }
  CallHost(host, EVENT_FRAME, withImages, buffer, frameBytes, index);
}

void KelvoInterfaceImpl::OnCaptureEvent(KelvoEvent_t event, bool flag, VCMFrameBuffer* frame) {
  // Runs on: the capture thread (UDP video channel worker with the jitter lock
  // held, the UDP session's event thread for EVENT_DEVICE_NOTIFY and the
  // trigger events, or the USB reading thread); STARTED / STOPPED also on the
  // host thread that starts or stops the session.
  // Nothing may leave this function by exception: the capture thread would end.
  try {
    if (event == EVENT_FRAME && (frame == nullptr || !streaming_.load())) {
      DropFrameOutsideStream();
      return;
    }
    uint64_t index = 0;
    HostCallback host;
    if (!CountEvent(&index, &host)) return;
    if (host.callback == nullptr) {
      KELVO_LOG(LOG_INFO, "Internal: EventCallBack Not Registered");
      return;
    }
    if (event == EVENT_FRAME) {
      PushFrame(frame, index, host);
      return;
    }
    CallHost(host, event, flag, nullptr, 0, index);
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_WARN, "Internal: OnCaptureEvent Exception: " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_WARN, "Internal: OnCaptureEvent Exception");
  }
}

int KelvoInterfaceImpl::ReleaseImageBuffer(uint64_t frameIndex) {
  if (!callback_enabled_.load()) return ERRCODE_FAILED;
  std::shared_ptr<ImageBufferPool> pool;
  std::vector<std::shared_ptr<ImageBufferPool>> retired;
  {
    std::lock_guard<std::mutex> lock(delivery_mutex_);
    pool = image_buffer_pool_;
    retired = retired_pools_;
  }
  // A retired pool's buffers were handed out before any of the current
  // pool's: under a repeated index they go back first, the oldest first.
  for (const std::shared_ptr<ImageBufferPool>& old : retired) {
    if (!old->Release(frameIndex)) continue;
    // Its last held buffer is back: the pool goes (once a delivery still
    // under way through it has ended, which holds it too).
    if (old->InUseCount() == 0) {
      std::lock_guard<std::mutex> lock(delivery_mutex_);
      retired_pools_.erase(std::remove(retired_pools_.begin(), retired_pools_.end(), old), retired_pools_.end());
    }
    return 0;
  }
  // Before the first InitDevice there is no pool (a USB laser device has a
  // session before it): nothing can have been handed out.
  if (!pool) return ERRCODE_NOT_INITIALIZED;
  // An index not in use (unknown, or given back already) changes nothing.
  pool->Release(frameIndex);
  return 0;
}

// --- pull delivery ---------------------------------------------------------------------

VCMFrameBuffer* KelvoInterfaceImpl::GrabDataFromBuffer(bool newest, int timeoutMs) {
  if (!capture_session_) return nullptr;
  if (!newest) return capture_session_->GetFrame(timeoutMs);
  VCMFrameBuffer* last = nullptr;
  while (VCMFrameBuffer* frame = capture_session_->GetFrame(0)) {
    if (last != nullptr) capture_session_->ReleaseFrame(last);
    last = frame;
  }
  return last != nullptr ? last : capture_session_->GetFrame(timeoutMs);
}

void KelvoInterfaceImpl::ReleaseFrameBuffer(VCMFrameBuffer* frame) {
  if (capture_session_ && frame != nullptr) capture_session_->ReleaseFrame(frame);
}

namespace {

// Converts a grabbed frame under the conversion lock and never throws.
template <typename Process>
int ConvertGrabbed(std::mutex& conversionMutex, const Process& process) {
  try {
    std::lock_guard<std::mutex> conversion(conversionMutex);
    return process();
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_WARN, "Internal: ProcessFrame Exception: " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_WARN, "Internal: ProcessFrame Exception");
  }
  return ERRCODE_POINTER;
}

}  // namespace

int KelvoInterfaceImpl::DeliverGrabbedFrame(VCMFrameBuffer* frame, FrameImages* out, int* timestamp,
                                            int* frameNumber) {
  const VCMFrameBuffer& held = *frame;
  if (timestamp != nullptr) *timestamp = static_cast<int>(held.TimeStamp());
  if (frameNumber != nullptr) *frameNumber = static_cast<int>(held.FrameNumber());
  const int result = ConvertGrabbed(conversion_mutex_, [&] { return ProcessFrame(out, frame); });
  ReleaseFrameBuffer(frame);
  return result;
}

int KelvoInterfaceImpl::GrabImage(FrameImages* out, int* timestamp, int* frameNumber, int timeoutMs) {
  if (!device_ready_.load() || !CurrentImageProcessor()) return ERRCODE_NOT_INITIALIZED;
  if (!streaming_.load()) return ERRCODE_NOT_STREAMING;
  // Refused before a frame is taken, so a bad call does not cost the host a
  // frame. Null time stamp or frame number pointers are not written.
  if (out == nullptr) return ERRCODE_POINTER;
  VCMFrameBuffer* frame = GrabDataFromBuffer(false, timeoutMs);
  if (frame == nullptr) {
    KELVO_LOG(LOG_INFO, "Internal: GrabDataFromBuffer Failed");
    return ERRCODE_EMPTY_DATA;
  }
  return DeliverGrabbedFrame(frame, out, timestamp, frameNumber);
}

int KelvoInterfaceImpl::SnapImage(FrameImages* out, int* timestamp, int* frameNumber, int timeoutMs) {
  if (!device_ready_.load() || !CurrentImageProcessor()) return ERRCODE_NOT_INITIALIZED;
  if (out == nullptr) return ERRCODE_POINTER;
  CommandLock command(this, "SnapImage");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  int result = PrepareSnap();
  if (result != 0) return result;
  result = TriggerSnap();
  if (result != 0) return result;
  VCMFrameBuffer* frame = capture_session_->GrabFrame(timeoutMs);
  if (frame == nullptr) {
    KELVO_LOG(LOG_WARN, "Internal: GrabDataFromBuffer Failed");
    return ERRCODE_EMPTY_DATA;
  }
  return DeliverGrabbedFrame(frame, out, timestamp, frameNumber);
}

}  // namespace Kelvo
