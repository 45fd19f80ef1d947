#include "log/stream_output.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace vlm_print_server::logging {
namespace {

// Writes all of `bytes`, or stops at the first failure (a closed pipe, no console).
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    // -2: a program without a console has no stream behind the descriptor.
    const intptr_t raw = _get_osfhandle(fd);
    if (raw == -1 || raw == -2 || raw == 0) return;
    const auto handle = reinterpret_cast<HANDLE>(raw);
    const DWORD want =
        bytes.size() > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), want, &written, nullptr) || written == 0) return;
#else
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
#endif
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

struct StreamOutput::State {
  const int fd;
  const std::size_t backlog_limit;
  mutable std::mutex mutex;
  std::condition_variable wake;     // a line is waiting, or the output is going
  std::condition_variable written;  // the writer has finished a line
  std::deque<std::string> lines;
  std::size_t waiting_bytes = 0;
  std::uint64_t taken = 0;
  std::uint64_t finished = 0;
  bool closing = false;

  State(int fd_in, std::size_t limit) : fd(fd_in), backlog_limit(limit) {}

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return closing || !lines.empty(); });
      if (lines.empty()) return;  // closing, and nothing left
      std::string line = std::move(lines.front());
      lines.pop_front();
      waiting_bytes -= line.size();
      lock.unlock();
      write_all(fd, line);
      lock.lock();
      ++finished;
      written.notify_all();
    }
  }
};

StreamOutput::StreamOutput(int fd, std::size_t backlog_limit)
    : state_(std::make_shared<State>(fd, backlog_limit)) {
  // Detached: a writer stuck on a stream nobody reads must not hold up the program's end.
  std::thread([state = state_] { state->run(); }).detach();
}

StreamOutput::~StreamOutput() {
  std::lock_guard lock(state_->mutex);
  state_->closing = true;
  state_->wake.notify_one();
}

void StreamOutput::write_record(const Record& record) {
  std::string line;
  line.reserve(record.line.size() + 1);
  line.append(record.line);
  line.push_back('\n');
  std::lock_guard lock(state_->mutex);
  // A line longer than the whole backlog still goes out when nothing waits before it.
  if (state_->waiting_bytes != 0 && state_->waiting_bytes + line.size() > state_->backlog_limit) {
    return;
  }
  // The writer sleeps only on an empty queue: a line behind others needs no wake-up call.
  const bool was_empty = state_->lines.empty();
  state_->waiting_bytes += line.size();
  state_->lines.push_back(std::move(line));
  ++state_->taken;
  if (was_empty) state_->wake.notify_one();
}

bool StreamOutput::wait_written(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  const std::uint64_t target = state_->taken;
  return state_->written.wait_for(lock, limit, [&] { return state_->finished >= target; });
}

}  // namespace vlm_print_server::logging
