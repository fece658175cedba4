// ICaptureSession: the one road from a device object to its transport (UDP
// datagrams or USB bulk transfers). A device object owns exactly one session,
// made by CreateCaptureSession when the device is opened; it reaches the
// transport through these 31 operations only, and the capture library calls
// back into the device object only through the callbacks of capture_types.h.
//
// Every int-returning operation returns 0 or a negative ERRCODE_ value
// (api/kelvo_errors.h). An operation that only configures the other transport
// takes its arguments, does nothing and returns 0, so the device kinds may call
// it without testing which transport they have.
//
// Calling order the implementations rely on:
//   1. CreateCaptureSession, then SetDeviceID, SetUsbIds (USB), SetLocalAddress,
//      SetDeviceAddress;
//   2. AddControlChannel, then AddVideoChannel (a discovery session builds the
//      control channel only);
//   3. SetMessageClassifier before Start;
//   4. SetEventCallback, RegisterRetransCallback, SetFrameBuffers,
//      SetFrameRequest, Flush, GetFrame and ReleaseFrame need the video path
//      (UDP: AddVideoChannel; USB: AddVideoChannel or SetFrameGeometry);
//   5. SetEnumCallbacks needs the control channel;
//   6. SetDeviceID may be called again at any time (UDP re-keys its channels);
//   7. commands (ClearBuffers, SendData, ReadAck / ReadData) come from one host
//      thread at a time: the caller serialises them with its command mutex.
//
// Threads: host threads call the operations. Callbacks run on capture threads
// (see capture_types.h and each implementation). A callback must not call the
// operations of its own session that stop or delete the thread it runs on. On
// the UDP session EVENT_STARTED, EVENT_STOPPED and EVENT_FRAME are raised with
// the jitter buffer's lock held: such a callback must not call GetFrame,
// GrabFrame, ReleaseFrame, Flush, Start, Stop, SetFrameBuffers,
// SetFrameGeometry or SetTimeStampMode of the same session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libCapture/capture_types.h"

namespace Kelvo {

class VCMFrameBuffer;

// One data reply waiting in the UDP session's data queue. Owns a copy of the
// reply's bytes; copies are deep (each copy owns its bytes).
class CommandBuffer_t {
 public:
  CommandBuffer_t() = default;
  CommandBuffer_t(size_t size, const void* bytes)
      : data_(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + (bytes ? size : 0)) {}

  const uint8_t* data() const { return data_.data(); }
  uint8_t* data() { return data_.data(); }
  size_t size() const { return data_.size(); }

 private:
  std::vector<uint8_t> data_;
};

// One acknowledgement waiting in the UDP session's ack queue.
struct AckBuffer_t {
  uint8_t data[8] = {};  // the acknowledgement's first bytes (an Ethernet ack carries 2)
  uint8_t busy = 0;      // 1: the device answered busy; data then holds nothing
};

class ICaptureSession {
 public:
  // Stops reception and releases everything the session built; the UDP session
  // also leaves the shared socket servers.
  virtual ~ICaptureSession() = default;

