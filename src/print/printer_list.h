#pragma once
// The printer list as the page and the print service see it: PrinterInfo records, written to and
// read from one compact JSON array.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "printers/enumeration.h"

namespace vlm_print_server::print {

struct PrinterInfo {
  std::string id;  // the Windows printer name: the printer id everywhere else
  std::string name;
  std::string system_name;
  std::string driver_name;

  bool operator==(const PrinterInfo&) const = default;
};

PrinterInfo make_printer_info(const printers::InstalledPrinter& printer);

// The spooler's printers as a JSON array of PrinterInfo in enumeration order; "[]" when there
// are none or the list cannot be written.
std::string list_printers_json();

// {"id":...,"name":...,"system_name":...,"driver_name":...} in this key order.
nlohmann::ordered_json write_printer_info_json(const PrinterInfo& info);

// The list that a JSON array text holds (objects, or arrays of the four texts), or the reason
// followed by " at line {} column {}".
std::expected<std::vector<PrinterInfo>, std::string> read_printer_info_list(std::string_view text);

}  // namespace vlm_print_server::print
