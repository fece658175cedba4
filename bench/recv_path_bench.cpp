// recv_path_bench: what the UDP receive path costs per gigabyte of image data
// and how fast a stream it keeps up with, beside a minimal receiver of the same
// datagrams, measured side by side in one run.
//
// A sender process (the simulated camera for the control protocol, plus a
// video sender built on the shared datagram builder) lives in a network
// namespace of its own at 10.77.0.2, joined by a veth pair to this process's
// private namespace (10.77.0.1): traffic never leaves the machine's own
// namespaces. It streams a 2560x720 8-bit stereo stream (two 1280x720 images,
// 1,843,200 bytes per frame) in 1460-byte payloads with 4-byte trailers:
//   paced     30 and 60 frames per second, each frame's datagrams sent one by
//             one in groups of 16 spread at gigabit wire speed (a frame takes
//             15 ms), as a camera on a wire sends them;
//   unpaced   each frame's datagrams back to back, at rising frame rates.
//
// Receivers, one at a time on the video port, in alternating order:
//   minimal   recvmmsg batches copied into a frame buffer, nothing else;
//   callback  libkelvo through its public interface, raw output, event callback;
//   grab      libkelvo through its public interface, raw output, GrabImage loop.
//
// Figures: receiver process CPU (getrusage) over each stream window per GB of
// frames sent, its ratio to the minimal receiver, the process's context
// switches per frame, frames lost (a frame counts only when every datagram of
// it arrived: each carries the frame's stamp), and for the unpaced stream the
// highest frame rate without loss. The sender and the whole receiver process
// are pinned to one core each; the machine's other load during the windows is
// reported beside the figures. Paced streams run in rounds with the receivers
// in turned order; the table gives the median and range, and in how many
// rounds a receiver lost frames at 60 fps.
//
//   recv_path_bench [--seconds S] [--rounds N] [--ladder-seconds S]
//                   [--sender-cpu C] [--receiver-cpu C] [--no-unpaced]
//                   [--only minimal|callback|grab]
//
// Needs the right to make network namespaces (root, or unprivileged user
// namespaces) and iproute2.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_camera.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/video_datagram_builder.h"
#include "tests/support/netns.h"
#include "utility/byte_order.h"

namespace {

constexpr int kWidth = 1280;   // per image; the stereo frame is 2560 x 720
constexpr int kHeight = 720;
constexpr uint32_t kImageBytes = kWidth * kHeight;
constexpr size_t kFrameBytes = 2 * static_cast<size_t>(kImageBytes);
constexpr uint32_t kPacketSize = 1460;
constexpr int kTrailerType = 1;  // 4 bytes: reserved, packet index LE16, frame id
constexpr int kVideoPort = 6788;
constexpr int kSocketBufferBytes = 16 * 1024 * 1024;  // what the library asks for
constexpr char kHostIp[] = "10.77.0.1";
constexpr char kDeviceIp[] = "10.77.0.2";
// Wire time of one datagram on gigabit Ethernet: payload, trailer, UDP, IP and
// Ethernet headers, FCS, preamble and inter-frame gap.
constexpr double kWireSecondsPerDatagram = (kPacketSize + 4 + 8 + 20 + 14 + 4 + 8 + 12) * 8 / 1e9;

const Kelvo::sim::VideoDatagramBuilder& Builder() {
  static const Kelvo::sim::VideoDatagramBuilder builder(
      Kelvo::sim::MakeStreamOptions(kImageBytes, kPacketSize, kTrailerType, kTrailerType));
  return builder;
}

int PacketsPerFrame() { return Builder().packetsPerFrame(); }

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Context switches of the whole process so far (voluntary and not).
long ProcessSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool PinToCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// ---- sender process ---------------------------------------------------------------

// Streams frames on request from the parent (one command line per run on
// `in`, one result line per run on `out`):
//   run <fps> <frames> <paced>  -> done <first stamp> <last stamp> <datagrams> <seconds> <cpu seconds>
//   quit
// paced 1: every frame's datagrams spread at gigabit wire speed; paced 0: each
// frame's datagrams back to back. fps 0: frames back to back.
int SenderMain(FILE* in, FILE* out) {
  prctl(PR_SET_TIMERSLACK, 1000UL);
  Kelvo::sim::SimCameraConfig config;
  config.bindIp = kDeviceIp;
  config.hostIp = kHostIp;
  config.width = kWidth;
  config.height = kHeight;
  config.framesPerSecond = 0;  // video comes from the loop below, not from the camera
  config.trailerType = kTrailerType;
  config.packetSize = kPacketSize;
  config.keepFrames = 1;
  auto camera = Kelvo::sim::SimCamera::Create(config);
  if (!camera) {
    std::fprintf(out, "error camera\n");
    std::fflush(out);
    return 1;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, kDeviceIp, &local.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kVideoPort);
  inet_pton(AF_INET, kHostIp, &to.sin_addr);
  const int sndbuf = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    std::fprintf(out, "error socket\n");
    std::fflush(out);
    return 1;
  }

