// A running print service on this machine while one address tries to hold its whole request
// memory: two connections declare the largest body and send 64 MiB of it each, many small
// bodies are sent in part, then all of them trickle a byte now and then (under the silence
// limit). Meanwhile a kiosk on another address prints badges. Prints figures only: the badges'
// outcomes and latency, what the attacker's connections were answered and when the service
// closed them, and the service's resident memory and descriptors before, during and after.
//
//   peer_share_bench --port P [--from A] [--addresses N] [--large N] [--small N] [--hold S]
//                    [--jobs J] [--pid PID]
//
// Defaults: the attacker on 127.0.0.2 (with --addresses N, on N addresses from there, its
// connections dealt out in turn), 2 large bodies, 1,700 small ones (64 KiB declared, 20,000 bytes
// sent), a byte from each every 10 s for 45 s, 20 badges from 127.0.0.1 spread over that time;
// the service found by its listening socket (it must run as this user). Loopback only.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "loopback_clients.h"
#include "support/http_client.h"
#include "support/png_image.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds, so that a mistyped number cannot exhaust the machine or run for long.
constexpr int kMaxLarge = 4;
constexpr int kMaxSmall = 10'000;
constexpr int kMaxAddresses = 64;
constexpr int kMaxJobs = 200;
constexpr int kMaxSeconds = 300;

// The largest body the service reads, as the attack of record declared it.
constexpr std::size_t kLargeDeclared = 209'780'734;
constexpr std::size_t kLargeSent = 64 * 1024 * 1024;
constexpr std::size_t kSmallDeclared = 64 * 1024;
constexpr std::size_t kSmallSent = 20'000;

int usage() {
  std::fprintf(stderr,
               "usage: peer_share_bench --port P [--from A] [--addresses N<=%d] [--large N<=%d] "
               "[--small N<=%d] [--hold S<=%d] [--jobs J<=%d] [--pid PID]\n",
               kMaxAddresses, kMaxLarge, kMaxSmall, kMaxSeconds, kMaxJobs);
  return 2;
}

struct Attacker {
  int fd = -1;
  bool large = false;
  vlm_bench::Received received;
  Clock::time_point closed_at{};
};

void look_at(std::vector<Attacker>& attackers) {
  const auto now = Clock::now();
  for (auto& a : attackers) {
    if (a.received.closed) continue;
    vlm_bench::take_what_came(a.fd, a.received);
    if (a.received.closed) a.closed_at = now;
  }
}

