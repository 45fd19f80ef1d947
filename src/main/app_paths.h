#pragma once
// Where the application keeps its log.

#include <expected>
#include <filesystem>
#include <string>

namespace vlm_print_server {

// The folder "logs" in "com.vellomar.printserver" in the user's local application-data folder:
// LocalAppData on Windows; the XDG state home on Linux ($XDG_STATE_HOME, else ~/.local/state).
// The folder need not exist. Fails with "unknown path" when the base folder cannot be found.
std::expected<std::filesystem::path, std::string> app_log_dir();

// "Vellomar - Print Server.log".
std::string log_file_name();

}  // namespace vlm_print_server
