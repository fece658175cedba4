// The Ethernet stereo camera end to end, through the public interface of
// libkelvo.so only, against the simulated camera over real sockets: the camera
// lives in a network namespace of its own at 10.77.0.2 (a second one at
// 10.77.1.2), joined to this process's private namespace by veth pairs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_camera.h"
#include "api/kelvo_errors.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/udp_peer.h"
#include "tests/support/netns.h"
#include "utility/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Kelvo::sim::SimAckMode;
using Kelvo::sim::SimCamera;
using Kelvo::sim::SimCameraConfig;
using Kelvo::sim::SimFrame;

constexpr int kWaitMs = 5000;

struct CameraDeleter {
  void operator()(IKelvoCamera* camera) const { delete camera; }
};
using Camera = std::unique_ptr<IKelvoCamera, CameraDeleter>;

// Frame n of a camera seeded `seed`: no zero byte (a zero in a delivered frame
// can only be a lost datagram) and different from every other frame at almost
// every byte.
std::function<Bytes(uint32_t, size_t)> NonZeroFrames(uint32_t seed) {
  return [seed](uint32_t n, size_t bytes) {
    Bytes frame(bytes);
    for (size_t i = 0; i < bytes; ++i) frame[i] = static_cast<uint8_t>(1 + (i * 13 + n * 101 + seed * 7) % 255);
    return frame;
  };
}

// The host's images of a raw frame (left Bayer GR plane, then right), made
// with plain OpenCV.
Bytes Reference(const Bytes& raw, int width, int height, int format) {
  const size_t plane = static_cast<size_t>(width) * height;
  Bytes out;
  for (int side = 0; side < 2; ++side) {
    const cv::Mat src(height, width, CV_8UC1, const_cast<uint8_t*>(raw.data() + side * plane));
    cv::Mat dst;
    if (format == OUTPUT_RAW) dst = src.clone();
    if (format == OUTPUT_GRAY) cv::cvtColor(src, dst, cv::COLOR_BayerGR2GRAY);
    if (format == OUTPUT_BGR) cv::cvtColor(src, dst, cv::COLOR_BayerGR2BGR_EA);
    out.insert(out.end(), dst.datastart, dst.dataend);
  }
  return out;
}

int Channels(int format) { return format == OUTPUT_BGR ? 3 : 1; }

// Grabs (or, with snap, snaps) one frame into a left + right byte string;
// its time stamp goes to *timestamp when given.
int Take(IKelvoCamera* camera, bool snap, int width, int height, int format, Bytes* images,
         int* timestamp = nullptr, int timeoutMs = kWaitMs) {
  const size_t bytes = static_cast<size_t>(width) * height * Channels(format);
  Bytes left(bytes), right(bytes);
  FrameImages out;
  out.left = left.data();
  out.right = right.data();
  int stamp = 0;
  int number = 0;
  const int result = snap ? camera->SnapImage(&out, &stamp, &number, timeoutMs)
                          : camera->GrabImage(&out, &stamp, &number, timeoutMs);
  images->assign(left.begin(), left.end());
  images->insert(images->end(), right.begin(), right.end());
  if (timestamp != nullptr) *timestamp = stamp;
  return result;
}

int Grab(IKelvoCamera* camera, int width, int height, int format, Bytes* images, int timeoutMs = kWaitMs) {
  return Take(camera, false, width, height, format, images, nullptr, timeoutMs);
}

// What the host callback received.
struct Pushed {
  IKelvoCamera* camera = nullptr;
  size_t bytes = 0;  // left + right bytes expected per frame
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> frames;
  int released_failures = 0;

  bool WaitFor(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return frames.size() >= count; });
  }
  std::vector<Bytes> Frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
};

// Runs on: the library's video channel worker.
void OnEvent(KelvoEvent_t event, bool, void* data, int64_t size, uint64_t frameIndex, void* user) {
  auto* pushed = static_cast<Pushed*>(user);
  if (event != EVENT_FRAME || data == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  Bytes copy(bytes, bytes + std::min<int64_t>(size, static_cast<int64_t>(pushed->bytes)));
  const int released = pushed->camera->ReleaseImageBuffer(frameIndex);
  {
    std::lock_guard<std::mutex> lock(pushed->mutex);
    pushed->frames.push_back(std::move(copy));
    if (released != 0) ++pushed->released_failures;
  }
  pushed->changed.notify_all();
}

// Waits for a call that must not deadlock. A deadlocked thread can be neither
// joined nor unblocked: the process ends at once with a failure instead.
int ReturnsOrDie(std::future<int>& call, const char* what) {
  if (call.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return (deadlock)\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }
  return call.get();
}

// A host that calls into its camera from inside the callback.
struct CallingHost {
  IKelvoCamera* camera = nullptr;
  int width = 0;
  int height = 0;
  std::mutex mutex;
  std::condition_variable changed;
  int frames = 0;
  std::vector<int> firstFrameResults;  // of the calls made on the first frame
  bool stopped = false;                // EVENT_STOPPED came
  int commandOnStopped = 1;            // result of the command issued on EVENT_STOPPED
  bool toggleRoiMode = false;          // every frame switches the region mode

  bool WaitForFrames(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return frames >= count; });
  }

  // Runs on: the video channel worker (frames), the thread that closes the
  // session (EVENT_STOPPED).
  static void Callback(KelvoEvent_t event, bool, void* data, int64_t, uint64_t index, void* user) {
    auto* self = static_cast<CallingHost*>(user);
    IKelvoCamera* camera = self->camera;
    if (event == EVENT_STOPPED) {
      const int result = camera->SetTimer();  // a command: it takes the command mutex
      std::lock_guard<std::mutex> lock(self->mutex);
      self->stopped = true;
      self->commandOnStopped = result;
      return;
    }
    if (event != EVENT_FRAME || data == nullptr) return;
    std::vector<int> results;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      first = self->frames == 0;
    }
    if (first) {
      results.push_back(camera->SetImageRoiMode(true));
      results.push_back(camera->ResetValidROI(0, 0, 0, 0, self->width, self->height));
      results.push_back(camera->RegisterEventCallback(false, nullptr, nullptr));
      results.push_back(camera->InitDevice(self->width, self->height, OUTPUT_RAW, 0, nullptr));
    } else if (self->toggleRoiMode) {
      camera->SetImageRoiMode(index % 2 == 0);
    }
    camera->ReleaseImageBuffer(index);
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->frames;
      if (first) self->firstFrameResults = results;
    }
    self->changed.notify_all();
  }
};

