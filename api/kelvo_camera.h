// The public camera interface of libkelvo.so.
//
// A host asks a factory for one device object per camera, drives it only
// through the virtual operations below (from its own threads) and deletes it
// through either interface pointer when done. Every operation returns 0 or a
// negative ERRCODE_ value (kelvo_errors.h) unless its comment says otherwise;
// no exception leaves the library. InitDevice on an open device and deleting
// it replace or free what GrabImage, RegisterEventCallback, ConfigDeviceID,
// GetUsbDeviceInfo, SetTimeStampMode (Ethernet kinds) and GetCaptureSession
// use: those must not run on another thread meanwhile. Frames pushed to the host arrive through
// KelvoEventCallback on a library thread.
//
// Commands (every operation that talks to the device) wait for the device's
// acknowledgement, which carries only the command's code: an acknowledgement
// that comes so late that the next command of the same code already waits
// answers that command (every kind, Ethernet and USB).
//
// Self-contained: this header needs only the C++ standard library and the two
// public headers beside it, included by file name so that the set works from
// wherever it is installed. The calibration structures, which carry OpenCV
// matrices, are defined in kelvo_calibration.h; this header uses them by
// pointer only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo_errors.h"
#include "kelvo_events.h"

#ifndef KELVO_API_EXPORT
#define KELVO_API_EXPORT __attribute__((visibility("default")))
#endif

namespace Kelvo {
class ICaptureSession;  // the device object's transport; opaque to the host
}

// Device kind selector of the factories.
enum KELVOAPI_TYPE {
  KELVOAPI_ETHERNET = 0,   // stereo camera over UDP
  KELVOAPI_USB = 1,        // stereo camera over USB
  KELVOAPI_USB_LASER = 2,  // laser device over USB
  KELVOAPI_ETH_LASER = 3,  // laser device over UDP
};

// Output format, the third argument of InitDevice.
enum OutputFormat {
  OUTPUT_GRAY = 0,  // one-channel gray images
  OUTPUT_RAW = 1,   // one-channel raw sensor images
  OUTPUT_BGR = 2,   // three-channel BGR images
};