  // One frame's datagrams back to back in one buffer, patched per frame: the
  // stamp in each datagram's first four payload bytes, the frame id in its
  // trailer's last byte. Paced streams send them one by one, in groups of 16
  // spread at gigabit wire speed. Unpaced streams send runs of equal-sized
  // datagrams, each run by one sendmsg with UDP segmentation offload (the
  // receiver still gets every datagram on its own, a run at a time): that
  // keeps the sender ahead of any receiver.
  const std::vector<uint8_t> content = Kelvo::sim::PatternFrame(kFrameBytes, 7);
  const std::vector<std::vector<uint8_t>> built = Builder().Frame(content, Kelvo::sim::FrameTag{});
  const size_t n = built.size();
  std::vector<uint8_t> wire;
  std::vector<size_t> start(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    start[i] = wire.size();
    wire.insert(wire.end(), built[i].begin(), built[i].end());
  }
  start[n] = wire.size();
  auto sendRun = [&](size_t first, size_t count) -> size_t {
    // Datagrams [first, first + count): all of one size but perhaps the last.
    const size_t segment = start[first + 1] - start[first];
    iovec iov{wire.data() + start[first], start[first + count] - start[first]};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (count > 1) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = static_cast<uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &size, sizeof(size));
    }
    return sendmsg(fd, &msg, 0) > 0 ? count : 0;
  };
  // Runs: at most 40 datagrams (under 64 KiB), never past a change of size.
  auto sendRange = [&](size_t from, size_t end) -> size_t {
    size_t sent = 0;
    size_t i = from;
    while (i < end) {
      const size_t segment = start[i + 1] - start[i];
      size_t j = i + 1;
      while (j < end && j - i < 40 && start[j + 1] - start[j] == segment) ++j;
      if (j < end && j - i < 40 && start[j + 1] - start[j] < segment) ++j;  // a shorter one may close the run
      sent += sendRun(i, j - i);
      i = j;
    }
    return sent;
  };

  // Datagrams [from, end) one by one (one sendmmsg): each reaches the
  // receiver on its own, as from a camera on a wire.
  std::vector<iovec> iovs(n);
  std::vector<mmsghdr> msgs(n);
  for (size_t i = 0; i < n; ++i) {
    iovs[i] = iovec{wire.data() + start[i], start[i + 1] - start[i]};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  auto sendEach = [&](size_t from, size_t end) -> size_t {
    size_t done = 0;
    while (from + done < end) {
      const int r = sendmmsg(fd, &msgs[from + done], static_cast<unsigned>(end - from - done), 0);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  };

  uint32_t stamp = 0;  // frames sent since start; stamp 0 never appears
  char line[256];
  while (std::fgets(line, sizeof(line), in) != nullptr) {
    double fps = 0;
    long frames = 0;
    int paced = 0;
    if (std::strncmp(line, "quit", 4) == 0) break;
    if (std::sscanf(line, "run %lf %ld %d", &fps, &frames, &paced) != 3) continue;
    const double cpu0 = ProcessCpuSeconds();
    const double t0 = Now();
    const uint32_t first = stamp + 1;
    uint64_t sent = 0;
    const size_t burst = paced ? 16 : n;
    timespec base{};
    clock_gettime(CLOCK_MONOTONIC, &base);
    auto at = [&base](double seconds) {
      timespec t = base;
      const double whole = std::floor(seconds);
      t.tv_sec += static_cast<time_t>(whole);
      t.tv_nsec += static_cast<long>((seconds - whole) * 1e9);
      if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
      }
      return t;
    };
    for (long f = 0; f < frames; ++f) {
      ++stamp;
      for (size_t i = 0; i < n; ++i) {
        Kelvo::StoreLe32(wire.data() + start[i], stamp);
        wire[start[i + 1] - 1] = static_cast<uint8_t>(stamp);
      }
      const double frameStart = fps > 0 ? static_cast<double>(f) / fps : 0;
      if (fps > 0) {
        const timespec t = at(frameStart);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
      }
      for (size_t i = 0; i < n; i += burst) {
        if (paced) {
          const timespec t = at(frameStart + static_cast<double>(i) * kWireSecondsPerDatagram);
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
        }
        sent += paced ? sendEach(i, std::min(n, i + burst)) : sendRange(i, std::min(n, i + burst));
      }
    }
    std::fprintf(out, "done %u %u %llu %.6f %.6f\n", first, stamp, static_cast<unsigned long long>(sent), Now() - t0,
                 ProcessCpuSeconds() - cpu0);
    std::fflush(out);
  }
  close(fd);
  camera->Stop();
  return 0;
}

