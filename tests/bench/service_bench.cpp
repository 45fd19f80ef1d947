// The print service over loopback HTTP, end to end (request handling, decoding, the virtual
// printer's page): job rates from one and from four keep-alive clients with latency
// percentiles, and the peak memory of one request carrying a 50 MB image. Prints figures only.
//
//   service_bench [jobs]         (default 200)
//   service_bench large          only the 50 MB image, printed, in a process that has done
//                                nothing else (memory freed by earlier runs would hide the peak)

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/stand_in/virtual_printers.h"
#include "support/fake_handler.h"
#include "support/http_client.h"
#include "support/png_image.h"
#include "support/test_service.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(std::max(1.0, std::ceil(p / 100 * values.size())));
  return values[std::min(rank, values.size()) - 1];
}

// kB from /proc/self/status ("VmHWM", "VmRSS").
long status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key) + 1));
  return -1;
}

struct Run {
  double wall_s = 0;
  std::vector<double> latency_ms;
  int refused = 0;
};

Run run_clients(std::uint16_t port, const std::string& body, int jobs, int clients) {
  Run run;
  std::vector<std::vector<double>> latencies(clients);
  std::vector<int> refused(clients, 0);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      vlm_test::HttpConnection connection(port);
      const int mine = jobs / clients + (c < jobs % clients ? 1 : 0);
      for (int i = 0; i < mine; ++i) {
        auto t0 = Clock::now();
        auto response = connection.request("POST", "/", body);
        auto t1 = Clock::now();
        if (response && response->status == 200)
          latencies[c].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        else
          ++refused[c];
      }
    });
  }
  for (auto& t : threads) t.join();
  run.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  for (int c = 0; c < clients; ++c) {
    run.latency_ms.insert(run.latency_ms.end(), latencies[c].begin(), latencies[c].end());
    run.refused += refused[c];
  }
  return run;
}

void report(const char* name, const Run& run, int jobs) {
  std::printf("%-26s %4zu/%d ok  %8.1f jobs/s  p50 %7.2f ms  p99 %7.2f ms  refused %d\n", name,
              run.latency_ms.size(), jobs, run.latency_ms.size() / run.wall_s,
              percentile(run.latency_ms, 50), percentile(run.latency_ms, 99), run.refused);
}

// One request carrying a 50 MB image (noise, so that it stays that large as a PNG).
void measure_large_request(std::uint16_t port, const std::string& wire, const char* name) {
  // Reset the peak to what the process holds now, so the peak below is the request's own.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long before_kb = status_kb("VmRSS:");
  auto t0 = Clock::now();
  vlm_test::HttpConnection connection(port);
  connection.send(wire);
  auto response = connection.read_response();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const long peak_kb = status_kb("VmHWM:");
  std::printf(
      "%-26s body %.1f MB: status %u in %.2f s; RSS before %.1f MB, peak %.1f MB (+%.1f MB, "
      "%.2fx the body)\n",
      name, wire.size() / 1e6, response ? response->status : 0, seconds, before_kb / 1024.0,
      peak_kb / 1024.0, (peak_kb - before_kb) / 1024.0,
      (peak_kb - before_kb) * 1024.0 / static_cast<double>(wire.size()));
  if (response && response->status != 200)
    std::printf("  answer: %.200s\n", response->body.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const bool large_only = argc > 1 && std::string_view(argv[1]) == "large";
  const int jobs = argc > 1 && !large_only ? std::atoi(argv[1]) : 200;
  auto scratch = std::filesystem::temp_directory_path() /
                 fmt::format("vlm-service-bench-{}", static_cast<long>(::getpid()));
  std::filesystem::create_directories(scratch / "pages");

  auto description = vlm_stand_in::builtin_description();
  description.output_dir = scratch / "pages";
  vlm_stand_in::install(description);

  const std::string badge = vlm_test::make_badge_png();
  const std::string body =
      fmt::format(R"({{"image":"{}","format":"png"}})", vlm_test::base64_encode(badge));
  std::string wire;
  {
    std::string big = vlm_test::make_noise_png(3600, 3600);
    wire = vlm_test::make_request(
        "POST", "/",
        fmt::format(R"({{"image":"{}","format":"png"}})", vlm_test::base64_encode(big)));
    std::printf("large image: 3600x3600 RGBA noise PNG, %.1f MB\n", big.size() / 1e6);
  }
  std::printf("badge PNG 732x1181 RGBA: %zu bytes, request body %zu bytes, %u processors\n\n",
              badge.size(), body.size(), std::max(1u, std::thread::hardware_concurrency()));

  for (bool printing : {false, true}) {
    if (large_only && !printing) continue;
    auto options = vlm_test::loopback_options();
    options.worker_threads = 0;  // one per processor, as the product runs
    options.job_dir = scratch / "jobs";
    options.cleanup_delay = std::chrono::milliseconds(500);
    if (!printing)
      options.handler = vlm_test::echo_handler(std::make_shared<vlm_test::SeenRequests>());
    vlm_test::TestService service(options);
    if (!service.listening()) {
      std::fprintf(stderr, "the service did not start\n");
      return 1;
    }
    std::printf("%s\n", printing ? "whole jobs (handle_request, virtual printer):"
                                 : "listener alone (answers without printing):");
    if (large_only) {
      // The first job makes the job folder, the printer's page bitmap and the log's buffers.
      run_clients(service.port(), body, 1, 1);
      measure_large_request(service.port(), wire, "  50 MB image request");
      break;
    }
    run_clients(service.port(), body, std::min(jobs, 10), 1);  // warm-up
    report("  sequential (1 client)", run_clients(service.port(), body, jobs, 1), jobs);
    report("  concurrent (4 clients)", run_clients(service.port(), body, jobs, 4), jobs);
    measure_large_request(service.port(), wire, "  50 MB image request");
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  return 0;
}
