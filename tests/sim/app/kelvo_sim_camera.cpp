// kelvo_sim_camera: runs a simulated Ethernet stereo camera until SIGINT,
// SIGTERM or --seconds. Meant to run inside a network namespace of its own
// (ip netns exec ...) while a host program streams from it.
//
//   kelvo_sim_camera [--bind IP] [--host IP] [--width N] [--height N] [--fps F]
//                    [--id HEX16] [--trailer 1|2] [--packet-size N] [--seconds N]
//                    [--verbose]
//
// Prints one "listening" line at start, one "command" line per command
// received with --verbose, and one "done" summary line at the end. Exit code
// 0 after a clean run, 1 when the sockets cannot be opened, 2 for bad options.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/sim/app/app_options.h"
#include "tests/sim/sim_camera.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

void Usage() {
  std::fprintf(stderr,
               "usage: kelvo_sim_camera [--bind IP] [--host IP] [--width N] [--height N] [--fps F]\n"
               "                        [--id HEX16] [--trailer 1|2] [--packet-size N] [--seconds N] [--verbose]\n"
               "  --bind IP        local address of the camera's sockets (default 0.0.0.0)\n"
               "  --host IP        where video goes (default: the sender of the last command)\n"
               "  --width/--height image size in pixels (default 640 x 480)\n"
               "  --fps F          frames per second while capturing (default 10; 0: one frame per trigger)\n"
               "  --id HEX16       device id, 16 hex digits in wire order (default f1f2f3f4f5f6f7f8)\n"
               "  --trailer 1|2    video trailer: 1 plain (4 bytes), 2 time-stamped (8 bytes); default 1\n"
               "  --packet-size N  video payload bytes per datagram (default 1460)\n"
               "  --seconds N      run time limit (default 60)\n"
               "  --verbose        print one line per command received\n");
}


bool ParseId(const std::string& text, std::array<uint8_t, 8>* id) {
  if (text.size() != 16) return false;
  for (size_t i = 0; i < 8; ++i) {
    char* end = nullptr;
    const std::string pair = text.substr(2 * i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    (*id)[i] = static_cast<uint8_t>(v);
  }
  return true;
}

std::string Hex(const std::vector<uint8_t>& bytes, size_t max) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < bytes.size() && i < max; ++i) {
    std::snprintf(b, sizeof(b), "%02x", bytes[i]);
    out += b;
  }
  if (bytes.size() > max) out += "...";
  return out.empty() ? "-" : out;
}

// A scene a person can check in the received images: eight colour bars as an
// 8-bit Bayer GR mosaic (the right image shifted, as a second eye would see
// it) with an inverted band that moves down one step per frame.
std::vector<uint8_t> BarScene(uint32_t frameNumber, size_t bytes, int width, int height) {
  static constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                          {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};  // RGB
  std::vector<uint8_t> frame(bytes, 0);
  const size_t imageBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
  const int band = static_cast<int>((frameNumber * 4u) % static_cast<uint32_t>(height));
  const int bandHalf = std::max(1, height / 24);
  for (int eye = 0; eye < 2 && (eye + 1) * imageBytes <= bytes; ++eye) {
    const int shift = eye == 0 ? 0 : width / 32;
    uint8_t* image = frame.data() + eye * imageBytes;
    for (int y = 0; y < height; ++y) {
      const bool inBand = std::abs(y - band) < bandHalf;
      for (int x = 0; x < width; ++x) {
        const uint8_t* rgb = kBars[((x + shift) * 8 / width) % 8];
        // The mosaic the camera's GR conversion reads (OpenCV's naming counts
        // from the second row): G B on even rows, R G on odd rows.
        const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 1 : 2) : (x % 2 == 0 ? 0 : 1);
        const uint8_t value = rgb[channel];
        image[static_cast<size_t>(y) * width + x] = inBand ? static_cast<uint8_t>(255 - value) : value;
      }
    }
  }
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  Kelvo::sim::SimCameraConfig config;
  config.width = 640;
  config.height = 480;
  config.framesPerSecond = 10;
  config.keepFrames = 2;  // the program never looks at its sent frames
  long seconds = 60;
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
    } else if (arg == "--width" && kelvo_sim_app::ParseLong(v, 1, 8192, &n)) {
      config.width = static_cast<int>(n);
    } else if (arg == "--height" && kelvo_sim_app::ParseLong(v, 1, 8192, &n)) {
      config.height = static_cast<int>(n);
    } else if (arg == "--fps") {
      char* end = nullptr;
      config.framesPerSecond = std::strtod(v, &end);
      if (end == v || *end != '\0' || config.framesPerSecond < 0 || config.framesPerSecond > 1000) {
        Usage();
        return 2;
      }
    } else if (arg == "--id" && ParseId(v, &config.deviceId)) {
    } else if (arg == "--trailer" && kelvo_sim_app::ParseLong(v, 1, 2, &n)) {
      config.trailerType = static_cast<int>(n);
    } else if (arg == "--packet-size" && kelvo_sim_app::ParseLong(v, 16, 65000, &n)) {
      config.packetSize = static_cast<uint32_t>(n);
    } else if (arg == "--seconds" && kelvo_sim_app::ParseLong(v, 0, 86400, &n)) {
      seconds = n;
    } else {
      std::fprintf(stderr, "kelvo_sim_camera: bad option %s %s\n", arg.c_str(), v);
      Usage();
      return 2;
    }
  }

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  const int width = config.width;
  const int height = config.height;
  config.frameSource = [width, height](uint32_t number, size_t bytes) { return BarScene(number, bytes, width, height); };

  auto camera = Kelvo::sim::SimCamera::Create(config);
  if (!camera) {
    std::fprintf(stderr, "kelvo_sim_camera: cannot open the camera's sockets on %s:%u\n", config.bindIp.c_str(),
                 static_cast<unsigned>(config.controlPort));
    return 1;
  }
  if (verbose) {
    camera->SetCommandObserver([](const Kelvo::sim::SimCommand& c) {
      std::printf("command code=%u param=%u length_words=%u payload=%s from=%s:%u\n", static_cast<unsigned>(c.code),
                  static_cast<unsigned>(c.param), static_cast<unsigned>(c.lengthWords), Hex(c.payload, 32).c_str(),
                  c.fromIp.c_str(), static_cast<unsigned>(c.fromPort));
      std::fflush(stdout);
    });
  }
  std::printf("listening on %s:%u, %dx%d, %.3g fps, trailer %d, video to %s:%u\n", config.bindIp.c_str(),
              static_cast<unsigned>(camera->ControlPort()), config.width, config.height, config.framesPerSecond,
              config.trailerType, config.hostIp.empty() ? "<command sender>" : config.hostIp.c_str(),
              static_cast<unsigned>(config.videoPort));
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (g_stop == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  camera->Stop();

  std::printf("done commands=%zu frames=%llu datagrams=%llu ignored=%llu send_errors=%llu\n",
              camera->Commands().size(), static_cast<unsigned long long>(camera->FramesSent()),
              static_cast<unsigned long long>(camera->VideoDatagramsSent()),
              static_cast<unsigned long long>(camera->IgnoredDatagrams()),
              static_cast<unsigned long long>(camera->SendErrors()));
  return 0;
}
