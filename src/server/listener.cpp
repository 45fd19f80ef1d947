#include "server/listener.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#endif

#include "log/logging.h"
#include "platform/os_error.h"
#include "server/connection.h"
#include "server/print_job.h"
#include "server/print_request.h"
#include "server/request_handler.h"

namespace vlm_print_server::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

static_assert(MAX_IMAGE_TEXT_SIZE == MAX_BASE64_SIZE, "the body bound follows the job's limit");

namespace {

constexpr const char* TARGET = "vlm_print_server::server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// ---------------------------------------------------------------------------------------------
// Body memory shared by all connections of one service.

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  bool try_take(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The share of the budget that one request body holds, returned when the request is done.
class BodyReservation {
 public:
  explicit BodyReservation(BodyBudget& budget) : budget_(budget) {}
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;
  ~BodyReservation() { release(); }
  bool grow(std::size_t n) {
    if (!budget_.try_take(n)) return false;
    held_ += n;
    return true;
  }
  void release() {
    budget_.give_back(held_);
    held_ = 0;
  }

 private:
  BodyBudget& budget_;
  std::size_t held_ = 0;
};

// ---------------------------------------------------------------------------------------------
// What every connection of one service shares.

struct Shared {
  Shared(RequestHandler h, ServiceContext c, std::size_t budget_bytes, std::size_t max_body,
         std::chrono::milliseconds linger)
      : handler(std::move(h)),
        context(std::move(c)),
        budget(budget_bytes),
        max_body_size(max_body),
        linger_timeout(linger) {}
  RequestHandler handler;
  ServiceContext context;
  BodyBudget budget;
  std::size_t max_body_size;
  std::chrono::milliseconds linger_timeout;
};

// The text of an I/O error: system errors as the system words them with their code.
std::string error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return platform::os_error_text(ec.value());
  if (ec == asio::error::eof) return "connection closed before the message completed";
  return ec.message();
}

// The diagnostic form of a connection's error: what went wrong and where it comes from.
std::string error_debug(const error_code& ec) {
  return fmt::format("Error {{ kind: \"{}\", category: \"{}\", code: {} }}", error_text(ec),
                     ec.category().name(), ec.value());
}

// IMF-fixdate of RFC 9110, independent of the process locale.
std::string http_date(std::chrono::system_clock::time_point now) {
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", days[tm.tm_wday % 7], tm.tm_mday,
                     months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool is_framing_header(std::string_view name) {
  return beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
         beast::iequals(name, "Date") || beast::iequals(name, "Connection");
}

// Head and body in one buffer, so that the answer leaves in one write.
std::string serialize(const Response& response, bool head_only, bool close) {
  auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : response.headers) {
    if (is_framing_header(name)) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += fmt::format("Content-Length: {}\r\n", response.body.size());
  out += "Date: " + http_date(std::chrono::system_clock::now()) + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

// The service's own refusals (body too large, too many bodies in memory): a print answer with
// the same CORS headers as every other answer.
Response refusal(unsigned status, const std::string& message) {
  Response response;
  response.status = status;
  response.headers = {{"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                      {"Access-Control-Allow-Headers", "Content-Type"},
                      {"Content-Type", "application/json"}};
  if (status == 503) response.headers.emplace_back("Retry-After", "1");
  auto body = write_print_response_json(PrintResponse{false, message, std::nullopt});
  response.body = body ? std::move(*body) : std::string(FIXED_BODY_INTERNAL_ERROR);
  return response;
}

std::string too_large_message(std::size_t limit) {
  return fmt::format("Request body too large (max {} bytes)", limit);
}

constexpr std::string_view BUSY_MESSAGE = "Server busy: too many requests in progress, try again";

// Closes a connection whose client may still be sending a body that will not be read. The rest
// is drained for a while first: closing a socket with unread data resets the connection, and the
// client would lose the answer already sent.
asio::awaitable<void> drain_and_close(tcp::socket& socket, std::chrono::milliseconds linger) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor(), linger);
  // The timer's handler may already be queued when the drain ends (the wait finished just as the
  // last read did); cancelling the timer then comes too late, and the handler runs after the
  // socket is gone. It looks at `draining` first. Both run on the connection's strand.
  auto draining = std::make_shared<bool>(true);
  timer.async_wait([&socket, draining](error_code ec) {
    error_code ignore;
    if (!ec && *draining) socket.cancel(ignore);
  });
  std::vector<char> scratch(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
    (void)n;
    if (ec) break;
  }
  *draining = false;
  timer.cancel();
  socket.close(ignored);
}

// Answers a request whose body is left unread, then closes.
asio::awaitable<void> refuse_and_close(tcp::socket& socket, const Response& response,
                                       bool head_only, std::chrono::milliseconds linger) {
  std::string wire = serialize(response, head_only, true);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(wire), use_tuple);
  (void)written;
  if (!write_ec) {
    co_await drain_and_close(socket, linger);
  } else {
    error_code ignored;
    socket.close(ignored);
  }
}

// The largest body of a route other than the print road that is skipped to keep the connection;
// a larger one, or one of unknown length, ends the connection after the answer.
constexpr std::uint64_t MAX_SKIPPED_BODY = 64 * 1024;

// A request parser that keeps only what the service needs: no header map (whose values Beast
// bounds far below the head limit, with an exception), and the body's growth under our control.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser(std::size_t max_body, BodyReservation& reservation)
      : reservation_(reservation), max_body_(max_body) {
    header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_SIZE));
    // Bounded once the head says which route the request takes (on_header_impl).
    body_limit(boost::none);
  }

  std::string method;
  std::string target;
  bool print_route = false;  // known once the head has been read
  bool head_only = false;
  bool expect_continue = false;
  bool over_budget = false;
  std::string body;

 private:
  void on_request_impl(http::verb verb, beast::string_view method_text,
                       beast::string_view request_target, int version, error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(request_target.data(), request_target.size());
    head_only = verb == http::verb::head;
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (name == http::field::expect && version_ >= 11 && beast::iequals(value, "100-continue"))
      expect_continue = true;
    if (name == http::field::transfer_encoding) transfer_encoding_ = true;
  }
  void on_header_impl(error_code& ec) override {
    // A request whose last transfer coding is not chunked has no length a server can know
    // (RFC 9112, 6.3): it is refused rather than taken as bodiless, which would read its body as
    // the next request.
    if (transfer_encoding_ && !chunked()) {
      ec = http::error::bad_transfer_encoding;
      return;
    }
    // Only the print road reads its body, so only its body is bounded; other routes are answered
    // whatever follows their head.
    print_route = is_print_route(method, target);
    if (print_route) {
      body_limit(static_cast<std::uint64_t>(max_body_));
      if (auto length = content_length(); length && *length > max_body_)
        ec = http::error::body_limit;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view piece, error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, error_code& ec) override {
    // Each chunk is paid for before it is read.
    if (!reservation_.grow(static_cast<std::size_t>(size))) {
      over_budget = true;
      ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code&) override {
    body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}

  BodyReservation& reservation_;
  std::size_t max_body_;
  int version_ = 11;
  bool transfer_encoding_ = false;
};

// Which bodies a connection reads whole, and which it refuses.
enum class BodyOutcome { Read, TooLarge, Busy, Failed };

}  // namespace