struct RunResult {
  uint32_t first = 0;
  uint32_t last = 0;
  uint64_t datagrams = 0;
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

class Sender {
 public:
  // Forks the sender into `ns`, pinned to `cpu`. Call before any thread exists.
  bool Start(kelvo_test::NetNamespace* ns, int cpu) {
    int down[2];
    int up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return false;
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string path = ns->Path();
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      close(down[1]);
      close(up[0]);
      const int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) _exit(3);
      if (cpu >= 0) PinToCpu(cpu);
      FILE* in = fdopen(down[0], "r");
      FILE* out = fdopen(up[1], "w");
      _exit(SenderMain(in, out));
    }
    close(down[0]);
    close(up[1]);
    to_ = fdopen(down[1], "w");
    from_ = fdopen(up[0], "r");
    return true;
  }

  RunResult Run(double fps, long frames, bool paced) {
    RunResult r;
    std::fprintf(to_, "run %.3f %ld %d\n", fps, frames, paced ? 1 : 0);
    std::fflush(to_);
    char line[256];
    if (std::fgets(line, sizeof(line), from_) == nullptr) return r;
    unsigned long long datagrams = 0;
    r.ok = std::sscanf(line, "done %u %u %llu %lf %lf", &r.first, &r.last, &datagrams, &r.seconds, &r.cpu) == 5;
    r.datagrams = datagrams;
    if (!r.ok) std::fprintf(stderr, "sender: %s", line);
    return r;
  }

  void Quit() {
    if (pid_ <= 0) return;
    std::fprintf(to_, "quit\n");
    std::fflush(to_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// ---- frame checking ---------------------------------------------------------------

// Offsets of every datagram's payload in a stereo frame (left image, then right).
const std::vector<size_t>& SlotOffsets() {
  static const std::vector<size_t> offsets = [] {
    std::vector<size_t> v;
    for (int i = 0; i < PacketsPerFrame(); ++i) v.push_back(Builder().Slot(i).offset);
    return v;
  }();
  return offsets;
}

// Counts the frames whose every datagram arrived, by the stamps the sender
// wrote at each datagram's offset. Thread-safe.
class FrameCounter {
 public:
  void Check(const uint8_t* frame, size_t bytes) {
    if (frame == nullptr || bytes < kFrameBytes) return;
    const uint32_t stamp = Kelvo::LoadLe32(frame);
    if (stamp == 0) return;
    for (size_t offset : SlotOffsets()) {
      if (Kelvo::LoadLe32(frame + offset) != stamp) return;
    }
    Count(stamp);
  }
  void Count(uint32_t stamp) {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.push_back(stamp);
    ++total_;
  }
  // Whole frames with stamps in [first, last].
  long CountIn(uint32_t first, uint32_t last) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::sort(stamps_.begin(), stamps_.end());
    stamps_.erase(std::unique(stamps_.begin(), stamps_.end()), stamps_.end());
    return std::count_if(stamps_.begin(), stamps_.end(), [&](uint32_t s) { return s >= first && s <= last; });
  }
  long Total() {
    std::lock_guard<std::mutex> lock(mutex_);
    return total_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    stamps_.clear();
    total_ = 0;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> stamps_;
  long total_ = 0;
};

// Kernel drops of the UDP socket bound to the video port (last column of
// /proc/net/udp), or -1.
long SocketDrops() {
  std::ifstream in("/proc/net/udp");
  std::string line;
  char port[8];
  std::snprintf(port, sizeof(port), ":%04X", kVideoPort);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local;
    fields >> sl >> local;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, port) != 0) continue;
    std::string field, last;
    while (fields >> field) last = field;
    return std::strtol(last.c_str(), nullptr, 10);
  }
  return -1;
}

