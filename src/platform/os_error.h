#pragma once
// The text of an operating-system error code, as the service reports socket and file failures:
// the system's message, a blank and "(os error N)".

#include <string>
#include <system_error>

namespace vlm_print_server::platform {

std::string os_error_text(int code);

// The same for a std::error_code (std::filesystem reports through these). Only a code of the
// system's category is the system's own number; a C runtime (generic) code on Windows keeps the
// runtime's message.
std::string os_error_text(const std::error_code& ec);

}  // namespace vlm_print_server::platform
