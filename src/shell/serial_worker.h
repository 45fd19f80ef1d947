#pragma once
// One background thread that runs the tasks handed to it one at a time, in the order they came.
// For desktop services whose client library is not safe to call from two threads at once and
// whose calls may stall (the notification daemon on the session bus): the caller never waits,
// and neither does the end of the program for long.

#include <chrono>
#include <functional>
#include <memory>

namespace vlm_print_server::shell {

class SerialWorker {
 public:
  using Task = std::function<void()>;

  // How long the end waits for the task that is running then.
  static constexpr std::chrono::milliseconds DEFAULT_END_GRACE{300};

  explicit SerialWorker(std::chrono::milliseconds end_grace = DEFAULT_END_GRACE);
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  // Drops the tasks that have not started and waits at most the end grace for the running one;
  // a task still running after that is left to finish on its thread, which then ends by itself.
  ~SerialWorker();

  // Queues the task; the thread is started with the first one. A task that throws ends only
  // that task. Returns false, and drops the task, when no thread can be started.
  bool post(Task task);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::chrono::milliseconds end_grace_;
};

}  // namespace vlm_print_server::shell
