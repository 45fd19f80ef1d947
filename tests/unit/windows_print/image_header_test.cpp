#include "windows_print/image_header.h"

#include <gtest/gtest.h>

#include <string>

#include "support/image_bombs.h"

namespace {

namespace ih = vlm_print_server::windows_print::image_header;
using ih::ImageFormat;

TEST(ImageHeader, GivesFormatSizeAndLayoutFromTheBytesAlone) {
  const std::string trns = vlm_test::png_chunk("tRNS", std::string(2, '\0'));
  const std::string text = vlm_test::text_chunk("zTXt", "Comment", std::string(100, 'x'));
  struct Case {
    const char* name;
    std::string bytes;
    ImageFormat format;
    std::uint32_t width, height;
    bool progressive;
    std::size_t components;
    std::uint32_t scans;
    bool transparency;
  };
  const Case cases[] = {
      {"grey png", vlm_test::grey_png(70000, 2), ImageFormat::Png, 70000, 2, false, 0, 0, false},
      // Chunks before the data are stepped over by their lengths; tRNS among them is noted.
      {"png with text and tRNS", vlm_test::with_chunks(vlm_test::grey_png(5, 3), text + trns, text),
       ImageFormat::Png, 5, 3, false, 0, 0, true},
      {"baseline jpeg", vlm_test::bomb_jpeg(30000, 20000), ImageFormat::Jpeg, 30000, 20000, false,
       1, 1, false},
      {"progressive cmyk", vlm_test::progressive_jpeg(40, 24, 4, 9), ImageFormat::Jpeg, 40, 24,
       true, 4, 9, false},
      {"gif", vlm_test::bomb_gif(300, 200), ImageFormat::Gif, 300, 200, false, 0, 0, false},
      {"bmp", vlm_test::bomb_bmp(30000, 30000), ImageFormat::Bmp, 30000, 30000, false, 0, 0, false},
      {"top-down bmp", vlm_test::bomb_bmp(7, -9), ImageFormat::Bmp, 7, 9, false, 0, 0, false},
      {"text", "hello, not an image", ImageFormat::Unknown, 0, 0, false, 0, 0, false},
      {"cut png", vlm_test::grey_png(5, 3).substr(0, 20), ImageFormat::Unknown, 0, 0, false, 0, 0,
       false},
      {"empty", "", ImageFormat::Unknown, 0, 0, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    const auto header = ih::parse_image_header(c.bytes);
    ASSERT_TRUE(header) << c.name << ": " << header.error();
    EXPECT_EQ(header->format, c.format) << c.name;
    EXPECT_EQ(header->width, c.width) << c.name;
    EXPECT_EQ(header->height, c.height) << c.name;
    EXPECT_EQ(header->progressive, c.progressive) << c.name;
    EXPECT_EQ(header->components.size(), c.components) << c.name;
    EXPECT_EQ(header->scans, c.scans) << c.name;
    EXPECT_EQ(header->png_transparency, c.transparency) << c.name;
  }
}

TEST(ImageHeader, RefusesAJpegOfMoreScansThanAnyEncoderWrites) {
  struct Case {
    std::uint32_t scans;
    bool refused;
  };
  for (const Case c : {Case{1, false}, Case{500, false}, Case{501, true}, Case{3000, true}}) {
    const auto header = ih::parse_image_header(vlm_test::progressive_jpeg(16, 16, 1, c.scans));
    EXPECT_EQ(!header, c.refused) << c.scans;
    if (header) {
      EXPECT_EQ(header->scans, c.scans);
    } else {
      EXPECT_EQ(header.error(), "Image has too many scans: " + std::to_string(c.scans) +
                                    " JPEG scans, at most 500");
    }
  }
}

// The count follows the file's structure as a decoder reads it: marker bytes inside a segment's
// body, stuffed 0xFF bytes and restart markers in coded data start no scan.
TEST(ImageHeader, CountsOnlyTheScansADecoderMeets) {
  std::string jpeg = vlm_test::progressive_jpeg(16, 16, 1, 2);
  std::string comment = "\xff\xfe";
  const std::string body = [] {
    std::string b;
    for (int i = 0; i < 1000; ++i) b += "\xff\xda";
    return b;
  }();
  comment += static_cast<char>((body.size() + 2) >> 8);
  comment += static_cast<char>((body.size() + 2) & 0xFF);
  comment += body;
  jpeg.insert(2, comment);
  // Coded data of a scan may hold stuffed bytes and restart markers.
  const std::string coded = std::string("\xff\x00\xff\xd0\xff\xff\xd7", 7);
  jpeg.insert(jpeg.size() - 2, coded);
  const auto header = ih::parse_image_header(jpeg);
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->scans, 2u);
  // After the end of the image nothing counts.
  std::string tail = vlm_test::progressive_jpeg(16, 16, 1, 2);
  for (int i = 0; i < 600; ++i) tail += std::string("\xff\xda\x00\x02", 4);
  const auto ended = ih::parse_image_header(tail);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->scans, 2u);
}

