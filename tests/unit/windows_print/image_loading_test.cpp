#include <gtest/gtest.h>

#include <sys/resource.h>

#include <thread>

#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "support/images.h"
#include "support/scratch_folder.h"
#include "windows_print/gdi_renderer.h"

namespace {

namespace gdi = vlm_print_server::windows_print::gdi_renderer;
using vlm_test::Rgba;

class ImageLoading : public ::testing::Test {
 protected:
  void SetUp() override { vlm_stand_in::install(vlm_stand_in::builtin_description()); }
  void TearDown() override {
    // Nothing the load made may outlive it.
    EXPECT_EQ(vlm_stand_in::com_initialisations(), 0);
    EXPECT_EQ(vlm_stand_in::live_com_objects(), 0);
    EXPECT_EQ(vlm_stand_in::current_apartment(), vlm_stand_in::Apartment::None);
    vlm_stand_in::install(vlm_stand_in::builtin_description());
  }
  void inject(std::map<std::string, std::int64_t, std::less<>> results) {
    auto d = vlm_stand_in::builtin_description();
    d.results = std::move(results);
    vlm_stand_in::install(std::move(d));
  }
  std::vector<std::uint8_t> pixels_of(const std::filesystem::path& path) {
    auto image = gdi::load_image_wic(path.string());
    EXPECT_TRUE(image.has_value()) << image.error();
    if (!image) return {};
    auto pixels = gdi::copy_bgra_pixels(*image);
    EXPECT_TRUE(pixels.has_value()) << pixels.error();
    if (!pixels) return {};
    return {pixels->data(), pixels->data() + pixels->size()};
  }
  vlm_test::ScratchFolder dir;
};

TEST_F(ImageLoading, PngKeepsStraightAlphaInBgraOrder) {
  const auto path = dir.path() / "a.png";
  vlm_test::write_image(path, "png", 3, 2, [](int x, int y) {
    return Rgba{static_cast<std::uint8_t>(10 + x), static_cast<std::uint8_t>(20 + y), 30,
                static_cast<std::uint8_t>(x == 0 ? 0 : 100 * x)};
  });
  auto image = gdi::load_image_wic(path.string());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width(), 3u);
  EXPECT_EQ(image->height(), 2u);
  // COM stays initialised while the image lives.
  EXPECT_EQ(vlm_stand_in::com_initialisations(), 1);
  auto pixels = gdi::copy_bgra_pixels(*image);
  ASSERT_TRUE(pixels) << pixels.error();
  ASSERT_EQ(pixels->size(), 3u * 4 * 2);
  const std::uint8_t* p = pixels->data();
  // Row 1, column 2: B, G, R, A with alpha not premultiplied.
  const std::size_t i = (1 * 3 + 2) * 4;
  EXPECT_EQ((std::vector<int>{p[i], p[i + 1], p[i + 2], p[i + 3]}),
            (std::vector<int>{30, 21, 12, 200}));
  EXPECT_EQ(p[3], 0);  // fully transparent pixel, colour kept
  EXPECT_EQ(p[2], 10);
}

TEST_F(ImageLoading, JpegAndBmpAreOpaque) {
  for (const std::string format : {"jpeg", "bmp"}) {
    const auto path = dir.path() / ("a." + format);
    vlm_test::write_image(path, format, 4, 4, [](int, int) { return Rgba{200, 100, 50, 255}; });
    const auto pixels = pixels_of(path);
    ASSERT_EQ(pixels.size(), 64u) << format;
    for (std::size_t i = 3; i < pixels.size(); i += 4) EXPECT_EQ(pixels[i], 255) << format;
    EXPECT_NEAR(pixels[0], 50, 3) << format;
    EXPECT_NEAR(pixels[2], 200, 3) << format;
  }
}

TEST_F(ImageLoading, AnimatedGifGivesItsFirstFrame) {
  const auto path = dir.path() / "two.gif";
  vlm_test::write_bytes(path, vlm_test::two_frame_gif());
  const auto pixels = pixels_of(path);
  ASSERT_EQ(pixels.size(), 16u);
  for (std::size_t i = 0; i < 16; i += 4)
    EXPECT_EQ((std::vector<int>{pixels[i], pixels[i + 1], pixels[i + 2], pixels[i + 3]}),
              (std::vector<int>{0, 0, 255, 255}));
}

