/*
 * Maps a request path to an embedded-file path by decoding percent escapes, and picks a
 * Content-Type from the file's extension.
 */
#include "shell/page_files.h"

namespace vlm_print_server::shell {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> page_file_path(std::string_view request_path) {
  std::string path;
  path.reserve(request_path.size() + 1);
  // "index.html" becomes "/index.html".
  if (!request_path.starts_with('/')) path.push_back('/');
  for (std::size_t i = 0; i < request_path.size(); ++i) {
    const char c = request_path[i];
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    // A cut-off escape such as a trailing "%4" rejects the whole path.
    if (i + 2 >= request_path.size()) return std::nullopt;
    const int high = hex_value(request_path[i + 1]);
    const int low = hex_value(request_path[i + 2]);
    // For example "%41" gives 4*16+1 = 65. "%00" is refused, so a decoded path never holds a NUL.
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return path;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".ico", "image/x-icon"}, {".json", "application/json"}, {".ttf", "font/ttf"},
      {".otf", "font/otf"},     {".woff", "font/woff"},        {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  for (const auto& t : kTypes) {
    // The first matching entry wins, and matching is case-sensitive: "A.PNG" gets
    // application/octet-stream.
    if (path.ends_with(t.extension)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace vlm_print_server::shell
