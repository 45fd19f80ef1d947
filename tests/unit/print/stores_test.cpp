/*
 * Exercises Store, a mutex-guarded value that becomes poisoned when a lock holder is left by a new
 * exception, and Lazy, an instance created once on first use. Writers go through replace(), lock()
 * or with_lock(), while read() copies the value out together with the poisoned flag. Once a store
 * is poisoned, replace() keeps refusing with POISONED_LOCK_ERROR, yet read() still returns
 * whatever the failed holder left, so the tests check both sides after poisoning. The Lazy tests
 * race sixteen threads on the first get() and check that the process-wide stores return one stable
 * instance.
 */
#include "print/stores.h"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vlm_print_server::Lazy;
using vlm_print_server::POISONED_LOCK_ERROR;
using vlm_print_server::Store;

using TextStore = Store<std::optional<std::string>>;

// Leaves the store poisoned: the guard is still alive when the exception starts, so unwinding
// releases the lock, and the partial write stays in the value.
void poison(TextStore& store) {
  try {
    auto guard = store.lock();
    guard.value() = "half-written";
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

TEST(ProcessStore, StartsEmptyAndReplacesWholeValue) {
  TextStore store;
  auto first = store.read();
  EXPECT_FALSE(first.value.has_value());
  EXPECT_FALSE(first.poisoned);
  ASSERT_TRUE(store.replace("Front Desk").has_value());
  ASSERT_TRUE(store.replace(" label ql ").has_value());
  EXPECT_EQ(store.read().value, " label ql ");
}

TEST(ProcessStore, HolderThatThrowsPoisonsForGood) {
  TextStore store;
  ASSERT_TRUE(store.replace("Office").has_value());
  poison(store);
  EXPECT_TRUE(store.is_poisoned());

  // Writers refuse and leave the value; readers still copy the last content.
  for (int i = 0; i < 2; ++i) {
    // The loop runs twice to show that a refused replace() neither clears the poison nor changes
    // the value.
    const auto refused = store.replace("Other");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), POISONED_LOCK_ERROR);
    const auto snapshot = store.read();
    EXPECT_TRUE(snapshot.poisoned);
    EXPECT_EQ(snapshot.value, "half-written");
  }
  // lock() still hands out a guard on a poisoned store, and the guard reports the poison.
  EXPECT_TRUE(store.lock().poisoned());
}

TEST(ProcessStore, OrdinaryReleasesDoNotPoison) {
  TextStore store;
  // An exception already under way when the lock is taken (a destructor during unwinding) is
  // not the holder's failure.
  struct LocksWhileUnwinding {
    TextStore& store;
    // Runs while the exception thrown below is unwinding, so the lock is taken and released inside
    // one unwinding; the store must count only an exception begun after the lock was taken.
    ~LocksWhileUnwinding() {
      auto guard = store.lock();
      guard.value() = "cleanup";
    }
  };
  try {
    LocksWhileUnwinding user{store};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(store.is_poisoned());

  // A holder that released the lock before throwing did not fail inside.
  try {
    // with_lock must treat the explicit unlock() as the end of holding, so the exception thrown
    // afterwards falls outside the held section.
    store.with_lock([](TextStore::Guard& guard) {
      guard.unlock();
      throw std::runtime_error("after release");
    });
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(store.is_poisoned());

  // An exception caught inside the held section does not leave it abnormally.
  store.with_lock([](TextStore::Guard& guard) {
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
      // The value written in the handler remains, which shows that the section completed normally.
      guard.value() = "handled";
    }
  });
  EXPECT_FALSE(store.is_poisoned());
  EXPECT_EQ(store.read().value, "handled");
}

TEST(ProcessStore, WithLockHoldsTheLockForTheCallable) {
  TextStore store;
  std::atomic<bool> inside{false};
  std::atomic<bool> reader_done{false};
  std::thread reader;
  // The reader thread is started while the lock is held but joined only after with_lock returns,
  // because joining inside the callable would wait on a reader that is waiting on this lock.
  store.with_lock([&](TextStore::Guard& guard) {
    inside = true;
    reader = std::thread([&] {
      (void)store.read();
      reader_done = true;
    });
    // Gives the reader time to reach read() and block there; it can finish only after the callable
    // writes "chosen" and returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(reader_done.load());  // the reader waits for the held lock
    guard.value() = "chosen";
  });
  reader.join();
  EXPECT_TRUE(reader_done.load());
  EXPECT_EQ(store.read().value, "chosen");
}

// Counts constructions across the process. The 5 ms sleep widens the window in which other threads
// call get() while the first construction is still running.
struct Counted {
  static inline std::atomic<int> constructed{0};
  Counted() {
    ++constructed;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

TEST(LazyInstance, ConcurrentFirstUseCreatesExactlyOne) {
  // constinit requires Lazy to be initialised at compile time, so the threads race only on
  // creating its contents, not on the Lazy itself.
  static constinit Lazy<Counted> lazy;
  constexpr int kThreads = 16;
  std::vector<Counted*> seen(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &lazy.get();
    });
  }
  // Releases all the spinning threads at once so that their first get() calls overlap.
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(Counted::constructed.load(), 1);
  for (auto* p : seen) EXPECT_EQ(p, seen.front());
}

TEST(ProcessStores, AreDistinctAndStable) {
  // Both ways of reaching each process-wide store, get() and operator*, must give the same object.
  auto* selected = &vlm_print_server::SELECTED_PRINTER.get();
  EXPECT_EQ(selected, &*vlm_print_server::SELECTED_PRINTER);
  EXPECT_EQ(&vlm_print_server::PRINTER_SETTINGS.get(), &*vlm_print_server::PRINTER_SETTINGS);
}

}  // namespace
