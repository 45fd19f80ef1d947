#pragma once
// The two process-wide values shared by the commands (main thread) and the print service (its
// runtime's workers): the selected printer and the print settings. Each is created on first use,
// lives until the process ends, and sits behind its own plain mutex.
//
// A store becomes poisoned when a holder leaves its lock because of an exception that began
// while it held the lock: the value may then be half-updated, so writers refuse it from then on,
// while readers may still copy what is there. Nothing clears the flag.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "print/settings.h"

namespace vlm_print_server {

// The error text of a writer that finds its store poisoned, and of a reader that gives up on one.
inline constexpr std::string_view POISONED_LOCK_ERROR = "poisoned lock: another task failed inside";

template <class T>
class Store {
 public:
  // Holds the lock. The guard tells whether the store was poisoned when it was acquired; leaving
  // it by a new exception poisons the store.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_entry_(other.exceptions_at_entry_),
          poisoned_(other.poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    bool poisoned() const { return poisoned_; }
    T& value() { return store_->value_; }
    const T& value() const { return store_->value_; }

    // Releases the lock early (an ordinary release: never poisons).
    void unlock() {
      if (lock_.owns_lock()) lock_.unlock();
    }

   private:
    friend class Store;
    explicit Guard(Store& store)
        : store_(&store),
          lock_(store.mutex_),
          exceptions_at_entry_(std::uncaught_exceptions()),
          poisoned_(store.poisoned_.load(std::memory_order_relaxed)) {}

    void release() {
      if (store_ == nullptr || !lock_.owns_lock()) return;
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        store_->poisoned_.store(true, std::memory_order_relaxed);
      }
      lock_.unlock();
    }

    Store* store_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
    bool poisoned_;
  };

  // What a reader copied out, and whether the store was poisoned at the time.
  struct Snapshot {
    T value;
    bool poisoned;
  };

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  [[nodiscard]] Guard lock() { return Guard(*this); }

  // Copies the value out under the lock.
  Snapshot read() {
    Guard guard = lock();
    return Snapshot{guard.value(), guard.poisoned()};
  }

  // Replaces the whole value unless the store is poisoned.
  std::expected<void, std::string> replace(T value) {
    Guard guard = lock();
    if (guard.poisoned()) return std::unexpected(std::string(POISONED_LOCK_ERROR));
    guard.value() = std::move(value);
    return {};
  }

  // Runs f(guard) with the lock held; f may release it early with guard.unlock().
  template <class F>
  decltype(auto) with_lock(F&& f) {
    Guard guard = lock();
    return std::forward<F>(f)(guard);
  }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

// A value built on its first use, exactly once even when several threads arrive together, and
// never destroyed (it lives until the process ends). Constant-initialised itself, so it is safe
// to reach from any static initialiser or thread.
template <class T>
class Lazy {
 public:
  constexpr Lazy() = default;
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  T& get() {
    std::call_once(once_, [this] { instance_ = new (storage_) T(); });
    return *instance_;
  }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  std::once_flag once_;
  T* instance_ = nullptr;
  alignas(T) unsigned char storage_[sizeof(T)]{};
};

using SelectedPrinterStore = Store<std::optional<std::string>>;
using PrinterSettingsStore = Store<std::optional<print::PrintSettings>>;

// The printer id that jobs go to (the Windows printer name); empty until the page sends one.
extern Lazy<SelectedPrinterStore> SELECTED_PRINTER;
// The settings every job uses; empty until the page sends them.
extern Lazy<PrinterSettingsStore> PRINTER_SETTINGS;

}  // namespace vlm_print_server
