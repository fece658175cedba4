// UsbCaptureSession: the capture session of the USB device kinds. It owns, and
// builds on demand, one UsbDevice, one UsbChannel (the frame reader) and two
// UsbTransports: the stream transport on the video endpoint (0x86 from the
// device kinds), from which the reader takes frames, and the control
// transport on the control endpoint (0x81), over which commands go out and
// acknowledgements and data replies come back. A command is one bulk write,
// an acknowledgement or a data reply one bulk read, a frame one sequence of
// bulk reads; there are no queues, sockets or datagram trailers.
//
// The device is made and opened once, by the first AddVideoChannel or
// AddControlChannel, and serves both transports. AddVideoChannel and every
// SetFrameGeometry build a new reader; the old one is stopped first (the new
// one is started in its place when the old one was running) and, while the
// host still holds frames of it, kept until they come back through
// ReleaseFrame, so a replacement never frees a frame the host holds.
//
// Threads: host threads call the operations; the device object's command
// mutex serialises the command path (ClearBuffers, SendData, ReadAck,
// ReadData) and the configuration calls. The reader's thread runs the event
// callback (see usb_channel.h for which event comes on which thread).
// channel_mutex_ is a leaf: it is never held while the reader is started,
// stopped or waited on, nor while a callback runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libCapture/capture_types.h"
#include "libCapture/session/capture_session.h"

namespace Kelvo {

class UsbChannel;
class UsbDevice;
struct UsbTransport;

class UsbCaptureSession final : public ICaptureSession {
 public:
  // Stores the image size n (the reader's frames are 2n + 32 bytes);
  // packetSize plays no part. Nothing is opened.
  UsbCaptureSession(int frameSize, int packetSize);
  // Stops the reader when it runs and releases everything; nothing is sent
  // to the device.
  ~UsbCaptureSession() override;
  UsbCaptureSession(const UsbCaptureSession&) = delete;
  UsbCaptureSession& operator=(const UsbCaptureSession&) = delete;

  int SetDeviceID(const void* id, int len) override;
  int SetDeviceAddress(const char* name, int index) override;
  int AddVideoChannel(int endpoint) override;
  int AddControlChannel(int endpoint, int reserved, bool enumMode) override;
  int SetEventCallback(CaptureEventCallback callback) override;
  int SetMessageClassifier(MessageClassifier classifier) override;
  int RegisterRetransCallback(RetransCallback callback) override;
  int SetFrameBuffers(int count, int frameBytes) override;
  int SetCaptureActive(int on) override;
  int SetUsbIds(int productId, int vendorId) override;
  int SetLocalAddress(const char* ip) override;
  int SetGrabActive(int on) override;
  int SetEnumCallbacks(EnumPacketPatcher patcher, EnumReplyHandler handler) override;
  int Start() override;
  int Stop() override;
  int ResetTransports() override;
  void Flush() override;
  VCMFrameBuffer* GetFrame(int timeoutMs) override;
  VCMFrameBuffer* GrabFrame(int timeoutMs) override;
  int ReleaseFrame(VCMFrameBuffer* frame) override;
  // One read of len bytes on the control endpoint: with timeoutMs above 0
  // the transport's Recv (at least 500 ms, a failure resets the pipe), else
  // its RecvQueued (only what the device has sent already).
  int ReadAck(uint8_t* buf, size_t len, int timeoutMs) override;
  int SendData(const void* data, size_t len) override;
  int ReadData(void* dst, size_t cap, size_t* got, int timeoutMs) override;
  int ClearBuffers() override;
  int EnumUSBDevcie(void* list, UsbDeviceBinder binder) override;
  int SetFrameGeometry(int frameSize, int packetSize) override;
  int SetTimeStampMode(int mode, int reserved) override;
  int SetReceiverMode(int mode) override;
  int SetFrameRequest(int firstCount, int batch, FrameRequestCallback callback) override;
  int GetUsbDeviceInfo(void* out8) override;
  int SetReceiveKeying(int keyed, int wildcard) override;

  // What a test may look at.
  bool HasDeviceForTesting() const { return device_ != nullptr; }
  int ChannelPoolSizeForTesting();
  int64_t ChannelFrameBytesForTesting();
  bool ChannelRunningForTesting();
  const UsbTransport* StreamTransportForTesting() const { return stream_transport_.get(); }
  const UsbTransport* ControlTransportForTesting() const { return control_transport_.get(); }
  const std::string& DeviceNameForTesting() const { return device_name_; }

 private:
  // Makes and opens the device when there is none: 0, or
  // ERRCODE_USB_OPEN_FAIL (no device kept).
  int OpenDeviceOnFirstUse();
  // Builds a reader of frameSize on `transport` with the kept callback and
  // puts it in place of the current one, which is stopped first; the new one
  // is started when the old one was running. 0, ERRCODE_INVALIDARG for an
  // image size the reader cannot take, ERRCODE_OUTOFMEMORY (the current
  // reader stays, untouched).
  int InstallChannel(int frameSize, UsbTransport* transport);
  std::shared_ptr<UsbChannel> CurrentChannel();

  // Destroyed in reverse order: readers first, then the transports they read
  // through, then the device.
  std::unique_ptr<UsbDevice> device_;
  std::unique_ptr<UsbTransport> stream_transport_;
  std::unique_ptr<UsbTransport> control_transport_;
  int frame_size_;                   // image bytes n; host thread
  // Frames of each reader built from now on (SetFrameBuffers); this
  // session's own, so one device's setting never reaches another's readers.
  // Host thread.
  int frame_pool_size_;
  // A read of the control endpoint failed since the last ClearBuffers found
  // it empty: the answer it waited for may still come and wait there.
  // Command path (the device's command mutex).
  bool answers_may_wait_ = false;
  int device_index_ = 0;             // index Open uses (negative: search by ids); host thread
  int product_id_ = 0;               // host thread
  int vendor_id_ = 0;                // host thread
  std::string device_name_ = "Unknow";

  std::mutex channel_mutex_;                         // guards the three fields below
  CaptureEventCallback event_callback_;              // handed to every reader built later
  std::shared_ptr<UsbChannel> channel_;              // the current reader
  std::vector<std::shared_ptr<UsbChannel>> retired_; // replaced readers whose frames the host still holds
};

}  // namespace Kelvo
