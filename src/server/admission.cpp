#include "server/admission.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/resource.h>
#endif

#include "log/logging.h"

namespace vlm_print_server::server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* TARGET = "vlm_print_server::server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Freed memory stays with the process until the allocator is told to give it back; this much
// freed since the last time (a large body, or many heads) tells it.
constexpr std::size_t RETURN_TO_SYSTEM_AFTER = 4 * 1024 * 1024;
// What a refused connection reads its unread body into before dropping it.
constexpr std::size_t DRAIN_BUFFER = 16 * 1024;

}  // namespace

// One peer address while it has a connection open.
struct Peer {
  Peer(asio::ip::address a, std::size_t budget) : address(std::move(a)), memory(budget) {}
  const asio::ip::address address;
  Allowance memory;
  unsigned present = 0;   // its connections, refused ones too (the table's lock)
  unsigned admitted = 0;  // those let in (the table's lock)
  // A peer held at its share is refused again and again: the log says so once while it stays.
  mutable std::atomic<bool> refusal_logged{false};
};

unsigned connection_bound(std::size_t descriptors) {
  if (descriptors <= 2 * DESCRIPTORS_KEPT) return std::max<unsigned>(16, descriptors / 4);
  return static_cast<unsigned>(
      std::min<std::size_t>(MOST_CONNECTIONS, (descriptors - DESCRIPTORS_KEPT) / 2));
}

unsigned connection_bound() {
#if defined(__linux__)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    return connection_bound(static_cast<std::size_t>(limit.rlim_cur));
#endif
  return MOST_CONNECTIONS;
}

bool Allowance::try_take(std::size_t n, std::size_t ceiling) {
  ceiling = std::min(ceiling, limit_);
  std::size_t used = used_.load();
  do {
    if (n > ceiling - std::min(used, ceiling)) return false;
  } while (!used_.compare_exchange_weak(used, used + n));
  return true;
}

OpenConnection::~OpenConnection() {
  if (count_) count_->fetch_sub(1);
}

Place::Place(Admission& admission, std::shared_ptr<Peer> peer, Refusal refusal, OpenConnection open)
    : admission_(admission), peer_(std::move(peer)), refusal_(refusal), open_(std::move(open)) {}

Place::~Place() { admission_.leave(*peer_, admitted()); }

bool Place::try_take(std::size_t n) {
  if (!peer_->memory.try_take(n)) {
    last_refusal_ = Refusal::PeerMemory;
    return false;
  }
  if (admission_.take_memory(n, peer_->memory.used())) {
    last_refusal_ = Refusal::None;
    return true;
  }
  peer_->memory.give_back(n);
  last_refusal_ = Refusal::Memory;
  return false;
}

void Place::give_back(std::size_t n) {
  peer_->memory.give_back(n);
  admission_.give_back_memory(n);
}

Admission::Admission(AdmissionSettings settings)
    : settings_(std::move(settings)), budget_(settings_.body_budget) {}

std::optional<OpenConnection> Admission::open() {
  const unsigned bound = settings_.max_connections;
  unsigned open = open_.load();
  do {
    if (bound != 0 && open >= bound) {
      if (!full_logged_.exchange(true))
        VLM_WARN(TARGET,
                 "⚠ Print server: Refused connections: {} open, the most the service keeps "
                 "(further refusals unlogged until half of them have ended)",
                 bound);
      return std::nullopt;
    }
  } while (!open_.compare_exchange_weak(open, open + 1));
  if (bound != 0 && open + 1 <= bound / 2) full_logged_.store(false);
  return OpenConnection(&open_);
}

Place Admission::join(const asio::ip::address& address, OpenConnection open) {
  std::lock_guard lock(mutex_);
  auto& peer = peers_[address];
  if (!peer) peer = std::make_shared<Peer>(address, settings_.peer_budget);
  ++peer->present;
  Refusal refusal = Refusal::None;
  if (peer->admitted >= settings_.peer_connections)
    refusal = Refusal::PeerConnections;
  else if (peer->present > SMALL_PEER_CONNECTIONS && near_bound())
    // The last of the bound stays for addresses with few connections: a kiosk gets in while
    // others flood the service with connections.
    refusal = Refusal::Connections;
  if (refusal == Refusal::None) ++peer->admitted;
  return Place(*this, peer, refusal, std::move(open));
}

