#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "support/images.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/virtual_printers.h"
#include "windows_print/gdi_renderer.h"

namespace {

namespace gdi = vlm_print_server::windows_print::gdi_renderer;
using vlm_print_server::print_records::PrintSettings;
using vlm_print_server::print_records::ScaleMode;
using vlm_test::Rgba;
using Results = std::map<std::string, std::int64_t, std::less<>>;

// The log target whose messages LogCapture::messages filters on; every expected log list below
// holds only lines under it.
constexpr const char* kTarget = "vlm_print_server::windows_print::gdi_renderer";
// kWhite is the colour inked treats as blank paper, so an image must avoid pure white for its
// whole extent to count as ink.
constexpr Rgba kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kWhite{255, 255, 255, 255};

// A rectangle in page pixels; the defaulted == compares all four fields, so EXPECT_EQ on a Box
// checks position and size together.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Box&) const = default;
};
// Lets gtest print a Box in a failure message as "(x, y) wxh" instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.x << ", " << b.y << ") " << b.w << "x" << b.h;
}

// The smallest rectangle holding every pixel that is not white.
Box inked(const vlm_test::Page& page) {
  // Starts with an inverted box, minimum at the far edge and maximum at -1, so the first inked
  // pixel sets all four bounds.
  int x0 = page.width, y0 = page.height, x1 = -1, y1 = -1;
  for (int y = 0; y < page.height; ++y)
    for (int x = 0; x < page.width; ++x)
      if (!(page.at(x, y) == kWhite)) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  // A page with no ink leaves x1 at -1 and yields the default Box (0, 0) 0x0.
  if (x1 < 0) return {};
  // Bounds are inclusive, hence the +1: ink in columns 18 through 713 gives a width of 696.
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Left half red, right half blue.
Rgba halves(int w, int x) { return x < w / 2 ? kRed : kBlue; }

// Each test gets its own scratch folder, so image files and page output never mix between tests.
class PrintJob : public ::testing::Test {
 protected:
  void SetUp() override { install(); }
  // Restores the builtin printers so that tests in other suites do not see these four or their
  // injected results.
  void TearDown() override { vlm_stand_in::install(vlm_stand_in::builtin_description()); }

  // The label printer (1.5 mm margins), a user-paper printer and one whose user paper has no
  // width; `results` go to the label printer, `shared` to the description.
  void install(Results results = {}, Results shared = {}) {
    auto label = vlm_test::label_printer("Label QL-62");
    // Margins are in tenths of a millimetre: 15 is 1.5 mm, and 1.5 / 25.4 * 300 dpi is about 17.7,
    // which the golden pages show as an 18-pixel margin.
    label.margins = {15, 15, 15, 15};
    // Results map a call name to the value that call returns, for example {"StartDocW", -1}; these
    // apply only to the label printer.
    label.results = std::move(results);
    vlm_stand_in::VirtualPrinter user;
    user.name = "User Paper";
    user.driver_name = "Custom Driver";
    // Paper id 256, named "User", 500 x 800 tenths-mm, so 50 x 80 mm.
    user.papers = {{256, u"User", 500, 800}};
    user.default_paper = 256;
    vlm_stand_in::VirtualPrinter zero = user;
    zero.name = "Zero Width";
    // The default paper is still 256, now with width 0. This is the paper
    // UserPaperWithoutWidthIsRefused prints on.
    zero.papers = {{256, u"User", 0, 1000}, {259, u"62x100mm", 620, 1000}};
    vlm_stand_in::VirtualPrinter margined = user;
    margined.name = "Margined User Paper";
    // 5 / 25.4 * 300 is about 59.06, so 59 pixels are clipped on each side.
    margined.margins = {50, 50, 50, 50};  // 5 mm: 59 device pixels
    vlm_stand_in::Description d;
    d.printers = {label, user, zero, margined};
    // Shared results apply across the description rather than to one printer; the tests use them
    // for the WIC calls CreateDecoderFromFilename, CopyPixels and GetFrame.
    d.results = std::move(shared);
    // Pages and records land under out/<printer name>; written() and the record test look there.
    d.output_dir = dir.path() / "out";
    vlm_stand_in::install(std::move(d));
  }

  // The counter gives each image its own file, so a case never reads an image left by an earlier
  // case.
  std::string image(int w, int h, const std::function<Rgba(int, int)>& pixel) {
    const auto path = dir.path() / ("image-" + std::to_string(++images) + ".png");
    vlm_test::write_image(path, "png", w, h, pixel);
    return path.string();
  }

  // Flushes pending page output first so the search sees it; if nothing was ever written, "out"
  // does not exist and the list is empty.
  std::vector<std::filesystem::path> written(const std::string& extension) const {
    vlm_stand_in::flush_page_output();
    std::vector<std::filesystem::path> files;
    if (!std::filesystem::exists(dir.path() / "out")) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path() / "out"))
      if (e.path().extension() == extension) files.push_back(e.path());
    return files;
  }

  void expect_nothing_left(const std::string& context) {
    EXPECT_EQ(vlm_stand_in::live_device_contexts(), 0) << context;
    EXPECT_EQ(vlm_stand_in::open_documents(), 0) << context;
    EXPECT_EQ(vlm_stand_in::com_initialisations(), 0) << context;
    EXPECT_EQ(vlm_stand_in::live_com_objects(), 0) << context;
    EXPECT_EQ(vlm_stand_in::resource_counts().open_printers, 0u) << context;
  }

  vlm_test::ScratchFolder dir;
  int images = 0;
};

