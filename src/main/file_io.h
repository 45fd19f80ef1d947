#pragma once
// Whole-file reads and writes with the system's error texts ("{message} (os error {code})").

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vlm_print_server {

// All bytes of the file, as far as it was written when the read reached its end. The file may be
// open for writing elsewhere (the log is).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Creates the file, or empties it when it exists, and writes the bytes unchanged.
std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes);

}  // namespace vlm_print_server
