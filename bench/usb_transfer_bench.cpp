// Wall time of the USB transfers on the fake USB bus, with and without the
// look for repeated request acknowledgements that runs between a transfer's
// request and its packets (DropQueuedAcks).
//
// One benchmark per device kind and transfer: a flash item of 600 bytes
// (SetCamera), the two 16x16 maps (DownloadMap), the two lens-shading tables
// of 300 values (DownloadLscTable) and, on the laser device, one 4096-byte
// page (WritePageData). Each round times the transfer once without the look
// (the baseline, through the device object's test seam) and once with it,
// in alternating order (baseline first in even rounds). The device answers
// every command at once; the transfer's own pauses (15 ms after each packet,
// 500 ms before the flash packets) are slept as the product sleeps them. A
// table of the rounds (with the load average at each round's start) and the
// CPUs the process may run on go to standard output; the counters hold the
// medians, their difference and the bound the time with the look must keep:
// the baseline plus 5 % plus 20 ms.
//
// Run pinned, on a calm and on a busy machine:
//   taskset -c 6,7 build/release/bench/usb_transfer_bench
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo_camera.h"
#include "device/usb/usb_interface.h"
#include "device/usb/usb_laser_interface.h"
#include "tests/sim/usb/fake_usb_backend.h"
#include "tests/sim/usb/sim_usb_camera.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr uint8_t kId[8] = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8};

enum class Transfer { kFlashItem, kMap, kTable, kPage };

const char* Name(Transfer transfer) {
  switch (transfer) {
    case Transfer::kFlashItem: return "flash item 600 B";
    case Transfer::kMap: return "maps 16x16";
    case Transfer::kTable: return "tables 300";
    case Transfer::kPage: return "page 4096 B";
  }
  return "?";
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

std::string Cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "?";
  std::string cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    if (!cpus.empty()) cpus += ",";
    cpus += std::to_string(cpu);
  }
  return cpus;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The data of every transfer, and the call that makes one.
struct Payload {
  std::vector<uint16_t> item = std::vector<uint16_t>(300, 0x1234);
  std::vector<uint64_t> mapData = std::vector<uint64_t>(16 * 16, 0x0102030405060708ull);
  std::vector<uint16_t> tableData = std::vector<uint16_t>(300, 0x4321);
  std::vector<char> page = std::vector<char>(4096, 0x5A);

  int Run(IKelvoCamera& camera, Transfer transfer) const {
    switch (transfer) {
      case Transfer::kFlashItem:
        return camera.SetCamera(36, item.data(), 600);
      case Transfer::kMap: {
        PixelMap map;
        map.width = 16;
        map.height = 16;
        map.data = mapData.data();
        return camera.DownloadMap(&map, &map);
      }
      case Transfer::kTable: {
        const LscTable table{static_cast<int32_t>(tableData.size()), tableData.data()};
        return camera.DownloadLscTable(&table, &table);
      }
      case Transfer::kPage:
        return camera.WritePageData(0, page.data(), static_cast<int>(page.size()));
    }
    return -1;
  }
};

void TransferWithAndWithoutTheLook(benchmark::State& state, bool laser, Transfer transfer) {
  kelvo_test::ScopedFakeUsb usb;
  kelvo_test::SimUsbCameraConfig config;
  config.laser = laser;
  kelvo_test::SimUsbCamera sim(usb.bus().Add(), config);
  std::unique_ptr<Kelvo::UsbInterface> device(laser ? new Kelvo::UsbLaserInterface(kId)
                                                   : new Kelvo::UsbInterface(kId));
  Kelvo::UsbInterface& kind = *device;
  if (kind.InitDevice(64, 32, OUTPUT_GRAY, laser ? 8 : 1, nullptr) != 0) {
    state.SkipWithError("InitDevice failed");
    return;
  }
  const Payload payload;
  std::vector<double> base;
  std::vector<double> look;
  std::printf("\n%s, %s: CPUs %s; ms per transfer\n", laser ? "USB laser device" : "USB stereo camera",
              Name(transfer), Cpus().c_str());
  std::printf("%5s %6s | %9s %9s %8s\n", "round", "load", "baseline", "look", "diff");
  int round = 0;
  for (auto _ : state) {
    const double load = LoadAverage();
    double ms[2] = {0, 0};  // [0] baseline, [1] with the look
    for (int i = 0; i < 2; ++i) {
      const int arm = (round % 2 == 0) ? i : 1 - i;
      kind.SetDropQueuedAcksForTesting(arm == 1);
      const Clock::time_point start = Clock::now();
      const int result = payload.Run(kind, transfer);
      ms[arm] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (result != 0) state.SkipWithError("the transfer failed");
    }
    base.push_back(ms[0]);
    look.push_back(ms[1]);
    std::printf("%5d %6.1f | %9.1f %9.1f %8.1f\n", round, load, ms[0], ms[1], ms[1] - ms[0]);
    ++round;
  }
  const double baseMs = Median(base);
  const double lookMs = Median(look);
  const double boundMs = baseMs * 1.05 + 20;
  state.counters["baseline_ms"] = baseMs;
  state.counters["look_ms"] = lookMs;
  state.counters["diff_ms"] = lookMs - baseMs;
  state.counters["bound_ms"] = boundMs;
  state.counters["within"] = lookMs <= boundMs ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  struct Entry {
    const char* name;
    bool laser;
    Transfer transfer;
  };
  const Entry entries[] = {
      {"StereoFlashItem", false, Transfer::kFlashItem}, {"StereoMaps", false, Transfer::kMap},
      {"StereoTables", false, Transfer::kTable},        {"LaserFlashItem", true, Transfer::kFlashItem},
      {"LaserMaps", true, Transfer::kMap},              {"LaserTables", true, Transfer::kTable},
      {"LaserPage", true, Transfer::kPage},
  };
  for (const Entry& entry : entries) {
    benchmark::RegisterBenchmark(entry.name, [entry](benchmark::State& state) {
      TransferWithAndWithoutTheLook(state, entry.laser, entry.transfer);
    })->Iterations(kRounds)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