// The handler's answer; a handler that throws gets a 500 instead of ending the connection.
asio::awaitable<Response> answer_request(const std::shared_ptr<Shared>& shared, Request request) {
  Response response;
  try {
    auto answer = shared->handler(std::move(request), shared->context);
    response = co_await std::move(answer);
  } catch (const std::exception& e) {
    VLM_ERROR(TARGET, "✗ Print server: Request handler failed: {}", e.what());
    response = refusal(500, "Internal error");
  }
  co_return response;
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> handle_connection(tcp::socket socket, std::shared_ptr<Shared> shared) {
  // Bounded: a chunk-size line or trailer without an end would otherwise be buffered for as long
  // as the client sends it. Heads stop at their own, smaller limit.
  beast::flat_buffer buffer(MAX_REQUEST_HEAD_SIZE + 64 * 1024);
  error_code ignored;
  try {
    for (;;) {
      BodyReservation reservation(shared->budget);
      RequestParser parser(shared->max_body_size, reservation);
      BodyOutcome outcome = BodyOutcome::Read;
      error_code body_ec;
      static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

      auto [ec, read] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
      // The parser bounds the request line and the header fields each on its own when the line
      // comes whole in one read, so a longer head could pass; the bound is the whole head's.
      if (!ec && read > MAX_REQUEST_HEAD_SIZE) ec = http::error::header_limit;
      if (ec == http::error::end_of_stream) break;  // closed between requests
      if (ec == http::error::body_limit) {
        outcome = BodyOutcome::TooLarge;  // announced by its Content-Length
      } else if (ec) {
        // A request that breaks HTTP/1.1 gets the layer's refusal; a broken connection gets none.
        const bool protocol_error =
            &ec.category() == &error_code(http::error::header_limit).category() &&
            ec != http::error::partial_message;
        if (protocol_error) {
          Response bad;
          bad.status = ec == http::error::header_limit ? 431 : 400;
          std::string wire = serialize(bad, false, true);
          co_await asio::async_write(socket, asio::buffer(wire), use_tuple);
        }
        VLM_ERROR(TARGET, "✗ Print server: Error processing HTTP connection: {}", error_debug(ec));
        break;
      }

      const bool head_only = parser.head_only;

      if (outcome == BodyOutcome::Read && !parser.print_route) {
        // Answered from the head at once; the body, whatever it holds, is never read into memory.
        const auto length = parser.content_length();
        const bool has_body = parser.chunked() || (length && *length > 0);
        const bool skip =
            has_body && !parser.chunked() && !parser.expect_continue && *length <= MAX_SKIPPED_BODY;
        const bool keep = parser.keep_alive() && (!has_body || skip);
        Request request{std::move(parser.method), std::move(parser.target), std::string()};
        auto answering = answer_request(shared, std::move(request));
        Response response = co_await std::move(answering);
        std::string wire = serialize(response, head_only, !keep);
        auto [write_ec, written] =
            co_await asio::async_write(socket, asio::buffer(wire), use_tuple);
        (void)written;
        if (write_ec) {
          VLM_ERROR(TARGET, "✗ Print server: Error processing HTTP connection: {}",
                    error_debug(write_ec));
          break;
        }
        if (has_body && !skip) {
          co_await drain_and_close(socket, shared->linger_timeout);
          co_return;
        }
        if (skip) {
          // The body has no reader; a client that breaks it off just ends the connection.
          std::size_t left = static_cast<std::size_t>(*length);
          const std::size_t buffered = std::min(left, buffer.size());
          buffer.consume(buffered);
          left -= buffered;
          std::vector<char> scratch(left > 0 ? std::min<std::size_t>(left, 16 * 1024) : 0);
          bool broken = false;
          while (left > 0 && !broken) {
            auto [skip_ec, n] = co_await socket.async_read_some(
                asio::buffer(scratch.data(), std::min(left, scratch.size())), use_tuple);
            broken = static_cast<bool>(skip_ec);
            left -= n;
          }
          if (broken) break;
        }
        if (!keep) {
          socket.shutdown(tcp::socket::shutdown_send, ignored);
          break;
        }
        continue;
      }

      const bool keep_alive = outcome == BodyOutcome::Read && parser.keep_alive();

      if (outcome != BodyOutcome::Read) {
      } else if (parser.chunked()) {
        if (parser.expect_continue)
          co_await asio::async_write(socket, asio::buffer(CONTINUE), use_tuple);
        auto [body_read_ec, n] = co_await http::async_read(socket, buffer, parser, use_tuple);
        (void)n;
        if (parser.over_budget)
          outcome = BodyOutcome::Busy;
        else if (body_read_ec == http::error::body_limit)
          outcome = BodyOutcome::TooLarge;
        else if (body_read_ec) {
          outcome = BodyOutcome::Failed;
          body_ec = body_read_ec;
        }
      } else if (auto length = parser.content_length(); length && *length > 0) {
        std::string& body = parser.body;
        bool allocated = reservation.grow(static_cast<std::size_t>(*length));
        if (allocated) {
          try {
            body.resize(static_cast<std::size_t>(*length));
          } catch (const std::bad_alloc&) {
            allocated = false;  // the system has less memory than the budget allows
          }
        }
        if (!allocated) {
          outcome = BodyOutcome::Busy;
        } else {
          if (parser.expect_continue)
            co_await asio::async_write(socket, asio::buffer(CONTINUE), use_tuple);
          // Read straight into the body, as much as the socket holds per call: a large body
          // arrives in few large pieces instead of many buffer-sized ones.
          std::size_t have = std::min(body.size(), buffer.size());
          std::memcpy(body.data(), buffer.data().data(), have);
          buffer.consume(have);
          while (have < body.size()) {
            auto [body_read_ec, n] = co_await socket.async_read_some(
                asio::buffer(body.data() + have, body.size() - have), use_tuple);
            if (body_read_ec) {
              outcome = BodyOutcome::Failed;
              body_ec = body_read_ec;
              break;
            }
            have += n;
          }
        }
      }

      if (outcome == BodyOutcome::TooLarge) {
        VLM_WARN(TARGET, "⚠ Print server: Refused a request body over {} bytes",
                 shared->max_body_size);
        // Named, not temporaries: GCC 12 mishandles temporaries that live across a co_await.
        Response refused = refusal(413, too_large_message(shared->max_body_size));
        co_await refuse_and_close(socket, refused, head_only, shared->linger_timeout);
        co_return;
      }
      if (outcome == BodyOutcome::Busy) {
        parser.body = std::string();
        reservation.release();
        VLM_WARN(TARGET, "⚠ Print server: Refused a request: request bodies in memory at limit");
        Response refused = refusal(503, std::string(BUSY_MESSAGE));
        co_await refuse_and_close(socket, refused, head_only, shared->linger_timeout);
        co_return;
      }
      if (outcome == BodyOutcome::Failed) {
        Response failed = body_read_failure_response(error_text(body_ec));
        std::string wire = serialize(failed, head_only, true);
        co_await asio::async_write(socket, asio::buffer(wire), use_tuple);
        break;
      }

      Request request{std::move(parser.method), std::move(parser.target), std::move(parser.body)};
      auto answering = answer_request(shared, std::move(request));
      Response response = co_await std::move(answering);
      reservation.release();

      std::string wire = serialize(response, head_only, !keep_alive);
      response = Response{};
      auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(wire), use_tuple);
      (void)written;
      if (write_ec) {
        VLM_ERROR(TARGET, "✗ Print server: Error processing HTTP connection: {}",
                  error_debug(write_ec));
        break;
      }
      if (!keep_alive) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        break;
      }
    }
  } catch (const std::exception& e) {
    VLM_ERROR(TARGET, "✗ Print server: Error processing HTTP connection: Error {{ kind: \"{}\" }}",
              e.what());
  }
  socket.close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionSettings settings) {
  if (!settings.handler) settings.handler = default_request_handler();
  auto shared = std::make_shared<Shared>(std::move(settings.handler), std::move(settings.context),
                                         settings.body_budget, settings.max_body_size,
                                         settings.linger_timeout);
  return handle_connection(std::move(socket), std::move(shared));
}

