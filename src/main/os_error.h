#pragma once
// The text of an operating-system failure as answers carry it: the system's message for the code,
// a blank and "(os error {code})", e.g. "No such file or directory (os error 2)".

#include <string>

namespace vlm_print_server {

// errno on Linux, GetLastError() on Windows.
int last_os_error();

std::string os_error_text(int code);

}  // namespace vlm_print_server
