#pragma once
// Where the application keeps its log, and how paths are shown to the page.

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

// A path as text for the page: UTF-8, with what cannot be decoded (unpaired UTF-16 surrogates on
// Windows, ill-formed UTF-8 elsewhere) replaced by U+FFFD. Nothing else changes.
std::string path_to_text(const std::filesystem::path& path);

// A path from text the page sent, exactly as received.
std::filesystem::path path_from_text(const std::string& text);

}  // namespace vlm_print_server
