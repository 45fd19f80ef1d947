/*
 * Keeps one process-wide list of log outputs behind a mutex. write() drops records above Info,
 * then hands each record to every output in turn while holding the lock. SinkRegistration adds an
 * output for as long as its handle lives.
 */
#include "main/logging.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace vlm_print_server::logging {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// std::erase removes every entry equal to this pointer. So a sink that was registered twice, or
// was also added by add_sink, leaves the list entirely.
void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  std::erase(reg.sinks, sink);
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

// Error=1, Warn=2 and Info=3 pass; Debug=4 and Trace=5 are dropped.
bool enabled(Level level) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto& reg = registry();
  // The lock keeps each record whole across outputs and threads.
  std::lock_guard lock(reg.mutex);
  for (const auto& sink : reg.sinks) {
    try {
      sink->write(level, target, message);
    } catch (...) {
      // A failing output never stops the others.
    }
  }
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.sinks.push_back(std::move(sink));
}

SinkRegistration::SinkRegistration(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {
  add_sink(sink_);
}

SinkRegistration::SinkRegistration(SinkRegistration&& other) noexcept
    : sink_(std::move(other.sink_)) {}

SinkRegistration& SinkRegistration::operator=(SinkRegistration&& other) noexcept {
  if (this != &other) {
    // The sink this handle held leaves the list before the other handle's sink is taken over. The
    // moved-from handle is left empty, so its destructor removes nothing.
    if (sink_) remove_sink(sink_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

SinkRegistration::~SinkRegistration() {
  if (sink_) remove_sink(sink_);
}

}  // namespace vlm_print_server::logging
