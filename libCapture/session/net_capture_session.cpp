#include "libCapture/session/net_capture_session.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "api/kelvo_errors.h"
#include "libCapture/net/async_channel.h"
#include "libCapture/net/async_socket_server.h"
#include "libCapture/net/data_media_channel.h"
#include "libCapture/net/udp_transport.h"
#include "libCapture/video/video_media_channel.h"
#include "libCapture/video/video_packet_reader.h"
#include "libCapture/video/video_receiver.h"
#include "utility/log.h"

namespace Kelvo {

namespace {

// Message types a classifier returns.
constexpr int kMessageNone = 0;
constexpr int kMessageNotify = 1;
constexpr int kMessageFlashChunk = 2;
constexpr int kMessageData = 4;
constexpr int kMessageAck = 5;
constexpr int kMessageBusy = 6;
constexpr int kMessageTriggerEnd = 9;
constexpr int kMessageTriggerStart = 10;
constexpr int kMessageFlashEnd = 255;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

NetCaptureSession::NetCaptureSession(int frameSize, int packetSize)
    : frame_size_(frameSize),
      packet_size_(packetSize),
      flash_data_(new uint8_t[kFlashDataBytes]),
      ack_semaphore_(std::make_unique<ThreadSemaphore>(0)),
      data_semaphore_(std::make_unique<ThreadSemaphore>(0)) {}

NetCaptureSession::~NetCaptureSession() {
  // Waits for a callback that runs now; the events still queued end with the
  // session, none is raised any more.
  Stop();
  DropQueuedEvents();
  {
    std::lock_guard<std::mutex> lock(g_socket_server_mutex);
    // A server counts the sessions that joined it and only the last one to
    // leave deletes it. Deleting the control server here whenever this session
    // had made it in enumeration mode (or when it looked unused) would pull it
    // from under another session still sending through it.
    if (control_transport_) control_transport_->Unregister();
    if (control_server_ != nullptr) LeaveControlSocketServer(control_server_);
    control_server_ = nullptr;
    if (video_transport_) video_transport_->Unregister();
    if (video_server_ != nullptr) LeaveVideoSocketServer(video_server_);
    video_server_ = nullptr;
  }
  drain_channel_.store(nullptr);
  // The members go in reverse order of declaration: the receiver last, whose
  // jitter buffer raises EVENT_STOPPED on this thread.
}

// --- addressing and chains ----------------------------------------------------

int NetCaptureSession::SetDeviceID(const void* id, int len) {
  if (len != 8 || id == nullptr) return ERRCODE_FAILED;
  uint8_t newId[8];
  std::memcpy(newId, id, sizeof(newId));
  if (std::memcmp(newId, device_id_, sizeof(newId)) == 0) return 0;

  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  // The new transports register before the old ones leave: when another
  // device already holds the new id, the server refuses it and this session
  // keeps its old id and working channels instead of ending up deaf.
  //
  // A server that routes unkeyed datagrams files every receiver under the
  // wildcard key. When this session's old transport holds that entry, a new
  // one could never be filed beside it, and the id could not change once the
  // device had chosen unkeyed routing (ERRCODE_CHANNEL_EXISTS, while the
  // device frames its commands with the new id already). There the new
  // transport takes the old one's place, which the server cannot refuse: the
  // entry is free once the old one has left, under g_socket_server_mutex.
  const bool hasControl = control_server_ != nullptr && control_channel_;
  const bool hasVideo = video_server_ != nullptr && video_channel_;
  auto holdsUnkeyedEntry = [](AsyncSocketServer* server, const UdpTransport* transport) {
    return !server->IsReceiveKeyed() && transport != nullptr &&
           server->ReceiverOwner(kWildcardDeviceId) == transport;
  };
  const bool controlTakesOver = hasControl && holdsUnkeyedEntry(control_server_, control_transport_.get());
  const bool videoTakesOver = hasVideo && holdsUnkeyedEntry(video_server_, video_transport_.get());
  std::unique_ptr<UdpTransport> newControl;
  std::unique_ptr<UdpTransport> newVideo;
  if (hasControl && !controlTakesOver) {
    newControl = std::make_unique<UdpTransport>(control_server_, newId);
    if (!newControl->IsRegistered()) return ERRCODE_CHANNEL_EXISTS;
  }
  if (hasVideo && !videoTakesOver) {
    newVideo = std::make_unique<UdpTransport>(video_server_, newId);
    if (!newVideo->IsRegistered()) return ERRCODE_CHANNEL_EXISTS;
  }
  if (controlTakesOver) {
    control_transport_->Unregister();
    newControl = std::make_unique<UdpTransport>(control_server_, newId);
  }
  if (videoTakesOver) {
    video_transport_->Unregister();
    newVideo = std::make_unique<UdpTransport>(video_server_, newId);
  }
  if (newControl) {
    control_transport_->Unregister();
    const int r = newControl->Connect(device_address_.c_str(), device_port_);
    if (r != 0) KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession::SetDeviceID Connect " << r);
    control_channel_->ConnectTransport(newControl.get());
    control_transport_ = std::move(newControl);  // the old transport disconnects from the channel
  }
  if (newVideo) {
    video_transport_->Unregister();
    video_channel_->ConnectTransport(newVideo.get());
    video_transport_ = std::move(newVideo);
  }
  std::memcpy(device_id_, newId, sizeof(device_id_));
  PinTransportsLocked();
  return 0;
}

void NetCaptureSession::PinTransportsLocked() {
  AsyncSocketServer* server = control_server_ != nullptr ? control_server_ : video_server_;
  uint32_t peer = learned_peer_;
  if (server != nullptr && server->IsUnicastDeviceAddress(device_address_.c_str(), &peer)) learned_peer_ = 0;
  if (control_transport_) control_transport_->SetPeer(peer, /*learn=*/true);
  if (video_transport_) video_transport_->SetPeer(peer, false);
  video_peer_pinned_ = peer != 0;
}

void NetCaptureSession::PinVideoToLearnedPeer() {
  if (video_peer_pinned_.load()) return;
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  if (video_peer_pinned_.load() || !control_transport_) return;
  const uint32_t peer = control_transport_->Peer();
  if (peer == 0) return;
  learned_peer_ = peer;
  if (video_transport_) video_transport_->SetPeer(peer, false);
  video_peer_pinned_ = true;  // a video channel added later is pinned by AddVideoChannel
}

int NetCaptureSession::SetDeviceAddress(const char* ip, int port) {
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  const std::string address = ip != nullptr ? ip : "";
  if (address != device_address_) learned_peer_ = 0;  // another device may answer now
  device_address_ = address;
  device_port_ = port;
  if (!control_transport_) return 0;
  const int result = control_transport_->Connect(device_address_.c_str(), device_port_);
  PinTransportsLocked();
  return result;
}

int NetCaptureSession::AddVideoChannel(int port) {
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  // A second chain would replace the running one and join the server twice,
  // so that the server would never be deleted.
  if (video_server_ != nullptr) return ERRCODE_CHANNEL_EXISTS;
  int error = 0;
  AsyncSocketServer* server = JoinVideoSocketServer(port, &error);
  if (server == nullptr) return error != 0 ? error : ERRCODE_INIT_NETWORK;
  if (RoutingClashesLocked(server, "AddVideoChannel")) {
    LeaveVideoSocketServer(server);
    return ERRCODE_CHANNEL_EXISTS;
  }
  if (routing_asked_) server->SetReceiveKeying(routing_keyed_, 0);

  auto transport = std::make_unique<UdpTransport>(server, device_id_);
  if (!transport->IsRegistered()) {
    // Another session holds this device id: sharing it would leave this
    // session deaf, and its unregistration would cut the other one off.
    KELVO_LOG(LOG_ERROR, "Internal: NetCaptureSession::AddVideoChannel device id already in use");
    transport.reset();
    LeaveVideoSocketServer(server);
    return ERRCODE_CHANNEL_EXISTS;
  }
  video_server_ = server;
  video_transport_ = std::move(transport);
  video_receiver_ = std::make_unique<VideoReceiver>();
  video_receiver_->SetReceiverMode(receiver_mode_);
  video_sink_ = std::make_unique<VideoPacketSink>(video_receiver_.get());
  video_reader_ = std::make_unique<VideoPacketReader>(video_sink_.get());
  video_media_channel_ = std::make_unique<VideoMediaChannel>(video_reader_.get());
  video_channel_ = std::make_unique<AsyncChannel>(video_media_channel_.get(), kChannelCapacity);
  video_channel_->ConnectTransport(video_transport_.get());
  drain_channel_.store(video_channel_.get());
  PinTransportsLocked();
  UpdateStreamInfo();
  return 0;
}

int NetCaptureSession::AddControlChannel(int port, int /*reserved*/, bool enumMode) {
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  if (control_server_ != nullptr) return ERRCODE_CHANNEL_EXISTS;
  int error = 0;
  AsyncSocketServer* server =
      JoinControlSocketServer(local_address_.empty() ? nullptr : local_address_.c_str(), port, enumMode, &error);
  if (server == nullptr) return error != 0 ? error : ERRCODE_INIT_NETWORK;
  if (RoutingClashesLocked(server, "AddControlChannel")) {
    LeaveControlSocketServer(server);
    return ERRCODE_CHANNEL_EXISTS;
  }
  if (routing_asked_) server->SetReceiveKeying(routing_keyed_, routing_wildcard_);

  auto transport = std::make_unique<UdpTransport>(server, device_id_);
  int result = transport->IsRegistered() ? 0 : ERRCODE_CHANNEL_EXISTS;
  if (result == 0) {
    const int r = transport->Connect(device_address_.c_str(), device_port_);
    // Another session filed an address for this id: commands would go to
    // that session's device.
    if (r == ERRCODE_CHANNEL_EXISTS) result = r;
    else if (r != 0) KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession::AddControlChannel Connect " << r);
  }
  if (result != 0) {
    KELVO_LOG(LOG_ERROR, "Internal: NetCaptureSession::AddControlChannel device id already in use");
    transport.reset();
    LeaveControlSocketServer(server);
    return result;
  }
  enum_mode_ = enumMode;
  control_server_ = server;
  control_transport_ = std::move(transport);
  auto media = std::make_unique<DataMediaChannel>(device_id_);
  media->RegisterMessageObserver(
      [this](const char* data, size_t len) { OnMessage(reinterpret_cast<const unsigned char*>(data), len); });
  control_media_channel_ = std::move(media);
  control_channel_ = std::make_unique<AsyncChannel>(control_media_channel_.get(), kChannelCapacity);
  control_channel_->ConnectTransport(control_transport_.get());
  PinTransportsLocked();
  return 0;
}

int NetCaptureSession::SetLocalAddress(const char* ip) {
  if (ip != nullptr) local_address_ = ip;
  return 0;
}

int NetCaptureSession::SetEnumCallbacks(EnumPacketPatcher patcher, EnumReplyHandler handler) {
  if (control_server_ != nullptr) control_server_->SetEnumCallbacks(std::move(patcher), std::move(handler));
  return 0;
}

bool NetCaptureSession::RoutingClashesLocked(AsyncSocketServer* server, const char* operation) const {
  // The server routes every device of the process one way. Switched for
  // this session, it would no longer find the receivers of the devices it
  // serves now (filed under their own keys, or all under the wildcard key):
  // they would hear nothing, and this session would answer for them.
  if (!routing_asked_ || !server->HasClients() || server->IsReceiveKeyed() == (routing_keyed_ != 0)) return false;
  KELVO_LOG(LOG_ERROR, "Internal: NetCaptureSession::" << operation << " routing of another kind in use");
  return true;
}

int NetCaptureSession::SetReceiveKeying(int keyed, int wildcard) {
  std::lock_guard<std::mutex> lock(g_socket_server_mutex);
  routing_asked_ = true;
  routing_keyed_ = keyed != 0 ? 1 : 0;
  routing_wildcard_ = wildcard;
  if (control_server_ != nullptr) control_server_->SetReceiveKeying(keyed, wildcard);
  if (video_server_ != nullptr) video_server_->SetReceiveKeying(keyed, 0);
  return 0;
}

// --- callbacks and receiver settings -----------------------------------------

int NetCaptureSession::SetEventCallback(CaptureEventCallback callback) {
  if (!video_receiver_) return ERRCODE_FAILED;
  auto stored = callback ? std::make_shared<const CaptureEventCallback>(callback) : nullptr;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    event_callback_ = std::move(stored);
  }
  video_receiver_->SetEventCallback(std::move(callback));
  return 0;
}

int NetCaptureSession::SetMessageClassifier(MessageClassifier classifier) {
  auto stored = classifier ? std::make_shared<const MessageClassifier>(std::move(classifier)) : nullptr;
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  classifier_ = std::move(stored);
  return 0;
}

int NetCaptureSession::RegisterRetransCallback(RetransCallback callback) {
  if (video_receiver_) video_receiver_->RegisterRetransCallback(std::move(callback));
  if (video_channel_) {
    // Told apart as the channel will queue them from now on.
    video_reader_->SetTypedLanes(true);
    video_channel_->EnableRetransQueue(1);
  }
  return 0;
}

int NetCaptureSession::SetFrameBuffers(int count, int frameBytes) {
  if (count <= 0) return ERRCODE_INVALIDARG;
  if (video_receiver_) video_receiver_->SetFramePool(count, frameBytes);
  return 0;
}

int NetCaptureSession::SetCaptureActive(int on) {
  if (video_receiver_) video_receiver_->SetCaptureActive(on != 0);
  return 0;
}

int NetCaptureSession::SetUsbIds(int, int) { return 0; }

int NetCaptureSession::SetGrabActive(int on) {
  if (video_receiver_) video_receiver_->SetGrabActive(on != 0);
  return 0;
}

int NetCaptureSession::SetReceiverMode(int mode) {
  receiver_mode_ = mode;
  if (video_receiver_) video_receiver_->SetReceiverMode(mode);
  return 0;
}

// --- reception ------------------------------------------------------------------

int NetCaptureSession::Start() {
  if (video_channel_) {
    // The first reset starts the jitter buffer (EVENT_STARTED on this
    // thread); it must come before the worker hands it datagrams.
    video_receiver_->Reset();
    video_channel_->Start(0);
  }
  if (control_channel_) {
    StartEventThread();
    control_channel_->Start(0);
  }
  return 0;
}

int NetCaptureSession::Stop() {
  // The event thread first: a command that a running callback issues still
  // gets its acknowledgement while the control worker runs.
  StopEventThread();
  if (control_channel_) control_channel_->Stop();
  if (video_channel_) video_channel_->Stop();
  return 0;
}

void NetCaptureSession::StartEventThread() {
  if (event_thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(event_mutex_);
      // Stopped and started again from inside its own callback: it goes on.
      if (event_thread_.get_id() == std::this_thread::get_id()) {
        event_thread_stop_ = false;
        return;
      }
    }
    StopEventThread();
  }
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    event_thread_stop_ = false;
  }
  event_thread_ = std::thread([this] { EventLoop(); });
}

