// What one log record costs: dropped below the threshold, formatted, and written to the outputs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "log/log_setup.h"
#include "log/logging.h"
#include "log/stream_output.h"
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

// Standard output's output as the logging thread sees it (the CPU column is the caller's own
// time). A pipe nobody reads: a writer that waited for the stream would stop the caller for good
// once the pipe is full; here the first lines fill the pipe and the backlog, and the rest are
// dropped. /dev/null takes every line: the loop waits for the writer now and then, so that no
// line finds the backlog full.
void BM_StandardOutputLine(benchmark::State& state, bool unread_pipe) {
  ignore_broken_pipe_signal();
  int fds[2] = {-1, -1};
  if (unread_pipe) {
    if (::pipe(fds) != 0) return state.SkipWithError("pipe");
  } else {
    fds[1] = ::open("/dev/null", O_WRONLY);
  }
  const std::string line =
      "[2025-10-08][21:56:16][vlm_print_server::server][WARN] \u26a0 Print server: Received "
      "invalid print request format: missing field `image` at line 1 column 2";
  const Record record{Level::Warn, "vlm_print_server::server", line, line};
  {
    StreamOutput output(fds[1]);
    std::size_t taken = 0;
    for (auto _ : state) {
      output.write_record(record);
      if (!unread_pipe && ++taken % 128 == 0) output.wait_written(std::chrono::seconds(10));
    }
  }
  if (unread_pipe) {
    ::close(fds[0]);  // the writer thread, stuck on the full pipe, fails and ends
  } else {
    ::close(fds[1]);
  }
}
BENCHMARK_CAPTURE(BM_StandardOutputLine, unread_pipe, true);
BENCHMARK_CAPTURE(BM_StandardOutputLine, dev_null, false);

// The same line written straight to /dev/null under a lock, as the output did before it had a
// thread of its own: what the caller paid per line while standard output kept up.
void BM_StandardOutputLineWrittenByTheCaller(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY);
  const std::string line =
      "[2025-10-08][21:56:16][vlm_print_server::server][WARN] \u26a0 Print server: Received "
      "invalid print request format: missing field `image` at line 1 column 2\n";
  std::mutex mutex;
  for (auto _ : state) {
    std::lock_guard lock(mutex);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
}
BENCHMARK(BM_StandardOutputLineWrittenByTheCaller);

}  // namespace

BENCHMARK_MAIN();
