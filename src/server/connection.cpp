#include "server/connection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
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
  if (ec == beast::error::timeout) return "timed out";
  return ec.message();
}

namespace {

constexpr const char* TARGET = "vlm_print_server::server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A connection's read buffer starts small and doubles while a head (or a chunk's size line)
// needs more, up to the head limit and room for what follows it.
constexpr std::size_t FIRST_READ_BUFFER = 4 * 1024;
constexpr std::size_t READ_BUFFER_LIMIT = MAX_REQUEST_HEAD_SIZE + 64 * 1024;
constexpr std::size_t MIN_READ_ROOM = 512;
constexpr std::size_t MAX_READ = 64 * 1024;
// A body held in memory starts at this and doubles as it arrives.
constexpr std::size_t FIRST_BODY_STEP = 16 * 1024;
// The smallest growth of a body when the budget has no room for doubling it.
constexpr std::size_t MIN_BODY_STEP = 16 * 1024;
// What a body that no one reads is skipped through.
constexpr std::size_t SKIP_BUFFER = 16 * 1024;

// What the handler takes beside a body is held with it, and given back with it.
class BodyMemory final : public RequestMemory {
 public:
  explicit BodyMemory(Held& held) : held_(held) {}
  bool try_take(std::size_t bytes) override { return held_.grow_by(bytes); }

 private:
  Held& held_;
};

// Makes room in `body` for `needed` bytes, keeping its content: the capacity doubles (up to
// `limit`), or grows by less when the budget has no room for that; each growth is charged before
// it is made. False when not even `needed` can be had.
bool grow_body(std::string& body, std::size_t needed, std::size_t limit, Held& held) {
  const std::size_t capacity = body.capacity();
  if (needed <= capacity) return true;
  const std::size_t base = capacity < FIRST_BODY_STEP ? 0 : capacity;
  for (std::size_t extra = std::max(base, FIRST_BODY_STEP);; extra /= 2) {
    const std::size_t target = std::max(needed, std::min(limit, base + extra));
    if (held.grow_to(target)) {
      try {
        std::string bigger;
        bigger.reserve(target);
        bigger.append(body);
        body.swap(bigger);
      } catch (const std::bad_alloc&) {
        held.shrink_to(body.capacity());  // the system has less memory than the budget allows
        return false;
      }
      return true;
    }
    if (target == needed) return false;
  }
}

// The connection's read buffer, whose growth is charged to the budget first.
class ReadBuffer {
 public:
  explicit ReadBuffer(Place& place) : buffer_(READ_BUFFER_LIMIT), held_(place) {}
  beast::flat_buffer& get() { return buffer_; }

  enum class Room { Ready, Full, Busy };
  // Room for the next read: the buffer doubles only when it has too little left.
  Room make_room() {
    const std::size_t capacity = buffer_.capacity();
    const std::size_t room = capacity - buffer_.size();
    if (room >= MIN_READ_ROOM || (room > 0 && capacity >= READ_BUFFER_LIMIT)) return Room::Ready;
    if (capacity >= READ_BUFFER_LIMIT) return Room::Full;
    const std::size_t target =
        std::min(READ_BUFFER_LIMIT, std::max(FIRST_READ_BUFFER, 2 * capacity));
    if (!held_.grow_to(target)) return Room::Busy;
    try {
      buffer_.reserve(target);
    } catch (const std::bad_alloc&) {
      held_.shrink_to(buffer_.capacity());
      return Room::Busy;
    }
    return Room::Ready;
  }
  asio::mutable_buffer prepare() {
    return buffer_.prepare(std::min(buffer_.capacity() - buffer_.size(), MAX_READ));
  }
  // Between requests: a buffer that grew for a large head goes back to its first size.
  void shrink() {
    if (buffer_.capacity() <= FIRST_READ_BUFFER) return;
    buffer_.shrink_to_fit();
    held_.shrink_to(buffer_.capacity());
  }