void NetCaptureSession::StopEventThread() {
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    event_thread_stop_ = true;
  }
  event_wake_.notify_all();
  // The thread cannot join itself; it ends once its callback returns.
  if (event_thread_.joinable() && event_thread_.get_id() != std::this_thread::get_id()) event_thread_.join();
}

void NetCaptureSession::EventLoop() {
  for (;;) {
    PendingEvent next;
    {
      std::unique_lock<std::mutex> lock(event_mutex_);
      event_wake_.wait(lock, [this] { return event_thread_stop_ || !pending_events_.empty(); });
      // What is still queued waits for the next start (a reconfiguration
      // restarts the session at once) or goes with the session.
      if (event_thread_stop_) return;
      next = pending_events_.front();
      pending_events_.pop_front();
      if (next.event == EVENT_DEVICE_NOTIFY) {
        --pending_notifications_;
      } else {
        --pending_triggers_;
      }
    }
    // An event taken from the queue is raised whole, even when a stop comes
    // meanwhile: the stop waits for it.
    if (next.event == EVENT_TRIGGER_END) {
      // What the video channel holds is delivered before the trigger ends,
      // within kTriggerDrainMs of its arrival: a slow callback before it (or
      // a restart) has used that time up already, and the video would
      // otherwise be held up by the drain once more.
      AsyncChannel* video = drain_channel_.load();
      const int64_t left = next.arrived_ms + kTriggerDrainMs - osal_Time_NowMs();
      if (video != nullptr && left > 0) video->Drain(static_cast<int>(left));
    }
    RaiseControlEvent(next.event);
  }
}

