/*
 * Collects log records in memory. A Recorder sink appends each written record under its own mutex,
 * and LogCapture copies, filters or clears that list under the same lock.
 */
#include "support/log_capture.h"

namespace vlm_test {

class LogCapture::Recorder : public vlm_print_server::logging::Sink {
 public:
  void write(vlm_print_server::logging::Level level, std::string_view target,
             std::string_view message) override {
    std::lock_guard lock(mutex);
    records.push_back({level, std::string(target), std::string(message)});
  }
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

LogCapture::LogCapture()
    : recorder_(std::make_shared<Recorder>()), registration_(recorder_) {}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(recorder_->mutex);
  // Returns a copy, so callers can walk it while other threads keep logging.
  return recorder_->records;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& r : records()) out.push_back(r.message);
  return out;
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.target == target) out.push_back(r.message);
  return out;
}

// Takes the same lock as write, so no record is lost halfway.
void LogCapture::clear() {
  std::lock_guard lock(recorder_->mutex);
  recorder_->records.clear();
}

}  // namespace vlm_test