// Fills orientation, "high" quality and the scale mode, leaving both optional fields empty.
// DevmodeLinesShowTenthsAndMillimetres sets paper_id on one of them afterwards.
PrintSettings settings(std::string orientation, ScaleMode scale) {
  return PrintSettings{std::move(orientation), "high", scale, std::nullopt, std::nullopt};
}

TEST_F(PrintJob, GoldenPages) {
  struct Case {
    std::string name;
    std::string printer;
    std::optional<PrintSettings> settings;
    int w, h;
    int page_w, page_h;
    Box box;
  };
  // Worked fit case: 40x20 in 696x1145 takes the smaller factor, 696/40 = 17.4 against 1145/20 =
  // 57.25, giving 696 x 348. The top offset is (1145 - 348) / 2 = 398, plus the 18-pixel margin:
  // 416. In landscape the factor is 1145/40 = 28.625, giving 1145 x 572, and the offset is (696 -
  // 572) / 2 + 18 = 80.
  const Case cases[] = {
      // 62 x 100 mm at 300 dpi: 732 x 1181, 18 px margins, printable 696 x 1145.
      {"fit without settings", "Label QL-62", std::nullopt, 40, 20, 732, 1181, {18, 416, 696, 348}},
      {"stretch",
       "Label QL-62",
       settings("portrait", ScaleMode::Stretch),
       40,
       20,
       732,
       1181,
       {18, 18, 696, 1145}},
      {"none",
       "Label QL-62",
       settings("portrait", ScaleMode::None),
       100,
       50,
       732,
       1181,
       {316, 565, 100, 50}},
      {"fit landscape",
       "Label QL-62",
       settings("landscape", ScaleMode::Fit),
       40,
       20,
       1181,
       732,
       {18, 80, 1145, 572}},
      {"stretch landscape",
       "Label QL-62",
       settings("landscape", ScaleMode::Stretch),
       40,
       20,
       1181,
       732,
       {18, 18, 1145, 696}},
      {"none landscape",
       "Label QL-62",
       settings("landscape", ScaleMode::None),
       100,
       50,
       1181,
       732,
       {540, 341, 100, 50}},
      // User paper 50 x 80 mm: the page is 590 x 944 device pixels from the DEVMODE.
      {"user paper", "User Paper", std::nullopt, 59, 94, 591, 945, {0, 2, 590, 940}},
      // In landscape the paper is turned as the device turns it: 80 mm across, 50 mm down.
      {"user paper landscape",
       "User Paper",
       settings("landscape", ScaleMode::Fit),
       59,
       94,
       945,
       591,
       {287, 0, 370, 590}},
  };
  // For user paper in landscape, 59x94 into 944x590 gives the factor 590/94 ≈ 6.277: 370 x 590,
  // placed at (944 - 370) / 2 = 287 with no margin added.
  for (const auto& c : cases) {
    // Counting jobs before the print makes each case check exactly one new job with one page, even
    // though jobs from earlier cases remain listed.
    const auto before = vlm_stand_in::printed_jobs().size();
    const auto path = image(c.w, c.h, [&](int x, int) { return halves(c.w, x); });
    const auto result = gdi::print_image_file(c.printer, path, c.settings);
    // ASSERT ends the whole loop at the first failing case, since the page checks below need a
    // printed job.
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    const auto jobs = vlm_stand_in::printed_jobs();
    ASSERT_EQ(jobs.size(), before + 1) << c.name;
    ASSERT_EQ(jobs.back().pages.size(), 1u) << c.name;
    const auto page = vlm_test::read_page(jobs.back().pages[0]);
    EXPECT_EQ(page.width, c.page_w) << c.name;
    EXPECT_EQ(page.height, c.page_h) << c.name;
    const Box box = inked(page);
    EXPECT_EQ(box, c.box) << c.name;
    // Sampling at a quarter and three quarters of the box checks that red stays left and blue
    // right, so the image was neither mirrored nor rotated inside its box.
    EXPECT_EQ(page.at(box.x + box.w / 4, box.y + box.h / 2), kRed) << c.name;
    EXPECT_EQ(page.at(box.x + box.w * 3 / 4, box.y + box.h / 2), kBlue) << c.name;
    expect_nothing_left(c.name);
  }
}