namespace {

// True when the count of dropped events went past a power of two (the first
// drop among them): such drops are logged.
bool PassedPowerOfTwo(uint64_t before, uint64_t after) {
  return after > before && std::bit_width(after) != std::bit_width(before);
}

}  // namespace

void NetCaptureSession::QueueControlEvent(KelvoEvent_t event) {
  uint64_t before = 0;
  uint64_t after = 0;
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    before = dropped_events_;
    if (event != EVENT_DEVICE_NOTIFY) {
      QueueTriggerEventLocked(event);
    } else if (pending_notifications_ >= kMaxPendingNotifications) {
      // Bounded: a sender that floods notifications while the host's
      // callback is slow would otherwise grow the queue without end.
      ++dropped_events_;
    } else {
      pending_events_.push_back(PendingEvent{event, osal_Time_NowMs()});
      ++pending_notifications_;
    }
    after = dropped_events_;
  }
  event_wake_.notify_one();
  if (PassedPowerOfTwo(before, after))
    KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession Event Dropped, Event Queue Full, Dropped " << after);
}

void NetCaptureSession::QueueTriggerEventLocked(KelvoEvent_t event) {
  const auto isTrigger = [](const PendingEvent& e) { return e.event != EVENT_DEVICE_NOTIFY; };
  if (pending_triggers_ >= kMaxPendingTriggerEvents) {
    // The host must go on reading the device's trigger state from what it is
    // raised: the last kind raised is the last kind received, and no start
    // or end is raised whose partner was dropped.
    const auto last = std::find_if(pending_events_.rbegin(), pending_events_.rend(), isTrigger);
    if (last->event == event) {
      // A repeat of the state the queue already ends in.
      ++dropped_events_;
      return;
    }
    // The oldest whole pulse goes: a start with the end right after it among
    // the trigger events. Alternating events always hold one; a queue
    // without one (the device's events do not alternate) loses its oldest
    // repeat instead (the second of the first two alike), which changes no
    // state.
    const size_t none = pending_events_.size();
    size_t first = none;
    size_t second = none;
    size_t previous = none;
    for (size_t i = 0; i < pending_events_.size(); ++i) {
      if (!isTrigger(pending_events_[i])) continue;
      if (previous != none) {
        const KelvoEvent_t before = pending_events_[previous].event;
        const KelvoEvent_t now = pending_events_[i].event;
        if (before == EVENT_TRIGGER_START && now == EVENT_TRIGGER_END) {
          first = previous;
          second = i;
          break;
        }
        if (before == now && second == none) second = i;  // the oldest repeat
      }
      previous = i;
    }
    // Erased from the back: an erase moves what lies behind it.
    for (const size_t at : {second, first}) {
      if (at == none) continue;
      pending_events_.erase(pending_events_.begin() + static_cast<std::ptrdiff_t>(at));
      --pending_triggers_;
      ++dropped_events_;
    }
  }
  pending_events_.push_back(PendingEvent{event, osal_Time_NowMs()});
  ++pending_triggers_;
}

