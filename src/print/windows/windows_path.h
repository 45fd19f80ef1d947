#pragma once
// File name and extension of a path by the Windows path rules, on every platform: '\' and '/'
// separate components, a drive ("C:"), UNC ("\\server\share"), device ("\\.\name") or verbatim
// ("\\?\...", where only '\' separates) prefix is not part of the name.

#include <optional>
#include <string_view>

namespace vlm_print_server::print::windows {

// The last normal component; none when the path ends in ".." or has no normal component.
// Trailing separators and "." components are skipped.
std::optional<std::string_view> windows_file_name(std::string_view path);

// The text after the last '.'; none without a '.' or when the only '.' is the first character;
// empty when the name ends in '.'.
std::optional<std::string_view> windows_extension(std::string_view file_name);

}  // namespace vlm_print_server::print::windows
