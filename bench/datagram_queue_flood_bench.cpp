// Memory a channel's datagram queue keeps after a flood: a sender fills the
// queue of a channel (the sessions' capacities) with 16 KiB datagrams while
// its worker is held up, then the worker drains it. Reports the process's
// resident set before the flood, at its peak and after the drain, in MiB
// (after: as the allocator leaves it, and after malloc_trim hands free heap
// pages back). The pool must not keep what the flood grew.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "libCapture/net/datagram_queue.h"

namespace {

using Kelvo::Buffer;
using Kelvo::DatagramQueue;

constexpr uint32_t kNormalCapacity = 8192;  // the sessions' channel capacity
constexpr uint32_t kRetransCapacity = 1024;
constexpr size_t kLong = 16384;

double ResidentMiB() {
  long pages = 0;
  long resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_FloodThenDrain(benchmark::State& state) {
  const std::vector<char> datagram(kLong, 'x');
  const std::vector<char> normal(1460, 'n');
  for (auto _ : state) {
    DatagramQueue queue(kNormalCapacity, kRetransCapacity);
    // The stream before the flood: every pool buffer in use once.
    for (size_t i = 0; i < queue.PoolSizeForTesting(); ++i) {
      queue.Stage(DatagramQueue::kNormal, normal.data(), normal.size());
      if (i % 64 == 63) {
        queue.Publish();
        while (queue.Next() != nullptr) {
        }
      }
    }
    queue.Publish();
    while (queue.Next() != nullptr) {
    }
    malloc_trim(0);
    const double before = ResidentMiB();
    for (size_t i = 0; i < 2 * static_cast<size_t>(kNormalCapacity); ++i)
      queue.Stage(DatagramQueue::kNormal, datagram.data(), datagram.size());
    queue.Publish();
    const double peak = ResidentMiB();
    while (queue.Next() != nullptr) {
    }
    queue.Next();
    const double after = ResidentMiB();
    malloc_trim(0);
    const double trimmed = ResidentMiB();
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_peak_MiB"] = peak;
    state.counters["rss_after_MiB"] = after;
    state.counters["rss_after_trim_MiB"] = trimmed;
    state.counters["pool_kept_MiB"] = static_cast<double>(queue.FreeStorageBytesForTesting()) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_FloodThenDrain)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