void NetCaptureSession::DropQueuedEvents() {
  size_t dropped = 0;
  uint64_t total = 0;
  {
    std::lock_guard<std::mutex> lock(event_mutex_);
    dropped = pending_events_.size();
    pending_events_.clear();
    pending_notifications_ = 0;
    pending_triggers_ = 0;
    dropped_events_ += dropped;
    total = dropped_events_;
  }
  if (dropped > 0) KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession Event Dropped, Session Ended, Dropped " << total);
}

int NetCaptureSession::ResetTransports() { return 0; }

void NetCaptureSession::Flush() {
  // The device object flushes right before it tells the device to start:
  // what was received until now belongs to the stream before, whose frame
  // numbers the new one uses again. What the socket holds but its receive
  // thread has not yet handed over is counted first.
  if (video_reader_) {
    if (video_server_ != nullptr && !video_server_->WaitForEarlierDatagrams(kFlushWaitMs))
      KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession::Flush Earlier Datagrams Not Confirmed");
    video_reader_->DropDatagramsReceivedBefore(video_channel_->NormalsQueued());
  }
  // The receiver keeps the reset apart from the video worker by itself: the
  // worker applies the stream-position reset before its next datagram, and
  // the jitter buffer recycles its frames under its own lock (a frame being
  // filled meanwhile is recycled when its packet is stored). The worker is
  // not stopped around it: the device object flushes while holding the lock
  // that the worker's frame and retransmission requests wait for, so joining
  // the worker here could wait for ever.
  if (video_receiver_) video_receiver_->Reset();
}

