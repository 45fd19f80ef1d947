// A running print service on this machine under hostile clients: while slow clients trickle
// their requests in (a head, a body of a declared length, chunks: one byte every second each)
// and idle connections send nothing, a normal client prints badges; then the hostile clients stop
// sending and the service's time limits close them. Prints figures only: the badges' latency, and
// the service's resident memory and open descriptors before, during and after.
//
//   hostile_clients_bench --port P [--slow N] [--idle N] [--head-kb K] [--jobs J] [--hold S]
//                         [--wait S] [--from A] [--addresses N] [--pid PID]
//
// Defaults: 2,000 slow clients (a third of each kind), 2,000 idle connections, slow heads that
// start with K = 0 KiB of header at once, 5 badge jobs, the hostile clients sending for 10 s,
// then up to 75 s (the 60 s idle limit and some room) for the service to close them; the service
// found by its listening socket (it must run as this user). Loopback only. The hostile clients
// come from 16 addresses from 127.0.0.2 on, dealt out in turn (250 each, within the connections
// one address may have), the badges from 127.0.0.1.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
constexpr int kMaxClients = 10'000;
constexpr int kMaxHeadKb = 400;
constexpr int kMaxJobs = 100;
constexpr int kMaxSeconds = 300;
constexpr int kMaxAddresses = 64;

int usage() {
  std::fprintf(stderr,
               "usage: hostile_clients_bench --port P [--slow N<=%d] [--idle N<=%d] "
               "[--head-kb K<=%d] [--jobs J<=%d] [--hold S<=%d] [--wait S<=%d] [--from A] "
               "[--addresses N<=%d] [--pid PID]\n",
               kMaxClients, kMaxClients, kMaxHeadKb, kMaxJobs, kMaxSeconds, kMaxSeconds,
               kMaxAddresses);
  return 2;
}

struct Hostile {
  int fd = -1;
  bool trickles = false;  // a slow client (else idle)
  bool closed_by_service = false;
  Clock::time_point closed_at{};
};

