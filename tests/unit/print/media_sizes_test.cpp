/*
 * Drives get_printer_media_sizes against virtual printers and checks the exact JSON list it
 * returns and the log lines it writes. Each test installs printers, and the fixture's teardown
 * requires that every printer handle and local memory block opened during the call was released.
 * The cases cover how papers are filtered by size and how names are chosen. They also cover how
 * the default paper is found from the DEVMODE or a fallback, and what happens when the driver's
 * answers are missing, short or failing.
 */
#include "print/media_sizes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/virtual_printers.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vlm_print_server::print::windows::get_printer_media_sizes;
using vlm_stand_in::VirtualPaper;
using vlm_test::LogCapture;

constexpr const char* kTarget = "vlm_print_server::print::windows";
using Level = vlm_print_server::logging::Level;

class MediaSizesTest : public ::testing::Test {
 protected:
  // Runs after every test, so a leaked printer handle or unreleased local block fails the test
  // that caused it.
  void TearDown() override {
    const auto counts = vlm_stand_in::resource_counts();
    EXPECT_EQ(counts.open_printers, 0u);
    EXPECT_EQ(counts.local_blocks, 0u);
  }

  // One printer "P" with these papers and results.
  static void install(std::vector<VirtualPaper> papers, std::uint16_t default_paper,
                      std::map<std::string, std::int64_t, std::less<>> results = {}) {
    // Starts from the stock label printer and swaps in the papers, default paper number and
    // overridden driver results, so each test changes only what it examines.
    auto p = vlm_test::label_printer("P");
    p.papers = std::move(papers);
    p.default_paper = default_paper;
    p.results = std::move(results);
    vlm_test::install_printers({p});
  }
};

TEST_F(MediaSizesTest, ListsTheDriversPapersAndMarksTheDefault) {
  vlm_test::install_printers({vlm_test::label_printer()});
  LogCapture log;
  EXPECT_EQ(
      get_printer_media_sizes("Label QL-62"),
      R"([{"name":"62x100mm","display_name":"62x100mm","is_default":true,"paper_id":259},)"
      R"({"name":"62x29mm","display_name":"62x29mm","is_default":false,"paper_id":260},)"
      R"({"name":"62x150mm","display_name":"62 x 150mm","is_default":false,"paper_id":261}])");
  EXPECT_THAT(
      log.messages(kTarget),
      ElementsAre("  Default paper ID from DEVMODE: 259",
                  "  Paper size #0: '62x100mm' (62mm x 100mm) - paper_id: 259",
                  "  Paper size #1: '62x29mm' (62mm x 29mm) - paper_id: 260",
                  "  Paper size #2: '62x150mm' (62mm x 150mm) - paper_id: 261",
                  "✓ Found 3 paper sizes for printer 'Label QL-62' (system default detected from "
                  "DEVMODE)"));
  // The DEVMODE lines come between the first query and the default line.
  const auto all = log.messages();
  // The first record of all comes from the DEVMODE helper, and nine records come before the
  // default-paper line.
  EXPECT_EQ(all.front(), "    get_default_devmode: Converting printer name to wide string");
  EXPECT_EQ(all[9], "  Default paper ID from DEVMODE: 259");
}

