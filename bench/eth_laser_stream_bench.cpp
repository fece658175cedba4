// The Ethernet laser device's stream through the public interface of
// libkelvo.so, from a simulated device paced at 1 GbE line rate, lossless and
// with random loss (repaired by resends): frames of the demo (640 x 480 per
// eye with the laser block, 1280-byte datagrams), pushed to a callback that
// checks every frame byte for byte.
//
// The device runs as a program in a child process (in a network namespace of
// its own, joined by a veth pair), so the CPU time measured here is the
// receiver's: the library's threads and the callback. Build the tests too
// (the release preset does): the device program is tests/sim/kelvo_sim_laser.
//
// Counters: receiver_cpu_s_per_GB (user + system CPU seconds of this process
// per 1e9 frame bytes delivered), frames_per_s, frames_lost (gaps in the
// delivered frame numbers), frames_wrong (frames whose bytes differ).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/kelvo_camera.h"
#include "tests/sim/sim_laser.h"
#include "tests/support/netns.h"
#include "utility/byte_order.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr size_t kImageBytes = 2 * static_cast<size_t>(kWidth) * kHeight;
constexpr size_t kFrameBytes = kImageBytes + 32800;
constexpr int kFramesPerRun = 200;
constexpr double kLineRate = 125e6;  // 1 Gbit/s
constexpr int kDistinctFrames = 8;

// Frame content, as the device program makes it with --distinct: one of a
// few base frames, its number stamped at the start of the laser block, so a
// check costs one comparison.
std::vector<std::vector<uint8_t>>& BaseFrames() {
  static std::vector<std::vector<uint8_t>> frames = [] {
    std::vector<std::vector<uint8_t>> made;
    for (int i = 0; i < kDistinctFrames; ++i) made.push_back(Kelvo::sim::SimLaser::DefaultFrame(0, i, kFrameBytes, 7));
    return made;
  }();
  return frames;
}

struct Receiver {
  IKelvoCamera* camera = nullptr;
  std::mutex mutex;
  std::set<uint32_t> numbers;
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> wrong{0};
  std::atomic<uint64_t> bytes{0};
};

// Runs on: the library's video channel worker.
void OnEvent(KelvoEvent_t event, bool, void* data, int64_t size, uint64_t index, void* user) {
  auto* receiver = static_cast<Receiver*>(user);
  if (event != EVENT_FRAME || data == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  bool right = static_cast<size_t>(size) == kFrameBytes;
  uint32_t number = 0;
  if (right) {
    number = Kelvo::LoadLe32(bytes + kImageBytes);
    const std::vector<uint8_t>& base = BaseFrames()[number % kDistinctFrames];
    right = std::memcmp(bytes, base.data(), kImageBytes) == 0 &&
            std::memcmp(bytes + kImageBytes + 4, base.data() + kImageBytes + 4, kFrameBytes - kImageBytes - 4) == 0;
  }
  receiver->camera->ReleaseImageBuffer(index);
  if (!right) ++receiver->wrong;
  {
    std::lock_guard<std::mutex> lock(receiver->mutex);
    receiver->numbers.insert(number);
  }
  receiver->bytes += static_cast<uint64_t>(size);
  ++receiver->frames;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

std::unique_ptr<kelvo_test::NetNamespace> g_device_ns;

// The simulated device as a program in a child process, in its own
// namespace (kelvo_sim_laser, built with the tests).
pid_t StartDevice(double lossPercent) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
  program = program.substr(0, program.rfind('/')) + "/../tests/sim/kelvo_sim_laser";
  const std::string nsPath = g_device_ns->Path();
  const std::string loss = std::to_string(lossPercent);
  const std::string rate = std::to_string(static_cast<long long>(kLineRate));
  const std::string distinct = std::to_string(kDistinctFrames);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int fd = open(nsPath.c_str(), O_RDONLY);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::perror("eth_laser_stream_bench: the device's namespace");
    _exit(1);
  }
  const char* args[] = {program.c_str(), "--bind", "10.77.0.2", "--host", "10.77.0.1", "--width", "640",
                        "--height", "480", "--variant", "7", "--debug", "1", "--fps", "0", "--line-rate",
                        rate.c_str(), "--loss", loss.c_str(), "--distinct", distinct.c_str(), "--seconds", "3600",
                        nullptr};
  execv(program.c_str(), const_cast<char* const*>(args));
  std::perror(program.c_str());
  _exit(1);
}

