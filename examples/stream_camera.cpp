// Example host program: opens an Ethernet stereo camera (or, with --device
// laser, an Ethernet laser device), streams frames by grab (default) or by
// callback, writes the last left and right images as PNG (and a summary of
// the last laser block) and prints what it received. Uses only the public
// header.
//
//   stream_camera --addr 10.77.0.2 --frames 100 --out out/
//   stream_camera --device laser --addr 10.77.0.2 --width 640 --height 480 --format gray
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_camera.h"

namespace {

constexpr size_t kLaserBlockBytes = 32800;

struct Options {
  std::string addr;         // device address; empty: broadcast
  std::string local;        // local adapter address; empty: any
  int width = 1280;
  int height = 720;
  int frames = 100;
  int format = OUTPUT_BGR;
  bool callback = false;
  bool laser = false;       // an Ethernet laser device: frames carry the 32800-byte laser block
  int timeout_ms = 5000;    // give up when no frame arrives for this long
  std::string out = ".";
};

void Usage() {
  std::fprintf(stderr,
               "usage: stream_camera [--device stereo|laser] [--addr IP] [--local IP] [--width W] [--height H]\n"
               "                     [--frames N] [--format gray|raw|bgr] [--mode grab|callback] [--timeout-ms MS]\n"
               "                     [--out DIR]\n");
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--addr") o->addr = value;
    else if (arg == "--local") o->local = value;
    else if (arg == "--width") o->width = std::atoi(value.c_str());
    else if (arg == "--height") o->height = std::atoi(value.c_str());
    else if (arg == "--frames") o->frames = std::atoi(value.c_str());
    else if (arg == "--timeout-ms") o->timeout_ms = std::atoi(value.c_str());
    else if (arg == "--out") o->out = value;
    else if (arg == "--mode" && (value == "grab" || value == "callback")) o->callback = value == "callback";
    else if (arg == "--device" && (value == "stereo" || value == "laser")) o->laser = value == "laser";
    else if (arg == "--format" && value == "gray") o->format = OUTPUT_GRAY;
    else if (arg == "--format" && value == "raw") o->format = OUTPUT_RAW;
    else if (arg == "--format" && value == "bgr") o->format = OUTPUT_BGR;
    else return false;
  }
  return o->width > 0 && o->height > 0 && o->frames > 0 && o->timeout_ms > 0;
}

std::string ErrorName(IKelvoCamera* camera, int code) {
  char text[64] = {};
  camera->GetErrorString(code, text);
  return std::string(text) + " (" + std::to_string(code) + ")";
}

// What the callback mode collects; the callback runs on a library thread.
struct CallbackState {
  IKelvoCamera* camera = nullptr;
  size_t image_bytes = 0;
  bool laser = false;
  std::mutex mutex;
  std::vector<uint8_t> last_left, last_right, last_laser;  // guarded by mutex
  std::atomic<int> frames{0};
};