TEST(ImageHeader, AFileThatCannotBeReadIsLeftToTheDecoder) {
  const auto header = ih::read_image_header("no/such/folder/badge.jpg");
  ASSERT_TRUE(header) << header.error();
  EXPECT_EQ(header->format, ImageFormat::Unknown);
  EXPECT_EQ(ih::decode_memory_bytes(*header), 0u);
}

// What a decode holds at its peak: the buffer, and beside it what this platform's decoder keeps.
TEST(ImageHeader, DecodeMemoryCountsWhatTheDecoderHoldsBesideTheBuffer) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t bytes_held;
  };
  // 40 x 24 pixels: 3840 bytes of buffer; 5 x 3 blocks of 128 bytes for each component when the
  // JPEG keeps its coefficients.
  constexpr std::uint64_t kBuffer = 40 * 24 * 4;
  constexpr std::uint64_t kCoefficients = 5 * 3 * 128;
#ifdef _WIN32
  const Case cases[] = {
      {"progressive cmyk", vlm_test::progressive_jpeg(40, 24, 4, 5), kBuffer + 4 * kCoefficients},
      {"progressive grey", vlm_test::progressive_jpeg(40, 24, 1, 5), kBuffer + kCoefficients},
      {"baseline", vlm_test::bomb_jpeg(40, 24), kBuffer},
      // The PNG's picture in its own format: one byte a grey pixel.
      {"grey png", vlm_test::grey_png(40, 24), kBuffer + 40 * 24},
      {"gif", vlm_test::bomb_gif(40, 24), kBuffer + 40 * 24},
      {"bmp", vlm_test::bomb_bmp(40, 24), kBuffer},
  };
#else
  // gdk-pixbuf's picture: 160 bytes a row of CMYK (kept as four channels), 120 of RGB.
  const Case cases[] = {
      {"progressive cmyk", vlm_test::progressive_jpeg(40, 24, 4, 5),
       kBuffer + 160 * 24 + 4 * kCoefficients},
      {"progressive grey", vlm_test::progressive_jpeg(40, 24, 1, 5),
       kBuffer + 120 * 24 + kCoefficients},
      {"baseline", vlm_test::bomb_jpeg(40, 24), kBuffer + 120 * 24},
      // libpng's two rows: 1 + 8 bytes a pixel of a grey PNG.
      {"grey png", vlm_test::grey_png(40, 24), kBuffer + 40 * 9},
      {"gif", vlm_test::bomb_gif(40, 24), 2 * kBuffer},
      {"bmp", vlm_test::bomb_bmp(40, 24), 2 * kBuffer},
  };
#endif
  for (const auto& c : cases) {
    const auto header = ih::parse_image_header(c.bytes);
    ASSERT_TRUE(header) << c.name;
    EXPECT_EQ(ih::decode_memory_bytes(*header), c.bytes_held) << c.name;
  }
  // Subsampled chroma keeps a quarter of the blocks each, rounded up to whole MCUs of 2 x 2.
  ih::ImageHeader subsampled;
  subsampled.format = ImageFormat::Jpeg;
  subsampled.width = 40;
  subsampled.height = 24;
  subsampled.progressive = true;
  subsampled.components = {{2, 2}, {1, 1}, {1, 1}};
  const std::uint64_t luma = 6 * 4 * 128, chroma = 3 * 2 * 128;
#ifdef _WIN32
  EXPECT_EQ(ih::decode_memory_bytes(subsampled), kBuffer + luma + 2 * chroma);
#else
  EXPECT_EQ(ih::decode_memory_bytes(subsampled), kBuffer + 120 * 24 + luma + 2 * chroma);
#endif
}

}  // namespace
