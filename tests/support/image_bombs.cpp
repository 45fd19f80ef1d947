#include "support/image_bombs.h"

#include <algorithm>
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

// A zlib stream of stored blocks: the bytes as they stand, with their Adler-32.
std::string stored_zlib(std::string_view data) {
  std::string out("\x78\x01", 2);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(data.size() - at, 65535);
    out += static_cast<char>(at + n == data.size() ? 1 : 0);
    put_le16(out, static_cast<std::uint32_t>(n));
    put_le16(out, static_cast<std::uint32_t>(~n & 0xFFFF));
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  std::uint32_t a = 1, b = 0;
  for (const char c : data) {
    a = (a + static_cast<std::uint8_t>(c)) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(out, b << 16 | a);
  return out;
}

// Writes the bits of a JPEG's coded data, most significant first, with 0xFF followed by a
// stuffed zero and the last byte padded with ones.
class JpegBits {
 public:
  explicit JpegBits(std::string& out) : out_(out) {}
  void put(std::uint32_t bits, int count) {
    for (int i = count - 1; i >= 0; --i) {
      byte_ = static_cast<std::uint8_t>(byte_ << 1 | ((bits >> i) & 1));
      if (++filled_ == 8) flush_byte();
    }
  }
  void finish() {
    while (filled_ != 0) put(1, 1);
  }

 private:
  void flush_byte() {
    out_ += static_cast<char>(byte_);
    if (byte_ == 0xFF) out_ += '\0';
    byte_ = 0;
    filled_ = 0;
  }
  std::string& out_;
  std::uint8_t byte_ = 0;
  int filled_ = 0;
};

}  // namespace

std::string png_chunk(std::string_view type, std::string_view data) {
  std::string out;
  put_png_chunk(out, std::string(type).c_str(), std::string(data));
  return out;
}

std::string text_chunk(std::string_view type, std::string_view keyword, std::string_view text) {
  std::string data(keyword);
  data += '\0';
  if (type == "zTXt") {
    data += '\0';  // deflate
    data += stored_zlib(text);
  } else if (type == "iTXt") {
    data += std::string("\x01\x00\x00\x00", 4);  // compressed, deflate, no language or translation
    data += stored_zlib(text);
  } else {
    data += text;
  }
  return png_chunk(type, data);
}

std::string with_chunks(std::string png, std::string_view before, std::string_view after) {
  constexpr std::size_t kAfterIhdr = 8 + 4 + 4 + 13 + 4;
  constexpr std::size_t kIend = 12;
  png.insert(png.size() - kIend, after);
  png.insert(kAfterIhdr, before);
  return png;
}

std::string grey_png(std::uint32_t width, std::uint32_t height) {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // depth 8, greyscale, no interlace
  put_png_chunk(png, "IHDR", ihdr);
  std::string rows;
  rows.reserve((static_cast<std::size_t>(width) + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    rows += '\0';  // no filter
    for (std::uint32_t x = 0; x < width; ++x) rows += static_cast<char>((x + y) % 251);
  }
  put_png_chunk(png, "IDAT", stored_zlib(rows));
  put_png_chunk(png, "IEND", "");
  return png;
}

std::string progressive_jpeg(std::uint16_t width, std::uint16_t height, int components,
                             std::uint32_t scans) {
  std::string jpeg = "\xff\xd8";
  jpeg += std::string("\xff\xdb\x00\x43\x00", 5) + std::string(64, '\x01');
  jpeg += "\xff\xc2";  // SOF2: progressive, Huffman
  put_be16(jpeg, static_cast<std::uint32_t>(8 + 3 * components));
  jpeg += '\x08';
  put_be16(jpeg, height);
  put_be16(jpeg, width);
  jpeg += static_cast<char>(components);
  for (int c = 1; c <= components; ++c) jpeg += std::string{static_cast<char>(c), '\x11', '\x00'};
  // DC: one code of length 1, for a difference of category 0.
  jpeg += std::string("\xff\xc4\x00\x14\x00", 5) + std::string("\x01", 1) + std::string(15, '\0') +
          '\0';
  // AC: the end-of-band runs EOB0 to EOB14, each a code of length 4.
  jpeg += std::string("\xff\xc4\x00\x22\x10", 5) + std::string(3, '\0') + '\x0f' +
          std::string(12, '\0');
  for (int n = 0; n <= 14; ++n) jpeg += static_cast<char>(n << 4);

  const std::uint32_t columns = (width + 7u) / 8, rows = (height + 7u) / 8;
  // The DC scan, interleaved: one block of each component per MCU, each the code 0.
  jpeg += "\xff\xda";
  put_be16(jpeg, static_cast<std::uint32_t>(6 + 2 * components));
  jpeg += static_cast<char>(components);
  for (int c = 1; c <= components; ++c) jpeg += std::string{static_cast<char>(c), '\x00'};
  jpeg += std::string("\x00\x00\x00", 3);
  {
    JpegBits bits(jpeg);
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(columns) * rows * components; ++i)
      bits.put(0, 1);
    bits.finish();
  }
  // Each AC scan: the band 1 to 63 of one component, every block an end of band, in runs of at
  // most 32767 blocks.
  for (std::uint32_t scan = 1; scan < scans; ++scan) {
    jpeg += std::string("\xff\xda\x00\x08\x01", 5);
    jpeg += static_cast<char>(1 + (scan - 1) % components);
    jpeg += std::string("\x00\x01\x3f\x00", 4);
    JpegBits bits(jpeg);
    std::uint32_t left = columns * rows;
    while (left > 0) {
      const std::uint32_t run = std::min<std::uint32_t>(left, 32767);
      int n = 0;
      while ((2u << n) <= run) ++n;
      bits.put(static_cast<std::uint32_t>(n), 4);
      bits.put(run - (1u << n), n);
      left -= run;
    }
    bits.finish();
  }
  jpeg += "\xff\xd9";
  return jpeg;
}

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
