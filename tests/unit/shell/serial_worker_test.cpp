#include "shell/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vlm_print_server::shell {
namespace {

// Tasks posted from several threads at once run one at a time, each poster's in its own order,
// and a throwing task does not stop the ones after it.
TEST(SerialWorker, RunsTasksOneAtATimeInTheOrderTheyCame) {
  std::vector<int> ran;  // written by the tasks only: no lock, so two at once would be a race
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  {
    SerialWorker worker;
    constexpr int kPosters = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) {
          ASSERT_TRUE(worker.post([&, p, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            std::this_thread::yield();
            ran.push_back(p * 1000 + i);
            running.fetch_sub(1);
            if (i == 0) throw std::runtime_error("a task that fails");
          }));
        }
      });
    }
    for (auto& t : posters) t.join();
    ASSERT_TRUE(worker.post([&] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(ran.size(), 200u);
  std::vector<int> last(4, -1);
  for (int id : ran) {
    const int p = id / 1000;
    EXPECT_LT(last[p], id % 1000) << "poster " << p << " out of order";
    last[p] = id % 1000;
  }
}

// The end drops what has not started and does not wait for a task that stalls (a notification
// service that never answers): the worker goes at once, and the stalled task may still finish.
TEST(SerialWorker, EndDropsQueuedTasksAndLeavesAStalledOneBehind) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> stalled_done;
  std::atomic<int> queued_ran{0};
  auto worker = std::make_unique<SerialWorker>(std::chrono::milliseconds(20));
  ASSERT_TRUE(worker->post([&, released] {
    started.set_value();
    released.wait();
    stalled_done.set_value();
  }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(worker->post([&] { ++queued_ran; }));
  started.get_future().wait();

  auto ended = std::async(std::launch::async, [&] { worker.reset(); });
  const bool ended_while_stalled =
      ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  release.set_value();
  ended.get();
  ASSERT_EQ(stalled_done.get_future().wait_for(std::chrono::seconds(30)),
            std::future_status::ready);
  EXPECT_TRUE(ended_while_stalled);
  EXPECT_EQ(queued_ran.load(), 0);
}

// A task that is running when the end comes and finishes within the grace is waited for.
TEST(SerialWorker, EndWaitsForTheRunningTaskWithinTheGrace) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  {
    SerialWorker worker(std::chrono::seconds(30));
    ASSERT_TRUE(worker.post([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    }));
    started.get_future().wait();
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace vlm_print_server::shell