// ---- receivers ---------------------------------------------------------------------

class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual const char* Name() const = 0;
  virtual bool Open() = 0;   // ready to receive
  virtual void Close() = 0;  // port free again
  virtual long Drops() = 0;  // kernel drops so far (read before Close)
  FrameCounter frames;
};

// recvmmsg batches into a fixed set of buffers; each datagram's payload is
// copied into its place in one of two frame buffers; frames are counted
// whole when all their datagrams came.
class MinimalReceiver : public Receiver {
 public:
  const char* Name() const override { return "minimal recvmmsg"; }

  bool Open() override {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) return false;
    // As the library asks: past net.core.rmem_max where the process may.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBufferBytes, sizeof(kSocketBufferBytes)) != 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBufferBytes, sizeof(kSocketBufferBytes));
    socklen_t len = sizeof(granted_);
    getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &granted_, &len);
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kVideoPort);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      return false;
    }
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  void Close() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  long Drops() override { return SocketDrops(); }
  int Granted() const { return granted_; }

 private:
  static constexpr int kBatch = 64;
  static constexpr size_t kBufferBytes = 2048;

  struct Pending {
    uint32_t stamp = 0;
    int count = 0;
  };

  void Loop() {
    std::vector<uint8_t> storage(kBatch * kBufferBytes);
    std::vector<uint8_t> frame[2] = {std::vector<uint8_t>(kFrameBytes), std::vector<uint8_t>(kFrameBytes)};
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (int i = 0; i < kBatch; ++i) {
      iov[i].iov_base = storage.data() + i * kBufferBytes;
      iov[i].iov_len = kBufferBytes;
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    Pending pending[8];
    const int ppf = PacketsPerFrame();
    const size_t ppi = static_cast<size_t>(Builder().options().stream.packetsPerImage);
    while (!stop_) {
      const int n = recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, nullptr);
      for (int i = 0; i < n; ++i) {
        const uint8_t* d = static_cast<const uint8_t*>(iov[i].iov_base);
        const size_t len = msgs[i].msg_len;
        if (len < 8) continue;
        const size_t payload = len - 4;
        const size_t index = Kelvo::LoadLe16(d + len - 3);
        const uint32_t stamp = Kelvo::LoadLe32(d);
        const size_t offset = index < ppi ? index * kPacketSize : kImageBytes + (index - ppi) * kPacketSize;
        if (offset + payload > kFrameBytes) continue;
        std::memcpy(frame[stamp & 1].data() + offset, d, payload);
        Pending& p = pending[stamp % 8];
        if (p.stamp != stamp) p = Pending{stamp, 0};
        if (++p.count == ppf) frames.Count(stamp);
      }
    }
  }

  int fd_ = -1;
  int granted_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct CameraDeleter {
  void operator()(IKelvoCamera* camera) const { delete camera; }
};

// libkelvo's Ethernet stereo camera through the public interface, raw output.
class LibraryReceiver : public Receiver {
 public:
  explicit LibraryReceiver(bool grab) : grab_(grab) {}
  const char* Name() const override { return grab_ ? "libkelvo grab" : "libkelvo callback"; }

  bool Open() override {
    camera_.reset(CreateKelvoApi(KELVOAPI_ETHERNET));
    if (!camera_) return false;
    const int r = camera_->InitDevice(kWidth, kHeight, OUTPUT_RAW, 0, kDeviceIp);
    if (r != 0) {
      std::fprintf(stderr, "InitDevice: %d\n", r);
      camera_.reset();
      return false;
    }
    if (!grab_ && camera_->RegisterEventCallback(true, &LibraryReceiver::OnEvent, this) != 0) return false;
    if (camera_->EnableStream(true) != 0) return false;
    if (grab_) {
      stop_ = false;
      thread_ = std::thread([this] { GrabLoop(); });
    }
    return true;
  }

