// A simulated USB device for tests: what it sends on its IN endpoints, how it
// answers what the host sends, the faults it shows, and a record of what the
// host did. The same device sits behind the fake USB backend
// (fake_usb_backend.h, in-process, no kernel) and behind the emulated usbfs
// device node (tests/sim/usbfs, the real libusb path under umockdev), so a
// simulated camera written against it runs on both.
//
// IN data is a queue of messages per endpoint, each one device write. A
// transfer takes bytes until it has its length or a message that ends with
// a short packet (the default) has been used up; a message that does not end
// one lets the transfer go on into the next message, waiting for it. So a
// frame queued as one message is read whole by one transfer of at least its
// size (the drain read after a broken frame), or in 32 KiB pieces.
//
// Thread-safe. Handlers are called without the device's lock held, except
// the IN source, which must not call the device.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvo_test {

struct SimUsbDeviceConfig {
  uint16_t vendorId = 0x04B4;
  uint16_t productId = 0x00F1;
  // Bulk endpoints of interface 0, in descriptor order.
  std::vector<uint8_t> endpoints = {0x01, 0x81, 0x86};
  bool refuseOpen = false;    // claiming the interface fails (another program holds it)
  bool kernelDriver = false;  // a kernel driver is bound to interface 0 until the host detaches it
};

class SimUsbDevice {
 public:
  using Config = SimUsbDeviceConfig;

  using Message = std::shared_ptr<const std::vector<uint8_t>>;
  // Asked for the endpoint's next message when its queue is empty; null
  // when there is none yet. Runs with the device's lock held: it must not
  // call the device.
  using InSource = std::function<Message()>;
  // Called after every OUT transfer the device accepted, on the host's
  // transfer thread (fake) or the emulation's worker (usbfs); it may queue
  // answers. It must not block.
  using OutHandler = std::function<void(SimUsbDevice& device, uint8_t endpoint, const std::vector<uint8_t>& bytes)>;

  // How one IN transfer goes wrong.
  enum class InFault {
    kError,    // fails at once, nothing moved, the message left as it is
    kShort,    // moves `bytes` bytes, then the rest of the current message is lost
    kStall,    // the endpoint halts (until the host clears it)
    kSilent,   // nothing comes for this transfer: it runs into its time-out
  };
  // How one OUT transfer goes wrong.
  enum class OutFault {
    kError,      // fails, nothing accepted
    kShortOk,    // reports success having accepted only `bytes` bytes
    kTimeout,    // accepts `bytes` bytes, then runs into its time-out
  };

  // Results of the host-side calls.
  enum Status { kOk, kTimeout, kStall, kNoDevice, kError, kPending };

  struct InRecord {
    uint8_t endpoint;
    int length;
    int timeoutMs;  // as the fake backend asked (the usbfs path does not see time-outs)
  };
  struct OutRecord {
    uint8_t endpoint;
    std::vector<uint8_t> bytes;
  };
  struct ControlRecord {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
    std::vector<uint8_t> data;  // what the host sent (OUT requests)
  };

  // One IN transfer in progress, for the backends.
  struct InTransfer {
    uint8_t endpoint = 0;
    uint8_t* data = nullptr;
    int length = 0;
    int moved = 0;
    int timeoutMs = 0;
    bool begun = false;
    bool silent = false;
  };

  explicit SimUsbDevice(Config config = Config());
  SimUsbDevice(const SimUsbDevice&) = delete;
  SimUsbDevice& operator=(const SimUsbDevice&) = delete;

  const Config& config() const { return config_; }

  // --- what the device sends ---------------------------------------------------
  void QueueIn(uint8_t endpoint, std::vector<uint8_t> bytes, bool endsTransfer = true);
  void QueueIn(uint8_t endpoint, Message message, bool endsTransfer = true);
  void SetInSource(uint8_t endpoint, InSource source);
  // Bytes queued on the endpoint and not read yet.
  size_t QueuedInBytes(uint8_t endpoint);
  void SetOutHandler(OutHandler handler);
  // The data stage the device answers every IN control request with (cut
  // to the length asked).
  void SetControlReply(std::vector<uint8_t> bytes);

