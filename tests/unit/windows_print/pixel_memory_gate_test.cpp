// The pixel gate's turns: who goes in next, what waits, what a dropped wait gets; and the print
// pool, whose waiting jobs hold none of its threads.

#include "windows_print/pixel_memory_gate.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "windows_print/print_pool.h"

namespace {

namespace gdi = vlm_print_server::windows_print::gdi_renderer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vlm_print_server::windows_print::PrintPool;

// Asks the gate for labelled jobs and keeps the passes it hands out, in the order it handed them.
class Jobs {
 public:
  explicit Jobs(gdi::PixelMemoryGate& gate) : gate_(gate) {}
  void ask(const std::string& label, const std::string& peer, std::uint64_t bytes,
           bool first = false, const void* owner = nullptr) {
    gate_.request(gdi::GateTurn{peer, bytes, first, owner},
                  [this, label](gdi::PixelMemoryGate::Pass pass) {
                    if (!pass) {
                      dropped.push_back(label);
                      return;
                    }
                    order.push_back(label);
                    passes.emplace(label, std::move(pass));
                  });
  }
  // Out of the map first: giving it back lets others in, whose passes go into the map.
  void give_back(const std::string& label) { auto pass = passes.extract(label); }
  // Gives back the passes in the order they came until none is out.
  void drain() {
    for (std::size_t next = 0; next < order.size(); ++next) give_back(order[next]);
  }

  std::vector<std::string> order;
  std::vector<std::string> dropped;
  std::map<std::string, gdi::PixelMemoryGate::Pass> passes;

 private:
  gdi::PixelMemoryGate& gate_;
};

struct Ask {
  std::string label;
  std::string peer;
  std::uint64_t bytes;
  bool first = false;
};

TEST(PixelMemoryGateTurns, ByPeerEachPeerInOrderTheWindowFirst) {
  constexpr std::uint64_t kCap = 100;
  struct Case {
    const char* what;
    unsigned places;
    std::vector<Ask> asks;  // all wait behind a holder of the whole gate
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"one peer keeps its order",
       gdi::PixelMemoryGate::NO_PLACE_BOUND,
       {{"a1", "A", kCap}, {"a2", "A", kCap}, {"a3", "A", kCap}},
       {"a1", "a2", "a3"}},
      {"a peer with nothing in goes ahead of further jobs of one that has one in",
       gdi::PixelMemoryGate::NO_PLACE_BOUND,
       {{"a1", "A", kCap / 2}, {"a2", "A", kCap / 2}, {"a3", "A", kCap / 2}, {"b1", "B", kCap / 2}},
       {"a1", "b1", "a2", "a3"}},
      {"peers take turns, the one served longest ago first",
       gdi::PixelMemoryGate::NO_PLACE_BOUND,
       {{"a1", "A", kCap},
        {"a2", "A", kCap},
        {"b1", "B", kCap},
        {"b2", "B", kCap},
        {"c1", "C", kCap}},
       {"a1", "b1", "c1", "a2", "b2"}},
      {"the window's job goes ahead of every waiting one",
       gdi::PixelMemoryGate::NO_PLACE_BOUND,
       {{"a1", "A", kCap}, {"a2", "A", kCap}, {"w", "", kCap, true}, {"b1", "B", kCap}},
       {"w", "a1", "b1", "a2"}},
      {"the places bound the jobs in, by the same turns",
       1,
       {{"a1", "A", 0}, {"a2", "A", 0}, {"a3", "A", 0}, {"b1", "B", 0}},
       {"a1", "b1", "a2", "a3"}},
      {"more than the capacity waits for all others and goes in alone",
       gdi::PixelMemoryGate::NO_PLACE_BOUND,
       {{"a1", "A", 10 * kCap}, {"b1", "B", 1}},
       {"a1", "b1"}},
  };
  for (const auto& c : cases) {
    gdi::PixelMemoryGate gate(kCap, c.places);
    Jobs jobs(gate);
    jobs.ask("hold", "H", kCap);
    for (const auto& ask : c.asks) jobs.ask(ask.label, ask.peer, ask.bytes, ask.first);
    EXPECT_EQ(gate.waiting(), c.asks.size()) << c.what;
    jobs.drain();
    std::vector<std::string> expected{"hold"};
    expected.insert(expected.end(), c.order.begin(), c.order.end());
    EXPECT_THAT(jobs.order, ElementsAreArray(expected)) << c.what;
    EXPECT_EQ(gate.in_use(), 0u) << c.what;
    EXPECT_EQ(gate.running(), 0u) << c.what;
    EXPECT_EQ(gate.waiting(), 0u) << c.what;
    EXPECT_LE(gate.peak(), kCap) << c.what;
  }
}