VCMFrameBuffer* NetCaptureSession::GetFrame(int timeoutMs) {
  if (!video_receiver_) {
    KELVO_LOG(LOG_WARN, "Internal: video_receiver_ disable");
    return nullptr;
  }
  return video_receiver_->GetFrame(timeoutMs);
}

VCMFrameBuffer* NetCaptureSession::GrabFrame(int timeoutMs) { return GetFrame(timeoutMs); }

int NetCaptureSession::ReleaseFrame(VCMFrameBuffer* frame) {
  if (video_receiver_) video_receiver_->ReleaseFrame(frame);
  return 0;
}

// --- commands -------------------------------------------------------------------

int NetCaptureSession::SendData(const void* data, size_t len) {
  // The command's answers may arrive before its reader starts waiting.
  last_send_ms_.store(osal_Time_NowMs());
  if (!control_transport_) return ERRCODE_NOT_INITIALIZED;
  PinVideoToLearnedPeer();
  return control_transport_->SendData(static_cast<const char*>(data), len);
}

namespace {

// Counts a reader as waiting for the life of the object.
class WaitingReader {
 public:
  explicit WaitingReader(std::atomic<int>& count) : count_(count) { ++count_; }
  ~WaitingReader() { --count_; }
  WaitingReader(const WaitingReader&) = delete;
  WaitingReader& operator=(const WaitingReader&) = delete;

 private:
  std::atomic<int>& count_;
};

}  // namespace

