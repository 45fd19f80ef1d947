/*
 * Converts text between UTF-8 and UTF-16 one code point at a time. to_wide decodes with read_utf8,
 * which gives U+FFFD for ill-formed bytes, and writes points above U+FFFF as surrogate pairs.
 * from_wide joins each high surrogate with the low one that follows and encodes the result with
 * append_utf8.
 */
#include "platform/wide_text.h"

#include "platform/utf8.h"

namespace vlm_print_server::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf16(WideString& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<WCHAR>(cp));
  } else {
    // E.g. U+1F600: minus 0x10000 gives 0xF600; the high unit is 0xD800 + 0x3D = 0xD83D and the
    // low unit is 0xDC00 + 0x200 = 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<WCHAR>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<WCHAR>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

WideString to_wide(std::string_view utf8) {
  WideString out;
  // Each UTF-8 byte yields at most one UTF-16 unit (four bytes make two), so the input size is
  // enough.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const platform::Utf8Step step = platform::read_utf8(utf8, i);
    append_utf16(out, step.code_point);
    i += step.length;
  }
  return out;
}

std::string from_wide(WideStringView text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t u = static_cast<char16_t>(text[i]);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size()) {
      const char32_t next = static_cast<char16_t>(text[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        // E.g. D83D DE00: (0x3D << 10) + 0x200 + 0x10000 = U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
        ++i;
        continue;
      }
    }
    // A high surrogate without a low one after it, or a lone low one, becomes U+FFFD, written as
    // EF BF BD.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u);
  }
  return out;
}

std::string from_wide(const WCHAR* text) {
  if (text == nullptr) return {};
  return from_wide(WideStringView(text));
}

}  // namespace vlm_print_server::platform
