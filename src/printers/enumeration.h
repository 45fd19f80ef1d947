#pragma once
// The spooler's printers for the current user (local printers and printer connections), asked
// afresh on every call, and the lookup of one printer by its exact name.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace vlm_print_server::printers {

struct InstalledPrinter {
  std::string name;         // the Windows printer name
  std::string system_name;  // the same text as name
  std::string driver_name;

  bool operator==(const InstalledPrinter&) const = default;
};

// One level-2 enumeration: a buffer that EnumPrintersW filled with `count` PRINTER_INFO_2W entries
// and the texts they point to. Owns the buffer (released with it); move-only.
class PrinterEnumeration {
 public:
  PrinterEnumeration() = default;  // no entries
  PrinterEnumeration(PrinterEnumeration&& other) noexcept
      : buffer_(std::exchange(other.buffer_, nullptr)), count_(std::exchange(other.count_, 0)) {}
  PrinterEnumeration& operator=(PrinterEnumeration&& other) noexcept {
    if (this != &other) {
      release();
      buffer_ = std::exchange(other.buffer_, nullptr);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  PrinterEnumeration(const PrinterEnumeration&) = delete;
  PrinterEnumeration& operator=(const PrinterEnumeration&) = delete;
  ~PrinterEnumeration() { release(); }

  std::span<const PRINTER_INFO_2W> entries() const {
    if (buffer_ == nullptr) return {};
    return {static_cast<const PRINTER_INFO_2W*>(buffer_), count_};
  }

 private:
  friend PrinterEnumeration enum_printers();
  PrinterEnumeration(HLOCAL buffer, std::size_t count) : buffer_(buffer), count_(count) {}
  void release() noexcept {
    if (buffer_ != nullptr) LocalFree(std::exchange(buffer_, nullptr));
    count_ = 0;
  }

  HLOCAL buffer_ = nullptr;
  std::size_t count_ = 0;
};

// EnumPrintersW(PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS, NULL, 2, ...) with its size query.
// Never fails: a failure (also printers added between the two calls) gives no entries.
PrinterEnumeration enum_printers();

// The entries with a printer name, as records, in enumeration order (duplicates kept).
std::vector<InstalledPrinter> collect_printers(std::span<const PRINTER_INFO_2W> entries);

// The first printer, in enumeration order, whose name equals `name` byte for byte.
std::optional<InstalledPrinter> find_printer(std::string_view name);

}  // namespace vlm_print_server::printers
