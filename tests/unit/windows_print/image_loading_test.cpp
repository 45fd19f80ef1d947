#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/stand_in/png_read.h"
#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "support/image_bombs.h"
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
  void write(const std::filesystem::path& path, const std::string& bytes) {
    vlm_test::write_bytes(path, {bytes.begin(), bytes.end()});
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

// The same source, claiming another size (the load itself refuses such sizes).
gdi::WicImage claiming(const gdi::WicImage& image, std::uint32_t width, std::uint32_t height) {
  image.source()->AddRef();
  return gdi::WicImage(image.source(), width, height, false);
}

TEST_F(ImageLoading, BuffersOf4GiBOrMoreAreRefused) {
  const auto path = dir.path() / "ok.png";
  vlm_test::write_image(path, "png", 2, 2, [](int, int) { return Rgba{1, 2, 3, 255}; });
  auto loaded = gdi::load_image_wic(path.string());
  ASSERT_TRUE(loaded) << loaded.error();
  // 32768 x 32768 x 4 is exactly 4 GiB.
  const auto image = claiming(*loaded, 32768, 32768);
  const auto pixels = gdi::copy_bgra_pixels(image);
  ASSERT_FALSE(pixels);
  EXPECT_EQ(pixels.error(),
            "Failed to copy pixel data: 32768x32768 pixels need 4294967296 bytes, 4 GiB or more");
}

TEST_F(ImageLoading, ABufferThatCannotBeAllocatedFailsWithoutEndingTheProcess) {
  const auto path = dir.path() / "ok.png";
  vlm_test::write_image(path, "png", 2, 2, [](int, int) { return Rgba{1, 2, 3, 255}; });
  auto loaded = gdi::load_image_wic(path.string());
  ASSERT_TRUE(loaded) << loaded.error();
  // Just under 4 GiB, with the address space capped well below it.
  const auto image = claiming(*loaded, 65535, 16383);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit capped = saved;
  capped.rlim_cur = 3ull << 30;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &capped), 0);
  const auto pixels = gdi::copy_bgra_pixels(image);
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

// A file of a few bytes can claim any size. Such a frame is refused from its header: nothing of
// it is decoded and no buffer is made for it.
TEST_F(ImageLoading, FramesOverThePixelBoundAreRefusedFromTheirHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const std::string bomb = "Image too large: 30000x30000 pixels, at most 50000000";
  const Case cases[] = {
      {"bomb.png", vlm_test::bomb_png(30000, 30000), bomb},
      {"bomb.gif", vlm_test::bomb_gif(30000, 30000), bomb},
      {"bomb.jpg", vlm_test::bomb_jpeg(30000, 30000), bomb},
      {"bomb.bmp", vlm_test::bomb_bmp(30000, 30000), bomb},
      // Wider than 65535 pixels.
      {"wide.png", vlm_test::bomb_png(70000, 1000),
       "Image too large: 70000x1000 pixels, at most 50000000"},
      {"over.gif", vlm_test::bomb_gif(10001, 5000),
       "Image too large: 10001x5000 pixels, at most 50000000"},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    vlm_test::write_bytes(path, {c.bytes.begin(), c.bytes.end()});
    const long decodes = vlm_stand_in::pixel_decodes();
    const auto image = gdi::load_image_wic(path.string());
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error(), c.error) << c.name;
    EXPECT_EQ(vlm_stand_in::pixel_decodes(), decodes) << c.name << " was decoded";
    EXPECT_EQ(vlm_stand_in::com_initialisations(), 0) << c.name;
    EXPECT_EQ(vlm_stand_in::live_com_objects(), 0) << c.name;
  }
}

