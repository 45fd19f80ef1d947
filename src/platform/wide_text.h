#pragma once
// Text crossing to and from Windows: UTF-8 inside the program, zero-terminated UTF-16 outside.

#include <string>
#include <string_view>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "platform/stand_in/windows_types.h"
#endif

namespace vlm_print_server::platform {

using WideString = std::basic_string<WCHAR>;
using WideStringView = std::basic_string_view<WCHAR>;

// UTF-8 to UTF-16; c_str() gives the terminating zero. Ill-formed UTF-8 becomes U+FFFD.
WideString to_wide(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD. A null pointer reads as the empty text.
std::string from_wide(const WCHAR* text);
std::string from_wide(WideStringView text);

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace vlm_print_server::platform
