// The log file shared by two starts of the program on one profile. Each open_log_file call stands
// for one program's start: its lock belongs to the open file, as another program's would.

#include "log/log_file.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_folder.h"

namespace {

using namespace vlm_print_server::logging;
using vlm_test::ScratchFolder;

constexpr std::uintmax_t kLimit = 40'000;
// No bound while running: the tests of starts never reach one.
constexpr LogFileLimits kStartOnly{.at_start = kLimit};

void log_line(Sink& output, const std::string& line) {
  output.write_record(Record{Level::Info, "t", line, line});
}

std::shared_ptr<Sink> start(const std::filesystem::path& file,
                            const LogFileLimits& limits = kStartOnly) {
  auto opened = open_log_file(file, limits);
  EXPECT_TRUE(opened.has_value()) << opened.error();
  if (!opened) return nullptr;
  EXPECT_TRUE(opened->warnings.empty()) << opened->warnings.front();
  return opened->output;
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

  HeldStart(const std::filesystem::path& file, At hold, LogFileLimits limits = kStartOnly)
      : hold_(hold) {
    OpenSteps steps;
    steps.alone = [this] { reach(At::Alone); };
    steps.passing = [this] { reach(At::Passing); };
    steps.waiting = [this] { reach(At::Waiting); };
    thread_ = std::thread([this, file, limits, steps] {
      auto opened = open_log_file(file, limits, steps);
      std::lock_guard lock(mutex_);
      output_ = opened ? opened->output : nullptr;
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
  const auto result = open_log_file(folder.path() / "missing" / "app.log", kStartOnly);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("Failed to open log file ")) << result.error();
  EXPECT_NE(result.error().find("app.log"), std::string::npos) << result.error();
}

// Where the file keeps no locks, or the shared lock fails, the start goes on and says so.
TEST(LogFileTest, LocksThatDoNotHoldAreReportedAndTheStartGoesOn) {
  struct Case {
    const char* what;
    std::optional<LockStep> refused;
    const char* warning;  // a part of the one warning, or none
  };
  const Case cases[] = {
      {"every lock holds", std::nullopt, nullptr},
      {"the file system keeps no locks", LockStep::Gate, "keeps no locks"},
      {"the shared lock fails", LockStep::Shared, "could not be locked for this run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const auto file = folder.path() / "app.log";
    ScratchFolder::write(file, std::string(kLimit, 'x') + "\n");
    OpenSteps steps;
    steps.refused = [&c](LockStep step) { return c.refused == step; };
    auto opened = open_log_file(file, kStartOnly, steps);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    if (c.warning) {
      ASSERT_EQ(opened->warnings.size(), 1u);
      const std::string& warning = opened->warnings.front();
      EXPECT_TRUE(warning.starts_with("⚠ Application: Log file " + file.string() + " ")) << warning;
      EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    } else {
      EXPECT_TRUE(opened->warnings.empty()) << opened->warnings.front();
    }
    // Alone either way: the old file went, and the lines land.
    log_line(*opened->output, "after the start");
    EXPECT_EQ(ScratchFolder::read(file), "after the start\n");
  }
}

#ifndef _WIN32
// The previous version of the program, as another open of the file: it took flock on the whole
// file, alone for the moment of its start and shared while it ran.
class PreviousVersion {
 public:
  explicit PreviousVersion(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_GE(fd_, 0);
  }
  PreviousVersion(const PreviousVersion&) = delete;
  PreviousVersion& operator=(const PreviousVersion&) = delete;
  ~PreviousVersion() { ::close(fd_); }
  // LOCK_SH, LOCK_EX or LOCK_UN, without waiting.
  bool lock(int operation) { return ::flock(fd_, operation | LOCK_NB) == 0; }

 private:
  int fd_;
};

// During an upgrade the previous version still runs, or is just starting: the new start must not
// empty the file it writes, and must not append before that start has decided.
TEST(LogFileTest, APreviousVersionRunningOrStartingKeepsTheFileWhole) {
  struct Case {
    const char* what;
    int holds;
    At new_start;  // where the new start stops while it holds that
  };
  const Case cases[] = {
      {"running", LOCK_SH, At::Done},
      {"deciding at its start", LOCK_EX, At::Waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const auto file = folder.path() / "app.log";
    const std::string old = std::string(50'000, 'x') + "\n";
    ScratchFolder::write(file, old);
    PreviousVersion previous(file);
    ASSERT_TRUE(previous.lock(c.holds));
    HeldStart next(file, At::Done);
    EXPECT_EQ(next.stopped(), c.new_start);
    EXPECT_TRUE(previous.lock(LOCK_SH));  // a starting one goes on to its shared lock
    auto output = next.output();
    ASSERT_TRUE(output);
    log_line(*output, "new version");
    EXPECT_EQ(ScratchFolder::read(file), old + "new version\n");
  }
}

// The other way round: the previous version's start asks flock for the file alone.
TEST(LogFileTest, ARunningProgramIsSeenByAStartOfThePreviousVersion) {
  ScratchFolder folder;
  const auto file = folder.path() / "app.log";
  auto running = start(file);
  ASSERT_TRUE(running);
  PreviousVersion previous(file);
  EXPECT_FALSE(previous.lock(LOCK_EX)) << "the previous version would take the file for unused";
  EXPECT_TRUE(previous.lock(LOCK_SH));  // and shares it instead
  ASSERT_TRUE(previous.lock(LOCK_UN));
  running.reset();
  EXPECT_TRUE(previous.lock(LOCK_EX)) << "the lock outlived the output";
}
#endif

constexpr std::uintmax_t kBound = 4'000;
constexpr LogFileLimits kWithBound{kLimit, kBound};

// Lines of 100 bytes with their line feed: the 41st takes a file past kBound.
std::vector<std::string> numbered_lines(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i < to; ++i) lines.push_back(fmt::format("line {:04} {:->89}", i, ""));
  return lines;
}

std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t i = from; i < to; ++i) text += lines[i] + "\n";
  return text;
}

// Past the bound a program alone keeps the file as the previous one and starts a new one; the
// next time the previous one is replaced. Nothing written since the last new file is lost.
TEST(LogFileTest, AProgramAloneStartsANewFilePastTheBoundAndKeepsThePreviousOne) {
  ScratchFolder folder;
  const auto file = folder.path() / "app.log";
  const auto previous = previous_log_file(file);
  EXPECT_EQ(previous, folder.path() / "app.old.log");
  ScratchFolder::write(previous, "from an earlier run\n");
  auto output = start(file, kWithBound);
  ASSERT_TRUE(output);
  const auto lines = numbered_lines(0, 100);

  for (std::size_t i = 0; i < 60; ++i) log_line(*output, lines[i]);
  EXPECT_EQ(ScratchFolder::read(previous), joined(lines, 0, 41));
  EXPECT_EQ(ScratchFolder::read(file), joined(lines, 41, 60));

  for (std::size_t i = 60; i < 100; ++i) log_line(*output, lines[i]);
  EXPECT_EQ(ScratchFolder::read(previous), joined(lines, 41, 82));
  EXPECT_EQ(ScratchFolder::read(file), joined(lines, 82, 100));

  // A start while this one runs finds the new file in use.
  auto next = start(file, kWithBound);
  ASSERT_TRUE(next);
  log_line(*next, "next start");
  EXPECT_EQ(ScratchFolder::read(file), joined(lines, 82, 100) + "next start\n");
}

// Another program writing the file would go on appending to the previous one: while it runs
// nobody starts a new file; once it has gone, the next try does.
TEST(LogFileTest, NoNewFileWhileAnotherProgramWritesTheFile) {
  struct Case {
    const char* what;
    std::function<std::shared_ptr<void>(const std::filesystem::path&)> other;
  };
  const Case cases[] = {
      {"this version", [](const auto& file) -> std::shared_ptr<void> { return start(file); }},
#ifndef _WIN32
      {"the previous version",
       [](const auto& file) -> std::shared_ptr<void> {
         auto previous = std::make_shared<PreviousVersion>(file);
         EXPECT_TRUE(previous->lock(LOCK_SH));
         return previous;
       }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder folder;
    const auto file = folder.path() / "app.log";
    const auto previous = previous_log_file(file);
    auto output = start(file, kWithBound);
    ASSERT_TRUE(output);
    auto other = c.other(file);
    const auto lines = numbered_lines(0, 100);
    for (std::size_t i = 0; i < 60; ++i) log_line(*output, lines[i]);
    EXPECT_FALSE(std::filesystem::exists(previous));
    EXPECT_EQ(ScratchFolder::read(file), joined(lines, 0, 60));

    other.reset();
    // Within another bound's worth of lines.
    std::size_t next = 60;
    while (next < 100 && !std::filesystem::exists(previous)) log_line(*output, lines[next++]);
    ASSERT_TRUE(std::filesystem::exists(previous)) << "no new file once alone";
    EXPECT_EQ(ScratchFolder::read(previous), joined(lines, 0, next));
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
  }
}

// A start that opened the file just before a running program renamed it waits at that file's
// gate; it must go on with the new file, not take the renamed one for unused and empty it.
TEST(LogFileTest, AStartWaitingWhileTheFileIsRenamedGoesToTheNewFile) {
  ScratchFolder folder;
  const auto file = folder.path() / "app.log";
  const auto previous = previous_log_file(file);
  constexpr LogFileLimits kLimits{1'000, kBound};  // the previous file is over the start's limit

  std::mutex mutex;
  std::condition_variable changed;
  bool rolling = false, go_on = false;
  OpenSteps steps;
  steps.rolling = [&] {
    std::unique_lock lock(mutex);
    rolling = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go_on; });
  };
  auto opened = open_log_file(file, kLimits, steps);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  const auto running = opened->output;
  const auto lines = numbered_lines(0, 41);
  std::thread writer([&] {
    for (const auto& line : lines) log_line(*running, line);
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return rolling; });
  }
  HeldStart next(file, At::Done, kLimits);
  EXPECT_EQ(next.stopped(), At::Waiting);
  {
    std::lock_guard lock(mutex);
    go_on = true;
    changed.notify_all();
  }
  writer.join();
  auto next_output = next.output();
  ASSERT_TRUE(next_output);
  log_line(*next_output, "next start");
  log_line(*running, "still running");
  EXPECT_EQ(ScratchFolder::read(previous), joined(lines, 0, 41));
  EXPECT_EQ(ScratchFolder::read(file), "next start\nstill running\n");
}

}  // namespace