  // 1. The 8-byte id that keys every datagram path of this device.
  virtual int SetDeviceID(const void* id, int len) = 0;
  // 2. Where the device is: IPv4 text and control port (UDP); device name and
  //    device index (USB).
  virtual int SetDeviceAddress(const char* ip, int port) = 0;
  // 3. Builds the receive path of the image stream (UDP port or USB endpoint).
  virtual int AddVideoChannel(int port) = 0;
  // 4. Builds the command path (UDP port or USB endpoint); enumMode asks for
  //    the discovery server (UDP).
  virtual int AddControlChannel(int port, int reserved, bool enumMode) = 0;
  // 5. Where frames and events go. An empty callback keeps complete frames for
  //    GetFrame / GrabFrame; setting a callback puts the frames waiting for
  //    them back into the pool (they are not pushed).
  virtual int SetEventCallback(CaptureEventCallback callback) = 0;
  // 6. How control datagrams are typed; set before Start.
  virtual int SetMessageClassifier(MessageClassifier classifier) = 0;
  // 7. Who asks the device to resend packets.
  virtual int RegisterRetransCallback(RetransCallback callback) = 0;
  // 8. Frame pool size; count <= 0 gives ERRCODE_INVALIDARG.
  virtual int SetFrameBuffers(int count, int frameBytes) = 0;
  // 9. 1 while the host's capture runs, 0 when it stops.
  virtual int SetCaptureActive(int on) = 0;
  // 10. Ids the USB device is searched by.
  virtual int SetUsbIds(int productId, int vendorId) = 0;
  // 11. Local IPv4 address the control socket binds to.
  virtual int SetLocalAddress(const char* ip) = 0;
  // 12. 1 around one grab, else 0.
  virtual int SetGrabActive(int on) = 0;
  // 13. Discovery callbacks; empty functions remove them.
  virtual int SetEnumCallbacks(EnumPacketPatcher patcher, EnumReplyHandler handler) = 0;
  // 14. Starts reception.
  virtual int Start() = 0;
  // 15. Stops reception.
  virtual int Stop() = 0;
  // 16. Resets the transport endpoints.
  virtual int ResetTransports() = 0;
  // 17. Drops every pending frame and restarts the frame state.
  virtual void Flush() = 0;
  // 18. Next complete frame within timeoutMs, or null. The frame belongs to the
  //     session; give it back with ReleaseFrame.
  virtual VCMFrameBuffer* GetFrame(int timeoutMs) = 0;
  // 19. One frame for a single grab, or null; give it back with ReleaseFrame.
  virtual VCMFrameBuffer* GrabFrame(int timeoutMs) = 0;
  // 20. Gives back a frame taken by GetFrame or GrabFrame.
  virtual int ReleaseFrame(VCMFrameBuffer* frame) = 0;
  // 21. Next acknowledgement of a command (len at most 8) within timeoutMs:
  //     0, ERRCODE_NO_ACK, or ERRCODE_DEVICE_BUSY for a busy acknowledgement.
  //     A timeoutMs of 0 or less takes only one that is already in, at once
  //     (on USB too, whose reads otherwise wait at least 500 ms).
  virtual int ReadAck(uint8_t* buf, size_t len, int timeoutMs) = 0;
  // 22. Sends one command packet (or raw bulk packet) to the device.
  virtual int SendData(const void* data, size_t len) = 0;
  // 23. Next data reply, at most cap bytes, its length in *got; blocks up to
  //     timeoutMs (ERRCODE_TIMEOUT).
  virtual int ReadData(void* dst, size_t cap, size_t* got, int timeoutMs) = 0;
  // 24. Drops queued acknowledgements and data replies before a command.
  virtual int ClearBuffers() = 0;
  // 25. Lists the USB devices present, calling binder once per device.
  virtual int EnumUSBDevcie(void* list, UsbDeviceBinder binder) = 0;
  // 26. Image bytes and datagram payload bytes of the stream.
  virtual int SetFrameGeometry(int frameSize, int packetSize) = 0;
  // 27. Video datagram trailer and frame layout: 1 plain, 2 time stamp, 3 laser.
  virtual int SetTimeStampMode(int mode, int reserved) = 0;
  // 28. Frame delivery mode of the jitter buffer.
  virtual int SetReceiverMode(int mode) = 0;
  // 29. Datagram-request pacing: firstCount datagrams at the start, batch more
  //     per request.
  virtual int SetFrameRequest(int firstCount, int batch, FrameRequestCallback callback) = 0;
  // 30. The USB device's 8-byte information reply.
  virtual int GetUsbDeviceInfo(void* out8) = 0;
  // 31. Whether datagrams carry the device key and whether routing ignores it.
  virtual int SetReceiveKeying(int keyed, int wildcard) = 0;
};

// Makes a session the caller owns: kind 0 the UDP session (frameSize: bytes of
// one image as the device sends it; packetSize: UDP payload bytes per video
// datagram), kind 1 the USB session (packetSize 0). Any other kind: null.
ICaptureSession* CreateCaptureSession(int kind, int frameSize, int packetSize);

}  // namespace Kelvo
