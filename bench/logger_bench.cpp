// Cost of one Logger::writeLogMessage on the caller's thread: the line goes
// into the in-memory buffer, the writer thread appends it to the log file in
// the current directory (run this from a scratch directory).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "api/kelvo_logger.h"

namespace {

using Drune::utilSystem::Logger;

// A command trace of typical length.
constexpr const char kLine[] = "Command: SetCamera( 17, 0x7ffd5a2c, 2 ) Internal: UdpTransport::SendData";

void BM_WriteLogMessage(benchmark::State& state) {
  for (auto _ : state) Logger::writeLogMessage(Drune::utilSystem::LOG_INFO, kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogMessage)->Threads(1)->Threads(4)->UseRealTime();

// Bursts of 8192 lines (about 1 MB) with a pause of 20 ms, untimed, after
// each: the writer keeps up, so every line is appended (none dropped at the
// bound), and the figure is the append path alone.
void BM_WriteLogMessageInBursts(benchmark::State& state) {
  int64_t n = 0;
  for (auto _ : state) {
    Logger::writeLogMessage(Drune::utilSystem::LOG_INFO, kLine);
    if (++n % 8192 == 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteLogMessageInBursts);

}  // namespace

BENCHMARK_MAIN();
