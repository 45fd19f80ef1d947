#pragma once
// The embedded page's rules that every shell shares: the content type of a file of the table, and
// the table path of a request's URL path.

#include <optional>
#include <string>
#include <string_view>

namespace vlm_print_server::shell {

// The content type a file is served with, by its extension.
std::string_view content_type_for(std::string_view path);

// The table path of a request's path: percent-escapes decoded, a leading "/" ensured; nothing when
// the path cannot be decoded.
std::optional<std::string> page_file_path(std::string_view request_path);

}  // namespace vlm_print_server::shell
