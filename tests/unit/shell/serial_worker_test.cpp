#include "shell/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Destroying the worker waits for what was handed over.
TEST(SerialWorker, FinishesQueuedTasksBeforeItEnds) {
  std::atomic<int> count{0};
  {
    SerialWorker worker;
    for (int i = 0; i < 20; ++i) {
      worker.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++count;
      });
    }
  }
  EXPECT_EQ(count.load(), 20);
}

}  // namespace
}  // namespace vlm_print_server::shell
