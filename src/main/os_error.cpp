/*
 * Turns an operating-system error code into the answer text. On Windows this goes through
 * FormatMessageW with a buffer the system allocates, converted with from_wide; elsewhere it uses
 * the generic category's message.
 */
#include "main/os_error.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#else
#include <cerrno>
#include <system_error>
#endif

namespace vlm_print_server {

#ifdef _WIN32

int last_os_error() { return static_cast<int>(GetLastError()); }

std::string os_error_text(int code) {
  LPWSTR buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string message;
  if (length > 0 && buffer != nullptr) {
    message = platform::from_wide(platform::WideStringView(reinterpret_cast<const WCHAR*>(buffer),
                                                           static_cast<std::size_t>(length)));
  }
  // FormatMessageW allocated the buffer, so it is freed with LocalFree even when no text came out
  // of it.
  if (buffer != nullptr) LocalFree(buffer);
  // The system's messages end with a line break.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  // When the system has no text for a code, e.g. 12345, the result is "Unknown error 12345 (os
  // error 12345)".
  if (message.empty()) return fmt::format("Unknown error {} (os error {})", code, code);
  return fmt::format("{} (os error {})", message, code);
}

#else

int last_os_error() { return errno; }

std::string os_error_text(int code) {
  return fmt::format("{} (os error {})", std::generic_category().message(code), code);
}

#endif

}  // namespace vlm_print_server
