#pragma once
// The paper sizes a printer's driver offers, with the printer's default paper marked.

#include <string>
#include <string_view>

namespace vlm_print_server::print::windows {

// A compact JSON array of MediaSize objects in the driver's order; "[]" on every failure (each
// failure writes one log line).
std::string get_printer_media_sizes(std::string_view printer_id);

}  // namespace vlm_print_server::print::windows
