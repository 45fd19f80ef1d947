#pragma once
// The printing entry point: checks the file and its type, finds the printer, and prints the image
// as one page (the GDI job of gdi_renderer).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "print/settings.h"
#include "windows_print/pixel_memory_gate.h"

namespace vlm_print_server::print::windows {

// Prints the image file as one page on the printer whose Windows name is `printer_id`, with the
// settings or, without them, the driver's defaults and fit placement. Runs on the calling thread,
// a job of the print pool that holds its pass from the pixel gate.
std::expected<void, std::string> print_document(
    std::string_view printer_id, std::string_view file_path,
    const std::optional<print::PrintSettings>& settings,
    const windows_print::gdi_renderer::PixelMemoryGate::Pass& pass);
// The same outside the print pool (tools, tests): waits on this thread for the gate.
std::expected<void, std::string> print_document(
    std::string_view printer_id, std::string_view file_path,
    const std::optional<print::PrintSettings>& settings);

}  // namespace vlm_print_server::print::windows
