#pragma once
// Runs a print service on a free loopback port for the length of a test.

#include <cstdint>
#include <filesystem>
#include <thread>

#include "server/listener.h"

namespace vlm_test {

// Loopback, any free port, two workers, short pauses: the options every service test starts from.
vlm_print_server::server::ServiceOptions loopback_options();

class TestService {
 public:
  explicit TestService(vlm_print_server::server::ServiceOptions options);
  ~TestService();
  std::uint16_t port() const { return port_; }
  bool listening() const { return listening_; }
  vlm_print_server::server::PrintService& service() { return service_; }

 private:
  std::filesystem::path job_dir_;
  vlm_print_server::server::PrintService service_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  bool listening_ = false;
};

}  // namespace vlm_test
