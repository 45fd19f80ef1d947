#pragma once
// Libraries that log through GLib (GTK, WebKit) write into our log: their log domain becomes the
// record's target, their levels map onto ours. Installed once; does nothing on Windows.

#include <string_view>

namespace vlm_print_server::logging {

// Target of GLib records that carry no log domain.
inline constexpr std::string_view GLIB_DEFAULT_TARGET = "glib";

void install_glib_log_bridge();

}  // namespace vlm_print_server::logging
