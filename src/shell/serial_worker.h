#pragma once
// One background thread that runs the tasks handed to it one at a time, in the order they came.
// For desktop services whose client library is not safe to call from two threads at once and
// whose calls may stall (the notification daemon on the session bus): the caller never waits.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace vlm_print_server::shell {

class SerialWorker {
 public:
  using Task = std::function<void()>;

  SerialWorker() = default;
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  // Waits for the tasks already handed over, then ends the thread.
  ~SerialWorker();

  // Queues the task; the thread is started with the first one. A task that throws ends only
  // that task. Returns false, and drops the task, when no thread can be started.
  bool post(Task task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vlm_print_server::shell