TEST_F(ImageLoading, FramesUpToThePixelBoundLoad) {
  // A4 at 600 dpi, and exactly the bound; loading reads only their headers.
  const std::pair<const char*, std::string> files[] = {
      {"a4.png", vlm_test::bomb_png(4961, 7016)},     {"a4.gif", vlm_test::bomb_gif(4961, 7016)},
      {"a4.jpg", vlm_test::bomb_jpeg(4961, 7016)},    {"a4.bmp", vlm_test::bomb_bmp(4961, 7016)},
      {"bound.png", vlm_test::bomb_png(10000, 5000)},
  };
  for (const auto& [name, bytes] : files) {
    const auto path = dir.path() / name;
    vlm_test::write_bytes(path, {bytes.begin(), bytes.end()});
    const long decodes = vlm_stand_in::pixel_decodes();
    const auto image = gdi::load_image_wic(path.string());
    ASSERT_TRUE(image) << name << ": " << image.error();
    EXPECT_EQ(static_cast<std::uint64_t>(image->width()) * image->height(),
              std::string(name).starts_with("a4") ? 4961u * 7016u : 50'000'000u)
        << name;
    EXPECT_EQ(vlm_stand_in::pixel_decodes(), decodes) << name << " was decoded";
  }
  // The bound exactly, and one pixel more, whatever the shape.
  const auto path = dir.path() / "ok.png";
  vlm_test::write_image(path, "png", 2, 2, [](int, int) { return Rgba{1, 2, 3, 255}; });
  inject({{"GetSize.width", 2}, {"GetSize.height", 25'000'000}});
  EXPECT_TRUE(gdi::load_image_wic(path.string()));
  inject({{"GetSize.width", 3}, {"GetSize.height", 16'666'667}});
  const auto over = gdi::load_image_wic(path.string());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Image too large: 3x16666667 pixels, at most 50000000");
}

// As the system's codecs do, the stand-in decodes a file's pixels only when they are copied, and
// keeps nothing of them afterwards.
TEST_F(ImageLoading, PixelsAreDecodedWhenCopiedAndOnlyThen) {
  for (const std::string format : {"png", "jpeg", "bmp", "gif"}) {
    const auto path = dir.path() / ("small." + format);
    if (format == "gif")
      vlm_test::write_bytes(path, vlm_test::two_frame_gif());
    else
      vlm_test::write_image(path, format, 2, 2, [](int, int) { return Rgba{9, 8, 7, 255}; });
    const long before = vlm_stand_in::pixel_decodes();
    auto image = gdi::load_image_wic(path.string());
    ASSERT_TRUE(image) << format << ": " << image.error();
    EXPECT_EQ(vlm_stand_in::pixel_decodes(), before) << format;
    for (int copy = 1; copy <= 2; ++copy) {
      const auto pixels = gdi::copy_bgra_pixels(*image);
      ASSERT_TRUE(pixels) << format << ": " << pixels.error();
      EXPECT_EQ(vlm_stand_in::pixel_decodes(), before + copy) << format;
    }
  }
}

