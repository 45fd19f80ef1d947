/*
 * Checks the logging layer in two groups. format_line, page_level and page_log_event_json are
 * tested directly. Through setup_logging, the tests cover the file, standard output and the page
 * emitter, the size rule at setup, the move to a previous file past the running limit,
 * interleaving between threads, a throwing sink, UTF-8 repair, directory failure and glib records.
 * LogSetupTest gives each test its own scratch folder, and its TearDown clears the standard sinks
 * and the page emitter so that the next test starts with neither. Records are written through the
 * VLM_* macros, and LogCapture collects the records that reach it.
 */
#include "log/logging.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log/log_setup.h"
#include "main/app_paths.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace {

using namespace vlm_print_server::logging;
using std::chrono::sys_days;
using vlm_test::ScratchFolder;

// Builds a UTC time point from calendar fields, so no time zone enters the tests that use it.
std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Splits text on line feeds, dropping them. Text left after the last feed fails the check, so a
// line written only in part shows up.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "text must end with a line feed";
  return lines;
}

// Keeps each page event in arrival order; the mutex guards the vector because records may come
// from several threads.
class RecordingEmitter : public PageLogEmitter {
 public:
  void emit_log(PageLogEvent event) noexcept override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::mutex mutex;
  std::vector<PageLogEvent> events;
};

// Each test gets its own log folder; afterwards the standard outputs are taken down again.
class LogSetupTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Clearing the sinks and the emitter keeps one test's outputs from receiving the next test's
    // records.
    set_standard_sinks({});
    set_page_log_emitter(nullptr);
  }
  // The log goes into "logs" under the scratch folder with the program's file name. A failed setup
  // fails the test and yields an empty path.
  std::filesystem::path setup(bool with_stdout = false) {
    auto file =
        setup_logging({folder.path() / "logs", vlm_print_server::log_file_name(), with_stdout});
    EXPECT_TRUE(file.has_value()) << file.error();
    return file.value_or(std::filesystem::path());
  }
  ScratchFolder folder;
};

TEST(LogLineTest, FormatIsBracketedUtcDateTimeTargetAndCapitalLevel) {
  const auto t = utc(2025, 1, 5, 3, 4, 9);
  // The layout is [date][time][target][LEVEL] message, with the level in capitals.
  EXPECT_EQ(format_line(Level::Info, "vlm_print_server", "✓ Application: ready", t),
            "[2025-01-05][03:04:09][vlm_print_server][INFO] ✓ Application: ready");
  struct Case {
    Level level;
    const char* name;
  };
  for (const auto& c :
       {Case{Level::Error, "ERROR"}, Case{Level::Warn, "WARN"}, Case{Level::Info, "INFO"},
        Case{Level::Debug, "DEBUG"}, Case{Level::Trace, "TRACE"}}) {
    EXPECT_EQ(format_line(c.level, "a::b", "m", t),
              fmt::format("[2025-01-05][03:04:09][a::b][{}] m", c.name));
  }
  // A message with line breaks is kept as it is.
  EXPECT_EQ(format_line(Level::Warn, "t", "one\ntwo", t),
            "[2025-01-05][03:04:09][t][WARN] one\ntwo");
}

TEST(LogLineTest, TimeStampIgnoresTheLocalTimeZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-2", 1);  // two hours east of UTC: 01:30 local is 23:30 UTC the day before
  ::tzset();
  // TZ is restored right after formatting and before the check, so later tests run with the
  // original zone whatever the outcome.
  const auto line = format_line(Level::Info, "t", "m", utc(2025, 10, 8, 23, 30, 0));
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(line, "[2025-10-08][23:30:00][t][INFO] m");
}

TEST(LogLineTest, PageLevelsAndPayload) {
  // Page levels count down from 5 for Error to 1 for Trace.
  EXPECT_EQ(page_level(Level::Error), 5);
  EXPECT_EQ(page_level(Level::Warn), 4);
  EXPECT_EQ(page_level(Level::Info), 3);
  EXPECT_EQ(page_level(Level::Debug), 2);
  EXPECT_EQ(page_level(Level::Trace), 1);
  // Quotes in the message are escaped in the JSON payload, and the level is written as a number.
  EXPECT_EQ(page_log_event_json({"[2025-01-05][03:04:09][t][WARN] say \"hi\"", 4}),
            R"({"message":"[2025-01-05][03:04:09][t][WARN] say \"hi\"","level":4})");
}

