#pragma once
// Strict UTF-8 checks for text that leaves the program as JSON (log file, paths).

#include <string>
#include <string_view>

namespace vlm_print_server::utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD (one per maximal invalid prefix).
std::string lossy(std::string_view bytes);

}  // namespace vlm_print_server::utf8
