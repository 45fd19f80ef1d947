/*
 * These tests run the DEVMODE helpers against one installed virtual label printer.
 * get_default_devmode opens the printer, asks the driver for a size, allocates a buffer, has the
 * driver fill it and closes the printer. apply_print_settings writes orientation, quality and the
 * paper id into that buffer and sets the matching dmFields bits. validate_devmode hands the buffer
 * back to the driver to correct, logging the paper fields before and after. Failures are injected
 * by keying a result on a call name.
 */
#include "windows_print/devmode_config.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/log_capture.h"
#include "support/virtual_printers.h"

namespace {

using namespace vlm_print_server::windows_print::devmode_config;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vlm_print_server::print_records::PrintSettings;
using vlm_print_server::print_records::ScaleMode;
using vlm_test::LogCapture;

// Captured log messages are filtered by this target, so only the helpers' own lines are compared.
constexpr const char* kTarget = "vlm_print_server::windows_print::devmode_config";

class DevmodeTest : public ::testing::Test {
 protected:
  // Each test starts from the driver's defaults with no injected results.
  void SetUp() override { vlm_test::install_printers({vlm_test::label_printer()}); }
  // Every path that opens the printer must close it, failing paths included; a leaked handle fails
  // the test here.
  void TearDown() override { EXPECT_EQ(vlm_stand_in::resource_counts().open_printers, 0u); }

  // install_printers replaces the whole set, so only the most recent injection is in force;
  // results are keyed by call name, with suffixes such as ".size", ".fill" and ".merge" for the
  // separate DocumentPropertiesW calls.
  static void inject(std::string key, std::int64_t value) {
    auto p = vlm_test::label_printer();
    p.results[std::move(key)] = value;
    vlm_test::install_printers({p});
  }

  // Failure is reported with EXPECT rather than ASSERT because a helper returning a value cannot
  // use ASSERT.
  static DevmodeBuffer default_buffer() {
    auto buffer = get_default_devmode("Label QL-62");
    EXPECT_TRUE(buffer.has_value());
    return std::move(*buffer);
  }
};

// kMinimumSize is 92, so 92 is accepted and 91 is refused with an error naming both sizes.
TEST_F(DevmodeTest, AllocateIsZeroFilledAndRefusesSizesBelowTheFieldsUsed) {
  auto buffer = DevmodeBuffer::allocate(300);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->size(), 300u);
  for (std::size_t i = 0; i < buffer->size(); ++i) ASSERT_EQ(buffer->data()[i], std::byte{0});

  EXPECT_TRUE(DevmodeBuffer::allocate(DevmodeBuffer::kMinimumSize));
  auto small = DevmodeBuffer::allocate(DevmodeBuffer::kMinimumSize - 1);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "DEVMODE size of 91 bytes is smaller than the 92 bytes needed");
}

TEST_F(DevmodeTest, DefaultDevmodeHoldsTheDriversDefaultsAndItsPrivateBytes) {
  LogCapture log;
  auto buffer = get_default_devmode("Label QL-62");
  ASSERT_TRUE(buffer) << buffer.error();
  // The driver reports 284: dmSize 220 for the public structure plus dmDriverExtra 64 private
  // bytes.
  EXPECT_EQ(buffer->size(), 220u + 64u);
  const DEVMODEW& dm = *buffer->get();
  EXPECT_EQ(dm.dmSize, 220);
  EXPECT_EQ(dm.dmDriverExtra, 64);
  EXPECT_EQ(dm.dmPaperSize, 259);
  EXPECT_EQ(dm.dmPaperWidth, 620);
  EXPECT_EQ(dm.dmPaperLength, 1000);
  EXPECT_EQ(dm.dmOrientation, DMORIENT_PORTRAIT);
  EXPECT_EQ(dm.dmPrintQuality, DMRES_HIGH);
  // Offset 220 is the first byte past the public structure, so this marker shows the private bytes
  // were copied.
  EXPECT_EQ(buffer->data()[220], std::byte{0xA0});  // the driver's private bytes arrived
  EXPECT_THAT(
      log.messages(kTarget),
      ElementsAre(
          "    get_default_devmode: Converting printer name to wide string",
          "    get_default_devmode: Opening printer 'Label QL-62'",
          "    get_default_devmode: ✓ Printer opened",
          "    get_default_devmode: Querying DEVMODE size",
          "    get_default_devmode: Printer reports DEVMODE size = 284 bytes (standard "
          "DEVMODEW = 220 bytes)",
          "    get_default_devmode: Allocating 284 byte buffer for DEVMODE",
          "    get_default_devmode: Calling DocumentPropertiesW to retrieve default settings",
          "    get_default_devmode: DocumentPropertiesW returned: 1",
          "    get_default_devmode: ✓ Default DEVMODE retrieved successfully"));
}

