#pragma once
// The text of an operating-system error code, as the service reports socket and file failures:
// the system's message, a blank and "(os error N)".

#include <string>

namespace vlm_print_server::util {

std::string os_error_text(int code);

}  // namespace vlm_print_server::util
