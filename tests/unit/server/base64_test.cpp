/*
 * Checks decode_base64 and decode_base64_in_place against the same tables, so both forms must
 * accept the same canonical text and report the same first error in identical words. Accepted text
 * must be padded to a multiple of four and use only the standard alphabet. Errors give the
 * offending byte's numeric value and its zero-based offset, or the input length when the symbols
 * are valid but the count is not.
 */
#include "server/base64.h"

#include <gtest/gtest.h>

namespace {

using vlm_print_server::server::decode_base64;
using vlm_print_server::server::decode_base64_in_place;

TEST(DecodeBase64, AcceptsCanonicalText) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"AP8A/w==", std::string("\x00\xFF\x00\xFF", 4)},
      {"+/+/", "\xFB\xFF\xBF"},
      // Long enough for the fast runs of eight groups, with a short tail.
      {"VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4=",
       "The quick brown fox jumps over the lazy dog."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = decode_base64(c.text);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, c.bytes);
    // The in-place form overwrites the input string with the decoded bytes.
    std::string in_place = c.text;
    ASSERT_TRUE(decode_base64_in_place(in_place).has_value());
    EXPECT_EQ(in_place, c.bytes);
  }
}

// Noncanonical endings are refused by name: in "QR==" the last symbol before the padding sets bits
// that a one-byte result would drop, so it is reported as an invalid last symbol at offset 1.
TEST(DecodeBase64, ReportsTheFirstErrorExactly) {
  // The newline after 76 valid symbols is reported at offset 76, so line-wrapped text is refused.
  const std::string line_of_76(76, 'A');
  // Supplies valid symbols to cut from; the case built from it puts '*' at offset 37, past the
  // first 32 symbols.
  const std::string long_run(64, 'Q');
  struct Case {
    std::string text;
    std::string error;
  };
  // When the length is one more than a multiple of four, a bad last byte is reported first, so the
  // newline at offset 8 of "QU JQUJD\n" comes before the space at offset 2; when every symbol is
  // valid, the same length gives the length error, as "QUJDR" shows.
  const Case cases[] = {
      {"QQ", "Invalid padding"},
      {"QQ=", "Invalid padding"},
      {"QUJ", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QUJDR", "Invalid input length: 5"},
      {"Q", "Invalid input length: 1"},
      {"data:image/png;base64,AAAA", "Invalid symbol 58, offset 4."},
      {line_of_76 + "\nAAAA", "Invalid symbol 10, offset 76."},
      {"ab-c", "Invalid symbol 45, offset 2."},
      {"ab_c", "Invalid symbol 95, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"=QQQ", "Invalid symbol 61, offset 0."},
      {"Q=QQ", "Invalid symbol 61, offset 1."},
      {"QQ=Q", "Invalid symbol 61, offset 2."},
      {"QUJD=", "Invalid symbol 61, offset 4."},
      {"QQ===", "Invalid symbol 61, offset 2."},
      {"QUJD====", "Invalid symbol 61, offset 4."},
      {"QUJD QUJD", "Invalid symbol 32, offset 4."},
      {"QUJ\x80", "Invalid symbol 128, offset 3."},
      // One byte more than a multiple of four: a bad last byte is named before earlier ones.
      {"QU JQUJD\n", "Invalid symbol 10, offset 8."},
      {"QU JDR\n", "Invalid symbol 32, offset 2."},  // three over: reading order
      {"QU J=", "Invalid symbol 32, offset 2."},     // a trailing "=" is not singled out
      {"QUJDQUJD\n", "Invalid symbol 10, offset 8."},
      {"QUJD\r\n", "Invalid symbol 13, offset 4."},
      // An error deep in a fast run is still located exactly, also after runs already decoded.
      {std::string(4000, 'A') + "A*AAAAAA", "Invalid symbol 42, offset 4001."},
      {long_run.substr(0, 37) + "*" + long_run.substr(0, 26) + "QQ==",
       "Invalid symbol 42, offset 37."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = decode_base64(c.text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.error);
    std::string in_place = c.text;
    const auto again = decode_base64_in_place(in_place);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), c.error);
  }
}

}  // namespace
