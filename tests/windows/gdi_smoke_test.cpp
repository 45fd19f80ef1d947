// Runs on Windows against the real imaging component and GDI: the loader's failures carry WIC's
// codes, and the print entry point's checks and lookups link and answer. (System message texts
// differ between Windows and Wine, so only the codes are compared.)
#include <gtest/gtest.h>

#include "print/windows/print_document.h"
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