class EthernetCameraE2E : public ::testing::Test {
 protected:
  static constexpr char kHostIp[] = "10.77.0.1";
  static constexpr char kDeviceIp[] = "10.77.0.2";

  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("kvh0", "10.77.0.1/24", "kvd0", "10.77.0.2/24", ns_.get()));
  }

  static SimCameraConfig Config(int width, int height, uint32_t seed = 0) {
    SimCameraConfig config;
    config.hostIp = kHostIp;
    config.width = width;
    config.height = height;
    config.frameSource = NonZeroFrames(seed);
    // Paced like a camera on a wire: back-to-back bursts can overrun the
    // receive buffer on a loaded machine (a sanitizer build, two cores), and
    // the kernel's drops would look like the loss these tests control.
    config.packetGapUs = 30;
    return config;
  }

  std::unique_ptr<SimCamera> StartSim(const SimCameraConfig& config, kelvo_test::NetNamespace* ns = nullptr) {
    kelvo_test::NetNamespace* where = ns != nullptr ? ns : ns_.get();
    return where->Run([&] { return SimCamera::Create(config); });
  }

  static Camera Open(int width, int height, int format, const char* addr, const char* local = nullptr,
                     int* result = nullptr) {
    Camera camera(CreateKelvoApi(KELVOAPI_ETHERNET));
    if (!camera) return camera;
    if (local != nullptr) camera->SetLocalIpAddress(local);
    const int r = camera->InitDevice(width, height, format, 0, addr);
    if (result != nullptr) *result = r;
    return camera;
  }

  // Asks the camera for one frame and grabs it; the raw frame the camera sent
  // goes to *sent.
  static int RequestAndGrab(SimCamera* sim, IKelvoCamera* camera, int width, int height, int format, Bytes* images,
                            Bytes* sent) {
    const uint64_t before = sim->FramesSent();
    sim->SendFrames(1);
    if (!sim->WaitForFramesSent(before + 1, kWaitMs)) return ERRCODE_TIMEOUT;
    const int result = Grab(camera, width, height, format, images);
    *sent = sim->SentFrames().back().bytes;
    return result;
  }

  // Opens the camera at kDeviceIp with push delivery of `format` images to
  // *pushed (which must outlive the camera); null after a failed assertion.
  static Camera OpenPushing(int width, int height, int format, Pushed* pushed) {
    int result = -1;
    Camera camera = Open(width, height, format, kDeviceIp, nullptr, &result);
    EXPECT_EQ(result, 0);
    if (result != 0) return nullptr;
    pushed->camera = camera.get();
    pushed->bytes = static_cast<size_t>(2) * width * height * Channels(format);
    EXPECT_EQ(camera->RegisterEventCallback(true, &OnEvent, pushed), 0);
    return camera;
  }

  // Opens the camera at kDeviceIp with `host`'s callback registered, streaming.
  static void OpenForHost(CallingHost* host, int width, int height, Camera* camera) {
    int result = -1;
    *camera = Open(width, height, OUTPUT_RAW, kDeviceIp, nullptr, &result);
    ASSERT_EQ(result, 0);
    host->camera = camera->get();
    host->width = width;
    host->height = height;
    ASSERT_EQ((*camera)->RegisterEventCallback(true, &CallingHost::Callback, host), 0);
    ASSERT_EQ((*camera)->EnableStream(true), 0);
  }

  std::unique_ptr<kelvo_test::NetNamespace> ns_;
};

// --- opening and delivery ----------------------------------------------------------

TEST_F(EthernetCameraE2E, InitAndGrabEveryFormatOnEveryOpeningPath) {
  struct Case {
    int format;
    const char* addr;
    const char* local;
  };
  const Case cases[] = {
      {OUTPUT_GRAY, kDeviceIp, nullptr}, {OUTPUT_RAW, kDeviceIp, nullptr},  {OUTPUT_BGR, kDeviceIp, nullptr},
      {OUTPUT_BGR, kDeviceIp, kHostIp},  {OUTPUT_RAW, nullptr, nullptr},  // broadcast: the default address
  };
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " addr " << (c.addr ? c.addr : "(default)")
                                    << " local " << (c.local ? c.local : "(any)"));
    auto sim = StartSim(Config(kWidth, kHeight, static_cast<uint32_t>(c.format)));
    ASSERT_NE(sim, nullptr);
    int result = -1;
    Camera camera = Open(kWidth, kHeight, c.format, c.addr, c.local, &result);
    ASSERT_TRUE(camera);
    ASSERT_EQ(result, 0);
    // The camera was stopped and asked for its information block.
    EXPECT_GE(sim->CommandCount(17), 1u);
    EXPECT_EQ(sim->CommandCount(172), 1u);
    ASSERT_EQ(camera->EnableStream(true), 0);
    EXPECT_TRUE(sim->IsCapturing());
    for (int i = 0; i < 2; ++i) {
      Bytes images, sent;
      ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), kWidth, kHeight, c.format, &images, &sent), 0) << i;
      EXPECT_EQ(images, Reference(sent, kWidth, kHeight, c.format)) << i;
    }
    EXPECT_EQ(camera->EnableStream(false), 0);
    camera.reset();
    sim->Stop();
  }
}

TEST_F(EthernetCameraE2E, PushDeliveryHandsEveryFrameToTheCallback) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  for (const int format : {OUTPUT_GRAY, OUTPUT_RAW, OUTPUT_BGR}) {
    SCOPED_TRACE(format);
    auto sim = StartSim(Config(kWidth, kHeight, 3));
    ASSERT_NE(sim, nullptr);
    Pushed pushed;  // outlives the camera, whose worker calls into it
    Camera camera = OpenPushing(kWidth, kHeight, format, &pushed);
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->EnableStream(true), 0);
    constexpr int kFrames = 6;
    sim->SendFrames(kFrames);
    ASSERT_TRUE(pushed.WaitFor(kFrames, kWaitMs));
    const std::vector<SimFrame> sent = sim->SentFrames();
    const std::vector<Bytes> got = pushed.Frames();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], Reference(sent[i].bytes, kWidth, kHeight, format)) << i;
    EXPECT_EQ(camera->EnableStream(false), 0);
    EXPECT_EQ(camera->RegisterEventCallback(false, nullptr, nullptr), 0);
    camera.reset();
    std::lock_guard<std::mutex> lock(pushed.mutex);
    EXPECT_EQ(pushed.released_failures, 0);
  }
}

TEST_F(EthernetCameraE2E, StreamStopsAndStartsAgain) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  auto sim = StartSim(Config(kWidth, kHeight));
  ASSERT_NE(sim, nullptr);
  int result = -1;
  Camera camera = Open(kWidth, kHeight, OUTPUT_RAW, kDeviceIp, nullptr, &result);
  ASSERT_EQ(result, 0);
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(camera->EnableStream(true), 0) << round;
    EXPECT_TRUE(sim->IsCapturing());
    Bytes images, sent;
    ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), kWidth, kHeight, OUTPUT_RAW, &images, &sent), 0) << round;
    EXPECT_EQ(images, sent) << round;
    ASSERT_EQ(camera->EnableStream(false), 0) << round;
    EXPECT_FALSE(sim->IsCapturing());
    Bytes none;
    EXPECT_EQ(Grab(camera.get(), kWidth, kHeight, OUTPUT_RAW, &none, 100), ERRCODE_NOT_STREAMING) << round;
  }
}

// Frame n of the restart test: its number in the first four bytes, then
// bytes that differ from every other frame's.
Bytes NumberedFrame(uint32_t n, size_t bytes) {
  Bytes frame = NonZeroFrames(5)(n, bytes);
  Kelvo::StoreLe32(frame.data(), n);
  return frame;
}

// The frames a host callback received, each with the stream it was called in.
struct RestartHost {
  IKelvoCamera* camera = nullptr;
  std::atomic<int> stream{0};  // set by the test once a start has returned
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int, Bytes>> frames;

  // Waits up to timeoutMs for a frame numbered `number` or later.
  bool WaitForFrameFrom(uint32_t number, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return std::any_of(frames.begin(), frames.end(), [&](const std::pair<int, Bytes>& f) {
        return f.second.size() >= 4 && Kelvo::LoadLe32(f.second.data()) >= number;
      });
    });
  }
};

// Runs on: the library's video channel worker. A slow host: while it works,
// the datagrams that follow pile up in the library.
void OnRestartEvent(KelvoEvent_t event, bool, void* data, int64_t size, uint64_t frameIndex, void* user) {
  auto* host = static_cast<RestartHost*>(user);
  if (event != EVENT_FRAME || data == nullptr) return;
  const int stream = host->stream.load();
  const auto* bytes = static_cast<const uint8_t*>(data);
  Bytes copy(bytes, bytes + size);
  host->camera->ReleaseImageBuffer(frameIndex);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  {
    std::lock_guard<std::mutex> lock(host->mutex);
    host->frames.emplace_back(stream, std::move(copy));
  }
  host->changed.notify_all();
}