// The last log line of each case shows how far the function got before it failed.
TEST_F(DevmodeTest, DefaultDevmodeFailuresNameThePrinterAndCloseIt) {
  struct Case {
    const char* key;  // nullptr: the printer does not exist
    std::int64_t value;
    const char* message;
    const char* last_line;
  };
  const Case cases[] = {
      {nullptr, 0, "Failed to open printer: Nobody",
       "    get_default_devmode: Opening printer 'Nobody'"},
      {"OpenPrinterW", 5, "Failed to open printer: Label QL-62",
       "    get_default_devmode: Opening printer 'Label QL-62'"},
      {"DocumentPropertiesW.size", 0, "Failed to query DEVMODE size for printer: Label QL-62",
       "    get_default_devmode: Printer reports DEVMODE size = 0 bytes (standard DEVMODEW = 220 "
       "bytes)"},
      {"DocumentPropertiesW.size", -1, "Failed to query DEVMODE size for printer: Label QL-62",
       "    get_default_devmode: Printer reports DEVMODE size = -1 bytes (standard DEVMODEW = 220 "
       "bytes)"},
      {"DocumentPropertiesW.fill", -3,
       "Failed to retrieve default DEVMODE for printer: Label QL-62 (code: -3)",
       "    get_default_devmode: DocumentPropertiesW returned: -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A null key injects nothing and asks for a name that is not installed, so the open itself
    // fails.
    if (c.key) inject(c.key, c.value);
    LogCapture log;
    auto buffer = get_default_devmode(c.key ? "Label QL-62" : "Nobody");
    ASSERT_FALSE(buffer);
    EXPECT_EQ(buffer.error(), c.message);
    EXPECT_EQ(log.messages(kTarget).back(), c.last_line);
    // Checked per case, because TearDown would only see the state after the last one.
    EXPECT_EQ(vlm_stand_in::resource_counts().open_printers, 0u);
  }
}

// Only a negative answer from the filling call is an error; zero still yields the driver's paper
// 259.
TEST_F(DevmodeTest, FillingCallAnsweringZeroCountsAsSuccess) {
  inject("DocumentPropertiesW.fill", 0);
  auto buffer = get_default_devmode("Label QL-62");
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->get()->dmPaperSize, 259);
}

TEST_F(DevmodeTest, AShortDriverSizeStillGetsAWholeDevmodeAndItsPrivateBytes) {
  // A driver that reports fewer bytes than the standard DEVMODEW that dmSize announces: the
  // buffer holds the whole structure and then as many bytes as the driver reported, room for its
  // private bytes (64 here, below each report that can hold them), and the log keeps the size the
  // driver reported.
  for (const LONG reported : {150, 92, 60, 1}) {
    SCOPED_TRACE(reported);
    inject("DocumentPropertiesW.size", reported);
    LogCapture log;
    auto buffer = get_default_devmode("Label QL-62");
    ASSERT_TRUE(buffer) << buffer.error();
    // A report below 220 is added to the standard size: 150 gives 370 bytes and 1 gives 221.
    EXPECT_EQ(buffer->size(), 220u + static_cast<std::size_t>(reported));
    if (reported > 64) {
      EXPECT_GE(buffer->size(), 220u + 64u);
    }
    const DEVMODEW& dm = *buffer->get();
    // Whatever the report, the buffer is at least as long as the structure plus the private bytes
    // it announces.
    EXPECT_GE(buffer->size(), std::size_t{dm.dmSize} + dm.dmDriverExtra);
    EXPECT_THAT(log.messages(kTarget),
                ::testing::Contains(fmt::format("    get_default_devmode: Printer reports DEVMODE "
                                                "size = {} bytes (standard DEVMODEW = 220 bytes)",
                                                reported)));
    // The log gives the size the driver reported, not the size actually allocated.
    EXPECT_THAT(log.messages(kTarget),
                ::testing::Contains(fmt::format(
                    "    get_default_devmode: Allocating {} byte buffer for DEVMODE", reported)));
  }
  inject("DocumentPropertiesW.size", 150);
  auto buffer = get_default_devmode("Label QL-62");
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->get()->dmPaperSize, 259);
  EXPECT_TRUE(validate_devmode("Label QL-62", *buffer));
  // A report of the standard size or more is the buffer's size as it stands.
  EXPECT_EQ(devmode_buffer_size(220), 220u);
  EXPECT_EQ(devmode_buffer_size(284), 284u);
  // 219 is below 220, so the result is 220 + 219 = 439.
  EXPECT_EQ(devmode_buffer_size(219), 439u);
}