int NetCaptureSession::ReadAck(uint8_t* buf, size_t len, int timeoutMs) {
  const WaitingReader waiting(waiting_readers_);
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (ack_queue_.empty()) {
    lock.unlock();
    if (ack_semaphore_->Wait(std::max(timeoutMs, 0)) != ThreadSemaphore::kWaitSignaled) return ERRCODE_NO_ACK;
    lock.lock();
  }
  ack_semaphore_->TryWait();
  if (ack_queue_.empty()) return ERRCODE_NO_ACK;
  const AckBuffer_t ack = ack_queue_.front();
  ack_queue_.pop_front();
  lock.unlock();
  PinVideoToLearnedPeer();
  if (ack.busy != 0) return ERRCODE_DEVICE_BUSY;
  const size_t words = std::min(len, sizeof(ack.data)) / 2;
  for (size_t i = 0; i < words; ++i) {
    buf[2 * i] = ack.data[2 * i + 1];
    buf[2 * i + 1] = ack.data[2 * i];
  }
  return 0;
}

int NetCaptureSession::ReadData(void* dst, size_t cap, size_t* got, int timeoutMs) {
  const WaitingReader waiting(waiting_readers_);
  std::unique_lock<std::mutex> lock(queue_mutex_);
  if (data_queue_.empty()) {
    lock.unlock();
    if (data_semaphore_->Wait(std::max(timeoutMs, 0)) != ThreadSemaphore::kWaitSignaled) return ERRCODE_TIMEOUT;
    lock.lock();
  }
  data_semaphore_->TryWait();
  if (data_queue_.empty()) return ERRCODE_TIMEOUT;
  const CommandBuffer_t& reply = data_queue_.front();
  const size_t n = std::min(cap, reply.size());
  if (got != nullptr) *got = n;
  if (n > 0) std::memcpy(dst, reply.data(), n);
  data_queue_bytes_ -= reply.size();
  data_queue_.pop_front();  // bytes beyond cap are gone
  return 0;
}

int NetCaptureSession::ClearBuffers() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  while (ack_semaphore_->TryWait() != ThreadSemaphore::kWaitTimeout) {
  }
  ack_queue_.clear();
  while (data_semaphore_->TryWait() != ThreadSemaphore::kWaitTimeout) {
  }
  data_queue_.clear();
  data_queue_bytes_ = 0;
  // Flash bytes left by a read that never got its closing reply (timed out,
  // or its chunks interrupted) would otherwise be put in front of the next
  // flash read and returned as its data. Every flash read clears the buffers
  // before it sends its request, so no read in progress is cut here.
  flash_length_ = 0;
  flash_overflow_logged_ = false;
  return 0;
}

int NetCaptureSession::EnumUSBDevcie(void*, UsbDeviceBinder) { return ERRCODE_NOT_SUPPORTED; }

int NetCaptureSession::GetUsbDeviceInfo(void*) { return ERRCODE_NOT_SUPPORTED; }

// --- control messages -----------------------------------------------------------

bool NetCaptureSession::CommandWaits() const {
  if (waiting_readers_.load() > 0) return true;
  const int64_t sent = last_send_ms_.load();
  return sent != INT64_MIN && osal_Time_NowMs() - sent <= reply_window_ms_;
}

void NetCaptureSession::LogDroppedReply(const char* why) {
  ++dropped_replies_;
  if ((dropped_replies_ & (dropped_replies_ - 1)) == 0)
    KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession Reply Dropped, " << why << ", Dropped " << dropped_replies_);
}

// Both queues fill from the network: without their bounds any sender that
// reaches the control port (every one on the LAN under unkeyed routing) could
// queue replies until the process runs out of memory.
void NetCaptureSession::PushAckLocked(const unsigned char* data, size_t len, bool busy) {
  AckBuffer_t ack;
  if (busy) {
    ack.busy = 1;
  } else if (data != nullptr) {
    std::memcpy(ack.data, data, std::min(len, sizeof(ack.data)));
  }
  while (ack_queue_.size() >= kMaxQueuedAcks) {
    ack_queue_.pop_front();
    ack_semaphore_->TryWait();
    LogDroppedReply("Ack Queue Full");
  }
  ack_queue_.push_back(ack);
  ack_semaphore_->Post();
}

void NetCaptureSession::PushDataLocked(const unsigned char* data, size_t len) {
  const size_t bytes = data != nullptr ? len : 0;
  if (bytes > kMaxQueuedDataBytes) {
    LogDroppedReply("Data Reply Too Long");
    return;
  }
  while (!data_queue_.empty() &&
         (data_queue_.size() >= kMaxQueuedDataReplies || data_queue_bytes_ + bytes > kMaxQueuedDataBytes)) {
    data_queue_bytes_ -= data_queue_.front().size();
    data_queue_.pop_front();
    data_semaphore_->TryWait();
    LogDroppedReply("Data Queue Full");
  }
  data_queue_.emplace_back(bytes, data);
  data_queue_bytes_ += bytes;
  data_semaphore_->Post();
}