// The host's event callback. Arguments, in order:
//   event       what happened;
//   flag        for EVENT_FRAME, EVENT_DEVICE_LOST and EVENT_DEVICE_BUSY: images
//               present (false on a laser device that delivers only the laser
//               block); false for every other event;
//   data        for EVENT_FRAME the image buffer (left image, right image, then
//               on laser devices the 32800-byte laser block, back to back);
//               null otherwise. The buffer stays the host's until it gives it
//               back with ReleaseImageBuffer(frameIndex);
//   size        for EVENT_FRAME the bytes of one converted frame; 0 otherwise;
//   frameIndex  the device object's event counter after this event (the key of
//               ReleaseImageBuffer); 0 for EVENT_DEVICE_LOST / EVENT_DEVICE_BUSY;
//   user        the context given to RegisterEventCallback.
// Runs on: a library capture thread, or the heartbeat thread of the Ethernet
// laser device. EVENT_STARTED and EVENT_STOPPED come on the host thread whose
// call starts or closes the capture session (InitDevice, deleting the
// device): on the Ethernet stereo camera only while its stream is on, on the
// Ethernet laser device whatever the stream. On the USB kinds frames,
// EVENT_STARTED and EVENT_DEVICE_LOST come on the USB reading thread,
// EVENT_STOPPED on the host thread whose call stopped the stream, once that
// call has left the device's command lock.
// Control events (Ethernet kinds): EVENT_DEVICE_NOTIFY and the trigger events
// come on an event thread of their own, in the order they arrived. While the
// callback is slow, at most 64 notifications and 64 trigger events wait;
// beyond that notifications are dropped, and trigger events so that no start
// or end is raised whose partner this queue dropped and the last one raised
// is of the kind last received (drops are counted and logged). Datagrams lost
// before the queue (on the network, or in the control channel's queue when a
// flood outruns its worker) can still leave a start without its end. Control
// events raised while the stream is off: the stereo camera drops them,
// neither counted nor logged; the laser device raises them, counted in
// frameIndex like every event it raises (its EVENT_STREAM_IDLE of a stopped
// stream is dropped, but counted). A trigger end drains the video channel:
// video arriving during the
// drain (until what was queued is handed on, at most 100 ms after the end
// arrived) is dropped without a word to the host. Events waiting when
// the device object rebuilds its stream (new regions, another laser debug
// mode) are raised once it runs again; those waiting when it closes its
// capture session (InitDevice again, deleting the device) are dropped.
// Deleting the device, InitDevice on an open one, ResetValidROI,
// SetHardwareROI and SetLaserDebugMode wait for a callback that is running:
// a callback must not wait for a thread that makes one of these calls.
// On the USB kinds EnableStream(false) and every command that pauses a
// running stream wait for it too (the stop ends the reading thread the
// callback runs on): a callback that waits for a thread stopping the stream
// deadlocks.
// Calls the callback may make on its own device: ReleaseImageBuffer,
// SetImageRoiMode (from the next frame on), commands (on EVENT_FRAME, on
// EVENT_DEVICE_NOTIFY and the trigger events, and on EVENT_DEVICE_LOST and
// EVENT_DEVICE_BUSY) and, on the last two, SetHeartbeat. A
// command from the callback waits for a command of another host thread to
// end, but returns ERRCODE_DEVICE_BUSY, having done nothing, when a host
// thread is stopping or reconfiguring the stream at that moment (opening
// the device, changing the regions or the laser debug mode, switching or
// pausing the stream): that thread may be waiting for the callback to return.
// InitDevice on an open Ethernet device object closes its capture session: a
// command from a callback of that session (its EVENT_STOPPED among them)
// returns ERRCODE_NOT_INITIALIZED, or ERRCODE_DEVICE_BUSY on the laser device
// while that session's stream stops.
// A command on EVENT_STARTED or EVENT_STOPPED never waits for the host call
// that raised the event. EVENT_STARTED: on the Ethernet kinds (raised inside
// InitDevice as it opens the device) ERRCODE_DEVICE_BUSY, nothing done; on
// the USB kinds (the reading thread, or the host thread once its call has
// left the command lock) it runs. EVENT_STOPPED: on the Ethernet kinds (its
// capture session closed by InitDevice or by deleting the device)
// ERRCODE_NOT_INITIALIZED; on the USB kinds it runs once the call that
// stopped the stream has left the command lock, and while the device is
// being deleted it returns ERRCODE_DEVICE_BUSY.
// On the USB kinds "it runs" holds for the commands that do not pause the
// stream: EnableStream and the commands that pause it return
// ERRCODE_DEVICE_BUSY when the stream is on again as the event is handled,
// that is on EVENT_STARTED and on the EVENT_STOPPED of a command, region
// change or laser debug mode switch made while the stream ran; and while a
// second host thread starts or stops the stream, any command may return
// ERRCODE_DEVICE_BUSY (as above).
// On the USB kinds a callback's EnableStream(true) on the EVENT_STOPPED of
// the host's EnableStream(false) starts the stream again: the host's stop
// does not hold against its own callback, and its call returns 0 with the
// stream on.
// Calls it may not make on its own device:
//   - InitDevice, SetHardwareROI, ResetValidROI, RegisterEventCallback and
//     (laser devices) SetLaserDebugMode: they would stop or replace the
//     capture session from its own thread; each is refused with
//     ERRCODE_DEVICE_BUSY and changes nothing;
//   - on the USB kinds also EnumDevices, and while the stream is on
//     EnableStream and every command that pauses the stream (SetCamera,
//     ReadCamera, SetSensor, ReadSensor, Configure, SetCameraReadBack, the
//     calibration and Q operations, SetShortBayerMode): they would stop the
//     reading thread the callback runs on; refused the same way;
//   - GrabImage and SnapImage: no frame can arrive meanwhile (they fail);
//   - deleting the device.
typedef void (*KelvoEventCallback)(KelvoEvent_t event, bool flag, void* data, int64_t size, uint64_t frameIndex,
                                   void* user);

