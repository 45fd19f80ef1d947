// The log file shared by two starts of the program on one profile. Each open_log_file call stands
// for one program's start: its lock belongs to the open file, as another program's would.

#include "log/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_folder.h"

namespace {

using namespace vlm_print_server::logging;
using vlm_test::ScratchFolder;

constexpr std::uintmax_t kLimit = 40'000;

void log_line(Sink& output, const std::string& line) {
  output.write_record(Record{Level::Info, "t", line, line});
}

std::shared_ptr<Sink> start(const std::filesystem::path& file) {
  auto output = open_log_file(file, kLimit);
  EXPECT_TRUE(output.has_value()) << output.error();
  return output.value_or(nullptr);
}

TEST(LogFileTest, AStartLeavesAFileInUseAsItIsAndOnlyAStartAloneEmptiesIt) {
  ScratchFolder folder;
  const auto file = folder.path() / "app.log";
  ScratchFolder::write(file, std::string(kLimit, 'x') + "\n");

  auto first = start(file);  // alone: the old file is over the limit and goes
  ASSERT_TRUE(first);
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  log_line(*first, "first 1");
  const std::string big(1000, 'y');
  for (int i = 0; i < 45; ++i) log_line(*first, big);
  ASSERT_GT(std::filesystem::file_size(file), kLimit);

  // A second start while the first one runs, and a third once only the second one is left:
  // neither empties the file, and everyone's lines land after the old ones.
  auto second = start(file);
  ASSERT_TRUE(second);
  log_line(*second, "second 1");
  log_line(*first, "first 2");
  first.reset();
  auto third = start(file);
  ASSERT_TRUE(third);
  log_line(*third, "third 1");
  log_line(*second, "second 2");

  std::string expected = "first 1\n";
  for (int i = 0; i < 45; ++i) expected += big + "\n";
  expected += "second 1\nfirst 2\nthird 1\nsecond 2\n";
  // Read through a handle of its own while three are open, as the log viewer does.
  EXPECT_EQ(ScratchFolder::read(file), expected);

  second.reset();
  third.reset();
  auto fourth = start(file);  // alone again
  ASSERT_TRUE(fourth);
  log_line(*fourth, "fourth 1");
  EXPECT_EQ(ScratchFolder::read(file), "fourth 1\n");
}

TEST(LogFileTest, AFileThatCannotBeOpenedIsReportedWithItsPath) {
  ScratchFolder folder;
  const auto result = open_log_file(folder.path() / "missing" / "app.log", kLimit);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to open log file ")) << result.error();
  EXPECT_NE(result.error().find("app.log"), std::string::npos) << result.error();
}

}  // namespace
