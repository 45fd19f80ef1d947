/*
 * Exercises the device-context calls CreateDCW, GetDeviceCaps and StretchDIBits, and the
 * StartDocW, StartPage, EndPage, EndDoc and AbortDoc sequence, against a configured label printer
 * whose pages land as PNG files in a scratch folder. The fixture installs one label printer with
 * uneven margins. Afterwards it requires that no device context or document is still open, then
 * reinstalls the built-in description. draw runs a complete one-page job around a drawing callback
 * and reads that page back, so tests can compare pixels at page coordinates. Other tests count
 * recorded jobs and the files left in the output folder.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "support/images.h"
#include "support/scratch_folder.h"
#include "support/virtual_printers.h"

namespace {

using vlm_print_server::platform::to_wide;
using vlm_test::Rgba;

class VirtualDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    auto label = vlm_test::label_printer("Label QL-62");
    label.margins = {15, 30, 45, 60};  // left, top, right, bottom on the portrait page
    vlm_stand_in::Description d;
    d.printers = {label};
    // Pages go to the scratch folder, so each test starts with an empty output folder it can
    // inspect.
    d.output_dir = dir.path();
    vlm_stand_in::install(std::move(d));
  }
  void TearDown() override {
    EXPECT_EQ(vlm_stand_in::live_device_contexts(), 0);
    EXPECT_EQ(vlm_stand_in::open_documents(), 0);
    vlm_stand_in::install(vlm_stand_in::builtin_description());
  }
  // A null driver passes a null driver name; any other value is passed through, which lets tests
  // try "WINSPOOL" and "DISPLAY".
  HDC create(const DEVMODEW* dm = nullptr, const char* driver = nullptr) {
    const auto name = to_wide("Label QL-62");
    const auto drv = to_wide(driver ? driver : "");
    return CreateDCW(driver ? drv.c_str() : nullptr, name.c_str(), nullptr, dm);
  }
  static std::vector<int> caps(HDC hdc) {
    std::vector<int> out;
    // The order here is the order of the expected vectors in the metrics test.
    for (int index : {HORZRES, VERTRES, LOGPIXELSX, LOGPIXELSY, PHYSICALWIDTH, PHYSICALHEIGHT,
                      PHYSICALOFFSETX, PHYSICALOFFSETY})
      out.push_back(GetDeviceCaps(hdc, index));
    return out;
  }
  // Draws 32-bit BGR rows on one page and returns the printed page.
  vlm_test::Page draw(const std::function<void(HDC)>& body) {
    HDC hdc = create();
    const auto doc = to_wide("t");
    DOCINFOW info{static_cast<int>(sizeof(DOCINFOW)), doc.c_str(), nullptr, nullptr, 0};
    EXPECT_GT(StartDocW(hdc, &info), 0);
    EXPECT_GT(StartPage(hdc), 0);
    body(hdc);
    EXPECT_GT(EndPage(hdc), 0);
    EXPECT_GT(EndDoc(hdc), 0);
    EXPECT_TRUE(DeleteDC(hdc));
    // Reads back the first page of the job recorded last.
    return vlm_test::read_page(vlm_stand_in::printed_jobs().back().pages.at(0));
  }
  vlm_test::ScratchFolder dir;
};

// A 32-bit BI_RGB header; a negative height makes the DIB top-down, a positive one bottom-up.
BITMAPINFO dib(int w, int h) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// Lengths convert at 300 dpi and round to the nearest pixel: 620 tenths of a millimetre is 62 /
// 25.4 * 300 = 732.3, so 732, and 1000 gives 1181.1, so 1181; the printable width is 732 - 18 - 53
// = 661.
TEST_F(VirtualDevice, MetricsFollowPaperOrientationResolutionAndMargins) {
  // 62 x 100 mm at 300 dpi; margins 15/30/45/60 tenths of a millimetre are 18/35/53/71 px.
  HDC portrait = create();
  ASSERT_NE(portrait, nullptr);
  EXPECT_EQ(caps(portrait),
            (std::vector<int>{732 - 18 - 53, 1181 - 35 - 71, 300, 300, 732, 1181, 18, 35}));
  EXPECT_TRUE(DeleteDC(portrait));

  DEVMODEW dm{};
  dm.dmSize = sizeof(DEVMODEW);
  dm.dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_PRINTQUALITY | DM_YRESOLUTION;
  dm.dmOrientation = DMORIENT_LANDSCAPE;
  dm.dmPaperSize = 260;  // 62 x 29 mm
  dm.dmPrintQuality = 600;
  dm.dmYResolution = 300;
  // Print quality 600 is the x resolution and dmYResolution 300 the y one; once turned, the 62 mm
  // length runs down at 600 dpi (62 / 25.4 * 600 = 1464.6, so 1465), the top margin 106 is the
  // portrait right margin of 45 at 600 dpi, and the bottom 35 is the portrait left margin of 15.
  HDC landscape = create(&dm, "WINSPOOL");
  ASSERT_NE(landscape, nullptr);
  // Turned: 29 mm across at 300 dpi (the y resolution turns with it), 62 mm down at 600 dpi;
  // the portrait top margin is now the left one.
  EXPECT_EQ(caps(landscape),
            (std::vector<int>{343 - 35 - 71, 1465 - 106 - 35, 300, 600, 343, 1465, 35, 106}));
  EXPECT_TRUE(DeleteDC(landscape));

  dm.dmOrientation = DMORIENT_PORTRAIT;
  dm.dmPaperSize = DMPAPER_USER;
  dm.dmPaperWidth = 500;
  dm.dmPaperLength = 800;
  // Only DM_PAPERSIZE is flagged now, so orientation and the 600 dpi are ignored and the default
  // 300 dpi applies: 500 tenths is 50 / 25.4 * 300 = 590.6, so 591, and 800 gives 944.9, so 945.
  dm.dmFields = DM_PAPERSIZE;
  HDC user = create(&dm);
  EXPECT_EQ(GetDeviceCaps(user, PHYSICALWIDTH), 591);
  EXPECT_EQ(GetDeviceCaps(user, PHYSICALHEIGHT), 945);
  EXPECT_TRUE(DeleteDC(user));
}

TEST_F(VirtualDevice, RefusesUnknownPrintersAndOtherDrivers) {
  const auto unknown = to_wide("label ql-62");
  SetLastError(0);
  // The name differs only in case and is refused.
  EXPECT_EQ(CreateDCW(nullptr, unknown.c_str(), nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
  // A "DISPLAY" driver is refused, where "WINSPOOL" was accepted in the metrics test.
  EXPECT_EQ(create(nullptr, "DISPLAY"), nullptr);
  EXPECT_FALSE(DeleteDC(nullptr));
  EXPECT_EQ(StartPage(nullptr), SP_ERROR);
}

// Coordinates are relative to the printable area, which page.at reaches after adding the offsets
// 18 and 35; each successful call is expected to return the number of source rows.
TEST_F(VirtualDevice, StretchDIBitsClipsCropsFlipsAndMirrors) {
  // Four pixels blue, green, red, black (B, G, R, unused order).
  const std::uint8_t row[] = {255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 0};
  const Rgba blue{0, 0, 255, 255}, green{0, 255, 0, 255}, red{255, 0, 0, 255}, black{0, 0, 0, 255},
      white{255, 255, 255, 255};
  const auto page = draw([&](HDC hdc) {
    // First call: x -2 puts the blue and green pixels off the left edge, leaving red at 0 and
    // black at 1.
    auto top_down = dib(4, -1);
    // Negative offset: the first two columns fall off the printable area.
    EXPECT_EQ(StretchDIBits(hdc, -2, 0, 4, 1, 0, 0, 4, 1, row, &top_down, DIB_RGB_COLORS, SRCCOPY),
              1);
    // Scaled 2x and mirrored.
    EXPECT_EQ(
        StretchDIBits(hdc, 10 + 8, 10, -8, 1, 0, 0, 4, 1, row, &top_down, DIB_RGB_COLORS, SRCCOPY),
        1);
    // A bottom-up DIB of two rows: its first row in memory is the lower one.
    const std::uint8_t rows[] = {255, 0, 0, 0, 0, 0, 255, 0};
    // As checked below, the lower row, y 11, shows the first row in memory and y 10 shows the
    // second.
    auto bottom_up = dib(1, 2);
    EXPECT_EQ(
        StretchDIBits(hdc, 30, 10, 1, 2, 0, 0, 1, 2, rows, &bottom_up, DIB_RGB_COLORS, SRCCOPY), 2);
    // Only 32-bit BI_RGB is understood.
    auto wrong = dib(4, -1);
    wrong.bmiHeader.biBitCount = 24;
    EXPECT_EQ(StretchDIBits(hdc, 0, 0, 4, 1, 0, 0, 4, 1, row, &wrong, DIB_RGB_COLORS, SRCCOPY), 0);
    // Past the printable area's right edge nothing is drawn into the margin.
    EXPECT_EQ(
        StretchDIBits(hdc, 661 - 2, 20, 4, 1, 0, 0, 4, 1, row, &top_down, DIB_RGB_COLORS, SRCCOPY),
        1);
  });
  // These equal PHYSICALOFFSETX and PHYSICALOFFSETY of the portrait page.
  const int ox = 18, oy = 35;
  EXPECT_EQ(page.at(ox - 1, oy), white);  // the left margin stays white
  EXPECT_EQ(page.at(ox + 0, oy), red);
  EXPECT_EQ(page.at(ox + 1, oy), black);
  EXPECT_EQ(page.at(ox + 2, oy), white);
  // Destination x 18 with width -8 covers x 10 to 17 mirrored, each source pixel doubled.
  const Rgba mirrored[] = {black, black, red, red, green, green, blue, blue};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(page.at(ox + 10 + i, oy + 10), mirrored[i]) << i;
  EXPECT_EQ(page.at(ox + 30, oy + 10), red);
  EXPECT_EQ(page.at(ox + 30, oy + 11), blue);
  // The last call starts at 659 of the 661 printable columns, so only blue and green fit.
  EXPECT_EQ(page.at(ox + 659, oy + 20), blue);
  EXPECT_EQ(page.at(ox + 660, oy + 20), green);
  EXPECT_EQ(page.at(ox + 661, oy + 20), white);  // first margin column
}

// Expects SP_ERROR for a second StartDocW on the same context and for ending or aborting an
// already aborted job, and no recorded job or file from either context.
TEST_F(VirtualDevice, AnAbortedOrUnendedJobWritesNothing) {
  const auto before = vlm_stand_in::printed_jobs().size();
  const auto doc = to_wide("t");
  DOCINFOW info{static_cast<int>(sizeof(DOCINFOW)), doc.c_str(), nullptr, nullptr, 0};
  HDC a = create();
  ASSERT_GT(StartDocW(a, &info), 0);
  ASSERT_GT(StartPage(a), 0);
  EXPECT_EQ(StartDocW(a, &info), SP_ERROR);  // one document at a time
  EXPECT_GT(AbortDoc(a), 0);
  EXPECT_EQ(AbortDoc(a), SP_ERROR);
  EXPECT_EQ(EndDoc(a), SP_ERROR);
  EXPECT_TRUE(DeleteDC(a));
  HDC b = create();
  ASSERT_GT(StartDocW(b, &info), 0);
  EXPECT_EQ(vlm_stand_in::open_documents(), 1);
  EXPECT_TRUE(DeleteDC(b));  // deleting the context discards its open job
  EXPECT_EQ(vlm_stand_in::printed_jobs().size(), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// page_output must be a JSON boolean; with false a whole job runs and succeeds but leaves no
// recorded job and no file.
TEST_F(VirtualDevice, ADescriptionWithoutPageOutputDrawsButWritesNothing) {
  auto description = vlm_stand_in::parse_description(
      R"({"printers":[{"name":"Label QL-62","papers":[{"id":1,"width":620,"length":1000}]}],)"
      R"("page_output":false})");
  ASSERT_TRUE(description) << description.error();
  EXPECT_FALSE(description->page_output);
  EXPECT_FALSE(vlm_stand_in::parse_description(R"({"page_output":0})"));
  description->output_dir = dir.path();
  vlm_stand_in::install(std::move(*description));
  const auto before = vlm_stand_in::printed_jobs().size();
  const auto doc = to_wide("t");
  DOCINFOW info{static_cast<int>(sizeof(DOCINFOW)), doc.c_str(), nullptr, nullptr, 0};
  HDC hdc = create();
  ASSERT_GT(StartDocW(hdc, &info), 0);
  ASSERT_GT(StartPage(hdc), 0);
  EXPECT_GT(EndPage(hdc), 0);
  EXPECT_GT(EndDoc(hdc), 0);
  EXPECT_EQ(vlm_stand_in::open_documents(), 0);
  EXPECT_TRUE(DeleteDC(hdc));
  EXPECT_EQ(vlm_stand_in::printed_jobs().size(), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Four threads each run five jobs on their own contexts; all 20 must leave a distinct PNG and a
// distinct record in the printer's subfolder.
TEST_F(VirtualDevice, JobFileNamesNeverCollide) {
  const auto doc = to_wide("t");
  auto job = [&] {
    const auto name = to_wide("Label QL-62");
    HDC hdc = CreateDCW(nullptr, name.c_str(), nullptr, nullptr);
    DOCINFOW info{static_cast<int>(sizeof(DOCINFOW)), doc.c_str(), nullptr, nullptr, 0};
    StartDocW(hdc, &info);
    StartPage(hdc);
    EndPage(hdc);
    EndDoc(hdc);
    DeleteDC(hdc);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) job();
    });
  for (auto& t : threads) t.join();
  // Output is flushed before the folder is listed so that every job's files are counted.
  vlm_stand_in::flush_page_output();
  std::set<std::string> pngs, records;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "Label QL-62"))
    (e.path().extension() == ".png" ? pngs : records).insert(e.path().filename().string());
  EXPECT_EQ(pngs.size(), 20u);
  EXPECT_EQ(records.size(), 20u);
}

// lpszOutput in DOCINFOW sends the page to that path, with the record beside it under the same
// name plus .json.
TEST_F(VirtualDevice, OutputFileOfTheDocumentIsHonoured) {
  const auto target = dir.path() / "mine.png";
  const auto doc = to_wide("t");
  const auto output = to_wide(target.string());
  HDC hdc = create();
  DOCINFOW info{static_cast<int>(sizeof(DOCINFOW)), doc.c_str(), output.c_str(), nullptr, 0};
  ASSERT_GT(StartDocW(hdc, &info), 0);
  ASSERT_GT(StartPage(hdc), 0);
  ASSERT_GT(EndDoc(hdc), 0);  // the open page is ended with the document
  EXPECT_TRUE(DeleteDC(hdc));
  vlm_stand_in::flush_page_output();
  // 732 is the portrait page's physical width at 300 dpi.
  EXPECT_EQ(vlm_test::read_page(target).width, 732);
  EXPECT_TRUE(std::filesystem::exists(target.string() + ".json"));
}

}  // namespace
