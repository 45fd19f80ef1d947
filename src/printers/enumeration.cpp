/*
 * Fills a LocalAlloc buffer with the spooler's level-2 printer entries through two EnumPrintersW
 * calls, a size query and then the fill, and hands it to a PrinterEnumeration that frees it; the
 * entries become InstalledPrinter records, or are searched by name after conversion from wide
 * text.
 */
#include "printers/enumeration.h"

namespace vlm_print_server::printers {
namespace {

constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;

InstalledPrinter make_record(const PRINTER_INFO_2W& entry) {
  auto name = platform::from_wide(entry.pPrinterName);
  return {name, name, platform::from_wide(entry.pDriverName)};
}

}  // namespace

PrinterEnumeration enum_printers() {
  DWORD needed = 0;
  DWORD returned = 0;
  // The first call, without a buffer, only reports the size; success or zero bytes needed means no
  // printers.
  if (EnumPrintersW(kFlags, nullptr, 2, nullptr, 0, &needed, &returned) || needed == 0) return {};

  HLOCAL buffer = LocalAlloc(LPTR, needed);
  if (buffer == nullptr) return {};
  PrinterEnumeration enumeration(buffer, 0);  // owns the buffer from here on, on every path
  if (!EnumPrintersW(kFlags, nullptr, 2, static_cast<LPBYTE>(buffer), needed, &needed, &returned))
    return {};
  // Set only after the fill succeeded, so every failure yields no entries.
  enumeration.count_ = returned;
  return enumeration;
}

std::vector<InstalledPrinter> collect_printers(std::span<const PRINTER_INFO_2W> entries) {
  std::vector<InstalledPrinter> printers;
  printers.reserve(entries.size());
  for (const auto& entry : entries)
    if (entry.pPrinterName != nullptr) printers.push_back(make_record(entry));
  return printers;
}

std::optional<InstalledPrinter> find_printer(std::string_view name) {
  const auto enumeration = enum_printers();
  for (const auto& entry : enumeration.entries())
    if (platform::from_wide(entry.pPrinterName) == name) return make_record(entry);
  return std::nullopt;
}

}  // namespace vlm_print_server::printers
