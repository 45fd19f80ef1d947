/*
 * Builds PNG files in memory for tests. Images are drawn as 8-bit RGBA buffers; encode_png_rgba
 * puts filter 0 before each row, deflates the rows with zlib and wraps them in IHDR, pHYs, IDAT
 * and IEND chunks. The badge draws from a seeded linear congruential sequence and the noise image
 * from a seeded xorshift, so each call gives the same bytes. base64_encode turns any result into
 * text.
 */
#include "support/png_image.h"

#include <stdexcept>

#include <zlib.h>

namespace vlm_test {

namespace {

// Big-endian, the way PNG stores every integer.
void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void chunk(std::string& png, const char* tag, const std::string& data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(tag, 4) + data;
  png += body;
  // The CRC covers the type and the data but not the length, which is why body is built apart.
  put_u32(png, static_cast<std::uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A fixed linear congruential sequence, so every run draws the same pixels.
struct Lcg {
  std::uint32_t state;
  std::uint32_t next() {
    // The state is kept to 31 bits and its top 15 are returned, so next() gives 0 to 32767.
    state = (state * 1103515245u + 12345u) & 0x7FFFFFFFu;
    return state >> 16;
  }
};

}  // namespace

std::string encode_png_rgba(int width, int height, const std::vector<std::uint8_t>& rgba,
                            int level) {
  std::string raw;
  // Each row is one filter byte plus width * 4 pixel bytes, so a 2 x 1 image makes 9 raw bytes.
  raw.reserve(static_cast<std::size_t>(height) * (width * 4 + 1));
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter type 0
    raw.append(reinterpret_cast<const char*>(rgba.data()) + static_cast<std::size_t>(y) * width * 4,
               static_cast<std::size_t>(width) * 4);
  }
  // compressBound is the largest size the output can reach; the string is then cut to the size
  // compress2 reports.
  uLongf size = compressBound(raw.size());
  std::string compressed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &size,
                reinterpret_cast<const Bytef*>(raw.data()), raw.size(), level) != Z_OK)
    throw std::runtime_error("zlib compress failed");
  compressed.resize(size);

  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA
  chunk(png, "IHDR", header);
  std::string phys;
  put_u32(phys, 11811);  // 300 dpi in pixels per metre
  put_u32(phys, 11811);
  // Unit 1 means both values are per metre.
  phys += '\x01';
  chunk(png, "pHYs", phys);
  chunk(png, "IDAT", compressed);
  chunk(png, "IEND", "");
  return png;
}

std::string make_badge_png() {
  constexpr int W = 732, H = 1181, R = 40;
  Lcg lcg{20240601};
  std::vector<bool> bars;
  // Runs of 1 to 5 equal bars, dark and light in turn, until there are at least 492, the barcode's
  // width from x 120 to 611; any entries past 492 are never read.
  for (bool on = true; bars.size() < 492; on = !on) bars.insert(bars.end(), 1 + lcg.next() % 5, on);
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(W) * H * 4);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      int r, g, b, a = 255;
      // cx and cy clamp the pixel into the rectangle R in from each edge, and a pixel farther than
      // R from that point lies in a rounded corner. At (0, 0) the point is (40, 40) and 3200 >
      // 1600, so the pixel is transparent; inside the rectangle the distance is 0.
      const int cx = x < R ? R : (x > W - 1 - R ? W - 1 - R : x);
      const int cy = y < R ? R : (y > H - 1 - R ? H - 1 - R : y);
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > R * R) {
        r = g = b = a = 0;  // rounded corners
      } else if (y < 200) {
        // Blue rises from 110 at the top to 159 at y 199.
        r = 20, g = 40, b = 110 + y / 4;
      } else if (x >= 216 && x < 516 && y >= 260 && y < 660) {
        // Draws one number, or two when noise is added (one time in five, 0 to 3), so the photo
        // box depends on the order the pixels are visited. The largest red is 120 + 74 + 3 = 197,
        // which fits in a byte.
        const std::uint32_t noise = lcg.next() % 5 == 0 ? lcg.next() % 4 : 0;
        r = 120 + (x - 216) / 4 + noise, g = 110 + noise, b = 100 + (y - 260) / 5 + noise;
      } else if (y >= 760 && y < 1000 && (y - 760) % 60 < 28 && x >= 80 &&
                 x < 80 + 560 - ((y - 760) / 60) * 90) {
        // Four text lines at y 760, 820, 880 and 940, each 28 rows high, starting at x 80 and 560,
        // 470, 380 and 290 pixels wide.
        r = g = b = 30;
      } else if (y >= 1040 && y < 1130 && x >= 120 && x < 612) {
        // bars[0] is x 120 and bars[491] is x 611.
        r = g = b = bars[x - 120] ? 0 : 255;
      } else {
        // Light background that darkens slowly downward.
        r = g = 235 - y / 40, b = 250 - y / 60;
      }
      std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * W + x) * 4];
      p[0] = static_cast<std::uint8_t>(r), p[1] = static_cast<std::uint8_t>(g);
      p[2] = static_cast<std::uint8_t>(b), p[3] = static_cast<std::uint8_t>(a);
    }
  }
  return encode_png_rgba(W, H, rgba, 9);
}

std::string make_plain_png(int width, int height, std::uint32_t colour) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // colour is read as 0xRRGGBBAA: the default 0x3366ccff gives red 0x33, green 0x66, blue 0xcc
    // and alpha 0xff.
    rgba[i] = static_cast<std::uint8_t>(colour >> 24);
    rgba[i + 1] = static_cast<std::uint8_t>(colour >> 16);
    rgba[i + 2] = static_cast<std::uint8_t>(colour >> 8);
    rgba[i + 3] = static_cast<std::uint8_t>(colour);
  }
  return encode_png_rgba(width, height, rgba, 6);
}

std::string make_noise_png(int width, int height) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width) * height * 4);
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    // xorshift64 from a fixed seed; the low byte of each step fills one channel.
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    rgba[i] = static_cast<std::uint8_t>(s);
  }
  // Alpha is then made opaque, and level 0 stores the data without compressing it.
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return encode_png_rgba(width, height, rgba, 0);
}

std::string base64_encode(const std::string& bytes) {
  static constexpr char symbols[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indices into symbols.
    const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += symbols[v >> 18], out += symbols[(v >> 12) & 63], out += symbols[(v >> 6) & 63],
        out += symbols[v & 63];
  }
  // One byte left over gives two symbols and "=="; two give three symbols and "=". "M" (0x4D)
  // becomes "TQ==", and an empty input gives an empty string.
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = b[i] << 16;
    out += symbols[v >> 18], out += symbols[(v >> 12) & 63], out += "==";
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += symbols[v >> 18], out += symbols[(v >> 12) & 63], out += symbols[(v >> 6) & 63],
        out += '=';
  }
  return out;
}

}  // namespace vlm_test
