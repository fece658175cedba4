// kelvo_sim_laser: runs a simulated Ethernet laser device until SIGINT,
// SIGTERM or --seconds, optionally losing video datagrams on purpose. Meant to
// run inside a network namespace of its own while a host program streams from
// it, searches for it (it answers discovery requests that reach its address,
// broadcasts included, with --bind 0.0.0.0) or writes and reads its flash
// pages (a 4 MiB flash, 0xFF at start, kept while it runs).
//
//   kelvo_sim_laser [--bind IP] [--host IP] [--width N] [--height N] [--fps F]
//                   [--variant 5|6|7] [--debug 0|1] [--loss PERCENT] [--seed N]
//                   [--seconds N] [--verbose]
//
// Prints one "listening" line at start, one "command" line per command with
// --verbose, and one "done" summary line at the end. Exit code 0 after a
// clean run, 1 when the sockets cannot be opened, 2 for bad options.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/app/app_options.h"
#include "tests/sim/sim_laser.h"
#include "utility/byte_order.h"

namespace {

using kelvo_sim_app::ParseDouble;
using kelvo_sim_app::ParseLong;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage() {
  std::fprintf(stderr,
               "usage: kelvo_sim_laser [--bind IP] [--host IP] [--width N] [--height N] [--fps F]\n"
               "                       [--variant 5|6|7] [--debug 0|1] [--loss PERCENT] [--seed N]\n"
               "                       [--line-rate B] [--distinct N] [--seconds N] [--verbose]\n"
               "  --bind IP        local address of the device's sockets (default 0.0.0.0)\n"
               "  --host IP        where video goes (default: the sender of the last command)\n"
               "  --width/--height image size of each eye in pixels (default 640 x 480)\n"
               "  --fps F          frames per second while capturing (default 30; 0: as fast as credit allows)\n"
               "  --variant 5|6|7  frame layout: 5 or 7 laser device, 6 images only (default 7)\n"
               "  --debug 0|1      send the images beside the laser block (default 1)\n"
               "  --loss PERCENT   video datagrams lost on purpose, at random (default 0)\n"
               "  --seed N         seed of the losses (default 1)\n"
               "  --line-rate B    video bytes per second on the wire (default 0: no pacing)\n"
               "  --distinct N     frames repeat every N frames, numbered (default 0: the bar scene)\n"
               "  --seconds N      run time limit (default 60)\n"
               "  --verbose        print one line per command received\n");
}

// A scene a person can check in the received images: eight gray bars (the
// right image shifted, as a second eye would see it) with an inverted band
// that moves down one step per frame; then the laser block, numbered. The
// layout of variant 7 (left image, right image).
std::vector<uint8_t> BarScene(uint32_t number, size_t bytes, int width, int height) {
  std::vector<uint8_t> frame = Kelvo::sim::SimLaser::DefaultFrame(1, number, bytes, 7);
  const size_t imageBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (bytes < 2 * imageBytes + Kelvo::sim::kSimLaserBlockBytes) return frame;  // the laser block alone
  const int band = static_cast<int>((number * 4u) % static_cast<uint32_t>(height));
  const int bandHalf = std::max(1, height / 24);
  for (int eye = 0; eye < 2; ++eye) {
    const int shift = eye == 0 ? 0 : width / 32;
    uint8_t* image = frame.data() + eye * imageBytes;
    for (int y = 0; y < height; ++y) {
      const bool inBand = std::abs(y - band) < bandHalf;
      for (int x = 0; x < width; ++x) {
        const uint8_t value = static_cast<uint8_t>(16 + 219 * (7 - ((x + shift) * 8 / width) % 8) / 7);
        image[static_cast<size_t>(y) * width + x] = inBand ? static_cast<uint8_t>(255 - value) : value;
      }
    }
  }
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  Kelvo::sim::SimLaserConfig config;
  config.width = 640;
  config.height = 480;
  config.framesPerSecond = 30;
  config.variant = 7;
  config.debugMode = 1;
  config.keepFrames = 16;
  long seconds = 60;
  double loss = 0;
  long seed = 1;
  long distinct = 0;
  bool verbose = false;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long n = 0;
    const char* v = nullptr;
    if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if ((v = value()) == nullptr) {
      Usage();
      return 2;
    } else if (arg == "--bind") {
      config.bindIp = v;
    } else if (arg == "--host") {
      config.hostIp = v;
    } else if (arg == "--width" && ParseLong(v, 2, 8192, &n)) {
      config.width = static_cast<int>(n);
    } else if (arg == "--height" && ParseLong(v, 2, 8192, &n)) {
      config.height = static_cast<int>(n);
    } else if (arg == "--fps" && ParseDouble(v, 0, 1000, &config.framesPerSecond)) {
    } else if (arg == "--variant" && ParseLong(v, 5, 7, &n)) {
      config.variant = static_cast<int>(n);
    } else if (arg == "--debug" && ParseLong(v, 0, 1, &n)) {
      config.debugMode = static_cast<uint16_t>(n);
    } else if (arg == "--loss" && ParseDouble(v, 0, 50, &loss)) {
    } else if (arg == "--seed" && ParseLong(v, 0, 0x7FFFFFFF, &seed)) {
    } else if (arg == "--line-rate" && ParseDouble(v, 0, 1e11, &config.lineRateBytesPerSecond)) {
    } else if (arg == "--distinct" && ParseLong(v, 1, 1024, &distinct)) {
    } else if (arg == "--seconds" && ParseLong(v, 0, 86400, &n)) {
      seconds = n;
    } else {
      std::fprintf(stderr, "kelvo_sim_laser: bad option %s %s\n", arg.c_str(), v);
      Usage();
      return 2;
    }
  }
  if (config.variant == 7) config.variantWord = 2;
  if (config.variant == 6) config.hardwareVersion = 0x1000;

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (distinct > 0) {
    // A few frames over and over, each with its own number in its laser
    // block (the benchmark checks frames against these).
    const int variant = config.variant;
    config.frameSource = [distinct, variant](uint32_t number, size_t bytes) {
      std::vector<uint8_t> frame =
          Kelvo::sim::SimLaser::DefaultFrame(0, number % static_cast<uint32_t>(distinct), bytes, variant);
      const size_t tail = variant == 6 ? 32 : Kelvo::sim::kSimLaserBlockBytes;
      if (bytes >= tail) Kelvo::StoreLe32(frame.data() + bytes - tail, number);
      return frame;
    };
  } else if (config.variant == 7) {
    const int width = config.width;
    const int height = config.height;
    config.frameSource = [width, height](uint32_t number, size_t bytes) {
      return BarScene(number, bytes, width, height);
    };
  }
  auto device = Kelvo::sim::SimLaser::Create(config);
  if (!device) {
    std::fprintf(stderr, "kelvo_sim_laser: cannot open the device's sockets on %s:%u\n", config.bindIp.c_str(),
                 static_cast<unsigned>(config.controlPort));
    return 1;
  }
  if (loss > 0) device->SetDropFilter(Kelvo::sim::SimLaser::DropRandom(loss, static_cast<uint32_t>(seed)));
  std::printf("listening on %s:%u, %dx%d, variant %d, debug %d, %.3g fps, loss %.3g%%, video to %s:%u\n",
              config.bindIp.c_str(), static_cast<unsigned>(config.controlPort), config.width, config.height,
              config.variant, config.debugMode, config.framesPerSecond, loss,
              config.hostIp.empty() ? "<command sender>" : config.hostIp.c_str(), static_cast<unsigned>(config.videoPort));
  std::fflush(stdout);

  size_t printed = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (g_stop == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!verbose) continue;
    const auto commands = device->Commands();
    for (; printed < commands.size(); ++printed) {
      const auto& c = commands[printed];
      // Credit and resend requests come by the hundred: only the others are printed.
      if (c.code == 32 || c.code == 33) continue;
      std::printf("command code=%u param=%u length_words=%u at=%lldms\n", static_cast<unsigned>(c.code),
                  static_cast<unsigned>(c.param), static_cast<unsigned>(c.lengthWords),
                  static_cast<long long>(c.timeMs));
    }
    std::fflush(stdout);
  }
  device->Stop();
  std::printf("done commands=%zu frames=%llu datagrams=%llu lost_on_purpose=%llu resends=%llu credit_granted=%llu "
              "send_errors=%llu\n",
              device->Commands().size(), static_cast<unsigned long long>(device->FramesSent()),
              static_cast<unsigned long long>(device->DatagramsSent()),
              static_cast<unsigned long long>(device->DatagramsDropped()),
              static_cast<unsigned long long>(device->ResendsSent()),
              static_cast<unsigned long long>(device->CreditGranted()),
              static_cast<unsigned long long>(device->SendErrors()));
  return 0;
}
