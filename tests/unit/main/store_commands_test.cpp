// The dispatcher and the commands that set and read the selected printer and the print settings.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/command_args.h"
#include "main/commands.h"
#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace {

using testing::ElementsAre;
using vlm_print_server::invalid_args_error;
using vlm_print_server::missing_key_reason;
using vlm_test::CommandHarness;

// Every test gets a fresh harness with its own selected-printer and settings stores and a log
// folder inside the scratch folder, plus a capture of log records.
class StoreCommandsTest : public ::testing::Test {
 protected:
  vlm_test::ScratchFolder folder;
  // Must follow folder, whose path it uses during construction.
  CommandHarness shell{folder.path() / "logs"};
  vlm_test::LogCapture log;
};

TEST_F(StoreCommandsTest, NamesMatchOnlyWhole) {
  // Matching is exact and case-sensitive: other casing, a leading or trailing blank, a prefix, an
  // extension or the empty name is not handled and gets no reply.
  for (const char* name :
       {"Get_app_version", "GET_APP_VERSION", "get_app_version ", " get_app_version", "get_app",
        "get_printer_setting", "print_by_id_with", "", "unknown"}) {
    const auto result = shell.call(name);
    EXPECT_FALSE(result.handled) << '"' << name << '"';
    EXPECT_EQ(result.replies, 0) << name;
  }
  // Each known name is handled and answered exactly once, even with an empty argument object that
  // some of them reject.
  for (const char* name :
       {"set_selected_printer", "get_selected_printer", "set_printer_settings",
        "get_printer_settings", "get_app_version", "get_log_dir_path", "get_log_file_path",
        "read_log_file", "write_exported_log", "open_path_in_file_manager"}) {
    const auto result = shell.call(name, nlohmann::json::object());
    EXPECT_TRUE(result.handled) << name;
    EXPECT_EQ(result.replies, 1) << name;
  }
}

TEST_F(StoreCommandsTest, SelectedPrinterRoundTrip) {
  // Before any set, the read answers JSON null, not an empty string.
  EXPECT_EQ(shell.call("get_selected_printer").text(), "null");
  // The empty string is accepted as an id; the reply is "Selected printer: " with the id appended
  // as is.
  EXPECT_EQ(shell.call("set_selected_printer", {{"id", ""}}).text(), R"("Selected printer: ")");
  EXPECT_EQ(shell.call("get_selected_printer").text(), R"("")");
  // Stored as received: not checked against the installed printers, not trimmed.
  EXPECT_EQ(shell.call("set_selected_printer", {{"id", " No Such Printer ✓"}, {"extra", 1}}).text(),
            R"("Selected printer:  No Such Printer ✓")");
  EXPECT_EQ(shell.call("get_selected_printer", {{"ignored", true}}).text(),
            R"(" No Such Printer ✓")");
  // Neither setting nor reading the selection writes a log line.
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(StoreCommandsTest, BadPrinterIdLeavesTheSelection) {
  shell.call("set_selected_printer", {{"id", "Office"}});
  struct Case {
    const char* args;
    std::string reason;
  };
  // Keys are case-sensitive, so "ID" counts as a missing "id"; wrong types give a reason naming
  // the type found, and invalid_args_error wraps every reason with the command and key.
  const Case cases[] = {
      {R"({})", missing_key_reason("set_selected_printer", "id")},
      {R"({"ID":"x"})", missing_key_reason("set_selected_printer", "id")},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":["x"]})", "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    const auto result = shell.call_json("set_selected_printer", c.args);
    EXPECT_TRUE(result.handled);
    EXPECT_EQ(result.text(), "error: " + invalid_args_error("set_selected_printer", "id", c.reason))
        << c.args;
  }
  // The selection made before the bad calls survives all of them.
  EXPECT_EQ(shell.call("get_selected_printer").text(), R"("Office")");
}

TEST_F(StoreCommandsTest, SettingsRoundTripWithoutMediaSizeOrPaper) {
  EXPECT_EQ(shell.call("get_printer_settings").text(), "null");
  // media_size given as null and paper_id left out both count as absent.
  const auto result = shell.call_json(
      "set_printer_settings",
      R"({"settings":{"orientation":"portrait","quality":"high","scale":"fit","media_size":null}})");
  EXPECT_EQ(result.text(), R"("Settings updated")");
  // An absent media size appears as "None" in the log line.
  EXPECT_THAT(log.records(),
              ElementsAre(vlm_test::LogRecord{
                  vlm_print_server::logging::Level::Info, "vlm_print_server",
                  "✓ Application: Printer settings updated - Orientation: portrait, Quality: high, "
                  "Scale: fit, Media size: None"}));
  // On read back an absent media_size comes out as null while an absent paper_id is left out
  // altogether.
  EXPECT_EQ(shell.call("get_printer_settings").text(),
            R"({"orientation":"portrait","quality":"high","scale":"fit","media_size":null})");
}

TEST_F(StoreCommandsTest, SettingsLogLineUsesTheDebugFormOfTheMediaSize) {
  // Scale may also arrive as an object keyed by the variant; it reads back as the plain string
  // "stretch".
  const auto result = shell.call_json("set_printer_settings", R"({"settings":
      {"orientation":"landscape","quality":"draft","scale":{"stretch":null},
       "media_size":"62 x \"29\"\\mm","paper_id":259}})");
  EXPECT_EQ(result.text(), R"("Settings updated")");
  // The media size is logged as Some("...") with its quotes and backslashes escaped: 62 x "29"\mm
  // becomes Some("62 x \"29\"\\mm").
  EXPECT_THAT(
      log.messages("vlm_print_server"),
      ElementsAre("✓ Application: Printer settings updated - Orientation: landscape, "
                  "Quality: draft, Scale: stretch, Media size: Some(\"62 x \\\"29\\\"\\\\mm\")"));
  EXPECT_EQ(
      shell.call("get_printer_settings").text(),
      R"({"orientation":"landscape","quality":"draft","scale":"stretch","media_size":"62 x \"29\"\\mm","paper_id":259})");
}