// A user paper with unprintable margins: the page is the whole label, placed from its corner, so
// a badge of the label's shape fills it and the device's margins clip it equally on every side.
TEST_F(PrintJob, AUserPaperPageIsTheWholeLabelFromItsCorner) {
  constexpr Rgba kGreen{0, 255, 0, 255}, kBlack{0, 0, 0, 255};
  struct Case {
    const char* name;
    std::optional<PrintSettings> settings;
    int w, h;            // the badge, shaped as the label
    int page_w, page_h;  // the whole paper as the device has it
  };
  // The badge has the label's own 50:80 shape, so fit scales it by 590/50 = 11.8 = 944/80 and it
  // covers the whole page. The device's 59-pixel margins then leave 591 - 118 = 473 inked columns
  // in portrait.
  const Case cases[] = {
      {"portrait", std::nullopt, 50, 80, 591, 945},
      {"landscape", settings("landscape", ScaleMode::Fit), 80, 50, 945, 591},
  };
  for (const auto& c : cases) {
    // Four quadrants: red and blue at the top, green and black at the bottom.
    const auto path = image(c.w, c.h, [&](int x, int y) {
      return y < c.h / 2 ? (x < c.w / 2 ? kRed : kBlue) : (x < c.w / 2 ? kGreen : kBlack);
    });
    const auto result = gdi::print_image_file("Margined User Paper", path, c.settings);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    const auto page = vlm_test::read_page(vlm_stand_in::printed_jobs().back().pages[0]);
    EXPECT_EQ(page.width, c.page_w) << c.name;
    EXPECT_EQ(page.height, c.page_h) << c.name;
    // Everything printable is inked: the badge covers the label.
    EXPECT_EQ(inked(page), (Box{59, 59, c.page_w - 118, c.page_h - 118})) << c.name;
    // Centred on the label: as much of each half is cut off by the margins on either side (the
    // paper's odd pixel aside).
    auto count = [&](Rgba colour, bool across, int at) {
      int n = 0;
      for (int i = 0; i < (across ? page.width : page.height); ++i)
        n += (across ? page.at(i, at) : page.at(at, i)) == colour ? 1 : 0;
      return n;
    };
    // A quarter of the way down lies in the top half (red and blue), and a quarter across lies in
    // the left half (red and green).
    const int top_row = c.page_h / 4, left_column = c.page_w / 4;
    // A tolerance of 2 absorbs the paper's odd pixel and the rounding of the centre.
    EXPECT_NEAR(count(kRed, true, top_row), count(kBlue, true, top_row), 2) << c.name;
    EXPECT_NEAR(count(kRed, false, left_column), count(kGreen, false, left_column), 2) << c.name;
    expect_nothing_left(c.name);
  }
}