TEST_F(ImageLoading, FilesThatAreNoImageFailAtTheDecoderWithWicCodes) {
  vlm_test::write_bytes(dir.path() / "text.png", {'h', 'e', 'l', 'l', 'o', '\n'});
  std::filesystem::create_directory(dir.path() / "folder.png");
  struct Case {
    std::filesystem::path path;
    std::string code;
  };
  const Case cases[] = {
      {dir.path() / "text.png", "(0x88982F50)"},
      {dir.path() / "missing.png", "(0x80070002)"},
      {dir.path() / "no" / "such" / "dir.png", "(0x80070003)"},
      {dir.path() / "folder.png", "(0x80070005)"},
  };
  for (const auto& c : cases) {
    const auto image = gdi::load_image_wic(c.path.string());
    ASSERT_FALSE(image) << c.path;
    const std::string prefix = "Failed to create decoder for '" + c.path.string() + "': ";
    EXPECT_EQ(image.error().rfind(prefix, 0), 0u) << image.error();
    EXPECT_TRUE(image.error().ends_with(c.code)) << image.error();
    EXPECT_GT(image.error().size(), prefix.size() + c.code.size()) << "a system message";
  }
}

TEST_F(ImageLoading, EveryFailingStepGivesItsTextAndReleasesEverything) {
  const auto path = dir.path() / "ok.png";
  vlm_test::write_image(path, "png", 2, 2, [](int, int) { return Rgba{1, 2, 3, 255}; });
  struct Case {
    std::map<std::string, std::int64_t, std::less<>> results;
    std::string error;
  };
  const std::string decoder = "Failed to create decoder for '" + path.string() + "': ";
  const Case cases[] = {
      {{{"CoInitializeEx", 0x8007000E}},
       "Failed to initialize COM: Not enough memory resources are available to complete this "
       "operation. (0x8007000E)"},
      {{{"CoCreateInstance", 0x80040154}},
       "Failed to create WIC factory: Class not registered "
       "(0x80040154)"},
      {{{"CoCreateInstance", 0}},
       "Failed to create WIC factory: The operation completed successfully. (0x00000000)"},
      {{{"CreateDecoderFromFilename", 0x88982F60}},
       decoder + "The image is unrecognized. "
                 "(0x88982F60)"},
      {{{"CreateDecoderFromFilename", 0}},
       decoder + "The operation completed successfully. (0x00000000)"},
      {{{"GetFrame", 0x88982F62}},
       "Failed to get frame 0: The requested frame is not present in the image. (0x88982F62)"},
      {{{"GetFrame", 0}},
       "Failed to get frame 0: The operation completed successfully. "
       "(0x00000000)"},
      {{{"GetSize", 0x80004005}}, "Failed to get image dimensions: Unspecified error (0x80004005)"},
      {{{"CreateFormatConverter", 0x8007000E}},
       "Failed to create format converter: Not enough memory resources are available to complete "
       "this operation. (0x8007000E)"},
      {{{"CreateFormatConverter", 0}},
       "Failed to create format converter: The operation completed successfully. (0x00000000)"},
      {{{"FormatConverter.Initialize", 0x88982F81}},
       "Failed to initialize format converter: The operation is not supported. (0x88982F81)"},
      {{{"QueryInterface", 0x80004002}},
       "Failed to cast converter to bitmap source: No such interface supported (0x80004002)"},
      {{{"QueryInterface", 0}},
       "Failed to cast converter to bitmap source: Invalid pointer (0x80004003)"},
      // The thread's error object wins over the system's text, even an empty one.
      {{{"GetFrame", 0x88982F60}, {"GetFrame.error_info", 1}},
       "Failed to get frame 0: Injected failure of GetFrame (0x88982F60)"},
      {{{"GetFrame", 0x88982F60}, {"GetFrame.error_info", 0}}, "Failed to get frame 0: 0x88982F60"},
      // A code without a system text.
      {{{"GetSize", 0x80001234}}, "Failed to get image dimensions: 0x80001234"},
      // NT status codes are looked up in ntdll's table.
      {{{"GetSize", 0xD0000022}},
       "Failed to get image dimensions: {Access Denied}\r\nA process has requested access to an "
       "object, but has not been granted those access rights. (0xD0000022)"},
  };
  for (const auto& c : cases) {
    inject(c.results);
    const auto image = gdi::load_image_wic(path.string());
    ASSERT_FALSE(image) << c.error;
    EXPECT_EQ(image.error(), c.error);
    EXPECT_EQ(vlm_stand_in::com_initialisations(), 0) << c.error;
    EXPECT_EQ(vlm_stand_in::live_com_objects(), 0) << c.error;
  }
}