void StopDevice(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
}

// range(0): loss in tenths of a percent.
void BM_LaserStream(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0)) / 10.0;
  BaseFrames();
  const pid_t device = StartDevice(loss);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  IKelvoCamera* camera = CreateKelvoApi(KELVOAPI_ETH_LASER);
  Receiver receiver;
  receiver.camera = camera;
  const int opened = camera != nullptr ? camera->InitDevice(kWidth, kHeight, OUTPUT_RAW, 7, "10.77.0.2") : -1;
  if (opened != 0 || camera->RegisterEventCallback(true, &OnEvent, &receiver) != 0) {
    std::fprintf(stderr, "InitDevice: %d\n", opened);
    state.SkipWithError("cannot open the simulated device");
    delete camera;
    StopDevice(device);
    return;
  }
  double cpu = 0;
  double wall = 0;
  uint64_t bytes = 0;
  uint64_t frames = 0;
  uint64_t lost = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(receiver.mutex);
      receiver.numbers.clear();
    }
    const uint64_t framesBefore = receiver.frames.load();
    const uint64_t bytesBefore = receiver.bytes.load();
    const double cpuBefore = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    camera->EnableStream(true);
    const auto deadline = start + std::chrono::seconds(30);
    while (receiver.frames.load() - framesBefore < kFramesPerRun && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto end = std::chrono::steady_clock::now();
    const double cpuAfter = CpuSeconds();
    camera->EnableStream(false);
    // Datagrams still on their way finish their frame after the stop: they
    // are let through before the next run counts its frames.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cpu += cpuAfter - cpuBefore;
    wall += std::chrono::duration<double>(end - start).count();
    bytes += receiver.bytes.load() - bytesBefore;
    frames += receiver.frames.load() - framesBefore;
    std::lock_guard<std::mutex> lock(receiver.mutex);
    if (!receiver.numbers.empty()) {
      // Frames after the last delivered one were still under way at the stop.
      const uint64_t span = *receiver.numbers.rbegin() - *receiver.numbers.begin() + 1;
      lost += span - receiver.numbers.size();
    }
  }
  state.counters["receiver_cpu_s_per_GB"] = bytes > 0 ? cpu / (static_cast<double>(bytes) / 1e9) : 0;
  state.counters["frames_per_s"] = wall > 0 ? static_cast<double>(frames) / wall : 0;
  state.counters["MB_per_s"] = wall > 0 ? static_cast<double>(bytes) / wall / 1e6 : 0;
  state.counters["frames_lost"] = static_cast<double>(lost);
  state.counters["frames_wrong"] = static_cast<double>(receiver.wrong.load());
  camera->RegisterEventCallback(false, nullptr, nullptr);
  delete camera;
  StopDevice(device);
}
BENCHMARK(BM_LaserStream)->Arg(0)->Arg(10)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!kelvo_test::EnterPrivateNetwork()) {
    std::fprintf(stderr, "eth_laser_stream_bench: needs a private network namespace (run as root or in unshare -r)\n");
    return 1;
  }
  g_device_ns = kelvo_test::NetNamespace::Create();
  if (!g_device_ns || !kelvo_test::CreateVethPair("kbh0", "10.77.0.1/24", "kbd0", "10.77.0.2/24", g_device_ns.get())) {
    std::fprintf(stderr, "eth_laser_stream_bench: cannot make the device's network namespace\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_device_ns.reset();
  return 0;
}
