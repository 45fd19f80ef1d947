#pragma once
// Starts a program with one argument, without a command shell, and does not wait for it.

#include <expected>
#include <string>

namespace vlm_print_server {

// "explorer" on Windows, "xdg-open" elsewhere.
std::string default_file_manager();

// Starts `program` (looked up on the search path) with `argument` as its one and only argument.
// The error is the system's text for the failure, e.g. "No such file or directory (os error 2)".
std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::string& argument);

}  // namespace vlm_print_server
