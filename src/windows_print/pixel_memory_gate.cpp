/*
 * Bounds the bytes and the number of jobs let in at once, with every count kept under one mutex.
 * Request, cancel and leave each change the queues under the lock, then call admit, which collects
 * whatever may go now as grants. Those callbacks are made only after the lock is released. A pass
 * gives its bytes back through leave when it is destroyed or overwritten, which lets the next
 * waiters in. Waiters marked first go before any peer's waiters.
 */
#include "windows_print/pixel_memory_gate.h"

#include <algorithm>
#include <condition_variable>
#include <optional>
#include <tuple>
#include <utility>

namespace vlm_print_server::windows_print::gdi_renderer {

// The moved-from pass is left empty, so its destructor gives nothing back a second time.
PixelMemoryGate::Pass::Pass(Pass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      peer_(std::move(other.peer_)) {}

PixelMemoryGate::Pass& PixelMemoryGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    // What this pass held is given back before it takes the other's; otherwise those bytes would
    // stay charged for ever.
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

PixelMemoryGate::Pass::~Pass() { release(); }

std::uint64_t PixelMemoryGate::Pass::gate_capacity() const {
  return gate_ != nullptr ? gate_->capacity() : 0;
}

void PixelMemoryGate::Pass::release() {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave(std::exchange(bytes_, 0), peer_);
}

void PixelMemoryGate::request(GateTurn turn, Granted granted) {
  // For example, with capacity 100, a request of 150 is charged 100: it goes once nothing else is
  // held, where 150 would never fit.
  turn.bytes = std::min(turn.bytes, capacity_);
  Grants grants;
  {
    std::lock_guard lock(mutex_);
    // The arrival number, taken under the lock, breaks ties between peers in admit.
    Waiter waiter{++arrivals_, std::move(turn), std::move(granted)};
    if (waiter.turn.first) {
      first_.push_back(std::move(waiter));
    } else {
      const std::string peer = waiter.turn.peer;
      peers_[peer].waiting.push_back(std::move(waiter));
    }
    ++waiting_;
    admit(grants);
  }
  // Called without the lock: a callback that drops its pass runs leave, which takes the same
  // mutex.
  hand_out(grants);
}

std::size_t PixelMemoryGate::cancel(const void* owner) {
  std::deque<Granted> dropped;
  Grants grants;
  {
    std::lock_guard lock(mutex_);
    const auto take = [&](std::deque<Waiter>& queue) {
      for (auto it = queue.begin(); it != queue.end();) {
        if (it->turn.owner != owner) {
          ++it;
          continue;
        }
        dropped.push_back(std::move(it->granted));
        it = queue.erase(it);
        --waiting_;
      }
    };
    take(first_);
    // The iterator is advanced before forget_if_idle, because erasing that entry would invalidate
    // it.
    for (auto it = peers_.begin(); it != peers_.end();) {
      take(it->second.waiting);
      auto here = it++;
      forget_if_idle(here);
    }
    // The head may have been one of them: those behind it may go now.
    admit(grants);
  }
  // Each dropped job gets an empty pass outside the lock; a throwing callback does not stop the
  // rest.
  for (auto& granted : dropped) {
    try {
      granted(Pass());
    } catch (...) {
    }
  }
  hand_out(grants);
  return dropped.size();
}

PixelMemoryGate::Pass PixelMemoryGate::enter(std::uint64_t bytes) {
  std::mutex mutex;
  std::condition_variable let_in;
  std::optional<Pass> pass;
  // The callback may run inside request on this thread, so the predicate sees the pass already set
  // and does not wait.
  request(GateTurn{"", bytes, false, nullptr}, [&](Pass granted) {
    std::lock_guard lock(mutex);
    pass.emplace(std::move(granted));
    let_in.notify_all();
  });
  std::unique_lock lock(mutex);
  let_in.wait(lock, [&] { return pass.has_value(); });
  return std::move(*pass);
}

void PixelMemoryGate::leave(std::uint64_t bytes, const std::string& peer) {
  Grants grants;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
    --running_;
    const auto it = peers_.find(peer);
    if (it != peers_.end()) {
      --it->second.holding;
      forget_if_idle(it);
    }
    admit(grants);
  }
  hand_out(grants);
}

void PixelMemoryGate::admit(Grants& out) {
  for (;;) {
    std::deque<Waiter>* queue = nullptr;
    if (!first_.empty()) {
      queue = &first_;
    } else {
      // The peer with the fewest jobs in, then the one served longest ago, then the job that
      // came first.
      const Peer* best = nullptr;
      for (auto& [address, peer] : peers_) {
        if (peer.waiting.empty()) continue;
        // For example, peer A holding 2 and peer B holding 0: B goes first even if A's job came
        // earlier. With equal holding, the smaller last_served wins.
        if (best == nullptr ||
            std::tuple(peer.holding, peer.last_served, peer.waiting.front().arrival) <
                std::tuple(best->holding, best->last_served, best->waiting.front().arrival)) {
          best = &peer;
          queue = &peer.waiting;
        }
      }
    }
    if (queue == nullptr) return;
    Waiter& next = queue->front();
    // The next in turn waits for room; nobody overtakes it, so a large job is not starved.
    if (running_ >= places_ || in_use_ + next.turn.bytes > capacity_) return;
    in_use_ += next.turn.bytes;
    peak_ = std::max(peak_, in_use_);
    ++running_;
    --waiting_;
    // Jobs from the first queue are also counted under their peer's entry; enter's jobs use the
    // empty peer name.
    Peer& peer = peers_[next.turn.peer];
    ++peer.holding;
    peer.last_served = ++served_;
    out.push_back(
        Grant{std::move(next.granted), Pass(this, next.turn.bytes, std::move(next.turn.peer))});
    queue->pop_front();
  }
}

void PixelMemoryGate::hand_out(Grants& grants) {
  for (auto& grant : grants) {
    try {
      grant.granted(std::move(grant.pass));
    } catch (...) {
      // A callback that fails has given its pass back already (it was the callback's).
    }
  }
}

void PixelMemoryGate::forget_if_idle(std::map<std::string, Peer>::iterator it) {
  if (it->second.holding == 0 && it->second.waiting.empty()) peers_.erase(it);
}

std::uint64_t PixelMemoryGate::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::uint64_t PixelMemoryGate::peak() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

std::size_t PixelMemoryGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t PixelMemoryGate::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

}  // namespace vlm_print_server::windows_print::gdi_renderer
