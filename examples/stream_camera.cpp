// Example host program, installed as kelvo-stream: opens a device of one of
// the four kinds (Ethernet stereo camera, Ethernet laser device, USB stereo
// camera, USB laser device), tells the image size the device reports beside
// the size asked for, streams frames by grab (default) or by callback, writes
// the last left and right images as PNG (and a summary of the last laser
// block) and prints what it received. Uses only the public headers.
//
//   kelvo-stream --addr 10.77.0.2 --frames 100 --out out/
//   kelvo-stream --device laser --addr 10.77.0.2 --width 640 --height 480 --format gray
//   kelvo-stream --device usb --width 640 --height 480
//   kelvo-stream --search
//
// --search lists the Ethernet laser devices (only those: the discovery is
// theirs) that answer on the PC's networks, each with the network adapter it
// was found through, and exits.
//
// Ctrl-C (SIGINT) or SIGTERM stops the stream; the summary of what arrived so
// far is printed and the program exits with 128 + the signal number. A second
// signal ends it at once.
#include <net/if.h>
#include <signal.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kelvo/kelvo_camera.h"

namespace {

constexpr size_t kLaserBlockBytes = 32800;  // what a laser device adds to every frame
constexpr int kMaxSearchDevices = 64;       // devices one search lists at most
constexpr int kInfoItem = 54;               // camera item: the device's information block
constexpr int kInfoBytes = 52;

volatile sig_atomic_t g_signal = 0;  // the first SIGINT / SIGTERM received

void OnSignal(int signal_number) { g_signal = signal_number; }

// The first signal asks for an orderly stop; the handler then resets itself,
// so a second one ends the program at once.
void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

struct Options {
  KELVOAPI_TYPE kind = KELVOAPI_ETHERNET;  // the device kind opened
  std::string addr;   // device address; empty: broadcast
  std::string local;  // local adapter address; empty: any
  int width = 1280;
  int height = 720;
  int frames = 100;
  int format = OUTPUT_BGR;
  bool callback = false;
  int timeout_ms = 5000;  // give up when no frame arrives for this long
  std::string out = ".";
  bool search = false;  // list the laser devices found, then exit
};

void PrintHelp() {
  const Options d;
  std::printf(
      "usage: kelvo-stream [options]\n"
      "Streams from a stereo camera or laser device, writes the last left and right\n"
      "images as PNG (and laser.txt, a summary of the last laser block) and prints the\n"
      "image size the device reports, frames received, frames lost and frames per\n"
      "second (from the first frame to the last).\n"
      "  --device D        stereo (the Ethernet stereo camera), laser (the Ethernet\n"
      "                    laser device), usb (the USB stereo camera) or usb-laser (the\n"
      "                    USB laser device) (default stereo)\n"
      "  --addr IP         Ethernet kinds: camera address (default: none, commands go\n"
      "                    out by broadcast); the USB kinds open the first device present\n"
      "  --local IP        local adapter address for the control socket (default: any)\n"
      "  --width W         image width in pixels (default %d)\n"
      "  --height H        image height in pixels (default %d)\n"
      "  --frames N        frames to receive (default %d)\n"
      "  --format F        gray, raw or bgr (default bgr)\n"
      "  --mode M          grab or callback (default grab)\n"
      "  --timeout-ms MS   stop when no frame arrives for this long (default %d)\n"
      "  --out DIR         folder for left.png and right.png, made if missing (default %s)\n"
      "  --search          list the Ethernet laser devices that answer on the PC's networks\n"
      "                    (laser devices only: stereo cameras and USB devices do not\n"
      "                    answer this discovery; with --local: through that adapter\n"
      "                    only), each with the adapter it was found through, then exit\n"
      "  --help            print this and exit\n"
      "Ctrl-C stops the stream and prints what arrived so far.\n",
      d.width, d.height, d.frames, d.timeout_ms, d.out.c_str());
}

bool ParseInt(const std::string& text, int min, int max, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

// One option that takes a value: its name, what a good value looks like (for
// the error message) and how the value is stored (false: not acceptable).
struct OptionSpec {
  const char* name;
  const char* expected;
  std::function<bool(const std::string&, Options*)> apply;
};

const std::vector<OptionSpec>& OptionSpecs() {
  auto number = [](int min, int max, int Options::*field) {
    return [=](const std::string& v, Options* o) { return ParseInt(v, min, max, &(o->*field)); };
  };
  auto text = [](std::string Options::*field) {
    return [=](const std::string& v, Options* o) {
      o->*field = v;
      return !v.empty();
    };
  };
  static const std::vector<OptionSpec> specs = {
      {"--addr", "an IPv4 address", text(&Options::addr)},
      {"--local", "an IPv4 address", text(&Options::local)},
      {"--width", "a whole number from 1 to 16384", number(1, 16384, &Options::width)},
      {"--height", "a whole number from 1 to 16384", number(1, 16384, &Options::height)},
      {"--frames", "a whole number from 1", number(1, INT_MAX, &Options::frames)},
      {"--timeout-ms", "a whole number of milliseconds from 1", number(1, INT_MAX, &Options::timeout_ms)},
      {"--out", "a folder", text(&Options::out)},
      {"--format", "gray, raw or bgr",
       [](const std::string& v, Options* o) {
         if (v == "gray") o->format = OUTPUT_GRAY;
         else if (v == "raw") o->format = OUTPUT_RAW;
         else if (v == "bgr") o->format = OUTPUT_BGR;
         else return false;
         return true;
       }},
      {"--device", "stereo, laser, usb or usb-laser",
       [](const std::string& v, Options* o) {
         if (v == "stereo") o->kind = KELVOAPI_ETHERNET;
         else if (v == "laser") o->kind = KELVOAPI_ETH_LASER;
         else if (v == "usb") o->kind = KELVOAPI_USB;
         else if (v == "usb-laser") o->kind = KELVOAPI_USB_LASER;
         else return false;
         return true;
       }},
      {"--mode", "grab or callback",
       [](const std::string& v, Options* o) {
         if (v != "grab" && v != "callback") return false;
         o->callback = v == "callback";
         return true;
       }},
  };
  return specs;
}

enum class ParseResult { kRun, kHelp, kBad };

ParseResult Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return ParseResult::kHelp;
    if (arg == "--search") {
      o->search = true;
      continue;
    }
    const auto& specs = OptionSpecs();
    const auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) { return arg == s.name; });
    if (spec == specs.end()) {
      std::fprintf(stderr, "kelvo-stream: unknown option '%s' (--help lists the options)\n", arg.c_str());
      return ParseResult::kBad;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "kelvo-stream: %s needs a value: %s\n", spec->name, spec->expected);
      return ParseResult::kBad;
    }
    const std::string value = argv[++i];
    if (!spec->apply(value, o)) {
      std::fprintf(stderr, "kelvo-stream: bad value '%s' for %s: expected %s\n", value.c_str(), spec->name,
                   spec->expected);
      return ParseResult::kBad;
    }
  }
  if ((o->kind == KELVOAPI_USB || o->kind == KELVOAPI_USB_LASER) && !o->addr.empty() && !o->search) {
    std::fprintf(stderr, "kelvo-stream: --addr is for the Ethernet kinds; the USB kinds open the first device present\n");
    return ParseResult::kBad;
  }
  return ParseResult::kRun;
}

