// The header of an image file, read from its bytes: nothing is inflated or decoded, and a PNG's
// ancillary chunks are stepped over by their lengths.

#include "windows_print/image_header.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <istream>
#include <optional>
#include <sstream>

#ifdef _WIN32
#include "platform/wide_text.h"
#endif

namespace vlm_print_server::windows_print::image_header {
namespace {

// Buffered reading of a stream, one byte or a skip at a time.
class ByteReader {
 public:
  explicit ByteReader(std::istream& in) : in_(in) {}

  // The next byte, or -1 at the end of the stream.
  int get() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<std::uint8_t>(buffer_[pos_++]);
  }

  bool read(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const int b = get();
      if (b < 0) return false;
      out[i] = static_cast<std::uint8_t>(b);
    }
    return true;
  }

  std::optional<std::uint32_t> be16() {
    std::uint8_t b[2];
    if (!read(b, 2)) return std::nullopt;
    return static_cast<std::uint32_t>(b[0] << 8 | b[1]);
  }
  std::optional<std::uint32_t> be32() {
    std::uint8_t b[4];
    if (!read(b, 4)) return std::nullopt;
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  }

  // Steps over n bytes without reading them where the stream can seek.
  void skip(std::uint64_t n) {
    const std::uint64_t buffered = len_ - pos_;
    if (n <= buffered) {
      pos_ += static_cast<std::size_t>(n);
      return;
    }
    n -= buffered;
    pos_ = len_ = 0;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    if (!in_) in_.setstate(std::ios::eofbit);
  }

 private:
  bool fill() {
    if (!in_) return false;
    in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    len_ = static_cast<std::size_t>(in_.gcount());
    pos_ = 0;
    return len_ > 0;
  }

