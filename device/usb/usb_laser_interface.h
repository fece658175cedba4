// UsbLaserInterface: the laser device on USB (KELVOAPI_USB_LASER). With every
// frame it sends a 32800-byte laser block (the last 32768 bytes of the
// frame's data and the frame's 32-byte trailer) and, in laser debug mode, its
// two 8-bit images in front of it (DeviceVersion 3); a stereo-only model of
// the family sends two YUYV images and no block (DeviceVersion 4). With
// DeviceVersion 8 the model is read from the device's information block.
//
// Keeps the USB stereo camera's transport (doubled command words, 8-byte
// acknowledgements, stream on and off sequences, events kept during host
// operations) and adds the information block at InitDevice, the laser frame
// sizes and conversion, the laser debug mode, the laser snap trigger, its own
// acknowledgement times and item maps, the listing of the USB laser devices
// present (EnumDevices), flash pages (usb_laser_page_data.cpp) and the
// fixed-point calibration block.
//
// Threads: as UsbInterface. ProcessFrame runs on the reading thread for
// pushed frames and on host threads for grabs; it reads debug_mode_ and
// device_version_, which host operations write.
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/usb/usb_interface.h"

namespace Kelvo {

class UsbLaserInterface : public UsbInterface {
 public:
  static constexpr uint16_t COMMAND_READ_SERIALID = 14;
  static constexpr uint16_t COMMAND_LASER_SNAP = 53;
  static constexpr uint16_t COMMAND_LASER_DEBUG_MODE = 54;
  static constexpr uint16_t COMMAND_RESET_LASER = 173;
  static constexpr uint16_t COMMAND_WRITE_PAGE = 196;
  static constexpr uint16_t COMMAND_READ_PAGE = 197;
  static constexpr int kLaserBlockBytes = 32800;
  // Image bytes n of a frame that carries the laser block: 2n holds it
  // without its 32-byte trailer.
  static constexpr int kLaserHalfBlockBytes = 16384;
  static constexpr size_t kSerialIdBytes = 8;
  static constexpr int kInfoReplyTimeoutMs = 500;
  static constexpr int kLongAckTimeoutMs = 5000;
  // Flash pages.
  static constexpr int kPageBytes = 4096;
  static constexpr int64_t kReadablePageBytes = 4194304;  // pages below 4 MiB can be read
  static constexpr int kPageReadPieceBytes = 1024;
  static constexpr int kPageReadPieceTimeoutMs = 200;
  static constexpr int kPageWriteAckTimeoutMs = 30000;
  static constexpr int kPageReadAckTimeoutMs = 3000;
  static constexpr int kMaxPageFailures = 10;  // per operation; the next failure ends it

  // A device object with the given 8-byte id, DeviceVersion 8; sends
  // nothing, makes no session.
  explicit UsbLaserInterface(const uint8_t* deviceId8);
  ~UsbLaserInterface() override;

  // Lists the USB laser devices present into list: byte 0 the count, one
  // 76-byte SDnKelvoDeviceInfo per device from byte 4. Every device found is
  // stopped and reset (commands 17, 181, 173) and asked for its information
  // block and serial id. The list must have room for every device present
  // (at most 255). ERRCODE_EXCEPTION on a device object that is open
  // (nothing touched), ERRCODE_DEVICE_BUSY from inside the host's callback.
  // Blocks for the exchanges. Host thread.
  int EnumDevices(void* list) override;
  // Switches laser debug mode (images before the laser block) on the device
  // and the frame size with it; bufferCount frames for the session's next
  // reader. ERRCODE_NOT_SUPPORTED on DeviceVersion 4 (nothing sent);
  // ERRCODE_INVALIDARG for a bufferCount below 1 and ERRCODE_DEVICE_BUSY
  // from inside the host's callback (nothing sent, nothing changed).
  int SetLaserDebugMode(bool on, int bufferCount, int bufferBytes) override;
  // Flash pages (usb_laser_page_data.cpp): whole 4096-byte pages at a page
  // address. Block for the whole transfer under command_mutex_ (a write
  // pauses 15 ms after each 256-byte packet). Host thread.
  int WritePageData(int addr, const char* data, int len) override;
  int ReadPageData(int addr, char* data, int len) override;

 protected:
  int GetInputImageSize() override;
  int WaitCommandAck(uint16_t code) override;
  int GetCameraCommand(int CMD, bool read) override;
  int GetSensorCommand(int CMD, bool read) override;
  int GetOutputFrameSize() override;
  bool IsQuietCommand(uint16_t code) override;
  // DeviceVersion 3: the images (debug mode) and the laser block;
  // DeviceVersion 4: the images; others ERRCODE_NOTIMPL. ERRCODE_BUFFER_SIZE
  // for a frame of another size than this layout (one read before a
  // debug-mode or region change took effect).
  int ProcessFrame(FrameImages* out, VCMFrameBuffer* frame) override;
  int TriggerSnap() override;
  // The Q view of the calibration block in this device's fixed-point layout.
  int QMatToCamParam(const cv::Mat& Q, int* len, uint8_t** block) override;
  int CamParamToQMat(int len, const uint8_t* block, cv::Mat* Q) override;
  // The stereo-only model's frames always hold both images.
  bool FrameHasImages() override;
  int ShortBayerLayout() override;
  // DeviceVersion 3, 4, or 8 to detect the model.
  bool IsDeviceVersionAccepted(int deviceVersion) override;
  // Reads the information block: debug mode, regions, the model for
  // DeviceVersion 8, then the frame size and the processor they give.
  int IdentifyDevice() override;

  // EnumDevices with command_mutex_ held: a session made for the listing
  // (it stays as capture_session_ until InitDevice opens the device).
  int EnumerateUsbDevices(void* list);
  // Called by the session for each device found, while it is open: stops and
  // resets it, then fills entry from its information block and serial id.
  // A non-zero result ends the listing. Runs on: the enumerating host thread.
  int BindDevice(SDnKelvoDeviceInfo* entry, int index);

  int32_t page_size_ = kPageBytes;  // flash page bytes
  // Frames of the session's pool as SetLaserDebugMode last set them (0: the
  // session's own count). command_mutex_.
  int frame_buffer_count_ = 0;

 private:
  // Image bytes of one raw frame of the debug layout: 2 x W x H.
  size_t RawImageBytes() const;
};

}  // namespace Kelvo
