/*
 * Sets up the process's single log: it makes the log folder, opens the shared log file, optionally
 * starts a standard-output writer, and installs these with a page output as the standard outputs.
 * Two process-wide, mutex-guarded slots carry state to other threads: the page emitter, read on
 * every record, and a weak handle to the standard output for `wait_standard_output_written`. Until
 * an emitter is set, page records are dropped.
 */
#include "log/log_setup.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "log/glib_log_bridge.h"
#include "log/log_file.h"
#include "log/logging.h"
#include "log/stream_output.h"
#include "platform/os_error.h"
#include "platform/path_text.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace vlm_print_server::logging {
namespace {

// A process-wide pointer that one thread sets and others read.
template <typename Pointer>
class Slot {
 public:
  // Returns a copy taken under the lock, so the caller uses it after unlocking.
  Pointer get() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(Pointer value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  std::mutex mutex_;
  Pointer value_;
};

// The standard-output output of the current set-up, for wait_standard_output_written.
Slot<std::weak_ptr<StreamOutput>>& standard_output_slot() {
  // A function-local static is built on first use, and C++ makes that initialisation thread-safe.
  static Slot<std::weak_ptr<StreamOutput>> slot;
  return slot;
}

Slot<std::shared_ptr<PageLogEmitter>>& page_slot() {
  static Slot<std::shared_ptr<PageLogEmitter>> slot;
  return slot;
}

// Looks the emitter up for each record, so an emitter set or replaced after set-up takes effect
// without reinstalling outputs.
class PageOutput : public Sink {
 public:
  void write_record(const Record& record) override {
    const auto emitter = page_slot().get();
    if (!emitter) return;
    // Copies the line because the record's views only live during this call.
    emitter->emit_log(PageLogEvent{std::string(record.line), page_level(record.level)});
  }
};

}  // namespace

std::string page_log_event_json(const PageLogEvent& event) {
  nlohmann::ordered_json payload;
  payload["message"] = event.message;
  payload["level"] = event.level;
  // With `replace`, invalid UTF-8 becomes U+FFFD instead of making `dump` throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void set_page_log_emitter(std::shared_ptr<PageLogEmitter> emitter) {
  page_slot().set(std::move(emitter));
}

void ignore_broken_pipe_signal() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

bool wait_standard_output_written(std::chrono::milliseconds limit) {
  // Once the log drops the output, `lock` yields null and this returns true.
  const auto output = standard_output_slot().get().lock();
  return !output || output->wait_written(limit);
}

std::expected<std::filesystem::path, std::string> setup_logging(const LogSetupOptions& options) {
  ignore_broken_pipe_signal();
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(options.log_dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to create log directory {}: {}",
                                       platform::path_to_text(options.log_dir),
                                       platform::os_error_text(ec)));
  }
  const fs::path file = options.log_dir / options.file_name;
  auto file_output = open_log_file(file, {LOG_FILE_SIZE_LIMIT, options.running_limit});
  if (!file_output) return std::unexpected(file_output.error());
  std::vector<std::shared_ptr<Sink>> outputs{std::move(file_output->output)};
  std::shared_ptr<StreamOutput> standard_output;
  if (options.standard_output) {
    try {
      standard_output = std::make_shared<StreamOutput>(1);
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("Failed to start writing standard output: {}", e.what()));
    }
    outputs.push_back(standard_output);
  }
  // Stored even when null, so a later wait ignores an earlier set-up's stream.
  standard_output_slot().set(standard_output);
  outputs.push_back(std::make_shared<PageOutput>());
  set_standard_sinks(std::move(outputs));
  install_glib_log_bridge();
  // Logged only after the outputs are installed, so the warnings also reach the file.
  for (const auto& warning : file_output->warnings) VLM_WARN("vlm_print_server", "{}", warning);
  return file;
}

}  // namespace vlm_print_server::logging
