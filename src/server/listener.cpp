#include "server/listener.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

// Asio before anything that may pull in <windows.h>.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include "log/logging.h"
#include "platform/os_error.h"
#include "server/admission.h"
#include "server/connection.h"
#include "server/print_job.h"
#include "server/print_work.h"

namespace vlm_print_server::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* TARGET = "vlm_print_server::server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket NO_SOCKET = INVALID_SOCKET;
int last_socket_error() { return WSAGetLastError(); }
void close_native(NativeSocket s) { ::closesocket(s); }
constexpr int ADDRESS_IN_USE = WSAEADDRINUSE;
#else
using NativeSocket = int;
constexpr NativeSocket NO_SOCKET = -1;
int last_socket_error() { return errno; }
void close_native(NativeSocket s) { ::close(s); }
constexpr int ADDRESS_IN_USE = EADDRINUSE;
#endif

// Owns a socket until the runtime takes it over.
class SocketGuard {
 public:
  explicit SocketGuard(NativeSocket s) : s_(s) {}
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  ~SocketGuard() {
    if (s_ != NO_SOCKET) close_native(s_);
  }
  NativeSocket get() const { return s_; }
  NativeSocket release() { return std::exchange(s_, NO_SOCKET); }

 private:
  NativeSocket s_;
};

// A set-up failure after which the service cannot go on: standard error, and the log too, so
// that the user can see why nothing listens.
void fatal(std::string_view what, int code) {
  std::string text = platform::os_error_text(code);
  std::cerr << what << ": " << text << std::endl;
  VLM_ERROR(TARGET, "✗ Print server: {}: {}", what, text);
}

#ifdef _WIN32
void start_winsock_once() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#endif

}  // namespace

struct ListenerConfig {
  std::string address;
  std::uint16_t port;
  std::chrono::milliseconds accept_pause;
  std::chrono::milliseconds accept_pause_max;
#ifndef _WIN32
  std::function<int(int)> accept_socket;
#endif
  std::chrono::milliseconds bind_retry_for;
  std::chrono::milliseconds bind_retry_pause;
  std::chrono::milliseconds bind_retry_pause_max;
  std::function<void(std::optional<std::uint16_t>)> on_ready;  // port, or nullopt: gave up
};

namespace {

// A new listening socket before its bind: non-blocking, never inherited by a child process, and,
// on Windows, exclusive. On failure `failed` names the step and `code` holds the error.
struct NewSocket {
  NativeSocket socket = NO_SOCKET;
  const char* failed = nullptr;
  int code = 0;
};

NewSocket new_listening_socket() {
#ifdef _WIN32
  start_winsock_once();
  SocketGuard socket(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
#else
  SocketGuard socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
#endif
  if (socket.get() == NO_SOCKET) return {NO_SOCKET, "Failed to create socket", last_socket_error()};

  const int one = 1;
#ifdef _WIN32
  // Address reuse on Windows would let another program bind the same port and take over our
  // connections; an exclusive bind keeps the port ours.
  ::setsockopt(socket.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
               sizeof one);
  u_long non_blocking = 1;
  const bool non_blocking_ok = ::ioctlsocket(socket.get(), FIONBIO, &non_blocking) == 0;
#else
  // Lets a restarted service bind while old connections of the previous one linger.
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const int flags = ::fcntl(socket.get(), F_GETFL, 0);
  const bool non_blocking_ok =
      flags >= 0 && ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) == 0;
#endif
  if (!non_blocking_ok) return {NO_SOCKET, "Failed to set non-blocking", last_socket_error()};
  return {socket.release()};
}

}  // namespace

