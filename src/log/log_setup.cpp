#include "log/log_setup.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "log/glib_log_bridge.h"
#include "log/logging.h"
#include "platform/os_error.h"
#include "platform/path_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace vlm_print_server::logging {
namespace {

// The outputs get the finished line as the payload and add only the line end.
std::unique_ptr<spdlog::formatter> line_end_formatter() {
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
    spdlog::details::log_msg msg(spdlog::string_view_t(record.target.data(), record.target.size()),
                                 spdlog::level::info,
                                 spdlog::string_view_t(record.line.data(), record.line.size()));
    sink_->log(msg);
    sink_->flush();
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

#ifdef _WIN32

using FileHandle = HANDLE;

// The C runtime's shared open lets others read and write the file but not delete it; this handle
// shares all three, so the log viewer, the user or a later start-up may read, write or delete the
// file while it is open. Handles are not inherited by the processes the program starts.
std::expected<FileHandle, std::string> open_for_appending(const std::filesystem::path& file) {
  const HANDLE handle = CreateFileW(file.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return std::unexpected(platform::os_error_text(static_cast<int>(GetLastError())));
  return handle;
}

void close_file(FileHandle file) { CloseHandle(file); }

// How many bytes went out; 0 when the write failed.
std::size_t write_some(FileHandle file, std::string_view bytes) {
  const DWORD want =
      bytes.size() > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), want, &written, nullptr)) return 0;
  return written;
}

#else

using FileHandle = int;

// Close-on-exec, so that a program the application starts (the file manager) does not hold the
// log open.
std::expected<FileHandle, std::string> open_for_appending(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(platform::os_error_text(errno));
  return fd;
}

void close_file(FileHandle file) { ::close(file); }

std::size_t write_some(FileHandle file, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(file, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

#endif

// The log file: each line is appended whole under the lock, with no buffer of our own, so it is
// as flushed as the system makes it. A failed write loses that line only.
class FileOutput : public Sink {
 public:
  explicit FileOutput(FileHandle file) : file_(file) {}
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  ~FileOutput() override { close_file(file_); }

  void write_record(const Record& record) override {
    std::string text;
    text.reserve(record.line.size() + 1);
    text.append(record.line);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t written = write_some(file_, rest);
      if (written == 0) return;
      rest.remove_prefix(written);
    }
  }

 private:
  std::mutex mutex_;
  FileHandle file_;
};

std::expected<std::shared_ptr<Sink>, std::string> open_file_output(
    const std::filesystem::path& file) {
  auto handle = open_for_appending(file);
  if (!handle) return std::unexpected(handle.error());
  return std::make_shared<FileOutput>(*handle);
}

struct PageEmitterSlot {
  std::mutex mutex;
  std::shared_ptr<PageLogEmitter> emitter;
};

PageEmitterSlot& page_slot() {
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
      emitter = slot.emitter;
    }
    if (!emitter) return;
    emitter->emit_log(PageLogEvent{std::string(record.line), page_level(record.level)});
  }
};

}  // namespace

std::string page_log_event_json(const PageLogEvent& event) {
  nlohmann::ordered_json payload;
  payload["message"] = event.message;
  payload["level"] = event.level;
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void set_page_log_emitter(std::shared_ptr<PageLogEmitter> emitter) {
  auto& slot = page_slot();
  std::lock_guard lock(slot.mutex);
  slot.emitter = std::move(emitter);
}

void ignore_broken_pipe_signal() {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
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

  // The size rule is applied here only; while the program runs the file just grows.
  const bool exists = fs::exists(file, ec);
  if (ec) {
    return std::unexpected(fmt::format("Failed to inspect log file {}: {}",
                                       platform::path_to_text(file), platform::os_error_text(ec)));
  }
  if (exists) {
    const auto size = fs::file_size(file, ec);
    if (ec) {
      return std::unexpected(fmt::format("Failed to inspect log file {}: {}",
                                         platform::path_to_text(file),
                                         platform::os_error_text(ec)));
    }
    if (size > LOG_FILE_SIZE_LIMIT && !fs::remove(file, ec) && ec) {
      return std::unexpected(fmt::format("Failed to delete log file {}: {}",
                                         platform::path_to_text(file),
                                         platform::os_error_text(ec)));
    }
  }

  auto file_output = open_file_output(file);
  if (!file_output) {
    return std::unexpected(fmt::format("Failed to open log file {}: {}",
                                       platform::path_to_text(file), file_output.error()));
  }
  std::vector<std::shared_ptr<Sink>> outputs{std::move(*file_output)};
  try {
    if (options.standard_output) {
      outputs.push_back(
          std::make_shared<LineOutput>(std::make_shared<spdlog::sinks::stdout_sink_mt>()));
    }
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to open standard output: {}", e.what()));
  }
  outputs.push_back(std::make_shared<PageOutput>());
  set_standard_sinks(std::move(outputs));
  install_glib_log_bridge();
  return file;
}

}  // namespace vlm_print_server::logging