// The host's output addresses for one frame. Stereo kinds write the first two;
// laser kinds also write the 32800-byte laser block.
struct FrameImages {
  uint8_t* left = nullptr;
  uint8_t* right = nullptr;
  uint8_t* laser = nullptr;
};

// One rectification map (one per side): width x height pixels, 8 bytes each,
// sent to the device as they are.
struct PixelMap {
  int32_t width = 0;
  int32_t height = 0;
  uint8_t reserved[8] = {};  // not read by the library
  const void* data = nullptr;
};

// One lens-shading table (one per side): count 16-bit values.
struct LscTable {
  int32_t count = 0;
  const uint16_t* data = nullptr;
};

// Stereo calibration (kelvo_calibration.h; needs OpenCV).
struct CamIntrinsic;
struct StereoExtrinsic;

// One USB laser device found by EnumDevices: 76 bytes, little-endian.
struct SDnKelvoDeviceInfo {
  uint32_t hardware_version;  // 0: the information block's HardwareVersion word
  uint8_t device_index;       // 4: index among the driver's devices
  uint8_t serial_id[8];       // 5: the serial id the device reported (unaligned, hence bytes)
  uint8_t reserved[27];       // 13: not written by the library
  int32_t device_version;     // 40: DeviceVersion of the device (3 or 4)
  int32_t info_word_a;        // 44
  int32_t info_word_b;        // 48
  int32_t roi_lx;             // 52
  int32_t roi_ly;             // 56
  int32_t roi_rx;             // 60
  int32_t roi_ry;             // 64
  int32_t roi_width;          // 68
  int32_t roi_height;         // 72
};
static_assert(sizeof(SDnKelvoDeviceInfo) == 76, "SDnKelvoDeviceInfo is 76 bytes");
static_assert(offsetof(SDnKelvoDeviceInfo, serial_id) == 5, "serial id at offset 5");
static_assert(offsetof(SDnKelvoDeviceInfo, device_version) == 40, "device version at offset 40");

// One Ethernet laser device found by SearchDevices: 60 bytes, copied from the
// device's reply without interpretation.
struct DeviceEthernetInfo_t {
  uint8_t info4_0[4];  // 0
  uint8_t info4_1[4];  // 4
  uint8_t info6_0[6];  // 8
  uint8_t info6_1[6];  // 14
  uint8_t info8_0[8];  // 20
  uint8_t info8_1[8];  // 28
  uint8_t info8_2[8];  // 36
  // 44: the adapter that received the reply: interface index (int32 LE),
  // IPv4 address in host byte order (uint32 LE), 6 hardware address bytes,
  // 2 zero bytes.
  uint8_t adapter[16];
};
static_assert(sizeof(DeviceEthernetInfo_t) == 60, "DeviceEthernetInfo_t is 60 bytes");

// The capture operations every device object has.
class IKelvoCapture {
 public:
  // Deleting the object waits for a callback of it that is running: a
  // callback must not wait for the thread that deletes its object.
  virtual ~IKelvoCapture() = default;

