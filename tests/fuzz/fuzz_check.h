#pragma once
// What a fuzz harness asserts: a broken property prints what broke and aborts, so that the engine
// keeps the input and the corpus replay fails on it.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vlm_fuzz {

[[noreturn]] inline void property_broken(const char* expression, const char* file, int line,
                                         std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, expression);
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace vlm_fuzz

#define FUZZ_CHECK(condition)                                                          \
  do {                                                                                 \
    if (!(condition)) ::vlm_fuzz::property_broken(#condition, __FILE__, __LINE__, {}); \
  } while (false)

// The same, with a text that says what was seen.
#define FUZZ_CHECK_MSG(condition, detail)                                                    \
  do {                                                                                       \
    if (!(condition)) ::vlm_fuzz::property_broken(#condition, __FILE__, __LINE__, (detail)); \
  } while (false)
