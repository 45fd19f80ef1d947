#include "util/lowercase.h"

#include <gtest/gtest.h>

namespace {

using vlm_print_server::util::to_lowercase;

TEST(Lowercase, FullUnicodeLowerCasing) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"PNG", "png"},
      {"JpEg", "jpeg"},
      {"", ""},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"ΑΒΓ", "αβγ"},
      {"İ", "i\u0307"},  // one code point becomes two
      {"\u212A", "k"},   // KELVIN SIGN
      {"ΑΣ", "ας"},      // a capital sigma ending a word is final
      {"Σ", "σ"},        // alone it is not
      {"ΣΑ", "σα"},      // nor at the start of a word
      {"ΑΣ.Β", "ασ.β"},  // a full stop is case-ignorable: the word goes on
      {"ΑΣ Β", "ας β"},  // a blank ends it
      {"Α.Σ", "α.ς"},    // and is skipped before the sigma too
      {"ДОКУМЕНТ", "документ"},
      {"\xff"
       "A",
       "\xEF\xBF\xBD"
       "a"},                         // ill-formed UTF-8 becomes U+FFFD
      {"\U00010400", "\U00010428"},  // DESERET, outside the basic plane
  };
  for (const auto& c : cases) EXPECT_EQ(to_lowercase(c.in), c.out) << c.in;
}

}  // namespace