  // --- faults --------------------------------------------------------------------
  // The nth IN transfer on the endpoint from now on (0: the next) goes wrong.
  void FailIn(uint8_t endpoint, int nth, InFault fault, int bytes = 0);
  // The nth OUT transfer from now on goes wrong.
  void FailOut(int nth, OutFault fault, int bytes = 0);
  // Control requests stall while set.
  void SetControlStall(bool stall);
  void Stall(uint8_t endpoint);
  // The device is gone: every transfer in progress or to come fails.
  void Unplug();
  bool Unplugged();
  // Longest wait of an IN transfer of the fake backend for data; -1 (the
  // default): the transfer's own time-out. 0 makes time-outs immediate.
  void SetInWaitLimitMs(int ms);

  // --- what the host did -----------------------------------------------------------
  std::vector<InRecord> Ins();
  std::vector<OutRecord> Outs();
  std::vector<ControlRecord> Controls();
  // Endpoints whose halt the host cleared, in order.
  std::vector<uint8_t> ClearHalts();
  int PortResets();
  int Opens();  // successful claims of the interface
  bool Claimed();
  bool KernelDriverBound();
  // Waits until `count` IN transfers on the endpoint have begun; false after timeoutMs.
  bool WaitForIns(uint8_t endpoint, size_t count, int timeoutMs);

  // --- the host side, for the backends --------------------------------------------------
  // Begins or continues an IN transfer. kPending while it waits for data;
  // otherwise it has ended with that status and t.moved bytes.
  Status StepIn(InTransfer& t);
  // A whole IN transfer, waiting up to its time-out (fake backend).
  Status ReadIn(InTransfer& t);
  Status WriteOut(uint8_t endpoint, const uint8_t* data, int length, int* moved);
  // requestType bit 7 set: the reply goes into data (at most length bytes).
  Status Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                 uint16_t length, int* moved);
  Status ClearHalt(uint8_t endpoint);
  Status ResetPort();
  // Claims interface 0; with detach, a bound kernel driver is detached first.
  Status Claim(bool detach);
  void Release();
  bool DetachDriver();
  void AttachDriver();
  // Called (without the device's lock) whenever IN data, a stall or an
  // unplug may let a waiting transfer go on. Returns an id for RemoveListener.
  int AddListener(std::function<void()> listener);
  void RemoveListener(int id);

 private:
  struct Chunk {
    Message message;
    size_t offset = 0;
    bool endsTransfer = true;
  };
  struct Endpoint {
    std::deque<Chunk> queue;
    InSource source;
    bool stalled = false;
    int transfers = 0;  // IN transfers begun
    std::map<int, std::pair<InFault, int>> faults;
  };

  Status StepInLocked(InTransfer& t);
  void Notify();

  const Config config_;
  std::mutex mutex_;
  std::condition_variable changed_;  // IN data, stall or unplug; with mutex_
  std::map<uint8_t, Endpoint> endpoints_;
  OutHandler out_handler_;
  std::vector<uint8_t> control_reply_;
  bool control_stall_ = false;
  bool unplugged_ = false;
  bool claimed_ = false;
  bool driver_bound_;
  int in_wait_limit_ms_ = -1;
  int out_transfers_ = 0;
  std::map<int, std::pair<OutFault, int>> out_faults_;
  std::vector<InRecord> ins_;
  std::vector<OutRecord> outs_;
  std::vector<ControlRecord> controls_;
  std::vector<uint8_t> clear_halts_;
  int port_resets_ = 0;
  int opens_ = 0;

  std::mutex listener_mutex_;  // held while listeners are called and changed
  std::map<int, std::function<void()>> listeners_;
  int next_listener_ = 0;
};

// A USB frame as the device streams it: 2n + 32 bytes, the data then the
// 32-byte trailer whose first word is the time stamp (little-endian) and
// whose other 28 bytes are 0xEE. Data byte i is UsbFramePattern(i, timeStamp).
std::vector<uint8_t> MakeUsbFrame(int imageBytes, uint32_t timeStamp);
// The same with every data byte `value`.
std::vector<uint8_t> MakeUniformUsbFrame(int imageBytes, uint32_t timeStamp, uint8_t value);
inline uint8_t UsbFramePattern(size_t index, uint32_t timeStamp) {
  return static_cast<uint8_t>((index * 7) ^ (index >> 9) ^ (timeStamp * 13));
}
// Whether bytes hold exactly MakeUsbFrame(imageBytes, timeStamp).
bool IsUsbFrame(const uint8_t* bytes, size_t length, int imageBytes, uint32_t timeStamp);

}  // namespace kelvo_test