// The error's name and number. A failed UDP send returns ERRCODE_SEND_ERROR
// plus the send's result, a value without a name of its own.
std::string ErrorName(IKelvoCamera* camera, int code) {
  if (code < ERRCODE_SEND_ERROR) return "ERRCODE_SEND_ERROR: sending failed (" + std::to_string(code) + ")";
  char text[64] = {};
  camera->GetErrorString(code, text);
  return std::string(text) + " (" + std::to_string(code) + ")";
}

// What the callback mode collects; the callback runs on a library thread.
struct CallbackState {
  IKelvoCamera* camera = nullptr;
  size_t image_bytes = 0;
  bool laser = false;  // frames carry the laser block behind the images
  std::mutex mutex;
  std::vector<uint8_t> last_left, last_right, last_laser;  // guarded by mutex
  std::chrono::steady_clock::time_point first_frame, last_frame;  // guarded by mutex
  int timed_frames = 0;  // frames between them, both counted; guarded by mutex
  std::atomic<int> frames{0};
};

// Runs on: a library capture thread. Every buffer pushed here is the host's
// until it is given back: the library has at most 64, and delivery stops
// (frames are dropped) while the host holds all of them.
void OnEvent(KelvoEvent_t event, bool, void* data, int64_t size, uint64_t frame_index, void* user) {
  auto* state = static_cast<CallbackState*>(user);
  if (event != EVENT_FRAME || data == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size >= static_cast<int64_t>(2 * state->image_bytes)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->last_left.assign(bytes, bytes + state->image_bytes);
    state->last_right.assign(bytes + state->image_bytes, bytes + 2 * state->image_bytes);
  }
  if (state->laser && size >= static_cast<int64_t>(2 * state->image_bytes + kLaserBlockBytes)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    const uint8_t* block = bytes + 2 * state->image_bytes;
    state->last_laser.assign(block, block + kLaserBlockBytes);
  }
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->last_frame = std::chrono::steady_clock::now();
    if (state->timed_frames++ == 0) state->first_frame = state->last_frame;
  }
  state->frames.fetch_add(1);
  state->camera->ReleaseImageBuffer(frame_index);
}

