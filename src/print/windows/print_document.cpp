/*
 * Checks a print request in a fixed order: the file exists, its name has a supported image
 * extension, and the printer is installed. It then logs what will be printed and hands the job to
 * the GDI renderer. Each refusal is logged at error level and returned as the same text. Both
 * public overloads forward to print_with, which calls the renderer with the caller's pixel-gate
 * pass or without one.
 */
#include "print/windows/print_document.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "log/logging.h"
#include "platform/wide_text.h"
#include "print/windows/windows_path.h"
#include "printers/enumeration.h"
#include "util/lowercase.h"
#include "windows_print/gdi_renderer.h"

namespace vlm_print_server::print::windows {
namespace {

constexpr const char* kTarget = "vlm_print_server::print::windows";
// Compared against the lowercased extension, so "PHOTO.JPG" is accepted.
constexpr std::array<std::string_view, 5> kSupported = {"png", "jpg", "jpeg", "bmp", "gif"};

std::unexpected<std::string> refuse(std::string message) {
  VLM_ERROR(kTarget, "✗ {}", message);
  return std::unexpected(std::move(message));
}

// A file or a directory whose metadata the file system gives; anything else counts as missing.
bool exists(std::string_view path) {
  // The system would stop reading at a zero byte and look at another path.
  if (path.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
#ifdef _WIN32
  // On Windows the UTF-8 text is widened, so that non-ASCII names resolve.
  const std::filesystem::path native(platform::to_wide(path));
#else
  const std::filesystem::path native{std::string(path)};
#endif
  // The error_code overload does not throw; any failure to read the metadata counts as missing.
  const auto status = std::filesystem::status(native, ec);
  return !ec && std::filesystem::exists(status);
}

// Declared ahead of the public overloads so that they can forward to it.
std::expected<void, std::string> print_with(
    std::string_view printer_id, std::string_view file_path,
    const std::optional<print::PrintSettings>& settings,
    const windows_print::gdi_renderer::PixelMemoryGate::Pass* pass);

}  // namespace

std::expected<void, std::string> print_document(
    std::string_view printer_id, std::string_view file_path,
    const std::optional<print::PrintSettings>& settings,
    const windows_print::gdi_renderer::PixelMemoryGate::Pass& pass) {
  return print_with(printer_id, file_path, settings, &pass);
}

std::expected<void, std::string> print_document(
    std::string_view printer_id, std::string_view file_path,
    const std::optional<print::PrintSettings>& settings) {
  // A null pass selects the renderer overload that takes no pass.
  return print_with(printer_id, file_path, settings, nullptr);
}

namespace {

std::expected<void, std::string> print_with(
    std::string_view printer_id, std::string_view file_path,
    const std::optional<print::PrintSettings>& settings,
    const windows_print::gdi_renderer::PixelMemoryGate::Pass* pass) {
  if (!exists(file_path)) return refuse(fmt::format("Document file not found: {}", file_path));

  const auto name = windows_file_name(file_path);
  const auto extension = name ? windows_extension(*name) : std::nullopt;
  // A path ending in "..", or a name whose only dot is its first byte, gives no extension.
  // "photo." gives an empty extension, which then fails the list check as "Unsupported file type:
  // .".
  if (!extension) return refuse("File has no extension (supported: PNG, JPG, JPEG, BMP, GIF)");
  const std::string lowered = util::to_lowercase(*extension);
  if (std::find(kSupported.begin(), kSupported.end(), lowered) == kSupported.end())
    return refuse(
        fmt::format("Unsupported file type: .{} (supported: PNG, JPG, JPEG, BMP, GIF)", lowered));

  const auto printer = printers::find_printer(printer_id);
  if (!printer) return refuse(fmt::format("Printer '{}' not found", printer_id));

  // Only the settings that are present are logged; paper_id is not logged.
  if (settings) {
    VLM_INFO(kTarget, "✓ Printing to '{}' (Windows GDI)", printer->name);
    VLM_INFO(kTarget, "  Orientation: {}", settings->orientation);
    VLM_INFO(kTarget, "  Quality: {}", settings->quality);
    VLM_INFO(kTarget, "  Scale: {}", print::scale_mode_name(settings->scale));
    if (settings->media_size) VLM_INFO(kTarget, "  Media size: {}", *settings->media_size);
  } else {
    VLM_INFO(kTarget, "✓ Printing to '{}' (Windows GDI, default settings)", printer->name);
  }
  VLM_INFO(kTarget, "  File: {}", file_path);

  // The renderer gets the found record's name, not printer_id as given.
  if (auto printed =
          pass ? windows_print::gdi_renderer::print_image_file(printer->name, file_path, settings,
                                                               *pass)
               : windows_print::gdi_renderer::print_image_file(printer->name, file_path, settings);
      !printed)
    return std::unexpected(std::move(printed.error()));

  VLM_INFO(kTarget, "✓ Print job sent to {}", printer->name);
  return {};
}

}  // namespace

}  // namespace vlm_print_server::print::windows
