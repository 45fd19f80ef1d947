#pragma once
// Full Unicode lower-casing of UTF-8 text: the lower-case mappings of every code point, the
// one-to-two mapping of U+0130, and a capital sigma that ends a word becoming a final sigma.

#include <string>
#include <string_view>

namespace vlm_print_server::util {

// Ill-formed UTF-8 becomes U+FFFD first.
std::string to_lowercase(std::string_view utf8);

}  // namespace vlm_print_server::util
