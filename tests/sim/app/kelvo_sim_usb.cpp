// kelvo_sim_usb: runs a command beside an emulated USB device: the USB stereo
// camera (default) or, with --laser, the USB laser device, on the real libusb
// path. The umockdev preload library (loaded into this program and, through
// the environment, into the command) shows the command a /sys and /dev that
// hold only this device (bus 201, vendor 0x04B4, product 0x00F1); every usbfs
// call the command's libusb makes on its node is answered here. No USB
// hardware and no root are needed.
//
//   kelvo_sim_usb [--laser] [--width N] [--height N] [--sensor C|M] -- command [args...]
//
// The device streams as fast as the command reads (no pacing), frames of
// numbered bytes. Prints one "emulating" line at start and one "done" line
// when the command has ended; exits with the command's status (2 for bad
// options, 1 when the emulation cannot be set up). The command runs in a
// process group of its own: each SIGINT (Ctrl-C) or SIGTERM this program gets
// is passed on to it once, whether it came to this program alone or to its
// whole group, and the emulation stays until the command has ended.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/app/app_options.h"
#include "tests/sim/usb/sim_usb_camera.h"
#include "tests/sim/usbfs/usb_testbed.h"

extern char** environ;

namespace {

using kelvo_sim_app::ParseLong;

constexpr const char* kPreload = "libumockdev-preload.so.0";

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_early_signal = 0;  // one that came before the command ran

void PassOn(int signal_number) {
  if (g_child > 0)
    kill(g_child, signal_number);
  else
    g_early_signal = signal_number;
}

void Usage() {
  std::fprintf(stderr,
               "usage: kelvo_sim_usb [--laser] [--width N] [--height N] [--sensor C|M] -- command [args...]\n"
               "  --laser          the USB laser device (default: the USB stereo camera)\n"
               "  --width/--height region size of each image in pixels (default 640 x 480)\n"
               "  --sensor C|M     stereo camera: colour or gray sensor (default C)\n");
}

// Without the preload library this program starts itself again with it.
void EnsurePreload(char** argv) {
  if (kelvo_test::UsbTestbed::InMockEnvironment()) return;
  const char* old = std::getenv("LD_PRELOAD");
  const std::string preload = old != nullptr && *old != '\0' ? std::string(kPreload) + ":" + old : kPreload;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  execv("/proc/self/exe", argv);
  std::fprintf(stderr, "kelvo_sim_usb: cannot restart with %s: %s\n", kPreload, std::strerror(errno));
  std::exit(1);
}

// Runs the command in a process group of its own with SIGINT and SIGTERM at
// their defaults; its exit status, or 128 + the signal that ended it.
int RunCommand(char** command) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, command[0], nullptr, &attributes, command, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    std::fprintf(stderr, "kelvo_sim_usb: cannot run %s: %s\n", command[0], std::strerror(spawned));
    return 127;
  }
  g_child = pid;
  if (g_early_signal != 0) kill(pid, g_early_signal);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  g_child = 0;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  kelvo_test::SimUsbCameraConfig config;
  config.width = 640;
  config.height = 480;
  int first_command = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long value = 0;
    if (arg == "--") {
      first_command = i + 1;
      break;
    } else if (arg == "--laser") {
      config.laser = true;
    } else if ((arg == "--width" || arg == "--height") && i + 1 < argc && ParseLong(argv[i + 1], 1, 16384, &value)) {
      (arg == "--width" ? config.width : config.height) = static_cast<int>(value);
      ++i;
    } else if (arg == "--sensor" && i + 1 < argc && (std::strcmp(argv[i + 1], "C") == 0 ||
                                                     std::strcmp(argv[i + 1], "M") == 0)) {
      config.sensorType = argv[++i][0];
    } else {
      Usage();
      return 2;
    }
  }
  if (first_command < 0 || first_command >= argc) {
    Usage();
    return 2;
  }
  EnsurePreload(argv);

  struct sigaction pass_on {};
  pass_on.sa_handler = PassOn;
  sigemptyset(&pass_on.sa_mask);
  sigaction(SIGINT, &pass_on, nullptr);
  sigaction(SIGTERM, &pass_on, nullptr);

  int status = 1;
  uint32_t frames = 0;
  try {
    kelvo_test::UsbTestbed testbed;  // first made, last destroyed
    const std::shared_ptr<kelvo_test::SimUsbDevice> device = testbed.Add();
    kelvo_test::SimUsbCamera camera(device, config);
    std::printf("emulating the USB %s (04b4:00f1, bus 201), %dx%d per image\n",
                config.laser ? "laser device" : "stereo camera", config.width, config.height);
    std::fflush(stdout);
    status = RunCommand(argv + first_command);
    frames = camera.FramesSent();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_sim_usb: cannot emulate the device: %s\n", e.what());
    return 1;
  }
  std::printf("done frames=%u\n", frames);
  return status;
}