  void Close() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (camera_) {
      camera_->EnableStream(false);
      if (!grab_) camera_->RegisterEventCallback(false, nullptr, nullptr);
    }
    camera_.reset();
  }

  long Drops() override { return SocketDrops(); }

 private:
  // Runs on: the library's video channel worker.
  static void OnEvent(KelvoEvent_t event, bool, void* data, int64_t size, uint64_t frameIndex, void* user) {
    if (event != EVENT_FRAME) return;
    auto* self = static_cast<LibraryReceiver*>(user);
    self->frames.Check(static_cast<const uint8_t*>(data), static_cast<size_t>(std::max<int64_t>(size, 0)));
    if (data != nullptr) self->camera_->ReleaseImageBuffer(frameIndex);
  }

  void GrabLoop() {
    std::vector<uint8_t> images(kFrameBytes);
    FrameImages out{};
    out.left = images.data();
    out.right = images.data() + kImageBytes;
    while (!stop_) {
      int timestamp = 0;
      int number = 0;
      if (camera_->GrabImage(&out, &timestamp, &number, 100) == 0) frames.Check(images.data(), images.size());
    }
  }

  bool grab_;
  std::unique_ptr<IKelvoCamera, CameraDeleter> camera_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- measurement ------------------------------------------------------------------

struct CpuTimes {
  double busy = 0;  // seconds of all CPUs
  double total = 0;
};

CpuTimes MachineCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  unsigned long long v[10] = {};
  in >> cpu;
  for (auto& x : v) in >> x;
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  CpuTimes t;
  const unsigned long long idle = v[3] + v[4];
  unsigned long long all = 0;
  for (int i = 0; i < 8; ++i) all += v[i];
  t.busy = static_cast<double>(all - idle) / hz;
  t.total = static_cast<double>(all) / hz;
  return t;
}

struct Sample {
  double cpuPerGB = 0;
  double switchesPerFrame = 0;  // context switches of the receiver process
  long sent = 0;
  long lost = 0;
  long kernelDrops = 0;
  double achievedFps = 0;
  double otherCores = 0;  // busy cores of everything but this receiver and the sender
  bool ok = false;
};

