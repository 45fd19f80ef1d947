#include "main/app_paths.h"

#include <cstdlib>

#include "config/app_identity.h"
#include "platform/win32.h"

#ifdef _WIN32
#include <shlobj.h>
#endif

namespace vlm_print_server {
namespace {

constexpr const char* kUnknownPath = "unknown path";

#ifdef _WIN32
std::expected<std::filesystem::path, std::string> local_app_data() {
  PWSTR raw = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  // The shell allocates the text even on some failures; it is always freed here.
  struct Freer {
    PWSTR text;
    ~Freer() { CoTaskMemFree(text); }
  } freer{raw};
  if (FAILED(hr) || raw == nullptr) return std::unexpected(std::string(kUnknownPath));
  return std::filesystem::path(std::wstring(raw));
}
#else
// Logs belong in the XDG state home; a relative value is to be ignored, as the XDG rules say.
std::expected<std::filesystem::path, std::string> local_app_data() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
    return std::filesystem::path(state);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "state";
  return std::unexpected(std::string(kUnknownPath));
}
#endif

}  // namespace

std::expected<std::filesystem::path, std::string> app_log_dir() {
  auto base = local_app_data();
  if (!base) return base;
  return *base / std::string(config::APP_IDENTIFIER) / "logs";
}

std::string log_file_name() { return std::string(config::PRODUCT_NAME) + ".log"; }

}  // namespace vlm_print_server