// Ids that are empty after trimming, including a tab and the ideographic space U+3000, are refused
// before any lookup. A leading space in an otherwise known name is not trimmed for the lookup, so
// " Label QL-62" is simply not found.
TEST_F(MediaSizesTest, BlankOrUnknownIdsAnswerAnEmptyList) {
  vlm_test::install_printers({vlm_test::label_printer()});
  struct Case {
    const char* id;
    vlm_test::LogRecord line;
  };
  const Case cases[] = {
      {"", {Level::Warn, kTarget, "⚠ get_printer_media_sizes called with empty printer_id"}},
      {" \t\u3000",
       {Level::Warn, kTarget, "⚠ get_printer_media_sizes called with empty printer_id"}},
      {"Nobody", {Level::Warn, kTarget, "⚠ No paper sizes found for printer: Nobody"}},
      {" Label QL-62", {Level::Warn, kTarget, "⚠ No paper sizes found for printer:  Label QL-62"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(get_printer_media_sizes(c.id), "[]") << c.id;
    EXPECT_THAT(log.records(), ElementsAre(c.line)) << c.id;  // the driver's DEVMODE not asked
  }
}

// Sizes are in tenths of a millimetre and are divided down with truncation. 9 becomes 0mm, so Thin
// and Short drop out; 2999 x 299 becomes 299mm x 29mm; 10 x 10 becomes 1mm x 1mm. The log keeps
// the driver's own indices #2 and #3 instead of renumbering.
TEST_F(MediaSizesTest, TinyPapersAreSkippedAndLaterIndicesKept) {
  install({{1, u"Thin", 9, 1000},
           {2, u"Short", 620, 9},
           {3, u"Wide", 2999, 299},
           {4, u"Dot", 10, 10}},  // exactly a millimetre is a paper
          3);
  LogCapture log;
  EXPECT_EQ(get_printer_media_sizes("P"),
            R"([{"name":"Wide","display_name":"Wide","is_default":true,"paper_id":3},)"
            R"({"name":"Dot","display_name":"Dot","is_default":false,"paper_id":4}])");
  EXPECT_THAT(log.messages(kTarget),
              ElementsAre("  Default paper ID from DEVMODE: 3",
                          "  Paper size #2: 'Wide' (299mm x 29mm) - paper_id: 3",
                          "  Paper size #3: 'Dot' (1mm x 1mm) - paper_id: 4",
                          "✓ Found 2 paper sizes for printer 'P' (system default detected from "
                          "DEVMODE)"));
}

// A missing name and a name of only spaces and NULs both fall back to a name built from the size:
// 620 x 1000 gives "62x100mm", with display name "62 x 100mm". A 64-unit name with no NUL is read
// in full, and surrounding spaces and tabs are trimmed.
TEST_F(MediaSizesTest, NameRules) {
  std::u16string full(64, u'N');  // a slot without a NUL
  install({{1, std::nullopt, 620, 1000},
           {2, std::u16string(u"  \0 \0", 5), 620, 1000},
           {3, full, 1000, 1000},
           {4, u"  Label 62 \t", 620, 1000}},
          1);
  const auto json = get_printer_media_sizes("P");
  EXPECT_EQ(
      json,
      R"([{"name":"62x100mm","display_name":"62 x 100mm","is_default":true,"paper_id":1},)"
      R"({"name":"62x100mm","display_name":"62 x 100mm","is_default":false,"paper_id":2},)"
      R"({"name":")" +
          std::string(64, 'N') + R"(","display_name":")" + std::string(64, 'N') +
          R"(","is_default":false,"paper_id":3},)"
          R"({"name":"Label 62","display_name":"Label 62","is_default":false,"paper_id":4}])");
}

// 32769 does not fit a signed 16-bit number and reads as 32769 - 65536 = -32767. The default is
// compared after that conversion, so both entries with that number are marked.
TEST_F(MediaSizesTest, PaperNumbersAreSixteenBitSigned) {
  install({{32769, u"Roll", 620, 1000}, {9, u"A4", 2100, 2970}, {32769, u"Roll again", 620, 1000}},
          32769);
  LogCapture log;
  EXPECT_EQ(
      get_printer_media_sizes("P"),
      R"([{"name":"Roll","display_name":"Roll","is_default":true,"paper_id":-32767},)"
      R"({"name":"A4","display_name":"A4","is_default":false,"paper_id":9},)"
      R"({"name":"Roll again","display_name":"Roll again","is_default":true,"paper_id":-32767}])");
  EXPECT_EQ(log.messages(kTarget)[0], "  Default paper ID from DEVMODE: -32767");
}

