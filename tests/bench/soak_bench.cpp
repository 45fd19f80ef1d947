// A soak of a running print service on this machine: N keep-alive clients each send M badge jobs
// over loopback, in rounds; then it waits for the delayed deletion and reports what went wrong.
// Prints figures only.
//
//   soak_bench --port P [--clients N] [--jobs M] [--rounds R] [--pid PID] [--job-dir DIR]
//              [--wait SECONDS] [--padding-mb MB]
//
// Defaults: 8 clients, 1,000 jobs each, 4 rounds, the service found by its listening socket
// (it must run as this user), the default job folder, 35 s of waiting (the 30 s deletion delay
// and some room). Reports errors (answers other than 200, broken connections), job ids that
// repeat, job files still there after the wait, the job folder's largest size while the jobs
// ran, and the service's resident memory and open descriptors at the start, after each round and
// at the end. --padding-mb sends a 1 x 1 picture followed by that many MB (10^6 bytes) of
// padding instead of the badge: it prints at once, so its job file is what fills the folder.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "server/job_files.h"
#include "support/http_client.h"
#include "support/png_image.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vlm_bench::listening_pid;
using vlm_bench::print_usage;
using vlm_bench::usage_of;

// Bounds, so that a mistyped number cannot run for days.
constexpr int kMaxClients = 64;
constexpr int kMaxJobs = 100'000;
constexpr int kMaxWaitSeconds = 600;
constexpr int kMaxPaddingMb = 50;
constexpr auto kDeadline = std::chrono::hours(2);

int usage() {
  std::fprintf(stderr,
               "usage: soak_bench --port P [--clients N<=%d] [--jobs M<=%d] [--rounds R] "
               "[--pid PID] [--job-dir DIR] [--wait SECONDS<=%d] [--padding-mb MB<=%d]\n",
               kMaxClients, kMaxJobs, kMaxWaitSeconds, kMaxPaddingMb);
  return 2;
}

struct Totals {
  std::mutex mutex;
  std::vector<std::string> job_ids;
  std::map<std::string, int> errors;  // what went wrong, how often
  long ok = 0;
};

void run_client(std::uint16_t port, const std::string& body, int jobs, Totals& totals) {
  static const std::regex job_id(R"re("job_id":"([0-9]+)")re");
  std::optional<vlm_test::HttpConnection> connection;
  std::vector<std::string> ids;
  std::map<std::string, int> errors;
  for (int i = 0; i < jobs; ++i) {
    try {
      if (!connection) connection.emplace(port);
      auto response = connection->request("POST", "/", body);
      if (!response) {
        ++errors["connection ended before the answer"];
        connection.reset();
        continue;
      }
      std::smatch match;
      if (response->status != 200) {
        ++errors[fmt::format("{} {}", response->status, response->body.substr(0, 120))];
      } else if (!std::regex_search(response->body, match, job_id)) {
        ++errors["200 without a job id: " + response->body.substr(0, 120)];
      } else {
        ids.push_back(match[1]);
      }
      const auto connection_header = response->header("Connection");
      if (connection_header && *connection_header == "close") connection.reset();
    } catch (const std::exception& e) {
      ++errors[std::string("client: ") + e.what()];
      connection.reset();
    }
  }
  std::lock_guard lock(totals.mutex);
  totals.ok += static_cast<long>(ids.size());
  totals.job_ids.insert(totals.job_ids.end(), ids.begin(), ids.end());
  for (const auto& [what, n] : errors) totals.errors[what] += n;
}

// Samples the job folder's size (the bytes of its files) until stopped; keeps the largest.
class FolderWatch {
 public:
  explicit FolderWatch(fs::path dir) : dir_(std::move(dir)), thread_([this] { watch(); }) {}
  ~FolderWatch() { stop(); }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::uintmax_t largest_bytes() const { return largest_bytes_; }
  long largest_files() const { return largest_files_; }