// Opens the camera at addr with raw images for a restart test, pushing to
// *host when push is true (host must outlive the camera); null after a failed
// assertion.
Camera OpenForRestarts(int width, int height, const char* addr, bool push, RestartHost* host) {
  int result = -1;
  Camera camera(CreateKelvoApi(KELVOAPI_ETHERNET));
  if (camera) result = camera->InitDevice(width, height, OUTPUT_RAW, 0, addr);
  EXPECT_EQ(result, 0);
  if (result != 0) return nullptr;
  host->camera = camera.get();
  if (push) {
    EXPECT_EQ(camera->RegisterEventCallback(true, &OnRestartEvent, host), 0);
  }
  return camera;
}

// What the host got in a restart test, each frame with the stream it was
// taken in; firstOf[s] is the number of stream s's first frame.
struct RestartTally {
  int wrong = 0;  // frames that are not the camera's frame of their number
  int stale = 0;  // frames of a stream stopped before the one they were taken in
  std::set<uint64_t> numbers;  // of the right frames
};

RestartTally Tally(const std::vector<std::pair<int, Bytes>>& frames, const std::vector<uint64_t>& firstOf) {
  RestartTally tally;
  for (const auto& [stream, bytes] : frames) {
    const uint32_t n = bytes.size() >= 4 ? Kelvo::LoadLe32(bytes.data()) : 0;
    if (bytes != NumberedFrame(n, bytes.size())) {
      ++tally.wrong;
      continue;
    }
    tally.numbers.insert(n);
    if (n < firstOf[static_cast<size_t>(stream)]) ++tally.stale;
  }
  EXPECT_EQ(tally.wrong, 0) << "of " << frames.size()
                            << " frames carry bytes the camera did not send under their number";
  EXPECT_EQ(tally.stale, 0) << "of " << frames.size() << " frames come from a stream stopped before";
  return tally;
}

// A stop followed at once by a start, many times over, while datagrams of the
// stopped stream may still wait in the library. A camera that numbers its
// frames anew at every start sends the same frame ids again; one that runs
// its numbers on does not. Either way none of those datagrams may end up in a
// frame delivered after the start: every frame a callback or a grab gets once
// a start has returned is byte for byte one the camera sent in that stream
// or a later one.
TEST_F(EthernetCameraE2E, BackToBackRestartsDeliverOnlyFramesOfTheNewStream) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  constexpr int kCycles = 100;
  struct Case {
    bool push;
    bool idsAnew;  // the camera numbers its frames anew at every start
  };
  for (const Case& c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << (c.push ? "push" : "grab") << (c.idsAnew ? ", ids anew" : ", ids run on"));
    SimCameraConfig config = Config(kWidth, kHeight);
    config.frameSource = NumberedFrame;
    config.framesPerSecond = 1000;
    config.frameIdsAnewAtStart = c.idsAnew;
    auto sim = StartSim(config);
    ASSERT_NE(sim, nullptr);
    RestartHost host;  // outlives the camera, whose worker calls into it
    Camera camera = OpenForRestarts(kWidth, kHeight, kDeviceIp, c.push, &host);
    ASSERT_TRUE(camera);
    // The number of the first frame of each stream (index: the stream).
    std::vector<uint64_t> firstOf = {0};
    std::vector<std::pair<int, Bytes>> grabbed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int stream = 1; stream <= kCycles && std::chrono::steady_clock::now() < deadline; ++stream) {
      firstOf.push_back(sim->FramesSent());  // the camera is stopped: its next frame opens the stream
      ASSERT_EQ(camera->EnableStream(true), 0) << stream;
      host.stream = stream;
      if (c.push) {
        sim->WaitForFramesSent(firstOf.back() + 4, 1000);
      } else {
        for (int k = 0; k < 2; ++k) {
          Bytes images;
          if (Grab(camera.get(), kWidth, kHeight, OUTPUT_RAW, &images, 1000) == 0) grabbed.emplace_back(stream, images);
        }
      }
      ASSERT_EQ(camera->EnableStream(false), 0) << stream;
    }
    camera.reset();  // no callback runs any more
    const std::vector<std::pair<int, Bytes>>& frames = c.push ? host.frames : grabbed;
    Tally(frames, firstOf);
    EXPECT_GE(frames.size(), static_cast<size_t>(kCycles));
    // The camera did number as the case says (the last frames it kept).
    for (const SimFrame& f : sim->SentFrames()) {
      const auto open = std::upper_bound(firstOf.begin(), firstOf.end(), f.number) - 1;
      EXPECT_EQ(f.frameId, static_cast<uint8_t>(c.idsAnew ? f.number - *open : f.number)) << f.number;
    }
  }
}

// The camera sends a new stream's first frame as soon as it has started,
// often before its acknowledgement of the start reaches the library (always,
// when it answers the start late). Restarts at a high and a low frame rate:
// the first frame of every stream reaches the host, pushed or grabbed, and
// every frame it gets is the camera's frame of its number, none from a stream
// stopped before. Frames wait for a grab in the camera's frame pool of 16,
// whose oldest frame gives way when it is full: a grab that a busy machine
// made after the pool could have filled proves nothing about the first frame
// and is not counted (the frames it got are still checked).
TEST_F(EthernetCameraE2E, EveryNewStreamDeliversItsFirstFrame) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  constexpr uint64_t kGrabPool = 16;  // the stereo camera's frame pool
  int grabsCounted = 0;
  struct Case {
    bool push;
    double framesPerSecond;
    int startAckDelayMs;
    int streams;
  };
  const Case cases[] = {
      {true, 1000, 0, 15}, {false, 1000, 0, 15}, {true, 100, 0, 8}, {false, 100, 0, 8},
      {true, 1000, 10, 8},  {false, 1000, 10, 8},  {true, 100, 10, 8}, {false, 100, 10, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.push ? "push" : "grab") << " at " << c.framesPerSecond
                                    << " frames/s, start acknowledged after " << c.startAckDelayMs << " ms");
    SimCameraConfig config = Config(kWidth, kHeight);
    config.frameSource = NumberedFrame;
    config.framesPerSecond = c.framesPerSecond;
    config.startAckDelayMs = c.startAckDelayMs;
    auto sim = StartSim(config);
    ASSERT_NE(sim, nullptr);
    RestartHost host;  // outlives the camera, whose worker calls into it
    Camera camera = OpenForRestarts(kWidth, kHeight, kDeviceIp, c.push, &host);
    ASSERT_TRUE(camera);
    std::vector<uint64_t> firstOf = {0};  // the number of each stream's first frame (index: the stream)
    std::vector<std::pair<int, Bytes>> grabbed;
    std::set<int> overfilled;  // streams whose grab came after the pool could have filled
    for (int stream = 1; stream <= c.streams; ++stream) {
      firstOf.push_back(sim->FramesSent());  // the camera is stopped: its next frame opens the stream
      ASSERT_EQ(camera->EnableStream(true), 0) << stream;
      host.stream = stream;
      if (c.push) {
        // Frames reach the callback in order: once one of this stream's has,
        // the first has or never will.
        EXPECT_TRUE(host.WaitForFrameFrom(static_cast<uint32_t>(firstOf.back()), kWaitMs)) << stream;
      } else {
        Bytes images;
        EXPECT_EQ(Grab(camera.get(), kWidth, kHeight, OUTPUT_RAW, &images, kWaitMs), 0) << stream;
        grabbed.emplace_back(stream, images);
        // Counted after the grab: fewer frames than the pool holds (less a
        // frame being assembled and one being sent) were sent before it.
        if (sim->FramesSent() >= firstOf.back() + kGrabPool - 2) overfilled.insert(stream);
      }
      ASSERT_EQ(camera->EnableStream(false), 0) << stream;
    }
    camera.reset();  // no callback runs any more
    const RestartTally tally = Tally(c.push ? host.frames : grabbed, firstOf);
    int missing = 0;
    for (int stream = 1; stream <= c.streams; ++stream) {
      if (tally.numbers.count(firstOf[stream]) == 0 && overfilled.count(stream) == 0) ++missing;
    }
    EXPECT_EQ(missing, 0) << "first frames that did not reach the host, of " << c.streams << " streams";
    if (!c.push) grabsCounted += c.streams - static_cast<int>(overfilled.size());
  }
  // The grabs at 100 frames/s have 160 ms before the pool fills.
  EXPECT_GT(grabsCounted, 0) << "no grab came before the pool could fill";
}