  std::istream& in_;
  std::array<char, 64 * 1024> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

// IHDR, then the chunks before the first IDAT, by their lengths: only tRNS matters here.
ImageHeader read_png(ByteReader& in) {
  ImageHeader header;
  const auto length = in.be32();
  const auto type = in.be32();
  std::uint8_t ihdr[13];
  if (length != 13u || type != 0x49484452u || !in.read(ihdr, sizeof ihdr)) return header;
  header.format = ImageFormat::Png;
  header.width = static_cast<std::uint32_t>(ihdr[0]) << 24 | ihdr[1] << 16 | ihdr[2] << 8 | ihdr[3];
  header.height =
      static_cast<std::uint32_t>(ihdr[4]) << 24 | ihdr[5] << 16 | ihdr[6] << 8 | ihdr[7];
  header.png_bit_depth = ihdr[8];
  header.png_colour_type = ihdr[9];
  header.png_interlaced = ihdr[12] != 0;
  in.skip(4);  // CRC
  for (;;) {
    const auto chunk_length = in.be32();
    const auto chunk_type = in.be32();
    if (!chunk_length || !chunk_type) break;
    if (*chunk_type == 0x49444154u || *chunk_type == 0x49454E44u) break;  // IDAT, IEND
    if (*chunk_type == 0x74524E53u) header.png_transparency = true;       // tRNS
    in.skip(static_cast<std::uint64_t>(*chunk_length) + 4);
  }
  return header;
}

bool is_frame_marker(int marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The markers in the order a decoder meets them: a segment's body is stepped over by its
// length; in the coded data after a scan's header every 0xFF followed by a byte other than 0x00
// (a stuffed byte), 0xFF (fill) or RST0-7 starts a marker, as it does for the decoder.
std::expected<ImageHeader, std::string> read_jpeg(ByteReader& in) {
  ImageHeader header;
  header.format = ImageFormat::Jpeg;
  bool have_frame = false;
  for (;;) {
    int b = in.get();
    if (b < 0) break;
    if (b != 0xFF) continue;
    do b = in.get();
    while (b == 0xFF);
    if (b < 0) break;
    if (b == 0x00 || (b >= 0xD0 && b <= 0xD7) || b == 0x01 || b == 0xD8) continue;
    if (b == 0xD9) break;  // EOI
    const auto length = in.be16();
    if (!length || *length < 2) break;
    std::uint64_t rest = *length - 2;
    if (is_frame_marker(b) && !have_frame) {
      std::uint8_t sof[6];
      if (rest < sizeof sof || !in.read(sof, sizeof sof)) break;
      rest -= sizeof sof;
      have_frame = true;
      header.progressive = b == 0xC2 || b == 0xC6 || b == 0xCA || b == 0xCE;
      header.height = static_cast<std::uint32_t>(sof[1] << 8 | sof[2]);
      header.width = static_cast<std::uint32_t>(sof[3] << 8 | sof[4]);
      for (int i = 0; i < sof[5] && rest >= 3; ++i, rest -= 3) {
        std::uint8_t component[3];
        if (!in.read(component, 3)) break;
        header.components.push_back(JpegComponent{static_cast<std::uint8_t>(component[1] >> 4),
                                                  static_cast<std::uint8_t>(component[1] & 0x0F)});
      }
    } else if (b == 0xDA) {
      ++header.scans;
    }
    in.skip(rest);
  }
  if (header.scans > MAX_JPEG_SCANS)
    return std::unexpected(fmt::format("Image has too many scans: {} JPEG scans, at most {}",
                                       header.scans, MAX_JPEG_SCANS));
  return header;
}

ImageHeader sized(ImageFormat format, std::uint32_t width, std::uint32_t height) {
  ImageHeader header;
  header.format = format;
  header.width = width;
  header.height = height;
  return header;
}

std::expected<ImageHeader, std::string> read_header(std::istream& stream) {
  ByteReader in(stream);
  std::uint8_t start[2];
  if (!in.read(start, 2)) return ImageHeader{};
  if (start[0] == 0xFF && start[1] == 0xD8) return read_jpeg(in);
  if (start[0] == 0x89 && start[1] == 'P') {
    std::uint8_t rest[6];
    if (!in.read(rest, 6) || std::string_view(reinterpret_cast<char*>(rest), 6) != "NG\r\n\x1a\n")
      return ImageHeader{};
    return read_png(in);
  }
  if (start[0] == 'G' && start[1] == 'I') {
    std::uint8_t rest[8];
    if (!in.read(rest, 8)) return ImageHeader{};
    const std::string_view magic(reinterpret_cast<char*>(rest), 4);
    if (magic != "F87a" && magic != "F89a") return ImageHeader{};
    return sized(ImageFormat::Gif, le16(rest + 4), le16(rest + 6));
  }
  if (start[0] == 'B' && start[1] == 'M') {
    std::uint8_t info[12 + 4 + 8];
    if (!in.read(info, sizeof info)) return ImageHeader{};
    const std::uint32_t info_size = le32(info + 12);
    if (info_size == 12)  // the old core header: 16-bit sizes
      return sized(ImageFormat::Bmp, le16(info + 16), le16(info + 18));
    const auto width = static_cast<std::int32_t>(le32(info + 16));
    const auto height = static_cast<std::int32_t>(le32(info + 20));  // negative: top-down rows
    const auto magnitude = [](std::int32_t v) {
      return static_cast<std::uint32_t>(v < 0 ? -static_cast<std::int64_t>(v) : v);
    };
    return sized(ImageFormat::Bmp, magnitude(width), magnitude(height));
  }
  return ImageHeader{};
}

std::uint64_t round_up(std::uint64_t value, std::uint64_t step) {
  return (value + step - 1) / step * step;
}

// A decoder's coefficients for the whole image (a progressive or multi-scan JPEG): a block of
// 64 coefficients, 2 bytes each, per 8 x 8 samples of each component, rows and columns of blocks
// rounded up to the component's sampling factors.
std::uint64_t jpeg_coefficient_bytes(const ImageHeader& header) {
  std::uint64_t max_h = 1, max_v = 1;
  for (const auto& c : header.components) {
    max_h = std::max<std::uint64_t>(max_h, c.h_sampling);
    max_v = std::max<std::uint64_t>(max_v, c.v_sampling);
  }
  std::uint64_t bytes = 0;
  for (const auto& c : header.components) {
    const std::uint64_t h = std::max<std::uint64_t>(c.h_sampling, 1);
    const std::uint64_t v = std::max<std::uint64_t>(c.v_sampling, 1);
    const std::uint64_t columns = (header.width * h + max_h * 8 - 1) / (max_h * 8);
    const std::uint64_t rows = (header.height * v + max_v * 8 - 1) / (max_v * 8);
    bytes += round_up(columns, h) * round_up(rows, v) * 64 * 2;
  }
  return bytes;
}

bool whole_image_coefficients(const ImageHeader& header) {
  return header.format == ImageFormat::Jpeg && (header.progressive || header.scans > 1);
}

// A PNG pixel in the file: samples of its colour type times the bit depth.
std::uint64_t png_bits_per_pixel(const ImageHeader& header) {
  static constexpr std::uint64_t kSamples[] = {1, 0, 3, 1, 2, 0, 4};
  const std::uint64_t samples =
      header.png_colour_type < std::size(kSamples) ? kSamples[header.png_colour_type] : 4;
  return std::max<std::uint64_t>(samples, 1) * std::max<std::uint64_t>(header.png_bit_depth, 8);
}

#ifndef _WIN32
// gdk-pixbuf's picture of width x height pixels of n channels, rows padded to 4 bytes.
std::uint64_t pixbuf_bytes(const ImageHeader& header, std::uint64_t channels) {
  return round_up(header.width * channels, 4) * header.height;
}
#endif

}  // namespace

std::expected<ImageHeader, std::string> read_image_header(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return ImageHeader{};
#ifdef _WIN32
  const std::filesystem::path native(platform::to_wide(path));
#else
  const std::filesystem::path native{std::string(path)};
#endif
  std::ifstream file(native, std::ios::binary);
  if (!file) return ImageHeader{};
  return read_header(file);
}

std::expected<ImageHeader, std::string> parse_image_header(std::string_view bytes) {
  std::istringstream stream{std::string(bytes)};
  return read_header(stream);
}

std::uint64_t decode_memory_bytes(const ImageHeader& header) {
  if (header.format == ImageFormat::Unknown) return 0;
  const std::uint64_t output = static_cast<std::uint64_t>(header.width) * 4 * header.height;
  std::uint64_t beside = 0;
#ifdef _WIN32
  // The system's decoders, as assumed here: JPEG streams rows from its coefficients, and a
  // progressive or multi-scan one keeps them for the whole image, as libjpeg does; PNG keeps the
  // picture in the file's own pixel format while the converter reads it; GIF its frame, one
  // byte a pixel; BMP reads its rows from the file.
  switch (header.format) {
    case ImageFormat::Jpeg:
      if (whole_image_coefficients(header)) beside = jpeg_coefficient_bytes(header);
      break;
    case ImageFormat::Png:
      beside = (header.width * png_bits_per_pixel(header) + 7) / 8 * header.height;
      break;
    case ImageFormat::Gif:
      beside = static_cast<std::uint64_t>(header.width) * header.height;
      break;
    default:
      break;
  }
#else
  // The stand-in: libpng decodes a PNG straight into the buffer, through two rows of its own (the
  // row before, in the file's format, and the row being made, of at most 8 bytes a pixel);
  // anything else is gdk-pixbuf's picture (RGB, RGBA for CMYK, GIF and BMP at most), freed once
  // copied, with libjpeg's coefficients beside it for a progressive or multi-scan JPEG.
  switch (header.format) {
    case ImageFormat::Png:
      beside = header.width * ((png_bits_per_pixel(header) + 7) / 8 + 8);
      break;
    case ImageFormat::Jpeg:
      beside = pixbuf_bytes(header, header.components.size() == 4 ? 4 : 3);
      if (whole_image_coefficients(header)) beside += jpeg_coefficient_bytes(header);
      break;
    case ImageFormat::Gif:
    case ImageFormat::Bmp:
      beside = pixbuf_bytes(header, 4);
      break;
    default:
      break;
  }
#endif
  return output + beside;
}

}  // namespace vlm_print_server::windows_print::image_header