  // Copies the library version "4.7.6.0" like strncpy: at most len bytes; with
  // len >= 8 the text, its terminator and zeros up to len; with len 1..7 the
  // first len characters, unterminated; len <= 0 writes nothing. Always 0.
  virtual int GetVersion(char* version, int len) = 0;
  // Writes the name of an error code ("NO_ERROR_MATCHED" for a value without
  // one: ERRCODE_NOT_SUPPORTED, ERRCODE_DEVICE_BUSY, ERRCODE_NOT_STREAMING and
  // ERRCODE_CHANNEL_EXISTS have none), zero-terminated; errorString must hold
  // 24 bytes. Null: nothing.
  virtual void GetErrorString(int errorCode, char* errorString) = 0;
  // USB laser devices: fills list with a count byte and 76-byte entries from
  // byte 4 (room for every device present, at most 255); every device listed
  // is stopped and reset. ERRCODE_EXCEPTION on a device object already open.
  // Other kinds ERRCODE_NOT_SUPPORTED.
  virtual int EnumDevices(void* list) = 0;
  // Opens and sets up the device: image size, OutputFormat, DeviceVersion
  // (8: detect), address: IPv4 text (Ethernet kinds); on the USB kinds null
  // for the first device present, or 8 bytes holding the device index
  // (SDnKelvoDeviceInfo::device_index) as a little-endian 64-bit number.
  // Besides 0, among others: ERRCODE_INVALIDARG for a geometry or output
  // format no image can be made of, for an Ethernet address that is not IPv4
  // text or a USB device index above 255, and on the Ethernet stereo camera
  // when the regions its information block reports do not lie within width
  // x height (the camera sends frames of the region size);
  // ERRCODE_CHANNEL_EXISTS, with nothing sent and the
  // other device left as it was, when another open device object of the
  // process already receives under the same key: any other Ethernet stereo
  // camera (they are all heard unkeyed), or an Ethernet laser device with
  // the same id; and for an Ethernet stereo camera beside an Ethernet laser
  // device, or a laser device beside a stereo camera, whatever their ids
  // (the process routes the datagrams of all its Ethernet devices one way:
  // keyed for laser devices, unkeyed for stereo cameras). Ethernet kinds:
  // ERRCODE_INIT_NETWORK when the UDP ports cannot be opened.
  // Every kind checks the geometry, output format, DeviceVersion (which the
  // Ethernet stereo camera takes whatever its value, and ignores) and
  // address before it looks for a device or closes an open one: a refused
  // call leaves an open device open, its stream as it was. With
  // DeviceVersion 8 the geometry and format are refused when no version the
  // detection can find makes an image of them; after the detection the
  // call returns the image set-up's result for the version found.
  // Ethernet kinds hear the device only from its address: datagrams from any
  // other address are dropped (counted, logged). Opened by address, a device
  // that answers from another address (two addresses, address translation)
  // is not heard. Opened by broadcast, the first answer after a command
  // fixes the device's address, so a host on the same network that answers
  // first takes the session: open by address where that matters.
  virtual int InitDevice(int width, int height, int OutputFormat, int DeviceVersion, const char* addr) = 0;
  // Switches push delivery through cb on or off; it stays as set across a
  // further InitDevice. From inside the callback: ERRCODE_DEVICE_BUSY, nothing
  // changes.
  // enable with a null cb: ERRCODE_POINTER, delivery stays as it was.
  // Before the first InitDevice: ERRCODE_FAILED, nothing registered (on the
  // USB laser device it works after EnumDevices).
  // Frames that waited for a grab when push is switched on go back to the
  // library's pool on every kind: neither the callback nor a later grab gets
  // them. While push is on, a grab waits out its timeout.
  virtual int RegisterEventCallback(bool enable, KelvoEventCallback cb, void* user) = 0;
  // Starts or stops the image stream. The devices number their frames from
  // 0 at every start and mark nothing else: on the Ethernet kinds datagrams
  // that the network delays beyond a restart can enter the new stream's
  // first frames. The new stream's first frame is delivered like the others;
  // the callback may get it before EnableStream(true) returns. A start that
  // fails leaves a stopped stream off.
  virtual int EnableStream(bool on) = 0;
  // Sends device command 26 without payload.
  virtual int SendCommand26() = 0;
  // Takes the next frame (blocks up to timeoutMs) and converts it into out.
  // The Ethernet stereo camera's frames that lost datagrams are grabbed with
  // the missing bytes zeroed, and nothing in the frame says so, even one
  // whose first datagram is missing. Pushed, such a frame is dropped (with a
  // log line) when it lacks its first or last datagram, and delivered
  // zero-filled otherwise.
  virtual int GrabImage(FrameImages* out, int* timestamp, int* frameNumber, int timeoutMs) = 0;
  // Triggers one frame by software and grabs it.
  virtual int SnapImage(FrameImages* out, int* timestamp, int* frameNumber, int timeoutMs) = 0;
  // Writes / reads a camera item (len in bytes).
  // These four pause a running stream for the exchange and start it again.
  // Refused arguments change nothing (nothing sent, the stream as it was): a
  // negative item (a sensor item outside 0..16) ERRCODE_INVALIDARG, an item
  // the kind has no command for ERRCODE_NOT_SUPPORTED, a negative len
  // ERRCODE_INVALIDARG, null data with len above 0 ERRCODE_POINTER. A camera
  // item of more than 512 bytes goes by flash and leaves the stream stopped.
  // ReadCamera returns 0 only with len bytes of the device's answer in data;
  // a shorter answer (or on the Ethernet kinds one longer than len, which a
  // repeated chunk makes) gives ERRCODE_FAILED, no answer the wait's error
  // (ERRCODE_TIMEOUT, ERRCODE_NO_ACK; on the USB kinds the read error).
  // Whatever it returns, once the request has gone data holds the bytes that
  // came at its start and zeros after them (a longer answer: zeros), never
  // what it held before. A len above 131071 (more than a read request can
  // state) is refused with ERRCODE_INVALIDARG, nothing sent.
  virtual int SetCamera(int CMD, const uint16_t* data, int len) = 0;
  virtual int ReadCamera(int CMD, char* data, int len) = 0;
  // Writes / reads a sensor item (0..16).
  // ReadSensor reads one reply of at most 18 words and writes len / 2 of
  // them (at most 18; bytes of data beyond them are not written). It
  // returns 0 only when the reply holds every word asked for: a shorter one
  // (or on the Ethernet kinds one of more than 36 bytes) gives
  // ERRCODE_FAILED, no reply the wait's error; whatever it returns, once the
  // request has gone those words hold what came at the start and zeros
  // after.
  virtual int SetSensor(int CMD, int param, const uint16_t* data, int len) = 0;
  virtual int ReadSensor(int CMD, int param, char* data, int len) = 0;
};

