// The commands that start the print service and list printers and paper sizes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "main/command_args.h"
#include "main/commands.h"
#include "server/listener.h"
#include "support/command_harness.h"
#include "support/scratch_folder.h"
#include "support/virtual_printers.h"

namespace {

using testing::ElementsAre;
using vlm_print_server::invalid_args_error;
using vlm_print_server::missing_key_reason;

// TearDown stops the server thread so a service started by init_server does not outlive the test.
class PrinterCommandsTest : public ::testing::Test {
 protected:
  void TearDown() override { vlm_print_server::server::stop_server_thread(); }

  // The page parses the JSON array out of the answered text.
  static nlohmann::json answered_array(const vlm_test::CommandResult& result) {
    EXPECT_TRUE(result.outcome.has_value()) << result.text();
    if (!result.outcome || !result.outcome->is_string()) return nullptr;
    return nlohmann::json::parse(result.outcome->get<std::string>());
  }

  vlm_test::ScratchFolder folder;
  vlm_test::CommandHarness shell{folder.path()};
};

TEST_F(PrinterCommandsTest, AllPrintersAsJsonText) {
  vlm_test::install_printers({vlm_test::office_printer(), vlm_test::label_printer()});
  const auto printers = answered_array(shell.call("get_all_printers"));
  ASSERT_TRUE(printers.is_array());
  std::vector<std::string> ids;
  for (const auto& p : printers) ids.push_back(p.at("id"));
  EXPECT_THAT(ids, ElementsAre("Office Printer", "Label QL-62"));

  // With no printers the answer is the string holding an empty array, not an error.
  vlm_test::install_printers({});
  EXPECT_EQ(shell.call("get_all_printers").text(), R"("[]")");
}

TEST_F(PrinterCommandsTest, MediaSizesAsJsonText) {
  vlm_test::install_printers({vlm_test::office_printer()});
  const auto sizes =
      answered_array(shell.call("get_printer_media_sizes", {{"printerId", "Office Printer"}}));
  ASSERT_TRUE(sizes.is_array());
  std::vector<std::string> names;
  for (const auto& s : sizes) names.push_back(s.at("name"));
  EXPECT_THAT(names, ElementsAre("A4", "Letter"));

  // Printer ids are matched case-sensitively, and an unknown printer answers an empty array rather
  // than an error; only the misspelled key printer_id is an argument error.
  EXPECT_EQ(shell.call("get_printer_media_sizes", {{"printerId", "office printer"}}).text(),
            R"("[]")");
  EXPECT_EQ(
      shell.call("get_printer_media_sizes", {{"printer_id", "Office Printer"}}).text(),
      "error: " + invalid_args_error("get_printer_media_sizes", "printerId",
                                     missing_key_reason("get_printer_media_sizes", "printerId")));
}

TEST_F(PrinterCommandsTest, InitServerAnswersAtOnceAndKeepsOneService) {
  EXPECT_EQ(shell.call("init_server").text(), R"("Web server started in new thread")");
  EXPECT_EQ(shell.call("init_server", {{"anything", 1}}).text(),
            R"("Web server started in new thread")");
  // service_starts gets one entry per call: the first started the service, and the second,
  // whatever its arguments, started nothing yet gave the same answer.
  EXPECT_THAT(shell.app.service_starts, ElementsAre(true, false));
  EXPECT_TRUE(vlm_print_server::server::server_thread_port().has_value());
}

// Only the dotted four-group shape is checked, each group one to three digits; no range per group
// is checked.
TEST_F(PrinterCommandsTest, IpAddressIsDottedText) {
  const auto result = shell.call("get_ip_address");
  ASSERT_TRUE(result.outcome && result.outcome->is_string()) << result.text();
  EXPECT_TRUE(std::regex_match(result.outcome->get<std::string>(),
                               std::regex(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})")))
      << result.text();
}

}  // namespace