// Deleting the device while frames pour in returns promptly; ASan checks that
// nothing is left behind.
TEST_F(EthernetCameraE2E, DeleteWhileStreamingIsPrompt) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  SimCameraConfig config = Config(kWidth, kHeight);
  config.framesPerSecond = 200;
  auto sim = StartSim(config);
  ASSERT_NE(sim, nullptr);
  for (const bool push : {true, false}) {
    SCOPED_TRACE(push);
    Pushed pushed;  // outlives the camera, whose worker calls into it
    int result = -1;
    Camera camera = Open(kWidth, kHeight, OUTPUT_BGR, kDeviceIp, nullptr, &result);
    ASSERT_EQ(result, 0);
    pushed.camera = camera.get();
    pushed.bytes = static_cast<size_t>(2) * kWidth * kHeight * 3;
    if (push) {
      ASSERT_EQ(camera->RegisterEventCallback(true, &OnEvent, &pushed), 0);
    }
    ASSERT_EQ(camera->EnableStream(true), 0);
    if (push) {
      ASSERT_TRUE(pushed.WaitFor(5, kWaitMs));
    } else {
      Bytes images;
      ASSERT_EQ(Grab(camera.get(), kWidth, kHeight, OUTPUT_BGR, &images), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    camera.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

// An image of 146 x 40 pixels is exactly four datagrams of 1460 bytes, so the
// right image ends with a full datagram: every frame still arrives whole,
// grabbed and pushed.
TEST_F(EthernetCameraE2E, ImagesOfWholeDatagramsArriveWhole) {
  constexpr int kWidth = 146;
  constexpr int kHeight = 40;
  static_assert(kWidth * kHeight % 1460 == 0);
  constexpr int kFrames = 4;
  for (const bool push : {false, true}) {
    SCOPED_TRACE(push ? "push" : "grab");
    auto sim = StartSim(Config(kWidth, kHeight, 19));
    ASSERT_NE(sim, nullptr);
    Pushed pushed;  // outlives the camera, whose worker calls into it
    int result = -1;
    Camera camera = Open(kWidth, kHeight, OUTPUT_RAW, kDeviceIp, nullptr, &result);
    ASSERT_EQ(result, 0);
    pushed.camera = camera.get();
    pushed.bytes = static_cast<size_t>(2) * kWidth * kHeight;
    if (push) {
      ASSERT_EQ(camera->RegisterEventCallback(true, &OnEvent, &pushed), 0);
    }
    ASSERT_EQ(camera->EnableStream(true), 0);
    if (push) {
      sim->SendFrames(kFrames);
      ASSERT_TRUE(pushed.WaitFor(kFrames, kWaitMs)) << pushed.Frames().size();
      const std::vector<SimFrame> sent = sim->SentFrames();
      const std::vector<Bytes> got = pushed.Frames();
      ASSERT_EQ(got.size(), sent.size());
      for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], sent[i].bytes) << i;
    } else {
      for (int i = 0; i < kFrames; ++i) {
        Bytes images, sent;
        ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), kWidth, kHeight, OUTPUT_RAW, &images, &sent), 0) << i;
        EXPECT_EQ(images, sent) << i;
      }
    }
    EXPECT_EQ(camera->EnableStream(false), 0);
    camera.reset();
    std::lock_guard<std::mutex> lock(pushed.mutex);
    EXPECT_EQ(pushed.released_failures, 0);
  }
}

// --- the information block ------------------------------------------------------------

TEST_F(EthernetCameraE2E, UnusableInformationBlockKeepsTheFullFrame) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  struct Case {
    const char* what;
    uint16_t rx, rxEnd, ry, ryEnd;
    bool silent;
  };
  const Case cases[] = {
      {"end before start", 40, 8, 0, 32, false},
      {"zero height", 0, 64, 16, 16, false},
      {"no reply", 0, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sim = StartSim(Config(kWidth, kHeight, 5));
    ASSERT_NE(sim, nullptr);
    if (c.silent) {
      sim->SetAckModeFor(172, SimAckMode::kSilent);
    } else {
      Bytes block(52, 0);
      Kelvo::StoreLe16(block.data() + 28, c.rx);
      Kelvo::StoreLe16(block.data() + 30, c.rxEnd);
      Kelvo::StoreLe16(block.data() + 32, c.ry);
      Kelvo::StoreLe16(block.data() + 34, c.ryEnd);
      sim->SetData(172, 0, block);
    }
    int result = -1;
    Camera camera = Open(kWidth, kHeight, OUTPUT_RAW, kDeviceIp, nullptr, &result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(camera->EnableStream(true), 0);
    Bytes images, sent;
    ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), kWidth, kHeight, OUTPUT_RAW, &images, &sent), 0);
    EXPECT_EQ(images, sent);
  }
}

// The information block in host order: both regions w x h, the left one at
// (lx, ly), the right one at (rx, ry).
Bytes RegionBlock(uint16_t lx, uint16_t ly, uint16_t rx, uint16_t ry, uint16_t w, uint16_t h) {
  Bytes block(52, 0);
  const uint16_t words[8] = {lx, static_cast<uint16_t>(lx + w), ly, static_cast<uint16_t>(ly + h),
                             rx, static_cast<uint16_t>(rx + w), ry, static_cast<uint16_t>(ry + h)};
  for (int i = 0; i < 8; ++i) Kelvo::StoreLe16(block.data() + 20 + 2 * i, words[i]);
  return block;
}