TEST_F(StoreCommandsTest, RejectedSettingsChangeNothing) {
  shell.call_json("set_printer_settings",
                  R"({"settings":{"orientation":"portrait","quality":"low","scale":"none"}})");
  // Drops the line logged by the successful set above, so the check after the loop sees only what
  // rejected calls logged.
  log.clear();
  struct Case {
    const char* args;
    std::string reason;
  };
  // Variant names are case-sensitive ("Fit" is unknown) and so are field names ("Orientation"
  // leaves orientation missing).
  const Case cases[] = {
      {R"({})", missing_key_reason("set_printer_settings", "settings")},
      {R"({"settings":null})", "invalid type: null, expected struct PrintSettings"},
      {R"({"settings":{"orientation":"portrait","quality":"low","scale":"Fit"}})",
       "unknown variant `Fit`, expected one of `fit`, `stretch`, `none`"},
      {R"({"settings":{"Orientation":"portrait","quality":"low","scale":"fit"}})",
       "missing field `orientation`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell.call_json("set_printer_settings", c.args).text(),
              "error: " + invalid_args_error("set_printer_settings", "settings", c.reason))
        << c.args;
  }
  EXPECT_TRUE(log.messages().empty());
  // The stored settings are still those of the first call.
  EXPECT_EQ(shell.call("get_printer_settings").text(),
            R"({"orientation":"portrait","quality":"low","scale":"none","media_size":null})");
}

// Writes to a poisoned store fail with a fixed error and log one error line each, while reads
// still answer the last values stored.
TEST_F(StoreCommandsTest, PoisonedStoresRefuseWritesAndStillAnswerReads) {
  shell.call("set_selected_printer", {{"id", "Label QL"}});
  shell.call_json("set_printer_settings",
                  R"({"settings":{"orientation":"portrait","quality":"high","scale":"fit"}})");
  vlm_test::poison(shell.selected_printer);
  vlm_test::poison(shell.printer_settings);
  log.clear();

  for (int round = 0; round < 2; ++round) {  // the flag never clears
    EXPECT_EQ(shell.call("set_selected_printer", {{"id", "Other"}}).text(),
              "error: poisoned lock: another task failed inside");
    EXPECT_EQ(
        shell
            .call_json("set_printer_settings",
                       R"({"settings":{"orientation":"landscape","quality":"low","scale":"none"}})")
            .text(),
        "error: poisoned lock: another task failed inside");
    EXPECT_EQ(shell.call("get_selected_printer").text(), R"("Label QL")");
    EXPECT_EQ(shell.call("get_printer_settings").text(),
              R"({"orientation":"portrait","quality":"high","scale":"fit","media_size":null})");
  }
  // Each round logs the selection line, then the settings line, in call order; the reads add
  // nothing.
  const std::vector<vlm_test::LogRecord> line_pair = {
      {vlm_print_server::logging::Level::Error, "vlm_print_server",
       "✗ Application: Internal state error (printer selection mutex poisoned), attempting "
       "automatic recovery"},
      {vlm_print_server::logging::Level::Error, "vlm_print_server",
       "✗ Application: Internal state error (printer settings mutex poisoned), attempting "
       "automatic recovery"},
  };
  auto expected = line_pair;
  // Two rounds, so the expected log is the pair twice.
  expected.insert(expected.end(), line_pair.begin(), line_pair.end());
  EXPECT_EQ(log.records(), expected);
}

TEST_F(StoreCommandsTest, WithoutStoresOfItsOwnTheCallUsesTheProcessStores) {
  std::optional<vlm_print_server::CommandOutcome> outcome;
  // No stores are passed here, so the call writes to the process-wide SELECTED_PRINTER rather than
  // the harness's store.
  ASSERT_TRUE(vlm_print_server::invoke_handler(
      "set_selected_printer", {{"id", "Process-wide printer"}}, shell.app,
      [&](vlm_print_server::CommandOutcome o) { outcome = std::move(o); }));
  // The reply callback ran and carried a success.
  ASSERT_TRUE(outcome && outcome->has_value());
  EXPECT_EQ(vlm_print_server::SELECTED_PRINTER->read().value, "Process-wide printer");
}

TEST_F(StoreCommandsTest, ABodyThatFailsUnexpectedlyStillRepliesOnce) {
  struct BrokenApp : vlm_test::TestAppHandle {
    using TestAppHandle::TestAppHandle;
    // Throws from inside the command's body to check that invoke_handler catches it.
    std::string version() const override { throw std::runtime_error("package information lost"); }
  } app{folder.path()};
  int replies = 0;
  std::string error;
  // invoke_handler still reports the name as handled, replies exactly once, and turns the
  // exception's message into the error text.
  EXPECT_TRUE(vlm_print_server::invoke_handler("get_app_version", nlohmann::json::object(), app,
                                               [&](vlm_print_server::CommandOutcome o) {
                                                 ++replies;
                                                 if (!o) error = o.error();
                                               },
                                               {shell.selected_printer, shell.printer_settings}));
  EXPECT_EQ(replies, 1);
  EXPECT_EQ(error, "package information lost");
}

TEST_F(StoreCommandsTest, AppVersionWhateverTheArguments) {
  // The arguments are ignored, even null or an array, and the answer is "1.0.2".
  for (const char* args : {"{}", R"({"version":"9.9.9"})", "null", "[]"}) {
    EXPECT_EQ(shell.call_json("get_app_version", args).text(), R"("1.0.2")") << args;
  }
}

}  // namespace
