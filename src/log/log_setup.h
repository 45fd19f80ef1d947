#pragma once
// The one log of the process: set up once at start-up with three outputs, in this order: the log
// file in the application's log folder, standard output, and the page (as "log://log" events).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace vlm_print_server::logging {

// The event the page subscribes to for log lines.
inline constexpr std::string_view PAGE_LOG_EVENT = "log://log";

// A log file larger than this is deleted at set-up and a new one started.
inline constexpr std::uintmax_t LOG_FILE_SIZE_LIMIT = 40'000;

// While the program runs, a log file larger than this is kept as the previous one ("name.old.log",
// replacing the one before) and a new one started, unless another program writes it too.
inline constexpr std::uintmax_t LOG_FILE_RUNNING_LIMIT = 10 * 1024 * 1024;

// One log line for the page: the whole formatted line (no line end) and the level's page number.
struct PageLogEvent {
  std::string message;
  int level = 0;
};

// {"message":"...","level":3}, compact, in this key order.
std::string page_log_event_json(const PageLogEvent& event);

// Implemented by the window shell: sends PAGE_LOG_EVENT to every web view. It is called from
// whichever thread logs and must only hand the event over (to the main loop), never wait for it.
class PageLogEmitter {
 public:
  virtual ~PageLogEmitter() = default;
  virtual void emit_log(PageLogEvent event) noexcept = 0;
};

// Until an emitter is set (the window exists) the page output drops its records.
void set_page_log_emitter(std::shared_ptr<PageLogEmitter> emitter);

struct LogSetupOptions {
  std::filesystem::path log_dir;  // the application's log folder
  std::string file_name;          // the log file's name in it
  bool standard_output = true;    // tests leave standard output alone
  std::uintmax_t running_limit = LOG_FILE_RUNNING_LIMIT;
};

// Standard output may be a pipe whose reader has gone (the program started as `run | head`):
// a write to it would raise SIGPIPE, which ends a POSIX process. This ignores that signal for the
// whole process, so the write fails alone and the program goes on; sockets send without raising
// it anyway. setup_logging does this first. Nothing to do on Windows.
void ignore_broken_pipe_signal();

// Creates the folder when missing, opens the file for appending (applying the size rule unless
// another program writes it: see open_log_file) and installs the three outputs (replacing any
// earlier ones); then logs a warning for each lock of the file that did not hold. Returns the
// file's path, or a text saying what failed. On Linux it also routes GLib's log records here.
std::expected<std::filesystem::path, std::string> setup_logging(const LogSetupOptions& options);

// Standard output is written by a thread of its own (see StreamOutput): waits until what was
// logged before the call has gone there, at most `limit`. True when it has, or when the set-up
// writes no standard output.
bool wait_standard_output_written(std::chrono::milliseconds limit);

}  // namespace vlm_print_server::logging
