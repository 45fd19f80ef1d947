/*
 * Decodes UTF-8 one sequence at a time and builds whole-text checking and repair on top of it.
 * read_utf8 compares each byte with the well-formed ranges and stops at the first byte outside
 * them, so the length it reports for a bad sequence is its maximal subpart. is_valid_utf8 and
 * to_utf8_lossy step through a text with it, and to_wide in wide_text.cpp uses the same steps.
 */
#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace vlm_print_server::platform {

Utf8Step read_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};

  // Well-formed sequences (Unicode table 3-7): the lead byte fixes the length and the range of
  // the second byte; every later byte is 80..BF.
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    // E0 needs A0..BF next to exclude overlong forms, and ED stops at 9F to exclude the
    // surrogates.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    // F0 needs 90 or more next (overlong otherwise), and F4 stops at 8F so nothing passes
    // U+10FFFF.
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5..FF and lone continuation bytes never start a sequence: one byte is consumed.
    return {0xFFFD, 1, false};
  }

  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    const std::size_t i = pos + len;
    if (i >= text.size()) return {0xFFFD, len, false};
    const std::uint8_t b = byte(i);
    const std::uint8_t min = k == 0 ? lo : 0x80;
    const std::uint8_t max = k == 0 ? hi : 0xBF;
    // The byte that fails is not consumed, so it begins the next step: E2 82 41 gives U+FFFD of
    // length 2, then 'A'.
    if (b < min || b > max) return {0xFFFD, len, false};
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len, true};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Runs of ASCII (a base64 image, say) are checked eight bytes at a time.
    while (pos + 8 <= text.size()) {
      std::uint64_t chunk;
      std::memcpy(&chunk, text.data() + pos, 8);
      // Any byte with its top bit set ends the fast path; memcpy reads the eight bytes without
      // needing alignment.
      if (chunk & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= text.size()) break;
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = read_utf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  // Valid input is returned as one copy, without a second pass.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = read_utf8(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    pos += step.length;
  }
  return out;
}

}  // namespace vlm_print_server::platform
