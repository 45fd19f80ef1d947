#pragma once
// How a request of the web view names one of the embedded files, the same for every window shell:
// the table's path for a request path, and the content type a file is served with.

#include <optional>
#include <string>
#include <string_view>

namespace vlm_print_server::shell {

// The table path for the path of a request URL (no query, no fragment): percent-escapes decoded
// and a leading "/" ensured. Nothing when the path cannot be decoded (a "%" without two hex
// digits after it, or an escape that gives a NUL), which the shell answers as a missing file.
// Dot segments are not resolved: the lookup is an exact comparison, so "/../x" finds nothing.
std::optional<std::string> page_file_path(std::string_view request_path);

// The content type of an embedded file, by its extension.
std::string_view content_type_for(std::string_view path);

}  // namespace vlm_print_server::shell
