/*
 * Checks that UTF-8 text and the platform's wide strings convert into each other. It covers a
 * round trip through one-, two-, three- and four-byte characters and a null pointer read as empty.
 * Bad input in either direction becomes U+FFFD instead of failing.
 */
#include "platform/wide_text.h"

#include <gtest/gtest.h>

namespace {

using vlm_print_server::platform::from_wide;
using vlm_print_server::platform::to_wide;
using vlm_print_server::platform::WideString;

// Copies a char16_t literal unit by unit into a WideString, so expectations can be written as u""
// literals.
WideString w(std::u16string_view s) { return WideString(s.begin(), s.end()); }

TEST(WideText, RoundTripsEveryPlane) {
  const std::string text = "Label \xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x96\xA8 QL";
  const WideString wide = to_wide(text);
  EXPECT_EQ(wide, w(u"Label \u00e9 \u2713 \U0001F5A8 QL"));
  // The buffer must hold a zero unit just past its last character, so it can be passed on as a C
  // string.
  EXPECT_EQ(wide.c_str()[wide.size()], 0);
  EXPECT_EQ(from_wide(wide), text);
}

TEST(WideText, NullPointerReadsAsEmpty) { EXPECT_EQ(from_wide(nullptr), ""); }

TEST(WideText, UnpairedSurrogatesBecomeReplacement) {
  struct Case {
    std::u16string input;
    std::string expected;
  };
  const Case cases[] = {
      {std::u16string{u'a', char16_t(0xD800), u'b'}, "a\xEF\xBF\xBD" "b"},
      {std::u16string{char16_t(0xDC00), u'x'}, "\xEF\xBF\xBDx"},
      {std::u16string{u'x', char16_t(0xD83D)}, "x\xEF\xBF\xBD"},
      {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_wide(w(c.input)), c.expected);
}

TEST(WideText, IllFormedUtf8BecomesReplacement) {
  struct Case {
    std::string input;
    std::u16string expected;
  };
  const Case cases[] = {
      {"a\xFF" "b", u"a\uFFFDb"},
      {"\xE2\x9C", u"\uFFFD"},              // truncated sequence: one replacement
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate: each byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},        // overlong
  };
  for (const auto& c : cases) EXPECT_EQ(to_wide(c.input), w(c.expected)) << c.input;
}

}  // namespace