// Words are compared ignoring ASCII case only. Any other non-blank word falls back to portrait or
// medium. Text that is only white space, Unicode spaces included, leaves the field and its bit
// untouched.
TEST_F(DevmodeTest, OrientationAndQualityMapping) {
  struct Case {
    const char* orientation;
    const char* quality;
    short want_orientation;  // 0: left as the driver set it, bit untouched
    short want_quality;      // 0: likewise
  };
  const Case cases[] = {
      {"landscape", "high", DMORIENT_LANDSCAPE, DMRES_HIGH},
      {"LANDSCAPE", "HIGH", DMORIENT_LANDSCAPE, DMRES_HIGH},
      {"LandScape", "Draft", DMORIENT_LANDSCAPE, DMRES_DRAFT},
      {"portrait", "low", DMORIENT_PORTRAIT, DMRES_LOW},
      {"PORTRAIT", "medium", DMORIENT_PORTRAIT, DMRES_MEDIUM},
      {"sideways", "best", DMORIENT_PORTRAIT, DMRES_MEDIUM},
      {" landscape", "high ", DMORIENT_PORTRAIT, DMRES_MEDIUM},      // compared untrimmed
      {"LANDSCAPE\u212a", "HİGH", DMORIENT_PORTRAIT, DMRES_MEDIUM},  // Kelvin sign, dotted I
      {"   ", "", 0, 0},
      {"\t\u00a0\u3000", " \n", 0, 0},  // Unicode white space only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.orientation) + "/" + c.quality);
    auto buffer = default_buffer();
    // Mark the driver's values so that "untouched" is visible.
    buffer.get()->dmOrientation = 77;
    buffer.get()->dmPrintQuality = 77;
    // Starting with the orientation and quality bits clear shows whether the settings set them.
    buffer.get()->dmFields = DM_PAPERSIZE | DM_COPIES;
    PrintSettings settings{c.orientation, c.quality, ScaleMode::Fit, std::nullopt,
                           std::int16_t{259}};
    buffer = apply_print_settings(std::move(buffer), settings);
    const DEVMODEW& dm = *buffer.get();
    EXPECT_EQ(dm.dmOrientation, c.want_orientation ? c.want_orientation : 77);
    EXPECT_EQ((dm.dmFields & DM_ORIENTATION) != 0, c.want_orientation != 0);
    EXPECT_EQ(dm.dmPrintQuality, c.want_quality ? c.want_quality : 77);
    EXPECT_EQ((dm.dmFields & DM_PRINTQUALITY) != 0, c.want_quality != 0);
    EXPECT_TRUE(dm.dmFields & DM_COPIES);  // other bits kept
  }
}

// The id is copied as given, even negative or zero, and no range check is applied to it. The width
// and length keep the driver's 620 and 1000.
TEST_F(DevmodeTest, PaperIdIsWrittenUnchangedAndWidthLengthAreLeftAlone) {
  for (std::int16_t id :
       {std::int16_t{260}, std::int16_t{256}, std::int16_t{-32767}, std::int16_t{0}}) {
    SCOPED_TRACE(id);
    auto buffer = default_buffer();
    // Cleared so that the only bit left afterwards is the one the paper id sets, since empty
    // orientation and quality set none.
    buffer.get()->dmFields = 0;
    LogCapture log;
    buffer = apply_print_settings(std::move(buffer), {"", "", ScaleMode::Fit, "62x29mm", id});
    EXPECT_EQ(buffer.get()->dmPaperSize, id);
    EXPECT_EQ(buffer.get()->dmFields, DM_PAPERSIZE);
    EXPECT_EQ(buffer.get()->dmPaperWidth, 620);
    EXPECT_EQ(buffer.get()->dmPaperLength, 1000);
    EXPECT_THAT(
        log.messages(kTarget),
        ElementsAre(
            fmt::format("    Setting paper size using driver paper ID: {} (from driver)", id),
            fmt::format("    🔍 DEBUG: Using paper_id={} - this should match what the "
                        "browser uses!",
                        id),
            "    ✓ Paper size configured using driver paper ID (NOT setting "
            "dmPaperWidth/dmPaperLength)"));
  }
}

