// What one log record costs: dropped below the threshold, formatted, and written to the outputs.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "log/log_setup.h"
#include "log/logging.h"
#include "support/scratch_folder.h"

namespace {

using namespace vlm_print_server::logging;

void BM_DroppedDebugRecord(benchmark::State& state) {
  for (auto _ : state) VLM_DEBUG("vlm_print_server::print", "    detail {} of {}", 3, "many");
}
BENCHMARK(BM_DroppedDebugRecord);

void BM_FormatLine(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        format_line(Level::Info, "vlm_print_server::server", "✓ Print server: job printed", now));
  }
}
BENCHMARK(BM_FormatLine);

// File (flushed per line) and a page output without a window; standard output left out. Set up
// once for every thread count.
bool log_to_scratch_folder() {
  static vlm_test::ScratchFolder folder;
  static const bool ok = setup_logging({folder.path(), "bench.log", false}).has_value();
  return ok;
}

void BM_InfoLineToFileAndPage(benchmark::State& state) {
  if (!log_to_scratch_folder()) {
    state.SkipWithError("set-up failed");
    return;
  }
  for (auto _ : state) VLM_INFO("vlm_print_server::server", "✓ Print server: job {} printed", 42);
}
BENCHMARK(BM_InfoLineToFileAndPage)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