 private:
  void watch() {
    while (running_) {
      std::uintmax_t bytes = 0;
      long files = 0;
      std::error_code ec;
      for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code size_ec;
        const auto size = it->file_size(size_ec);
        if (size_ec) continue;  // removed meanwhile
        bytes += size;
        ++files;
      }
      if (bytes > largest_bytes_) largest_bytes_ = bytes;
      if (files > largest_files_) largest_files_ = files;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  fs::path dir_;
  std::atomic<bool> running_{true};
  std::atomic<std::uintmax_t> largest_bytes_{0};
  std::atomic<long> largest_files_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  int clients = 8, jobs = 1000, rounds = 4, wait_s = 35, padding_mb = 0;
  std::optional<long> pid;
  fs::path job_dir;
  const bool read = vlm_bench::read_options(
      argc, argv,
      {{"--port", [&](const std::string& v) { port = static_cast<unsigned>(std::stoul(v)); }},
       {"--clients", [&](const std::string& v) { clients = std::stoi(v); }},
       {"--jobs", [&](const std::string& v) { jobs = std::stoi(v); }},
       {"--rounds", [&](const std::string& v) { rounds = std::stoi(v); }},
       {"--pid", [&](const std::string& v) { pid = std::stol(v); }},
       {"--job-dir", [&](const std::string& v) { job_dir = v; }},
       {"--wait", [&](const std::string& v) { wait_s = std::stoi(v); }},
       {"--padding-mb", [&](const std::string& v) { padding_mb = std::stoi(v); }}});
  if (!read || port == 0 || port > 65535 || clients < 1 || clients > kMaxClients || jobs < 1 ||
      jobs > kMaxJobs || rounds < 1 || rounds > jobs || wait_s < 0 || wait_s > kMaxWaitSeconds ||
      padding_mb < 0 || padding_mb > kMaxPaddingMb)
    return usage();
  if (!pid) pid = listening_pid(port);
  if (!pid) {
    std::fprintf(stderr, "no process of this user listens on port %u (give --pid)\n", port);
    return 1;
  }
  if (job_dir.empty()) {
    auto found = vlm_print_server::server::default_job_dir();
    if (!found) {
      std::fprintf(stderr, "%s\n", found.error().c_str());
      return 1;
    }
    job_dir = *found;
  }

  // A watchdog: the client has no time-outs of its own, so a service that stops answering would
  // otherwise hold the soak for ever.
  std::thread([] {
    std::this_thread::sleep_for(kDeadline);
    std::fprintf(
        stderr, "soak: gave up after %ld minutes\n",
        static_cast<long>(std::chrono::duration_cast<std::chrono::minutes>(kDeadline).count()));
    std::_Exit(3);
  }).detach();

  std::string image = padding_mb > 0 ? vlm_test::make_plain_png(1, 1) : vlm_test::make_badge_png();
  image.append(static_cast<std::size_t>(padding_mb) * 1'000'000, '\0');
  const double image_mb = image.size() / 1e6;
  const std::string body =
      fmt::format(R"({{"image":"{}","format":"png"}})", vlm_test::base64_encode(image));
  std::string().swap(image);
  std::printf(
      "soak: %d clients x %d jobs of %.1f MB images on 127.0.0.1:%u (service pid %ld), %d rounds, "
      "job folder %s\n",
      clients, jobs, image_mb, port, *pid, rounds, job_dir.c_str());
  print_usage("start", usage_of(*pid));

  Totals totals;
  FolderWatch folder(job_dir);
  const auto started = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    const int per_client = jobs / rounds + (round < jobs % rounds ? 1 : 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back(
          [&] { run_client(static_cast<std::uint16_t>(port), body, per_client, totals); });
    for (auto& t : threads) t.join();
    print_usage(fmt::format("after round {}", round + 1).c_str(), usage_of(*pid));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  folder.stop();

  std::set<std::string> unique(totals.job_ids.begin(), totals.job_ids.end());
  long errors = 0;
  for (const auto& [what, n] : totals.errors) errors += n;
  std::printf("jobs: %ld printed, %ld errors in %.1f s (%.1f jobs/s)\n", totals.ok, errors, seconds,
              totals.ok / seconds);
  for (const auto& [what, n] : totals.errors) std::printf("  %6d x %s\n", n, what.c_str());
  std::printf("job ids: %zu unique, %zu repeated\n", unique.size(),
              totals.job_ids.size() - unique.size());
  std::printf("job folder while the jobs ran: at most %.1f MiB in %ld files\n",
              folder.largest_bytes() / 1048576.0, folder.largest_files());

  std::printf("waiting %d s for the delayed deletion...\n", wait_s);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(wait_s));
  long left = 0, others = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(job_dir, ec)) {
    const std::string name = entry.path().filename().string();
    const auto dot = name.find('.');
    if (name.rfind("print_", 0) == 0 && dot != std::string::npos &&
        unique.count(name.substr(6, dot - 6)) != 0)
      ++left;
    else
      ++others;
  }
  std::printf("job files left after %d s: %ld of this soak's jobs (%ld other files in %s)\n",
              wait_s, left, others, job_dir.c_str());
  print_usage("end", usage_of(*pid));
  return errors == 0 && unique.size() == totals.job_ids.size() && left == 0 ? 0 : 1;
}
