#include "platform/stand_in/png_read.h"

#include <png.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <limits>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace vlm_stand_in {
namespace {

std::atomic<long> text_decoded{0};

// The file read from its start through pread: the descriptor may be shared by several reads.
struct Source {
  int fd = -1;
  off_t offset = 0;
};

void read_from(png_structp png, png_bytep data, size_t length) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  while (length > 0) {
    const ssize_t n = ::pread(source->fd, data, length, source->offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) png_error(png, "Read Error");
    source->offset += n;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Reader() {
    // Silent: a file this reader refuses is answered for by the caller.
    png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    if (png == nullptr) return;
    info = png_create_info_struct(png);
    // Every ancillary chunk but tRNS is stepped over (its CRC still read), before and after the
    // image data: a text chunk that inflates to megabytes costs only its own bytes.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // The print layer bounds the pixels from the header before any are decoded; libpng's own
    // limit of a million pixels a side would refuse a long strip that is within that bound.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  }
  ~Reader() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

void count_text(Reader& r) { text_decoded += png_get_text(r.png, r.info, nullptr, nullptr); }

// The row setup and transformations are those of gdk-pixbuf's PNG loader, so the rows match.
// With `bgra` the rows come as 32-bit BGRA instead (255 where the image has no alpha). Fills in
// the size and layout; false for anything this reader does not handle.
bool set_up(Reader& r, Source& file, bool bgra, PngPixels& out) {
  png_set_read_fn(r.png, &file, read_from);
#ifdef PNG_IGNORE_ADLER32
  png_set_option(r.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
  png_read_info(r.png, r.info);
  png_uint_32 width = 0, height = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(r.png, r.info, &width, &height, &depth, &color, &interlace, nullptr, nullptr);
  if (width == 0 || height == 0 || width > std::numeric_limits<int>::max() ||
      height > std::numeric_limits<int>::max())
    return false;
  if (color == PNG_COLOR_TYPE_PALETTE && depth <= 8) png_set_expand(r.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand(r.png);
  const bool trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
  if (trns) png_set_expand(r.png);
  if (depth == 16) png_set_strip_16(r.png);
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(r.png);
  const bool has_alpha = trns || (color & PNG_COLOR_MASK_ALPHA) != 0;
  if (bgra) {
    png_set_bgr(r.png);
    if (!has_alpha) png_set_filler(r.png, 0xFF, PNG_FILLER_AFTER);
  }
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  const int channels = png_get_channels(r.png, r.info);
  const int out_color = png_get_color_type(r.png, r.info);
  if (png_get_bit_depth(r.png, r.info) != 8) return false;
  if (bgra) {
    if (channels != 4 || (out_color & PNG_COLOR_MASK_COLOR) == 0) return false;
  } else if (!(channels == 3 && out_color == PNG_COLOR_TYPE_RGB) &&
             !(channels == 4 && out_color == PNG_COLOR_TYPE_RGB_ALPHA)) {
    return false;
  }
  const std::size_t stride = (static_cast<std::size_t>(width) * channels + 3) & ~std::size_t{3};
  if (png_get_rowbytes(r.png, r.info) > stride) return false;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.channels = channels;
  out.stride = stride;
  return true;
}

bool read_into(Reader& r, Source& file, PngPixels& out, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  if (!set_up(r, file, false, out)) return false;
  const auto height = static_cast<std::size_t>(out.height);
  // Not zeroed: every row is written by the decoder.
  out.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(out.stride * height);
  rows.resize(height);
  for (std::size_t y = 0; y < height; ++y) rows[y] = out.pixels.get() + out.stride * y;
  png_read_image(r.png, rows.data());
  png_read_end(r.png, r.info);
  count_text(r);
  return true;
}

bool header_into(Reader& r, Source& file, PngPixels& out) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  if (!set_up(r, file, true, out)) return false;
  count_text(r);
  return true;
}

bool bgra_into(Reader& r, Source& file, std::uint8_t* buffer, std::size_t stride, int width,
               int height, std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  PngPixels layout;
  if (!set_up(r, file, true, layout)) return false;
  if (layout.width != width || layout.height != height ||
      stride < static_cast<std::size_t>(width) * 4)
    return false;
  rows.resize(static_cast<std::size_t>(height));
  for (std::size_t y = 0; y < rows.size(); ++y) rows[y] = buffer + stride * y;
  png_read_image(r.png, rows.data());
  png_read_end(r.png, r.info);
  count_text(r);
  return true;
}

// Whether the file begins with the PNG signature.
bool is_png(int fd) {
  png_byte signature[8];
  return fd >= 0 && ::pread(fd, signature, sizeof signature, 0) == sizeof signature &&
         png_sig_cmp(signature, 0, sizeof signature) == 0;
}

// Runs `read` with a reader of its own on the file, when the file is a PNG.
template <class Read>
bool with_reader(int fd, Read read) {
  if (!is_png(fd)) return false;
  Reader reader;
  if (reader.png == nullptr || reader.info == nullptr) return false;
  Source source{fd, 0};
  return read(reader, source);
}

struct OpenedFile {
  int fd;
  explicit OpenedFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
};

}  // namespace

std::optional<PngPixels> read_png(int fd) {
  PngPixels out;
  std::vector<png_bytep> rows;
  if (!with_reader(fd, [&](Reader& r, Source& f) { return read_into(r, f, out, rows); }))
    return std::nullopt;
  return out;
}

std::optional<PngPixels> read_png(const std::string& path) { return read_png(OpenedFile(path).fd); }

std::optional<PngSize> read_png_size(int fd) {
  PngPixels layout;
  if (!with_reader(fd, [&](Reader& r, Source& f) { return header_into(r, f, layout); }))
    return std::nullopt;
  return PngSize{layout.width, layout.height};
}

std::optional<PngSize> read_png_size(const std::string& path) {
  return read_png_size(OpenedFile(path).fd);
}

bool read_png_bgra(int fd, std::uint8_t* buffer, std::size_t stride, int width, int height) {
  std::vector<png_bytep> rows;
  return with_reader(fd, [&](Reader& r, Source& f) {
    return bgra_into(r, f, buffer, stride, width, height, rows);
  });
}

bool read_png_bgra(const std::string& path, std::uint8_t* buffer, std::size_t stride, int width,
                   int height) {
  return read_png_bgra(OpenedFile(path).fd, buffer, stride, width, height);
}

long png_text_chunks_decoded() { return text_decoded.load(); }

}  // namespace vlm_stand_in
