// EthLaserInterface: the library's side of the device's datagram credit and
// of loss recovery. The device sends video datagrams only against credit the
// library grants (COMMAND_REQUEST_FRAMES, counted in datagrams) and resends
// lost datagrams on request (COMMAND_RETRANSMIT). The session's video channel
// calls TriggerSendFrame after every batch of delivered datagrams and on every
// other idle timeout; its receiver calls TriggerRetransmit for every gap and
// every retransmission scan of an incomplete frame.
//
// Both run on the video channel worker and hold it only for one small send:
// no acknowledgement is awaited and no queued one dropped (SendRequest: the
// codes are not acknowledged, and either would take acknowledgements meant
// for a host command) and command_mutex_ is
// never taken (a host thread holding it stops this worker and waits for it).
// laser_mutex_ orders them with the stream start and stop: nothing is sent
// after a stop has cleared streaming_, and a start's credit goes out before
// any refill of that stream.
#include <algorithm>
#include <mutex>

#include "api/kelvo_errors.h"
#include "device/ethernet/eth_laser_interface.h"
#include "utility/byte_order.h"
#include "utility/log.h"

namespace Kelvo {

int EthLaserInterface::SetFrameRequestCounts(int refillCount, int firstCount) {
  frames_per_request_ = std::clamp(refillCount, 1, kMaxRequestCount);
  first_request_count_ = std::clamp(firstCount, 1, kMaxRequestCount);
  return 0;
}

int EthLaserInterface::SendFrameRequest(int count) {
  uint8_t sendNumber[2];
  StoreLe16(sendNumber, static_cast<uint16_t>(count));
  return SendRequest(COMMAND_REQUEST_FRAMES, 0, sendNumber, static_cast<int>(sizeof(sendNumber)));
}

void EthLaserInterface::TriggerSendFrame() {
  std::lock_guard<std::mutex> laser(laser_mutex_);
  if (!streaming_.load()) return;
  if (SendFrameRequest(frames_per_request_.load()) != 0) KELVO_LOG(LOG_WARN, "Internal: TriggerSendFrame Failed");
}

void EthLaserInterface::TriggerRetransmit(int label, int firstPacket, int count) {
  std::lock_guard<std::mutex> laser(laser_mutex_);
  if (!streaming_.load()) {
    KELVO_LOG(LOG_INFO, kTextRetransmitUndo);
    return;
  }
  if (count >= kMaxRequestCount) {
    KELVO_LOG(LOG_INFO, "Internal: TriggerRetransmit Too Much, Retran_" << count << " Undo");
    return;
  }
  KELVO_LOG(LOG_INFO, "Internal: TriggerRetransmit( Frame_" << label << ", Pkt_" << firstPacket << ", Len_" << count
                                                            << ")");
  uint8_t cmdData[6];
  StoreLe16(cmdData, static_cast<uint16_t>(label));
  StoreLe16(cmdData + 2, static_cast<uint16_t>(firstPacket));
  StoreLe16(cmdData + 4, static_cast<uint16_t>(count));
  if (SendRequest(COMMAND_RETRANSMIT, 0, cmdData, static_cast<int>(sizeof(cmdData))) != 0)
    KELVO_LOG(LOG_WARN, "Internal: TriggerRetransmit Failed");
}

}  // namespace Kelvo
