// The example host program as a user runs it: its argument handling, and its
// stream against the simulated camera (in a network namespace of its own at
// 10.77.0.2, joined to this process's private namespace by a veth pair),
// stopped by the frame count, by a frame timeout and by SIGINT / SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_laser.h"
#include "tests/support/netns.h"

extern char** environ;

namespace {

using Kelvo::sim::SimCamera;
using Kelvo::sim::SimCameraConfig;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kStartCapture = 18;
constexpr uint16_t kStopCapture = 17;
constexpr int kWidth = 64;
constexpr int kHeight = 32;

// A folder of its own per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "stream_camera_test.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The example program run as a child process with its output collected,
// behind the launcher's words when there are any. Every wait is bounded; a
// child still running at the end is killed.
class Example {
 public:
  Example(const std::vector<std::string>& args, const std::filesystem::path& cwd,
          const std::vector<std::string>& launcher = {}) {
    std::vector<std::string> argv_text = launcher;
    argv_text.push_back(KELVO_STREAM_CAMERA_PATH);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());  // its log file goes there
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }

  ~Example() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
    if (err_fd_ >= 0) close(err_fd_);
  }

  bool started() const { return pid_ > 0; }

  // Reads output until stdout holds `text`; false at the timeout or at the
  // end of the output.
  bool WaitForOutput(const std::string& text, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.find(text) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Reads all output and waits for the exit; the exit status (or 128 + the
  // signal that ended it), or -1 when it is still running at the timeout.
  int Finish(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (ReadSome(deadline)) {
    }
    while (!exited_ && Clock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      poll(nullptr, 0, 10);
    }
    return exited_ ? status_ : -1;
  }

  void Signal(int signal_number) { kill(pid_, signal_number); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // One poll on both pipes; false when both ended or the deadline passed.
  bool ReadSome(Clock::time_point deadline) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (poll(fds, 2, static_cast<int>(left)) <= 0) return Clock::now() < deadline;
    char buffer[4096];
    int* fd_of[2] = {&out_fd_, &err_fd_};
    std::string* text_of[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(*fd_of[i], buffer, sizeof(buffer));
      if (n > 0) {
        text_of[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(*fd_of[i]);
        *fd_of[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

// --- arguments --------------------------------------------------------------------

TEST(StreamCameraArguments, HelpListsTheOptionsWithTheirDefaults) {
  TempDir dir;
  Example example({"--help"}, dir.path());
  ASSERT_TRUE(example.started());
  EXPECT_EQ(example.Finish(10000), 0) << example.err();
  for (const char* text : {"--addr IP", "--local IP", "--width W", "(default 1280)", "--height H", "(default 720)",
                           "--frames N", "(default 100)", "--format F", "(default bgr)", "--mode M",
                           "(default grab)", "--timeout-ms MS", "(default 5000)", "--out DIR", "(default .)",
                           "--search", "laser devices only", "usb (the USB stereo camera)",
                           "usb-laser (the\n                    USB laser device)", "first frame to the last"}) {
    EXPECT_NE(example.out().find(text), std::string::npos) << "missing '" << text << "' in:\n" << example.out();
  }
}

TEST(StreamCameraArguments, BadArgumentIsNamedAndNothingIsOpened) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> named;  // all must appear in the error
  };
  const Case cases[] = {
      {{"--frames", "abc"}, {"--frames", "'abc'"}},
      {{"--frames", "0"}, {"--frames", "'0'"}},
      {{"--width", "12x"}, {"--width", "'12x'"}},
      {{"--height", "-3"}, {"--height", "'-3'"}},
      {{"--timeout-ms", "99999999999"}, {"--timeout-ms", "'99999999999'"}},
      {{"--format", "rgb"}, {"--format", "'rgb'", "gray, raw or bgr"}},
      {{"--mode", "push"}, {"--mode", "'push'", "grab or callback"}},
      {{"--addr", "10.77.0.2", "--width"}, {"--width", "needs a value"}},
      {{"--frames", "5", "--colour", "red"}, {"unknown option '--colour'"}},
      {{"10.77.0.2"}, {"unknown option '10.77.0.2'"}},
      {{"--device", "usb3"}, {"--device", "'usb3'", "stereo, laser, usb or usb-laser"}},
      {{"--device", "usb", "--addr", "10.77.0.2"}, {"--addr is for the Ethernet kinds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    Example example(c.args, dir.path());
    ASSERT_TRUE(example.started());
    EXPECT_EQ(example.Finish(10000), 2);
    for (const std::string& text : c.named) EXPECT_NE(example.err().find(text), std::string::npos) << example.err();
    // Refused before the library was asked for a device.
    EXPECT_EQ(example.out().find("library version"), std::string::npos) << example.out();
  }
}

// --- streaming against the simulated camera ---------------------------------------------

class StreamCameraRun : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    ns_ = kelvo_test::NetNamespace::Create();
    ASSERT_NE(ns_, nullptr);
    ASSERT_TRUE(kelvo_test::CreateVethPair("kvh0", "10.77.0.1/24", "kvd0", "10.77.0.2/24", ns_.get()));
    ASSERT_FALSE(dir_.path().empty());
  }

  // A camera listening on every address of its namespace (so that broadcasts
  // reach it), sending `fps` frames per second while capturing (0: only the
  // frames SendFrames asks for), images of width x height.
  void StartCamera(double fps, int width = kWidth, int height = kHeight) {
    SimCameraConfig config;
    config.hostIp = "10.77.0.1";
    config.width = width;
    config.height = height;
    config.framesPerSecond = fps;
    config.packetGapUs = 30;
    camera_ = ns_->Run([&] { return SimCamera::Create(config); });
    ASSERT_NE(camera_, nullptr);
  }

  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> args = {"--width", std::to_string(kWidth), "--height", std::to_string(kHeight),
                                     "--out", (dir_.path() / "made" / "here").string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Whether the last start-capture command the camera received was followed
  // by a stop-capture command.
  bool StoppedAfterLastStart() const {
    const auto commands = camera_->Commands();
    int last_start = -1;
    int last_stop = -1;
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].code == kStartCapture) last_start = static_cast<int>(i);
      if (commands[i].code == kStopCapture) last_stop = static_cast<int>(i);
    }
    return last_start >= 0 && last_stop > last_start;
  }

  bool WroteImages() const {
    return std::filesystem::is_regular_file(dir_.path() / "made" / "here" / "left.png") &&
           std::filesystem::is_regular_file(dir_.path() / "made" / "here" / "right.png");
  }

  // The number after "frames received: " in the summary, or -1.
  static int FramesReceived(const std::string& out) {
    const std::string key = "frames received: ";
    const size_t at = out.find(key);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size());
  }

  TempDir dir_;
  std::unique_ptr<kelvo_test::NetNamespace> ns_;
  std::unique_ptr<SimCamera> camera_;
};

TEST_F(StreamCameraRun, SignalStopsTheStreamAndPrintsTheSummarySoFar) {
  struct Case {
    const char* mode;
    int signal_number;
    const char* reason;
  };
  const Case cases[] = {{"grab", SIGINT, "stopped: interrupted by SIGINT"},
                        {"callback", SIGTERM, "stopped: interrupted by SIGTERM"}};
  StartCamera(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::filesystem::remove_all(dir_.path() / "made");
    Example example(Args({"--addr", "10.77.0.2", "--mode", c.mode, "--frames", "1000000"}), dir_.path());
    ASSERT_TRUE(example.started());
    ASSERT_TRUE(example.WaitForOutput("streaming", 20000)) << example.out() << example.err();
    // A few frames on their way before the signal.
    const uint64_t sent = camera_->FramesSent();
    ASSERT_TRUE(camera_->WaitForFramesSent(sent + 5, 10000));
    ASSERT_TRUE(camera_->IsCapturing());
    example.Signal(c.signal_number);
    EXPECT_EQ(example.Finish(20000), 128 + c.signal_number) << example.out() << example.err();

    EXPECT_NE(example.out().find(c.reason), std::string::npos) << example.out();
    EXPECT_GT(FramesReceived(example.out()), 0) << example.out();
    EXPECT_NE(example.out().find("frames per second: "), std::string::npos) << example.out();
    EXPECT_TRUE(StoppedAfterLastStart());
    EXPECT_FALSE(camera_->IsCapturing());
    EXPECT_TRUE(WroteImages());
  }
}

TEST_F(StreamCameraRun, CallbackModeSaysWhyItStopped) {
  struct Case {
    double fps;
    std::vector<std::string> args;
    int exit_status;
    const char* reason;
  };
  const Case cases[] = {
      {30, {"--addr", "10.77.0.2", "--frames", "3"}, 0, "stopped: 3 frames received"},
      {0, {"--addr", "10.77.0.2", "--frames", "3", "--timeout-ms", "300"}, 1, "stopped: no frame for 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    StartCamera(c.fps);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--mode", "callback"});
    Example example(Args(args), dir_.path());
    ASSERT_TRUE(example.started());
    EXPECT_EQ(example.Finish(30000), c.exit_status) << example.out() << example.err();
    EXPECT_NE(example.out().find(c.reason), std::string::npos) << example.out();
    EXPECT_TRUE(StoppedAfterLastStart());
    camera_.reset();
  }
}

TEST_F(StreamCameraRun, WithoutAddressSaysItBroadcastsAndFindsTheCamera) {
  StartCamera(30);
  Example example(Args({"--frames", "3"}), dir_.path());
  ASSERT_TRUE(example.started());
  EXPECT_EQ(example.Finish(30000), 0) << example.out() << example.err();
  EXPECT_NE(example.out().find("no --addr: commands go out by broadcast"), std::string::npos) << example.out();
  EXPECT_NE(example.out().find("stopped: 3 frames received"), std::string::npos) << example.out();
  EXPECT_EQ(FramesReceived(example.out()), 3);
  EXPECT_TRUE(WroteImages());
}

// The size the camera reports is printed beside the size asked for, and a
// difference is said plainly.
TEST_F(StreamCameraRun, TellsTheImageSizeTheCameraReports) {
  struct Case {
    int camera_width, camera_height;
    const char* reported;
    bool warned;
  };
  const Case cases[] = {
      {kWidth, kHeight, "image size: 64x32 asked for, the device reports 64x32\n", false},
      {32, 16, "image size: 64x32 asked for, the device reports 32x16\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    StartCamera(30, c.camera_width, c.camera_height);
    Example example(Args({"--addr", "10.77.0.2", "--frames", "2"}), dir_.path());
    ASSERT_TRUE(example.started());
    EXPECT_EQ(example.Finish(30000), 0) << example.out() << example.err();
    EXPECT_NE(example.out().find(c.reported), std::string::npos) << example.out();
    const bool warned =
        example.out().find("WARNING: the device sends 32x16 images, not the 64x32 asked for") != std::string::npos &&
        example.out().find("run again with --width 32 --height 16") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << example.out();
    camera_.reset();
  }
}

// Frames per second count from the first frame to the last: three frames
// sent at once and then nothing give a high rate, however long the program
// then waits for a fourth.
TEST_F(StreamCameraRun, FramesPerSecondLeaveOutTheWaitAfterTheLastFrame) {
  StartCamera(0);
  Example example(Args({"--addr", "10.77.0.2", "--frames", "4", "--timeout-ms", "1500"}), dir_.path());
  ASSERT_TRUE(example.started());
  ASSERT_TRUE(example.WaitForOutput("streaming", 20000)) << example.out() << example.err();
  camera_->SendFrames(3);
  EXPECT_EQ(example.Finish(30000), 1) << example.out() << example.err();
  ASSERT_EQ(FramesReceived(example.out()), 3) << example.out();
  const std::string key = "frames per second: ";
  const size_t at = example.out().find(key);
  ASSERT_NE(at, std::string::npos) << example.out();
  // With the 1.5 s wait counted it would be at most 2.
  EXPECT_GT(std::atof(example.out().c_str() + at + key.size()), 4.0) << example.out();
}

// --- the USB kinds against an emulated device ---------------------------------------------

// The demo's way: the emulation program runs the example beside an emulated
// USB stereo camera or USB laser device (the real libusb path). The test
// launcher loads the preload library with the sanitizers' settings for it.
TEST(StreamCameraUsb, StreamsFromTheEmulatedDeviceAndWritesTheImages) {
  struct Case {
    std::vector<std::string> sim_args;
    std::vector<std::string> args;
    const char* size_line;
    bool laser;
  };
  const Case cases[] = {
      {{"--width", "64", "--height", "32"},
       {"--device", "usb"},
       "image size: 64x32 asked for; this kind of device does not report its own\n",
       false},
      {{"--laser", "--width", "64", "--height", "32"},
       {"--device", "usb-laser", "--format", "gray"},
       "image size: 64x32 asked for, the device reports 64x32\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    TempDir dir;
    std::vector<std::string> launcher = {KELVO_USBFS_LAUNCHER, KELVO_SIM_USB_PATH};
    launcher.insert(launcher.end(), c.sim_args.begin(), c.sim_args.end());
    launcher.push_back("--");
    std::vector<std::string> args = {"--width", "64", "--height", "32", "--frames", "5", "--out", "usb"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Example example(args, dir.path(), launcher);
    ASSERT_TRUE(example.started());
    EXPECT_EQ(example.Finish(60000), 0) << example.out() << example.err();
    EXPECT_NE(example.out().find(c.size_line), std::string::npos) << example.out();
    EXPECT_NE(example.out().find("stopped: 5 frames received"), std::string::npos) << example.out();
    EXPECT_EQ(example.out().find("no --addr"), std::string::npos) << example.out();
    for (const char* file : {"left.png", "right.png"})
      EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "usb" / file)) << file;
    EXPECT_EQ(std::filesystem::is_regular_file(dir.path() / "usb" / "laser.txt"), c.laser);
  }
}

// --- listing the laser devices ------------------------------------------------------------

// Two laser devices, each in a namespace of its own on a subnet of its own
// (10.77.1.0/24 through adapter kvs1, 10.77.2.0/24 through kvs2).
class StreamCameraSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_PRIVATE_NETWORK();
    for (int n = 1; n <= 2; ++n) {
      auto ns = kelvo_test::NetNamespace::Create();
      ASSERT_NE(ns, nullptr);
      const std::string subnet = "10.77." + std::to_string(n) + ".";
      ASSERT_TRUE(kelvo_test::CreateVethPair("kvs" + std::to_string(n), subnet + "1/24", "kds" + std::to_string(n),
                                             subnet + "2/24", ns.get()));
      Kelvo::sim::SimLaserConfig config;
      config.deviceId = {0xD0, static_cast<uint8_t>(n), 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};
      auto device = ns->Run([&] { return Kelvo::sim::SimLaser::Create(config); });
      ASSERT_NE(device, nullptr);
      namespaces_.push_back(std::move(ns));
      devices_.push_back(std::move(device));
    }
  }

  // The line that names the device with id d0 <n> d2 ..., and the line after it.
  static std::pair<std::string, std::string> DeviceLines(const std::string& out, int n) {
    const std::string id = "info8_0 d00" + std::to_string(n) + "d2d3d4d5d6d7";
    const size_t at = out.find(id);
    if (at == std::string::npos) return {};
    const size_t start = out.rfind('\n', at) + 1;
    const size_t end = out.find('\n', at);
    const size_t next = end == std::string::npos ? end : out.find('\n', end + 1);
    if (end == std::string::npos || next == std::string::npos) return {};
    return {out.substr(start, end - start), out.substr(end + 1, next - end - 1)};
  }

  TempDir dir_;
  std::vector<std::unique_ptr<kelvo_test::NetNamespace>> namespaces_;
  std::vector<std::unique_ptr<Kelvo::sim::SimLaser>> devices_;
};

