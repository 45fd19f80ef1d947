/*
 * Builds the DEVMODEW for one print job in three steps. get_default_devmode asks the driver how
 * large its DEVMODE is, allocates a zero-filled buffer of at least the standard structure's size,
 * and lets the driver fill in its defaults. apply_print_settings then writes orientation, quality
 * and paper ID, and flags each of them in dmFields. validate_devmode gives the buffer back to the
 * driver as both input and output, so the driver merges and corrects it in place. Each driver call
 * opens its own printer handle and closes it before the result is checked. Every failure is
 * returned as text.
 */
#include "windows_print/devmode_config.h"

#include <cstring>

#include <fmt/format.h>

#include "log/logging.h"
#include "printers/printer_handle.h"
#include "util/lowercase.h"
#include "util/unicode_text.h"

namespace vlm_print_server::windows_print::devmode_config {
namespace {

constexpr std::string_view kTarget = "vlm_print_server::windows_print::devmode_config";
constexpr std::size_t kStandardDevmodeSize = sizeof(DEVMODEW);

// Compared after full Unicode lower-casing, untrimmed.
bool lower_equals(std::string_view text, std::string_view word) {
  return util::to_lowercase(text) == word;
}

void log_paper_fields(const DEVMODEW& dm) {
  VLM_INFO(kTarget, "        dmPaperSize: {}", dm.dmPaperSize);
  VLM_INFO(kTarget, "        dmPaperWidth: {}", dm.dmPaperWidth);
  VLM_INFO(kTarget, "        dmPaperLength: {}", dm.dmPaperLength);
}

}  // namespace

std::size_t devmode_buffer_size(LONG reported) {
  // Example: a report of 1000 gives 1000 bytes, and a report of 100 gives 220 + 100 = 320 bytes.
  const auto size = static_cast<std::size_t>(reported);
  // The buffer announces a standard DEVMODEW in dmSize, and the driver and later calls may go by
  // that; a driver that reports less gets room for the whole standard structure and its private
  // bytes, which its report bounds.
  return size >= kStandardDevmodeSize ? size : kStandardDevmodeSize + size;
}

std::expected<DevmodeBuffer, std::string> DevmodeBuffer::allocate(std::size_t size) {
  // A size from devmode_buffer_size never fails this check, because it is at least
  // sizeof(DEVMODEW). The check keeps the write to dmPrintQuality inside the buffer for any other
  // caller.
  if (size < kMinimumSize)
    return std::unexpected(fmt::format(
        "DEVMODE size of {} bytes is smaller than the {} bytes needed", size, kMinimumSize));
  auto bytes = std::make_unique<std::byte[]>(size);  // value-initialised: zero-filled
  return DevmodeBuffer(std::move(bytes), size);
}

std::expected<DevmodeBuffer, std::string> get_default_devmode(std::string_view printer_name) {
  VLM_INFO(kTarget, "    get_default_devmode: Converting printer name to wide string");
  // The wide name lives until the function returns, because its data is passed as the device name
  // to both DocumentPropertiesW calls.
  auto wide_name = platform::to_wide(printer_name);
  VLM_INFO(kTarget, "    get_default_devmode: Opening printer '{}'", printer_name);
  auto printer = printers::PrinterHandle::open(printer_name);
  if (!printer) return std::unexpected(fmt::format("Failed to open printer: {}", printer_name));
  VLM_INFO(kTarget, "    get_default_devmode: ✓ Printer opened");
  VLM_INFO(kTarget, "    get_default_devmode: Querying DEVMODE size");
  // With no output buffer and a mode of 0, DocumentPropertiesW returns the number of bytes its
  // DEVMODE needs, or a negative value on failure.
  const LONG size =
      DocumentPropertiesW(nullptr, printer->get(), wide_name.data(), nullptr, nullptr, 0);
  VLM_INFO(kTarget,
           "    get_default_devmode: Printer reports DEVMODE size = {} bytes (standard DEVMODEW = "
           "{} bytes)",
           size, kStandardDevmodeSize);
  // Both a negative result and zero are treated as failures.
  if (size < 1)
    return std::unexpected(
        fmt::format("Failed to query DEVMODE size for printer: {}", printer_name));

  VLM_INFO(kTarget, "    get_default_devmode: Allocating {} byte buffer for DEVMODE", size);
  auto buffer = DevmodeBuffer::allocate(devmode_buffer_size(size));
  if (!buffer)
    return std::unexpected(fmt::format("Failed to query DEVMODE size for printer: {} ({})",
                                       printer_name, buffer.error()));
  // dmSize is set before the driver fills the buffer, so the driver sees a standard-sized
  // structure followed by its private bytes.
  buffer->get()->dmSize = static_cast<WORD>(kStandardDevmodeSize);

  VLM_INFO(kTarget,
           "    get_default_devmode: Calling DocumentPropertiesW to retrieve default settings");
  // DM_OUT_BUFFER makes the driver write its default settings into the buffer.
  const LONG result = DocumentPropertiesW(nullptr, printer->get(), wide_name.data(), buffer->get(),
                                          nullptr, DM_OUT_BUFFER);
  VLM_INFO(kTarget, "    get_default_devmode: DocumentPropertiesW returned: {}", result);
  printer->close();
  if (result < 0)
    return std::unexpected(fmt::format(
        "Failed to retrieve default DEVMODE for printer: {} (code: {})", printer_name, result));
  VLM_INFO(kTarget, "    get_default_devmode: ✓ Default DEVMODE retrieved successfully");
  return buffer;
}

DevmodeBuffer apply_print_settings(DevmodeBuffer buffer,
                                   const print_records::PrintSettings& settings) {
  DEVMODEW* dm = buffer.get();

  // An orientation that is empty or only white space leaves the driver's default and dmFields
  // unchanged. Any other value that is not "landscape", such as "portrait" or "sideways", selects
  // portrait.
  if (!util::trim_white_space(settings.orientation).empty()) {
    dm->dmOrientation =
        lower_equals(settings.orientation, "landscape") ? DMORIENT_LANDSCAPE : DMORIENT_PORTRAIT;
    dm->dmFields |= DM_ORIENTATION;
  }

  if (!util::trim_white_space(settings.quality).empty()) {
    // A value that matches none of the words, "medium" included, falls back to DMRES_MEDIUM.
    short quality = DMRES_MEDIUM;
    if (lower_equals(settings.quality, "draft")) {
      quality = DMRES_DRAFT;
    } else if (lower_equals(settings.quality, "low")) {
      quality = DMRES_LOW;
    } else if (lower_equals(settings.quality, "high")) {
      quality = DMRES_HIGH;
    }
    dm->dmPrintQuality = quality;
    dm->dmFields |= DM_PRINTQUALITY;
  }

  // The ID is written as given and dmPaperWidth and dmPaperLength are left unchanged. Without an
  // ID, dmPaperSize keeps the driver's default and its flag is not added.
  if (settings.paper_id) {
    const std::int16_t id = *settings.paper_id;
    VLM_INFO(kTarget, "    Setting paper size using driver paper ID: {} (from driver)", id);
    VLM_INFO(kTarget, "    🔍 DEBUG: Using paper_id={} - this should match what the browser uses!",
             id);
    dm->dmPaperSize = id;
    dm->dmFields |= DM_PAPERSIZE;
    VLM_INFO(kTarget,
             "    ✓ Paper size configured using driver paper ID (NOT setting "
             "dmPaperWidth/dmPaperLength)");
  } else {
    VLM_WARN(
        kTarget,
        "    ⚠️ No paper_id provided in settings! This should not happen in normal UI flow.");
    VLM_WARN(kTarget,
             "    Paper size will not be configured. Check that get_printer_media_sizes() is "
             "working correctly.");
  }
  return buffer;
}

std::expected<void, std::string> validate_devmode(std::string_view printer_name,
                                                  DevmodeBuffer& buffer) {
  auto wide_name = platform::to_wide(printer_name);
  auto printer = printers::PrinterHandle::open(printer_name);
  if (!printer)
    return std::unexpected(fmt::format("Failed to open printer for validation: {}", printer_name));

  VLM_INFO(kTarget, "      BEFORE validation:");
  log_paper_fields(*buffer.get());
  // The same buffer is passed as input and output, so the driver reads the fields flagged in
  // dmFields, merges them with its own settings and writes the result back over them. The paper
  // fields are logged before and after, to show what the driver changed.
  const LONG result = DocumentPropertiesW(nullptr, printer->get(), wide_name.data(), buffer.get(),
                                          buffer.get(), DM_IN_BUFFER | DM_OUT_BUFFER);
  VLM_INFO(kTarget, "      AFTER validation:");
  log_paper_fields(*buffer.get());
  printer->close();
  // Only a negative result counts as a failure.
  if (result < 0)
    return std::unexpected(fmt::format("Failed to validate DEVMODE for printer: {}", printer_name));
  return {};
}

}  // namespace vlm_print_server::windows_print::devmode_config
