#pragma once
// Unicode white space rules for texts held as UTF-8.

#include <string_view>

namespace vlm_print_server::util {

// The Unicode White_Space property.
bool is_white_space(char32_t code_point);

// The text without white space at either end (the view points into `text`).
std::string_view trim_white_space(std::string_view utf8);

}  // namespace vlm_print_server::util
