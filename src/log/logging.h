#pragma once
// The process-wide log: every module writes records (level, target, message) through here.
// A record below the threshold costs no formatting: VLM_LOG tests the level first.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vlm_print_server::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// The number the page receives for a level: Error 5, Warn 4, Info 3, Debug 2, Trace 1.
int page_level(Level level);

// One record as the outputs see it: its parts and the formatted line (without a line end).
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  std::string_view line;
};

// One output of the log. It is called with whole records; an output that fails must not throw
// (if it does, the other outputs still get the record).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level /*level*/, std::string_view /*target*/, std::string_view /*message*/) {}
  // Outputs that print the formatted line override this one; by default the parts are passed on.
  virtual void write_record(const Record& record) {
    write(record.level, record.target, record.message);
  }
};

// True when a record of this level is written (Info and above).
bool enabled(Level level);

// Hands one record to every output: the standard outputs of the set-up first, then the ones
// added, in the order they were added. The line is formatted once, only when some output exists.
void write(Level level, std::string_view target, std::string_view message);

// "[2025-01-05][03:04:09][target][INFO] message": date and time in UTC, no line end.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point time);

// Adds an output; the returned handle removes it again when destroyed.
class SinkRegistration {
 public:
  SinkRegistration() = default;
  explicit SinkRegistration(std::shared_ptr<Sink> sink);
  SinkRegistration(SinkRegistration&& other) noexcept;
  SinkRegistration& operator=(SinkRegistration&& other) noexcept;
  SinkRegistration(const SinkRegistration&) = delete;
  SinkRegistration& operator=(const SinkRegistration&) = delete;
  ~SinkRegistration();

 private:
  std::shared_ptr<Sink> sink_;
};

// Adds an output for the whole process (never removed).
void add_sink(std::shared_ptr<Sink> sink);

// Replaces the standard outputs (the ones the set-up installs), which come before all others.
void set_standard_sinks(std::vector<std::shared_ptr<Sink>> sinks);

}  // namespace vlm_print_server::logging

#define VLM_LOG(level, target, ...)                                                  \
  do {                                                                               \
    if (::vlm_print_server::logging::enabled(level)) {                               \
      ::vlm_print_server::logging::write(level, target, ::fmt::format(__VA_ARGS__)); \
    }                                                                                \
  } while (false)

#define VLM_ERROR(target, ...) \
  VLM_LOG(::vlm_print_server::logging::Level::Error, target, __VA_ARGS__)
#define VLM_WARN(target, ...) VLM_LOG(::vlm_print_server::logging::Level::Warn, target, __VA_ARGS__)
#define VLM_INFO(target, ...) VLM_LOG(::vlm_print_server::logging::Level::Info, target, __VA_ARGS__)
#define VLM_DEBUG(target, ...) \
  VLM_LOG(::vlm_print_server::logging::Level::Debug, target, __VA_ARGS__)
#define VLM_TRACE(target, ...) \
  VLM_LOG(::vlm_print_server::logging::Level::Trace, target, __VA_ARGS__)