TEST_F(ImageLoading, CopyFailuresAreReportedAndFreeTheBuffer) {
  const auto path = dir.path() / "ok.png";
  vlm_test::write_image(path, "png", 2, 2, [](int, int) { return Rgba{1, 2, 3, 255}; });
  inject({{"CopyPixels", 0x88982F60}});
  auto image = gdi::load_image_wic(path.string());
  ASSERT_TRUE(image) << image.error();
  const auto pixels = gdi::copy_bgra_pixels(*image);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error(), "Failed to copy pixel data: The image is unrecognized. (0x88982F60)");
}

TEST_F(ImageLoading, APngWhoseDataIsBrokenFailsWhenItsPixelsAreRead) {
  // As the system's codecs stream rows, the data is read when the pixels are asked for; the
  // header alone makes the frame.
  const auto path = dir.path() / "cut.png";
  vlm_test::write_image(path, "png", 64, 64, [](int x, int y) {
    return Rgba{static_cast<std::uint8_t>(x * 37 + y), static_cast<std::uint8_t>(y * 11), 7, 255};
  });
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  auto image = gdi::load_image_wic(path.string());
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width(), 64u);
  const auto pixels = gdi::copy_bgra_pixels(*image);
  ASSERT_FALSE(pixels);
  EXPECT_TRUE(pixels.error().starts_with("Failed to copy pixel data: ")) << pixels.error();
}

TEST_F(ImageLoading, BuffersOf4GiBOrMoreAreRefused) {
  const auto path = dir.path() / "ok.png";
  vlm_test::write_image(path, "png", 2, 2, [](int, int) { return Rgba{1, 2, 3, 255}; });
  // 32768 x 32768 x 4 is exactly 4 GiB.
  inject({{"GetSize.width", 32768}, {"GetSize.height", 32768}});
  auto image = gdi::load_image_wic(path.string());
  ASSERT_TRUE(image) << image.error();
  const auto pixels = gdi::copy_bgra_pixels(*image);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error(),
            "Failed to copy pixel data: 32768x32768 pixels need 4294967296 bytes, 4 GiB or more");
}

TEST_F(ImageLoading, ABufferThatCannotBeAllocatedFailsWithoutEndingTheProcess) {
  const auto path = dir.path() / "ok.png";
  vlm_test::write_image(path, "png", 2, 2, [](int, int) { return Rgba{1, 2, 3, 255}; });
  // Just under 4 GiB, with the address space capped well below it.
  inject({{"GetSize.width", 65535}, {"GetSize.height", 16383}});
  auto image = gdi::load_image_wic(path.string());
  ASSERT_TRUE(image) << image.error();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit capped = saved;
  capped.rlim_cur = 3ull << 30;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  const auto pixels = gdi::copy_bgra_pixels(*image);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error(), "Failed to copy pixel data: not enough memory for 4294639620 bytes");
}

TEST_F(ImageLoading, ApartmentsPerThread) {
  const auto path = dir.path() / "ok.png";
  vlm_test::write_image(path, "png", 2, 2, [](int, int) { return Rgba{1, 2, 3, 255}; });
  // A thread already in the multithreaded apartment: S_FALSE, and the load succeeds.
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    {
      auto image = gdi::load_image_wic(path.string());
      ASSERT_TRUE(image) << image.error();
      EXPECT_EQ(vlm_stand_in::com_initialisations(), 2);
    }
    EXPECT_EQ(vlm_stand_in::current_apartment(), vlm_stand_in::Apartment::MultiThreaded);
    CoUninitialize();
  }).join();
  // A single-threaded apartment (the window shell's main thread) refuses to change mode...
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // ...so the load works in the apartment it finds and leaves that apartment as it was.
    {
      auto image = gdi::load_image_wic(path.string());
      ASSERT_TRUE(image) << image.error();
      auto pixels = gdi::copy_bgra_pixels(*image);
      ASSERT_TRUE(pixels) << pixels.error();
      EXPECT_EQ(pixels->data()[2], 1);
    }
    EXPECT_EQ(vlm_stand_in::current_apartment(), vlm_stand_in::Apartment::SingleThreaded);
    EXPECT_EQ(vlm_stand_in::com_initialisations(), 1);
    CoUninitialize();
  }).join();
}

}  // namespace
