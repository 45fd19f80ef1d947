#include "platform/stand_in/png_read.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <limits>
#include <vector>

namespace vlm_stand_in {
namespace {

struct File {
  FILE* f = nullptr;
  explicit File(const std::string& path) : f(std::fopen(path.c_str(), "rbe")) {}
  ~File() {
    if (f != nullptr) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Reader() {
    // Silent: a file this reader refuses goes to gdk-pixbuf, which reports on it.
    png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~Reader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

// The row setup and transformations are those of gdk-pixbuf's PNG loader, so the rows match.
bool read_into(Reader& r, FILE* file, PngPixels& out, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_init_io(r.png, file);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(r.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_read_info(r.png, r.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(r.png, r.info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  if (width == 0 || height == 0 || width > 65535 || height > 65535) return false;
  if (color == PNG_COLOR_TYPE_PALETTE && depth <= 8) png_set_expand(r.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand(r.png);
  if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_expand(r.png);
  if (depth == 16) png_set_strip_16(r.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(r.png);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  const int channels = png_get_channels(r.png, r.info);
  const int out_color = png_get_color_type(r.png, r.info);
  if (png_get_bit_depth(r.png, r.info) != 8) return false;
  if (!(channels == 3 && out_color == PNG_COLOR_TYPE_RGB) &&
      !(channels == 4 && out_color == PNG_COLOR_TYPE_RGB_ALPHA))
    return false;
  const std::size_t stride = (static_cast<std::size_t>(width) * channels + 3) & ~std::size_t{3};
  if (png_get_rowbytes(r.png, r.info) > stride) return false;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.channels = channels;
  out.stride = stride;
  // Not zeroed: every row is written by the decoder.
  out.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(stride * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.pixels.get() + stride * y;
  png_read_image(r.png, rows.data());
  png_read_end(r.png, nullptr);
  return true;
}

}  // namespace

std::optional<PngPixels> read_png(const std::string& path) {
  File file(path);
  if (file.f == nullptr) return std::nullopt;
  png_byte signature[8];
  if (std::fread(signature, 1, sizeof signature, file.f) != sizeof signature ||
      png_sig_cmp(signature, 0, sizeof signature) != 0)
    return std::nullopt;
  std::rewind(file.f);
  Reader reader;
  if (reader.png == nullptr || reader.info == nullptr) return std::nullopt;
  PngPixels out;
  std::vector<png_bytep> rows;
  if (!read_into(reader, file.f, out, rows)) return std::nullopt;
  return out;
}

}  // namespace vlm_stand_in