// A camera whose block gives regions sends frames of the region size. Inside
// the host's image they are delivered: packed at the region size in the
// region mode, placed at their rectangle in full images otherwise. Regions
// reaching outside the host's image cannot be placed in it: InitDevice says
// so instead of opening a camera whose frames nobody could use.
TEST_F(EthernetCameraE2E, InformationBlockRegionsSizeTheFrameOrRefuseTheImage) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  struct Case {
    const char* what;
    uint16_t lx, ly, rx, ry, w, h;
    int result;
  };
  const Case cases[] = {
      {"inside", 8, 4, 6, 2, 48, 24, 0},
      {"whole image", 0, 0, 0, 0, 64, 32, 0},
      {"larger than the image", 0, 0, 0, 0, 80, 40, ERRCODE_INVALIDARG},
      {"left region past the right edge", 20, 0, 0, 0, 48, 24, ERRCODE_INVALIDARG},
      {"right region past the bottom", 0, 0, 0, 10, 48, 24, ERRCODE_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto sim = StartSim(Config(c.w, c.h, 6));  // frames of the region size
    ASSERT_NE(sim, nullptr);
    sim->SetData(172, 0, RegionBlock(c.lx, c.ly, c.rx, c.ry, c.w, c.h));
    int result = -1;
    Camera camera = Open(kWidth, kHeight, OUTPUT_RAW, kDeviceIp, nullptr, &result);
    ASSERT_EQ(result, c.result);
    if (c.result != 0) continue;
    ASSERT_EQ(camera->EnableStream(true), 0);

    // Full images: the region's rectangle holds the camera's image.
    constexpr uint8_t kFill = 0xEE;
    const size_t full = static_cast<size_t>(kWidth) * kHeight;
    Bytes left(full, kFill), right(full, kFill);
    FrameImages out;
    out.left = left.data();
    out.right = right.data();
    int timestamp = 0;
    int number = 0;
    sim->SendFrames(1);
    ASSERT_EQ(camera->GrabImage(&out, &timestamp, &number, kWaitMs), 0);
    const Bytes sent = sim->SentFrames().back().bytes;
    const size_t plane = static_cast<size_t>(c.w) * c.h;
    for (int side = 0; side < 2; ++side) {
      const Bytes& image = side == 0 ? left : right;
      const int x0 = side == 0 ? c.lx : c.rx;
      const int y0 = side == 0 ? c.ly : c.ry;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const bool inside = x >= x0 && x < x0 + c.w && y >= y0 && y < y0 + c.h;
          const uint8_t expected =
              inside ? sent[side * plane + static_cast<size_t>(y - y0) * c.w + static_cast<size_t>(x - x0)] : kFill;
          ASSERT_EQ(image[static_cast<size_t>(y) * kWidth + x], expected) << "side " << side << " x " << x << " y " << y;
        }
      }
    }

    // Region mode: packed images of the region size.
    ASSERT_EQ(camera->SetImageRoiMode(true), 0);
    Bytes images, sentFrame;
    ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), c.w, c.h, OUTPUT_RAW, &images, &sentFrame), 0);
    EXPECT_EQ(images, sentFrame);
  }
}

// --- loss --------------------------------------------------------------------------------

// Frames of kLossHeight rows whose images are cut into four datagrams of up
// to 1460 bytes each: 144 x 40 pixels (5760 bytes: 1460, 1460, 1460 and 1380)
// or 146 x 40 pixels (5840 bytes: four full datagrams). Datagrams 0-3 carry
// the left image, 4-7 the right one.
constexpr int kLossWidths[] = {144, 146};
constexpr int kLossHeight = 40;
constexpr size_t kDatagramBytes = 1460;
constexpr int kDatagramsPerImage = 4;
constexpr int kDatagrams = 2 * kDatagramsPerImage;

// Bytes [begin, end) of datagram d in a frame of two images of imageBytes each.
std::pair<size_t, size_t> DatagramRange(size_t imageBytes, int d) {
  const size_t image = static_cast<size_t>(d / kDatagramsPerImage) * imageBytes;
  const size_t begin = image + static_cast<size_t>(d % kDatagramsPerImage) * kDatagramBytes;
  return {begin, std::min(begin + kDatagramBytes, image + imageBytes)};
}

struct LossStep {
  const char* what;
  std::set<int> dropped;  // datagram indexes the camera keeps back
};

// One frame per step, in order.
const std::vector<LossStep>& LossSequence() {
  static const std::vector<LossStep> steps = {
      {"clean", {}},      {"single", {2}},      {"clean", {}},     {"burst", {1, 2, 3, 4, 5}},
      {"clean", {}},      {"first", {0}},       {"clean", {}},     {"last", {7}},
      {"clean", {}},      {"whole", {0, 1, 2, 3, 4, 5, 6, 7}},    {"clean", {}},
      {"clean", {}},
  };
  return steps;
}

// The frame as the host gets it when the datagrams `lost` did not arrive:
// their bytes zero, every other byte the frame's own.
Bytes WithLostDatagramsZero(Bytes frame, size_t imageBytes, const std::set<int>& lost) {
  for (const int d : lost) {
    const auto [begin, end] = DatagramRange(imageBytes, d);
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(begin), frame.begin() + static_cast<std::ptrdiff_t>(end), 0);
  }
  return frame;
}

// Which sent frame a delivered one is, and which of its datagrams are zero.
// -1 when its bytes belong to no single sent frame (or to none).
int MatchFrame(const Bytes& delivered, const std::vector<SimFrame>& sent, size_t imageBytes,
               std::set<int>* zeroDatagrams) {
  for (const SimFrame& frame : sent) {
    if (frame.bytes.size() != delivered.size()) continue;
    bool match = true;
    bool any = false;
    for (size_t i = 0; i < delivered.size() && match; ++i) {
      if (delivered[i] == 0) continue;
      any = true;
      match = delivered[i] == frame.bytes[i];
    }
    if (!match || !any) continue;
    zeroDatagrams->clear();
    for (int d = 0; d < kDatagrams; ++d) {
      bool zero = true;
      const auto [begin, end] = DatagramRange(imageBytes, d);
      for (size_t i = begin; i < end && zero; ++i) zero = delivered[i] == 0;
      if (zero) zeroDatagrams->insert(d);
    }
    return static_cast<int>(frame.number);
  }
  return -1;
}

const SimFrame* FindSent(const std::vector<SimFrame>& sent, int number) {
  for (const SimFrame& frame : sent) {
    if (static_cast<int>(frame.number) == number) return &frame;
  }
  return nullptr;
}

// Sends the loss sequence one frame at a time: the camera's frame base + n is
// step n.
void SendLossSequence(SimCamera* sim, uint32_t base) {
  const auto& steps = LossSequence();
  for (size_t n = 0; n < steps.size(); ++n) {
    for (const int d : steps[n].dropped) sim->DropVideoPacket(base + static_cast<uint32_t>(n), d);
  }
  for (size_t n = 0; n < steps.size(); ++n) {
    sim->SendFrames(1);
    ASSERT_TRUE(sim->WaitForFramesSent(base + n + 1, kWaitMs)) << n;
  }
}

// (step, zero datagrams) of each frame delivered, in order.
using LossOutcomes = std::vector<std::pair<int, std::set<int>>>;

// Grab delivery, receiver mode 3: a complete frame is released at once, and
// so is a frame whose first and last datagrams arrived (single and burst
// loss), with its gaps; a frame missing its first or its last datagram is
// released when the next frame begins. Every released frame is converted and
// grabbed with 0: complete ones byte-exact, the others with exactly their
// lost datagrams' bytes zero, never a byte of another frame. A frame of which
// nothing arrived does not exist. Six rounds of the sequence (72 frames,
// several times the camera's frame pool of 16) all deliver the same: every
// frame goes back to the pool and the stream goes on.
TEST_F(EthernetCameraE2E, LossGrabDeliversWhatModeThreeReleases) {
  const auto& steps = LossSequence();
  LossOutcomes expected;
  for (size_t n = 0; n < steps.size(); ++n) {
    if (steps[n].dropped.size() < kDatagrams) expected.emplace_back(static_cast<int>(n), steps[n].dropped);
  }
  for (const int width : kLossWidths) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    const size_t imageBytes = static_cast<size_t>(width) * kLossHeight;
    SimCameraConfig config = Config(width, kLossHeight, 11);
    config.keepFrames = 64;
    auto sim = StartSim(config);
    ASSERT_NE(sim, nullptr);
    int result = -1;
    Camera camera = Open(width, kLossHeight, OUTPUT_RAW, kDeviceIp, nullptr, &result);
    ASSERT_EQ(result, 0);
    ASSERT_EQ(camera->EnableStream(true), 0);

    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      const uint32_t base = static_cast<uint32_t>(sim->FramesSent());
      SendLossSequence(sim.get(), base);
      const std::vector<SimFrame> sent = sim->SentFrames();
      LossOutcomes outcomes;
      for (size_t i = 0; i < expected.size(); ++i) {
        Bytes images;
        ASSERT_EQ(Grab(camera.get(), width, kLossHeight, OUTPUT_RAW, &images), 0) << "grab " << i;
        std::set<int> zeros;
        const int number = MatchFrame(images, sent, imageBytes, &zeros);
        ASSERT_GE(number, static_cast<int>(base)) << "grab " << i << " holds bytes of no single frame of the round";
        const int step = number - static_cast<int>(base);
        ASSERT_LT(step, static_cast<int>(steps.size())) << "grab " << i;
        const SimFrame* frame = FindSent(sent, number);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(images, WithLostDatagramsZero(frame->bytes, imageBytes, steps[static_cast<size_t>(step)].dropped))
            << "grab " << i << " of step " << step << " (" << steps[static_cast<size_t>(step)].what << ")";
        outcomes.emplace_back(step, zeros);
      }
      EXPECT_EQ(outcomes, expected);
      Bytes none;
      EXPECT_EQ(Grab(camera.get(), width, kLossHeight, OUTPUT_RAW, &none, 200), ERRCODE_EMPTY_DATA);
    }

    // The stream goes on.
    Bytes images, raw;
    ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), width, kLossHeight, OUTPUT_RAW, &images, &raw), 0);
    EXPECT_EQ(images, raw);
  }
}

