#pragma once
// The process-wide log: every module writes records (level, target, message) through here.
// A record below the threshold costs no formatting: VLM_LOG tests the level first.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vlm_print_server::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// One output of the log. write() is called with whole records; an output that fails must not throw.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// True when a record of this level is written (Info and above).
bool enabled(Level level);

// Hands one record to every output, in the order they were added.
void write(Level level, std::string_view target, std::string_view message);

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

}  // namespace vlm_print_server::logging

#define VLM_LOG(level, target, ...)                                                  \
  do {                                                                               \
    if (::vlm_print_server::logging::enabled(level)) {                               \
      ::vlm_print_server::logging::write(level, target, ::fmt::format(__VA_ARGS__)); \
    }                                                                                \
  } while (false)

#define VLM_ERROR(target, ...) VLM_LOG(::vlm_print_server::logging::Level::Error, target, __VA_ARGS__)
#define VLM_WARN(target, ...) VLM_LOG(::vlm_print_server::logging::Level::Warn, target, __VA_ARGS__)
#define VLM_INFO(target, ...) VLM_LOG(::vlm_print_server::logging::Level::Info, target, __VA_ARGS__)
#define VLM_DEBUG(target, ...) VLM_LOG(::vlm_print_server::logging::Level::Debug, target, __VA_ARGS__)