// Error, Warn and Info must reach the file, standard output, the emitter and the capture, while
// Debug and Trace must reach none of them.
TEST_F(LogSetupTest, EveryOutputGetsInfoAndAboveAndNothingBelow) {
  auto emitter = std::make_shared<RecordingEmitter>();
  set_page_log_emitter(emitter);
  testing::internal::CaptureStdout();
  const auto file = setup(/*with_stdout=*/true);
  vlm_test::LogCapture capture;

  VLM_ERROR("vlm_print_server", "e {}", 1);
  VLM_WARN("vlm_print_server::server", "w {}", 2);
  VLM_INFO("vlm_print_server::print", "i {}", 3);
  VLM_DEBUG("vlm_print_server", "d {}", 4);
  VLM_TRACE("vlm_print_server", "t {}", 5);
  // Output is read only after this wait, so lines still pending for standard output are not
  // missed.
  ASSERT_TRUE(wait_standard_output_written(std::chrono::seconds(60)));
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(file, folder.path() / "logs" / "Vellomar - Print Server.log");
  const std::regex line_re(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([a-z_:]+)\]\[([A-Z]+)\] (.*))");
  const auto file_lines = split_lines(ScratchFolder::read(file));
  ASSERT_EQ(file_lines.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"vlm_print_server", "ERROR"},
      {"vlm_print_server::server", "WARN"},
      {"vlm_print_server::print", "INFO"}};
  for (std::size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file_lines[i], m, line_re)) << file_lines[i];
    EXPECT_EQ(m[1], expected[i].first);
    EXPECT_EQ(m[2], expected[i].second);
  }
  EXPECT_EQ(split_lines(out), file_lines);
  ASSERT_EQ(emitter->events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(emitter->events[i].message, file_lines[i]);
    // The expected levels are 5, 4 and 3, matching ERROR, WARN and INFO in that order.
    EXPECT_EQ(emitter->events[i].level, 5 - static_cast<int>(i));
  }
  EXPECT_THAT(capture.messages(), testing::ElementsAre("e 1", "w 2", "i 3"));
}

// The boundary is tested from both sides: a 40,000-byte file is appended to, and a 40,001-byte
// file is emptied at setup.
TEST_F(LogSetupTest, SizeRuleAtSetUp) {
  // An old file up to 40,000 bytes is appended to; a bigger one is emptied.
  for (const std::size_t old_size : {std::size_t{40'000}, std::size_t{40'001}}) {
    SCOPED_TRACE(old_size);
    // Removing the previous start's sinks lets this setup act as a fresh start that finds no other
    // user of the file.
    set_standard_sinks({});  // each start is a new program: the last one has ended
    const auto file = folder.path() / "logs" / "Vellomar - Print Server.log";
    std::filesystem::create_directories(file.parent_path());
    // old_size − 1 copies of x plus a line feed make the file exactly old_size bytes.
    const std::string old = std::string(old_size - 1, 'x') + "\n";
    ScratchFolder::write(file, old);
    setup();
    VLM_INFO("t", "new line");
    const auto text = ScratchFolder::read(file);
    const std::string expected_old = old_size <= 40'000 ? old : "";
    ASSERT_TRUE(text.starts_with(expected_old));
    const auto added = text.substr(expected_old.size());
    EXPECT_TRUE(std::regex_match(
        added, std::regex(R"(\[[-0-9]{10}\]\[[:0-9]{8}\]\[t\]\[INFO\] new line\n)")))
        << added.substr(0, 80);
  }
}

// Fifty lines of over 1,000 bytes take the file past 40,000 while the program runs. The file is
// not emptied, so all 51 lines stay.
TEST_F(LogSetupTest, FileGrowingPastTheLimitIsLeftAloneWhileRunning) {
  const auto file = setup();
  const std::string big(1000, 'y');
  for (int i = 0; i < 50; ++i) VLM_INFO("t", "{}", big);
  EXPECT_GT(std::filesystem::file_size(file), 40'000u);
  VLM_INFO("t", "still here");
  EXPECT_EQ(split_lines(ScratchFolder::read(file)).size(), 51u);
}

// The bound while running is the set-up's to choose; the previous file sits beside the log.
TEST_F(LogSetupTest, PastTheBoundWhileRunningTheLinesSoFarBecomeThePreviousFile) {
  const auto file = setup_logging({.log_dir = folder.path() / "logs",
                                   .file_name = vlm_print_server::log_file_name(),
                                   .standard_output = false,
                                   .running_limit = 2'000});
  ASSERT_TRUE(file.has_value()) << file.error();
  const std::string big(1000, 'y');
  for (int i = 0; i < 3; ++i) VLM_INFO("t", "{} {}", i, big);
  VLM_INFO("t", "after");
  const auto previous = folder.path() / "logs" / "Vellomar - Print Server.old.log";
  const auto old_lines = split_lines(ScratchFolder::read(previous));
  ASSERT_EQ(old_lines.size(), 2u);
  EXPECT_TRUE(old_lines[1].ends_with("] 1 " + big));
  const auto lines = split_lines(ScratchFolder::read(*file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("] 2 " + big));
  EXPECT_TRUE(lines[1].ends_with("] after"));
}

// Eight threads each write 200 lines in parallel. Every line must arrive whole, and each thread's
// line numbers must appear in order.
TEST_F(LogSetupTest, LinesFromSeveralThreadsStayWhole) {
  const auto file = setup();
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) VLM_INFO("vlm_print_server::server", "{}:{}:{}", t, i, body);
    });
  }
  for (auto& th : threads) th.join();
  const std::regex line_re(
      R"(\[[-0-9]{10}\]\[[:0-9]{8}\]\[vlm_print_server::server\]\[INFO\] (\d):(\d+):([a-h])\3{299})");
  const auto lines = split_lines(ScratchFolder::read(file));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line.substr(0, 80);
    const int t = std::stoi(m[1]);
    EXPECT_EQ(m[3].str()[0], 'a' + t);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "one thread's lines keep their order";
  }
}