// Push delivery, receiver mode 3: the callback gets every frame the jitter
// buffer releases to it: the complete frames, byte-exact, and those whose
// first and last datagrams arrived, with exactly their lost datagrams' bytes
// zero. Frames missing their first or last datagram are never handed to the
// callback; they go back to the frame pool when the next frame begins, so
// none is left waiting for a grab that push delivery never makes. Many lossy
// frames in a row neither exhaust the frame pool nor stop the stream.
TEST_F(EthernetCameraE2E, LossPushDeliversTheFramesReleasedToTheCallback) {
  const auto& steps = LossSequence();
  for (const int width : kLossWidths) {
    SCOPED_TRACE(testing::Message() << "width " << width);
    const size_t imageBytes = static_cast<size_t>(width) * kLossHeight;
    SimCameraConfig config = Config(width, kLossHeight, 13);
    config.keepFrames = 128;
    auto sim = StartSim(config);
    ASSERT_NE(sim, nullptr);
    Pushed pushed;  // outlives the camera, whose worker calls into it
    int result = -1;
    Camera camera = Open(width, kLossHeight, OUTPUT_RAW, kDeviceIp, nullptr, &result);
    ASSERT_EQ(result, 0);
    pushed.camera = camera.get();
    pushed.bytes = 2 * imageBytes;
    ASSERT_EQ(camera->RegisterEventCallback(true, &OnEvent, &pushed), 0);
    ASSERT_EQ(camera->EnableStream(true), 0);
    SendLossSequence(sim.get(), 0);

    LossOutcomes expected;
    for (size_t n = 0; n < steps.size(); ++n) {
      const std::set<int>& lost = steps[n].dropped;
      const bool firstAndLast = lost.count(0) == 0 && lost.count(kDatagrams - 1) == 0;
      if (firstAndLast) expected.emplace_back(static_cast<int>(n), lost);
    }
    ASSERT_TRUE(pushed.WaitFor(expected.size(), kWaitMs)) << pushed.Frames().size();
    // A further frame shows nothing else was on its way.
    sim->SendFrames(1);
    ASSERT_TRUE(pushed.WaitFor(expected.size() + 1, kWaitMs));
    expected.emplace_back(static_cast<int>(steps.size()), std::set<int>{});
    const std::vector<SimFrame> sent = sim->SentFrames();
    LossOutcomes delivered;
    for (const Bytes& frame : pushed.Frames()) {
      std::set<int> zeros;
      const int number = MatchFrame(frame, sent, imageBytes, &zeros);
      ASSERT_GE(number, 0) << "a pushed frame holds bytes of no single frame";
      const SimFrame* origin = FindSent(sent, number);
      ASSERT_NE(origin, nullptr);
      const std::set<int> lost = static_cast<size_t>(number) < steps.size() ? steps[static_cast<size_t>(number)].dropped
                                                                             : std::set<int>{};
      EXPECT_EQ(frame, WithLostDatagramsZero(origin->bytes, imageBytes, lost)) << "frame " << number;
      delivered.emplace_back(number, zeros);
    }
    EXPECT_EQ(delivered, expected);

    // Forty frames, every other one without its first datagram: more than the
    // frame pool holds. Every clean one still arrives. The camera counts a
    // frame as sent after its last datagram left, which may be after the
    // library delivered it: the count is read once it covers every frame.
    const size_t before = pushed.Frames().size();
    ASSERT_TRUE(sim->WaitForFramesSent(steps.size() + 1, kWaitMs));
    const uint32_t base = static_cast<uint32_t>(sim->FramesSent());
    for (uint32_t i = 0; i < 40; i += 2) sim->DropVideoPacket(base + i, 0);
    sim->SendFrames(40);
    ASSERT_TRUE(sim->WaitForFramesSent(base + 40, kWaitMs));
    EXPECT_TRUE(pushed.WaitFor(before + 20, kWaitMs)) << pushed.Frames().size() - before;
    sim->SendFrames(1);
    EXPECT_TRUE(pushed.WaitFor(before + 21, kWaitMs));
    const std::vector<SimFrame> all = sim->SentFrames();
    const std::vector<Bytes> got = pushed.Frames();
    EXPECT_EQ(got.size(), before + 21);
    for (size_t i = before; i < got.size(); ++i) {
      std::set<int> zeros;
      const int number = MatchFrame(got[i], all, imageBytes, &zeros);
      EXPECT_GE(number, static_cast<int>(base)) << i;
      EXPECT_TRUE(zeros.empty()) << i;
      if (number < static_cast<int>(base) + 40) {
        EXPECT_EQ((number - static_cast<int>(base)) % 2, 1) << "frame " << number << " lost its first datagram";
      }
    }
    // Switched to grabs: no frame of the push delivery is waiting there.
    EXPECT_EQ(camera->RegisterEventCallback(false, nullptr, nullptr), 0);
    Bytes none;
    EXPECT_EQ(Grab(camera.get(), width, kLossHeight, OUTPUT_RAW, &none, 200), ERRCODE_EMPTY_DATA);
    EXPECT_EQ(camera->EnableStream(false), 0);
    camera.reset();
    std::lock_guard<std::mutex> lock(pushed.mutex);
    EXPECT_EQ(pushed.released_failures, 0);
  }
}

// --- malformed control datagrams ---------------------------------------------------------

