// The one-page GDI print job.

#include "windows_print/gdi_renderer.h"

#include <utility>

#include "log/logging.h"

namespace vlm_print_server::windows_print::gdi_renderer {
namespace {

constexpr const char* kTarget = "vlm_print_server::windows_print::gdi_renderer";

// CreateDCW reports failure with NULL. The comparison with INVALID_HANDLE_VALUE rejects that value
// as well.
bool valid_dc(HDC hdc) {
  return hdc != nullptr && hdc != reinterpret_cast<HDC>(INVALID_HANDLE_VALUE);
}

}  // namespace

std::expected<PrinterDC, std::string> PrinterDC::create(
    std::string_view printer_name, const devmode_config::DevmodeBuffer& devmode) {
  HDC hdc = nullptr;
  {
    VLM_INFO(kTarget, "  PrinterDC::new - Converting printer name to wide string");
    // The wide name lives in this inner scope because it is needed only for the CreateDCW call.
    const platform::WideString wide_name = platform::to_wide(printer_name);
    VLM_INFO(kTarget, "  PrinterDC::new - Calling CreateDCW with DEVMODE");
    // The job's DEVMODE is passed as initialisation data, so the context takes its paper,
    // orientation and quality.
    hdc = CreateDCW(nullptr, wide_name.c_str(), nullptr, devmode.get());
    VLM_INFO(kTarget, "  PrinterDC::new - CreateDCW returned, checking validity");
  }
  if (!valid_dc(hdc)) return std::unexpected(std::string("Failed to create printer DC"));
  VLM_INFO(kTarget, "  PrinterDC::new - ✓ Printer DC created successfully");
  return PrinterDC(hdc);
}

// The source is left null, so only one of the two objects ever deletes the context.
PrinterDC::PrinterDC(PrinterDC&& other) noexcept : hdc_(std::exchange(other.hdc_, nullptr)) {}

// The check for self-move keeps an object from deleting the context it is about to keep. Any
// context already held is deleted before the other one's is taken.
PrinterDC& PrinterDC::operator=(PrinterDC&& other) noexcept {
  if (this != &other) {
    if (hdc_ != nullptr) release_printer_dc(hdc_);
    hdc_ = std::exchange(other.hdc_, nullptr);
  }
  return *this;
}

PrinterDC::~PrinterDC() {
  if (hdc_ != nullptr) release_printer_dc(hdc_);
}

PrintJobGuard::~PrintJobGuard() {
  // A finished job has already passed EndDoc. Any other job has been started and must be aborted,
  // so no partial document stays queued.
  if (finished_) return;
  AbortDoc(hdc_);  // nothing more can be done when it fails
  VLM_WARN(kTarget, "Print job aborted due to error");
}

std::expected<void, std::string> start_document(HDC hdc) {
  // Being static, the name is converted once and its pointer stays valid for the StartDocW call.
  static const platform::WideString document_name = platform::to_wide("Print Job");
  DOCINFOW info{};
  info.cbSize = static_cast<int>(sizeof(DOCINFOW));
  info.lpszDocName = document_name.c_str();
  info.lpszOutput = nullptr;
  info.lpszDatatype = nullptr;
  info.fwType = 0;
  const int result = StartDocW(hdc, &info);
  // StartDocW returns a positive job identifier on success, and zero or less on failure.
  if (result <= 0) return std::unexpected(fmt::format("StartDoc failed with code {}", result));
  return {};
}

void release_printer_dc(HDC hdc) {
  if (DeleteDC(hdc) == 0) VLM_ERROR(kTarget, "Failed to delete printer device context");
}

std::expected<void, std::string> print_image_file(
    std::string_view printer_name, std::string_view file_path,
    const std::optional<print_records::PrintSettings>& settings) {
  // A file the header reader cannot take is refused by the job itself, with the job's own text.
  const auto bytes = image_gate_bytes(file_path);
  // The gate may make this thread wait. The pass is held until the job below returns. When the
  // header cannot be read, the gate is entered for 0 bytes.
  const PixelMemoryGate::Pass pass = pixel_memory_gate().enter(bytes.value_or(0));
  return print_image_file(printer_name, file_path, settings, pass);
}

std::expected<void, std::string> print_image_file(
    std::string_view printer_name, std::string_view file_path,
    const std::optional<print_records::PrintSettings>& settings,
    const PixelMemoryGate::Pass& pass) {
  // Declared in the reverse of the order in which they are given up on leaving:
  // the guard, the device context, the DEVMODE, the image.
  VLM_INFO(kTarget, "Loading image with WIC: {}", file_path);
  // The image is loaded before any printer is opened, so an unreadable or oversized file fails
  // without a driver call.
  auto image = load_image_wic(file_path);
  if (!image) return std::unexpected(image.error());
  VLM_INFO(kTarget, "Image loaded: {}x{}", image->width(), image->height());

  VLM_INFO(kTarget, "Configuring printer settings");
  VLM_INFO(kTarget, "  Step 1: Getting default DEVMODE from printer");
  auto devmode = devmode_config::get_default_devmode(printer_name);
  if (!devmode) return std::unexpected(devmode.error());
  VLM_INFO(kTarget, "  Step 1: ✓ Default DEVMODE retrieved");

  // Without settings, the driver's default DEVMODE is used as returned, without validation, and
  // the scale mode falls back to Fit further on.
  if (settings) {
    VLM_INFO(kTarget, "  Step 2: Applying custom settings to DEVMODE");
    *devmode = devmode_config::apply_print_settings(std::move(*devmode), *settings);
    VLM_INFO(kTarget, "  Step 2: ✓ Custom settings applied");
    if (auto valid = devmode_config::validate_devmode(printer_name, *devmode); !valid)
      return std::unexpected(valid.error());
    VLM_INFO(kTarget, "  Step 3: ✓ DEVMODE validated");
  }

  VLM_INFO(kTarget, "Creating printer device context");
  const DEVMODEW* dm = devmode->get();
  VLM_INFO(kTarget, "  DEVMODE values being passed to CreateDCW:");
  VLM_INFO(kTarget, "    dmPaperSize: {}", dm->dmPaperSize);
  VLM_INFO(kTarget, "    dmPaperWidth: {} tenths-mm ({} mm)", dm->dmPaperWidth,
           static_cast<float>(dm->dmPaperWidth) / 10.0f);
  VLM_INFO(kTarget, "    dmPaperLength: {} tenths-mm ({} mm)", dm->dmPaperLength,
           static_cast<float>(dm->dmPaperLength) / 10.0f);
  VLM_INFO(kTarget, "    dmFields: 0x{:08X}", static_cast<std::uint32_t>(dm->dmFields));

  auto dc = PrinterDC::create(printer_name, *devmode);
  if (!dc) return std::unexpected(dc.error());

  VLM_INFO(kTarget, "Starting print job");
  // The guard is made only after StartDoc succeeds, so a failed start never calls AbortDoc.
  // Because the guard is declared after dc, it is destroyed first on every early return, so
  // AbortDoc runs before the context is deleted.
  if (auto started = start_document(dc->get()); !started) return std::unexpected(started.error());
  PrintJobGuard guard(dc->get());

  VLM_INFO(kTarget, "Starting page");
  if (const int result = StartPage(dc->get()); result <= 0)
    return std::unexpected(fmt::format("StartPage failed with code {}", result));

  VLM_INFO(kTarget, "Rendering image to printer");
  const print_records::ScaleMode mode = settings ? settings->scale : print_records::ScaleMode::Fit;
  // The pass is handed on so that the pixel buffer is made within the share this job took at the
  // gate.
  if (auto drawn = render_image(dc->get(), *image, mode, *devmode, pass); !drawn)
    return std::unexpected(drawn.error());

  VLM_INFO(kTarget, "Ending page");
  if (const int result = EndPage(dc->get()); result <= 0)
    return std::unexpected(fmt::format("EndPage failed with code {}", result));

  VLM_INFO(kTarget, "Ending document");
  if (const int result = EndDoc(dc->get()); result <= 0)
    return std::unexpected(fmt::format("EndDoc failed with code {}", result));

  // The job is marked finished only after EndDoc succeeds. A failure at StartPage, render_image,
  // EndPage or EndDoc returns early, and the guard then aborts the document.
  guard.mark_finished();
  VLM_INFO(kTarget, "Print job completed successfully");
  return {};
}

}  // namespace vlm_print_server::windows_print::gdi_renderer
