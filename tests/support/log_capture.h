#pragma once
// Records every log line written while it lives, so tests can assert on them.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logging.h"

namespace vlm_test {

struct LogRecord {
  vlm_print_server::logging::Level level;
  std::string target;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

class LogCapture {
 public:
  LogCapture();
  std::vector<LogRecord> records() const;
  // Only the messages, in order.
  std::vector<std::string> messages() const;
  // Only the messages of one target, in order.
  std::vector<std::string> messages(const std::string& target) const;
  void clear();

 private:
  class Recorder;
  std::shared_ptr<Recorder> recorder_;
  vlm_print_server::logging::SinkRegistration registration_;
};

}  // namespace vlm_test
