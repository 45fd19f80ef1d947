/*
 * Trims Unicode White_Space from both ends of UTF-8 text and returns a view into the input. The
 * front is decoded one code point at a time. The back is walked one code point at a time by
 * stepping back over continuation bytes. The property's code points are listed directly in
 * is_white_space.
 */
#include "util/unicode_text.h"

#include <cstddef>

namespace vlm_print_server::util {
namespace {

// Decodes the code point that starts at `i`, setting `length`; ill-formed bytes decode as
// themselves (never white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is 4.
  // A stray continuation byte, or 0xF8 and above, gives 0.
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
  // A sequence cut off by the end of the text is treated like a single bad byte, so callers always
  // advance by at least one.
  if (n == 0 || i + n > s.size()) {
    length = 1;
    return 0xFFFD;
  }
  // Example: C3 A9 gives n = 2 and cp = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  length = n;
  return cp;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, and never before `begin`.
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           end - start < 4)
      --start;
    std::size_t len = 0;
    const char32_t cp = decode_at(s, start, len);
    // When the decoded sequence does not end exactly at `end`, as with extra continuation bytes,
    // trimming stops there and the tail is kept.
    if (start + len != end || !is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace vlm_print_server::util
