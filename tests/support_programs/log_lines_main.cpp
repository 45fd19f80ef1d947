// vlm-log-lines DIR [COUNT]: starts as the application does (the standard streams first, then the
// log in DIR with a file and standard output) and logs "first line" and "second line", or COUNT
// numbered lines of about 200 bytes, then ends with status 0. Tests start it with standard output
// a pipe that nobody reads, or with the standard streams closed.

#include <cstdio>
#include <string>

#include "log/log_setup.h"
#include "log/logging.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  vlm_print_server::platform::open_missing_standard_streams();
  if (argc != 2 && argc != 3) return 2;
  const auto file = vlm_print_server::logging::setup_logging({argv[1], "lines.log", true});
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().c_str());
    return 1;
  }
  if (argc == 2) {
    VLM_INFO("vlm_print_server", "first line");
    VLM_INFO("vlm_print_server", "second line");
    return 0;
  }
  const int count = std::stoi(argv[2]);
  const std::string padding(180, '.');
  for (int i = 0; i < count; ++i) VLM_INFO("vlm_print_server", "line {} {}", i, padding);
  return 0;
}