void NetCaptureSession::RaiseControlEvent(KelvoEvent_t event) {
  std::shared_ptr<const CaptureEventCallback> callback;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callback = event_callback_;
  }
  if (!callback) return;
  try {
    (*callback)(event, false, nullptr);
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_ERROR, "Internal: NetCaptureSession event callback threw: " << e.what());
  } catch (...) {
    KELVO_LOG(LOG_ERROR, "Internal: NetCaptureSession event callback threw");
  }
}

void NetCaptureSession::OnMessage(const unsigned char* data, size_t len) {
  std::shared_ptr<const MessageClassifier> classifier;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    classifier = classifier_;
  }
  if (!classifier) return;
  unsigned char* payload = const_cast<unsigned char*>(data);
  size_t size = len;
  int type = kMessageNone;
  try {
    type = (*classifier)(payload, size);
  } catch (const std::exception& e) {
    KELVO_LOG(LOG_ERROR, "Internal: NetCaptureSession classifier threw: " << e.what());
    return;
  } catch (...) {
    KELVO_LOG(LOG_ERROR, "Internal: NetCaptureSession classifier threw");
    return;
  }
  if (payload == nullptr) size = 0;

  switch (type) {
    case kMessageFlashChunk: {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      // A read longer than the buffer would write past its end: the chunk is
      // cut at the end of the buffer and the rest dropped.
      const size_t room = kFlashDataBytes - flash_length_;
      const size_t n = std::min(size, room);
      if (n < size && !flash_overflow_logged_) {
        KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession::Flash Data Overflow, Dropped " << (size - n));
        flash_overflow_logged_ = true;
      }
      if (n > 0) std::memcpy(flash_data_.get() + flash_length_, payload, n);
      flash_length_ += n;
      break;
    }
    case kMessageData: {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!CommandWaits()) {
        LogDroppedReply("No Command Waits");
        break;
      }
      PushDataLocked(payload, size);
      break;
    }
    case kMessageAck: {
      std::lock_guard<std::mutex> lock(queue_mutex_);
      if (!CommandWaits()) {
        LogDroppedReply("No Command Waits");
        break;
      }
      PushAckLocked(payload, size, false);
      break;
    }
    case kMessageBusy: {
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (!CommandWaits()) {
          LogDroppedReply("No Command Waits");
          break;
        }
        PushAckLocked(nullptr, 0, true);
      }
      KELVO_LOG(LOG_INFO, "Internal: NetCaptureSession::Device Busy");
      break;
    }
    case kMessageFlashEnd: {
      {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        const bool waits = CommandWaits();
        if (waits) {
          PushDataLocked(flash_data_.get(), flash_length_);
        } else {
          LogDroppedReply("No Command Waits");
        }
        flash_length_ = 0;
        flash_overflow_logged_ = false;
        if (!waits) break;
        PushAckLocked(payload, size, false);
      }
      KELVO_LOG(LOG_INFO, "Internal: NetCaptureSession::Ack With Flash Data Finish");
      break;
    }
    case kMessageNotify:
      QueueControlEvent(EVENT_DEVICE_NOTIFY);
      KELVO_LOG(LOG_INFO, "Internal: NetCaptureSession::Device Notify");
      break;
    case kMessageTriggerEnd:
      QueueControlEvent(EVENT_TRIGGER_END);
      KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession::Device Trigger End");
      break;
    case kMessageTriggerStart:
      QueueControlEvent(EVENT_TRIGGER_START);
      KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession::Device Trigger Start");
      break;
    default:
      break;  // 0 and unknown types: nothing to do
  }
}

// --- frame requests -------------------------------------------------------------

int NetCaptureSession::SetFrameRequest(int firstCount, int batch, FrameRequestCallback callback) {
  auto trigger = callback ? std::make_shared<const FrameRequestCallback>(std::move(callback)) : nullptr;
  uint64_t counter = 0;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    request_counter_ = static_cast<uint64_t>(static_cast<int64_t>(firstCount));
    request_batch_ = batch;
    request_trigger_ = std::move(trigger);
    counter = request_counter_;
  }
  if (!video_channel_) return 0;
  // request_mutex_ is not held here: the channel holds its notify lock while
  // OnPacketNotify takes request_mutex_.
  video_channel_->SetPacketNotify(batch, [this] { OnPacketNotify(); });
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    counter = request_counter_;
    video_receiver_->SetExpectedPacketCount(counter);
  }
  return 0;
}