TEST_F(EthernetCameraE2E, MalformedControlDatagramsAreDroppedAndCommandsGoOn) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  auto sim = StartSim(Config(kWidth, kHeight, 17));
  ASSERT_NE(sim, nullptr);
  int result = -1;
  Camera camera = Open(kWidth, kHeight, OUTPUT_RAW, kDeviceIp, nullptr, &result);
  ASSERT_EQ(result, 0);

  auto reply = [](uint16_t id, size_t total) {
    Bytes d(total, 0x33);
    Kelvo::StoreBe16(d.data() + 2, id);
    Kelvo::StoreLe16(d.data() + total - 4, 64);
    return d;
  };
  Bytes echoed = {0xA5, 0xA5, 0xA5, 0xAA, 0x00, 0x00, 'B', 'S', 0x00, 0x04, 0x00, 0x12, 0, 0, 0, 0};
  echoed.insert(echoed.end(), Kelvo::sim::kFactoryDeviceId.begin(), Kelvo::sim::kFactoryDeviceId.end());
  echoed.insert(echoed.end(), {0x03, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 'B', 'E'});
  Bytes bigEndianKind = reply(5, 26);
  Kelvo::StoreBe16(bigEndianKind.data() + 22, 64);
  Bytes chunkShort = {0x41, 0x00, 0x00};

  struct Case {
    const char* what;
    Bytes datagram;
  };
  const std::vector<Case> cases = {
      {"one byte", {0x40}},
      {"three bytes", {0x40, 0x00, 0x05}},
      {"acknowledgement shorter than its header", reply(5, 20)},
      {"data reply shorter than its header", reply(4, 23)},
      {"notification shorter than its header", reply(1, 12)},
      {"message data shorter than its trailer", chunkShort},
      {"unknown kind", {0x00, 0x00, 0x00, 0x05, 0x99, 0x00, 0x00, 0x00}},
      {"kind in the wrong byte order", bigEndianKind},
      {"a command frame (wrong frame markers for a reply)", echoed},
      {"acknowledgement of another command", [&] {
         Bytes d = reply(5, 26);
         Kelvo::StoreBe16(d.data() + 18, 99);
         return d;
       }()},
      {"garbage", Bytes(2000, 0xFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim->SendControlDatagram(c.datagram);
    // The datagram reaches the library before the answer to this command.
    EXPECT_EQ(camera->EnableStream(false), 0);
  }
  // And the camera still streams.
  ASSERT_EQ(camera->EnableStream(true), 0);
  Bytes images, sent;
  ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), kWidth, kHeight, OUTPUT_RAW, &images, &sent), 0);
  EXPECT_EQ(images, sent);
}

// On the video channel worker, inside the callback: the region mode may be
// switched (nothing is stopped for it); resetting the regions, switching the
// callback off and opening the device again are refused with
// ERRCODE_DEVICE_BUSY and change nothing. Delivery goes on, also while a host
// thread resets the regions and the callback keeps switching the mode.
TEST_F(EthernetCameraE2E, CallbackMayNotStopItsSessionAndDeliveryGoesOn) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  auto sim = StartSim(Config(kWidth, kHeight, 23));
  ASSERT_NE(sim, nullptr);
  CallingHost host;  // outlives the camera, whose worker calls into it
  Camera camera;
  ASSERT_NO_FATAL_FAILURE(OpenForHost(&host, kWidth, kHeight, &camera));

  sim->SendFrames(1);
  ASSERT_TRUE(host.WaitForFrames(1));
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_EQ(host.firstFrameResults,
              (std::vector<int>{0, ERRCODE_DEVICE_BUSY, ERRCODE_DEVICE_BUSY, ERRCODE_DEVICE_BUSY}));
  }
  sim->SendFrames(3);
  EXPECT_TRUE(host.WaitForFrames(4)) << "delivery ended";

  {
    std::lock_guard<std::mutex> lock(host.mutex);
    host.toggleRoiMode = true;
  }
  std::atomic<bool> streaming{true};
  std::thread frames([&] {
    for (int i = 0; i < 200 && streaming.load(); ++i) {
      sim->SendFrames(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto resets = std::async(std::launch::async, [&] {
    int r = 0;
    for (int i = 0; i < 10 && r == 0; ++i) r = camera->ResetValidROI(0, 0, 0, 0, kWidth, kHeight);
    return r;
  });
  EXPECT_EQ(ReturnsOrDie(resets, "ResetValidROI while the callback switches the region mode"), 0);
  streaming = false;
  frames.join();
  int before = 0;
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    before = host.frames;
  }
  const uint64_t sent = sim->FramesSent();
  sim->SendFrames(2);
  ASSERT_TRUE(sim->WaitForFramesSent(sent + 2, kWaitMs));
  EXPECT_TRUE(host.WaitForFrames(before + 1)) << "delivery ended";
}

// Opening the device again closes its session; the EVENT_STOPPED that raises
// reaches the callback outside the command mutex, so a command issued there
// returns (it finds no session) instead of waiting for ever on the thread that
// holds the mutex. The device works afterwards.
TEST_F(EthernetCameraE2E, InitDeviceAgainWhileTheCallbackCommandsOnStopped) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  auto sim = StartSim(Config(kWidth, kHeight, 29));
  ASSERT_NE(sim, nullptr);
  CallingHost host;  // outlives the camera, whose worker calls into it
  Camera camera;
  ASSERT_NO_FATAL_FAILURE(OpenForHost(&host, kWidth, kHeight, &camera));

  auto init = std::async(std::launch::async,
                         [&] { return camera->InitDevice(kWidth, kHeight, OUTPUT_RAW, 0, kDeviceIp); });
  EXPECT_EQ(ReturnsOrDie(init, "InitDevice"), 0);
  {
    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_TRUE(host.stopped);
    EXPECT_EQ(host.commandOnStopped, ERRCODE_NOT_INITIALIZED);
  }
  // The callback stays registered across the new open: switched off, the
  // frames go to grabs.
  ASSERT_EQ(camera->RegisterEventCallback(false, nullptr, nullptr), 0);
  ASSERT_EQ(camera->EnableStream(true), 0);
  Bytes images, sent;
  ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), kWidth, kHeight, OUTPUT_RAW, &images, &sent), 0);
  EXPECT_EQ(images, sent);
}

// Push delivery lasts from RegisterEventCallback(true) to
// RegisterEventCallback(false): opening the camera again while it streams to
// the callback keeps it, and the frames of the next stream reach the
// callback.
TEST_F(EthernetCameraE2E, InitDeviceAgainKeepsPushDelivery) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  auto sim = StartSim(Config(kWidth, kHeight, 31));
  ASSERT_NE(sim, nullptr);
  Pushed pushed;  // outlives the camera, whose worker calls into it
  Camera camera = OpenPushing(kWidth, kHeight, OUTPUT_RAW, &pushed);
  ASSERT_TRUE(camera);
  ASSERT_EQ(camera->EnableStream(true), 0);
  sim->SendFrames(2);
  ASSERT_TRUE(pushed.WaitFor(2, kWaitMs));

  ASSERT_EQ(camera->InitDevice(kWidth, kHeight, OUTPUT_RAW, 0, kDeviceIp), 0);
  ASSERT_EQ(camera->EnableStream(true), 0);
  sim->SendFrames(3);
  ASSERT_TRUE(pushed.WaitFor(5, kWaitMs)) << "no frame reached the callback after InitDevice";
  const std::vector<SimFrame> sent = sim->SentFrames();
  const std::vector<Bytes> got = pushed.Frames();
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 2; i < 5; ++i) EXPECT_EQ(got[i], sent[i].bytes) << i;
  EXPECT_EQ(camera->EnableStream(false), 0);
  EXPECT_EQ(camera->RegisterEventCallback(false, nullptr, nullptr), 0);
  camera.reset();
  std::lock_guard<std::mutex> lock(pushed.mutex);
  EXPECT_EQ(pushed.released_failures, 0);
}

// --- two cameras ---------------------------------------------------------------------------------

// Counts the events other than frames a camera's callback gets.
struct ControlEvents {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, int> counts;

  bool WaitFor(KelvoEvent_t event) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return counts[event] > 0; });
  }
  int Count(KelvoEvent_t event) {
    std::lock_guard<std::mutex> lock(mutex);
    return counts[event];
  }
  // Runs on: the capture session's event thread for the control events (the
  // video channel's worker for frames, which are not counted).
  static void Callback(KelvoEvent_t event, bool, void*, int64_t, uint64_t, void* user) {
    auto* self = static_cast<ControlEvents*>(user);
    if (event == EVENT_FRAME) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      ++self->counts[event];
    }
    self->changed.notify_all();
  }
};

