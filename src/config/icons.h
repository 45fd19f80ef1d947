#pragma once
// The program's icons, made by scripts/gen/icons.py (src/config/icons/) and embedded when it is
// built.

#include <cstdint>
#include <span>

namespace vlm_print_server::config {

// The application icon as a PNG file: 128 by 128 pixels, 8-bit RGBA. The set-up hook decodes it
// for the tray icon and the About boxes.
extern const std::span<const std::uint8_t> APP_ICON_PNG;

struct IconPixels {
  // Rows from the top, 4 bytes a pixel: R, G, B, A.
  std::span<const std::uint8_t> rgba{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The icon of a window that has none of its own: 256 by 256 pixels (262,144 bytes), the pixels of
// the 256-pixel image of the Windows icon group.
extern const IconPixels DEFAULT_WINDOW_ICON;

}  // namespace vlm_print_server::config