void NetCaptureSession::OnPacketNotify() {
  std::shared_ptr<const FrameRequestCallback> trigger;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    trigger = request_trigger_;
  }
  if (trigger) {
    try {
      (*trigger)();
    } catch (const std::exception& e) {
      KELVO_LOG(LOG_ERROR, "Internal: NetCaptureSession frame request threw: " << e.what());
    } catch (...) {
      KELVO_LOG(LOG_ERROR, "Internal: NetCaptureSession frame request threw");
    }
  }
  std::lock_guard<std::mutex> lock(request_mutex_);
  request_counter_ += static_cast<uint64_t>(static_cast<int64_t>(request_batch_));
  if (video_receiver_) video_receiver_->SetExpectedPacketCount(request_counter_);
}

size_t NetCaptureSession::QueuedDataRepliesForTesting() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return data_queue_.size();
}

size_t NetCaptureSession::QueuedDataBytesForTesting() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return data_queue_bytes_;
}

size_t NetCaptureSession::QueuedTriggerEventsForTesting() {
  std::lock_guard<std::mutex> lock(event_mutex_);
  return pending_triggers_;
}

bool NetCaptureSession::EventThreadStoppingForTesting() {
  std::lock_guard<std::mutex> lock(event_mutex_);
  return event_thread_stop_;
}

size_t NetCaptureSession::QueuedAcksForTesting() {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  return ack_queue_.size();
}

uint64_t NetCaptureSession::RequestCounterForTesting() {
  std::lock_guard<std::mutex> lock(request_mutex_);
  return request_counter_;
}

// --- stream geometry ------------------------------------------------------------

int NetCaptureSession::ComputeStreamInfo(int frameSize, int packetSize, StreamInfo* out) const {
  *out = StreamInfo{};
  // A packet size of 0 divided by zero, and in the laser layout a frame size
  // below 16400 bytes made the image bytes wrap around to about 4e9 (millions
  // of packets per frame): such sizes are refused. 16400 itself is the frame
  // of a laser device that sends its laser block alone (no image bytes).
  if (packetSize <= 0 || frameSize <= 0) return ERRCODE_INVALIDARG;
  const uint64_t p = static_cast<uint64_t>(packetSize);
  const uint64_t f = static_cast<uint64_t>(frameSize);
  uint64_t perImage = 0;
  uint64_t last = 0;
  uint64_t perFrame = 0;
  if (time_stamp_mode_ == 3) {
    if (2 * f < kLaserBlockBytes) return ERRCODE_INVALIDARG;
    const uint64_t imageBytes = 2 * f - kLaserBlockBytes;
    perImage = CeilDiv(imageBytes, p);
    last = imageBytes % p;
    perFrame = perImage + CeilDiv(kLaserBlockBytes, p);
  } else {
    perImage = CeilDiv(f, p);
    last = f % p;
    perFrame = 2 * perImage;
  }
  if (perFrame > static_cast<uint64_t>(INT_MAX)) return ERRCODE_INVALIDARG;
  out->packetsPerImage = static_cast<int>(perImage);
  out->lastPacketBytes = static_cast<int>(last);
  out->packetSize = packetSize;
  out->packetsPerFrame = static_cast<int>(perFrame);
  out->laserLayout = time_stamp_mode_ == 3;
  return 0;
}

int NetCaptureSession::UpdateStreamInfo() {
  StreamInfo info;
  const int r = ComputeStreamInfo(frame_size_, packet_size_, &info);
  if (r != 0) {
    KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession Invalid Stream Geometry, Frame Size "
                            << frame_size_ << ", Packet Size " << packet_size_ << ", Mode " << time_stamp_mode_);
    return r;
  }
  if (video_receiver_) video_receiver_->SetFrameGeometry(packet_size_, info);
  if (video_reader_) video_reader_->Configure(time_stamp_mode_, info.packetsPerFrame);
  return 0;
}

int NetCaptureSession::SetFrameGeometry(int frameSize, int packetSize) {
  StreamInfo ignored;
  if (ComputeStreamInfo(frameSize, packetSize, &ignored) != 0) {
    KELVO_LOG(LOG_WARN, "Internal: NetCaptureSession::SetFrameGeometry Invalid, Frame Size "
                            << frameSize << ", Packet Size " << packetSize);
    return ERRCODE_INVALIDARG;  // the previous geometry stays
  }
  frame_size_ = frameSize;
  packet_size_ = packetSize;
  return UpdateStreamInfo();
}

int NetCaptureSession::SetTimeStampMode(int mode, int /*reserved*/) {
  time_stamp_mode_ = mode;
  UpdateStreamInfo();
  return 0;
}

}  // namespace Kelvo
