#pragma once
// The printer's DEVMODE for one job: the driver's default, the user's settings applied to it,
// and the driver's validation of the result.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/win32.h"
#include "print_records/print_records.h"

namespace vlm_print_server::windows_print::devmode_config {

// An owned, zero-filled buffer: a DEVMODEW at its start, then the driver's private bytes. Never
// read or written past size().
class DevmodeBuffer {
 public:
  // The smallest size that holds every DEVMODEW field this program reads or writes.
  static constexpr std::size_t kMinimumSize = offsetof(DEVMODEW, dmPrintQuality) + sizeof(short);

  // A zero-filled buffer of `size` bytes; refuses a size below kMinimumSize.
  static std::expected<DevmodeBuffer, std::string> allocate(std::size_t size);

  DevmodeBuffer(DevmodeBuffer&&) noexcept = default;
  DevmodeBuffer& operator=(DevmodeBuffer&&) noexcept = default;

  DEVMODEW* get() { return reinterpret_cast<DEVMODEW*>(bytes_.get()); }
  const DEVMODEW* get() const { return reinterpret_cast<const DEVMODEW*>(bytes_.get()); }
  std::byte* data() { return bytes_.get(); }
  const std::byte* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  DevmodeBuffer(std::unique_ptr<std::byte[]> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_ = 0;
};

// The size of the buffer for a driver that reports `reported` (at least 1) bytes: the report
// itself, or, below the standard DEVMODEW's 220 bytes, 220 bytes more than the report.
std::size_t devmode_buffer_size(LONG reported);

// The driver's default DEVMODE for the named printer.
std::expected<DevmodeBuffer, std::string> get_default_devmode(std::string_view printer_name);

// Writes orientation, quality and paper into the buffer; never fails.
DevmodeBuffer apply_print_settings(DevmodeBuffer buffer,
                                   const print_records::PrintSettings& settings);

// Lets the driver merge and correct the buffer in place.
std::expected<void, std::string> validate_devmode(std::string_view printer_name,
                                                  DevmodeBuffer& buffer);

}  // namespace vlm_print_server::windows_print::devmode_config
