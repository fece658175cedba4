// NetCaptureSession: the capture session of the Ethernet device kinds, one per
// device. It owns two chains hanging off the process-wide socket servers:
//   video:   UdpTransport -> AsyncChannel -> VideoMediaChannel ->
//            VideoPacketReader -> VideoPacketSink -> VideoReceiver (frames);
//   control: UdpTransport -> AsyncChannel -> DataMediaChannel -> OnMessage,
//            which types each datagram with the device object's classifier
//            and queues acknowledgements and data replies for the host thread
//            that waits for them (ReadAck / ReadData).
// It joins the video server (port 6788) and the control server (port 6789, a
// discovery server in enumeration mode) when it builds a chain and leaves
// them when it is deleted; the last session to leave a server deletes it.
//
// Threads:
//   - host threads call the operations; commands (ClearBuffers, SendData,
//     ReadAck, ReadData) one thread at a time (the device's command mutex);
//   - the control channel's worker runs OnMessage and the classifier, and
//     queues the events EVENT_DEVICE_NOTIFY, EVENT_TRIGGER_START and
//     EVENT_TRIGGER_END for the event thread, which raises them in their
//     order (a trigger end after the drain of the video channel) while the
//     session runs: the host code they run, which may issue commands, never
//     holds up the acknowledgements a command waits for. The queue is
//     bounded (see QueueControlEvent). Stop waits for a callback that runs
//     and raises nothing more; what is queued, and what comes meanwhile,
//     waits for the next Start. The destructor drops what is still queued;
//   - the video channel's worker delivers frames (EVENT_FRAME and
//     EVENT_STREAM_IDLE through the jitter buffer), runs OnPacketNotify and so
//     the frame-request trigger, and the retransmission callback;
//   - EVENT_STARTED is raised on the host thread in Start, EVENT_STOPPED on the
//     host thread that deletes the session, both with the jitter lock held.
// Locks: g_socket_server_mutex is never taken while queue_mutex_ is held;
// queue_mutex_, callbacks_mutex_, request_mutex_ and event_mutex_ are leaves
// and none of them is held while a device callback runs.
#pragma once

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libCapture/session/capture_session.h"
#include "libCapture/capture_types.h"
#include "utility/osal.h"
#include "utility/sigslot.h"

namespace Kelvo {

class AsyncChannel;
class AsyncSocketServer;
class MediaChannel;
class UdpTransport;
class VideoPacketReader;
class VideoPacketSink;
class VideoReceiver;

class NetCaptureSession : public ICaptureSession, public sigslot::has_slots<sigslot::single_threaded> {
 public:
  // Bytes the flash-data buffer holds; chunks beyond it are cut.
  static constexpr size_t kFlashDataBytes = 4194304;
  // Datagrams each channel queues.
  static constexpr int kChannelCapacity = 8192;
  // The block that closes a frame in time-stamp mode 3 (laser layout).
  static constexpr uint32_t kLaserBlockBytes = 32800;
  // How long a trigger end lets the video channel deliver what it holds,
  // counted from the trigger end's arrival.
  static constexpr int kTriggerDrainMs = 100;
  // Notifications (EVENT_DEVICE_NOTIFY) and trigger events that wait for the
  // event thread at most, each kind counted on its own.
  static constexpr size_t kMaxPendingNotifications = 64;
  static constexpr size_t kMaxPendingTriggerEvents = 64;
  // How long a flush waits for the video socket to hand over what it holds.
  static constexpr int kFlushWaitMs = 100;
  // Bounds of the reply queues: acknowledgements, and data replies by count
  // and by bytes (room for two whole flash reads). The oldest entries go
  // first when a new one would not fit.
  static constexpr size_t kMaxQueuedAcks = 64;
  static constexpr size_t kMaxQueuedDataReplies = 64;
  static constexpr size_t kMaxQueuedDataBytes = 2 * kFlashDataBytes;
  // A command waits for its answers while a ReadAck or ReadData waits, and
  // for this long after the last SendData; replies that arrive at any other
  // time answer no command and are dropped.
  static constexpr int kReplyWindowMs = 5000;

  // Stores both sizes; makes the semaphores and the flash-data buffer. No
  // socket, thread or server is touched.
  NetCaptureSession(int frameSize, int packetSize);
  // Stops both workers (waiting for a control event's callback that runs;
  // the control events still queued are dropped, counted and logged), leaves
  // the socket servers (the last user deletes a server) and releases the
  // chains; the receiver goes last, raising EVENT_STOPPED on this thread.
  // Nothing is sent to the device.
  ~NetCaptureSession() override;
  NetCaptureSession(const NetCaptureSession&) = delete;
  NetCaptureSession& operator=(const NetCaptureSession&) = delete;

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
  // Sets the routing of the servers this session joined, and of those it
  // joins later: called before AddControlChannel / AddVideoChannel, it makes
  // them refuse (ERRCODE_CHANNEL_EXISTS, nothing joined) a server that routes
  // the other way (keyed or unkeyed) for other devices. 0.
  int SetReceiveKeying(int keyed, int wildcard) override;

