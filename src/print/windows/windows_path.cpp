/*
 * Splits a Windows path text by its prefix and separator rules, without touching the file system.
 * parse_prefix measures any drive, UNC, device or verbatim (\\?\) prefix. windows_file_name then
 * takes the last real component of the rest, and windows_extension splits that at its last dot.
 * Verbatim paths accept only '\' as a separator, and their "." components are not skipped.
 */
#include "print/windows/windows_path.h"

#include <string>

namespace vlm_print_server::print::windows {
namespace {

bool separator(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// The length of the component that starts at `from` and the position after its separator.
std::size_t skip_component(std::string_view path, std::size_t from, bool verbatim) {
  std::size_t i = from;
  while (i < path.size() && !separator(path[i], verbatim)) ++i;
  // Returns the index just past the separator, or the end when the component runs to it.
  return i < path.size() ? i + 1 : i;
}

struct Prefix {
  std::size_t length = 0;
  bool verbatim = false;
};

Prefix parse_prefix(std::string_view path) {
  // The prefix forms are recognised with either separator in their first bytes.
  std::string head(path.substr(0, 8));
  for (char& c : head)
    if (c == '/') c = '\\';
  const std::string_view h(head);
  if (h.starts_with("\\\\")) {
    if (path.starts_with("\\\\?\\")) {  // verbatim only when written with '\'
      const std::string_view rest = path.substr(4);
      if (rest.starts_with("UNC\\")) {
        // For \\?\UNC\srv\share\x, reading starts after "UNC\" at byte 8 and takes the server
        // component and then the share component.
        std::size_t i = skip_component(path, 8, true);
        i = skip_component(path, i, true);
        return {i, true};
      }
      if (rest.size() >= 2 && rest[1] == ':' &&
          ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
          (rest.size() == 2 || rest[2] == '\\'))
        return {6, true};
      // Any other verbatim form takes the single component after "\\?\".
      return {skip_component(path, 4, true), true};
    }
    if (h.starts_with("\\\\.\\")) return {skip_component(path, 4, false), false};
    // UNC: a server and a share, both non-empty.
    std::size_t server_end = 2;
    while (server_end < path.size() && !separator(path[server_end], false)) ++server_end;
    // "\\srv" alone, or a path with an empty server, has no complete UNC prefix, so no prefix is
    // taken.
    if (server_end == 2 || server_end >= path.size()) return {};
    std::size_t share_end = server_end + 1;
    while (share_end < path.size() && !separator(path[share_end], false)) ++share_end;
    if (share_end == server_end + 1) return {};
    // For \\srv\share\a.png the server ends at 5 and the share at 11, so the prefix is 12 bytes.
    return {share_end < path.size() ? share_end + 1 : share_end, false};
  }
  // A drive letter alone is the prefix, so "C:x" leaves "x" as the rest.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    return {2, false};
  return {};
}

}  // namespace

// "C:\docs\photo.png" gives "photo.png", and "C:\docs\." gives "docs". A trailing "..", or a bare
// root such as "C:\", gives no file name.
std::optional<std::string_view> windows_file_name(std::string_view path) {
  const Prefix prefix = parse_prefix(path);
  std::string_view rest = path.substr(prefix.length);
  // From the end: skip separators and "." components; the first other component decides.
  while (!rest.empty()) {
    std::size_t end = rest.size();
    while (end > 0 && separator(rest[end - 1], prefix.verbatim)) --end;
    if (end == 0) return std::nullopt;
    std::size_t begin = end;
    while (begin > 0 && !separator(rest[begin - 1], prefix.verbatim)) --begin;
    const std::string_view component = rest.substr(begin, end - begin);
    if (component == ".") {
      // In a verbatim path a trailing "." is not skipped, so no file name is given.
      if (prefix.verbatim) return std::nullopt;
      rest = rest.substr(0, begin);
      continue;
    }
    // A ".." component names a parent, not a file, so there is no file name.
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

std::optional<std::string_view> windows_extension(std::string_view file_name) {
  if (file_name == "..") return std::nullopt;
  const std::size_t dot = file_name.rfind('.');
  // A leading dot means no extension (".png" gives none), and only the last dot counts: "a.tar.gz"
  // gives "gz".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

}  // namespace vlm_print_server::print::windows
