// SimUsbCamera: the device side of the USB stereo camera and of the USB laser
// device, on a simulated USB device (sim_usb_device.h), so it runs behind the
// fake USB backend and behind the emulated usbfs node alike.
//
// What it does, as the device would:
//  - takes every bulk OUT transfer as one command packet with each 16-bit
//    word sent twice (a transfer whose word copies differ is ignored and
//    counted), or, after a bulk request, as one raw packet of the transfer;
//  - acknowledges on 0x81 with 8 bytes (byte 0 the code, byte 1 0x5A) every
//    command the library awaits an acknowledgement for: all but 5, 6 and 31
//    (and on the laser device 53, 174 and 196); bulk transfers (5, 6, 184,
//    185, 196, and a request of param packets without payload) get a final
//    acknowledgement after their last packet;
//  - answers reads with acknowledgement, data of exactly the asked length,
//    acknowledgement: 14 the 32-byte product identifier block (byte 17 the
//    sensor type) on the stereo camera, the 8-byte serial id on the laser
//    device; 172 the 52-byte information block; 8 the block command 7
//    stored; 197 a page read in 1024-byte pieces; sensor reads (which state
//    no length) 36 bytes; any other read the data its write code stored;
//  - streams frames of 2n + 32 bytes on 0x86 (MakeUsbFrame, time stamps 1, 2,
//    ... counted over the device's life) between start (18) and stop (17),
//    one frame per software trigger (31, laser 53); n follows the kind, the
//    model and the laser debug mode (54 switches it);
//  - stores flash pages written with 196 and returns them for 197.
//
// Thread-safe. The handlers it installs run on the host's transfer thread
// (fake) or the emulation's worker (usbfs); it calls the device only without
// its own lock held.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "tests/sim/sim_camera.h"
#include "tests/sim/usb/sim_usb_device.h"

namespace kelvo_test {

struct SimUsbCameraConfig {
  bool laser = false;  // the USB laser device; else the USB stereo camera
  int width = 64;      // region size of each image, pixels
  int height = 32;
  // Stereo camera: byte 17 of the product identifier block ('C' colour, 'M' gray).
  char sensorType = 'C';
  // Laser device: information block words; hardware version 0x1xxx is the
  // stereo-only model. debugMode also sets the frame layout at the start.
  uint16_t hardwareVersion = 0;
  uint16_t debugMode = 1;
  uint16_t infoWordA = 0;
  uint16_t infoWordB = 0;
  int leftX = 0, leftY = 0, rightX = 0, rightY = 0;  // region positions in the block
  std::array<uint8_t, 8> serialId = {};
  // Edits the information block before it is sent; null: as configured.
  std::function<void(std::vector<uint8_t>& block)> editInfoBlock;
};

// How the device answers a command code.
enum class SimUsbAnswer {
  kAck,        // carry out and answer as usual
  kSilent,     // carry out, send nothing back
  kWrongCode,  // carry out, acknowledge code + 1 instead (data replies as usual)
  // A bulk request: acknowledged twice, its end (the last packet) never.
  kRequestAckedTwice,
  // A bulk request: acknowledged once more than usual (right behind its own
  // acknowledgement, if it has one), its end as usual.
  kRequestAckRepeated,
};

// How the device's data answer to a read comes (its acknowledgement of the
// request, where it has one, comes first whatever the shape).
enum class SimReadShape {
  kWhole,        // every byte asked for, then the closing acknowledgement
  kShort,        // two bytes fewer, then the closing acknowledgement
  kClosedEarly,  // the first half of the bytes, then nothing
  kLong,         // two bytes more, then the closing acknowledgement
  kDoubled,      // the bytes and the closing acknowledgement, twice
  kLost,         // neither bytes nor the closing acknowledgement
  kUnanswered,   // nothing at all, not even the acknowledgement of the request
};

// The messages of a data answer shaped so: data (one message or several, in
// order) and its closing acknowledgement appended to out.
void AppendShapedAnswer(SimReadShape shape, std::vector<std::vector<uint8_t>> data, const std::vector<uint8_t>& closing,
                        std::vector<std::vector<uint8_t>>* out);

class SimUsbCamera {
 public:
  static constexpr uint8_t kAckMark = 0x5A;
  static constexpr size_t kPageBytes = 4096;
  static constexpr size_t kSensorReplyBytes = 36;