  // Types one control datagram (data, len: as the server delivered it,
  // without the device key when keyed) and acts on the type: queues an
  // acknowledgement or a data reply, gathers flash data, or queues an event
  // for the event thread.
  // Without a classifier the datagram is dropped.
  // Runs on: the control channel's worker.
  void OnMessage(const unsigned char* data, size_t len);

  // The stream geometry of frames of frameSize bytes per image cut into
  // datagrams of packetSize payload bytes, for the current time-stamp mode.
  // 0, or ERRCODE_INVALIDARG (out left zero) for sizes that give no frame.
  int ComputeStreamInfo(int frameSize, int packetSize, StreamInfo* out) const;
  // Computes the geometry from the stored sizes and hands it to the video
  // chain when it exists. 0, or ERRCODE_INVALIDARG (the chain keeps what it
  // had). Host thread.
  int UpdateStreamInfo();

  // Asks the device for the next batch of datagrams (the frame-request
  // trigger) and raises the expected datagram count by the batch.
  // Runs on: the video channel's worker (its packet notification).
  void OnPacketNotify();

  // Datagrams the device has been asked for so far.
  uint64_t RequestCounterForTesting();
  // Replaces kReplyWindowMs. Set before the session is used.
  void SetReplyWindowForTesting(int ms) { reply_window_ms_ = ms; }
  // Entries and bytes waiting in the data queue, entries in the ack queue.
  size_t QueuedDataRepliesForTesting();
  size_t QueuedDataBytesForTesting();
  size_t QueuedAcksForTesting();
  // True while no event thread runs or it has been asked to end.
  bool EventThreadStoppingForTesting();
  // Trigger events waiting for the event thread.
  size_t QueuedTriggerEventsForTesting();

 private:
  // Pushes an acknowledgement from the payload, dropping the oldest one when
  // the queue is full; queue_mutex_ held.
  void PushAckLocked(const unsigned char* data, size_t len, bool busy);
  // Pushes a data reply of len bytes, dropping the oldest ones until it fits
  // the queue's bounds; queue_mutex_ held.
  void PushDataLocked(const unsigned char* data, size_t len);
  // True while a command may be waiting for a reply (see kReplyWindowMs).
  bool CommandWaits() const;
  // Logs a reply dropped for `why` (the first one and then every power of two).
  void LogDroppedReply(const char* why);
  // Tells both transports whose datagrams they take: the device's address
  // when it names one device, else the address learned from the device's
  // answer (the control transport learns it from the answer to the next
  // command while none is known). g_socket_server_mutex held.
  void PinTransportsLocked();
  // True (logged) when `server` routes other devices keyed while this
  // session asked for unkeyed routing, or the other way round.
  // g_socket_server_mutex held.
  bool RoutingClashesLocked(AsyncSocketServer* server, const char* operation) const;
  // Once the control transport learned the device's address, the video
  // transport takes that sender only too. Host threads (command path).
  void PinVideoToLearnedPeer();
  // Calls the event callback (when set) with (event, false, null), outside
  // every session lock. Runs on: the event thread.
  void RaiseControlEvent(KelvoEvent_t event);
  // Queues a control event for the event thread, with the time it arrived,
  // also while the session is stopped. A notification is dropped when
  // kMaxPendingNotifications wait already; trigger events as
  // QueueTriggerEventLocked says. Drops are counted and logged at every
  // power of two. Runs on: the control channel's worker.
  void QueueControlEvent(KelvoEvent_t event);
  // Queues a trigger event; at kMaxPendingTriggerEvents it keeps what the
  // host is raised a true account of the device's trigger state: a repeat of
  // the last queued trigger event's kind is dropped, otherwise the oldest
  // whole pulse (a start and the end after it), or where the device's events
  // do not alternate and hold none, the oldest repeat. event_mutex_ held.
  void QueueTriggerEventLocked(KelvoEvent_t event);
  // Drops (counts, logs) every queued control event; the session ends.
  void DropQueuedEvents();
  // Starts the event thread (Start), or ends and joins it once a callback
  // that runs has returned (Stop); the queued events stay. Host thread;
  // StopEventThread on the event thread itself (a callback stopping the
  // session) returns at once, and the thread ends after its callback.
  void StartEventThread();
  void StopEventThread();
  // Body of event_thread_.
  void EventLoop();

