#pragma once
// An open spooler printer handle, closed when its owner goes away (on every path).

#include <optional>
#include <string_view>
#include <utility>

#include "platform/win32.h"

namespace vlm_print_server::printers {

class PrinterHandle {
 public:
  // OpenPrinterW(name, handle, no defaults); nothing when the printer cannot be opened.
  static std::optional<PrinterHandle> open(std::string_view printer_name);

  PrinterHandle(PrinterHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  PrinterHandle& operator=(PrinterHandle&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  PrinterHandle(const PrinterHandle&) = delete;
  PrinterHandle& operator=(const PrinterHandle&) = delete;
  ~PrinterHandle() { close(); }

  HANDLE get() const { return handle_; }

  // Closes now; a failing ClosePrinter is ignored (nothing could be done about it).
  void close() noexcept {
    if (handle_ != nullptr) ClosePrinter(std::exchange(handle_, nullptr));
  }

 private:
  explicit PrinterHandle(HANDLE handle) : handle_(handle) {}
  HANDLE handle_ = nullptr;
};

}  // namespace vlm_print_server::printers
