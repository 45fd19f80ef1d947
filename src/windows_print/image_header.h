#pragma once
// What an image file declares before its pixels: its format, size and the layout that decides
// how much the decoder holds, read from the file's own bytes without decoding anything. A JPEG's
// scans are counted here, so that one that would keep a decoder busy for minutes is refused
// before any decoder sees it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vlm_print_server::windows_print::image_header {

enum class ImageFormat { Unknown, Png, Jpeg, Gif, Bmp };

struct JpegComponent {
  std::uint8_t h_sampling = 1;
  std::uint8_t v_sampling = 1;
};

struct ImageHeader {
  ImageFormat format = ImageFormat::Unknown;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // PNG: the colour type, bit depth and interlacing of IHDR, and whether a tRNS chunk comes
  // before the data.
  std::uint8_t png_colour_type = 0;
  std::uint8_t png_bit_depth = 0;
  bool png_interlaced = false;
  bool png_transparency = false;
  // JPEG: a progressive frame (SOF2, SOF6, SOF10, SOF14), its components, and every scan
  // (SOS marker) up to the end of the image.
  bool progressive = false;
  std::vector<JpegComponent> components;
  std::uint32_t scans = 0;
};

// The most scans a JPEG may have. Real encoders write about ten; each scan makes the decoder
// walk every block of its components again, so a file of a few MB holding tens of thousands of
// small scans costs minutes of a core.
inline constexpr std::uint32_t MAX_JPEG_SCANS = 500;

// The file's header. A file that cannot be read or whose format is none of these four gives
// ImageFormat::Unknown (the decoder then answers for it); a JPEG with more than MAX_JPEG_SCANS
// scans is refused with the message the job fails with.
std::expected<ImageHeader, std::string> read_image_header(std::string_view path);
// The same from the file's bytes.
std::expected<ImageHeader, std::string> parse_image_header(std::string_view bytes);

// The bytes a decode into 32-bit BGRA holds at its peak: the output buffer (width x 4 x height)
// and what this platform's decoder keeps beside it. 0 for ImageFormat::Unknown.
std::uint64_t decode_memory_bytes(const ImageHeader& header);

}  // namespace vlm_print_server::windows_print::image_header
