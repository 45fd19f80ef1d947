#include "server/connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "log/logging.h"
#include "platform/os_error.h"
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

std::string io_error_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category())
    return platform::os_error_text(ec.value());
  if (ec == asio::error::eof) return "connection closed before the message completed";
  return ec.message();
}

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

// The diagnostic form of a connection's error: what went wrong and where it comes from.
std::string error_debug(const error_code& ec) {
  return fmt::format("Error {{ kind: \"{}\", category: \"{}\", code: {} }}", io_error_text(ec),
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

// ---------------------------------------------------------------------------------------------
// What every connection of one service shares.

struct ConnectionShared {
  ConnectionShared(RequestHandler h, ServiceContext c, std::size_t budget_bytes,
                   std::size_t max_body, std::chrono::milliseconds linger)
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

namespace {

// The handler's answer; a handler that throws gets a 500 instead of ending the connection.
asio::awaitable<Response> answer_request(const std::shared_ptr<ConnectionShared>& shared,
                                         Request request) {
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

}  // namespace

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> handle_connection(tcp::socket socket,
                                        std::shared_ptr<ConnectionShared> shared) {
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
        Response failed = body_read_failure_response(io_error_text(body_ec));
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

std::shared_ptr<ConnectionShared> make_connection_shared(ConnectionSettings settings) {
  if (!settings.handler) settings.handler = default_request_handler();
  return std::make_shared<ConnectionShared>(std::move(settings.handler),
                                            std::move(settings.context), settings.body_budget,
                                            settings.max_body_size, settings.linger_timeout);
}

asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionSettings settings) {
  return handle_connection(std::move(socket), make_connection_shared(std::move(settings)));
}

}  // namespace vlm_print_server::server
