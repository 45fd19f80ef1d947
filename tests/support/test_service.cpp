#include "support/test_service.h"

namespace vlm_test {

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
  return options;
}

TestService::TestService(vlm_print_server::server::ServiceOptions options)
    : service_(std::move(options)), thread_([this] { service_.run(); }) {
  auto port = service_.wait_until_listening();
  listening_ = port.has_value();
  port_ = port.value_or(0);
}

TestService::~TestService() {
  service_.stop();
  thread_.join();
}

}  // namespace vlm_test
