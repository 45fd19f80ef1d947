#pragma once
// The log's output to standard output. A standard output that nobody reads (a launcher that
// captures it, a terminal paused with Ctrl-S) must not hold up the threads that log: the print
// service and the window would stop with it. Lines go to a writer thread of their own; a line
// that finds too much already waiting is dropped from this output alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "log/logging.h"

namespace vlm_print_server::logging {

// How many bytes of lines may wait for a slow standard output before new ones are dropped.
inline constexpr std::size_t STREAM_BACKLOG_LIMIT = 64 * 1024;

class StreamOutput final : public Sink {
 public:
  // Writes to the C runtime's descriptor `fd` (1 for standard output), as it is at each write.
  explicit StreamOutput(int fd, std::size_t backlog_limit = STREAM_BACKLOG_LIMIT);
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;
  // Never waits: the writer thread ends once it has written what waits, or with the process.
  ~StreamOutput() override;

  // Takes the line and a line feed, or drops it when the backlog is full; never blocks on the
  // stream.
  void write_record(const Record& record) override;

  // Waits until every line taken before the call has been written (or has failed), at most
  // `limit`; true when that happened.
  bool wait_written(std::chrono::milliseconds limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vlm_print_server::logging