TEST_F(MediaSizesTest, DriverDataThatIsMissingOrShort) {
  const std::vector<VirtualPaper> papers = {{9, u"A4", 2100, 2970}, {1, u"Letter", 2159, 2794}};
  {
    // With DC_PAPERS answering -1, no paper numbers are known: paper_id is left out, nothing is
    // marked default and the log shows None.
    install(papers, 9, {{"DC_PAPERS", -1}});
    LogCapture log;
    EXPECT_EQ(get_printer_media_sizes("P"),
              R"([{"name":"A4","display_name":"A4","is_default":false},)"
              R"({"name":"Letter","display_name":"Letter","is_default":false}])");
    EXPECT_EQ(log.messages(kTarget)[1], "  Paper size #0: 'A4' (210mm x 297mm) - paper_id: None");
  }
  {
    // Only one name comes back, so the second paper gets a name built from its size: 2159 x 2794
    // tenths truncate to 215 x 279mm.
    install(papers, 9, {{"DC_PAPERNAMES", 1}});
    EXPECT_EQ(
        get_printer_media_sizes("P"),
        R"([{"name":"A4","display_name":"A4","is_default":true,"paper_id":9},)"
        R"({"name":"215x279mm","display_name":"215 x 279mm","is_default":false,"paper_id":1}])");
  }
  {
    // With this DC_PAPERSIZE result the whole list fails: the answer is "[]" and the last record
    // is the error.
    install(papers, 9, {{"DC_PAPERSIZE.fill", 1}});
    LogCapture log;
    EXPECT_EQ(get_printer_media_sizes("P"), "[]");
    EXPECT_EQ(log.records().back(),
              (vlm_test::LogRecord{Level::Error, kTarget,
                                   "✗ Failed to retrieve paper sizes for printer: P"}));
  }
  {
    install(papers, 9, {{"DC_PAPERSIZE.count", 0}});
    EXPECT_EQ(get_printer_media_sizes("P"), "[]");
  }
}

TEST_F(MediaSizesTest, DefaultFallsBackToTheFirstEntryWithoutADevmode) {
  const std::vector<VirtualPaper> papers = {{9, u"A4", 2100, 2970}, {1, u"Letter", 2159, 2794}};
  // When the default DEVMODE cannot be read, the warning carries the failing code and the first
  // listed paper is marked instead.
  install(papers, 1, {{"DocumentPropertiesW.fill", -1}});
  LogCapture log;
  EXPECT_EQ(get_printer_media_sizes("P"),
            R"([{"name":"A4","display_name":"A4","is_default":true,"paper_id":9},)"
            R"({"name":"Letter","display_name":"Letter","is_default":false,"paper_id":1}])");
  const auto lines = log.messages(kTarget);
  EXPECT_EQ(
      lines.front(),
      "⚠ Could not get default paper size from DEVMODE: Failed to retrieve default DEVMODE for "
      "printer: P (code: -1), using first item as fallback");
  EXPECT_EQ(lines.back(),
            "✓ Found 2 paper sizes for printer 'P' (first item used as default fallback)");

  // The first entry skipped: nothing is marked.
  install({{5, u"Sliver", 5, 100}, {9, u"A4", 2100, 2970}}, 9, {{"OpenPrinterW", 5}});
  EXPECT_EQ(get_printer_media_sizes("P"),
            R"([{"name":"A4","display_name":"A4","is_default":false,"paper_id":9}])");
}

// A default paper number that no entry carries marks nothing; the first-entry fallback applies
// only when the DEVMODE could not be read.
TEST_F(MediaSizesTest, DefaultMatchingNoPaperMarksNone) {
  install({{9, u"A4", 2100, 2970}}, 77);
  EXPECT_EQ(get_printer_media_sizes("P"),
            R"([{"name":"A4","display_name":"A4","is_default":false,"paper_id":9}])");
}

}  // namespace
