#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace {

using vlm_print_server::platform::is_valid_utf8;
using vlm_print_server::platform::to_utf8_lossy;

constexpr const char* R = "\xEF\xBF\xBD";

// Maximal subparts: each truncated-but-so-far-valid prefix becomes one U+FFFD, every other bad
// byte one U+FFFD of its own.
TEST(Utf8Lossy, LossyDecodingUsesMaximalSubparts) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"plain \xC3\xA9\xE2\x9C\x93\xF0\x9F\x96\xA8", "plain \xC3\xA9\xE2\x9C\x93\xF0\x9F\x96\xA8"},
      {"a\xFF"
       "b",
       std::string("a") + R + "b"},
      {"\xC0\xAF", std::string(R) + R},          // overlong lead, lone continuation
      {"\xE0\x80\xAF", std::string(R) + R + R},  // E0 needs A0..BF next
      {"\xED\xA0\x80", std::string(R) + R + R},  // surrogate
      {"\xE2\x9C", R},                           // truncated at the end
      {"\xE2\x9C"
       "x",
       std::string(R) + "x"},  // truncated before an ASCII byte
      {"\xF0\x9F\x96"
       "\xC3\xA9",
       std::string(R) + "\xC3\xA9"},
      {"\xF4\x90\x80\x80", std::string(R) + R + R + R},  // above U+10FFFF
      {"\xF5\x80", std::string(R) + R},
      {"\x80\x80", std::string(R) + R},
      // Past a long ASCII run, and within one.
      {std::string(21, 'a') + "\xE2\x9C" + std::string(9, 'b'),
       std::string(21, 'a') + R + std::string(9, 'b')},
      {std::string(16, 'a') + "\xC3\xA9" + std::string(16, 'b'),
       std::string(16, 'a') + "\xC3\xA9" + std::string(16, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(to_utf8_lossy(c.input), c.expected);
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
  }
}

}  // namespace