// The full camera interface.
class IKelvoCamera : public IKelvoCapture {
 public:
  ~IKelvoCamera() override = default;

  // 4x4 reprojection matrix, 16 doubles in row order.
  virtual int ReadQMatrix(double* Q) = 0;
  virtual int WriteQMatrix(const double* Q) = 0;
  // Stereo calibration (types in kelvo_calibration.h).
  virtual int WriteCalibrateParam(const CamIntrinsic* left, const CamIntrinsic* right, const StereoExtrinsic* rt) = 0;
  virtual int ReadCalibrateParam(CamIntrinsic* left, CamIntrinsic* right, StereoExtrinsic* rt) = 0;
  // Downloads the left and right rectification maps. Refuses the whole call,
  // sending nothing, when either side is bad: ERRCODE_INVALIDARG for a null
  // map or data, or a width or height below 1.
  virtual int DownloadMap(const PixelMap* left, const PixelMap* right) = 0;
  // Product identifiers: type 2 the 8-byte serial id; type 4 the device id
  // (Ethernet laser device only). WriteProductID with null data and len
  // above 0: ERRCODE_POINTER, nothing sent. ReadProductID answers as
  // ReadCamera does: 0 only with len bytes of the device's answer,
  // ERRCODE_FAILED for a shorter one, the bytes that came at the start of
  // data and zeros after; a len above 131071 ERRCODE_INVALIDARG, nothing
  // sent.
  virtual int WriteProductID(int type, const uint16_t* data, int len) = 0;
  virtual int ReadProductID(int type, char* data, int len) = 0;
  virtual int SetTimer() = 0;
  // Null data with sendLen above 0: ERRCODE_POINTER, nothing sent.
  virtual int Configure(const uint16_t* data, size_t sendLen, void* recvData, int recvLen) = 0;
  // Device address used when InitDevice gets none (Ethernet kinds).
  virtual int SetDestIpAddress(const char* ip) = 0;
  // Sensor regions of interest on the device. Regions the images cannot be
  // cut by (outside the image, say) are refused with ERRCODE_INVALIDARG before
  // anything is sent or changed.
  virtual int SetHardwareROI(int Lx, int Ly, int Rx, int Ry, int W, int H) = 0;
  virtual int SetShortBayerMode(bool on) = 0;
  // Deliver images at the region size instead of the full frame, from the
  // next frame converted on. Buffers the host holds stay valid.
  virtual int SetImageRoiMode(bool on) = 0;
  virtual int SetTimeStampMode(bool on) = 0;
  // The object's capture session (null on USB kinds); owned by the object.
  virtual Kelvo::ICaptureSession* GetCaptureSession() = 0;
  virtual int SetFrameRequestCounts(int refillCount, int firstCount) = 0;
  // Always ERRCODE_NOT_SUPPORTED.
  virtual int ReservedCameraOperation(int, ...) = 0;
  // Downloads the left and right lens-shading tables; as DownloadMap, the
  // whole call is refused, with nothing sent, when either side is bad
  // (ERRCODE_INVALIDARG for a null table or data, or a count below 1).
  virtual int DownloadLscTable(const LscTable* left, const LscTable* right) = 0;
  // USB kinds: the controller's 8-byte information reply into info (which
  // must hold 8 bytes); *len is set to 4. 0 only with all 8 bytes; a shorter
  // reply gives ERRCODE_FAILED. Once the request has gone, info holds the
  // bytes that came and zeros after them, never what it held before.
  virtual int GetUsbDeviceInfo(void* info, int* len) = 0;
  // Laser kinds: images beside the laser block on or off, with a pool of
  // bufferCount frames, built whole at once. A bufferCount below 1 or above
  // 64 returns ERRCODE_INVALIDARG with nothing sent or built and the mode
  // and the stream as they were. A pool that cannot be allocated returns
  // ERRCODE_OUTOFMEMORY, the device and the pool back in the mode they had.
  // ERRCODE_NOT_SUPPORTED (before that check, nothing sent) on the other
  // kinds and on laser models without the mode.
  // Ethernet laser device: frames around a switch whose datagrams do not fit
  // one layout are refused: a grab of one returns ERRCODE_BUFFER_SIZE, a
  // pushed one is dropped; each is counted and logged.
  virtual int SetLaserDebugMode(bool on, int bufferCount, int bufferBytes) = 0;
  // Flash pages of a laser device: len bytes at addr, both whole pages of
  // 4096 bytes, within the device's 4 MiB flash. ReadPageData returns 0 only
  // with all len bytes; fewer, or on the Ethernet laser device chunks that
  // are not each of the read's numbers once (a repeat with the same bytes is
  // dropped, chunks out of order are put in their place), give
  // ERRCODE_FAILED, no data ERRCODE_TIMEOUT (USB: the read error). Once the
  // request has gone, data holds the bytes that came in their place from its
  // start and zeros after them, never what it held before. WritePageData,
  // like every transfer (maps, lens-shading tables, SetCamera over 512
  // bytes), waits for the device's acknowledgement of its end: repeated
  // acknowledgements of the request that are in before the packets go are
  // dropped, so they never pass for it. On the Ethernet kinds the look for
  // them adds 50 ms to each side of a transfer (a map or table download has
  // two); on the USB kinds it takes only what the device has sent already.
  virtual int WritePageData(int addr, const char* data, int len) = 0;
  virtual int ReadPageData(int addr, char* data, int len) = 0;
  // Ethernet laser discovery, on a device object that is not open: finds the
  // laser devices on every network of the PC in about two seconds (and stops
  // the streams of those the broadcast reaches). ip4 is the address the
  // devices answer to, as a little-endian 32-bit number whose most
  // significant byte is the first octet; FF FF FF FF: each network adapter's
  // own address (and mac6 its hardware address). list gets an int32 count
  // and that many DeviceEthernetInfo_t from byte 4: at most 64, so
  // 4 + 64 x 60 = 3844 bytes are always enough.
  virtual int SearchDevices(const uint8_t* ip4, const uint8_t* mac6, void* list) = 0;
  // Replaces the 8-byte device id (Ethernet kinds: the id of the command
  // frames; the laser device's datagrams are routed by it). On an open
  // device, ERRCODE_CHANNEL_EXISTS when another device object of the process
  // holds the id already: its datagrams are still routed by the old id.
  virtual int ConfigDeviceID(const uint8_t* id8) = 0;
  // Gives back an image buffer received through the event callback.
  virtual int ReleaseImageBuffer(uint64_t frameIndex) = 0;
  // Ethernet laser device: command 200 with 10 payload bytes; 0 only with
  // the reply's 4 bytes in reply4. A shorter or longer reply gives
  // ERRCODE_FAILED; once the request has gone, reply4 holds the bytes that
  // came and zeros after them (a longer reply: zeros), never what it held.
  virtual int SendCommand200(const uint16_t* data10, char* reply4) = 0;
  // Local adapter address for the control socket (Ethernet kinds).
  virtual int SetLocalIpAddress(const char* ip) = 0;
  // Ethernet laser device. On a running heartbeat a new period or timeout
  // takes effect at its next cycle (the wait under way keeps the old period).
  virtual int SetHeartbeat(bool enable, int timeoutMs, int periodMs) = 0;
  virtual int SetStreamBeat(bool enable, int timeoutMs) = 0;
  // Raw device command with an optional data reply. With a reply asked for
  // (reply not null, replyLen above 0), null data is a read request that
  // states len and carries no payload; without one, null data with len above
  // 0 is refused with ERRCODE_POINTER, a read request's len above 131071
  // (more than the request can state) with ERRCODE_INVALIDARG. A code the
  // kind does not send: ERRCODE_NOT_SUPPORTED. Refusals send nothing and
  // leave the stream as it was. With a reply asked for, it returns 0 only
  // with exactly replyLen bytes of the device's reply, as ReadCamera does: a
  // shorter one (closed early, a chunk lost) or on the Ethernet kinds a
  // longer one (a chunk repeated) gives ERRCODE_FAILED, no reply the wait's
  // error, and after either the stream stays stopped; once the request has
  // gone, reply holds the bytes that came at its start and zeros after them
  // (a longer reply: zeros), never what it held before.
  // A running stream is paused for the exchange. A failed exchange leaves it
  // stopped: a command not sent or not acknowledged, or a reply that does not
  // come or has the wrong length, returns its error with the stream off
  // (EnableStream(true) starts it again); a reply whose closing
  // acknowledgement does not come restarts the stream and returns the wait's
  // error.
  virtual int SetCameraReadBack(int cmd, const uint16_t* data, int len, char* reply, int replyLen) = 0;
  // Regions of interest on the library side only; refused regions change
  // nothing (as for SetHardwareROI).
  virtual int ResetValidROI(int Lx, int Ly, int Rx, int Ry, int W, int H) = 0;
  virtual int SetAutoRestart(bool enable, int timeoutMs) = 0;
};

extern "C" {
// A new, unopened device object of the given kind with the default device id
// F1 F2 F3 F4 F5 F6 F7 F8, owned by the caller (delete it through the
// interface); null for an unknown kind or when the kind is not available.
KELVO_API_EXPORT IKelvoCamera* CreateKelvoApi(KELVOAPI_TYPE type);
// The same object as CreateKelvoApi(type), seen as its IKelvoCapture base.
KELVO_API_EXPORT IKelvoCapture* CreateKelvoCapture(KELVOAPI_TYPE type);
}
