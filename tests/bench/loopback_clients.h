#pragma once
// What the benchmarks that play hostile clients against a running service share (Linux): raw
// loopback connections, non-blocking, from a source address of their choice (the service counts
// each address of 127/8 as a peer of its own), what the service sent back or whether it closed
// them; and the kiosk beside them, which prints badges from 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_support.h"
#include "support/http_client.h"
#include "support/png_image.h"

namespace vlm_bench {

// The address `n` after `first` (127.0.0.2 and 3: 127.0.0.5), or "" when it is no address.
inline std::string nth_address(const std::string& first, unsigned n) {
  in_addr address{};
  if (::inet_pton(AF_INET, first.c_str(), &address) != 1) return "";
  address.s_addr = htonl(ntohl(address.s_addr) + n);
  char text[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}

// A non-blocking connection to 127.0.0.1:port from `from` (any port of it), or -1.
inline int connect_from(const std::string& from, unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  return fd;
}

// Sends what the socket takes now; false when the service has closed the connection.
inline bool send_some(int fd, std::string_view bytes) {
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

// Sends all of `bytes`, waiting for room up to `limit` in all; false when the service closed
// the connection or took no more within the limit.
inline bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, static_cast<int>(left.count()));
  }
  return true;
}

// What the service sent on a connection: the start of it (an answer's status line), and whether
// it has closed the connection.
struct Received {
  std::string start;
  bool closed = false;
};

// Reads and drops what has come, without waiting; keeps the first bytes.
inline void take_what_came(int fd, Received& received) {
  char scratch[4096];
  while (!received.closed) {
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n > 0) {
      if (received.start.size() < 64)
        received.start.append(scratch, std::min<std::size_t>(static_cast<std::size_t>(n), 64));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    received.closed = true;
  }
}

// The status of the answer a connection received, 0 for none.
inline unsigned answer_status(const Received& received) {
  if (received.start.size() < 12 || received.start.compare(0, 5, "HTTP/") != 0) return 0;
  return static_cast<unsigned>(std::atoi(received.start.substr(9, 3).c_str()));
}

// Our side needs a descriptor per connection too.
inline void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The service's process: `pid` when given, else the one behind the port; says so when none.
inline std::optional<long> find_service(unsigned port, std::optional<long> pid) {
  if (!pid) pid = listening_pid(port);
  if (!pid) std::fprintf(stderr, "no process of this user listens on port %u (give --pid)\n", port);
  return pid;
}

// Ends the process after `limit`, whatever happens: a benchmark never hangs.
inline void end_after(std::chrono::seconds limit, const char* name) {
  std::thread([limit, name] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "%s: gave up\n", name);
    std::_Exit(3);
  }).detach();
}

// A badge job as kiosks send it.
inline std::string badge_job() {
  return fmt::format(R"({{"image":"{}","format":"png"}})",
                     vlm_test::base64_encode(vlm_test::make_badge_png()));
}

// One badge job from 127.0.0.1 on a connection of its own: its latency in milliseconds, or
// nullopt with what went wrong in `failure`.
inline std::optional<double> print_badge(unsigned port, const std::string& job,
                                         std::string& failure) {
  const auto sent = std::chrono::steady_clock::now();
  try {
    vlm_test::HttpConnection kiosk(static_cast<std::uint16_t>(port));
    kiosk.give_up_after(std::chrono::seconds(30));
    auto response = kiosk.request("POST", "/", job);
    if (response && response->status == 200)
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
          .count();
    failure =
        response ? fmt::format("{} {}", response->status, response->body) : "no answer within 30 s";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  return std::nullopt;
}

inline void print_badge_latencies(std::vector<double> latencies, int jobs) {
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty())
    std::printf(
        "badges printed meanwhile: %zu of %d, latency min %.1f ms, median %.1f ms, max %.1f ms\n",
        latencies.size(), jobs, latencies.front(), latencies[latencies.size() / 2],
        latencies.back());
  else
    std::printf("badges printed meanwhile: none of %d\n", jobs);
}

}  // namespace vlm_bench
