#include "server/connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
// Freed memory stays with the process until the allocator is told to give it back; this much
// freed since the last time (a large body, or many heads) tells it.
constexpr std::size_t RETURN_TO_SYSTEM_AFTER = 4 * 1024 * 1024;
// What a refused connection reads its unread body into before dropping it.
constexpr std::size_t DRAIN_BUFFER = 16 * 1024;

// ---------------------------------------------------------------------------------------------
// Request memory (heads being read, bodies) shared by all connections of one service, and the
// share of it and of the connections that one peer address may hold.

// An amount that takes only what stays within its limit.
class Allowance {
 public:
  explicit Allowance(std::size_t limit) : limit_(limit) {}
  bool try_take(std::size_t n) {
    std::size_t used = used_.load();
    do {
      if (n > limit_ - std::min(used, limit_)) return false;
    } while (!used_.compare_exchange_weak(used, used + n));
    return true;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class MemoryBudget {
 public:
  MemoryBudget(std::size_t limit, asio::thread_pool* pool) : allowance_(limit), pool_(pool) {}
  bool try_take(std::size_t n) { return allowance_.try_take(n); }
  // Called once the memory has been freed.
  void give_back(std::size_t n) {
    allowance_.give_back(n);
    if (freed_.fetch_add(n) + n >= RETURN_TO_SYSTEM_AFTER &&
        freed_.exchange(0) >= RETURN_TO_SYSTEM_AFTER)
      return_to_system();
  }
  std::size_t used() const { return allowance_.used(); }

 private:
  void return_to_system() {
#if defined(__GLIBC__)
    // glibc keeps freed chunks of its heaps (one per thread that allocated) for reuse.
    if (pool_)
      asio::post(*pool_, [] { ::malloc_trim(0); });
    else
      ::malloc_trim(0);
#endif
  }

  Allowance allowance_;
  asio::thread_pool* pool_;
  std::atomic<std::size_t> freed_{0};
};

// One peer address while it has a connection open.
struct Peer {
  Peer(asio::ip::address a, std::size_t budget) : address(std::move(a)), memory(budget) {}
  const asio::ip::address address;
  Allowance memory;
  unsigned present = 0;   // its connections, refused ones too (the table's lock)
  unsigned admitted = 0;  // those within its share (the table's lock)
  // A peer held at its share is refused again and again: the log says so once while it stays.
  std::atomic<bool> refusal_logged{false};
};

class Peers;

// A connection's place in the table: whether its peer had room for it, and the peer's share of
// memory that it charges. Leaves the table when the connection ends.
class PeerSlot {
 public:
  PeerSlot(Peers& table, std::shared_ptr<Peer> peer, bool admitted)
      : table_(table), peer_(std::move(peer)), admitted_(admitted) {}
  PeerSlot(const PeerSlot&) = delete;
  PeerSlot& operator=(const PeerSlot&) = delete;
  ~PeerSlot();
  Peer& peer() const { return *peer_; }
  bool admitted() const { return admitted_; }

 private:
  Peers& table_;
  std::shared_ptr<Peer> peer_;
  bool admitted_;
};

class Peers {
 public:
  Peers(std::size_t budget, unsigned connections) : budget_(budget), connections_(connections) {}
  PeerSlot join(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    auto& peer = peers_[address];
    if (!peer) peer = std::make_shared<Peer>(address, budget_);
    ++peer->present;
    const bool admitted = peer->admitted < connections_;
    if (admitted) ++peer->admitted;
    return PeerSlot(*this, peer, admitted);
  }
  void leave(Peer& peer, bool admitted) {
    std::lock_guard lock(mutex_);
    if (admitted) --peer.admitted;
    if (--peer.present == 0) peers_.erase(peer.address);
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
  }
  std::size_t budget() const { return budget_; }
  unsigned connections() const { return connections_; }

 private:
  const std::size_t budget_;
  const unsigned connections_;
  mutable std::mutex mutex_;
  std::map<asio::ip::address, std::shared_ptr<Peer>> peers_;
};

PeerSlot::~PeerSlot() { table_.leave(*peer_, admitted_); }

// Where one connection's memory is charged: its peer's share first, then the service's budget.
// Remembers which of the two refused the last growth that failed.
struct Charge {
  MemoryBudget& budget;
  Allowance& peer;
  bool peer_refused = false;

  bool try_take(std::size_t n) {
    peer_refused = !peer.try_take(n);
    if (peer_refused) return false;
    if (budget.try_take(n)) return true;
    peer.give_back(n);
    return false;
  }
  void give_back(std::size_t n) {
    peer.give_back(n);
    budget.give_back(n);
  }
};

// The share of the budget that one buffer holds: charged before the buffer grows, returned as it
// shrinks, and all of it at the end.
class Held {
 public:
  explicit Held(Charge& charge) : charge_(charge) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { shrink_to(0); }
  bool grow_to(std::size_t bytes) {
    if (bytes <= bytes_) return true;
    if (!charge_.try_take(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
  }
  bool grow_by(std::size_t bytes) { return grow_to(bytes_ + bytes); }
  void shrink_to(std::size_t bytes) {
    if (bytes >= bytes_) return;
    charge_.give_back(bytes_ - bytes);
    bytes_ = bytes;
  }

 private:
  Charge& charge_;
  std::size_t bytes_ = 0;
};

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
  explicit ReadBuffer(Charge& charge) : buffer_(READ_BUFFER_LIMIT), held_(charge) {}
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

// Closes a connection whose client may still be sending a body that will not be read. The rest
// is drained for a while first (up to a time and an amount): closing a socket with unread data
// resets the connection, and the client would lose the answer already sent. Without memory for
// the drain it closes at once.
asio::awaitable<void> drain_and_close(tcp::socket& socket, std::chrono::milliseconds linger,
                                      std::size_t max_bytes, Charge& charge) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  Held held(charge);
  if (!held.grow_to(DRAIN_BUFFER)) {
    socket.close(ignored);
    co_return;
  }
  std::vector<char> scratch(DRAIN_BUFFER);
  asio::steady_timer timer(socket.get_executor(), linger);
  // The timer's handler may already be queued when the drain ends (the wait finished just as the
  // last read did); cancelling the timer then comes too late, and the handler runs after the
  // socket is gone. It looks at `draining` first. Both run on the connection's strand.
  auto draining = std::make_shared<bool>(true);
  timer.async_wait([&socket, draining](error_code ec) {
    error_code ignore;
    if (!ec && *draining) socket.cancel(ignore);
  });
  for (std::size_t drained = 0; drained < max_bytes;) {
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(scratch.data(), std::min(scratch.size(), max_bytes - drained)), use_tuple);
    if (ec) break;
    drained += n;
  }
  *draining = false;
  timer.cancel();
  socket.close(ignored);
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
      : settings(std::move(s)),
        budget(settings.body_budget, settings.context.blocking_pool),
        peers(settings.peer_budget, settings.peer_connections) {}
  const ConnectionSettings settings;
  MemoryBudget budget;
  Peers peers;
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

// What a refused request found full: its peer's connections or memory, or the whole budget.
enum class Busy { PeerConnections, PeerMemory, Memory };

// A peer held at its share is refused again and again while it keeps it: logged once while the
// peer stays connected. The whole budget's refusals are logged each.
void log_busy(const ConnectionShared& shared, Peer& peer, Busy busy) {
  if (busy == Busy::Memory) {
    VLM_WARN(TARGET, "⚠ Print server: Refused a request: requests in memory at limit");
    return;
  }
  if (peer.refusal_logged.exchange(true)) return;
  if (busy == Busy::PeerConnections)
    VLM_WARN(TARGET,
             "⚠ Print server: Refused a connection from {}: its address has {} connections open, "
             "its share (further refusals unlogged while it stays connected)",
             peer.address.to_string(), shared.peers.connections());
  else
    VLM_WARN(TARGET,
             "⚠ Print server: Refused a request from {}: its address holds {} bytes of requests "
             "in memory, its share (further refusals unlogged while it stays connected)",
             peer.address.to_string(), shared.peers.budget());
}

// Answers a request whose body (or rest of its head) is left unread, then closes.
asio::awaitable<void> refuse_and_close(tcp::socket& socket, const Response& response,
                                       bool head_only, Deadline& deadline,
                                       const ConnectionShared& shared, Charge& charge) {
  std::string wire = serialize(response, head_only, After::Close);
  const error_code write_ec = co_await send(socket, wire, deadline, shared.settings.send_timeout);
  if (!write_ec) {
    co_await drain_and_close(socket, shared.settings.linger_timeout, shared.settings.linger_bytes,
                             charge);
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

}  // namespace

// ---------------------------------------------------------------------------------------------

asio::awaitable<void> handle_connection(tcp::socket socket,
                                        std::shared_ptr<ConnectionShared> shared) {
  const PeerSlot slot = shared->peers.join(peer_address(socket));
  Charge charge{shared->budget, slot.peer().memory};
  ReadBuffer buffer(charge);
  Deadline deadline(socket);
  error_code ignored;
  try {
    if (!slot.admitted()) {
      log_busy(*shared, slot.peer(), Busy::PeerConnections);
      Response refused = refusal(503, std::string(BUSY_MESSAGE));
      co_await refuse_and_close(socket, refused, false, deadline, *shared, charge);
      co_return;
    }
    for (;;) {
      buffer.shrink();
      Held body_held(charge);
      RequestParser parser(shared->settings.max_body_size, body_held);
      BodyOutcome outcome = BodyOutcome::Read;
      error_code body_ec;

      const HeadRead head = co_await read_head(socket, buffer, parser, deadline, *shared);
      error_code ec = head.ec;
      if (head.stop == HeadStop::Idle) break;  // nothing came: closed like a normal end
      if (head.stop == HeadStop::Busy) {
        log_busy(*shared, slot.peer(), charge.peer_refused ? Busy::PeerMemory : Busy::Memory);
        Response refused = refusal(503, std::string(BUSY_MESSAGE));
        co_await refuse_and_close(socket, refused, false, deadline, *shared, charge);
        co_return;
      }
      if (head.stop == HeadStop::TimedOut) {
        VLM_ERROR(TARGET, "✗ Print server: Error processing HTTP connection: {}",
                  error_debug(beast::error::timeout));
        Response late = cors_answer(408);
        co_await refuse_and_close(socket, late, false, deadline, *shared, charge);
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
        co_await refuse_and_close(socket, bad, false, deadline, *shared, charge);
        co_return;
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
        std::string wire = serialize(response, head_only, after_answer(keep, parser.version));
        if (!co_await send_answer(socket, wire, deadline, *shared)) break;
        if (has_body && !skip) {
          co_await drain_and_close(socket, shared->settings.linger_timeout,
                                   shared->settings.linger_bytes, charge);
          co_return;
        }
        if (skip) {
          // The body has no reader; a client that breaks it off (or sends it too slowly) just
          // ends the connection.
          std::size_t left = static_cast<std::size_t>(*length);
          const std::size_t buffered = std::min(left, buffer.get().size());
          buffer.get().consume(buffered);
          left -= buffered;
          const BodyTime time = body_time(*shared, *length);
          Held scratch_held(charge);
          const std::size_t scratch_size = std::min(left, DRAIN_BUFFER);
          bool broken = !scratch_held.grow_to(scratch_size);
          std::vector<char> scratch(broken ? 0 : scratch_size);
          while (left > 0 && !broken) {
            auto [skip_ec, n] = co_await read_body_piece(
                socket, asio::buffer(scratch.data(), std::min(left, scratch.size())), deadline,
                time);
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
        if (parser.expect_continue) {
          std::string interim("HTTP/1.1 100 Continue\r\n\r\n");
          co_await send(socket, interim, deadline, shared->settings.send_timeout);
        }
        const error_code body_read_ec =
            co_await read_chunked_body(socket, buffer, parser, deadline, *shared);
        if (parser.over_budget)
          outcome = BodyOutcome::Busy;
        else if (body_read_ec == http::error::body_limit)
          outcome = BodyOutcome::TooLarge;
        else if (body_read_ec) {
          outcome = BodyOutcome::Failed;
          body_ec = body_read_ec;
        }
      } else if (auto length = parser.content_length(); length && *length > 0) {
        outcome =
            co_await read_sized_body(socket, buffer, parser, static_cast<std::size_t>(*length),
                                     body_held, deadline, *shared, body_ec);
      }

      if (outcome == BodyOutcome::TooLarge) {
        VLM_WARN(TARGET, "⚠ Print server: Refused a request body over {} bytes",
                 shared->settings.max_body_size);
        // Named, not temporaries: GCC 12 mishandles temporaries that live across a co_await.
        Response refused = refusal(413, too_large_message(shared->settings.max_body_size));
        co_await refuse_and_close(socket, refused, head_only, deadline, *shared, charge);
        co_return;
      }
      if (outcome == BodyOutcome::Busy) {
        std::string().swap(parser.body);
        body_held.shrink_to(0);
        log_busy(*shared, slot.peer(), charge.peer_refused ? Busy::PeerMemory : Busy::Memory);
        Response refused = refusal(503, std::string(BUSY_MESSAGE));
        co_await refuse_and_close(socket, refused, head_only, deadline, *shared, charge);
        co_return;
      }
      if (outcome == BodyOutcome::Failed) {
        std::string().swap(parser.body);
        body_held.shrink_to(0);
        Response failed = body_read_failure_response(io_error_text(body_ec));
        co_await refuse_and_close(socket, failed, head_only, deadline, *shared, charge);
        co_return;
      }

      BodyMemory body_memory(body_held);
      Request request{std::move(parser.method), std::move(parser.target), std::move(parser.body),
                      &body_memory};
      auto answering = answer_request(shared, std::move(request));
      Response response = co_await std::move(answering);
      body_held.shrink_to(0);  // the handler has let go of the body

      std::string wire = serialize(response, head_only, after_answer(keep_alive, parser.version));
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

std::shared_ptr<ConnectionShared> make_connection_shared(ConnectionSettings settings) {
  if (!settings.handler) settings.handler = default_request_handler();
  return std::make_shared<ConnectionShared>(std::move(settings));
}

HeldNow held_now(const ConnectionShared& shared) {
  return HeldNow{shared.budget.used(), shared.peers.size()};
}

asio::awaitable<void> serve_connection(tcp::socket socket, ConnectionSettings settings) {
  return handle_connection(std::move(socket), make_connection_shared(std::move(settings)));
}

}  // namespace vlm_print_server::server
