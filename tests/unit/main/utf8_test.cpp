/*
 * Runs a table of byte strings through utf8::is_valid and utf8::lossy; as the table shows, a
 * sequence cut short becomes one copy of fffd, while each byte of an overlong, surrogate or
 * too-high sequence becomes its own copy.
 */
#include "main/utf8.h"

#include <gtest/gtest.h>

namespace {

using namespace vlm_print_server;

TEST(Utf8Test, ValidityAndLossyReplacement) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"", true, ""},
      {"plain ✓ ⚠ 😀", true, "plain ✓ ⚠ 😀"},
      {"a\xFF"
       "b",
       false, "a" + fffd + "b"},
      {"\xC0\xAF", false, fffd + fffd},                        // overlong
      {"\xED\xA0\x80", false, fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // past U+10FFFF
      {"x\xE2\x9C", false, "x" + fffd},                        // cut short at the end
      {"\xE2\x9C"
       "a",
       false, fffd + "a"},
  };
  for (const auto& c : cases) {
    // The expected lossy text is streamed so that a validity failure names its case.
    EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.lossy;
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy);
  }
}

}  // namespace
