// The log file shared by two starts of the program on one profile. Each open_log_file call stands
// for one program's start: its lock belongs to the open file, as another program's would.

#include "log/log_file.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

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

// One start on a thread of its own, held where it holds the file alone or where it has let go of
// that lock (`hold`; Done: nowhere), so that other starts can be run against it; it tells where
// it is.
class HeldStart {
 public:
  enum class At { Running, Alone, Passing, Waiting, Done };

  HeldStart(const std::filesystem::path& file, At hold) : hold_(hold) {
    OpenSteps steps;
    steps.alone = [this] { reach(At::Alone); };
    steps.passing = [this] { reach(At::Passing); };
    steps.waiting = [this] { reach(At::Waiting); };
    thread_ = std::thread([this, file, steps] {
      auto output = open_log_file(file, kLimit, steps);
      std::lock_guard lock(mutex_);
      output_ = output ? *output : nullptr;
      at_ = At::Done;
      changed_.notify_all();
    });
  }
  HeldStart(const HeldStart&) = delete;
  HeldStart& operator=(const HeldStart&) = delete;
  ~HeldStart() {
    go_on();
    if (thread_.joinable()) thread_.join();
  }

  // Waits until the start is held, waits for a lock, or is done; answers which.
  At stopped() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return at_ == hold_ || at_ == At::Waiting || at_ == At::Done; });
    return at_;
  }
  void go_on() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // The started output (the caller's alone), once the start is done.
  std::shared_ptr<Sink> output() {
    go_on();
    thread_.join();
    EXPECT_TRUE(output_) << "the start failed";
    return std::move(output_);
  }

 private:
  void reach(At at) {
    std::unique_lock lock(mutex_);
    at_ = at;
    changed_.notify_all();
    if (at == hold_) changed_.wait(lock, [this] { return released_; });
  }

  const At hold_;
  std::mutex mutex_;
  std::condition_variable changed_;
  At at_ = At::Running;
  bool released_ = false;
  std::shared_ptr<Sink> output_;
  std::thread thread_;
};

using At = HeldStart::At;

void PrintTo(At at, std::ostream* out) {
  constexpr const char* kNames[] = {"running", "alone", "passing", "waiting", "done"};
  *out << kNames[static_cast<int>(at)];
}

// `running`, the one start left, has logged past the limit: a new start must find the file in
// use and leave it whole.
void expect_a_new_start_to_keep_the_file(const std::filesystem::path& file, Sink& running) {
  const std::string big(1000, 'y');
  for (int i = 0; i < 45; ++i) log_line(running, big);
  auto next = start(file);
  ASSERT_TRUE(next);
  log_line(*next, "next start");
  log_line(running, "still running");
  EXPECT_TRUE(ScratchFolder::read(file).ends_with(big + "\nnext start\nstill running\n"));
  EXPECT_GT(std::filesystem::file_size(file), kLimit) << "a start emptied the file in use";
}

// A start that finds another one deciding (holding the file alone) must wait for it rather than
// write without a lock: once the other one ended, a third start would take the file for unused
// and empty it under the one still running.
TEST(LogFileTest, AStartMeetingAnotherOneDecidingWaitsForIt) {
  ScratchFolder folder;
  const auto file = folder.path() / "app.log";
  HeldStart first(file, At::Alone);
  ASSERT_EQ(first.stopped(), At::Alone);
  HeldStart second(file, At::Done);
  EXPECT_EQ(second.stopped(), At::Waiting) << "the second start did not wait for the first";
  auto first_output = first.output();
  auto second_output = second.output();
  ASSERT_TRUE(first_output && second_output);
  first_output.reset();  // only the second start runs now
  expect_a_new_start_to_keep_the_file(file, *second_output);
}

// A start that held the file alone passes to a shared lock; a start that comes in that moment
// must not find the file unused, or the first one ends up with no lock at all.
TEST(LogFileTest, NoStartComesInWhileAnotherPassesFromTheLockAloneToAShared) {
  ScratchFolder folder;
  const auto file = folder.path() / "app.log";
  HeldStart first(file, At::Passing);
  ASSERT_EQ(first.stopped(), At::Passing);
  HeldStart second(file, At::Alone);
  EXPECT_NE(second.stopped(), At::Alone) << "the second start took the file alone";
  auto first_output = first.output();
  auto second_output = second.output();
  ASSERT_TRUE(first_output && second_output);
  second_output.reset();  // only the first start runs now
  expect_a_new_start_to_keep_the_file(file, *first_output);
}

TEST(LogFileTest, AFileThatCannotBeOpenedIsReportedWithItsPath) {
  ScratchFolder folder;
  const auto result = open_log_file(folder.path() / "missing" / "app.log", kLimit);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to open log file ")) << result.error();
  EXPECT_NE(result.error().find("app.log"), std::string::npos) << result.error();
}

}  // namespace