 private:
  beast::flat_buffer buffer_;
  Held held_;
};

// The one time limit of a connection that runs at a time. When it passes, the operation under
// way on the socket is cancelled and expired() tells why.
class Deadline {
 public:
  explicit Deadline(tcp::socket& socket)
      : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
    state_->socket = &socket;
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    disarm();
    state_->socket = nullptr;
  }
  void arm(std::chrono::milliseconds after) {
    const unsigned generation = ++state_->generation;
    state_->expired = false;
    timer_.expires_after(after);
    // The handler may be queued already when the limit is moved (or the connection ends): it
    // acts only for the limit it was set for. It runs on the connection's strand.
    timer_.async_wait([state = state_, generation](error_code ec) {
      if (ec || state->generation != generation || state->socket == nullptr) return;
      state->expired = true;
      error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  void disarm() {
    ++state_->generation;
    state_->expired = false;
    timer_.cancel();
  }
  bool expired() const { return state_->expired; }

 private:
  struct State {
    tcp::socket* socket = nullptr;
    unsigned generation = 0;
    bool expired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// The time a body may take to arrive: the silence limit for each read, and a deadline for the
// whole from its length at the lowest rate, so that a byte now and then keeps no body for ever.
class BodyTime {
 public:
  BodyTime(std::chrono::milliseconds silence, std::chrono::milliseconds base, std::size_t min_rate,
           std::uint64_t length)
      : silence_(silence), base_(base), min_rate_(min_rate) {
    allow_for(length);
  }
  // A body of unknown length (chunked) is given the time for what has come of it so far.
  void allow_for(std::uint64_t length) {
    if (min_rate_ == 0) return;
    const auto for_length = std::chrono::milliseconds(length * 1000 / min_rate_);
    deadline_ = start_ + base_ + for_length;
  }
  // The time limit of the next read; nullopt once the whole body's time has passed.
  std::optional<std::chrono::milliseconds> next_wait() const {
    if (!deadline_) return silence_;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
    return std::min(silence_, left);
  }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  const std::chrono::milliseconds silence_;
  const std::chrono::milliseconds base_;
  const std::size_t min_rate_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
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

// How the answer leaves the connection: closed after it, or kept (an HTTP/1.0 client keeps it
// only when the answer says so).
enum class After { Keep, KeepSaid, Close };

After after_answer(bool keep, int version) {
  if (!keep) return After::Close;
  return version < 11 ? After::KeepSaid : After::Keep;
}

// Head and body in one buffer, so that the answer leaves in one write.
std::string serialize(const Response& response, bool head_only, After after) {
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
  if (after == After::Close) out += "Connection: close\r\n";
  if (after == After::KeepSaid) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

// The layer's own answers carry the same CORS headers as every other answer, so that a page in a
// browser can read them.
Response cors_answer(unsigned status) {
  Response response;
  response.status = status;
  response.headers = {{"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                      {"Access-Control-Allow-Headers", "Content-Type"}};
  return response;
}

// The service's own refusals (body too large, too many requests in memory): a print answer.
Response refusal(unsigned status, const std::string& message) {
  Response response = cors_answer(status);
  response.headers.emplace_back("Content-Type", "application/json");
  if (status == 503) response.headers.emplace_back("Retry-After", "1");
  auto body = write_print_response_json(PrintResponse{false, message, std::nullopt});
  response.body = body ? std::move(*body) : std::string(FIXED_BODY_INTERNAL_ERROR);
  return response;
}

std::string too_large_message(std::size_t limit) {
  return fmt::format("Request body too large (max {} bytes)", limit);
}

// Sends one answer whole. A client that does not take it within the time limit ends the
// connection (a timeout error).
asio::awaitable<error_code> send(tcp::socket& socket, const std::string& wire, Deadline& deadline,
                                 std::chrono::milliseconds limit) {
  deadline.arm(limit);
  auto [ec, written] = co_await asio::async_write(socket, asio::buffer(wire), use_tuple);
  (void)written;
  const bool timed_out = deadline.expired();
  deadline.disarm();
  if (ec && timed_out) ec = beast::error::timeout;
  co_return ec;
}

// The largest body of a route other than the print road that is skipped to keep the connection;
// a larger one, or one of unknown length, ends the connection after the answer.
constexpr std::uint64_t MAX_SKIPPED_BODY = 64 * 1024;

// A request parser that keeps only what the service needs: no header map (whose values Beast
// bounds far below the head limit, with an exception), and the body's growth under our control.
class RequestParser : public http::basic_parser<true> {
 public:
  RequestParser(std::size_t max_body, Held& body_held)
      : body_held_(body_held), max_body_(max_body) {
    header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_SIZE));
    // Bounded once the head says which route the request takes (on_header_impl).
    body_limit(boost::none);
  }

  std::string method;
  std::string target;
  int version = 11;
  bool print_route = false;  // known once the head has been read
  bool head_only = false;
  bool expect_continue = false;
  bool over_budget = false;
  std::string body;

 private:
  void on_request_impl(http::verb verb, beast::string_view method_text,
                       beast::string_view request_target, int request_version,
                       error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(request_target.data(), request_target.size());
    head_only = verb == http::verb::head;
    version = request_version;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (name == http::field::expect && version >= 11 && beast::iequals(value, "100-continue"))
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
    // whatever follows their head. The declared size is held against the limit at once.
    print_route = is_print_route(method, target);
    if (print_route) {
      body_limit(static_cast<std::uint64_t>(max_body_));
      if (auto length = content_length(); length && *length > max_body_)
        ec = http::error::body_limit;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view piece, error_code& ec) override {
    return take(piece, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code& ec) override {
    return take(piece, ec);
  }
  void on_finish_impl(error_code&) override {}

  // A piece of the body, paid for as it arrives (not when a chunk's size announces it).
  std::size_t take(beast::string_view piece, error_code& ec) {
    if (!grow_body(body, body.size() + piece.size(), max_body_, body_held_)) {
      over_budget = true;
      ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
      return 0;
    }
    body.append(piece.data(), piece.size());
    return piece.size();
  }

  Held& body_held_;
  std::size_t max_body_;
  bool transfer_encoding_ = false;
};

// Which bodies a connection reads whole, and which it refuses.
enum class BodyOutcome { Read, TooLarge, Busy, Failed };

}  // namespace

// ---------------------------------------------------------------------------------------------
// What every connection of one service shares.

struct ConnectionShared {
  explicit ConnectionShared(ConnectionSettings s)
      : settings(std::move(s)), admission(admission_settings(settings)) {}
  static AdmissionSettings admission_settings(const ConnectionSettings& s) {
    AdmissionSettings a = s.admission;
    a.blocking_pool = s.context.blocking_pool;
    return a;
  }
  const ConnectionSettings settings;
  Admission admission;
};

namespace {

// The handler's answer; a handler that throws gets a 500 instead of ending the connection.
asio::awaitable<Response> answer_request(const std::shared_ptr<ConnectionShared>& shared,
                                         Request request) {
  Response response;
  try {
    auto answer = shared->settings.handler(std::move(request), shared->settings.context);
    response = co_await std::move(answer);
  } catch (const std::exception& e) {
    VLM_ERROR(TARGET, "✗ Print server: Request handler failed: {}", e.what());
    response = refusal(500, "Internal error");
  }
  co_return response;
}

// A socket of another kind than TCP (a test's socket pair) counts as one peer of no address.
asio::ip::address peer_address(const tcp::socket& socket) {
  error_code ec;
  const tcp::endpoint endpoint = socket.remote_endpoint(ec);
  return ec ? asio::ip::address() : endpoint.address();
}

// Answers a request whose body (or rest of its head) is left unread, then closes.
asio::awaitable<void> refuse_and_close(tcp::socket& socket, const Response& response,
                                       bool head_only, Deadline& deadline, ConnectionShared& shared,
                                       Place& place) {
  std::string wire = serialize(response, head_only, After::Close);
  const error_code write_ec = co_await send(socket, wire, deadline, shared.settings.send_timeout);
  if (!write_ec) {
    co_await shared.admission.drain_and_close(socket, place);
  } else {
    error_code ignored;
    socket.close(ignored);
  }
}

// Sends an answer that keeps the connection open when it can; a failed send is logged. True when
// it went out.
asio::awaitable<bool> send_answer(tcp::socket& socket, const std::string& wire, Deadline& deadline,
                                  const ConnectionShared& shared) {
  const error_code write_ec = co_await send(socket, wire, deadline, shared.settings.send_timeout);
  if (write_ec)
    VLM_ERROR(TARGET, "✗ Print server: Error processing HTTP connection: {}",
              error_debug(write_ec));
  co_return !write_ec;
}

BodyTime body_time(const ConnectionShared& shared, std::uint64_t length) {
  return BodyTime(shared.settings.body_timeout, shared.settings.body_deadline_base,
                  shared.settings.body_min_rate, length);
}

// One read of a body within its time limits: the timeout error when they end it.
asio::awaitable<std::pair<error_code, std::size_t>> read_body_piece(tcp::socket& socket,
                                                                    asio::mutable_buffer into,
                                                                    Deadline& deadline,
                                                                    const BodyTime& time) {
  const auto wait = time.next_wait();
  if (!wait) co_return std::pair<error_code, std::size_t>(beast::error::timeout, 0);
  deadline.arm(*wait);
  auto [ec, n] = co_await socket.async_read_some(into, use_tuple);
  const bool timed_out = deadline.expired();
  deadline.disarm();
  if (ec && timed_out) ec = beast::error::timeout;
  co_return std::pair<error_code, std::size_t>(ec, n);
}

// How reading a head ended, besides a parser's or a socket's error.
enum class HeadStop { None, Idle, TimedOut, Busy };

struct HeadRead {
  error_code ec;
  std::size_t consumed = 0;  // what the parser took of the stream
  HeadStop stop = HeadStop::None;
};

// Reads until the parser has a whole head (what follows it stays in the buffer). Before its first
// byte the idle limit runs, from then on the head's own.
asio::awaitable<HeadRead> read_head(tcp::socket& socket, ReadBuffer& buffer, RequestParser& parser,
                                    Deadline& deadline, const ConnectionShared& shared) {
  HeadRead result;
  bool started = buffer.get().size() > 0;
  deadline.arm(started ? shared.settings.head_timeout : shared.settings.idle_timeout);
  for (;;) {
    if (buffer.get().size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer.get().data(), ec);
      result.consumed += used;
      buffer.get().consume(used);
      if (ec != http::error::need_more) {
        result.ec = ec;
        break;
      }
    }
    if (deadline.expired()) {
      result.stop = started ? HeadStop::TimedOut : HeadStop::Idle;
      break;
    }
    const ReadBuffer::Room room = buffer.make_room();
    if (room == ReadBuffer::Room::Full) {
      result.ec = http::error::buffer_overflow;
      break;
    }
    if (room == ReadBuffer::Room::Busy) {
      result.stop = HeadStop::Busy;
      break;
    }
    auto [ec, n] = co_await socket.async_read_some(buffer.prepare(), use_tuple);
    buffer.get().commit(n);
    if (ec) {
      if (deadline.expired()) {
        result.stop = started ? HeadStop::TimedOut : HeadStop::Idle;
      } else if (ec == asio::error::eof) {
        // The end of the stream inside a head is a message cut short; between requests it is
        // the client's normal end.
        if (parser.got_some())
          parser.put_eof(result.ec);
        else
          result.ec = http::error::end_of_stream;
      } else {
        result.ec = ec;
      }
      break;
    }
    if (!started && n > 0) {
      started = true;
      deadline.arm(shared.settings.head_timeout);
    }
  }
  deadline.disarm();
  co_return result;
}

// Reads the rest of a chunked body through the parser. A body that brings no byte within the
// silence limit, or comes too slowly for what has come of it, ends with a timeout error.
asio::awaitable<error_code> read_chunked_body(tcp::socket& socket, ReadBuffer& buffer,
                                              RequestParser& parser, Deadline& deadline,
                                              const ConnectionShared& shared) {
  parser.eager(true);
  std::uint64_t received = buffer.get().size();
  BodyTime time = body_time(shared, received);
  for (;;) {
    if (buffer.get().size() > 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer.get().data(), ec);
      buffer.get().consume(used);
      if (ec && ec != http::error::need_more) co_return ec;
      if (parser.is_done()) co_return error_code{};
      // Otherwise the parser took all there was, or waits for the rest of a size line.
    }
    const ReadBuffer::Room room = buffer.make_room();
    if (room == ReadBuffer::Room::Full) co_return http::error::buffer_overflow;
    if (room == ReadBuffer::Room::Busy) {
      parser.over_budget = true;
      co_return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
    auto [ec, n] = co_await read_body_piece(socket, buffer.prepare(), deadline, time);
    buffer.get().commit(n);
    received += n;
    time.allow_for(received);
    if (ec) {
      if (ec != asio::error::eof) co_return ec;
      error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec;
    }
  }
}

// Reads a body of a known length straight into the request's body, which grows as it arrives.
// Gives Busy when the budget has no room for the next piece, Failed with the error when the
// stream breaks off or the body's time limits end it.
asio::awaitable<BodyOutcome> read_sized_body(tcp::socket& socket, ReadBuffer& buffer,
                                             RequestParser& parser, std::size_t total,
                                             Held& body_held, Deadline& deadline,
                                             const ConnectionShared& shared, error_code& failure) {
  static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string& body = parser.body;
  std::size_t have = 0;  // of the body; body.size() is the room read into
  const BodyTime time = body_time(shared, total);
  auto room_for = [&](std::size_t wanted) {
    if (wanted <= body.size()) return true;
    body.resize(have);
    // Once a quarter of the declared length has come, the length is taken at its word: one
    // growth to all of it, where doubling would briefly hold nearly twice the body.
    const bool whole = have >= total / 4 && grow_body(body, total, total, body_held);
    if (!whole && !grow_body(body, wanted, total, body_held)) return false;
    body.resize(std::min(body.capacity(), total));
    return true;
  };
  // The first piece is paid for before "100 Continue" asks for the rest.
  if (!room_for(std::min(total, FIRST_BODY_STEP))) co_return BodyOutcome::Busy;
  if (parser.expect_continue) {
    std::string interim(CONTINUE);
    co_await send(socket, interim, deadline, shared.settings.send_timeout);
  }
  BodyOutcome outcome = BodyOutcome::Read;
  while (have < total) {
    beast::flat_buffer& buffered = buffer.get();
    if (buffered.size() > 0) {
      const std::size_t n = std::min(total - have, buffered.size());
      if (!room_for(have + n)) {
        outcome = BodyOutcome::Busy;
        break;
      }
      std::memcpy(body.data() + have, buffered.data().data(), n);
      buffered.consume(n);
      have += n;
      continue;
    }
    if (have == body.size() && !room_for(have + std::min(total - have, MIN_BODY_STEP))) {
      outcome = BodyOutcome::Busy;
      break;
    }
    // As much as the socket holds per call: a large body arrives in few large pieces.
    auto [ec, n] = co_await read_body_piece(
        socket, asio::buffer(body.data() + have, body.size() - have), deadline, time);
    have += n;
    if (ec) {
      failure = ec;
      outcome = BodyOutcome::Failed;
      break;
    }
  }
  body.resize(have);
  co_return outcome;
}

// What the steps of one connection work with.
struct Link {
  tcp::socket& socket;
  ReadBuffer& buffer;
  Deadline& deadline;
  const std::shared_ptr<ConnectionShared>& shared;
  Place& place;
  std::string peer;  // the client's address: its print jobs take turns with other addresses'
};

asio::awaitable<void> refuse_and_close(Link& link, const Response& response, bool head_only) {
  co_await refuse_and_close(link.socket, response, head_only, link.deadline, *link.shared,
                            link.place);
}

// A request of a route other than the print road, answered from its head at once; its body,
// whatever it holds, is never read into memory. True when the connection goes on.
asio::awaitable<bool> answer_from_head(Link& link, RequestParser& parser) {
  const auto length = parser.content_length();
  const bool has_body = parser.chunked() || (length && *length > 0);
  const bool skip =
      has_body && !parser.chunked() && !parser.expect_continue && *length <= MAX_SKIPPED_BODY;
  const bool keep = parser.keep_alive() && (!has_body || skip);
  Request request{std::move(parser.method), std::move(parser.target), std::string(), link.peer};
  auto answering = answer_request(link.shared, std::move(request));
  Response response = co_await std::move(answering);
  std::string wire = serialize(response, parser.head_only, after_answer(keep, parser.version));
  if (!co_await send_answer(link.socket, wire, link.deadline, *link.shared)) co_return false;
  if (has_body && !skip) {
    co_await link.shared->admission.drain_and_close(link.socket, link.place);
    co_return false;
  }
  if (skip) {
    // The body has no reader; a client that breaks it off (or sends it too slowly) just ends
    // the connection.
    std::size_t left = static_cast<std::size_t>(*length);
    const std::size_t buffered = std::min(left, link.buffer.get().size());
    link.buffer.get().consume(buffered);
    left -= buffered;
    const BodyTime time = body_time(*link.shared, *length);
    Held scratch_held(link.place);
    const std::size_t scratch_size = std::min(left, SKIP_BUFFER);
    bool broken = !scratch_held.grow_to(scratch_size);
    std::vector<char> scratch(broken ? 0 : scratch_size);
    while (left > 0 && !broken) {
      auto [skip_ec, n] = co_await read_body_piece(
          link.socket, asio::buffer(scratch.data(), std::min(left, scratch.size())), link.deadline,
          time);
      broken = static_cast<bool>(skip_ec);
      left -= n;
    }
    if (broken) co_return false;
  }
  if (!keep) {
    error_code ignored;
    link.socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return false;
  }
  co_return true;
}

// Reads the body of a print request whole, chunked or of a known length.
asio::awaitable<BodyOutcome> read_body(Link& link, RequestParser& parser, Held& body_held,
                                       error_code& body_ec) {
  const ConnectionShared& shared = *link.shared;
  if (parser.chunked()) {
    if (parser.expect_continue) {
      std::string interim("HTTP/1.1 100 Continue\r\n\r\n");
      co_await send(link.socket, interim, link.deadline, shared.settings.send_timeout);
    }
    const error_code read_ec =
        co_await read_chunked_body(link.socket, link.buffer, parser, link.deadline, shared);
    if (parser.over_budget) co_return BodyOutcome::Busy;
    if (read_ec == http::error::body_limit) co_return BodyOutcome::TooLarge;
    if (read_ec) {
      body_ec = read_ec;
      co_return BodyOutcome::Failed;
    }
    co_return BodyOutcome::Read;
  }
  if (auto length = parser.content_length(); length && *length > 0)
    co_return co_await read_sized_body(link.socket, link.buffer, parser,
                                       static_cast<std::size_t>(*length), body_held, link.deadline,
                                       shared, body_ec);
  co_return BodyOutcome::Read;
}

// Answers a print request whose body was not read whole, and closes.
asio::awaitable<void> refuse_body(Link& link, RequestParser& parser, Held& body_held,
                                  BodyOutcome outcome, const error_code& body_ec) {
  const ConnectionShared& shared = *link.shared;
  std::string().swap(parser.body);
  body_held.shrink_to(0);
  // Named, not temporaries: GCC 12 mishandles temporaries that live across a co_await.
  Response answer;
  if (outcome == BodyOutcome::TooLarge) {
    VLM_WARN(TARGET, "⚠ Print server: Refused a request body over {} bytes",
             shared.settings.max_body_size);
    answer = refusal(413, too_large_message(shared.settings.max_body_size));
  } else if (outcome == BodyOutcome::Busy) {
    link.shared->admission.log_refusal(link.place, link.place.last_refusal());
    answer = refusal(503, std::string(BUSY_MESSAGE));
  } else {
    answer = body_read_failure_response(io_error_text(body_ec));
  }
  co_await refuse_and_close(link, answer, parser.head_only);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> handle_connection(tcp::socket socket,
                                        std::shared_ptr<ConnectionShared> shared,
                                        OpenConnection open) {
  const asio::ip::address address = peer_address(socket);
  Place place = shared->admission.join(address, std::move(open));
  ReadBuffer buffer(place);
  Deadline deadline(socket);
  Link link{socket, buffer, deadline, shared, place, address.to_string()};
  error_code ignored;
  try {
    if (!place.admitted()) {
      shared->admission.log_refusal(place, place.refusal());
      Response refused = refusal(503, std::string(BUSY_MESSAGE));
      co_await refuse_and_close(link, refused, false);
      co_return;
    }
    for (;;) {
      buffer.shrink();
      Held body_held(place);
      RequestParser parser(shared->settings.max_body_size, body_held);
      BodyOutcome outcome = BodyOutcome::Read;

      const HeadRead head = co_await read_head(socket, buffer, parser, deadline, *shared);
      error_code ec = head.ec;
      if (head.stop == HeadStop::Idle) break;  // nothing came: closed like a normal end
      if (head.stop == HeadStop::Busy) {
        shared->admission.log_refusal(place, place.last_refusal());
        Response refused = refusal(503, std::string(BUSY_MESSAGE));
        co_await refuse_and_close(link, refused, false);
        co_return;
      }
      if (head.stop == HeadStop::TimedOut) {
        VLM_ERROR(TARGET, "✗ Print server: Error processing HTTP connection: {}",
                  error_debug(beast::error::timeout));
        Response late = cors_answer(408);
        co_await refuse_and_close(link, late, false);
        co_return;
      }
      // The parser bounds the request line and the header fields each on its own when the line
      // comes whole in one read, so a longer head could pass; the bound is the whole head's.
      if (!ec && head.consumed > MAX_REQUEST_HEAD_SIZE) ec = http::error::header_limit;
      if (ec == http::error::end_of_stream) break;  // closed between requests
      if (ec == http::error::body_limit) {
        outcome = BodyOutcome::TooLarge;  // announced by its Content-Length
      } else if (ec) {
        // A request that breaks HTTP/1.1 gets the layer's refusal; a broken connection gets none.
        const bool protocol_error =
            &ec.category() == &error_code(http::error::header_limit).category() &&
            ec != http::error::partial_message;
        VLM_ERROR(TARGET, "✗ Print server: Error processing HTTP connection: {}", error_debug(ec));
        if (!protocol_error) break;
        // What follows the head (the rest of it, a body) stays unread.
        Response bad = cors_answer(ec == http::error::header_limit ? 431 : 400);
        co_await refuse_and_close(link, bad, false);
        co_return;
      }

      if (outcome == BodyOutcome::Read && !parser.print_route) {
        if (co_await answer_from_head(link, parser)) continue;
        break;
      }

      error_code body_ec;
      if (outcome == BodyOutcome::Read)
        outcome = co_await read_body(link, parser, body_held, body_ec);
      if (outcome != BodyOutcome::Read) {
        co_await refuse_body(link, parser, body_held, outcome, body_ec);
        co_return;
      }

      const bool keep_alive = parser.keep_alive();
      BodyMemory body_memory(body_held);
      Request request{std::move(parser.method), std::move(parser.target), std::move(parser.body),
                      link.peer, &body_memory};
      auto answering = answer_request(shared, std::move(request));
      Response response = co_await std::move(answering);
      body_held.shrink_to(0);  // the handler has let go of the body

      std::string wire =
          serialize(response, parser.head_only, after_answer(keep_alive, parser.version));
      response = Response{};
      if (!co_await send_answer(socket, wire, deadline, *shared)) break;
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

asio::awaitable<void> handle_connection(tcp::socket socket,
                                        std::shared_ptr<ConnectionShared> shared) {
  std::optional<OpenConnection> open = shared->admission.open();
  if (!open) {
    error_code ignored;
    socket.close(ignored);
    co_return;
  }
  co_await handle_connection(std::move(socket), std::move(shared), std::move(*open));
}

Admission& admission(ConnectionShared& shared) { return shared.admission; }

std::shared_ptr<ConnectionShared> make_connection_shared(ConnectionSettings settings) {
  if (!settings.handler)
    settings.handler = [](Request request, const ServiceContext& context) {
      return handle_request(std::move(request), context);
    };
  return std::make_shared<ConnectionShared>(std::move(settings));
}

HeldNow held_now(const ConnectionShared& shared) { return shared.admission.held_now(); }

asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionSettings settings) {
  return handle_connection(std::move(socket), make_connection_shared(std::move(settings)));
}

}  // namespace vlm_print_server::server
