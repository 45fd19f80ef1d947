/*
 * Opens the log's outputs and installs them as the logger's standard sinks. setup_logging prepares
 * the folder, deletes an oversized file from earlier runs, then adds an appending file output, an
 * optional standard-output copy and a page output, in that order. LineOutput hands the finished
 * line to spdlog with a pattern that adds only the line end; PageOutput forwards each line to the
 * emitter set_page_log_emitter last stored, through a mutex-guarded slot both share.
 */
#include "main/log_setup.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "main/app_paths.h"
#include "main/glib_log_bridge.h"
#include "main/logging.h"

namespace vlm_print_server::logging {
namespace {

// The outputs get the finished line as the payload and add only the line end.
std::unique_ptr<spdlog::formatter> line_end_formatter() {
  // "%v" is the message alone, so spdlog adds no time, level or name of its own.
  return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, "\n");
}

// An spdlog sink fed with formatted lines; each line is written whole under the sink's lock and
// flushed at once.
class LineOutput : public Sink {
 public:
  explicit LineOutput(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
    sink_->set_formatter(line_end_formatter());
  }
  void write_record(const Record& record) override {
    // The level is always info; under the "%v" pattern it never shows, so every record is written
    // alike.
    spdlog::details::log_msg msg(spdlog::string_view_t(record.target.data(), record.target.size()),
                                 spdlog::level::info,
                                 spdlog::string_view_t(record.line.data(), record.line.size()));
    sink_->log(msg);
    // Flushed after each line, so a reader of the file finds every line already written.
    sink_->flush();
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

struct PageEmitterSlot {
  std::mutex mutex;
  std::shared_ptr<PageLogEmitter> emitter;
};

PageEmitterSlot& page_slot() {
  // Built on first use, whichever of logging and set_page_log_emitter comes first.
  static PageEmitterSlot slot;
  return slot;
}

class PageOutput : public Sink {
 public:
  void write_record(const Record& record) override {
    std::shared_ptr<PageLogEmitter> emitter;
    {
      auto& slot = page_slot();
      std::lock_guard lock(slot.mutex);
      // Copies the pointer under the lock and emits outside it, so a slow emitter never holds up
      // set_page_log_emitter, and a replacement cannot destroy the emitter mid-call.
      emitter = slot.emitter;
    }
    // Lines logged before an emitter is set, or after it is cleared with null, are dropped from
    // the page only.
    if (!emitter) return;
    emitter->emit_log(PageLogEvent{std::string(record.line), page_level(record.level)});
  }
};

std::string error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace

std::string page_log_event_json(const PageLogEvent& event) {
  nlohmann::ordered_json payload;
  payload["message"] = event.message;
  payload["level"] = event.level;
  // Indent -1 gives one line; the replace handler writes invalid UTF-8 as U+FFFD instead of
  // throwing, so a bad byte in a log line cannot break the event.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void set_page_log_emitter(std::shared_ptr<PageLogEmitter> emitter) {
  auto& slot = page_slot();
  std::lock_guard lock(slot.mutex);
  slot.emitter = std::move(emitter);
}

std::expected<std::filesystem::path, std::string> setup_logging(const LogSetupOptions& options) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(options.log_dir, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to create log directory {}: {}",
                                       path_to_text(options.log_dir), error_text(ec)));
  }
  const fs::path file = options.log_dir / log_file_name();

  // The size rule is applied here only; while the program runs the file just grows.
  const bool exists = fs::exists(file, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to inspect log file {}: {}", path_to_text(file), error_text(ec)));
  }
  if (exists) {
    const auto size = fs::file_size(file, ec);
    if (ec) {
      return std::unexpected(
          fmt::format("Failed to inspect log file {}: {}", path_to_text(file), error_text(ec)));
    }
    // A file above LOG_FILE_SIZE_LIMIT is deleted, not trimmed; a remove that finds the file
    // already gone returns false without an error and is not a failure.
    if (size > LOG_FILE_SIZE_LIMIT && !fs::remove(file, ec) && ec) {
      return std::unexpected(
          fmt::format("Failed to delete log file {}: {}", path_to_text(file), error_text(ec)));
    }
  }

  std::vector<std::shared_ptr<Sink>> outputs;
  try {
    // truncate = false: append to the lines of earlier runs.
    outputs.push_back(std::make_shared<LineOutput>(
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.native(), false)));
    if (options.standard_output) {
      outputs.push_back(
          std::make_shared<LineOutput>(std::make_shared<spdlog::sinks::stdout_sink_mt>()));
    }
  } catch (const std::exception& e) {
    return std::unexpected(
        fmt::format("Failed to open log file {}: {}", path_to_text(file), e.what()));
  }
  // Added after the file outputs in every case; it drops lines itself until an emitter is set.
  outputs.push_back(std::make_shared<PageOutput>());
  set_standard_sinks(std::move(outputs));
  install_glib_log_bridge();
  return file;
}

}  // namespace vlm_print_server::logging