TEST_F(PrintJob, AnImageLargerThanThePageIsCroppedEquallyOnBothSides) {
  // 100 px larger than the printable area each way, with a 50 px red frame: centred, the frame
  // falls outside on all four sides and only the blue inside shows.
  const int w = 696 + 100, h = 1145 + 100;
  const auto path = image(w, h, [&](int x, int y) {
    return x < 50 || y < 50 || x >= w - 50 || y >= h - 50 ? kRed : kBlue;
  });
  // With no scaling the offset is (696 - 796) / 2 = -50, so the image starts 50 pixels before the
  // printable edge and exactly its 50-pixel red frame is cut off.
  ASSERT_TRUE(gdi::print_image_file("Label QL-62", path, settings("portrait", ScaleMode::None)));
  const auto page = vlm_test::read_page(vlm_stand_in::printed_jobs().back().pages[0]);
  EXPECT_EQ(inked(page), (Box{18, 18, 696, 1145}));
  // Every printable pixel must be blue: one red pixel would mean the crop was uneven by at least
  // one pixel.
  long not_blue = 0;
  for (int y = 18; y < 18 + 1145; ++y)
    for (int x = 18; x < 18 + 696; ++x) not_blue += page.at(x, y) == kBlue ? 0 : 1;
  EXPECT_EQ(not_blue, 0);
}