// How the attacker's connections stand: by the answer they got, and how many the service closed.
void print_attackers(const char* when, const std::vector<Attacker>& attackers,
                     Clock::time_point opening) {
  std::map<unsigned, int> by_status;
  int closed = 0;
  double last_close = 0;
  for (const auto& a : attackers) {
    ++by_status[vlm_bench::answer_status(a.received)];
    if (!a.received.closed) continue;
    ++closed;
    last_close = std::max(last_close, std::chrono::duration<double>(a.closed_at - opening).count());
  }
  std::string statuses;
  for (const auto& [status, count] : by_status)
    statuses += status ? fmt::format(" {} x{}", status, count) : fmt::format(" none x{}", count);
  std::printf(
      "%-10s attacker: %zu connections, answers:%s; %d closed by the service (last %.1f s)\n", when,
      attackers.size(), statuses.c_str(), closed, last_close);
  std::fflush(stdout);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  std::string from = "127.0.0.2";
  int addresses = 1, large = 2, small = 1700, hold_s = 45, jobs = 20;
  std::optional<long> pid;
  const bool read = vlm_bench::read_options(
      argc, argv,
      {{"--port", [&](const std::string& v) { port = static_cast<unsigned>(std::stoul(v)); }},
       {"--from", [&](const std::string& v) { from = v; }},
       {"--addresses", [&](const std::string& v) { addresses = std::stoi(v); }},
       {"--large", [&](const std::string& v) { large = std::stoi(v); }},
       {"--small", [&](const std::string& v) { small = std::stoi(v); }},
       {"--hold", [&](const std::string& v) { hold_s = std::stoi(v); }},
       {"--jobs", [&](const std::string& v) { jobs = std::stoi(v); }},
       {"--pid", [&](const std::string& v) { pid = std::stol(v); }}});
  if (!read || port == 0 || port > 65535 || addresses < 1 || addresses > kMaxAddresses ||
      large < 0 || large > kMaxLarge || small < 0 || small > kMaxSmall || hold_s < 1 ||
      hold_s > kMaxSeconds || jobs < 1 || jobs > kMaxJobs ||
      vlm_bench::nth_address(from, static_cast<unsigned>(addresses - 1)).rfind("127.", 0) != 0)
    return usage();
  pid = vlm_bench::find_service(port, pid);
  if (!pid) return 1;
  vlm_bench::raise_descriptor_limit();
  vlm_bench::end_after(std::chrono::seconds(hold_s + 180), "peer_share_bench");

  std::printf(
      "one address holding the memory, against 127.0.0.1:%u (service pid %ld): from %s (%d "
      "address%s), %d large bodies (%zu declared, %zu sent), %d small (%zu declared, %zu sent), "
      "a byte each every 10 s for %d s; %d badges from 127.0.0.1 meanwhile\n",
      port, *pid, from.c_str(), addresses, addresses == 1 ? "" : "es", large, kLargeDeclared,
      kLargeSent, small, kSmallDeclared, kSmallSent, hold_s, jobs);
  const vlm_bench::Usage start = vlm_bench::usage_of(*pid);
  vlm_bench::print_usage("before", start);

  const std::string large_body =
      fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", kLargeDeclared,
                  std::string(kLargeSent, 'A'));
  const std::string small_body =
      fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", kSmallDeclared,
                  std::string(kSmallSent, 'A'));
  std::vector<Attacker> attackers;
  attackers.reserve(static_cast<std::size_t>(large + small));
  int could_not_connect = 0;
  const auto opening = Clock::now();
  for (int i = 0; i < large + small; ++i) {
    const std::string address = vlm_bench::nth_address(from, static_cast<unsigned>(i % addresses));
    const int fd = vlm_bench::connect_from(address, port);
    if (fd < 0) {
      ++could_not_connect;
      continue;
    }
    Attacker a;
    a.fd = fd;
    a.large = i < large;
    // A refused body is cut off; the rest of it is not sent.
    vlm_bench::send_all(fd, a.large ? large_body : small_body, a.large ? 10s : 1s);
    attackers.push_back(a);
  }
  std::printf("opened %zu attacker connections in %.0f ms (%d could not connect)\n",
              attackers.size(), ms_since(opening), could_not_connect);
  std::this_thread::sleep_for(1s);
  look_at(attackers);
  print_attackers("opened", attackers, opening);
  vlm_bench::print_usage("during", vlm_bench::usage_of(*pid));

  // A byte from each connection every 10 s, dealt out over the 10 s.
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    for (std::size_t step = 0; trickling; ++step) {
      for (std::size_t i = step % 100; i < attackers.size(); i += 100)
        if (!attackers[i].received.closed) vlm_bench::send_some(attackers[i].fd, "a");
      std::this_thread::sleep_for(100ms);
    }
  });

  const std::string job = vlm_bench::badge_job();
  std::vector<double> latencies;
  std::map<std::string, int> failures;
  const auto every =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(hold_s)) / jobs;
  const auto badges_start = Clock::now();
  for (int j = 0; j < jobs; ++j) {
    std::this_thread::sleep_until(badges_start + every * j);
    std::string failure;
    if (auto ms = vlm_bench::print_badge(port, job, failure))
      latencies.push_back(*ms);
    else
      ++failures[failure];
  }
  trickling = false;
  trickle.join();
  look_at(attackers);

  vlm_bench::print_badge_latencies(latencies, jobs);
  for (const auto& [what, count] : failures) std::printf("  %d x %s\n", count, what.c_str());
  print_attackers(fmt::format("+{:.0f} s", ms_since(opening) / 1000).c_str(), attackers, opening);
  vlm_bench::print_usage("during, at the end", vlm_bench::usage_of(*pid));

  for (auto& a : attackers) ::close(a.fd);
  std::this_thread::sleep_for(2s);
  const vlm_bench::Usage end = vlm_bench::usage_of(*pid);
  vlm_bench::print_usage("after", end);
  return failures.empty() ? 0 : 1;
}