bool WritePng(const std::string& path, const std::vector<uint8_t>& image, int width, int height, int channels) {
  const cv::Mat view(height, width, channels == 3 ? CV_8UC3 : CV_8UC1, const_cast<uint8_t*>(image.data()));
  try {
    if (cv::imwrite(path, view)) return true;
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  } catch (const cv::Exception& e) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), e.what());
  }
  return false;
}

// A few lines on a laser block: the device's frame number in its first four
// bytes (little-endian), a checksum and its first bytes.
bool WriteLaserSummary(const std::string& path, const std::vector<uint8_t>& block) {
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  uint32_t number = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    if (i < 4) number |= static_cast<uint32_t>(block[i]) << (8 * i);
    sum = sum * 31 + block[i];
  }
  std::fprintf(out, "laser block: %zu bytes\nfirst word (frame number): %u\nchecksum: %016llx\nfirst bytes:",
               block.size(), number, static_cast<unsigned long long>(sum));
  for (size_t i = 0; i < block.size() && i < 16; ++i) std::fprintf(out, " %02x", block[i]);
  std::fprintf(out, "\n");
  return std::fclose(out) == 0;
}

// Why the stream ended, and what it delivered.
struct Outcome {
  std::string stop_reason;
  int received = 0;
  long long lost = 0;  // grab mode: gaps in the frame numbers
  std::chrono::steady_clock::time_point first_frame, last_frame;
  int timed_frames = 0;  // frames from the first to the last, both counted
};

// The stop reasons printed as "stopped: ...".
std::string InterruptedReason() {
  return std::string("interrupted by ") + (g_signal == SIGINT ? "SIGINT" : "SIGTERM");
}
std::string TimeoutReason(const Options& options) {
  return "no frame for " + std::to_string(options.timeout_ms) + " ms";
}
std::string DoneReason(const Options& options) { return std::to_string(options.frames) + " frames received"; }

// A grab waits at most this long, so that a signal is seen quickly; the
// --timeout-ms limit counts from the last frame.
constexpr int kGrabSliceMs = 200;

