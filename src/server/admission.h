#pragma once
// Admission: what the connections of one service may hold, and who decides it. The request
// memory budget (with a reserve for addresses that hold little), the peer table with each
// address's share of memory and connections, the bound on connections open at once, and the
// drains of refused requests. A connection asks it for room; it knows nothing of HTTP.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/limits.h"

namespace vlm_print_server::server {

struct AdmissionSettings {
  std::size_t body_budget = DEFAULT_BODY_BUDGET;
  // Of the budget, the part that only an address holding at most `small_holding` may use.
  std::size_t budget_reserve = DEFAULT_BUDGET_RESERVE;
  std::size_t small_holding = DEFAULT_SMALL_HOLDING;
  std::size_t peer_budget = DEFAULT_PEER_BUDGET;
  unsigned peer_connections = DEFAULT_PEER_CONNECTIONS;
  // Connections open at once, refused ones still draining included; 0: no bound. The last
  // eighth of them only addresses with fewer than SMALL_PEER_CONNECTIONS open may take.
  unsigned max_connections = 0;
  // Refused connections that drain at once; further ones close as soon as they are answered.
  unsigned max_drains = DEFAULT_DRAINS;
  std::chrono::milliseconds linger_timeout = LINGER_TIMEOUT;
  std::size_t linger_bytes = MAX_REQUEST_BODY_SIZE;
  // Where freed memory is handed back to the system (file work); none: in place.
  boost::asio::thread_pool* blocking_pool = nullptr;
};

// The bound on connections for a process that may have `descriptors` open: well below it, with
// room kept for the jobs' files.
unsigned connection_bound(std::size_t descriptors);
// The same for this process (its limit of open descriptors; on Windows the fixed most).
unsigned connection_bound();

// An amount that takes only what stays within its limit (or a lower ceiling).
class Allowance {
 public:
  explicit Allowance(std::size_t limit) : limit_(limit) {}
  bool try_take(std::size_t n) { return try_take(n, limit_); }
  bool try_take(std::size_t n, std::size_t ceiling);
  void give_back(std::size_t n) { used_.fetch_sub(n); }
  std::size_t used() const { return used_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Why a connection or a request was refused.
enum class Refusal {
  None,
  Connections,      // the service's connections near their bound, and the address has many
  PeerConnections,  // its address has its share of the connections
  PeerMemory,       // its address holds its share of the memory
  Memory,           // the budget is full (or its reserve is all that is left)
};

class Admission;
struct Peer;

// One connection's place in the count of connections open. Taken before the connection is
// served (by the listener, at accept), given back when it ends.
class OpenConnection {
 public:
  OpenConnection(OpenConnection&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  OpenConnection& operator=(OpenConnection&&) = delete;
  OpenConnection(const OpenConnection&) = delete;
  ~OpenConnection();

 private:
  friend class Admission;
  explicit OpenConnection(std::atomic<unsigned>* count) : count_(count) {}
  std::atomic<unsigned>* count_;
};

// A connection's place in the peer table: whether it was let in, and where its memory is
// charged (its address's share first, then the service's budget). Leaves the table when the
// connection ends.
class Place {
 public:
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place();
  bool admitted() const { return refusal_ == Refusal::None; }
  Refusal refusal() const { return refusal_; }
  // Room for `n` more bytes; on false, last_refusal() says which of the two had none.
  bool try_take(std::size_t n);
  void give_back(std::size_t n);
  Refusal last_refusal() const { return last_refusal_; }

 private:
  friend class Admission;
  Place(Admission& admission, std::shared_ptr<Peer> peer, Refusal refusal, OpenConnection open);
  Admission& admission_;
  std::shared_ptr<Peer> peer_;
  Refusal refusal_;
  Refusal last_refusal_ = Refusal::None;
  OpenConnection open_;
};

// The share of the room that one buffer holds: charged before the buffer grows, returned as it
// shrinks, and all of it at the end.
class Held {
 public:
  explicit Held(Place& place) : place_(place) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { shrink_to(0); }
  bool grow_to(std::size_t bytes) {
    if (bytes <= bytes_) return true;
    if (!place_.try_take(bytes - bytes_)) return false;
    bytes_ = bytes;
    return true;
  }
  bool grow_by(std::size_t bytes) { return grow_to(bytes_ + bytes); }
  void shrink_to(std::size_t bytes) {
    if (bytes >= bytes_) return;
    place_.give_back(bytes_ - bytes);
    bytes_ = bytes;
  }

 private:
  Place& place_;
  std::size_t bytes_ = 0;
};

class Admission {
 public:
  explicit Admission(AdmissionSettings settings);
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A place among the connections open, or nullopt at the bound (the connection is to be closed
  // at once; said once in the log until the connections are down to half the bound).
  std::optional<OpenConnection> open();
  // Joins the connection's address to the table and decides whether the connection is let in.
  Place join(const boost::asio::ip::address& address, OpenConnection open);

  // A refusal's log line: those of a peer's share once while the address stays connected, the
  // budget's each time.
  void log_refusal(const Place& place, Refusal refusal) const;

  // Closes a connection whose client may still be sending what will not be read. The rest is
  // drained for a while first (up to a time and an amount): closing a socket with unread data
  // resets the connection, and the client would lose the answer already sent. When many drain
  // already the time is shorter; without a drain's place, or memory for it, or near the bound
  // of connections, it closes at once.
  boost::asio::awaitable<void> drain_and_close(boost::asio::ip::tcp::socket& socket, Place& place);

  HeldNow held_now() const;
  const AdmissionSettings& settings() const { return settings_; }

 private:
  friend class Place;
  void leave(Peer& peer, bool admitted);
  // Past the part of the bound that any address may fill.
  bool near_bound() const;
  bool take_memory(std::size_t n, std::size_t holder_after);
  void give_back_memory(std::size_t n);
  void return_to_system();

  const AdmissionSettings settings_;
  Allowance budget_;
  std::atomic<std::size_t> freed_{0};
  std::atomic<unsigned> open_{0};
  std::atomic<bool> full_logged_{false};
  std::atomic<unsigned> drains_{0};
  mutable std::mutex mutex_;
  std::map<boost::asio::ip::address, std::shared_ptr<Peer>> peers_;
};

}  // namespace vlm_print_server::server