// With no paper id, dmPaperSize keeps the driver's 259 and its bit stays clear. Two warnings are
// the whole log.
TEST_F(DevmodeTest, MissingPaperIdWarnsTwiceAndKeepsTheDriversPaper) {
  auto buffer = default_buffer();
  buffer.get()->dmFields &= ~DM_PAPERSIZE;
  LogCapture log;
  buffer = apply_print_settings(std::move(buffer),
                                {"landscape", "high", ScaleMode::Fit, std::nullopt, std::nullopt});
  EXPECT_EQ(buffer.get()->dmPaperSize, 259);
  EXPECT_FALSE(buffer.get()->dmFields & DM_PAPERSIZE);
  std::vector<vlm_test::LogRecord> want{
      {vlm_print_server::logging::Level::Warn, kTarget,
       "    ⚠️ No paper_id provided in settings! This should not happen in normal UI flow."},
      {vlm_print_server::logging::Level::Warn, kTarget,
       "    Paper size will not be configured. Check that get_printer_media_sizes() is working "
       "correctly."}};
  EXPECT_EQ(log.records(), want);
}

// The driver accepts paper 260 and corrects the length from 1000 to 290, which shows up only in
// the AFTER block.
TEST_F(DevmodeTest, ValidationLetsTheDriverCorrectAndLogsBeforeAndAfter) {
  auto buffer = default_buffer();
  buffer = apply_print_settings(
      std::move(buffer), {"landscape", "draft", ScaleMode::Fit, std::nullopt, std::int16_t{260}});
  LogCapture log;
  ASSERT_TRUE(validate_devmode("Label QL-62", buffer));
  EXPECT_EQ(buffer.get()->dmPaperSize, 260);
  EXPECT_EQ(buffer.get()->dmOrientation, DMORIENT_LANDSCAPE);
  EXPECT_EQ(buffer.get()->dmPrintQuality, DMRES_DRAFT);
  EXPECT_THAT(log.messages(kTarget),
              ElementsAre("      BEFORE validation:", "        dmPaperSize: 260",
                          "        dmPaperWidth: 620", "        dmPaperLength: 1000",
                          "      AFTER validation:", "        dmPaperSize: 260",
                          "        dmPaperWidth: 620", "        dmPaperLength: 290"));
}

// An id the driver does not know is replaced by its default 259, together with that paper's
// length.
TEST_F(DevmodeTest, ValidationOfAnUnknownPaperFallsBackToTheDefault) {
  auto buffer = default_buffer();
  buffer = apply_print_settings(std::move(buffer),
                                {"", "", ScaleMode::Fit, std::nullopt, std::int16_t{-32767}});
  ASSERT_TRUE(validate_devmode("Label QL-62", buffer));
  EXPECT_EQ(buffer.get()->dmPaperSize, 259);
  EXPECT_EQ(buffer.get()->dmPaperLength, 1000);
}

TEST_F(DevmodeTest, RejectedValidationStillLogsBothStates) {
  // A negative answer from the merge call makes the validation fail, yet the logged state
  // afterwards is unchanged.
  inject("DocumentPropertiesW.merge", -2);
  auto buffer = default_buffer();
  buffer.get()->dmPaperSize = 260;
  LogCapture log;
  auto result = validate_devmode("Label QL-62", buffer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to validate DEVMODE for printer: Label QL-62");
  EXPECT_THAT(log.messages(kTarget),
              ElementsAre("      BEFORE validation:", "        dmPaperSize: 260",
                          "        dmPaperWidth: 620", "        dmPaperLength: 1000",
                          "      AFTER validation:", "        dmPaperSize: 260",
                          "        dmPaperWidth: 620", "        dmPaperLength: 1000"));
}

TEST_F(DevmodeTest, ValidationOfAnUnknownPrinterLogsNothing) {
  auto buffer = default_buffer();
  LogCapture log;
  // The trailing space makes the name unknown; the open fails before anything is logged.
  auto result = validate_devmode("Label QL-62 ", buffer);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to open printer for validation: Label QL-62 ");
  EXPECT_THAT(log.messages(), IsEmpty());
}

TEST_F(DevmodeTest, FailingClosePrinterChangesNoResult) {
  // A ClosePrinter failure is not reported: both the default query and the validation still
  // succeed.
  inject("ClosePrinter", 6);
  auto buffer = get_default_devmode("Label QL-62");
  ASSERT_TRUE(buffer);
  EXPECT_TRUE(validate_devmode("Label QL-62", *buffer));
}

}  // namespace
