// One badge job over loopback HTTP against the same job in process, in one run: the in-process
// job is print_document on the badge file (what the service calls once it has the file); the
// HTTP job is the whole request (read, JSON, base64, job file, the same print_document with the
// same printer and settings, the answer, the file's later removal) and the client's own send and
// receive. Then the rate from four keep-alive clients against one. Prints figures only.
//
//   http_job_bench [jobs] [pages]     jobs: default 200; pages: 1 writes the virtual printer's
//                                     page images (default 0: drawn, not written)
//
// Times move with the machine's load; instruction counts do not. Under callgrind the program
// dumps one profile part per phase, and scripts/bench-http-job reads their totals:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out build/default/tests/http_job_bench 20

#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "print/stores.h"
#include "print/windows/print_document.h"
#include "support/http_client.h"
#include "support/png_image.h"
#include "support/test_service.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPrinter = "Label Printer QL-62";

// Nearest rank.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100 * v.size())));
  return v[std::min(rank, v.size()) - 1];
}
double median(const std::vector<double>& v) { return percentile(v, 50); }

// Seconds of wall time and per-job latencies of `jobs` jobs spread over `clients` threads.
struct Run {
  double wall_s = 0;
  std::vector<double> ms;
  int failed = 0;
  double rate() const { return ms.size() / wall_s; }
};

template <class Job>
Run run(int jobs, int clients, Job job) {
  Run result;
  std::vector<std::vector<double>> ms(clients);
  std::vector<int> failed(clients, 0);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      auto state = job.start();
      const int mine = jobs / clients + (c < jobs % clients ? 1 : 0);
      for (int i = 0; i < mine; ++i) {
        const auto t0 = Clock::now();
        const bool ok = job.once(state);
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (ok)
          ms[c].push_back(took);
        else
          ++failed[c];
      }
    });
  }
  for (auto& t : threads) t.join();
  result.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  for (int c = 0; c < clients; ++c) {
    result.ms.insert(result.ms.end(), ms[c].begin(), ms[c].end());
    result.failed += failed[c];
  }
  return result;
}

struct InProcessJob {
  std::string file;
  vlm_print_server::print::PrintSettings settings;
  int start() const { return 0; }
  bool once(int) const {
    return vlm_print_server::print::windows::print_document(kPrinter, file, settings).has_value();
  }
};

struct HttpJob {
  std::uint16_t port;
  const std::string* body;
  std::unique_ptr<vlm_test::HttpConnection> start() const {
    return std::make_unique<vlm_test::HttpConnection>(port);
  }
  bool once(const std::unique_ptr<vlm_test::HttpConnection>& connection) const {
    auto response = connection->request("POST", "/", *body);
    return response && response->status == 200;
  }
};

void report(const char* name, const Run& r) {
  std::printf("%-30s %4zu ok %3d failed %7.1f jobs/s  p50 %6.2f ms  p90 %6.2f ms  p99 %6.2f ms\n",
              name, r.ms.size(), r.failed, r.rate(), median(r.ms), percentile(r.ms, 90),
              percentile(r.ms, 99));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool profiled = RUNNING_ON_VALGRIND != 0;
  const int jobs = argc > 1 ? std::max(1, std::atoi(argv[1])) : (profiled ? 20 : 200);
  const bool pages = argc > 2 && std::atoi(argv[2]) != 0;
  const fs::path scratch =
      fs::temp_directory_path() / fmt::format("vlm-http-job-bench-{}", static_cast<long>(getpid()));
  fs::create_directories(scratch / "pages");

  auto description = vlm_stand_in::builtin_description();
  description.output_dir = scratch / "pages";
  description.page_output = pages;
  vlm_stand_in::install(description);

  const std::string badge = vlm_test::make_badge_png();
  const std::string file = (scratch / "badge.png").string();
  std::ofstream(file, std::ios::binary) << badge;
  const std::string body =
      fmt::format(R"({{"image":"{}","format":"png"}})", vlm_test::base64_encode(badge));
  // The front end's default settings, on both sides.
  const vlm_print_server::print::PrintSettings settings{
      "landscape", "high", vlm_print_server::print::ScaleMode::Fit, "62x100mm", std::nullopt};
  (void)vlm_print_server::SELECTED_PRINTER->replace(std::string(kPrinter));
  (void)vlm_print_server::PRINTER_SETTINGS->replace(settings);

  auto options = vlm_test::loopback_options();
  options.worker_threads = 0;  // one per processor, as the product runs
  options.job_dir = scratch / "jobs";
  options.cleanup_delay = std::chrono::milliseconds(200);
  vlm_test::TestService service(options);
  if (!service.listening()) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }
  std::printf(
      "badge PNG 732x1181 RGBA %zu bytes, body %zu bytes; %d jobs per run; page images %s; "
      "%u processors%s\n",
      badge.size(), body.size(), jobs, pages ? "written" : "not written",
      std::max(1u, std::thread::hardware_concurrency()), profiled ? "; under valgrind" : "");

  const InProcessJob in_process{file, settings};
  const HttpJob http{service.port(), &body};
  run(std::min(jobs, 10), 1, in_process);  // warm-up: page bitmaps, caches, connections
  run(std::min(jobs, 10), 1, http);
  vlm_stand_in::flush_page_output();

  CALLGRIND_DUMP_STATS_AT("warm-up");
  const Run local = run(jobs, 1, in_process);
  vlm_stand_in::flush_page_output();
  CALLGRIND_DUMP_STATS_AT("in-process");
  const Run remote = run(jobs, 1, http);
  vlm_stand_in::flush_page_output();
  CALLGRIND_DUMP_STATS_AT("http");

  report("in process (print_document)", local);
  report("over HTTP, 1 client", remote);
  std::printf("HTTP / in-process time per job: %.2f\n\n", median(remote.ms) / median(local.ms));
  if (!profiled) {
    const Run four = run(jobs, 4, http);
    const Run local_four = run(jobs, 4, in_process);
    report("over HTTP, 4 clients", four);
    report("in process, 4 threads", local_four);
    std::printf("4 clients / 1 client rate: %.2f (in process: %.2f)\n", four.rate() / remote.rate(),
                local_four.rate() / local.rate());
  }
  vlm_stand_in::flush_page_output();
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