void OnEvent(KelvoEvent_t event, bool, void* data, int64_t size, uint64_t frame_index, void* user) {
  auto* state = static_cast<CallbackState*>(user);
  if (event != EVENT_FRAME || data == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (size >= static_cast<int64_t>(2 * state->image_bytes)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->last_left.assign(bytes, bytes + state->image_bytes);
    state->last_right.assign(bytes + state->image_bytes, bytes + 2 * state->image_bytes);
  }
  // A laser device puts its laser block behind the two images.
  if (state->laser && size >= static_cast<int64_t>(2 * state->image_bytes + kLaserBlockBytes)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->last_laser.assign(bytes + 2 * state->image_bytes, bytes + 2 * state->image_bytes + kLaserBlockBytes);
  }
  state->frames.fetch_add(1);
  state->camera->ReleaseImageBuffer(frame_index);
}

bool WritePng(const std::string& path, const std::vector<uint8_t>& image, int width, int height, int channels) {
  const cv::Mat view(height, width, channels == 3 ? CV_8UC3 : CV_8UC1, const_cast<uint8_t*>(image.data()));
  try {
    return cv::imwrite(path, view);
  } catch (const cv::Exception& e) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), e.what());
    return false;
  }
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
  std::fprintf(out, "laser block: %zu bytes\nfirst word (frame number): %u\nchecksum: %016llx\nfirst bytes:", block.size(),
               number, static_cast<unsigned long long>(sum));
  for (size_t i = 0; i < block.size() && i < 16; ++i) std::fprintf(out, " %02x", block[i]);
  std::fprintf(out, "\n");
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    Usage();
    return 2;
  }
  IKelvoCamera* camera = CreateKelvoApi(options.laser ? KELVOAPI_ETH_LASER : KELVOAPI_ETHERNET);
  if (camera == nullptr) {
    std::fprintf(stderr, "this library has no Ethernet %s\n", options.laser ? "laser device" : "stereo camera");
    return 1;
  }
  char version[16] = {};
  camera->GetVersion(version, sizeof(version));
  std::printf("library version %s\n", version);

  if (!options.local.empty()) camera->SetLocalIpAddress(options.local.c_str());
  // The laser device's variant is detected from its information block (8).
  int rc = camera->InitDevice(options.width, options.height, options.format, options.laser ? 8 : 0,
                              options.addr.empty() ? nullptr : options.addr.c_str());
  if (rc != 0) {
    std::fprintf(stderr, "InitDevice failed: %s\n", ErrorName(camera, rc).c_str());
    delete camera;
    return 1;
  }

  const int channels = options.format == OUTPUT_BGR ? 3 : 1;
  const size_t image_bytes = static_cast<size_t>(options.width) * options.height * channels;
  std::vector<uint8_t> left(image_bytes), right(image_bytes), laser(options.laser ? kLaserBlockBytes : 0);
  CallbackState state;
  state.camera = camera;
  state.image_bytes = image_bytes;
  state.laser = options.laser;

  if (options.callback && (rc = camera->RegisterEventCallback(true, &OnEvent, &state)) != 0) {
    std::fprintf(stderr, "RegisterEventCallback failed: %s\n", ErrorName(camera, rc).c_str());
    delete camera;
    return 1;
  }
  if ((rc = camera->EnableStream(true)) != 0) {
    std::fprintf(stderr, "EnableStream failed: %s\n", ErrorName(camera, rc).c_str());
    delete camera;
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  int received = 0;
  long long lost = 0;
  bool have_number = false;
  int last_number = 0;
  if (options.callback) {
    auto last_progress = start;
    int seen = 0;
    while ((received = state.frames.load()) < options.frames) {
      const auto now = std::chrono::steady_clock::now();
      if (received != seen) {
        seen = received;
        last_progress = now;
      } else if (now - last_progress > std::chrono::milliseconds(options.timeout_ms)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  } else {
    FrameImages images;
    images.left = left.data();
    images.right = right.data();
    if (options.laser) images.laser = laser.data();
    while (received < options.frames) {
      int timestamp = 0;
      int number = 0;
      rc = camera->GrabImage(&images, &timestamp, &number, options.timeout_ms);
      if (rc != 0) {
        std::fprintf(stderr, "GrabImage: %s\n", ErrorName(camera, rc).c_str());
        break;
      }
      if (have_number && number > last_number + 1) lost += number - last_number - 1;
      have_number = true;
      last_number = number;
      ++received;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  camera->EnableStream(false);
  if (options.callback) camera->RegisterEventCallback(false, nullptr, nullptr);

  if (options.callback) {
    std::lock_guard<std::mutex> lock(state.mutex);
    left = state.last_left;
    right = state.last_right;
    laser = state.last_laser;
  }
  bool wrote = false;
  if (received > 0 && left.size() == image_bytes && right.size() == image_bytes) {
    wrote = WritePng(options.out + "/left.png", left, options.width, options.height, channels) &&
            WritePng(options.out + "/right.png", right, options.width, options.height, channels);
  }
  std::printf("frames received: %d\n", received);
  if (options.callback)
    std::printf("frames lost: not known in callback mode\n");
  else
    std::printf("frames lost: %lld\n", lost);
  std::printf("frames per second: %.1f\n", seconds > 0 ? received / seconds : 0.0);
  if (wrote) std::printf("wrote %s/left.png and %s/right.png\n", options.out.c_str(), options.out.c_str());
  if (options.laser) {
    if (received > 0 && laser.size() == kLaserBlockBytes && WriteLaserSummary(options.out + "/laser.txt", laser)) {
      std::printf("wrote %s/laser.txt (last laser block, frame %u)\n", options.out.c_str(),
                  static_cast<unsigned>(laser[0] | laser[1] << 8 | laser[2] << 16 | static_cast<unsigned>(laser[3]) << 24));
    } else {
      wrote = false;
    }
  }
  delete camera;
  return received == options.frames && wrote ? 0 : 1;
}
