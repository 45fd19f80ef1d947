// Placing and drawing the image on the page. Built with -ffp-contract=off: the flattening and
// the placement must give exactly the results of their float formulas, with no fused multiply-add.

#include <array>
#include <cmath>
#include <limits>

#include "log/logging.h"
#include "windows_print/gdi_renderer.h"

namespace vlm_print_server::windows_print::gdi_renderer {
namespace {

constexpr const char* kTarget = "vlm_print_server::windows_print::gdi_renderer";

// One channel of a straight-alpha pixel composited onto white, in 32-bit floats and in this
// order: c * a + (1 - a) * 255, clamped and truncated.
std::uint8_t flatten_channel(std::uint8_t channel, std::uint8_t alpha) {
  const float a = static_cast<float>(alpha) / 255.0f;
  const float c = static_cast<float>(channel);
  const float product = c * a;
  const float white = (1.0f - a) * 255.0f;
  float v = product + white;
  if (v < 0.0f) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return static_cast<std::uint8_t>(v);
}

// Every (channel, alpha) result of the formula, so a pixel costs three look-ups.
const std::array<std::uint8_t, 256 * 256>& flatten_table() {
  static const auto table = [] {
    std::array<std::uint8_t, 256 * 256> t{};
    for (int alpha = 0; alpha < 256; ++alpha)
      for (int channel = 0; channel < 256; ++channel)
        t[static_cast<std::size_t>(alpha) * 256 + static_cast<std::size_t>(channel)] =
            flatten_channel(static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(alpha));
    return t;
  }();
  return table;
}

// 32-bit addition that wraps, as the centring's subtraction does.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// One digit after the point; a NaN reads "NaN" and infinities "inf" / "-inf".
std::string one_decimal(float value) {
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.1f}", value);
}

}  // namespace

std::int32_t saturating_to_int(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

void flatten_onto_white(std::uint8_t* bgra, std::size_t pixel_count) {
  const auto& table = flatten_table();
  for (std::size_t i = 0; i < pixel_count; ++i, bgra += 4) {
    const std::uint8_t alpha = bgra[3];
    if (alpha == 255) continue;  // c * 1 + 0 * 255 is c: an opaque pixel keeps its colour
    const std::uint8_t* row = table.data() + static_cast<std::size_t>(alpha) * 256;
    bgra[0] = row[bgra[0]];
    bgra[1] = row[bgra[1]];
    bgra[2] = row[bgra[2]];
    bgra[3] = 255;
  }
}

Placement place_image(print_records::ScaleMode mode, std::int32_t pw, std::int32_t ph,
                      std::uint32_t iw, std::uint32_t ih) {
  // Centring: 32-bit wrapping subtraction, division truncating toward zero.
  auto centre = [](std::int32_t page, std::int32_t drawn) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(page) -
                                     static_cast<std::uint32_t>(drawn)) /
           2;
  };
  Placement p;
  switch (mode) {
    case print_records::ScaleMode::Stretch:
      p = {0, 0, pw, ph};
      break;
    case print_records::ScaleMode::None:
      p.width = static_cast<std::int32_t>(iw);
      p.height = static_cast<std::int32_t>(ih);
      p.x = centre(pw, p.width);
      p.y = centre(ph, p.height);
      break;
    case print_records::ScaleMode::Fit:
    default: {
      const float sx = static_cast<float>(pw) / static_cast<float>(iw);
      const float sy = static_cast<float>(ph) / static_cast<float>(ih);
      const float s = std::isnan(sx) ? sy : std::isnan(sy) ? sx : (sy < sx ? sy : sx);
      p.width = saturating_to_int(static_cast<float>(iw) * s);
      p.height = saturating_to_int(static_cast<float>(ih) * s);
      p.x = centre(pw, p.width);
      p.y = centre(ph, p.height);
      break;
    }
  }
  return p;
}

