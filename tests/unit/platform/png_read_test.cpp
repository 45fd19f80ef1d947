/*
 * Checks read_png, read_png_size and read_png_bgra against gdk-pixbuf's own decoding. write_kind
 * uses libpng to write a 13x7 image with random samples for one combination of colour type, bit
 * depth, interlacing and transparency. The first test loops over eighteen such kinds. For each it
 * requires the same size, channel layout and row bytes as gdk-pixbuf, then the same pixels from
 * read_png_bgra, swapped to BGRA with alpha 255 where the source has none, in a padded buffer. The
 * second test expects the readers to report failure for a truncated file, a non-PNG file and a
 * missing path.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/stand_in/png_read.h"
#include "support/scratch_folder.h"

namespace {

// One PNG layout to write: libpng colour type, bits per sample, Adam7 interlacing and whether a
// tRNS chunk is added; name labels failures.
struct Kind {
  const char* name;
  int color;
  int depth;
  bool interlaced;
  bool trns;
};

// Writes a 13x7 PNG of the given kind with random samples (a palette file gets a random
// palette, and a tRNS chunk where asked).
void write_kind(const std::filesystem::path& path, const Kind& k, std::mt19937& rng) {
  const int w = 13, h = 7;
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng longjmps back here on any write error; FAIL() returns from this void helper after the
  // structs and the file are released.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    FAIL() << "writing " << k.name;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, k.depth, k.color,
               k.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::uniform_int_distribution<int> byte(0, 255);
  png_color palette[256];
  png_byte alphas[256];
  // Palette size is 2^depth: 2 entries at 1 bit, 16 at 4 and 256 at 8; other colour types get no
  // PLTE.
  const int entries = k.color == PNG_COLOR_TYPE_PALETTE ? 1 << k.depth : 0;
  if (entries > 0) {
    for (int i = 0; i < entries; ++i)
      palette[i] = {static_cast<png_byte>(byte(rng)), static_cast<png_byte>(byte(rng)),
                    static_cast<png_byte>(byte(rng))};
    png_set_PLTE(png, info, palette, entries);
  }
  if (k.trns) {
    if (entries > 0) {
      for (int i = 0; i < entries; ++i) alphas[i] = static_cast<png_byte>(byte(rng));
      // Only the first entries / 2 + 1 alphas are stored, e.g. 9 of 16 at 4 bits, so the remaining
      // indices stay opaque and both cases occur.
      png_set_tRNS(png, info, alphas, entries / 2 + 1, nullptr);
    } else {
      // A transparent colour that really occurs: the first pixel's value, set below.
      png_color_16 colour{};
      // colour is all zeros, so the transparent key is 0 in every channel at any depth.
      png_set_tRNS(png, info, nullptr, 0, &colour);
    }
  }
  png_write_info(png, info);
  // Samples per pixel; palette indices and plain grey are one sample each.
  const int channels = k.color == PNG_COLOR_TYPE_RGB          ? 3
                       : k.color == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : k.color == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                              : 1;
  // Packed row length rounded up to whole bytes: 13 pixels of 1-bit grey take (13 + 7) / 8 = 2
  // bytes, and RGB 16-bit takes (13 * 3 * 16 + 7) / 8 = 78.
  const std::size_t row_bytes = (static_cast<std::size_t>(w) * channels * k.depth + 7) / 8;
  std::vector<std::vector<png_byte>> rows(h, std::vector<png_byte>(row_bytes));
  // Random samples first; the memset below then zeroes the first half of row 0, e.g. 19 of 39
  // bytes for RGB 8-bit, which covers the first six pixels whole.
  for (auto& row : rows)
    for (auto& b : row) b = static_cast<png_byte>(byte(rng));
  // Some zero samples so a zero transparent colour is hit.
  std::memset(rows[0].data(), 0, row_bytes / 2);
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

TEST(PngRead, GivesTheRowsGdkPixbufGivesForEveryKind) {
  const Kind kinds[] = {
      {"palette 1-bit", PNG_COLOR_TYPE_PALETTE, 1, false, false},
      {"palette 4-bit tRNS", PNG_COLOR_TYPE_PALETTE, 4, false, true},
      {"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8, false, false},
      {"palette 8-bit tRNS interlaced", PNG_COLOR_TYPE_PALETTE, 8, true, true},
      {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, false, false},
      {"grey 2-bit tRNS", PNG_COLOR_TYPE_GRAY, 2, false, true},
      {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8, false, false},
      {"grey 8-bit tRNS", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, false, false},
      {"grey+alpha 8-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {"grey+alpha 16-bit interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
      {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8, false, false},
      {"RGB 8-bit tRNS", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"RGB 8-bit interlaced", PNG_COLOR_TYPE_RGB, 8, true, false},
      {"RGB 16-bit tRNS", PNG_COLOR_TYPE_RGB, 16, false, true},
      {"RGBA 8-bit", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
      {"RGBA 8-bit interlaced", PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false},
      {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
  };
  vlm_test::ScratchFolder dir;
  // Fixed seed, so every run writes the same files and a failure can be reproduced.
  std::mt19937 rng(7);
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    // Every kind reuses one path; write_kind reopens it with "wb", which replaces the previous
    // file.
    const auto path = dir.path() / "kind.png";
    write_kind(path, k, rng);
    GError* error = nullptr;
    GdkPixbuf* expected = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(expected, nullptr);
    const auto got = vlm_stand_in::read_png(path.string());
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->width, gdk_pixbuf_get_width(expected));
    ASSERT_EQ(got->height, gdk_pixbuf_get_height(expected));
    ASSERT_EQ(got->channels, gdk_pixbuf_get_n_channels(expected));
    // Channel count and alpha must both follow whatever layout gdk-pixbuf picks for the kind, so
    // read_png has to produce alpha exactly when gdk-pixbuf does.
    ASSERT_EQ(got->channels == 4, static_cast<bool>(gdk_pixbuf_get_has_alpha(expected)));
    const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(expected));
    const guchar* want = gdk_pixbuf_read_pixels(expected);
    // Only width * channels bytes per row are compared, because the two strides may differ when
    // gdk-pixbuf pads its rows.
    const std::size_t row = static_cast<std::size_t>(got->width) * got->channels;
    for (int y = 0; y < got->height; ++y)
      EXPECT_EQ(0, std::memcmp(got->pixels.get() + got->stride * y, want + stride * y, row))
          << "row " << y;
    g_object_unref(expected);

    // The same pixels straight in BGRA, into a buffer with room at the end of each row.
    const auto size = vlm_stand_in::read_png_size(path.string());
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, got->width);
    EXPECT_EQ(size->height, got->height);
    // 8 spare bytes per row, 60 bytes in all for the 13-pixel width, so read_png_bgra must place
    // rows by the given stride rather than pack them.
    const std::size_t bgra_stride = static_cast<std::size_t>(got->width) * 4 + 8;
    std::vector<std::uint8_t> bgra(bgra_stride * got->height);
    ASSERT_TRUE(vlm_stand_in::read_png_bgra(path.string(), bgra.data(), bgra_stride, got->width,
                                            got->height));
    for (int y = 0; y < got->height; ++y) {
      for (int x = 0; x < got->width; ++x) {
        const std::uint8_t* src = got->pixels.get() + got->stride * y + x * got->channels;
        const std::uint8_t* dst = bgra.data() + bgra_stride * y + x * 4;
        const std::uint8_t alpha = got->channels == 4 ? src[3] : 255;
        ASSERT_EQ((std::vector<int>{dst[0], dst[1], dst[2], dst[3]}),
                  (std::vector<int>{src[2], src[1], src[0], alpha}))
            << "pixel " << x << "," << y;
      }
    }
    // A width that does not match the file is expected to be refused.
    EXPECT_FALSE(vlm_stand_in::read_png_bgra(path.string(), bgra.data(), bgra_stride,
                                             got->width + 1, got->height));
  }
}

TEST(PngRead, LeavesWhatItCannotReadToGdkPixbuf) {
  vlm_test::ScratchFolder dir;
  std::mt19937 rng(3);
  const auto path = dir.path() / "cut.png";
  write_kind(path, {"RGB 8-bit", PNG_COLOR_TYPE_RGB, 8, false, false}, rng);
  // IEND takes the last 12 bytes, so dropping 20 also removes the end of the IDAT chunk, its CRC
  // included.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 20);  // IDAT cut short
  EXPECT_FALSE(vlm_stand_in::read_png(path.string()).has_value());
  // Exactly 13 * 4 bytes per row for the 13x7 image, so the failure comes from the data and not
  // from the buffer.
  std::vector<std::uint8_t> bgra(13 * 7 * 4);
  EXPECT_FALSE(vlm_stand_in::read_png_bgra(path.string(), bgra.data(), 13 * 4, 13, 7));
  const auto text = dir.path() / "not.png";
  std::FILE* f = std::fopen(text.c_str(), "wb");
  std::fputs("GIF89a not a png at all", f);
  std::fclose(f);
  EXPECT_FALSE(vlm_stand_in::read_png(text.string()).has_value());
  EXPECT_FALSE(vlm_stand_in::read_png((dir.path() / "missing.png").string()).has_value());
  EXPECT_FALSE(vlm_stand_in::read_png_size(text.string()).has_value());
}

}  // namespace
