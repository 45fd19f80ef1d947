// A running print service on this machine while one address tries to hold its whole request
// memory: two connections declare the largest body and send 64 MiB of it each, many small
// bodies are sent in part, then all of them trickle a byte now and then (under the silence
// limit). Meanwhile a kiosk on another address prints badges. Prints figures only: the badges'
// outcomes and latency, what the attacker's connections were answered and when the service
// closed them, and the service's resident memory and descriptors before, during and after.
//
//   peer_share_bench --port P [--from A] [--addresses N] [--large N] [--small N] [--hold S]
//                    [--jobs J] [--pid PID] [--flood R [--keep K]] [--drains N]
//
// Defaults: the attacker on 127.0.0.2 (with --addresses N, on N addresses from there, its
// connections dealt out in turn), 2 large bodies, 1,700 small ones (64 KiB declared, 20,000 bytes
// sent), a byte from each every 10 s for 45 s, 20 badges from 127.0.0.1 spread over that time;
// the service found by its listening socket (it must run as this user). Loopback only.
//
// --flood R: a connect flood instead, R connections a second from each address (which keeps at
// most K open, 1,000 by default), while the kiosk prints. --drains N: N drains that must end on
// time instead, the service stopped for a while meanwhile (see run_drains).

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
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
constexpr int kMaxRate = 20'000;
constexpr int kMaxKeep = 5'000;
constexpr int kMaxDrains = 1'000;

// The largest body the service reads, as the attack of record declared it.
constexpr std::size_t kLargeDeclared = 209'780'734;
constexpr std::size_t kLargeSent = 64 * 1024 * 1024;
constexpr std::size_t kSmallDeclared = 64 * 1024;
constexpr std::size_t kSmallSent = 20'000;

int usage() {
  std::fprintf(stderr,
               "usage: peer_share_bench --port P [--from A] [--addresses N<=%d] [--large N<=%d] "
               "[--small N<=%d] [--hold S<=%d] [--jobs J<=%d] [--pid PID] [--flood R<=%d "
               "[--keep K<=%d]] [--drains N<=%d]\n",
               kMaxAddresses, kMaxLarge, kMaxSmall, kMaxSeconds, kMaxJobs, kMaxRate, kMaxKeep,
               kMaxDrains);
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

// The kiosk: `jobs` badges spread evenly over `hold_s` seconds, one after another.
struct Badges {
  std::vector<double> latencies;
  std::map<std::string, int> failures;  // by the failure's text
};

Badges print_paced_badges(unsigned port, int hold_s, int jobs) {
  const std::string job = vlm_bench::badge_job();
  Badges badges;
  const auto every =
      std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(hold_s)) / jobs;
  const auto badges_start = Clock::now();
  for (int j = 0; j < jobs; ++j) {
    std::this_thread::sleep_until(badges_start + every * j);
    std::string failure;
    if (auto ms = vlm_bench::print_badge(port, job, failure))
      badges.latencies.push_back(*ms);
    else
      ++badges.failures[failure];
  }
  return badges;
}

// The connect flood: from each of `addresses` addresses, `rate` new connections a second that
// send nothing, each address keeping at most `keep` of them open (the oldest closed first),
// while the kiosk prints badges. Prints the badges' outcomes, what the flood's connections were
// answered, and the service's descriptors (the most seen while it ran).
int run_flood(unsigned port, long pid, const std::string& from, int addresses, int rate, int keep,
              int hold_s, int jobs) {
  std::printf(
      "a connect flood against 127.0.0.1:%u (service pid %ld): from %s (%d address%s), %d "
      "connections a second from each, at most %d open each, for %d s; %d badges from 127.0.0.1 "
      "meanwhile\n",
      port, pid, from.c_str(), addresses, addresses == 1 ? "" : "es", rate, keep, hold_s, jobs);
  vlm_bench::print_usage("before", vlm_bench::usage_of(pid));
  std::atomic<bool> flooding{true};
  std::atomic<long> most_descriptors{0};
  std::thread watch([&] {
    while (flooding) {
      const long now = vlm_bench::usage_of(pid).descriptors;
      if (now > most_descriptors) most_descriptors = now;
      std::this_thread::sleep_for(200ms);
    }
  });
  struct Tally {
    long opened = 0, failed = 0, answered_503 = 0, answered_other = 0, closed_unanswered = 0;
  };
  std::vector<Tally> tallies(static_cast<std::size_t>(addresses));
  std::vector<std::thread> floods;
  const auto until = Clock::now() + std::chrono::seconds(hold_s);
  for (int a = 0; a < addresses; ++a)
    floods.emplace_back([&, a] {
      const std::string address = vlm_bench::nth_address(from, static_cast<unsigned>(a));
      Tally& tally = tallies[static_cast<std::size_t>(a)];
      std::deque<std::pair<int, vlm_bench::Received>> open;
      auto settle = [&](int fd, vlm_bench::Received& received) {
        vlm_bench::take_what_came(fd, received);
        const unsigned status = vlm_bench::answer_status(received);
        if (status == 503)
          ++tally.answered_503;
        else if (status != 0)
          ++tally.answered_other;
        else if (received.closed)
          ++tally.closed_unanswered;
        ::close(fd);
      };
      const auto every = std::chrono::microseconds(1'000'000 / rate);
      auto next = Clock::now();
      while (Clock::now() < until) {
        std::this_thread::sleep_until(next);
        next += every;
        if (static_cast<int>(open.size()) >= keep) {
          settle(open.front().first, open.front().second);
          open.pop_front();
        }
        const int fd = vlm_bench::connect_from(address, port);
        if (fd < 0) {
          ++tally.failed;
          continue;
        }
        ++tally.opened;
        open.emplace_back(fd, vlm_bench::Received{});
      }
      for (auto& [fd, received] : open) settle(fd, received);
    });

  const auto [latencies, failures] = print_paced_badges(port, hold_s, jobs);
  vlm_bench::print_usage("during, at the end", vlm_bench::usage_of(pid));
  for (auto& t : floods) t.join();
  flooding = false;
  watch.join();

  vlm_bench::print_badge_latencies(latencies, jobs);
  for (const auto& [what, count] : failures) std::printf("  %d x %s\n", count, what.c_str());
  for (int a = 0; a < addresses; ++a) {
    const Tally& t = tallies[static_cast<std::size_t>(a)];
    std::printf(
        "flood from %s: %ld connections (%.0f a second), %ld could not connect; answered 503 "
        "x%ld, other x%ld; closed unanswered x%ld\n",
        vlm_bench::nth_address(from, static_cast<unsigned>(a)).c_str(), t.opened,
        static_cast<double>(t.opened) / hold_s, t.failed, t.answered_503, t.answered_other,
        t.closed_unanswered);
  }
  std::printf("service descriptors: at most %ld while the flood ran\n", most_descriptors.load());
  std::this_thread::sleep_for(2s);
  vlm_bench::print_usage("after", vlm_bench::usage_of(pid));
  return failures.empty() ? 0 : 1;
}