// The next connection, never inherited by a child process (the file manager that a command
// starts, say): on Linux it is close-on-exec from the moment it exists (the service's default
// accept_socket).
#ifdef _WIN32
asio::awaitable<std::tuple<error_code, tcp::socket>> accept_connection(
    tcp::acceptor& acceptor, asio::any_io_executor executor) {
  auto [ec, connection] = co_await acceptor.async_accept(executor, use_tuple);
  if (!ec)
    ::SetHandleInformation(
        reinterpret_cast<HANDLE>(static_cast<SOCKET>(connection.native_handle())),
        HANDLE_FLAG_INHERIT, 0);
  co_return std::tuple<error_code, tcp::socket>(ec, std::move(connection));
}
#else
asio::awaitable<std::tuple<error_code, tcp::socket>> accept_connection(
    tcp::acceptor& acceptor, asio::any_io_executor executor,
    const std::function<int(int)>& accept_socket) {
  for (;;) {
    auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
    if (wait_ec) co_return std::tuple<error_code, tcp::socket>(wait_ec, tcp::socket(executor));
    const int fd = accept_socket(acceptor.native_handle());
    if (fd < 0) {
      const int code = errno;
      // Nothing to take after all, or a connection that went before it was taken.
      if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED ||
          code == EPROTO)
        continue;
      co_return std::tuple<error_code, tcp::socket>(
          error_code(code, boost::system::system_category()), tcp::socket(executor));
    }
    tcp::socket connection(executor);
    error_code ec;
    connection.assign(tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    co_return std::tuple<error_code, tcp::socket>(ec, std::move(connection));
  }
}
#endif

asio::awaitable<void> run_listener(ListenerConfig config, asio::io_context& workers,
                                   std::shared_ptr<ConnectionShared> shared) {
  auto give_up = [&] { config.on_ready(std::nullopt); };
  auto executor = co_await asio::this_coro::executor;

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(config.port);
  if (::inet_pton(AF_INET, config.address.c_str(), &address.sin_addr) != 1) {
    VLM_ERROR(TARGET, "✗ Print server: Failed to bind to port {}: invalid address {}", config.port,
              config.address);
    give_up();
    co_return;
  }

  // A port in use is tried again for a while, with a growing pause: on Windows the exclusive bind
  // is refused while connections of a listener that just ended still wind down.
  const auto bind_deadline = std::chrono::steady_clock::now() + config.bind_retry_for;
  std::chrono::milliseconds bind_pause = config.bind_retry_pause;
  asio::steady_timer bind_timer(executor);
  std::optional<SocketGuard> socket;
  for (;;) {
    const NewSocket made = new_listening_socket();
    if (made.socket == NO_SOCKET) {
      fatal(made.failed, made.code);
      give_up();
      co_return;
    }
    socket.emplace(made.socket);
    if (::bind(socket->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      break;
    const int code = last_socket_error();
    socket.reset();
    const auto now = std::chrono::steady_clock::now();
    if (code == ADDRESS_IN_USE && now < bind_deadline) {
      bind_timer.expires_after(std::min<std::chrono::steady_clock::duration>(
          std::max(bind_pause, std::chrono::milliseconds(1)), bind_deadline - now));
      co_await bind_timer.async_wait(use_tuple);
      bind_pause = std::min(bind_pause * 2, std::max(config.bind_retry_pause_max, bind_pause));
      continue;
    }
    if (code == ADDRESS_IN_USE)
      VLM_WARN(TARGET,
               "⚠ Print server: Port {} is already in use. Another instance may be running. "
               "Error: {}",
               config.port, platform::os_error_text(code));
    else
      VLM_ERROR(TARGET, "✗ Print server: Failed to bind to port {}: {}", config.port,
                platform::os_error_text(code));
    give_up();
    co_return;
  }
  if (::listen(socket->get(), LISTEN_BACKLOG) != 0) {
    fatal("Failed to listen", last_socket_error());
    give_up();
    co_return;
  }

  sockaddr_in bound{};
#ifdef _WIN32
  int bound_size = sizeof bound;
#else
  socklen_t bound_size = sizeof bound;
#endif
  std::uint16_t port = config.port;
  if (::getsockname(socket->get(), reinterpret_cast<sockaddr*>(&bound), &bound_size) == 0)
    port = ntohs(bound.sin_port);

  tcp::acceptor acceptor(executor);
  error_code ec;
  acceptor.assign(tcp::v4(), socket->get(), ec);
  if (ec) {
    VLM_ERROR(TARGET, "✗ Print server: Failed to initialize TCP listener: {}", io_error_text(ec));
    give_up();
    co_return;
  }
  socket->release();
  VLM_INFO(TARGET,
           "✓ Print server: Successfully started and listening on port {} (accessible from all "
           "network interfaces)",
           port);
  config.on_ready(port);

  std::chrono::milliseconds pause = config.accept_pause;
  asio::steady_timer pause_timer(executor);
  for (;;) {
    std::string failure;
    try {
      // Each connection gets a strand of its own on the workers: its steps run one at a time,
      // different connections in parallel.
      asio::any_io_executor connection_executor = asio::make_strand(workers);
#ifdef _WIN32
      auto accepting = accept_connection(acceptor, connection_executor);
#else
      auto accepting = accept_connection(acceptor, connection_executor, config.accept_socket);
#endif
      auto [accept_ec, connection] = co_await std::move(accepting);
      if (accept_ec == asio::error::operation_aborted && !acceptor.is_open()) co_return;
      if (!accept_ec) {
        pause = config.accept_pause;
        error_code ignored;
        // Past the bound a connection is closed at once, unanswered: its descriptor is not kept.
        std::optional<OpenConnection> open = admission(*shared).open();
        if (!open) {
          connection.close(ignored);
          continue;
        }
        connection.set_option(tcp::no_delay(true), ignored);
        auto task = handle_connection(std::move(connection), shared, std::move(*open));
        asio::co_spawn(connection_executor, std::move(task), asio::detached);
        continue;
      }
      failure = io_error_text(accept_ec);
    } catch (const boost::system::system_error& e) {
      failure = io_error_text(e.code());
    } catch (const std::exception& e) {
      failure = e.what();
    }
    VLM_ERROR(TARGET, "✗ Print server: Failed to accept incoming connection: {}", failure);
    pause_timer.expires_after(pause);
    co_await pause_timer.async_wait(use_tuple);
    pause = std::min(pause * 2, std::max(config.accept_pause_max, config.accept_pause));
  }
}

// ---------------------------------------------------------------------------------------------

void raise_descriptor_limit() {
#if defined(__linux__)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);  // a hard limit above what the kernel allows stays refused
#endif
}

struct PrintService::State {
  ServiceOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  enum class Phase { Idle, Starting, Listening, Ended } phase = Phase::Idle;
  std::optional<std::uint16_t> port;
  bool stop_requested = false;
  asio::io_context* listener_context = nullptr;
  asio::io_context* worker_context = nullptr;
  std::weak_ptr<ConnectionShared> connections;

  void set_ready(std::optional<std::uint16_t> bound) {
    std::lock_guard lock(mutex);
    port = bound;
    phase = bound ? Phase::Listening : Phase::Ended;
    changed.notify_all();
  }
};

PrintService::PrintService(ServiceOptions options) : state_(std::make_shared<State>()) {
  if (!options.handler) options.handler = default_request_handler();
  if (!options.start_worker)
    options.start_worker = [](std::function<void()> body) { return std::thread(std::move(body)); };
#ifndef _WIN32
  if (!options.accept_socket)
    options.accept_socket = [](int listening) {
      return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    };
#endif
  state_->options = std::move(options);
}

PrintService::~PrintService() { stop(); }

void PrintService::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stop_requested = true;
  if (state_->listener_context) state_->listener_context->stop();
  if (state_->worker_context) state_->worker_context->stop();
  state_->changed.notify_all();
}

std::optional<std::uint16_t> PrintService::wait_until_listening() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] {
    return state_->phase == State::Phase::Listening || state_->phase == State::Phase::Ended ||
           (state_->stop_requested && state_->phase == State::Phase::Idle);
  });
  return state_->phase == State::Phase::Listening ? state_->port : std::nullopt;
}