std::expected<void, std::string> render_image(HDC hdc, const WicImage& image,
                                              print_records::ScaleMode mode,
                                              const devmode_config::DevmodeBuffer& devmode,
                                              const PixelMemoryGate::Pass& pass) {
  auto pixels = copy_bgra_pixels(image, pass);
  if (!pixels) return std::unexpected(pixels.error());

  const std::uint32_t iw = image.width();
  const std::uint32_t ih = image.height();
  flatten_onto_white(pixels->data(), static_cast<std::size_t>(iw) * ih);

  SetStretchBltMode(hdc, HALFTONE);

  const std::int32_t horzres = GetDeviceCaps(hdc, HORZRES);
  const std::int32_t vertres = GetDeviceCaps(hdc, VERTRES);
  const std::int32_t dpi_x = GetDeviceCaps(hdc, LOGPIXELSX);
  const std::int32_t dpi_y = GetDeviceCaps(hdc, LOGPIXELSY);
  const std::int32_t physical_width = GetDeviceCaps(hdc, PHYSICALWIDTH);
  const std::int32_t physical_height = GetDeviceCaps(hdc, PHYSICALHEIGHT);

  VLM_INFO(kTarget, "  Page dimensions from GetDeviceCaps:");
  VLM_INFO(kTarget, "    Printable area (HORZRES x VERTRES): {} x {} pixels", horzres, vertres);
  VLM_INFO(kTarget, "    Physical page (PHYSICALWIDTH x PHYSICALHEIGHT): {} x {} pixels",
           physical_width, physical_height);
  VLM_INFO(kTarget, "    DPI (LOGPIXELSX x LOGPIXELSY): {} x {}", dpi_x, dpi_y);
  const float width_mm = static_cast<float>(physical_width) / static_cast<float>(dpi_x) * 25.4f;
  const float height_mm = static_cast<float>(physical_height) / static_cast<float>(dpi_y) * 25.4f;
  VLM_INFO(kTarget, "    Calculated page size: {} x {} mm", one_decimal(width_mm),
           one_decimal(height_mm));

  std::int32_t pw = horzres;
  std::int32_t ph = vertres;
  // Where the page starts in device units, which count from the printable area's corner.
  std::int32_t page_x = 0;
  std::int32_t page_y = 0;
  const DEVMODEW* dm = devmode.get();
  if (dm->dmPaperSize == DMPAPER_USER) {
    // The page is the whole paper as the device has it: turned in landscape, so that its width
    // runs along LOGPIXELSX, and starting at the paper's corner, outside the printable area by
    // the device's physical offsets. Placed so, a fitted badge is centred on the label.
    const bool landscape = dm->dmOrientation == DMORIENT_LANDSCAPE;
    const short across = landscape ? dm->dmPaperLength : dm->dmPaperWidth;
    const short down = landscape ? dm->dmPaperWidth : dm->dmPaperLength;
    const float wmm = static_cast<float>(across) / 10.0f;
    const float lmm = static_cast<float>(down) / 10.0f;
    pw = saturating_to_int(static_cast<float>(dpi_x) * (wmm / 25.4f));
    ph = saturating_to_int(static_cast<float>(dpi_y) * (lmm / 25.4f));
    page_x = -GetDeviceCaps(hdc, PHYSICALOFFSETX);
    page_y = -GetDeviceCaps(hdc, PHYSICALOFFSETY);
    VLM_INFO(kTarget, "  Using custom paper size from DEVMODE:");
    VLM_INFO(kTarget, "    Paper size: {} x {} mm", one_decimal(wmm), one_decimal(lmm));
    VLM_INFO(kTarget, "    Page dimensions: {} x {} pixels (at {}x{} DPI)", pw, ph, dpi_x, dpi_y);
  }
  if (pw < 1 || ph < 1)
    return std::unexpected(
        fmt::format("Invalid page dimensions from GetDeviceCaps: {}x{}", pw, ph));

  VLM_INFO(kTarget, "  Calculating image placement:");
  VLM_INFO(kTarget, "    Image size: {} x {} pixels", iw, ih);
  VLM_INFO(kTarget, "    Page size: {} x {} pixels", pw, ph);
  VLM_INFO(kTarget, "    Scale mode: {}", print_records::scale_mode_name(mode));

  Placement p = place_image(mode, pw, ph, iw, ih);
  p.x = wrapping_add(p.x, page_x);
  p.y = wrapping_add(p.y, page_y);
  VLM_INFO(kTarget, "  Image will be rendered at:");
  VLM_INFO(kTarget, "    Position: ({}, {})", p.x, p.y);
  VLM_INFO(kTarget, "    Size: {} x {} pixels", p.width, p.height);

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(iw);
  info.bmiHeader.biHeight = -static_cast<LONG>(ih);  // rows run top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  const int lines =
      StretchDIBits(hdc, p.x, p.y, p.width, p.height, 0, 0, static_cast<int>(iw),
                    static_cast<int>(ih), pixels->data(), &info, DIB_RGB_COLORS, SRCCOPY);
  if (lines == 0) return std::unexpected(std::string("StretchDIBits failed"));
  return {};
}

}  // namespace vlm_print_server::windows_print::gdi_renderer