Outcome StreamByGrab(IKelvoCamera* camera, const Options& options, std::vector<uint8_t>* left,
                     std::vector<uint8_t>* right, std::vector<uint8_t>* laser) {
  Outcome outcome;
  FrameImages images;
  images.left = left->data();
  images.right = right->data();
  if (!laser->empty()) images.laser = laser->data();
  bool have_number = false;
  int last_number = 0;
  auto last_frame = std::chrono::steady_clock::now();
  while (outcome.received < options.frames) {
    if (g_signal != 0) {
      outcome.stop_reason = InterruptedReason();
      return outcome;
    }
    const auto waited = std::chrono::steady_clock::now() - last_frame;
    if (waited >= std::chrono::milliseconds(options.timeout_ms)) {
      outcome.stop_reason = TimeoutReason(options);
      return outcome;
    }
    const int left_ms =
        options.timeout_ms - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    int timestamp = 0;
    int number = 0;
    const int rc = camera->GrabImage(&images, &timestamp, &number, std::min(kGrabSliceMs, std::max(1, left_ms)));
    if (rc == ERRCODE_EMPTY_DATA) continue;  // no frame yet
    if (rc != 0) {
      outcome.stop_reason = "GrabImage failed: " + ErrorName(camera, rc);
      return outcome;
    }
    last_frame = std::chrono::steady_clock::now();
    if (outcome.received == 0) outcome.first_frame = last_frame;
    outcome.last_frame = last_frame;
    ++outcome.timed_frames;
    if (have_number && number > last_number + 1) outcome.lost += number - last_number - 1;
    have_number = true;
    last_number = number;
    ++outcome.received;
  }
  outcome.stop_reason = DoneReason(options);
  return outcome;
}

