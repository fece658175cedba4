// Cost of one Logger::writeLogMessage on the caller's thread: the line goes
// into the in-memory buffer, the writer thread appends it to the log file in
// the current directory (run this from a scratch directory).
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
