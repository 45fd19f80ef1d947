// What serving an embedded file costs: the path lookup alone, and the lookup with the whole
// Brotli stream decompressed into a new buffer, for every file the program embeds.

#include <benchmark/benchmark.h>

#include <string>

#include "config/embedded_assets.h"

namespace {

using vlm_print_server::config::EMBEDDED_ASSETS;

void BM_FindIndexHtml(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EMBEDDED_ASSETS.find("/index.html"));
}
BENCHMARK(BM_FindIndexHtml);

void BM_FindMissingPath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(EMBEDDED_ASSETS.find("/assets/missing.js"));
}
BENCHMARK(BM_FindMissingPath);

// One benchmark per embedded file: bytes per second are the served (decompressed) bytes.
void BM_Serve(benchmark::State& state, std::string path) {
  std::size_t served = 0;
  for (auto _ : state) {
    auto bytes = EMBEDDED_ASSETS.get(path);
    served += bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(served));
}

const bool registered = [] {
  for (const auto& entry : EMBEDDED_ASSETS.entries()) {
    benchmark::RegisterBenchmark(("BM_Serve" + std::string(entry.path)).c_str(), BM_Serve,
                                 std::string(entry.path));
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
