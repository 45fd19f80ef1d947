#pragma once
// UTF-8 reading shared by the request formats and the debug texts: one well-formed sequence at a
// time, with ill-formed input split into maximal subparts (the Unicode substitution practice).

#include <cstddef>
#include <string>
#include <string_view>

namespace vlm_print_server::platform {

struct Utf8Step {
  char32_t code_point = 0;  // U+FFFD when !valid
  std::size_t length = 0;   // bytes consumed: the sequence, or the maximal subpart (at least 1)
  bool valid = false;
};

// Reads the sequence that starts at text[pos] (pos < text.size()).
Utf8Step read_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// The text with every maximal subpart of an ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace vlm_print_server::platform
