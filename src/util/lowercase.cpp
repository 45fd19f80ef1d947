/*
 * Decodes the UTF-8 into code points, with each ill-formed sequence becoming U+FFFD, then
 * lower-cases them one by one through a sorted table of single mappings. Two code points depend on
 * more than the table: U+0130 expands to 'i' followed by U+0307, and U+03A3 becomes the final
 * sigma U+03C2 when a cased letter comes before it and none comes after, with case-ignorable code
 * points skipped in both directions. The included tables must stay sorted by their first member,
 * because every lookup is a binary search.
 */
#include "util/lowercase.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/utf8.h"
#include "platform/wide_text.h"

namespace vlm_print_server::util {
namespace {

#include "util/lowercase_tables.inc"

// The ranges must be sorted and must not overlap. upper_bound finds the first range that starts
// after cp, so only the range before it can hold cp. Example with {(0x41,0x5A),(0x61,0x7A)} and cp
// 0x60: the search stops at (0x61,0x7A), and 0x60 > 0x5A, so the result is false.
template <std::size_t N>
bool in_ranges(const std::pair<char32_t, char32_t> (&table)[N], char32_t cp) {
  const auto* end = table + N;
  const auto* it =
      std::upper_bound(table, end, cp, [](char32_t v, const auto& r) { return v < r.first; });
  return it != table && cp <= (it - 1)->second;
}

// A code point with no entry maps to itself.
char32_t simple_lower(char32_t cp) {
  const auto* end = kLowercase + std::size(kLowercase);
  const auto* it =
      std::lower_bound(kLowercase, end, cp, [](const auto& m, char32_t v) { return m.first < v; });
  return it != end && it->first == cp ? it->second : cp;
}

// After skipping case-ignorable code points, is the next one cased?
template <class It>
bool cased_after_ignorables(It begin, It end) {
  // Taking iterators lets one scan run backward over reverse iterators and forward over plain
  // ones.
  for (; begin != end; ++begin) {
    if (in_ranges(kCaseIgnorable, *begin)) continue;
    return in_ranges(kCasedNotIgnorable, *begin);
  }
  return false;
}

}  // namespace

std::string to_lowercase(std::string_view utf8) {
  std::vector<char32_t> cps;
  cps.reserve(utf8.size());
  for (std::size_t pos = 0; pos < utf8.size();) {
    const platform::Utf8Step step = platform::read_utf8(utf8, pos);
    cps.push_back(step.valid ? step.code_point : U'\uFFFD');
    pos += step.length;
  }
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    if (cp == U'\u0130') {
      platform::append_utf8(out, U'i');
      platform::append_utf8(out, U'\u0307');
    } else if (cp == U'\u03A3') {
      // rbegin() + (size - i) refers to cps[i-1], so the backward scan starts just before the
      // sigma. Example: "ΟΣ" with i = 1 starts at 'Ο', which is cased, and nothing follows, so the
      // result is U+03C2.
      const bool final =
          cased_after_ignorables(cps.rbegin() + static_cast<std::ptrdiff_t>(cps.size() - i),
                                 cps.rend()) &&
          !cased_after_ignorables(cps.begin() + static_cast<std::ptrdiff_t>(i + 1), cps.end());
      platform::append_utf8(out, final ? U'\u03C2' : U'\u03C3');
    } else {
      platform::append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

}  // namespace vlm_print_server::util
