#include "main/stand_in_setup.h"

#ifndef _WIN32
#include <cstdio>
#include <string>

#include "config/app_identity.h"
#include "log/logging.h"
#include "platform/stand_in/virtual_printers.h"
#endif

namespace vlm_print_server {

#ifndef _WIN32
namespace {

// Under the stand-in's own target, and on standard error as well.
void log_complaint(const std::string& complaint) {
  VLM_ERROR("vlm_stand_in", "{}", complaint);
  std::fprintf(stderr, "%s\n", complaint.c_str());
}

}  // namespace
#endif

void set_up_stand_in() {
#ifndef _WIN32
  vlm_stand_in::set_up_program(
      {.folder_name = std::string(config::APP_IDENTIFIER), .complain = log_complaint});
#endif
}

}  // namespace vlm_print_server