TEST(PixelMemoryGate, LetsInWhatFitsInArrivalOrderAndTheRestWaits) {
  gdi::PixelMemoryGate gate(100);
  auto first = gate.enter(60);
  EXPECT_EQ(gate.in_use(), 60u);
  std::atomic<int> entered{0};
  std::optional<gdi::PixelMemoryGate::Pass> second, third;
  std::thread large([&] {
    second = gate.enter(60);
    ++entered;
  });
  while (gate.waiting() < 1) std::this_thread::yield();
  // A small one that would fit waits behind the large one that came first.
  std::thread small([&] {
    third = gate.enter(10);
    ++entered;
  });
  while (gate.waiting() < 2) std::this_thread::yield();
  EXPECT_EQ(entered, 0);
  EXPECT_EQ(gate.in_use(), 60u);
  first = {};
  large.join();
  small.join();
  EXPECT_EQ(entered, 2);
  EXPECT_EQ(gate.in_use(), 70u);
  EXPECT_EQ(gate.peak(), 70u);
  second.reset();
  third.reset();
  EXPECT_EQ(gate.in_use(), 0u);
  // More than the capacity passes alone, charged as the whole capacity.
  {
    const auto whole = gate.enter(1000);
    EXPECT_EQ(gate.in_use(), 100u);
  }
  EXPECT_EQ(gate.in_use(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST_F(ImageLoading, ABufferHoldsItsShareOfTheGateSoLargeDecodesTakeTurns) {
  const auto path = dir.path() / "64.png";
  vlm_test::write_image(path, "png", 64, 64, [](int x, int y) {
    return Rgba{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 5, 255};
  });
  constexpr std::uint64_t kBuffer = 64 * 64 * 4;
  // Room for one buffer: a second copy waits, undecoded, until the first buffer is freed.
  gdi::PixelMemoryGate gate(kBuffer);
  auto image = gdi::load_image_wic(path.string());
  ASSERT_TRUE(image) << image.error();
  std::optional<gdi::PixelBuffer> held;
  {
    auto pixels = gdi::copy_bgra_pixels(*image, gate);
    ASSERT_TRUE(pixels) << pixels.error();
    held = std::move(*pixels);
  }
  EXPECT_EQ(gate.in_use(), kBuffer);
  const long decodes = vlm_stand_in::pixel_decodes();
  std::atomic<bool> copied{false};
  std::thread other([&] {
    auto own = gdi::load_image_wic(path.string());
    ASSERT_TRUE(own) << own.error();
    const auto pixels = gdi::copy_bgra_pixels(*own, gate);
    EXPECT_TRUE(pixels);
    EXPECT_EQ(pixels->data()[2 + 4 * (64 * 3 + 7)], 7);  // red of (7, 3)
    copied = true;
  });
  while (gate.waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(copied);
  EXPECT_EQ(vlm_stand_in::pixel_decodes(), decodes);
  held.reset();
  other.join();
  EXPECT_TRUE(copied);
  EXPECT_EQ(gate.peak(), kBuffer);
  EXPECT_EQ(gate.in_use(), 0u);

  // Without a gate named, the process's own is charged while the buffer lives, with the direct
  // PNG reader's two rows (4 + 8 bytes a pixel of an RGBA PNG).
  auto& process = gdi::pixel_memory_gate();
  EXPECT_EQ(process.capacity(), 400'000'000u);
  const std::uint64_t idle = process.in_use();
  {
    const auto pixels = gdi::copy_bgra_pixels(*image);
    ASSERT_TRUE(pixels) << pixels.error();
    EXPECT_EQ(process.in_use(), idle + kBuffer + 64 * (4 + 8));
  }
  EXPECT_EQ(process.in_use(), idle);
}

// A PNG's text chunks reach nothing of the print: they are stepped over wherever they stand, and
// the file's header is read once for a load and its copy.
TEST_F(ImageLoading, TextChunksOfAPngAreSteppedOverAndItsHeaderReadOnce) {
  const auto plain = dir.path() / "plain.png";
  vlm_test::write_image(plain, "png", 3, 2, [](int x, int y) {
    return Rgba{static_cast<std::uint8_t>(40 * x), static_cast<std::uint8_t>(90 * y), 7,
                static_cast<std::uint8_t>(100 + x)};
  });
  const std::string large(100'000, 'a');
  const std::string before = vlm_test::text_chunk("zTXt", "Comment", large) +
                             vlm_test::text_chunk("zTXt", "Comment", large) +
                             vlm_test::text_chunk("iTXt", "XML", large) +
                             vlm_test::text_chunk("tEXt", "Title", "badge");
  const std::string after = vlm_test::text_chunk("zTXt", "Comment", large);
  std::ifstream in(plain, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto texts = dir.path() / "texts.png";
  write(texts, vlm_test::with_chunks(bytes, before, after));

  const auto expected = pixels_of(plain);
  ASSERT_FALSE(expected.empty());
  const long decoded = vlm_stand_in::png_text_chunks_decoded();
  const long headers = vlm_stand_in::header_reads_made();
  EXPECT_EQ(pixels_of(texts), expected);
  EXPECT_EQ(vlm_stand_in::png_text_chunks_decoded(), decoded) << "text chunks were inflated";
  EXPECT_EQ(vlm_stand_in::header_reads_made(), headers + 1);
}

// Refused from the count of its scans, before a decoder is made for it; up to the bound it
// prints.
TEST_F(ImageLoading, AJpegOfTooManyScansIsRefusedBeforeAnyDecoderSeesIt) {
  struct Case {
    int components;
    std::uint32_t scans;
    const char* error;
  };
  const Case cases[] = {
      {1, 501, "Image has too many scans: 501 JPEG scans, at most 500"},
      {4, 2000, "Image has too many scans: 2000 JPEG scans, at most 500"},
      {1, 500, nullptr},
      {3, 12, nullptr},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / "scans.jpg";
    write(path, vlm_test::progressive_jpeg(24, 16, c.components, c.scans));
    const long headers = vlm_stand_in::header_reads_made();
    const long decodes = vlm_stand_in::pixel_decodes();
    auto image = gdi::load_image_wic(path.string());
    if (c.error != nullptr) {
      ASSERT_FALSE(image) << c.scans;
      EXPECT_EQ(image.error(), c.error);
      EXPECT_EQ(vlm_stand_in::header_reads_made(), headers) << "a decoder was made";
      EXPECT_EQ(vlm_stand_in::pixel_decodes(), decodes);
      continue;
    }
    ASSERT_TRUE(image) << c.scans << ": " << image.error();
    const auto pixels = gdi::copy_bgra_pixels(*image);
    ASSERT_TRUE(pixels) << c.scans << ": " << pixels.error();
    EXPECT_EQ(pixels->size(), 24u * 16 * 4);
    if (c.components != 4) {  // all coefficients zero: mid-grey
      EXPECT_NEAR(pixels->data()[0], 128, 1);
    }
    EXPECT_EQ(pixels->data()[3], 255);
  }
}

// The gate is charged, before decoding, with the buffer and what the stand-in's decoder holds
// beside it while the buffer is filled.
TEST_F(ImageLoading, TheGateIsChargedWithWhatTheDecoderHoldsBesideTheBuffer) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t charge;
  };
  const Case cases[] = {
      // 3840 bytes of buffer, gdk-pixbuf's CMYK picture of 160 bytes a row, and libjpeg's
      // coefficients of the progressive image: 5 x 3 blocks of 128 bytes for each component.
      {"cmyk.jpg", vlm_test::progressive_jpeg(40, 24, 4, 6), 3840 + 160 * 24 + 4 * 5 * 3 * 128},
      // Wider than 65535 pixels, still the direct reader's: decoded into the buffer through two
      // rows of its own, with no picture of gdk-pixbuf's beside it.
      {"wide.png", vlm_test::grey_png(70000, 2), 70000 * 2 * 4 + 70000 * (1 + 8)},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    write(path, c.bytes);
    gdi::PixelMemoryGate gate(10'000'000);
    auto image = gdi::load_image_wic(path.string());
    ASSERT_TRUE(image) << c.name << ": " << image.error();
    const auto pixels = gdi::copy_bgra_pixels(*image, gate);
    ASSERT_TRUE(pixels) << c.name << ": " << pixels.error();
    EXPECT_EQ(gate.in_use(), c.charge) << c.name;
    if (std::string(c.name) == "wide.png") {
      for (const std::uint32_t x : {0u, 251u, 65535u, 69999u})  // grey (x + y) % 251, row 1
        EXPECT_EQ(pixels->data()[(70000 + x) * 4], (x + 1) % 251) << x;
    }
  }
}

// A file the stand-in cannot open fails as CreateFile would, with the open's own error.
TEST_F(ImageLoading, AFailedOpenIsReportedAsTheOpensOwnError) {
  const auto path = dir.path() / "ok.png";
  vlm_test::write_image(path, "png", 2, 2, [](int, int) { return Rgba{1, 2, 3, 255}; });
  const std::string prefix = "Failed to create decoder for '" + path.string() + "': ";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory through descriptors of its own (a pipe): with none left
  // it reports the objects it cannot read as broken.
  GTEST_SKIP() << "needs every descriptor of the process, which the sanitizers' runtime uses too";
#endif

  // No descriptor left: every one up to a lowered limit is taken.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  const int exhausted = errno;
  auto image = gdi::load_image_wic(path.string());
  for (const int fd : taken) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(exhausted, EMFILE);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), prefix + "The system cannot open the file. (0x80070004)");

  // Once descriptors are free again the same file loads.
  EXPECT_TRUE(gdi::load_image_wic(path.string()));
}

}  // namespace