Sample Measure(Sender* sender, Receiver* receiver, double fps, long frames, bool paced) {
  Sample s;
  if (!receiver->Open()) {
    std::fprintf(stderr, "%s: could not open\n", receiver->Name());
    return s;
  }
  receiver->frames.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long drops0 = std::max(0L, receiver->Drops());
  const CpuTimes m0 = MachineCpu();
  const long switches0 = ProcessSwitches();
  const double cpu0 = ProcessCpuSeconds();
  const double t0 = Now();
  const RunResult run = sender->Run(fps, frames, paced);
  // Let the receiver finish what is in flight: until no frame came for 100 ms.
  long seen = receiver->frames.Total();
  double quiet = Now();
  while (Now() - quiet < 0.1 && Now() - t0 < run.seconds + 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const long now = receiver->frames.Total();
    if (now != seen) {
      seen = now;
      quiet = Now();
    }
  }
  const double cpu = ProcessCpuSeconds() - cpu0;
  const long switches = ProcessSwitches() - switches0;
  const double window = Now() - t0;
  const CpuTimes m1 = MachineCpu();
  s.kernelDrops = std::max(0L, receiver->Drops()) - drops0;
  receiver->Close();
  if (!run.ok) return s;
  s.sent = static_cast<long>(run.last - run.first + 1);
  s.lost = s.sent - receiver->frames.CountIn(run.first, run.last);
  s.cpuPerGB = cpu / (static_cast<double>(s.sent) * kFrameBytes / 1e9);
  s.switchesPerFrame = static_cast<double>(switches) / static_cast<double>(s.sent);
  s.achievedFps = static_cast<double>(s.sent) / run.seconds;
  s.otherCores = std::max(0.0, (m1.busy - m0.busy - cpu - run.cpu) / window);
  s.ok = true;
  return s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Series {
  std::vector<double> cpu;
  std::vector<double> switches;
  long sent = 0;
  long lost = 0;
  long drops = 0;
  int rounds = 0;            // rounds measured
  int roundsWithLoss = 0;    // of them, rounds that lost a frame
  std::vector<double> other;
  void Add(const Sample& s) {
    if (!s.ok) return;
    ++rounds;
    if (s.lost > 0) ++roundsWithLoss;
    cpu.push_back(s.cpuPerGB);
    switches.push_back(s.switchesPerFrame);
    sent += s.sent;
    lost += s.lost;
    drops += s.kernelDrops;
    other.push_back(s.otherCores);
  }
};

std::string Range(const std::vector<double>& v) {
  if (v.empty()) return "-";
  char b[64];
  std::snprintf(b, sizeof(b), "%.2f (%.2f-%.2f)", Median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return b;
}

void Usage() {
  std::fprintf(stderr,
               "usage: recv_path_bench [--seconds S] [--rounds N] [--ladder-seconds S] [--sender-cpu C]\n"
               "                       [--receiver-cpu C] [--no-unpaced] [--only minimal|callback|grab]\n");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 4;
  int rounds = 3;
  double ladderSeconds = 2;
  int ncpu = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  int senderCpu = ncpu - 1;
  int receiverCpu = ncpu - 2;
  bool unpaced = true;
  std::string only;  // one receiver by name (for profiling), or all
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--no-unpaced") {
      unpaced = false;
    } else if ((v = next()) == nullptr) {
      Usage();
      return 2;
    } else if (a == "--seconds") {
      seconds = std::atof(v);
    } else if (a == "--rounds") {
      rounds = std::atoi(v);
    } else if (a == "--ladder-seconds") {
      ladderSeconds = std::atof(v);
    } else if (a == "--sender-cpu") {
      senderCpu = std::atoi(v);
    } else if (a == "--receiver-cpu") {
      receiverCpu = std::atoi(v);
    } else if (a == "--only") {
      only = v;
    } else {
      Usage();
      return 2;
    }
  }

  if (!kelvo_test::EnterPrivateNetwork()) {
    std::fprintf(stderr, "recv_path_bench: cannot make a private network namespace\n");
    return 1;
  }
  auto ns = kelvo_test::NetNamespace::Create();
  if (!ns || !kelvo_test::CreateVethPair("kvh0", std::string(kHostIp) + "/24", "kvd0", std::string(kDeviceIp) + "/24",
                                         ns.get())) {
    std::fprintf(stderr, "recv_path_bench: cannot make the sender's namespace\n");
    return 1;
  }
  Sender sender;
  if (!sender.Start(ns.get(), senderCpu)) {
    std::fprintf(stderr, "recv_path_bench: cannot start the sender\n");
    return 1;
  }
  // Every thread of the receiver process (the library's too) inherits this.
  PinToCpu(receiverCpu);

  double load[3] = {};
  getloadavg(load, 3);
  std::printf("recv_path_bench: 2560x720 8-bit stereo stream, %zu bytes per frame in %d datagrams of %u+4 bytes\n",
              kFrameBytes, PacketsPerFrame(), kPacketSize);
  std::printf("sender pinned to cpu %d, receiver process to cpu %d (of %d); load average %.2f %.2f %.2f at start\n",
              senderCpu, receiverCpu, ncpu, load[0], load[1], load[2]);
  std::fflush(stdout);

  MinimalReceiver minimal;
  LibraryReceiver callback(false);
  LibraryReceiver grab(true);
  Receiver* receivers[] = {&minimal, &callback, &grab};
  constexpr int kReceivers = 3;
  const char* const kShortNames[kReceivers] = {"minimal", "callback", "grab"};

  // Paced streams: rounds of every receiver, the order turned each round.
  std::map<int, Series> paced[kReceivers];
  for (int round = 0; round < rounds; ++round) {
    for (const int fps : {30, 60}) {
      for (int k = 0; k < kReceivers; ++k) {
        const int r = (k + round) % kReceivers;
        if (!only.empty() && only != kShortNames[r]) continue;
        const Sample s = Measure(&sender, receivers[r], fps, std::lround(fps * seconds), true);
        paced[r][fps].Add(s);
        std::printf("  round %d %2d fps %-18s %.2f CPU-s/GB, %.0f switches/frame, lost %ld of %ld (kernel drops %ld), "
                    "other load %.1f cores\n",
                    round + 1, fps, receivers[r]->Name(), s.cpuPerGB, s.switchesPerFrame, s.lost, s.sent, s.kernelDrops,
                    s.otherCores);
        std::fflush(stdout);
      }
    }
  }

  // Unpaced: each frame's datagrams back to back, frames at a rising rate;
  // a receiver leaves the ladder at its first rate with loss.
  double best[kReceivers] = {0, 0, 0};
  bool senderLimit[kReceivers] = {false, false, false};
  std::vector<double> ladderOther;
  if (unpaced) {
    const double rates[] = {60, 90, 120, 150, 180, 210, 240, 270, 300, 360, 420, 480, 600, 720, 840, 960, 1200, 1500, 0};
    bool out[kReceivers] = {false, false, false};
    for (const double fps : rates) {
      for (int r = 0; r < kReceivers; ++r) {
        if (out[r] || (!only.empty() && only != kShortNames[r])) continue;
        const long frames = std::lround((fps > 0 ? fps : 500) * ladderSeconds);
        // Up to three tries: on a busy machine a receiver that another
        // process holds off its core for longer than its socket buffer
        // lasts loses datagrams at any rate.
        Sample s = Measure(&sender, receivers[r], fps, frames, false);
        for (int again = 0; again < 2 && s.ok && s.lost > 0; ++again)
          s = Measure(&sender, receivers[r], fps, frames, false);
        ladderOther.push_back(s.otherCores);
        std::printf("  unpaced %4.0f fps asked, %6.1f sent %-18s lost %ld of %ld (kernel drops %ld), %.2f CPU-s/GB\n",
                    fps, s.achievedFps, receivers[r]->Name(), s.lost, s.sent, s.kernelDrops, s.cpuPerGB);
        std::fflush(stdout);
        if (!s.ok || s.lost > 0) {
          out[r] = true;
          continue;
        }
        best[r] = std::max(best[r], s.achievedFps);
        if (fps > 0 && s.achievedFps < 0.97 * fps) senderLimit[r] = true;
        if (fps == 0) senderLimit[r] = true;
        if (senderLimit[r]) out[r] = true;
      }
    }
  }
  sender.Quit();

  std::vector<double> other;
  for (auto& series : paced)
    for (auto& [fps, s] : series) other.insert(other.end(), s.other.begin(), s.other.end());
  other.insert(other.end(), ladderOther.begin(), ladderOther.end());
  getloadavg(load, 3);

  const double base30 = Median(paced[0][30].cpu);
  const double base60 = Median(paced[0][60].cpu);
  std::printf("\nreceiver process CPU-s per GB sent: median (min-max) of %d rounds; ratio to the minimal receiver\n",
              rounds);
  std::printf("| receiver | 30 fps CPU-s/GB | ratio | 60 fps CPU-s/GB | ratio | context switches per frame at 60 fps | "
              "frames lost at 30/60 fps | rounds with a loss at 60 fps | unpaced: highest loss-free rate | ratio |\n"
              "|---|---|---|---|---|---|---|---|---|---|\n");
  for (int r = 0; r < kReceivers; ++r) {
    Series& s30 = paced[r][30];
    Series& s60 = paced[r][60];
    char rate[64] = "-";
    char ratio[16] = "-";
    if (unpaced) {
      std::snprintf(rate, sizeof(rate), "%s%.0f frames/s", senderLimit[r] ? ">= " : "", best[r]);
      if (best[0] > 0) std::snprintf(ratio, sizeof(ratio), "%.2fx", best[r] / best[0]);
    }
    std::printf("| %s | %s | %.2fx | %s | %.2fx | %.0f | %ld of %ld / %ld of %ld | %d of %d | %s | %s |\n",
                receivers[r]->Name(), Range(s30.cpu).c_str(), base30 > 0 ? Median(s30.cpu) / base30 : 0,
                Range(s60.cpu).c_str(), base60 > 0 ? Median(s60.cpu) / base60 : 0, Median(s60.switches), s30.lost,
                s30.sent, s60.lost, s60.sent, s60.roundsWithLoss, s60.rounds, rate, ratio);
  }
  std::printf("\nminimal receiver's socket buffer: %d bytes granted for %d asked (SO_RCVBUFFORCE, else capped by "
              "net.core.rmem_max)\n",
              minimal.Granted(), kSocketBufferBytes);
  std::printf("machine load beside the runs: other processes kept %.1f cores busy (median, range %.1f-%.1f of %d); "
              "load average %.2f %.2f %.2f at the end\n",
              Median(other), other.empty() ? 0 : *std::min_element(other.begin(), other.end()),
              other.empty() ? 0 : *std::max_element(other.begin(), other.end()), ncpu, load[0], load[1], load[2]);
  return 0;
}