TEST_F(StreamCameraSearch, ListsEveryDeviceWithTheAdapterItWasFoundThrough) {
  Example example({"--search"}, dir_.path());
  ASSERT_TRUE(example.started());
  EXPECT_EQ(example.Finish(20000), 0) << example.out() << example.err();
  EXPECT_NE(example.out().find("found 2 devices"), std::string::npos) << example.out();
  for (int n = 1; n <= 2; ++n) {
    const auto [record, adapter] = DeviceLines(example.out(), n);
    ASSERT_FALSE(record.empty()) << example.out();
    EXPECT_EQ(record.substr(record.find(':')),
              ": info8_0 d00" + std::to_string(n) +
                  "d2d3d4d5d6d7 info8_1 0000000000000000 info4_0 00000000 info4_1 00000000 info6_0 000000000000 "
                  "info6_1 000000000000 info8_2 0000000000000000");
    EXPECT_NE(adapter.find("found through adapter 10.77." + std::to_string(n) + ".1 (kvs" + std::to_string(n)),
              std::string::npos)
        << adapter;
  }
  // Listing opens nothing and streams nothing.
  for (const auto& device : devices_) EXPECT_FALSE(device->IsCapturing());
}

TEST_F(StreamCameraSearch, WithALocalAddressOnlyThatAdapterIsSearched) {
  Example example({"--search", "--local", "10.77.2.1"}, dir_.path());
  ASSERT_TRUE(example.started());
  EXPECT_EQ(example.Finish(20000), 0) << example.out() << example.err();
  EXPECT_NE(example.out().find("found 1 device\n"), std::string::npos) << example.out();
  EXPECT_TRUE(DeviceLines(example.out(), 1).first.empty()) << example.out();
  EXPECT_NE(DeviceLines(example.out(), 2).second.find("10.77.2.1 (kvs2"), std::string::npos) << example.out();
}

}  // namespace
