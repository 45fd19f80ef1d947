/*
 * Converts between paths and UTF-8 text: Windows goes through the native UTF-16 string and the
 * wide-text helpers, while other systems use the native bytes, repaired lossily toward text and
 * taken unchanged back.
 */
#include "platform/path_text.h"

#include "platform/utf8.h"
#include "platform/wide_text.h"

namespace vlm_print_server::platform {

std::string path_to_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& native = path.native();
  return from_wide(WideStringView(reinterpret_cast<const WCHAR*>(native.data()), native.size()));
#else
  return to_utf8_lossy(path.native());
#endif
}

std::filesystem::path path_from_text(const std::string& text) {
#ifdef _WIN32
  const auto wide = to_wide(text);
  return std::filesystem::path(std::wstring(wide.begin(), wide.end()));
#else
  return std::filesystem::path(text);
#endif
}

}  // namespace vlm_print_server::platform
