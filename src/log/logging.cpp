#include "log/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/utf8.h"

namespace vlm_print_server::logging {
namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

// Writers replace the published list; each record works on the list it found, so no lock is held
// while an output writes (an output may be slow, or log through a library that logs back).
struct Registry {
  std::mutex mutex;
  SinkList standard;
  SinkList added;
  std::shared_ptr<const SinkList> published = std::make_shared<const SinkList>();

  void publish() {
    auto all = std::make_shared<SinkList>(standard);
    all->insert(all->end(), added.begin(), added.end());
    published = std::move(all);
  }
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::shared_ptr<const SinkList> current_sinks() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  return reg.published;
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto found = std::find(reg.added.begin(), reg.added.end(), sink);
  if (found == reg.added.end()) return;
  reg.added.erase(found);
  reg.publish();
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::Error;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::trace:
      return Level::Trace;
    default:
      return Level::Info;
  }
}

// spdlog's own level names are lower case ("info", "warning" with some builds); ours are capitals.
class UpperLevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    auto name = level_name(from_spdlog(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<UpperLevelFlag>();
  }
};

std::unique_ptr<spdlog::pattern_formatter> make_line_formatter() {
  // The logger name field (%n) carries the record's target.
  auto formatter =
      std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string());
  formatter->add_flag<UpperLevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return formatter;
}

std::string format_with(spdlog::pattern_formatter& formatter, Level level, std::string_view target,
                        std::string_view message, std::chrono::system_clock::time_point time) {
  spdlog::details::log_msg msg(
      time, spdlog::source_loc{}, spdlog::string_view_t(target.data(), target.size()),
      to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
  spdlog::memory_buf_t buffer;
  formatter.format(msg, buffer);
  return std::string(buffer.data(), buffer.size());
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "INFO";
}

int page_level(Level level) { return 6 - static_cast<int>(level); }

bool enabled(Level level) { return level <= Level::Info; }

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point time) {
  // The formatter caches the broken-down time and is not thread-safe: one for the process, used
  // under a lock. Not one per thread: the MinGW runtime frees a thread's storage before it runs
  // the destructors of its thread_local objects, so a formatter kept there is destroyed from
  // freed memory when the thread ends (a crash at the end of the service's worker threads).
  static std::mutex mutex;
  static const auto formatter = make_line_formatter().release();
  std::lock_guard lock(mutex);
  return format_with(*formatter, level, target, message, time);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto sinks = current_sinks();
  if (sinks->empty()) return;
  // The log file is read back as UTF-8 text (the log viewer): a message or target with other
  // bytes (a system message in the ANSI code page, say) must not make the whole file unreadable.
  std::string repaired_target;
  std::string repaired_message;
  if (!platform::is_valid_utf8(target)) target = repaired_target = platform::to_utf8_lossy(target);
  if (!platform::is_valid_utf8(message))
    message = repaired_message = platform::to_utf8_lossy(message);
  const auto line = format_line(level, target, message, std::chrono::system_clock::now());
  const Record record{level, target, message, line};
  for (const auto& sink : *sinks) {
    try {
      sink->write_record(record);
    } catch (...) {
      // A failing output never stops the others.
    }
  }
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.added.push_back(std::move(sink));
  reg.publish();
}

void set_standard_sinks(std::vector<std::shared_ptr<Sink>> sinks) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.standard = std::move(sinks);
  reg.publish();
}

SinkRegistration::SinkRegistration(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {
  add_sink(sink_);
}

SinkRegistration::SinkRegistration(SinkRegistration&& other) noexcept
    : sink_(std::move(other.sink_)) {}

SinkRegistration& SinkRegistration::operator=(SinkRegistration&& other) noexcept {
  if (this != &other) {
    if (sink_) remove_sink(sink_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

SinkRegistration::~SinkRegistration() {
  if (sink_) remove_sink(sink_);
}

}  // namespace vlm_print_server::logging
