// A test's scratch folder is gone when the test ends, also when the virtual spooler was still
// writing a page into it.

#ifndef _WIN32

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/stand_in/gdi.h"
#include "platform/stand_in/virtual_printers.h"
#include "support/images.h"
#include "support/scratch_folder.h"
#include "windows_print/gdi_renderer.h"

namespace {

TEST(ScratchFolder, IsGoneAfterATestWhosePageWasStillBeingWritten) {
  std::filesystem::path where;
  {
    vlm_test::ScratchFolder folder;
    where = folder.path();
    // A4 at 600 dpi: a page large enough that its PNG is still being written when the job ends.
    auto description = vlm_stand_in::builtin_description();
    description.output_dir = folder.path() / "out";
    vlm_stand_in::install(std::move(description));
    const auto image = folder.path() / "badge.png";
    vlm_test::write_image(image, "png", 4, 4, [](int, int) {
      return vlm_test::Rgba{0, 0, 0, 255};
    });
    ASSERT_TRUE(vlm_print_server::windows_print::gdi_renderer::print_image_file(
        "Office Printer", image.string(), std::nullopt));
  }
  vlm_stand_in::flush_page_output();
  EXPECT_FALSE(std::filesystem::exists(where));
  vlm_stand_in::install(vlm_stand_in::builtin_description());
}

}  // namespace

#endif