HeldNow PrintService::held_now() const {
  std::shared_ptr<ConnectionShared> connections;
  {
    std::lock_guard lock(state_->mutex);
    connections = state_->connections.lock();
  }
  if (!connections) return {};
  return server::held_now(*connections);
}

bool PrintService::run() {
  static std::once_flag descriptor_limit_raised;
  std::call_once(descriptor_limit_raised, raise_descriptor_limit);
  State& state = *state_;
  const ServiceOptions& options = state.options;
  bool listened = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.stop_requested || state.phase != State::Phase::Idle) return false;
    state.phase = State::Phase::Starting;
  }
  auto end = [&] {
    std::lock_guard lock(state.mutex);
    listened = state.port.has_value();
    state.listener_context = nullptr;
    state.worker_context = nullptr;
    state.phase = State::Phase::Ended;
    state.changed.notify_all();
  };

  const unsigned workers_wanted = options.worker_threads
                                      ? options.worker_threads
                                      : std::max(1u, std::thread::hardware_concurrency());
  std::optional<asio::io_context> workers;
  std::optional<asio::io_context> listener;
  std::optional<asio::thread_pool> blocking;
  std::vector<std::thread> threads;
  std::shared_ptr<ServicePrintJobs> print_jobs;
  // What still waits for a pool holds the workers' context (its handler resumes there), so the
  // pools are done with before the context goes.
  auto release = [&] {
    if (workers) workers->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    // Jobs at the gate are dropped and running ones end; their answers wait in the stopped
    // workers' queue and go with it.
    if (print_jobs) print_jobs->stop();
    // Queued file work runs (it is short) rather than being dropped with its handler.
    if (blocking) blocking->join();
  };
  try {
    print_jobs = std::make_shared<ServicePrintJobs>(
        options.print_pool ? *options.print_pool : windows_print::print_pool());
    workers.emplace(static_cast<int>(workers_wanted));
    listener.emplace(1);
    // Job-file writes and removals; small and short, so a few threads suffice.
    blocking.emplace(std::max(4u, workers_wanted));
    {
      // The workers' I/O driver comes into being with its first socket or timer; make it now,
      // while descriptors are surely there, rather than at the first connection.
      tcp::socket socket(*workers);
      asio::steady_timer timer(*workers);
    }
    auto guard = asio::make_work_guard(*workers);
    for (unsigned i = 0; i < workers_wanted; ++i)
      threads.push_back(options.start_worker([&] { workers->run(); }));
    {
      std::lock_guard lock(state.mutex);
      state.listener_context = &*listener;
      state.worker_context = &*workers;
      if (state.stop_requested) {
        listener->stop();
        workers->stop();
      }
    }

    ServiceContext service_context{workers->get_executor(), &*blocking, options.cleanup_delay,
                                   options.job_dir};
    service_context.print_jobs = print_jobs;
    ConnectionSettings connection_settings;
    connection_settings.handler = options.handler;
    connection_settings.context = service_context;
    connection_settings.max_body_size = options.max_body_size;
    connection_settings.admission.body_budget = options.body_budget;
    connection_settings.admission.peer_budget = options.peer_budget;
    connection_settings.admission.budget_reserve = options.budget_reserve;
    connection_settings.admission.small_holding = options.small_holding;
    connection_settings.admission.peer_connections = options.peer_connections;
    connection_settings.admission.linger_timeout = options.linger_timeout;
    connection_settings.admission.linger_bytes = options.linger_bytes;
    connection_settings.admission.max_connections =
        options.max_connections ? options.max_connections : connection_bound();
    connection_settings.admission.max_drains = options.max_drains;
    connection_settings.head_timeout = options.head_timeout;
    connection_settings.body_timeout = options.body_timeout;
    connection_settings.body_deadline_base = options.body_deadline_base;
    connection_settings.body_min_rate = options.body_min_rate;
    connection_settings.idle_timeout = options.idle_timeout;
    connection_settings.send_timeout = options.send_timeout;
    auto shared = make_connection_shared(std::move(connection_settings));
    {
      std::lock_guard lock(state.mutex);
      state.connections = shared;
    }
    ListenerConfig config{options.address,
                          options.port,
                          options.accept_pause,
                          options.accept_pause_max,
#ifndef _WIN32
                          options.accept_socket,
#endif
                          options.bind_retry_for,
                          options.bind_retry_pause,
                          options.bind_retry_pause_max,
                          [&state, &service_context](std::optional<std::uint16_t> port) {
                            if (port) {
                              remove_files_of_earlier_runs(service_context,
                                                           state.options.stale_job_age);
                            }
                            state.set_ready(port);
                          }};
    auto listening = run_listener(std::move(config), *workers, shared);
    asio::co_spawn(*listener, std::move(listening), asio::detached);
    listener->run();
    guard.reset();
  } catch (const std::exception& e) {
    // Asio reports a failed set-up (no descriptor for its I/O driver, say) with Boost's
    // system_error, which is not a std::system_error.
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    VLM_ERROR(TARGET, "✗ Print server: Failed building the Runtime: {}", e.what());
  }
  release();
  // The connections' frames go with their runtimes; the memory they give back may still post
  // work to the blocking pool, which must outlive them (that work is never run, and holds
  // nothing of theirs).
  listener.reset();
  workers.reset();
  blocking.reset();
  end();
  return listened;
}

}  // namespace vlm_print_server::server
