#pragma once

// A direct libpng reader for the stand-in imaging component's PNG files. It yields exactly the
// rows gdk-pixbuf's PNG loader gives (8-bit RGB or RGBA, straight alpha, rows padded to 4 bytes)
// without the loader's zero-fill and with zlib's adler32 skipped (chunk CRCs are still checked).
// Ancillary chunks other than tRNS (text, colour profiles, ...) are stepped over, never inflated:
// nothing of them reaches the print.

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

// nullopt when the file is not a PNG or its data is broken. The descriptor's forms read the
// file from its start, whatever the descriptor's offset (pread), and leave the offset as it is.
std::optional<PngPixels> read_png(const std::string& path);
std::optional<PngPixels> read_png(int fd);

struct PngSize {
  int width = 0;
  int height = 0;
};

// The size of a PNG that this reader handles, from its header alone (the rows are not read).
std::optional<PngSize> read_png_size(const std::string& path);
std::optional<PngSize> read_png_size(int fd);

// Decodes such a PNG straight into 32-bit BGRA rows, `stride` bytes apart from `buffer` on, in
// the pixel values read_png gives (straight alpha, 255 where the image has none): one pass, no
// buffer of its own. False when the file is not that PNG of that size or its data is broken
// (what was written is then unspecified).
bool read_png_bgra(const std::string& path, std::uint8_t* buffer, std::size_t stride, int width,
                   int height);
bool read_png_bgra(int fd, std::uint8_t* buffer, std::size_t stride, int width, int height);

// Text chunks (tEXt, zTXt, iTXt) that reads of this reader decoded, over all threads.
long png_text_chunks_decoded();

}  // namespace vlm_stand_in