// A camera given an id of its own still sends its datagrams without a key,
// as every stereo camera does: the library frames its commands with that id
// and hears the camera's unkeyed answers, the stop's at InitDevice among
// them. The socket servers route the stereo cameras' datagrams unkeyed, so a
// second stereo camera in the process, whatever its id, cannot be told apart
// from the first: its InitDevice is refused with ERRCODE_CHANNEL_EXISTS
// instead of leaving it deaf, and the first camera goes on.
TEST_F(EthernetCameraE2E, CameraWithItsOwnIdIsHeardUnkeyed) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 32;
  const std::array<uint8_t, 8> id = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
  // Regions smaller than the image, and frames of their size: such a frame
  // can only be delivered when the information reply was heard.
  SimCameraConfig config = Config(kWidth - 16, kHeight - 8, 100);
  config.deviceId = id;
  config.keyedDatagrams = false;
  auto sim = StartSim(config);
  ASSERT_NE(sim, nullptr);
  sim->SetData(172, 0, RegionBlock(8, 4, 8, 4, kWidth - 16, kHeight - 8));

  Camera camera(CreateKelvoApi(KELVOAPI_ETHERNET));
  ASSERT_TRUE(camera);
  ASSERT_EQ(camera->ConfigDeviceID(id.data()), 0);
  ASSERT_EQ(camera->InitDevice(kWidth, kHeight, OUTPUT_RAW, 0, kDeviceIp), 0);
  EXPECT_EQ(sim->IgnoredDatagrams(), 0u) << "a command went out without the camera's id";
  // The stop's acknowledgement was heard: the information request followed
  // at once, not after the acknowledgement wait of 1000 ms had run out.
  const std::vector<Kelvo::sim::SimCommand> commands = sim->Commands();
  ASSERT_GE(commands.size(), 2u);
  ASSERT_EQ(commands[0].code, 17);
  ASSERT_EQ(commands[1].code, 172);
  EXPECT_LT(commands[1].timeMs - commands[0].timeMs, 1000);

  ASSERT_EQ(camera->SetImageRoiMode(true), 0);
  ASSERT_EQ(camera->EnableStream(true), 0);
  for (int round = 0; round < 3; ++round) {
    Bytes images, sent;
    ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), kWidth - 16, kHeight - 8, OUTPUT_RAW, &images, &sent), 0);
    EXPECT_EQ(images, sent) << round;
  }
  // Unkeyed messages reach the callback too.
  ControlEvents events;
  ASSERT_EQ(camera->RegisterEventCallback(true, &ControlEvents::Callback, &events), 0);
  sim->SendTriggerStart();
  EXPECT_TRUE(events.WaitFor(EVENT_TRIGGER_START));
  ASSERT_EQ(camera->RegisterEventCallback(false, nullptr, nullptr), 0);

  // A second stereo camera in the process.
  for (const bool ownId : {true, false}) {
    SCOPED_TRACE(ownId ? "own id" : "factory id");
    Camera second(CreateKelvoApi(KELVOAPI_ETHERNET));
    ASSERT_TRUE(second);
    const std::array<uint8_t, 8> otherId = {0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07};
    if (ownId) {
      ASSERT_EQ(second->ConfigDeviceID(otherId.data()), 0);
    }
    EXPECT_EQ(second->InitDevice(kWidth, kHeight, OUTPUT_RAW, 0, "10.77.0.3"), ERRCODE_CHANNEL_EXISTS);
  }
  Bytes images, sent;
  ASSERT_EQ(RequestAndGrab(sim.get(), camera.get(), kWidth - 16, kHeight - 8, OUTPUT_RAW, &images, &sent), 0);
  EXPECT_EQ(images, sent);
  EXPECT_EQ(camera->EnableStream(false), 0);
  EXPECT_FALSE(sim->IsCapturing());
}

// SnapImage asks the camera for one frame by software (command 31) and
// converts the frame it sends in answer, whether the stream runs or not.
TEST_F(EthernetCameraE2E, SnapImageTriggersOneFrameAndConvertsIt) {
  constexpr int kWidth = 64, kHeight = 32;
  auto sim = StartSim(Config(kWidth, kHeight, 31));
  ASSERT_NE(sim, nullptr);
  int opened = -1;
  Camera camera = Open(kWidth, kHeight, OUTPUT_GRAY, kDeviceIp, nullptr, &opened);
  ASSERT_EQ(opened, 0);
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming" : "stream off");
    ASSERT_EQ(camera->EnableStream(streaming), 0);
    const size_t triggers = sim->CommandCount(31);
    const uint64_t before = sim->FramesSent();
    Bytes images;
    ASSERT_EQ(Take(camera.get(), true, kWidth, kHeight, OUTPUT_GRAY, &images), 0);
    EXPECT_EQ(sim->CommandCount(31), triggers + 1);
    // The frame may be delivered before the camera's last send call returns.
    ASSERT_TRUE(sim->WaitForFramesSent(before + 1, kWaitMs));
    EXPECT_EQ(sim->FramesSent(), before + 1);  // the camera sent only the frame it was asked for
    EXPECT_EQ(images, Reference(sim->SentFrames().back().bytes, kWidth, kHeight, OUTPUT_GRAY));
  }
}

// Time-stamp mode 2: the camera ends every datagram, control and video, with
// an 8-byte trailer. Set before InitDevice, the mode applies to the opening
// exchange already (the information block's regions are taken), and frames
// arrive whole with the camera's time stamps.
TEST_F(EthernetCameraE2E, TimeStampModeTwoReadsEightByteTrailersOnBothChannels) {
  constexpr int kWidth = 64;
  constexpr int kHeight = 48;
  constexpr int kRegionWidth = 48;
  constexpr int kRegionHeight = 40;  // 1920 bytes an image: two datagrams, each with its trailer
  SimCameraConfig config = Config(kRegionWidth, kRegionHeight, 2);
  config.trailerType = 2;
  auto sim = StartSim(config);
  ASSERT_NE(sim, nullptr);
  sim->SetData(172, 0, RegionBlock(8, 4, 8, 4, kRegionWidth, kRegionHeight));
  Camera camera(CreateKelvoApi(KELVOAPI_ETHERNET));
  ASSERT_TRUE(camera);
  ASSERT_EQ(camera->SetTimeStampMode(true), 0);
  ASSERT_EQ(camera->InitDevice(kWidth, kHeight, OUTPUT_RAW, 0, kDeviceIp), 0);

  // A data reply: its payload ends where the 8-byte trailer begins.
  const Bytes item = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  sim->SetData(80, 0, item);
  Bytes got(item.size(), 0xEE);
  ASSERT_EQ(camera->ReadCamera(40, reinterpret_cast<char*>(got.data()), static_cast<int>(got.size())), 0);
  EXPECT_EQ(got, item);

  ASSERT_EQ(camera->SetImageRoiMode(true), 0);
  ASSERT_EQ(camera->EnableStream(true), 0);
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = sim->FramesSent();
    sim->SendFrames(1);
    ASSERT_TRUE(sim->WaitForFramesSent(before + 1, kWaitMs));
    Bytes images;
    int timestamp = -1;
    ASSERT_EQ(Take(camera.get(), false, kRegionWidth, kRegionHeight, OUTPUT_RAW, &images, &timestamp), 0) << i;
    const SimFrame sent = sim->SentFrames().back();
    EXPECT_EQ(images, sent.bytes) << i;
    EXPECT_EQ(timestamp, static_cast<int>(sent.timeStamp)) << i;
  }
  EXPECT_EQ(camera->EnableStream(false), 0);
}

}  // namespace
