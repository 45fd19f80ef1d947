#pragma once
// The printing entry point: checks the file and its type, finds the printer, and prints the image
// as one page (the GDI job of gdi_renderer).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "print/settings.h"

namespace vlm_print_server::print::windows {

// Prints the image file as one page on the printer whose Windows name is `printer_id`, with the
// settings or, without them, the driver's defaults and fit placement. Runs on the calling thread.
std::expected<void, std::string> print_document(
    std::string_view printer_id, std::string_view file_path,
    const std::optional<print::PrintSettings>& settings);

}  // namespace vlm_print_server::print::windows
