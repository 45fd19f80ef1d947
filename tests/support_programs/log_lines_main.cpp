// vlm-log-lines DIR: sets the log up in DIR as the application does (a file and standard output)
// and logs two lines, then ends with status 0. Tests start it with standard output a pipe that
// nobody reads.

#include <cstdio>

#include "log/log_setup.h"
#include "log/logging.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto file = vlm_print_server::logging::setup_logging({argv[1], "lines.log", true});
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().c_str());
    return 1;
  }
  VLM_INFO("vlm_print_server", "first line");
  VLM_INFO("vlm_print_server", "second line");
  return 0;
}