TEST_F(LogSetupTest, AFailingOutputDoesNotStopTheOthers) {
  // A sink that throws on every write; its registration stays active until the test ends.
  struct Throwing : Sink {
    void write(Level, std::string_view, std::string_view) override {
      throw std::runtime_error("broken output");
    }
  };
  const auto file = setup();
  SinkRegistration broken(std::make_shared<Throwing>());
  vlm_test::LogCapture capture;
  VLM_INFO("t", "after the broken one");
  // The record still reaches the capture and the file despite the throwing sink registered before
  // them.
  EXPECT_THAT(capture.messages(), testing::ElementsAre("after the broken one"));
  EXPECT_TRUE(ScratchFolder::read(file).ends_with("] after the broken one\n"));
}

TEST_F(LogSetupTest, BytesThatAreNotUtf8NeverReachTheFile) {
  // The file must stay readable as UTF-8 text whatever a message holds.
  auto emitter = std::make_shared<RecordingEmitter>();
  set_page_log_emitter(emitter);
  const auto file = setup();
  // The byte \xE4 is not valid UTF-8 here; it must be replaced with U+FFFD in the file and in the
  // page event alike.
  VLM_ERROR("vlm_print_server::server", "Failed to bind: Zugriff unzul\xE4ssig (os error {})",
            10013);
  // The invalid byte in the target is replaced as well, while the valid three-byte sequence for ✓
  // passes unchanged.
  VLM_INFO("domain\xFF", "ok \xE2\x9C\x93");
  const auto lines = split_lines(ScratchFolder::read(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(
      "[vlm_print_server::server][ERROR] Failed to bind: Zugriff unzul\uFFFDssig (os error 10013)"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[domain\uFFFD][INFO] ok \u2713")) << lines[1];
  ASSERT_EQ(emitter->events.size(), 2u);
  EXPECT_EQ(emitter->events[0].message, lines[0]);
}

TEST_F(LogSetupTest, FolderThatCannotBeCreatedFailsTheSetUp) {
  // A plain file standing where the log folder's parent should be makes creating the folder fail.
  ScratchFolder::write(folder.path() / "plain-file", "x");
  const auto result = setup_logging(
      {folder.path() / "plain-file" / "logs", vlm_print_server::log_file_name(), false});
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), testing::HasSubstr("Failed to create log directory"));
}

TEST_F(LogSetupTest, GlibRecordsUseTheirDomainAsTarget) {
  setup();
  vlm_test::LogCapture capture;
  // Levels map as follows: WARNING becomes Warn, MESSAGE and INFO become Info, DEBUG is dropped as
  // below Info, and CRITICAL becomes Error. A null domain gives the target "glib".
  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget %d misbehaved", 7);
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "page loaded");
  g_log("WebKit", G_LOG_LEVEL_DEBUG, "noise");
  g_log(nullptr, G_LOG_LEVEL_CRITICAL, "no domain");
  g_log("Gtk", G_LOG_LEVEL_INFO, "info");
  const std::vector<vlm_test::LogRecord> expected = {
      {Level::Warn, "Gtk", "widget 7 misbehaved"},
      {Level::Info, "WebKit", "page loaded"},
      {Level::Error, "glib", "no domain"},
      {Level::Info, "Gtk", "info"},
  };
  EXPECT_EQ(capture.records(), expected);
}

}  // namespace
