#pragma once

// A direct libpng reader for the stand-in imaging component's most common input. It yields
// exactly the rows gdk-pixbuf's PNG loader gives (8-bit RGB or RGBA, straight alpha, rows padded
// to 4 bytes) without the loader's zero-fill and with zlib's adler32 skipped (chunk CRCs are
// still checked). Anything it cannot read is left to gdk-pixbuf, which then decides the answer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vlm_stand_in {

struct PngPixels {
  int width = 0;
  int height = 0;
  int channels = 0;  // 3 (RGB) or 4 (RGBA)
  std::size_t stride = 0;
  std::unique_ptr<std::uint8_t[]> pixels;
};

// nullopt when the file is not a PNG or is anything this reader does not handle the same way.
std::optional<PngPixels> read_png(const std::string& path);

}  // namespace vlm_stand_in