bool Admission::near_bound() const {
  const unsigned bound = settings_.max_connections;
  return bound != 0 && open_.load() > bound - bound / 8;
}

void Admission::leave(Peer& peer, bool admitted) {
  std::lock_guard lock(mutex_);
  if (admitted) --peer.admitted;
  if (--peer.present == 0) peers_.erase(peer.address);
}

bool Admission::take_memory(std::size_t n, std::size_t holder_after) {
  // An address that holds more than a little leaves the reserve to those that hold little.
  const std::size_t ceiling =
      holder_after <= settings_.small_holding
          ? settings_.body_budget
          : settings_.body_budget - std::min(settings_.budget_reserve, settings_.body_budget);
  return budget_.try_take(n, ceiling);
}

void Admission::give_back_memory(std::size_t n) {
  budget_.give_back(n);
  if (freed_.fetch_add(n) + n >= RETURN_TO_SYSTEM_AFTER &&
      freed_.exchange(0) >= RETURN_TO_SYSTEM_AFTER)
    return_to_system();
}

void Admission::return_to_system() {
#if defined(__GLIBC__)
  // glibc keeps freed chunks of its heaps (one per thread that allocated) for reuse.
  if (settings_.blocking_pool)
    asio::post(*settings_.blocking_pool, [] { ::malloc_trim(0); });
  else
    ::malloc_trim(0);
#endif
}

void Admission::log_refusal(const Place& place, Refusal refusal) const {
  if (refusal == Refusal::Memory) {
    VLM_WARN(TARGET, "⚠ Print server: Refused a request: requests in memory at limit");
    return;
  }
  const Peer& peer = *place.peer_;
  if (peer.refusal_logged.exchange(true)) return;
  if (refusal == Refusal::PeerConnections)
    VLM_WARN(TARGET,
             "⚠ Print server: Refused a connection from {}: its address has {} connections open, "
             "its share (further refusals unlogged while it stays connected)",
             peer.address.to_string(), settings_.peer_connections);
  else if (refusal == Refusal::Connections)
    VLM_WARN(TARGET,
             "⚠ Print server: Refused a connection from {}: the service's connections are near "
             "their bound, the rest kept for addresses with few (further refusals unlogged while "
             "it stays connected)",
             peer.address.to_string());
  else
    VLM_WARN(TARGET,
             "⚠ Print server: Refused a request from {}: its address holds {} bytes of requests "
             "in memory, its share (further refusals unlogged while it stays connected)",
             peer.address.to_string(), settings_.peer_budget);
}

asio::awaitable<void> Admission::drain_and_close(tcp::socket& socket, Place& place) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // A drain's place; the more drain already, the shorter the time each new one is given.
  const unsigned most = settings_.max_drains;
  const unsigned before = drains_.fetch_add(1);
  struct Leave {
    std::atomic<unsigned>& count;
    ~Leave() { count.fetch_sub(1); }
  } leave{drains_};
  Held held(place);
  if (before >= most || near_bound() || settings_.linger_timeout.count() <= 0 ||
      !held.grow_to(DRAIN_BUFFER)) {
    socket.close(ignored);
    co_return;
  }
  const auto linger = settings_.linger_timeout * (most - before) / most;
  const auto deadline = std::chrono::steady_clock::now() + linger;
  std::vector<char> scratch(DRAIN_BUFFER);
  // The timer cancels a read that waits on the socket; a read whose result is already queued (or
  // that is served from data already there) escapes it, so the deadline is also looked at
  // before every read. The handler may be queued when the drain ends: it looks at `draining`
  // first. Both run on the connection's strand.
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto draining = std::make_shared<bool>(true);
  timer.async_wait([&socket, draining](error_code ec) {
    error_code ignore;
    if (!ec && *draining) socket.cancel(ignore);
  });
  const std::size_t max_bytes = settings_.linger_bytes;
  for (std::size_t drained = 0; drained < max_bytes;) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    auto [ec, n] = co_await socket.async_read_some(
        asio::buffer(scratch.data(), std::min(scratch.size(), max_bytes - drained)), use_tuple);
    if (ec) break;
    drained += n;
  }
  *draining = false;
  timer.cancel();
  socket.close(ignored);
}

HeldNow Admission::held_now() const {
  std::lock_guard lock(mutex_);
  return HeldNow{budget_.used(), peers_.size(), open_.load()};
}

}  // namespace vlm_print_server::server
