#pragma once
// The print endpoint's service: a thread that owns a multi-threaded runtime, the listening socket
// and one task per connection. Each connection speaks HTTP/1.1 (keep-alive) and hands every
// request, body read whole, to the request handler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"
#include "server/limits.h"
#include "windows_print/print_pool.h"

namespace vlm_print_server::server {

// The product's endpoint.
inline constexpr std::uint16_t SERVICE_PORT = 48378;
inline constexpr const char* SERVICE_ADDRESS = "0.0.0.0";
inline constexpr int LISTEN_BACKLOG = 1024;
// Windows refuses the exclusive bind for a while after a listener ends while its connections wind
// down (a quick restart with kiosks connected); elsewhere address reuse lets the bind through, and
// a port in use means another program listens.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds DEFAULT_BIND_RETRY{30'000};
#else
inline constexpr std::chrono::milliseconds DEFAULT_BIND_RETRY{0};
#endif

struct ServiceOptions {
  std::string address = SERVICE_ADDRESS;  // IPv4 address to bind
  std::uint16_t port = SERVICE_PORT;      // 0: any free port (see PrintService::port)
  RequestHandler handler;                 // empty: handle_request
  std::size_t max_body_size = MAX_REQUEST_BODY_SIZE;
  std::size_t body_budget = DEFAULT_BODY_BUDGET;
  std::size_t peer_budget = DEFAULT_PEER_BUDGET;
  // Of the budget, the part that only an address holding at most `small_holding` may use.
  std::size_t budget_reserve = DEFAULT_BUDGET_RESERVE;
  std::size_t small_holding = DEFAULT_SMALL_HOLDING;
  unsigned peer_connections = DEFAULT_PEER_CONNECTIONS;
  // Connections open at once, refused ones still draining included (0: well below the
  // process's limit of descriptors), and how many refused ones may drain at once.
  unsigned max_connections = 0;
  unsigned max_drains = DEFAULT_DRAINS;
  unsigned worker_threads = 0;  // 0: one per logical processor
  // Starts one of the workers' threads; throws std::system_error when the system cannot create
  // one, as std::thread does. Empty: std::thread.
  std::function<std::thread(std::function<void()> body)> start_worker;
  // After a failed accept the loop waits, doubling the pause on each further failure up to the
  // maximum, so that a lasting failure (out of descriptors) neither spins nor floods the log.
  std::chrono::milliseconds accept_pause{100};
  std::chrono::milliseconds accept_pause_max{5000};
#ifndef _WIN32
  // Takes the next connection off the listening socket: its descriptor, or -1 with errno set.
  // Empty: accept4, the connection close-on-exec and non-blocking.
  std::function<int(int listening)> accept_socket;
#endif
  // A bind refused because the port is in use is tried again, the pause doubling up to its
  // maximum, until this long after the first try; then the port-in-use warning.
  std::chrono::milliseconds bind_retry_for = DEFAULT_BIND_RETRY;
  std::chrono::milliseconds bind_retry_pause{250};
  std::chrono::milliseconds bind_retry_pause_max{4000};
  // How long, and how much of, a refused connection's unread body is drained before closing, so
  // that the client can still read the answer instead of getting a reset.
  std::chrono::milliseconds linger_timeout = LINGER_TIMEOUT;
  std::size_t linger_bytes = MAX_REQUEST_BODY_SIZE;
  std::chrono::milliseconds head_timeout = HEAD_TIMEOUT;
  std::chrono::milliseconds body_timeout = BODY_TIMEOUT;
  std::chrono::milliseconds body_deadline_base = BODY_DEADLINE_BASE;
  std::size_t body_min_rate = BODY_MIN_RATE;  // 0: no deadline of the whole body
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  std::chrono::milliseconds send_timeout = SEND_TIMEOUT;
  std::chrono::milliseconds cleanup_delay{30000};
  // Job files in the job folder when the service starts were left by an earlier run (one that
  // ended before their delayed removal): those older than this are removed at once, the others
  // when they reach this age.
  std::chrono::milliseconds stale_job_age{30000};
  std::filesystem::path job_dir;  // empty: the default job folder
  // Where the print jobs wait and run (its gate bounds their pixel memory); null: the process's
  // print pool.
  windows_print::PrintPool* print_pool = nullptr;
};

// One service: run() does the whole work of a service thread; stop() ends it from any thread.
class PrintService {
 public:
  explicit PrintService(ServiceOptions options = {});
  ~PrintService();
  PrintService(const PrintService&) = delete;
  PrintService& operator=(const PrintService&) = delete;

  // Builds the runtime, sets up the listener and accepts until stop(); returns at once when the
  // endpoint cannot be set up (the failure is logged). True when the service did listen.
  bool run();
  void stop();

  // Waits until the service listens (the bound port) or has ended without listening (nullopt).
  std::optional<std::uint16_t> wait_until_listening();

  // What its connections hold now (nothing once the service has ended).
  HeldNow held_now() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Raises the process's soft limit of open descriptors to its hard one (Linux; elsewhere nothing):
// every connection takes one, and a desktop session's soft limit (often 1,024) is far below the
// hard one. The first service of the process does it before it binds.
void raise_descriptor_limit();

// The product's handler (handle_request), used when the options name none.
RequestHandler default_request_handler();

// The product's service thread body: the endpoint on 0.0.0.0:48378 with handle_request.
void run_server();
void run_server(ServiceOptions options);

// Runs `body` on a new detached thread; throws std::system_error when the system cannot create
// one, as std::thread does.
using ThreadStarter = std::function<void(std::function<void()> body)>;
void start_detached_thread(std::function<void()> body);

// Starts run_server(options) on a detached thread unless a service started this way is still
// running in this process; true when a thread was started. A service that has ended (a busy
// port, say) does not count, nor does one whose thread could not be created (logged), so a later
// call tries again.
bool start_server_thread();
bool start_server_thread(ServiceOptions options);
bool start_server_thread(ServiceOptions options, const ThreadStarter& start_thread);
// Stops the service started by start_server_thread, if any, and waits until it has ended.
void stop_server_thread();
// The port of the running service started by start_server_thread (waits for its set-up), or
// nullopt when none runs.
std::optional<std::uint16_t> server_thread_port();

}  // namespace vlm_print_server::server