  // Installs its handlers on device (which must outlive it).
  SimUsbCamera(std::shared_ptr<SimUsbDevice> device, SimUsbCameraConfig config);
  // Removes its handlers.
  ~SimUsbCamera();
  SimUsbCamera(const SimUsbCamera&) = delete;
  SimUsbCamera& operator=(const SimUsbCamera&) = delete;

  SimUsbDevice& device() { return *device_; }

  void SetAnswer(uint16_t code, SimUsbAnswer answer);
  // How reads of `code` (page reads included) are answered; kWhole unless set.
  void SetReadShape(uint16_t code, SimReadShape shape);
  // Data a read of `code` returns (replaces what a write stored).
  void SetData(uint16_t code, std::vector<uint8_t> bytes);
  // What a write of `code` stored (payload, or a bulk transfer's packets).
  std::optional<std::vector<uint8_t>> Data(uint16_t code) const;
  // A flash page as stored (zeros when never written).
  std::vector<uint8_t> Page(uint32_t index) const;
  void SetPage(uint32_t index, std::vector<uint8_t> bytes);

  std::vector<Kelvo::sim::SimCommand> Commands() const;
  size_t CommandCount(uint16_t code) const;
  bool WaitForCommand(uint16_t code, size_t count, int timeoutMs) const;
  // OUT transfers that were neither a command nor an expected raw packet.
  uint64_t Ignored() const;
  // Raw bulk packets received, as the host passed them (undoubled).
  std::vector<std::vector<uint8_t>> RawPackets() const;

  bool IsCapturing() const;
  bool DebugMode() const;
  // Image bytes n of the frames the device sends now.
  int ImageBytes() const;
  // Frames handed to the endpoint so far (the last one's time stamp).
  uint32_t FramesSent() const;
  bool WaitForFramesSent(uint32_t count, int timeoutMs) const;

  // The information block the device sends for 172.
  std::vector<uint8_t> InfoBlock() const;

 private:
  struct Bulk {
    uint16_t code = 0;
    uint32_t param = 0;
    int expected = 0;
    int received = 0;
    std::vector<uint8_t> bytes;
  };
  // One message for the control endpoint.
  using Answers = std::vector<std::vector<uint8_t>>;

  void OnOut(const std::vector<uint8_t>& bytes);
  // Carries out one command (caller holds mutex_) and returns what goes back.
  Answers HandleCommandLocked(const Kelvo::sim::SimCommand& command);
  Answers ReadAnswerLocked(const Kelvo::sim::SimCommand& command, size_t bytes);
  std::vector<uint8_t> Ack(uint16_t code) const;
  bool AwaitsAck(uint16_t code) const;
  SimUsbAnswer AnswerFor(uint16_t code) const;
  SimReadShape ReadShapeFor(uint16_t code) const;
  int ImageBytesLocked() const;
  std::vector<uint8_t> InfoBlockLocked() const;
  SimUsbDevice::Message NextFrame();

  const std::shared_ptr<SimUsbDevice> device_;
  const SimUsbCameraConfig config_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Kelvo::sim::SimCommandLog commands_;
  std::map<uint16_t, SimUsbAnswer> answers_;
  std::map<uint16_t, SimReadShape> read_shapes_;
  std::map<uint16_t, std::vector<uint8_t>> stored_;
  std::map<uint32_t, std::vector<uint8_t>> pages_;
  std::optional<Bulk> bulk_;
  std::vector<std::vector<uint8_t>> raw_packets_;
  bool capturing_ = false;
  bool debug_ = false;
  int pending_snaps_ = 0;
  uint32_t frames_sent_ = 0;
  uint64_t ignored_ = 0;
};

}  // namespace kelvo_test
