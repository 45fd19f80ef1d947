#include "support/test_service.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace vlm_test {
namespace {

// The job folders that loopback_options makes; a service removes only these at its end.
const std::string kOwnJobDirPrefix = "vlm-test-jobs-";

}  // namespace

vlm_print_server::server::ServiceOptions loopback_options() {
  vlm_print_server::server::ServiceOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.worker_threads = 2;
  options.accept_pause = std::chrono::milliseconds(20);
  options.accept_pause_max = std::chrono::milliseconds(200);
  options.linger_timeout = std::chrono::milliseconds(200);
  options.bind_retry_for = std::chrono::milliseconds(0);  // a busy port is reported at once
  options.cleanup_delay = std::chrono::milliseconds(100);
  // A job folder of the test's own: the service clears what it finds there at start, and another
  // test's (or a real service's) job files must not be among them.
  static std::atomic<int> counter{0};
  options.job_dir =
      std::filesystem::temp_directory_path() /
      (kOwnJobDirPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  return options;
}

TestService::TestService(vlm_print_server::server::ServiceOptions options)
    : job_dir_(options.job_dir), service_(std::move(options)), thread_([this] { service_.run(); }) {
  auto port = service_.wait_until_listening();
  listening_ = port.has_value();
  port_ = port.value_or(0);
}

TestService::~TestService() {
  service_.stop();
  thread_.join();
  std::error_code ec;
  if (job_dir_.filename().string().starts_with(kOwnJobDirPrefix))
    std::filesystem::remove_all(job_dir_, ec);
}

}  // namespace vlm_test
