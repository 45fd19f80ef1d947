#pragma once
// The gate in front of print work: it bounds the bytes of pixel buffers that all jobs hold at
// once (and the jobs running at once), and lets jobs in by fair turns between their peers. A job
// asks before it runs and is called back once let in: a waiting job holds no thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>

namespace vlm_print_server::windows_print::gdi_renderer {

// What a job asks of the gate.
struct GateTurn {
  // Whose job it is (a client's address): a peer with nothing in the gate goes ahead of further
  // jobs of a peer that already has some in; one peer's jobs keep their order.
  std::string peer;
  std::uint64_t bytes = 0;
  // Ahead of every peer's waiting jobs (the window's own prints): it waits only for room.
  bool first = false;
  // The waiting jobs of one owner (a service) can be dropped together.
  const void* owner = nullptr;
};

class PixelMemoryGate {
 public:
  static constexpr unsigned NO_PLACE_BOUND = std::numeric_limits<unsigned>::max();

  // `places`: how many jobs may be in at once (the print pool's threads).
  explicit PixelMemoryGate(std::uint64_t capacity, unsigned places = NO_PLACE_BOUND)
      : capacity_(capacity), places_(places == 0 ? 1 : places) {}
  PixelMemoryGate(const PixelMemoryGate&) = delete;
  PixelMemoryGate& operator=(const PixelMemoryGate&) = delete;

  // A job's bytes and place, until it is given up. An empty pass is none: a dropped turn.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass();

    explicit operator bool() const { return gate_ != nullptr; }
    std::uint64_t bytes() const { return bytes_; }
    // The most a pass of its gate can hold.
    std::uint64_t gate_capacity() const;

   private:
    friend class PixelMemoryGate;
    Pass(PixelMemoryGate* gate, std::uint64_t bytes, std::string peer)
        : gate_(gate), bytes_(bytes), peer_(std::move(peer)) {}
    void release();
    PixelMemoryGate* gate_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::string peer_;
  };

  // Called once with the pass when the job's turn has come, or with an empty pass when its wait
  // is dropped. It runs on the thread that asked (when the job may go at once), on the thread
  // that gave back what it waited for, or on the one that drops it: it must not block.
  using Granted = std::function<void(Pass)>;

  // Queues the job. It goes in when it is the next by the turns, a place is free and its bytes
  // fit beside those held; until then it waits, and no later job overtakes it. More than the
  // capacity is charged as the capacity, so that such a job waits for all others instead of for
  // ever.
  void request(GateTurn turn, Granted granted);
  // Drops the owner's waiting jobs (each is called with an empty pass, on this thread); gives
  // how many there were.
  std::size_t cancel(const void* owner);
  // Waits on this thread until the bytes are let in (callers outside the print pool: tools and
  // tests), as a job of no peer.
  Pass enter(std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  unsigned places() const { return places_; }
  std::uint64_t in_use() const;
  // The most bytes held at once since the gate was made.
  std::uint64_t peak() const;
  // Jobs waiting for their turn.
  std::size_t waiting() const;
  // Jobs holding a pass.
  std::size_t running() const;

 private:
  struct Waiter {
    std::uint64_t arrival = 0;
    GateTurn turn;
    Granted granted;
  };
  struct Peer {
    std::deque<Waiter> waiting;
    unsigned holding = 0;           // passes out
    std::uint64_t last_served = 0;  // when it last went in (0: not while it has been here)
  };
  struct Grant {
    Granted granted;
    Pass pass;
  };
  using Grants = std::deque<Grant>;

  void leave(std::uint64_t bytes, const std::string& peer);
  // Lets in what may go now; the callbacks are made by the caller, without the lock.
  void admit(Grants& out);
  static void hand_out(Grants& grants);
  void forget_if_idle(std::map<std::string, Peer>::iterator it);

  const std::uint64_t capacity_;
  const unsigned places_;
  mutable std::mutex mutex_;
  std::deque<Waiter> first_;
  std::map<std::string, Peer> peers_;  // those with a job waiting or in
  std::size_t waiting_ = 0;
  std::size_t running_ = 0;
  std::uint64_t in_use_ = 0;
  std::uint64_t peak_ = 0;
  std::uint64_t arrivals_ = 0;
  std::uint64_t served_ = 0;
};

}  // namespace vlm_print_server::windows_print::gdi_renderer