// Drains that must end on time: `clients` connections each POST /not-print declaring 200 MB and
// stream it for 3 s; 0.5 s in, the service is stopped (SIGSTOP) for 1.5 s, as when its threads
// are all busy. Its answer (404) comes at once and the body is drained, for the drain's time at
// most. A drain shuts the service's sending side first, so the clients see the end at once
// either way: what the service still holds is told by its descriptors. Prints how many of the
// connections it held along the way and when the last went.
int run_drains(unsigned port, long pid, int clients) {
  std::printf(
      "drains against 127.0.0.1:%u (service pid %ld): %d clients each POST /not-print declaring "
      "200 MB and streaming for 3 s, the service stopped for 1.5 s from 0.5 s in\n",
      port, pid, clients);
  const std::string head =
      "POST /not-print HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\n\r\n";
  const std::string piece(64 * 1024, 'd');
  const long baseline = vlm_bench::usage_of(pid).descriptors;
  std::vector<int> fds;
  std::vector<vlm_bench::Received> received(static_cast<std::size_t>(clients));
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) {
    const int fd = vlm_bench::connect_from("127.0.0.2", port);
    if (fd < 0) continue;
    vlm_bench::send_all(fd, head, 1s);
    fds.push_back(fd);
  }
  auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  bool stopped = false, continued = false;
  double all_gone_at = -1, next_sample = 0;
  std::vector<std::pair<double, long>> samples;
  while (seconds() < 20) {
    const double now = seconds();
    if (!stopped && now >= 0.5) {
      ::kill(static_cast<pid_t>(pid), SIGSTOP);
      stopped = true;
    }
    if (stopped && !continued && now >= 2.0) {
      ::kill(static_cast<pid_t>(pid), SIGCONT);
      continued = true;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      vlm_bench::take_what_came(fds[i], received[i]);
      if (now < 3.0) vlm_bench::send_some(fds[i], piece);
    }
    if (now >= next_sample) {
      const long held = vlm_bench::usage_of(pid).descriptors - baseline;
      samples.emplace_back(now, held);
      next_sample += 0.5;
      if (held <= 0 && continued) {
        all_gone_at = now;
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!continued) ::kill(static_cast<pid_t>(pid), SIGCONT);
  int answered = 0;
  for (const auto& r : received)
    if (vlm_bench::answer_status(r) == 404) ++answered;
  std::printf("answered 404: %d of %zu\nconnections the service held:", answered, fds.size());
  for (const auto& [at, held] : samples) std::printf(" %.1f s: %ld;", at, held);
  if (all_gone_at >= 0)
    std::printf("\nall gone by %.1f s\n", all_gone_at);
  else
    std::printf("\nstill held at 20 s: %ld\n", vlm_bench::usage_of(pid).descriptors - baseline);
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  std::string from = "127.0.0.2";
  int addresses = 1, large = 2, small = 1700, hold_s = 45, jobs = 20;
  int flood = 0, keep = 1000, drains = 0;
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
       {"--pid", [&](const std::string& v) { pid = std::stol(v); }},
       {"--flood", [&](const std::string& v) { flood = std::stoi(v); }},
       {"--keep", [&](const std::string& v) { keep = std::stoi(v); }},
       {"--drains", [&](const std::string& v) { drains = std::stoi(v); }}});
  if (!read || port == 0 || port > 65535 || addresses < 1 || addresses > kMaxAddresses ||
      large < 0 || large > kMaxLarge || small < 0 || small > kMaxSmall || hold_s < 1 ||
      hold_s > kMaxSeconds || jobs < 1 || jobs > kMaxJobs || flood < 0 || flood > kMaxRate ||
      keep < 1 || keep > kMaxKeep || drains < 0 || drains > kMaxDrains ||
      vlm_bench::nth_address(from, static_cast<unsigned>(addresses - 1)).rfind("127.", 0) != 0)
    return usage();
  pid = vlm_bench::find_service(port, pid);
  if (!pid) return 1;
  vlm_bench::raise_descriptor_limit();
  vlm_bench::end_after(std::chrono::seconds(hold_s + 180), "peer_share_bench");
  if (drains > 0) return run_drains(port, *pid, drains);
  if (flood > 0) return run_flood(port, *pid, from, addresses, flood, keep, hold_s, jobs);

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

  const auto [latencies, failures] = print_paced_badges(port, hold_s, jobs);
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
