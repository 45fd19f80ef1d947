#pragma once
// Strict base64 (standard alphabet, canonical padding, no trailing bits): the only form the print
// endpoint accepts. Errors are reported at the first offending byte in reading order.

#include <expected>
#include <string>
#include <string_view>

namespace vlm_print_server::server {

// The decoded bytes, or one of: "Invalid symbol {byte}, offset {pos}.", "Invalid input length:
// {len}", "Invalid last symbol {byte}, offset {pos}.", "Invalid padding".
std::expected<std::string, std::string> decode_base64(std::string_view text);

// The same, decoding over the text itself (no second buffer for a large image). On failure the
// text's content is unspecified.
std::expected<void, std::string> decode_base64_in_place(std::string& text);

}  // namespace vlm_print_server::server
