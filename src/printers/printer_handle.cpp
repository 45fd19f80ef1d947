/*
 * Opens a spooler printer by its name converted to wide text; a failed open or a null handle gives
 * nothing.
 */
#include "printers/printer_handle.h"

namespace vlm_print_server::printers {

std::optional<PrinterHandle> PrinterHandle::open(std::string_view printer_name) {
  auto wide = platform::to_wide(printer_name);
  HANDLE handle = nullptr;
  if (!OpenPrinterW(wide.data(), &handle, nullptr) || handle == nullptr) return std::nullopt;
  return PrinterHandle(handle);
}

}  // namespace vlm_print_server::printers
