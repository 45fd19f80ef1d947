// Process entry. For now: the log (file, standard output, and the page once a window exists) and
// then the print service in the foreground. The window shell takes over the main thread later.

#include <cstdio>

#include "log/log_setup.h"
#include "main/app_handle.h"
#include "main/app_paths.h"
#include "server/listener.h"

namespace {

// The exit status of a start-up that cannot go on.
constexpr int kStartFailed = 101;

}  // namespace

int main() {
  vlm_print_server::DefaultAppHandle app;
  const auto log_dir = app.log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "Failed to get log directory: %s\n", log_dir.error().c_str());
    return kStartFailed;
  }
  const auto log_file =
      vlm_print_server::logging::setup_logging({*log_dir, vlm_print_server::log_file_name()});
  if (!log_file) {
    std::fprintf(stderr, "%s\n", log_file.error().c_str());
    return kStartFailed;
  }
  // Returns only when the service ends; it has logged why.
  vlm_print_server::server::run_server();
  return 1;
}
