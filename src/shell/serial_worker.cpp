#include "shell/serial_worker.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace vlm_print_server::shell {

// Shared with the thread, which may outlive the worker while a stalled task goes on.
struct SerialWorker::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable ended;
  std::deque<Task> tasks;
  bool stopping = false;
  bool started = false;
  bool finished = false;

  static void run(const std::shared_ptr<State>& self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      self->wake.wait(lock, [&] { return self->stopping || !self->tasks.empty(); });
      if (self->stopping) break;  // what is still queued was dropped by the end
      Task task = std::move(self->tasks.front());
      self->tasks.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception&) {
        // The task's own failure; the next one still runs.
      }
      task = nullptr;  // its captures go on this thread, not under the lock
      lock.lock();
    }
    self->finished = true;
    self->ended.notify_all();
  }
};

SerialWorker::SerialWorker(std::chrono::milliseconds end_grace)
    : state_(std::make_shared<State>()), end_grace_(end_grace) {}

SerialWorker::~SerialWorker() {
  std::deque<Task> dropped;
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  dropped.swap(state_->tasks);
  state_->wake.notify_one();
  if (state_->started) state_->ended.wait_for(lock, end_grace_, [&] { return state_->finished; });
  // The dropped tasks' captures are released here, after the lock.
  lock.unlock();
}

bool SerialWorker::post(Task task) {
  std::lock_guard lock(state_->mutex);
  if (!state_->started) {
    try {
      // Detached: the end does not join a thread that a stalled call may hold for long.
      std::thread([state = state_] { State::run(state); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    state_->started = true;
  }
  state_->tasks.push_back(std::move(task));
  state_->wake.notify_one();
  return true;
}

}  // namespace vlm_print_server::shell