  // Fields in the order of their meaning; members are destroyed in reverse,
  // so the receiver (and its EVENT_STOPPED) goes last.
  std::unique_ptr<VideoReceiver> video_receiver_;
  std::unique_ptr<VideoPacketSink> video_sink_;
  std::unique_ptr<AsyncChannel> video_channel_;
  std::unique_ptr<MediaChannel> video_media_channel_;
  std::unique_ptr<UdpTransport> video_transport_;
  std::unique_ptr<VideoPacketReader> video_reader_;
  std::unique_ptr<AsyncChannel> control_channel_;
  std::unique_ptr<MediaChannel> control_media_channel_;
  std::unique_ptr<UdpTransport> control_transport_;
  bool enum_mode_ = false;  // this session made the control server a discovery server; host thread
  // The routing asked for by SetReceiveKeying, for the servers joined later;
  // g_socket_server_mutex.
  bool routing_asked_ = false;
  int routing_keyed_ = 1;
  int routing_wildcard_ = 0;
  int frame_size_;          // bytes of one image (mode 3: half a whole frame); host thread
  int packet_size_;         // payload bytes per video datagram; host thread

  // The servers this session joined (not owned): valid until it leaves them
  // in the destructor. Written under g_socket_server_mutex on a host thread.
  AsyncSocketServer* video_server_ = nullptr;
  AsyncSocketServer* control_server_ = nullptr;

  // Replaced on host threads while the control worker reads them: guarded by
  // callbacks_mutex_ and copied out before the call.
  std::mutex callbacks_mutex_;
  std::shared_ptr<const MessageClassifier> classifier_;
  std::shared_ptr<const CaptureEventCallback> event_callback_;

  uint8_t device_id_[8] = {};  // keys both transports; host thread

  std::mutex queue_mutex_;                 // guards the queues and the flash data
  size_t flash_length_ = 0;                // bytes gathered in flash_data_; queue_mutex_
  bool flash_overflow_logged_ = false;     // one log line per flash read; queue_mutex_
  std::unique_ptr<uint8_t[]> flash_data_;  // kFlashDataBytes; queue_mutex_
  std::unique_ptr<ThreadSemaphore> ack_semaphore_;   // one count per queued acknowledgement
  std::unique_ptr<ThreadSemaphore> data_semaphore_;  // one count per queued data reply
  std::deque<AckBuffer_t> ack_queue_;                // queue_mutex_
  std::deque<CommandBuffer_t> data_queue_;           // queue_mutex_
  size_t data_queue_bytes_ = 0;                      // bytes in data_queue_; queue_mutex_
  uint64_t dropped_replies_ = 0;                     // replies dropped so far; queue_mutex_
  // Readers inside ReadAck / ReadData, and the time of the last SendData
  // (osal_Time_NowMs; INT64_MIN: none yet).
  std::atomic<int> waiting_readers_{0};
  std::atomic<int64_t> last_send_ms_{INT64_MIN};
  int reply_window_ms_ = kReplyWindowMs;             // set before use

  std::string local_address_;   // control socket's local IPv4 address; "" = any; host thread
  std::string device_address_;  // the device's IPv4 address text; host thread
  int device_port_ = 0;         // the device's control port; host thread
  uint32_t learned_peer_ = 0;   // device address learned from its answer (network order); g_socket_server_mutex
  std::atomic<bool> video_peer_pinned_{false};  // the video transport takes the device's datagrams only
  int time_stamp_mode_ = 0;     // 1 plain trailer, 2 time stamp, 3 laser layout; host thread
  int receiver_mode_ = 0;       // jitter buffer delivery mode; host thread

  // Control events waiting for the event thread, and its stop request.
  struct PendingEvent {
    KelvoEvent_t event;
    int64_t arrived_ms;  // osal_Time_NowMs when the control worker queued it
  };
  std::mutex event_mutex_;
  std::condition_variable event_wake_;
  std::deque<PendingEvent> pending_events_;  // event_mutex_
  size_t pending_notifications_ = 0;         // EVENT_DEVICE_NOTIFY entries in pending_events_; event_mutex_
  size_t pending_triggers_ = 0;              // trigger entries in pending_events_; event_mutex_
  uint64_t dropped_events_ = 0;              // events dropped so far; event_mutex_
  bool event_thread_stop_ = true;            // no event thread runs, or it is asked to end; event_mutex_
  std::thread event_thread_;                 // started and joined on host threads

  // The video channel the trigger-end drain works on; read by the event
  // thread, set once by AddVideoChannel.
  std::atomic<AsyncChannel*> drain_channel_{nullptr};

  // Frame-request pacing: set by SetFrameRequest on a host thread, advanced
  // by OnPacketNotify on the video worker. Guarded by request_mutex_, which is
  // never held while the trigger runs.
  std::mutex request_mutex_;
  int request_batch_ = 0;
  uint64_t request_counter_ = 0;
  std::shared_ptr<const FrameRequestCallback> request_trigger_;
};

}  // namespace Kelvo