TEST(PixelMemoryGateTurns, WhatFitsGoesInAtOnceAndTheNextInTurnIsNotOvertaken) {
  gdi::PixelMemoryGate gate(100);
  Jobs jobs(gate);
  jobs.ask("x", "X", 60);
  jobs.ask("y", "Y", 30);
  EXPECT_THAT(jobs.order, ElementsAre("x", "y"));
  EXPECT_EQ(gate.in_use(), 90u);
  // A waits for room; B's smaller job would fit but comes after it, with the same standing.
  jobs.ask("a", "A", 50);
  jobs.ask("b", "B", 10);
  EXPECT_THAT(jobs.order, ElementsAre("x", "y"));
  EXPECT_EQ(gate.waiting(), 2u);
  jobs.give_back("y");
  EXPECT_THAT(jobs.order, ElementsAre("x", "y"));  // 60 + 50 does not fit yet
  jobs.give_back("x");
  EXPECT_THAT(jobs.order, ElementsAre("x", "y", "a", "b"));
  EXPECT_EQ(gate.in_use(), 60u);
}

TEST(PixelMemoryGateTurns, ADroppedWaitGetsNoPassAndTheJobsBehindItGoOn) {
  gdi::PixelMemoryGate gate(100);
  Jobs jobs(gate);
  const int service = 0;
  const int other = 0;
  jobs.ask("hold", "H", 50);
  jobs.ask("s1", "S", 100, false, &service);  // the next in turn, waiting for room
  jobs.ask("o1", "O", 10, false, &other);
  jobs.ask("s2", "S", 10, false, &service);
  jobs.ask("w", "", 100, true, &service);
  EXPECT_THAT(jobs.order, ElementsAre("hold"));
  EXPECT_EQ(gate.cancel(&service), 3u);
  EXPECT_THAT(jobs.dropped, ElementsAre("w", "s1", "s2"));
  // With the head gone, the job behind it fits.
  EXPECT_THAT(jobs.order, ElementsAre("hold", "o1"));
  EXPECT_EQ(gate.waiting(), 0u);
  EXPECT_EQ(gate.cancel(&service), 0u);
  jobs.drain();
  EXPECT_EQ(gate.in_use(), 0u);
  EXPECT_EQ(gate.running(), 0u);
}

TEST(PrintPool, RunsJobsOnItsThreadsAndAWaitingJobHoldsNone) {
  gdi::PixelMemoryGate gate(100);
  PrintPool pool(gate, 1);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  std::vector<std::thread::id> threads;
  auto job = [&](std::string label) {
    return [&, label](const PrintPool::Pass* pass) {
      std::lock_guard lock(mutex);
      ran.push_back(pass ? label : label + " dropped");
      threads.push_back(std::this_thread::get_id());
      changed.notify_all();
    };
  };
  auto wait_for = [&](std::size_t n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return ran.size() >= n; });
  };
  const int owner = 0;
  auto hold = gate.enter(50);
  pool.submit({"A", 100, false, &owner}, job("large"));  // waits for room
  pool.submit({"", 10, true, nullptr}, job("window"));   // goes ahead and runs meanwhile
  wait_for(1);
  {
    std::lock_guard lock(mutex);
    EXPECT_THAT(ran, ElementsAre("window"));
    EXPECT_NE(threads[0], std::this_thread::get_id());
  }
  EXPECT_EQ(gate.waiting(), 1u);
  hold = {};
  wait_for(2);
  {
    std::lock_guard lock(mutex);
    EXPECT_THAT(ran, ElementsAre("window", "large"));
    EXPECT_EQ(threads[1], threads[0]);  // the pool's one thread ran both
  }
  // A job's pass is given back as it ends.
  while (gate.running() > 0) std::this_thread::yield();
  EXPECT_EQ(gate.in_use(), 0u);

  // A dropped wait is called with no pass, on the thread that drops it.
  hold = gate.enter(100);
  pool.submit({"A", 10, false, &owner}, job("late"));
  EXPECT_EQ(pool.cancel(&owner), 1u);
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[2], "late dropped");
    EXPECT_EQ(threads[2], std::this_thread::get_id());
  }
}

}  // namespace
