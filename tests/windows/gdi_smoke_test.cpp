// Runs on Windows against the real imaging component and GDI: the loader's failures carry WIC's
// codes, and the print entry point's checks and lookups link and answer. (System message texts
// differ between Windows and Wine, so only the codes are compared.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "print/windows/print_document.h"
#include "support/image_bombs.h"
#include "windows_print/gdi_renderer.h"

namespace {

using namespace vlm_print_server;

TEST(WindowsImaging, MissingFileFailsAtTheDecoderWithWicsCode) {
  const std::string path = "C:\\no\\such\\folder\\badge.png";
  const auto image = windows_print::gdi_renderer::load_image_wic(path);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().rfind("Failed to create decoder for '" + path + "': ", 0), 0u)
      << image.error();
  EXPECT_TRUE(image.error().ends_with("(0x80070003)")) << image.error();
}

// The system's decoders read a frame's size without its pixels: a file claiming 30000 x 30000
// pixels is refused from that size. (Wine's PNG and GIF decoders read the whole file when they
// are made, and fail there on these few bytes; its JPEG and BMP ones work as Windows' do.)
TEST(WindowsImaging, FramesOverThePixelBoundAreRefusedFromTheirSize) {
  const auto dir = std::filesystem::temp_directory_path() / "vlm-windows-image-bombs";
  std::filesystem::create_directories(dir);
  const std::pair<const char*, std::string> files[] = {
      {"bomb.jpg", vlm_test::bomb_jpeg(30000, 30000)},
      {"bomb.bmp", vlm_test::bomb_bmp(30000, 30000)},
  };
  for (const auto& [name, bytes] : files) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << bytes;
    const auto image = windows_print::gdi_renderer::load_image_wic(path.string());
    ASSERT_FALSE(image) << name;
    EXPECT_EQ(image.error(), "Image too large: 30000x30000 pixels, at most 50000000") << name;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The scans of a JPEG are counted before the system's decoder is made: one of more than any
// encoder writes is refused on Windows as elsewhere, and one within the bound prints.
TEST(WindowsImaging, AJpegOfTooManyScansIsRefusedBeforeTheDecoderSeesIt) {
  const auto dir = std::filesystem::temp_directory_path() / "vlm-windows-jpeg-scans";
  std::filesystem::create_directories(dir);
  struct Case {
    int components;
    std::uint32_t scans;
    const char* error;
  };
  const Case cases[] = {
      {1, 501, "Image has too many scans: 501 JPEG scans, at most 500"},
      {4, 20000, "Image has too many scans: 20000 JPEG scans, at most 500"},
      {1, 500, nullptr},
      {3, 12, nullptr},
  };
  for (const auto& c : cases) {
    const auto path = dir / "scans.jpg";
    std::ofstream(path, std::ios::binary)
        << vlm_test::progressive_jpeg(24, 16, c.components, c.scans);
    auto image = windows_print::gdi_renderer::load_image_wic(path.string());
    if (c.error != nullptr) {
      ASSERT_FALSE(image) << c.scans;
      EXPECT_EQ(image.error(), c.error);
      continue;
    }
    ASSERT_TRUE(image) << c.scans << ": " << image.error();
    const auto pixels = windows_print::gdi_renderer::copy_bgra_pixels(*image);
    ASSERT_TRUE(pixels) << c.scans << ": " << pixels.error();
    EXPECT_EQ(pixels->size(), 24u * 16 * 4);
    if (c.components == 1) {
      EXPECT_NEAR(pixels->data()[0], 128, 2);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(WindowsImaging, ErrorTextEndsWithTheCode) {
  EXPECT_TRUE(windows_print::gdi_renderer::system_error_text(static_cast<HRESULT>(0x80070002))
                  .ends_with("(0x80070002)"));
}

TEST(WindowsPrinting, PrintDocumentChecksTheFileFirst) {
  const auto result =
      print::windows::print_document("No Such Printer", "C:\\no\\such\\badge.png", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Document file not found: C:\\no\\such\\badge.png");
}

}  // namespace