TEST_F(PrintJob, TransparencyIsFlattenedOntoWhite) {
  // Black at alpha 128, 1, 254 and 0, then an opaque colour.
  const Rgba row[] = {
      {0, 0, 0, 128}, {0, 0, 0, 1}, {0, 0, 0, 254}, {0, 0, 0, 0}, {10, 20, 30, 255}};
  const auto path = image(5, 1, [&](int x, int) { return row[x]; });
  ASSERT_TRUE(gdi::print_image_file("Label QL-62", path, settings("portrait", ScaleMode::None)));
  const auto page = vlm_test::read_page(vlm_stand_in::printed_jobs().back().pages[0]);
  // Centred: (696 - 5) / 2 = 345 and (1145 - 1) / 2 = 572, after the 18 px margins.
  const Rgba expected[] = {
      {126, 126, 126, 255}, {254, 254, 254, 255}, {0, 0, 0, 255}, kWhite, {10, 20, 30, 255}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(page.at(363 + i, 590), expected[i]) << i;
}

// The record is a JSON file next to the page; dmPaperSize 259 is the label printer's default paper
// as the DEVMODE carries it.
TEST_F(PrintJob, TheRecordBesideThePageNamesPrinterDocumentAndDevmode) {
  const auto path = image(4, 4, [](int, int) { return kRed; });
  ASSERT_TRUE(gdi::print_image_file("Label QL-62", path, std::nullopt));
  const auto job = vlm_stand_in::printed_jobs().back();
  EXPECT_EQ(job.pages[0].parent_path(), dir.path() / "out" / "Label QL-62");
  std::ifstream in(job.record);
  const auto record = nlohmann::json::parse(in);
  EXPECT_EQ(record["printer"], "Label QL-62");
  EXPECT_EQ(record["document"], "Print Job");
  EXPECT_EQ(record["devmode"]["dmPaperSize"], 259);
  EXPECT_EQ(record["page"]["printable_width"], 696);
  EXPECT_EQ(record["pages"][0], job.pages[0].filename().string());
}

// Every line of a complete run on the label printer with a 40x20 image and no settings, in order.
// The position (0, 398) is within the printable area; the golden page adds the 18-pixel margin,
// giving 416.
std::vector<std::string> success_log(const std::string& path) {
  return {
      "Loading image with WIC: " + path,
      "Image loaded: 40x20",
      "Configuring printer settings",
      "  Step 1: Getting default DEVMODE from printer",
      "  Step 1: ✓ Default DEVMODE retrieved",
      "Creating printer device context",
      "  DEVMODE values being passed to CreateDCW:",
      "    dmPaperSize: 259",
      "    dmPaperWidth: 620 tenths-mm (62 mm)",
      "    dmPaperLength: 1000 tenths-mm (100 mm)",
      "    dmFields: 0x00013F13",
      "  PrinterDC::new - Converting printer name to wide string",
      "  PrinterDC::new - Calling CreateDCW with DEVMODE",
      "  PrinterDC::new - CreateDCW returned, checking validity",
      "  PrinterDC::new - ✓ Printer DC created successfully",
      "Starting print job",
      "Starting page",
      "Rendering image to printer",
      "  Page dimensions from GetDeviceCaps:",
      "    Printable area (HORZRES x VERTRES): 696 x 1145 pixels",
      "    Physical page (PHYSICALWIDTH x PHYSICALHEIGHT): 732 x 1181 pixels",
      "    DPI (LOGPIXELSX x LOGPIXELSY): 300 x 300",
      "    Calculated page size: 62.0 x 100.0 mm",
      "  Calculating image placement:",
      "    Image size: 40 x 20 pixels",
      "    Page size: 696 x 1145 pixels",
      "    Scale mode: fit",
      "  Image will be rendered at:",
      "    Position: (0, 398)",
      "    Size: 696 x 348 pixels",
      "Ending page",
      "Ending document",
      "Print job completed successfully",
  };
}

// The log up to and including `last`, then `tail`.
std::vector<std::string> log_until(const std::vector<std::string>& full, const std::string& last,
                                   std::vector<std::string> tail) {
  // Copies lines up to the first one equal to `last`. If `last` never occurs, the whole log is
  // copied before the tail.
  std::vector<std::string> out;
  for (const auto& line : full) {
    out.push_back(line);
    if (line == last) break;
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST_F(PrintJob, WithoutSettingsTheLogShowsStepOneOnlyAndFitPlacement) {
  const auto path = image(40, 20, [](int x, int) { return halves(40, x); });
  vlm_test::LogCapture log;
  ASSERT_TRUE(gdi::print_image_file("Label QL-62", path, std::nullopt));
  EXPECT_EQ(log.messages(kTarget), success_log(path));
}

// Each case makes one named call fail and pins four things: the returned text, the last progress
// line, the lines after it, and that the job leaves nothing open and writes no page. The StartDocW
// failures log no abort line, while failures from StartPage on do.
TEST_F(PrintJob, EveryFailingStepReturnsItsTextLogsItsLinesAndLeavesNothing) {
  const std::string abort = "Print job aborted due to error";
  struct Case {
    Results label, shared;
    std::string error;
    std::string last_progress;  // the last progress line written before the failure
    std::vector<std::string> tail;
    bool succeeds = false;
  };
  const auto path = image(40, 20, [](int x, int) { return halves(40, x); });
  // A DeleteDC failure alone still counts as success: the extra error line is logged after "Print
  // job completed successfully".
  const Case cases[] = {
      {{},
       {{"CreateDecoderFromFilename", 0x88982F50}},
       "Failed to create decoder for '" + path + "': The component cannot be found. (0x88982F50)",
       "Loading image with WIC: " + path,
       {}},
      {{{"OpenPrinterW", 1801}},
       {},
       "Failed to open printer: Label QL-62",
       "  Step 1: Getting default DEVMODE from printer",
       {}},
      {{{"CreateDCW", 0}},
       {},
       "Failed to create printer DC",
       "  PrinterDC::new - CreateDCW returned, checking validity",
       {}},
      {{{"CreateDCW", -1}},
       {},
       "Failed to create printer DC",
       "  PrinterDC::new - CreateDCW returned, checking validity",
       {}},
      {{{"StartDocW", -1}}, {}, "StartDoc failed with code -1", "Starting print job", {}},
      {{{"StartDocW", 0}}, {}, "StartDoc failed with code 0", "Starting print job", {}},
      {{{"StartPage", 0}}, {}, "StartPage failed with code 0", "Starting page", {abort}},
      {{{"StartPage", -1}, {"AbortDoc", -1}},
       {},
       "StartPage failed with code -1",
       "Starting page",
       {abort}},
      {{},
       {{"CopyPixels", 0x8007000E}},
       "Failed to copy pixel data: Not enough memory resources are available to complete this "
       "operation. (0x8007000E)",
       "Rendering image to printer",
       {abort}},
      {{{"GetDeviceCaps.HORZRES", 0}},
       {},
       "Invalid page dimensions from GetDeviceCaps: 0x1145",
       "  Page dimensions from GetDeviceCaps:",
       {"    Printable area (HORZRES x VERTRES): 0 x 1145 pixels",
        "    Physical page (PHYSICALWIDTH x PHYSICALHEIGHT): 732 x 1181 pixels",
        "    DPI (LOGPIXELSX x LOGPIXELSY): 300 x 300", "    Calculated page size: 62.0 x 100.0 mm",
        abort}},
      {{{"StretchDIBits", 0}}, {}, "StretchDIBits failed", "    Size: 696 x 348 pixels", {abort}},
      {{{"EndPage", -1}}, {}, "EndPage failed with code -1", "Ending page", {abort}},
      {{{"EndDoc", 0}}, {}, "EndDoc failed with code 0", "Ending document", {abort}},
      {{{"DeleteDC", 0}},
       {},
       "",
       "Print job completed successfully",
       {"Failed to delete printer device context"},
       true},
      {{{"StartDocW", -1}, {"DeleteDC", 0}},
       {},
       "StartDoc failed with code -1",
       "Starting print job",
       {"Failed to delete printer device context"}},
  };
  for (const auto& c : cases) {
    // Reinstalling per case replaces both result maps, so no injected failure carries over into
    // the next case.
    install(c.label, c.shared);
    // The success case has an empty error text, so it is labelled "success" in failure messages.
    const std::string name = c.error.empty() ? "success" : c.error;
    vlm_test::LogCapture log;
    const auto result = gdi::print_image_file("Label QL-62", path, std::nullopt);
    if (c.succeeds) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result) << name;
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(log.messages(kTarget), log_until(success_log(path), c.last_progress, c.tail)) << name;
    // The only lines above Info are the guard's warning and the DeleteDC error.
    for (const auto& r : log.records()) {
      if (r.target == kTarget && r.level != vlm_print_server::logging::Level::Info) {
        EXPECT_TRUE(r.message == abort || r.message == "Failed to delete printer device context")
            << r.message;
      }
    }
    expect_nothing_left(name);
    // Checks that an aborted job leaves no page file. This needs "out" removed between cases, or
    // an earlier case's page would be counted.
    EXPECT_EQ(written(".png").size(), c.succeeds ? 1u : 0u)
        << name << ": aborted jobs write nothing";
    std::filesystem::remove_all(dir.path() / "out");
  }
}

TEST_F(PrintJob, ValidationFailureAfterSettingsIsPassedUp) {
  // Makes the DEVMODE merge call fail. It is reached only because settings are given, so the log
  // stops after step 2, with no abort line.
  auto label = Results{{"DocumentPropertiesW.merge", -1}};
  install(label);
  const auto path = image(40, 20, [](int x, int) { return halves(40, x); });
  vlm_test::LogCapture log;
  const auto result =
      gdi::print_image_file("Label QL-62", path, settings("landscape", ScaleMode::Fit));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to validate DEVMODE for printer: Label QL-62");
  const std::vector<std::string> expected = {
      "Loading image with WIC: " + path,       "Image loaded: 40x20",
      "Configuring printer settings",          "  Step 1: Getting default DEVMODE from printer",
      "  Step 1: ✓ Default DEVMODE retrieved", "  Step 2: Applying custom settings to DEVMODE",
      "  Step 2: ✓ Custom settings applied",
  };
  EXPECT_EQ(log.messages(kTarget), expected);
  expect_nothing_left("validation");
}

TEST_F(PrintJob, DevmodeLinesShowTenthsAndMillimetres) {
  const auto path = image(40, 20, [](int x, int) { return halves(40, x); });
  struct Case {
    std::string printer;
    std::optional<PrintSettings> settings;
    std::string width, length;
  };
  // Paper id 1 on the office printer logs as 2159 x 2794 tenths-mm, shown as 215.9 x 279.4 mm.
  auto letter = settings("portrait", ScaleMode::Fit);
  letter.paper_id = 1;
  auto office = vlm_test::office_printer("Office Printer");
  office.dpi_x = office.dpi_y = 100;  // a small page: only the log lines matter here
  auto label = vlm_test::label_printer("Label QL-62");
  // Makes a zero-width paper the default so its width logs as "0 tenths-mm (0 mm)".
  label.papers.push_back({262, u"No width", 0, 1016});
  label.default_paper = 262;
  vlm_stand_in::Description d;
  d.printers = {office, label};
  d.output_dir = dir.path() / "out";
  vlm_stand_in::install(std::move(d));
  const Case cases[] = {
      {"Office Printer", letter, "    dmPaperWidth: 2159 tenths-mm (215.9 mm)",
       "    dmPaperLength: 2794 tenths-mm (279.4 mm)"},
      {"Label QL-62", std::nullopt, "    dmPaperWidth: 0 tenths-mm (0 mm)",
       "    dmPaperLength: 1016 tenths-mm (101.6 mm)"},
  };
  for (const auto& c : cases) {
    vlm_test::LogCapture log;
    (void)gdi::print_image_file(c.printer, path, c.settings);
    const auto lines = log.messages(kTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.width), lines.end()) << c.width;
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.length), lines.end()) << c.length;
    expect_nothing_left(c.printer);
  }
}

