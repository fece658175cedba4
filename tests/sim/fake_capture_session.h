// FakeCaptureSession: an in-process ICaptureSession for device-object tests.
//
// Records every operation (in call order, in a journal that outlives the
// session), every packet sent and every timeout asked for; answers ReadAck,
// ReadData, GetFrame and GrabFrame from scripted queues. Scripting:
//   - QueueAck / QueueBusyAck / QueueAckFailure: what the next ReadAck returns;
//   - QueueData / QueueDataFailure: what the next ReadData returns;
//   - SetSendHook: runs after every SendData (outside the fake's lock) and may
//     queue the device's answer, like a device answering the packet it got;
//   - SetSendResult: the result every SendData returns;
//   - SetReadDelayMs: real time each ReadAck / ReadData takes before answering
//     from its queue (bounded by the caller's timeout);
//   - SetMaxWaitMs: how long ReadAck / ReadData block (bounded by the caller's
//     timeout) for an entry when their queue is empty. Default 0: an empty
//     queue answers at once, as if the caller's timeout had passed
//     (ERRCODE_NO_ACK / ERRCODE_TIMEOUT).
// ClearBuffers drops queued acknowledgements and data replies, as the real
// sessions do: script answers to a command through the send hook when the code
// under test clears the queues first.
//
// Thread-safe: every operation and scripting call may come from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libCapture/session/capture_session.h"

namespace Kelvo {

class FakeCaptureSession : public ICaptureSession {
 public:
  using Bytes = std::vector<uint8_t>;
  using Journal = std::vector<std::string>;
  // Runs on: the thread that called SendData, after the packet was recorded.
  using SendHook = std::function<void(FakeCaptureSession& session, const Bytes& packet)>;

  FakeCaptureSession();
  // Records "~FakeCaptureSession" in the journal.
  ~FakeCaptureSession() override;

  // --- scripting --------------------------------------------------------------
  void QueueAck(Bytes bytes);
  void QueueBusyAck();
  void QueueAckFailure(int error);
  void QueueData(Bytes bytes);
  void QueueDataFailure(int error);
  void QueueFrame(VCMFrameBuffer* frame);
  void SetSendHook(SendHook hook);
  void SetSendResult(int result);
  void SetStartResult(int result);
  void SetStopResult(int result);
  void SetReadDelayMs(int ms);
  void SetMaxWaitMs(int ms);
  // Calls the stored event callback (if any) on the calling thread.
  void RaiseEvent(KelvoEvent_t event, VCMFrameBuffer* frame);
  // Calls the last registered frame-request / retransmission callback (if
  // any) on the calling thread, as the video channel worker would.
  void RaiseFrameRequest();
  void RaiseRetransmission(int label, int firstPacket, int count);

  // --- records ----------------------------------------------------------------
  std::vector<Bytes> SentPackets() const;
  // Operation names in call order ("SendData", "ReadAck", "Stop", ...). The
  // journal outlives the session: read it once the session is destroyed (while
  // it lives, use Calls()).
  std::shared_ptr<const Journal> journal() const { return journal_; }
  Journal Calls() const;
  int CallCount(const std::string& operation) const;
  std::vector<int> AckTimeouts() const;   // timeoutMs of every ReadAck
  std::vector<size_t> AckLengths() const; // len of every ReadAck
  std::vector<int> DataTimeouts() const;  // timeoutMs of every ReadData
  size_t PendingAcks() const;
  size_t PendingData() const;
  std::vector<VCMFrameBuffer*> ReleasedFrames() const;
  Bytes DeviceId() const;
  bool HasEventCallback() const;
  // The (firstCount, batch) of every SetFrameRequest, in call order.
  std::vector<std::pair<int, int>> FrameRequests() const;
  // (frameBytes, packetSize) of every SetFrameGeometry; (count, frameBytes)
  // of every SetFrameBuffers; mode of every SetTimeStampMode.
  std::vector<std::pair<int, int>> FrameGeometries() const;
  std::vector<std::pair<int, int>> FrameBufferCalls() const;
  // Blocks up to timeoutMs until a ReadAck is waiting for an entry (only with
  // SetMaxWaitMs > 0); true when one is.
  bool WaitForBlockedAckRead(int timeoutMs) const;

  // --- ICaptureSession ----------------------------------------------------------
  int SetDeviceID(const void* id, int len) override;
  int SetDeviceAddress(const char* ip, int port) override;
  int AddVideoChannel(int port) override;
  int AddControlChannel(int port, int reserved, bool enumMode) override;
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

 private:
  struct Reply {
    int result = 0;  // 0: bytes is the answer; else the error returned
    Bytes bytes;
  };

  void Record(const char* operation);  // mutex_ held
  // Takes the next entry of queue into *out, after the read delay and, when
  // the queue is empty, waiting for one within the wait limits (mutex_ held
  // through lock, released while waiting). False when none came.
  bool TakeReply(std::unique_lock<std::mutex>& lock, std::deque<Reply>& queue, int timeoutMs, Reply* out);

  mutable std::mutex mutex_;                 // guards everything below
  mutable std::condition_variable changed_;  // a queue or the blocked-read count changed
  std::shared_ptr<Journal> journal_;
  std::deque<Reply> acks_;
  std::deque<Reply> data_;
  std::deque<VCMFrameBuffer*> frames_;
  std::vector<Bytes> sent_;
  std::vector<int> ack_timeouts_;
  std::vector<size_t> ack_lengths_;
  std::vector<int> data_timeouts_;
  std::vector<VCMFrameBuffer*> released_;
  Bytes device_id_;
  SendHook send_hook_;
  CaptureEventCallback event_callback_;
  FrameRequestCallback frame_request_;
  RetransCallback retrans_;
  std::vector<std::pair<int, int>> frame_requests_;
  std::vector<std::pair<int, int>> geometries_;
  std::vector<std::pair<int, int>> frame_buffers_;
  int send_result_ = 0;
  int start_result_ = 0;
  int stop_result_ = 0;
  int read_delay_ms_ = 0;
  int max_wait_ms_ = 0;
  int blocked_ack_reads_ = 0;
};

}  // namespace Kelvo
