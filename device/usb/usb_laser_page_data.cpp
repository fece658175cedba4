// UsbLaserInterface: flash pages. A write is one request (COMMAND_WRITE_PAGE
// with the first page and the packet count), raw 256-byte packets (doubled on
// the wire like every USB send) with a pause after each, and the device's
// final acknowledgement. A read is one request (COMMAND_READ_PAGE with the
// first page and the byte count), 1024-byte bulk reads of the data, and the
// final acknowledgement. Both retry a failed packet or piece; the eleventh
// failure of one operation ends it.
//
// Both hold command_mutex_ for the whole transfer and do not pause the
// stream; a write starts it again at the end when it was on.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "api/kelvo_errors.h"
#include "device/usb/usb_laser_interface.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// The host's data as text for the trace: up to its first zero byte, never
// beyond len bytes; nothing for null data.
std::string DataText(const char* data, int len) {
  if (data == nullptr || len <= 0) return std::string();
  const size_t limit = static_cast<size_t>(len);
  return std::string(data, std::find(data, data + limit, '\0'));
}

}  // namespace

int UsbLaserInterface::WritePageData(int addr, const char* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: WritePageData( Addr_" << addr << ", Data_" << DataText(data, len) << ", Length_"
                                                      << len << ")");
  if (!device_ready_.load()) {
    KELVO_LOG(LOG_WARN, "device not init");
    return ERRCODE_NOT_INITIALIZED;
  }
  // A negative address is a multiple of the page size too, and would reach
  // the device as another page.
  if (len <= 0 || len % page_size_ != 0 || addr < 0 || addr % page_size_ != 0) return ERRCODE_INVALIDARG;
  if (data == nullptr) return ERRCODE_POINTER;

  CommandLock command(this, "WritePageData");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  // The count travels in 16 bits: a write the device cannot be told whole
  // (over 65535 packets) is refused before anything is sent.
  uint32_t packets = 0;
  int result = BulkPacketCount(static_cast<uint64_t>(len), &packets);
  if (result != 0) return result;
  uint8_t sendPagesNum[2];
  StoreLe16(sendPagesNum, static_cast<uint16_t>(packets));
  result = SendCommand(COMMAND_WRITE_PAGE, addr / page_size_, sendPagesNum, static_cast<int>(sizeof(sendPagesNum)));
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Send PageData Request Failed");
    return result;
  }
  DropQueuedAcks(COMMAND_WRITE_PAGE);
  result = SendBulkPackets(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len), down_speed_,
                           "Send PageData Error, Packet ");
  if (result != 0) return result;
  result = WaitForAck(COMMAND_WRITE_PAGE, kPageWriteAckTimeoutMs);
  if (result != 0) KELVO_LOG(LOG_WARN, "Write PageData ack error");
  if (streaming_.load()) SetStreamState(true);  // result not used
  return result;
}

int UsbLaserInterface::ReadPageData(int addr, char* data, int len) {
  KELVO_LOG(LOG_INFO, "Command: ReadPageData( Addr_" << addr << ", Data_" << DataText(data, len) << ", Length_"
                                                     << len << ")");
  if (!device_ready_.load()) {
    KELVO_LOG(LOG_WARN, "device not init");
    return ERRCODE_NOT_INITIALIZED;
  }
  if (len <= 0 || len % page_size_ != 0 || addr < 0 || addr % page_size_ != 0 ||
      static_cast<int64_t>(addr) + len > kReadablePageBytes) {
    return ERRCODE_INVALIDARG;
  }
  if (data == nullptr) return ERRCODE_POINTER;

  CommandLock command(this, "ReadPageData");
  if (command.Refused()) return ERRCODE_DEVICE_BUSY;
  if (!capture_session_) return ERRCODE_NOT_INITIALIZED;
  // Whatever the outcome, once the request goes data holds the pieces that
  // came at its start and zeros after them, never what the host had there
  // (a request that is sent but not acknowledged included).
  std::memset(data, 0, static_cast<size_t>(len));
  uint8_t readNumber[4];
  StoreLe32(readNumber, static_cast<uint32_t>(len));
  int result = SendCommand(COMMAND_READ_PAGE, addr / page_size_, readNumber, static_cast<int>(sizeof(readNumber)));
  if (result != 0) {
    KELVO_LOG(LOG_WARN, "Read PageData Request Failed");
    return result;
  }
  int successes = 0;
  int failures = 0;
  const int pieces = len / kPageReadPieceBytes;
  for (int i = 0; i < pieces;) {
    size_t got = 0;
    result = capture_session_->ReadData(data + static_cast<size_t>(i) * kPageReadPieceBytes, kPageReadPieceBytes,
                                        &got, kPageReadPieceTimeoutMs);
    if (result == 0) {
      ++successes;
      ++i;
      continue;
    }
    KELVO_LOG(LOG_WARN, "Read PageData: Read Data Error, Successed Time_" << successes);
    if (++failures > kMaxPageFailures) {
      // The pieces that did not come are zeroed, not left as the host had them.
      std::memset(data + static_cast<size_t>(i) * kPageReadPieceBytes, 0,
                  static_cast<size_t>(len) - static_cast<size_t>(i) * kPageReadPieceBytes);
      return result;
    }
  }
  return WaitForAck(COMMAND_READ_PAGE, kPageReadAckTimeoutMs);
}

}  // namespace Kelvo
