/*
 * Checks and repairs UTF-8 by walking it one sequence at a time. The shared helper returns the
 * length of a well-formed sequence, or zero with the length of its maximal invalid prefix.
 * is_valid treats that zero as failure, and lossy replaces the prefix with one U+FFFD.
 */
#include "main/utf8.h"

#include <cstddef>

namespace vlm_print_server::utf8 {
namespace {

// Length of the well-formed sequence at `at`, or 0 with `invalid` set to the bytes to replace.
std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& invalid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  invalid = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The allowed second-byte range depends on the lead: E0 and F0 raise the floor to exclude
  // overlong forms, ED lowers the ceiling to exclude surrogates, and F4 lowers it to exclude
  // values past U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= s.size()) {
      invalid = i;
      return 0;
    }
    const unsigned char b = byte(at + i);
    const bool ok = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      invalid = i;
      return 0;
    }
  }
  return length;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t invalid = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto length = sequence_length(bytes, at, invalid);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t invalid = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto length = sequence_length(bytes, at, invalid);
    if (length == 0) {
      // The whole invalid prefix is skipped at once, so it yields one U+FFFD: E2 82 41 fails at
      // the third byte with invalid 2, giving U+FFFD then A.
      out += "\xEF\xBF\xBD";
      at += invalid;
    } else {
      out.append(bytes.substr(at, length));
      at += length;
    }
  }
  return out;
}

}  // namespace vlm_print_server::utf8
