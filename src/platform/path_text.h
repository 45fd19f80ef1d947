#pragma once
// Paths as text for the page and the log, and back.

#include <filesystem>
#include <string>

namespace vlm_print_server::platform {

// A path as text for the page: UTF-8, with what cannot be decoded (unpaired UTF-16 surrogates on
// Windows, ill-formed UTF-8 elsewhere) replaced by U+FFFD. Nothing else changes.
std::string path_to_text(const std::filesystem::path& path);

// A path from text the page sent, exactly as received.
std::filesystem::path path_from_text(const std::string& text);

}  // namespace vlm_print_server::platform
