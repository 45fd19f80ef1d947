/*
 * Formats an operating-system error code as its message followed by "(os error N)". On Windows the
 * text comes from FormatMessageW and is freed after conversion to UTF-8; elsewhere it is the
 * standard system category's message.
 */
#include "platform/os_error.h"

#include <fmt/format.h>

#ifdef _WIN32
#include "platform/win32.h"
#endif

namespace vlm_print_server::platform {

std::string os_error_text(int code) {
#ifdef _WIN32
  wchar_t* text = nullptr;
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length != 0 && text != nullptr) {
    // The system's messages end in a line break, which has no place inside a log line.
    while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
    message = vlm_print_server::platform::from_wide(vlm_print_server::platform::WideStringView(
        reinterpret_cast<const WCHAR*>(text), static_cast<std::size_t>(length)));
  }
  if (text != nullptr) LocalFree(text);
  // A code the system has no text for, or whose text was only line breaks, still gets a message.
  if (message.empty()) message = fmt::format("Unknown error {}", code);
  return fmt::format("{} (os error {})", message, code);
#else
  return fmt::format("{} (os error {})", std::system_category().message(code), code);
#endif
}

std::string os_error_text(const std::error_code& ec) {
#ifdef _WIN32
  // Only on Windows do the two categories' numbers differ, so elsewhere every code is looked up by
  // its value.
  if (ec.category() != std::system_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
#endif
  return os_error_text(ec.value());
}

}  // namespace vlm_print_server::platform