// ---------------------------------------------------------------------------------------------

namespace {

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
                                   std::shared_ptr<Shared> shared) {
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
    VLM_ERROR(TARGET, "✗ Print server: Failed to initialize TCP listener: {}", error_text(ec));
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
        connection.set_option(tcp::no_delay(true), ignored);
        auto task = handle_connection(std::move(connection), shared);
        asio::co_spawn(connection_executor, std::move(task), asio::detached);
        continue;
      }
      failure = error_text(accept_ec);
    } catch (const boost::system::system_error& e) {
      failure = error_text(e.code());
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

struct PrintService::State {
  ServiceOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  enum class Phase { Idle, Starting, Listening, Ended } phase = Phase::Idle;
  std::optional<std::uint16_t> port;
  bool stop_requested = false;
  asio::io_context* listener_context = nullptr;
  asio::io_context* worker_context = nullptr;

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

bool PrintService::run() {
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
  auto release = [&] {
    if (workers) workers->stop();
    for (auto& t : threads) t.join();
    threads.clear();
    if (blocking) {
      blocking->stop();
      blocking->join();
    }
  };
  try {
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

    auto shared = std::make_shared<Shared>(
        options.handler,
        ServiceContext{workers->get_executor(), &*blocking, options.cleanup_delay, options.job_dir},
        options.body_budget, options.max_body_size, options.linger_timeout);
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
                          [&state](std::optional<std::uint16_t> port) {
                            if (port) {
                              remove_files_of_earlier_runs(state.options.job_dir,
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
  end();
  return listened;
}

}  // namespace vlm_print_server::server