// Reads and drops whatever the service sent; marks the connections it has closed.
int collect_closed(std::vector<Hostile>& clients, Clock::time_point now) {
  std::vector<pollfd> fds;
  std::vector<Hostile*> owners;
  for (auto& c : clients)
    if (!c.closed_by_service) {
      fds.push_back({c.fd, POLLIN | POLLRDHUP, 0});
      owners.push_back(&c);
    }
  if (fds.empty()) return 0;
  ::poll(fds.data(), fds.size(), 0);
  int closed = 0;
  char scratch[4096];
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    for (;;) {
      const ssize_t n = ::recv(fds[i].fd, scratch, sizeof scratch, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      owners[i]->closed_by_service = true;
      owners[i]->closed_at = now;
      ++closed;
      break;
    }
  }
  return closed;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  unsigned port = 0;
  int slow = 2000, idle = 2000, head_kb = 0, jobs = 5, hold_s = 10, wait_s = 75;
  std::string from = "127.0.0.2";
  int addresses = 16;
  std::optional<long> pid;
  const bool read = vlm_bench::read_options(
      argc, argv,
      {{"--port", [&](const std::string& v) { port = static_cast<unsigned>(std::stoul(v)); }},
       {"--slow", [&](const std::string& v) { slow = std::stoi(v); }},
       {"--idle", [&](const std::string& v) { idle = std::stoi(v); }},
       {"--head-kb", [&](const std::string& v) { head_kb = std::stoi(v); }},
       {"--jobs", [&](const std::string& v) { jobs = std::stoi(v); }},
       {"--hold", [&](const std::string& v) { hold_s = std::stoi(v); }},
       {"--wait", [&](const std::string& v) { wait_s = std::stoi(v); }},
       {"--from", [&](const std::string& v) { from = v; }},
       {"--addresses", [&](const std::string& v) { addresses = std::stoi(v); }},
       {"--pid", [&](const std::string& v) { pid = std::stol(v); }}});
  if (!read || port == 0 || port > 65535 || slow < 0 || slow > kMaxClients || idle < 0 ||
      idle > kMaxClients || head_kb < 0 || head_kb > kMaxHeadKb || jobs < 1 || jobs > kMaxJobs ||
      hold_s < 1 || hold_s > kMaxSeconds || wait_s < 0 || wait_s > kMaxSeconds || addresses < 1 ||
      addresses > kMaxAddresses ||
      vlm_bench::nth_address(from, static_cast<unsigned>(addresses - 1)).rfind("127.", 0) != 0)
    return usage();
  pid = vlm_bench::find_service(port, pid);
  if (!pid) return 1;
  vlm_bench::raise_descriptor_limit();
  // The service's time limits end the connections; this ends the benchmark whatever happens.
  vlm_bench::end_after(std::chrono::seconds(hold_s + wait_s + 120), "hostile_clients_bench");

  std::printf(
      "hostile clients against 127.0.0.1:%u (service pid %ld): %d slow (heads with %d KiB at "
      "once, bodies, chunks), %d idle, from %d addresses from %s; %d badge jobs; %d s of "
      "trickling, then up to %d s\n",
      port, *pid, slow, head_kb, idle, addresses, from.c_str(), jobs, hold_s, wait_s);
  const vlm_bench::Usage start = vlm_bench::usage_of(*pid);
  vlm_bench::print_usage("before", start);

  // The slow clients' openings: each then sends one more byte every second.
  const std::string head_start =
      "POST / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(std::size_t(head_kb) * 1024, 's');
  const std::string body_start =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000\r\n\r\n{\"image\":\"";
  const std::string chunk_start =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3000000\r\n{";
  std::vector<Hostile> clients;
  clients.reserve(static_cast<std::size_t>(slow + idle));
  int refused = 0;
  const auto opening = Clock::now();
  for (int i = 0; i < slow + idle; ++i) {
    const int fd = vlm_bench::connect_from(
        vlm_bench::nth_address(from, static_cast<unsigned>(i % addresses)), port);
    if (fd < 0) {
      ++refused;
      continue;
    }
    Hostile client{fd, i < slow};
    if (client.trickles) {
      const std::string& first = i % 3 == 0 ? head_start : i % 3 == 1 ? body_start : chunk_start;
      // A large head may not go in one call: the rest follows with the trickle.
      std::size_t sent = 0;
      while (sent < first.size()) {
        const ssize_t n = ::send(fd, first.data() + sent, first.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd writable{fd, POLLOUT, 0};
          ::poll(&writable, 1, 1000);
        } else {
          break;
        }
      }
    }
    clients.push_back(client);
  }
  std::printf("opened %zu connections in %.0f ms (%d could not connect)\n", clients.size(),
              ms_since(opening), refused);

  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    const std::string byte = "a";
    while (trickling) {
      for (const auto& c : clients)
        if (c.trickles) vlm_bench::send_some(c.fd, byte);
      for (int i = 0; i < 10 && trickling; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2s);
  vlm_bench::print_usage("during", vlm_bench::usage_of(*pid));

  const std::string job = vlm_bench::badge_job();
  std::vector<double> latencies;
  int failed = 0;
  for (int j = 0; j < jobs; ++j) {
    std::string failure;
    if (auto ms = vlm_bench::print_badge(port, job, failure)) {
      latencies.push_back(*ms);
    } else {
      ++failed;
      std::printf("  badge %d: %s\n", j + 1, failure.c_str());
    }
  }
  vlm_bench::print_badge_latencies(latencies, jobs);
  vlm_bench::print_usage("during, after the badges", vlm_bench::usage_of(*pid));

  const auto hold_until = opening + std::chrono::seconds(hold_s);
  while (Clock::now() < hold_until) {
    collect_closed(clients, Clock::now());
    std::this_thread::sleep_for(100ms);
  }
  trickling = false;
  trickle.join();
  const auto stopped = Clock::now();
  collect_closed(clients, stopped);
  std::printf("the slow clients stop sending at %.1f s; the service has closed %ld connections\n",
              ms_since(opening) / 1000.0,
              static_cast<long>(std::count_if(clients.begin(), clients.end(), [](const Hostile& c) {
                return c.closed_by_service;
              })));

  // The clients keep their connections open: only the service's limits end them.
  int open_left = static_cast<int>(clients.size());
  auto next_report = stopped;
  while (open_left > 0 && Clock::now() < stopped + std::chrono::seconds(wait_s)) {
    collect_closed(clients, Clock::now());
    open_left = static_cast<int>(std::count_if(
        clients.begin(), clients.end(), [](const Hostile& c) { return !c.closed_by_service; }));
    if (Clock::now() >= next_report) {
      const vlm_bench::Usage u = vlm_bench::usage_of(*pid);
      std::printf("  +%4.0f s: %5d hostile connections open   RSS %8.1f MB   descriptors %ld\n",
                  ms_since(opening) / 1000.0, open_left, u.rss_kb / 1024.0, u.descriptors);
      std::fflush(stdout);
      next_report += 10s;
    }
    std::this_thread::sleep_for(200ms);
  }
  auto last_close = opening;
  int slow_closed = 0, idle_closed = 0;
  for (const auto& c : clients) {
    if (!c.closed_by_service) continue;
    last_close = std::max(last_close, c.closed_at);
    ++(c.trickles ? slow_closed : idle_closed);
  }
  std::printf(
      "closed by the service: %d of %d slow, %d of %d idle; the last at %.1f s after opening\n",
      slow_closed, slow, idle_closed, idle,
      std::chrono::duration<double>(last_close - opening).count());
  for (auto& c : clients) ::close(c.fd);
  std::this_thread::sleep_for(1s);
  const vlm_bench::Usage end = vlm_bench::usage_of(*pid);
  vlm_bench::print_usage("after", end);
  std::printf("descriptors: %ld before, %ld after (%s)\n", start.descriptors, end.descriptors,
              start.descriptors == end.descriptors ? "back to the start" : "NOT back to the start");
  return failed == 0 && open_left == 0 && start.descriptors == end.descriptors ? 0 : 1;
}
