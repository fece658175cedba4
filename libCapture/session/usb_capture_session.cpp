#include "libCapture/session/usb_capture_session.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "api/kelvo_errors.h"
#include "libCapture/usb/usb_channel.h"
#include "libCapture/usb/usb_device.h"
#include "libCapture/video/frame_buffer.h"
#include "utility/log.h"

namespace Kelvo {

UsbCaptureSession::UsbCaptureSession(int frameSize, int /*packetSize*/)
    : frame_size_(frameSize), frame_pool_size_(UsbChannel::FramePoolSize()) {}

UsbCaptureSession::~UsbCaptureSession() {
  std::shared_ptr<UsbChannel> channel;
  std::vector<std::shared_ptr<UsbChannel>> retired;
  {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    channel = std::move(channel_);
    retired = std::move(retired_);
  }
  if (channel) channel->Stop();
  channel.reset();
  retired.clear();
  control_transport_.reset();
  stream_transport_.reset();
  device_.reset();
}

std::shared_ptr<UsbChannel> UsbCaptureSession::CurrentChannel() {
  std::lock_guard<std::mutex> lock(channel_mutex_);
  return channel_;
}

int UsbCaptureSession::OpenDeviceOnFirstUse() {
  if (device_) return 0;
  auto device = std::make_unique<UsbDevice>(product_id_, vendor_id_);
  if (device->Open(device_index_) != 0) return ERRCODE_USB_OPEN_FAIL;
  device_ = std::move(device);
  return 0;
}

int UsbCaptureSession::InstallChannel(int frameSize, UsbTransport* transport) {
  std::shared_ptr<UsbChannel> fresh;
  try {
    fresh = std::make_shared<UsbChannel>(frameSize, frame_pool_size_);
  } catch (const std::invalid_argument&) {
    return ERRCODE_INVALIDARG;
  } catch (const std::bad_alloc&) {
    return ERRCODE_OUTOFMEMORY;
  }
  fresh->SetTransport(transport);
  {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    fresh->SetEventCallback(event_callback_);
  }
  std::shared_ptr<UsbChannel> old = CurrentChannel();
  bool wasRunning = false;
  if (old) {
    // A running reader is stopped before it goes (EVENT_STOPPED on this thread).
    wasRunning = old->IsRunning();
    old->Stop();
    old->SetTransport(nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    channel_ = fresh;
    // Frames the host still holds keep their reader until ReleaseFrame.
    if (old && !old->AllFramesHome()) retired_.push_back(old);
  }
  old.reset();
  if (wasRunning) fresh->Start(0);
  return 0;
}

int UsbCaptureSession::SetDeviceID(const void* /*id*/, int /*len*/) { return 0; }

int UsbCaptureSession::SetDeviceAddress(const char* name, int index) {
  if (name != nullptr) device_name_ = name;
  device_index_ = index;
  return 0;
}

int UsbCaptureSession::AddVideoChannel(int endpoint) {
  const int result = OpenDeviceOnFirstUse();
  if (result != 0) return result;
  auto transport = std::make_unique<UsbTransport>(device_.get());
  transport->SetEndpoint(endpoint);
  const int installed = InstallChannel(frame_size_, transport.get());
  if (installed != 0) return installed;
  // No reader uses the earlier transport any more.
  stream_transport_ = std::move(transport);
  return 0;
}

int UsbCaptureSession::AddControlChannel(int endpoint, int /*reserved*/, bool /*enumMode*/) {
  const int result = OpenDeviceOnFirstUse();
  if (result != 0) return result;
  control_transport_ = std::make_unique<UsbTransport>(device_.get());
  control_transport_->SetEndpoint(endpoint);
  return 0;
}

int UsbCaptureSession::SetEventCallback(CaptureEventCallback callback) {
  std::shared_ptr<UsbChannel> channel;
  {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    if (!channel_) return ERRCODE_FAILED;
    event_callback_ = callback;
    channel = channel_;
  }
  channel->SetEventCallback(std::move(callback));
  return 0;
}

int UsbCaptureSession::SetMessageClassifier(MessageClassifier /*classifier*/) { return 0; }

int UsbCaptureSession::RegisterRetransCallback(RetransCallback /*callback*/) { return 0; }

int UsbCaptureSession::SetFrameBuffers(int count, int /*frameBytes*/) {
  if (count <= 0) return ERRCODE_INVALIDARG;
  frame_pool_size_ = count;
  return 0;
}

int UsbCaptureSession::SetCaptureActive(int /*on*/) { return 0; }

int UsbCaptureSession::SetUsbIds(int productId, int vendorId) {
  product_id_ = productId;
  vendor_id_ = vendorId;
  return 0;
}

int UsbCaptureSession::SetLocalAddress(const char* /*ip*/) { return 0; }

int UsbCaptureSession::SetGrabActive(int /*on*/) { return 0; }

int UsbCaptureSession::SetEnumCallbacks(EnumPacketPatcher /*patcher*/, EnumReplyHandler /*handler*/) { return 0; }

int UsbCaptureSession::Start() {
  if (std::shared_ptr<UsbChannel> channel = CurrentChannel()) channel->Start(0);
  return 0;
}

int UsbCaptureSession::Stop() {
  if (std::shared_ptr<UsbChannel> channel = CurrentChannel()) channel->Stop();
  return 0;
}

int UsbCaptureSession::ResetTransports() {
  if (stream_transport_) stream_transport_->Reset();
  if (control_transport_) control_transport_->Reset();
  return 0;
}

void UsbCaptureSession::Flush() {
  if (std::shared_ptr<UsbChannel> channel = CurrentChannel()) channel->FlushReadyFrames();
}

VCMFrameBuffer* UsbCaptureSession::GetFrame(int timeoutMs) {
  std::shared_ptr<UsbChannel> channel = CurrentChannel();
  return channel ? channel->GetReadyFrame(timeoutMs) : nullptr;
}

VCMFrameBuffer* UsbCaptureSession::GrabFrame(int timeoutMs) {
  std::shared_ptr<UsbChannel> channel = CurrentChannel();
  return channel ? channel->GrabFrame(timeoutMs) : nullptr;
}

int UsbCaptureSession::ReleaseFrame(VCMFrameBuffer* frame) {
  std::shared_ptr<UsbChannel> owner;
  std::shared_ptr<UsbChannel> emptied;
  {
    std::lock_guard<std::mutex> lock(channel_mutex_);
    if (!channel_) return 0;
    owner = channel_;
    if (frame != nullptr && !channel_->OwnsFrame(frame)) {
      for (auto it = retired_.begin(); it != retired_.end(); ++it) {
        if (!(*it)->OwnsFrame(frame)) continue;
        (*it)->ReturnFrame(frame);
        if ((*it)->AllFramesHome()) {
          emptied = std::move(*it);
          retired_.erase(it);
        }
        return 0;  // emptied (if any) is destroyed outside the lock
      }
    }
  }
  owner->ReturnFrame(frame);
  return 0;
}

int UsbCaptureSession::ReadAck(uint8_t* buf, size_t len, int timeoutMs) {
  if (!control_transport_) return ERRCODE_NOT_INITIALIZED;
  if (timeoutMs <= 0) {
    // Only an acknowledgement the device has sent already: the endpoint
    // holds it until it is read, so there is nothing to wait for. Finding
    // none is no fault; only a read that took part of something leaves
    // the rest behind.
    int moved = 0;
    const int result = control_transport_->RecvQueued(buf, len, &moved);
    if (result != 0 && moved > 0) answers_may_wait_ = true;
    return result;
  }
  const int result = control_transport_->Recv(buf, len, timeoutMs);
  if (result != 0) answers_may_wait_ = true;
  return result;
}

int UsbCaptureSession::SendData(const void* data, size_t len) {
  if (!control_transport_) return ERRCODE_NOT_INITIALIZED;
  return control_transport_->Send(data, len);
}

int UsbCaptureSession::ReadData(void* dst, size_t cap, size_t* got, int timeoutMs) {
  if (got != nullptr) *got = cap;
  if (!control_transport_) return ERRCODE_NOT_INITIALIZED;
  const int result = control_transport_->Recv(dst, cap, timeoutMs);
  if (result != 0) answers_may_wait_ = true;
  return result;
}

int UsbCaptureSession::ClearBuffers() {
  // Acknowledgements and replies wait in the device until they are read: one
  // that came after its command gave up would otherwise be read by the next
  // command as its own answer. Only a failed read leaves one behind, so the
  // endpoint is drained (a short read that finds nothing) only after one.
  if (!control_transport_ || !answers_may_wait_) return 0;
  const int dropped = control_transport_->Drain();
  if (dropped > 0) KELVO_LOG(LOG_INFO, "Internal: UsbCaptureSession Dropped " << dropped << " Stale Answer Bytes");
  if (dropped == 0) answers_may_wait_ = false;
  return 0;
}

int UsbCaptureSession::EnumUSBDevcie(void* list, UsbDeviceBinder binder) {
  if (device_) return 0;
  // The device stays with the session (closed unless the binder stopped the
  // enumeration), so a binder's AddControlChannel reaches the device that
  // is open at that moment.
  device_ = std::make_unique<UsbDevice>(product_id_, vendor_id_);
  const int result = device_->Enumerate(list, std::move(binder));
  return result != 0 ? result : 0;
}

int UsbCaptureSession::SetFrameGeometry(int frameSize, int /*packetSize*/) {
  frame_size_ = frameSize;
  return InstallChannel(frameSize, stream_transport_.get());
}

int UsbCaptureSession::SetTimeStampMode(int /*mode*/, int /*reserved*/) { return 0; }

int UsbCaptureSession::SetReceiverMode(int /*mode*/) { return 0; }

int UsbCaptureSession::SetFrameRequest(int /*firstCount*/, int /*batch*/, FrameRequestCallback /*callback*/) {
  return 0;
}

int UsbCaptureSession::GetUsbDeviceInfo(void* out8) {
  if (!device_) return ERRCODE_USB_NO_DEVICE;
  return device_->GetDeviceInfoWord(out8);
}

int UsbCaptureSession::SetReceiveKeying(int /*keyed*/, int /*wildcard*/) { return 0; }

int UsbCaptureSession::ChannelPoolSizeForTesting() {
  std::shared_ptr<UsbChannel> channel = CurrentChannel();
  return channel ? channel->PoolSize() : -1;
}

int64_t UsbCaptureSession::ChannelFrameBytesForTesting() {
  std::shared_ptr<UsbChannel> channel = CurrentChannel();
  return channel ? channel->FrameBytes() : -1;
}

bool UsbCaptureSession::ChannelRunningForTesting() {
  std::shared_ptr<UsbChannel> channel = CurrentChannel();
  return channel && channel->IsRunning();
}

}  // namespace Kelvo