TEST_F(PrintJob, UserPaperWithoutWidthIsRefusedAfterItsThreeLines) {
  const auto path = image(40, 20, [](int x, int) { return halves(40, x); });
  vlm_test::LogCapture log;
  const auto result = gdi::print_image_file("Zero Width", path, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Invalid page dimensions from GetDeviceCaps: 0x1181");
  auto lines = log.messages(kTarget);
  // At least four lines must exist before the last four can be taken from the end.
  ASSERT_GE(lines.size(), 4u);
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "  Using custom paper size from DEVMODE:", "    Paper size: 0.0 x 100.0 mm",
                      "    Page dimensions: 0 x 1181 pixels (at 300x300 DPI)",
                      "Print job aborted due to error"}));
  expect_nothing_left("zero width");
}

}  // namespace

namespace {

TEST_F(PrintJob, WhatTheJobHoldsIsGivenUpInOrder) {
  const auto path = image(40, 20, [](int x, int) { return halves(40, x); });
  // The load keeps only the converter (which holds the frame); decoder and factory go at once.
  const std::vector<std::string> load = {"destroy BitmapDecoder", "destroy ImagingFactory"};
  const std::vector<std::string> image = {"destroy FormatConverter", "destroy BitmapFrameDecode",
                                          "CoUninitialize"};
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    Results label, shared;
    std::vector<std::string> trace;
  };
  // A CreateDCW failure has no DC, so no DeleteDC is traced. StartPage and EndDoc failures trace
  // AbortDoc before DeleteDC. A GetFrame failure never makes the converter or the frame, so only
  // the decoder, the factory and CoUninitialize appear.
  const Case cases[] = {
      {{}, {}, join({load, {"DeleteDC"}, image})},
      {{{"StartDocW", -1}}, {}, join({load, {"DeleteDC"}, image})},
      {{{"StartPage", 0}}, {}, join({load, {"AbortDoc", "DeleteDC"}, image})},
      {{{"EndDoc", 0}}, {}, join({load, {"AbortDoc", "DeleteDC"}, image})},
      {{{"CreateDCW", 0}}, {}, join({load, image})},
      {{},
       {{"GetFrame", 0x88982F60}},
       {"destroy BitmapDecoder", "destroy ImagingFactory", "CoUninitialize"}},
  };
  for (const auto& c : cases) {
    install(c.label, c.shared);
    // Let in before the job, as the print pool does: the job's own load is the one traced.
    const auto pass = gdi::pixel_memory_gate().enter(gdi::image_gate_bytes(path).value());
    vlm_stand_in::start_trace();
    (void)gdi::print_image_file("Label QL-62", path, std::nullopt, pass);
    EXPECT_EQ(vlm_stand_in::stop_trace(), c.trace);
    expect_nothing_left("release order");
  }
}

}  // namespace

namespace {

// LOGPIXELSX 0 makes the width 732 / 0 mm, logged as inf; PHYSICALWIDTH 0 as well makes it 0 / 0,
// logged as NaN. The print must still succeed, because these values only feed a log line.
TEST_F(PrintJob, DivisionsByZeroInThePageMetricsAreOnlyLogged) {
  const auto path = image(40, 20, [](int x, int) { return halves(40, x); });
  struct Case {
    Results label;
    std::string line;
  };
  const Case cases[] = {
      {{{"GetDeviceCaps.LOGPIXELSX", 0}}, "    Calculated page size: inf x 100.0 mm"},
      {{{"GetDeviceCaps.LOGPIXELSX", 0}, {"GetDeviceCaps.PHYSICALWIDTH", 0}},
       "    Calculated page size: NaN x 100.0 mm"},
  };
  for (const auto& c : cases) {
    install(c.label);
    vlm_test::LogCapture log;
    EXPECT_TRUE(gdi::print_image_file("Label QL-62", path, std::nullopt)) << c.line;
    const auto lines = log.messages(kTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.line;
  }
}

}  // namespace
