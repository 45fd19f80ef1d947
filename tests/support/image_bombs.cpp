#include "support/image_bombs.h"

#include <array>

namespace vlm_test {
namespace {

void put_be16(std::string& out, std::uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void put_be32(std::string& out, std::uint32_t v) {
  put_be16(out, v >> 16);
  put_be16(out, v & 0xFFFF);
}
void put_le16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put_le32(std::string& out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

std::uint32_t crc32(const std::string& bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char b : bytes) c = table[(c ^ static_cast<std::uint8_t>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = type + data;
  out += typed;
  put_be32(out, crc32(typed));
}

}  // namespace

std::string bomb_png(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr +=
      std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, greyscale, deflate, filter, no interlace
  put_png_chunk(png, "IHDR", ihdr);
  // zlib: one stored block holding the filter byte of a row and its first data byte.
  put_png_chunk(png, "IDAT",
                std::string("\x78\x01\x01\x02\x00\xfd\xff\x00\x00\x00\x02\x00\x01", 13));
  put_png_chunk(png, "IEND", "");
  return png;
}

std::string bomb_gif(std::uint16_t width, std::uint16_t height) {
  std::string gif = "GIF89a";
  put_le16(gif, width);
  put_le16(gif, height);
  gif += std::string("\x80\x00\x00", 3);              // a global table of two colours
  gif += std::string("\x00\x00\x00\xff\xff\xff", 6);  // black, white
  gif += '\x2c';                                      // image descriptor
  put_le16(gif, 0);
  put_le16(gif, 0);
  put_le16(gif, width);
  put_le16(gif, height);
  gif += '\x00';
  gif += std::string("\x02\x02\x4c\x01\x00", 5);  // code size 2; clear, one pixel, end; no more
  gif += '\x3b';
  return gif;
}

std::string bomb_jpeg(std::uint16_t width, std::uint16_t height) {
  std::string jpeg = "\xff\xd8";
  jpeg += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');  // quantisation: all 1
  jpeg += std::string("\xff\xc0\x00\x0b\x08", 5);                            // SOF0, 8 bits
  put_be16(jpeg, height);
  put_be16(jpeg, width);
  jpeg += std::string("\x01\x01\x11\x00", 4);  // one component, no subsampling, table 0
  // Huffman tables: DC and AC each with one code of length 1 (category 0, end of block).
  const std::string one_code = std::string("\x01", 1) + std::string(15, '\x00') + '\x00';
  jpeg += std::string("\xff\xc4\x00\x14\x00", 5) + one_code;
  jpeg += std::string("\xff\xc4\x00\x14\x10", 5) + one_code;
  jpeg += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);  // the scan
  jpeg += '\x00';                                                       // four empty blocks
  jpeg += "\xff\xd9";
  return jpeg;
}

std::string bomb_bmp(std::int32_t width, std::int32_t height) {
  const std::uint32_t row = (static_cast<std::uint32_t>(width) * 3 + 3) & ~3u;
  std::string bmp = "BM";
  put_le32(bmp, 54 + row);  // the file's size as if it held one row
  put_le32(bmp, 0);
  put_le32(bmp, 54);
  put_le32(bmp, 40);
  put_le32(bmp, static_cast<std::uint32_t>(width));
  put_le32(bmp, static_cast<std::uint32_t>(height));
  put_le16(bmp, 1);
  put_le16(bmp, 24);
  put_le32(bmp, 0);  // BI_RGB
  put_le32(bmp, 0);
  put_le32(bmp, 2835);
  put_le32(bmp, 2835);
  put_le32(bmp, 0);
  put_le32(bmp, 0);
  bmp += std::string(16, '\x7f');
  return bmp;
}

}  // namespace vlm_test