Outcome StreamByCallback(const Options& options, const CallbackState& state) {
  Outcome outcome;
  auto last_progress = std::chrono::steady_clock::now();
  int seen = 0;
  while ((outcome.received = state.frames.load()) < options.frames) {
    const auto now = std::chrono::steady_clock::now();
    if (g_signal != 0) {
      outcome.stop_reason = InterruptedReason();
      return outcome;
    }
    if (outcome.received != seen) {
      seen = outcome.received;
      last_progress = now;
    } else if (now - last_progress >= std::chrono::milliseconds(options.timeout_ms)) {
      outcome.stop_reason = TimeoutReason(options);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.stop_reason = DoneReason(options);
  return outcome;
}

// The device object, deleted on every way out.
struct CameraHolder {
  IKelvoCamera* camera = nullptr;
  ~CameraHolder() { delete camera; }
};

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string text;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", bytes[i]);
    text += two;
  }
  return text;
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The adapter part of a discovery record: interface index and IPv4 address
// (host byte order) as little-endian 32-bit numbers, then the hardware address.
std::string AdapterIp(const uint8_t* adapter) {
  const uint32_t ip = Le32(adapter + 4);
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

std::string AdapterText(const uint8_t* adapter) {
  const uint32_t index = Le32(adapter);
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(index, name) == nullptr) std::snprintf(name, sizeof(name), "?");
  char text[160];
  std::snprintf(text, sizeof(text), "%s (%s, index %u, hardware address %02x:%02x:%02x:%02x:%02x:%02x)",
                AdapterIp(adapter).c_str(), name, index, adapter[8], adapter[9], adapter[10], adapter[11],
                adapter[12], adapter[13]);
  return text;
}

// The image size the device reports beside the size asked for. The device's
// information block (camera item 54, 52 bytes of little-endian 16-bit words)
// holds its right region's first column at byte 28 and column end at byte 30,
// its first row at byte 32 and row end at byte 34; the library takes the
// region size as the size of both images.
void ReportImageSize(IKelvoCamera* camera, const Options& options) {
  uint8_t info[kInfoBytes] = {};
  const int rc = camera->ReadCamera(kInfoItem, reinterpret_cast<char*>(info), kInfoBytes);
  if (rc == ERRCODE_NOT_SUPPORTED) {  // the USB stereo camera has no information block
    std::printf("image size: %dx%d asked for; this kind of device does not report its own\n", options.width,
                options.height);
    return;
  }
  if (rc != 0) {
    std::printf("image size: %dx%d asked for; the device did not report its own (%s)\n", options.width,
                options.height, ErrorName(camera, rc).c_str());
    return;
  }
  const auto word = [&](int at) { return info[at] | info[at + 1] << 8; };
  const int width = word(30) - word(28);
  const int height = word(34) - word(32);
  std::printf("image size: %dx%d asked for, the device reports %dx%d\n", options.width, options.height, width,
              height);
  if (width != options.width || height != options.height) {
    std::printf("WARNING: the device sends %dx%d images, not the %dx%d asked for: the images will not be right;\n"
                "run again with --width %d --height %d\n",
                width, height, options.width, options.height, width, height);
  }
}

// --search: one discovery, every device found printed with its record (the
// device's bytes, which the library does not interpret) and its adapter.
int SearchLaserDevices(const Options& options) {
  CameraHolder holder{CreateKelvoApi(KELVOAPI_ETH_LASER)};
  IKelvoCamera* camera = holder.camera;
  if (camera == nullptr) {
    std::fprintf(stderr, "this library has no Ethernet laser device\n");
    return 1;
  }
  char version[16] = {};
  camera->GetVersion(version, sizeof(version));
  std::printf("library version %s\n", version);
  if (!options.local.empty()) camera->SetLocalIpAddress(options.local.c_str());
  std::printf("searching for Ethernet laser devices (only they answer this discovery) %s%s (about 2 s)\n",
              options.local.empty() ? "on every network" : "through ", options.local.c_str());
  std::fflush(stdout);
  // FF FF FF FF: each device is asked to answer the adapter the request went out on.
  const uint8_t open_address[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t no_mac[6] = {};
  std::vector<uint8_t> list(4 + sizeof(DeviceEthernetInfo_t) * kMaxSearchDevices, 0);
  const int rc = camera->SearchDevices(open_address, no_mac, list.data());
  if (rc != 0) {
    std::fprintf(stderr, "SearchDevices failed: %s\n", ErrorName(camera, rc).c_str());
    return 1;
  }
  int32_t count = 0;
  std::memcpy(&count, list.data(), sizeof(count));
  count = std::clamp<int32_t>(count, 0, kMaxSearchDevices);
  std::printf("found %d device%s\n", count, count == 1 ? "" : "s");
  for (int32_t i = 0; i < count; ++i) {
    DeviceEthernetInfo_t r;
    std::memcpy(&r, list.data() + 4 + sizeof(r) * static_cast<size_t>(i), sizeof(r));
    std::printf("device %d: info8_0 %s info8_1 %s info4_0 %s info4_1 %s info6_0 %s info6_1 %s info8_2 %s\n", i + 1,
                Hex(r.info8_0, 8).c_str(), Hex(r.info8_1, 8).c_str(), Hex(r.info4_0, 4).c_str(),
                Hex(r.info4_1, 4).c_str(), Hex(r.info6_0, 6).c_str(), Hex(r.info6_1, 6).c_str(),
                Hex(r.info8_2, 8).c_str());
    std::printf("  found through adapter %s\n", AdapterText(r.adapter).c_str());
    // The record is the device's own bytes, which the library hands on
    // without reading an address out of them.
    std::printf("  device address: not in what the library reports; without --addr, --local %s reaches it\n",
                AdapterIp(r.adapter).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  switch (Parse(argc, argv, &options)) {
    case ParseResult::kHelp:
      PrintHelp();
      return 0;
    case ParseResult::kBad:
      return 2;
    case ParseResult::kRun:
      break;
  }
  if (options.search) return SearchLaserDevices(options);
  std::error_code made;
  std::filesystem::create_directories(options.out, made);
  if (made) {
    std::fprintf(stderr, "kelvo-stream: cannot make the folder %s: %s\n", options.out.c_str(),
                 made.message().c_str());
    return 1;
  }
  InstallSignalHandlers();

  CallbackState state;  // outlives the device object, which may call back until deleted
  CameraHolder holder{CreateKelvoApi(options.kind)};
  IKelvoCamera* camera = holder.camera;
  if (camera == nullptr) {
    std::fprintf(stderr, "this library has no device of kind %d\n", static_cast<int>(options.kind));
    return 1;
  }
  char version[16] = {};
  camera->GetVersion(version, sizeof(version));
  std::printf("library version %s\n", version);

  const bool ethernet = options.kind == KELVOAPI_ETHERNET || options.kind == KELVOAPI_ETH_LASER;
  if (ethernet && options.addr.empty())
    std::printf("no --addr: commands go out by broadcast on the local networks (--addr names the camera)\n");
  if (!options.local.empty()) camera->SetLocalIpAddress(options.local.c_str());
  // A laser device's variant, and the USB stereo camera's sensor type, are
  // detected (8).
  const bool laser_device = options.kind == KELVOAPI_ETH_LASER || options.kind == KELVOAPI_USB_LASER;
  int rc = camera->InitDevice(options.width, options.height, options.format, options.kind == KELVOAPI_ETHERNET ? 0 : 8,
                              options.addr.empty() ? nullptr : options.addr.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "InitDevice failed: %s\n", ErrorName(camera, rc).c_str());
    return 1;
  }
  ReportImageSize(camera, options);

  const int channels = options.format == OUTPUT_BGR ? 3 : 1;
  const size_t image_bytes = static_cast<size_t>(options.width) * options.height * channels;
  std::vector<uint8_t> left(image_bytes), right(image_bytes), laser(laser_device ? kLaserBlockBytes : 0);
  state.camera = camera;
  state.image_bytes = image_bytes;
  state.laser = laser_device;

  if (options.callback && (rc = camera->RegisterEventCallback(true, &OnEvent, &state)) != 0) {
    std::fprintf(stderr, "RegisterEventCallback failed: %s\n", ErrorName(camera, rc).c_str());
    return 1;
  }
  if ((rc = camera->EnableStream(true)) != 0) {
    std::fprintf(stderr, "EnableStream failed: %s%s\n", ErrorName(camera, rc).c_str(),
                 rc == ERRCODE_NO_ACK ? ": the camera did not answer" : "");
    return 1;
  }
  std::printf("streaming %dx%d in %s mode\n", options.width, options.height, options.callback ? "callback" : "grab");
  std::fflush(stdout);

  Outcome outcome =
      options.callback ? StreamByCallback(options, state) : StreamByGrab(camera, options, &left, &right, &laser);
  std::printf("stopped: %s\n", outcome.stop_reason.c_str());
  if ((rc = camera->EnableStream(false)) != 0)
    std::fprintf(stderr, "EnableStream(false) failed: %s\n", ErrorName(camera, rc).c_str());
  if (options.callback) camera->RegisterEventCallback(false, nullptr, nullptr);

  if (options.callback) {
    std::lock_guard<std::mutex> lock(state.mutex);
    left = state.last_left;
    right = state.last_right;
    laser = state.last_laser;
    outcome.first_frame = state.first_frame;
    outcome.last_frame = state.last_frame;
    outcome.timed_frames = state.timed_frames;
  }
  const std::string left_path = (std::filesystem::path(options.out) / "left.png").string();
  const std::string right_path = (std::filesystem::path(options.out) / "right.png").string();
  bool wrote = false;
  if (outcome.received > 0 && left.size() == image_bytes && right.size() == image_bytes) {
    wrote = WritePng(left_path, left, options.width, options.height, channels) &&
            WritePng(right_path, right, options.width, options.height, channels);
  }
  std::printf("frames received: %d\n", outcome.received);
  if (options.callback)
    std::printf("frames lost: not known in callback mode\n");
  else
    std::printf("frames lost: %lld\n", outcome.lost);
  // From the first frame to the last: the waits before and after are not the stream's.
  const double seconds = std::chrono::duration<double>(outcome.last_frame - outcome.first_frame).count();
  if (outcome.timed_frames >= 2 && seconds > 0)
    std::printf("frames per second: %.1f\n", (outcome.timed_frames - 1) / seconds);
  else
    std::printf("frames per second: not measured (fewer than two frames)\n");
  if (wrote) std::printf("wrote %s and %s\n", left_path.c_str(), right_path.c_str());
  if (laser_device) {
    const std::string laser_path = (std::filesystem::path(options.out) / "laser.txt").string();
    if (outcome.received > 0 && laser.size() == kLaserBlockBytes && WriteLaserSummary(laser_path, laser)) {
      std::printf("wrote %s (the last laser block, device frame %u)\n", laser_path.c_str(),
                  static_cast<unsigned>(laser[0] | laser[1] << 8 | laser[2] << 16 | static_cast<unsigned>(laser[3]) << 24));
    } else {
      wrote = false;
    }
  }
  if (g_signal != 0) return 128 + g_signal;
  // Frames delivered by callback while the loop above notices the goal count too.
  return outcome.received >= options.frames && wrote ? 0 : 1;
}
