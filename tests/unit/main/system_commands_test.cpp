// The log-file and system commands: log folder and file paths, reading and exporting the log,
// opening a folder in the file manager.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "main/command_args.h"
#include "main/commands.h"
#include "main/process_start.h"
#include "platform/os_error.h"
#include "support/command_harness.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace {

using testing::ElementsAre;
using vlm_print_server::invalid_args_error;
using vlm_print_server::missing_key_reason;
using vlm_print_server::platform::os_error_text;
using vlm_test::ScratchFolder;

// The system's codes for the failures below; their message texts are the system's own.
#ifdef _WIN32
constexpr int kNoSuchFolder = 3;  // the path's folder does not exist
constexpr int kIsAFolder = 5;     // a folder cannot be opened as a file
#else
constexpr int kNoSuchFolder = 2;
constexpr int kIsAFolder = 21;
#endif
constexpr int kNoSuchProgram = 2;

class SystemCommandsTest : public ::testing::Test {
 protected:
  std::filesystem::path log_dir() const { return folder.path() / "state" / "logs"; }
  std::filesystem::path log_file() const { return log_dir() / "Vellomar - Print Server.log"; }
  std::string quoted(const std::filesystem::path& p) const {
    return nlohmann::json(p.string()).dump();
  }

  ScratchFolder folder;
  vlm_test::CommandHarness shell{folder.path() / "state" / "logs"};
  vlm_test::LogCapture log;
};

TEST_F(SystemCommandsTest, PathsAreAnsweredEvenWhenNothingExists) {
  EXPECT_EQ(shell.call("get_log_dir_path").text(), quoted(log_dir()));
  EXPECT_EQ(shell.call("get_log_file_path").text(), quoted(log_file()));
  EXPECT_FALSE(std::filesystem::exists(log_dir())) << "the commands never create the folder";
}

TEST_F(SystemCommandsTest, UnresolvableLogFolder) {
  shell.app.fail_log_dir("unknown path");
  for (const char* command : {"get_log_dir_path", "get_log_file_path", "read_log_file"}) {
    EXPECT_EQ(shell.call(command).text(), "error: Failed to get log directory: unknown path")
        << command;
  }
}

TEST_F(SystemCommandsTest, ReadLogFile) {
  EXPECT_EQ(shell.call("read_log_file").text(),
            "error: Failed to read log file: " + os_error_text(kNoSuchFolder));
  std::filesystem::create_directories(log_dir());
  const std::string lines =
      "[2025-10-08][21:56:16][vlm_print_server][INFO] ✓ Application: one\n"
      "[2025-10-08][21:56:17][vlm_print_server::server][WARN] ⚠ Print server: two\n";
  ScratchFolder::write(log_file(), lines);
  EXPECT_EQ(shell.call("read_log_file").text(), nlohmann::json(lines).dump());
  ScratchFolder::write(log_file(), lines + "bad \xC3\x28 byte\n");
  EXPECT_EQ(shell.call("read_log_file").text(),
            "error: Failed to read log file: stream did not contain valid UTF-8");
  ScratchFolder::write(log_file(), "");
  EXPECT_EQ(shell.call("read_log_file").text(), R"("")");
}

TEST_F(SystemCommandsTest, ExportWritesExactlyTheContent) {
  const auto target = folder.path() / "export.log";
  ScratchFolder::write(target, std::string(5000, 'o'));
  const std::string content("line one\r\nline ✓ two\n\0tail", 28);
  EXPECT_EQ(
      shell.call("write_exported_log", {{"path", target.string()}, {"content", content}}).text(),
      "null");
  EXPECT_EQ(ScratchFolder::read(target), content);
  EXPECT_EQ(shell.call("write_exported_log", {{"path", target.string()}, {"content", ""}}).text(),
            "null");
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
  const auto message = "✓ Application: Log file exported successfully to: " + target.string();
  EXPECT_THAT(log.messages("vlm_print_server"), ElementsAre(message, message));
}

TEST_F(SystemCommandsTest, ExportFailures) {
  const auto missing_folder = (folder.path() / "no-such-folder" / "x.log").string();
  EXPECT_EQ(shell.call("write_exported_log", {{"path", missing_folder}, {"content", "x"}}).text(),
            "error: Failed to write log file: " + os_error_text(kNoSuchFolder));
  EXPECT_EQ(
      shell.call("write_exported_log", {{"path", folder.path().string()}, {"content", "x"}}).text(),
      "error: Failed to write log file: " + os_error_text(kIsAFolder));
  // The system would stop reading the path at the NUL and write another file.
  const std::string with_nul = (folder.path() / "cut").string() + std::string(1, '\0') + ".log";
  EXPECT_EQ(shell.call("write_exported_log", {{"path", with_nul}, {"content", "x"}}).text(),
            "error: Failed to write log file: file name contained an unexpected NUL byte");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "cut"));

  // Arguments are read in order; the first bad one ends the call before the body runs.
  const auto target = (folder.path() / "never.log").string();
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"content", "x"}},
       invalid_args_error("write_exported_log", "path",
                          missing_key_reason("write_exported_log", "path"))},
      {{{"path", 7}},
       invalid_args_error("write_exported_log", "path",
                          "invalid type: integer `7`, expected a string")},
      {{{"path", target}},
       invalid_args_error("write_exported_log", "content",
                          missing_key_reason("write_exported_log", "content"))},
      {{{"path", target}, {"content", nullptr}},
       invalid_args_error("write_exported_log", "content",
                          "invalid type: null, expected a string")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell.call("write_exported_log", c.args).text(), "error: " + c.error);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_TRUE(log.messages().empty());
}

std::string wait_for_file(const std::filesystem::path& path) {
  for (int i = 0; i < 500 && !std::filesystem::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ScratchFolder::read(path);
}

// The file manager as vlm-child-report, copied into `dir`; what it reports lands beside it.
class ReportingFileManager {
 public:
  explicit ReportingFileManager(const std::filesystem::path& dir)
      : program_(dir / std::filesystem::path(VLM_CHILD_REPORT_PROGRAM).filename()) {
    std::filesystem::copy_file(VLM_CHILD_REPORT_PROGRAM, program_);
  }
  std::string program() const { return program_.string(); }
  // The report of the last start, which it takes away for the next one.
  std::string report() const {
    const std::filesystem::path out = program() + ".out";
    std::string text = wait_for_file(out);
    std::filesystem::remove(out);
    return text;
  }

 private:
  std::filesystem::path program_;
};

// A path that begins with "-" would reach the file manager as an option (xdg-open refuses it, and
// the command would have answered success); a path beginning with "/" is explorer's switch. Each
// reaches it as a path naming the same place, while the answer and the log line keep the path as
// given.
TEST_F(SystemCommandsTest, OpenPathNeverHandsTheFileManagerAnOption) {
  ReportingFileManager file_manager(folder.path());
  shell.app.set_file_manager(file_manager.program());
  struct Case {
    std::string path;
    std::string argument;
  };
  const std::string absolute = folder.path().string();
  const Case cases[] = {
#ifdef _WIN32
      {"/select,C:\\Windows", "\\select,C:\\Windows"},
      {"//server/share", "\\\\server/share"},
      {"-x", "-x"},
#else
      {"-x", "./-x"},
      {"--help", "./--help"},
      {"logs/-x", "./logs/-x"},
#endif
      {absolute, absolute},
  };
  std::vector<std::string> logged;
  for (const auto& c : cases) {
    EXPECT_EQ(shell.call("open_path_in_file_manager", {{"path", c.path}}).text(), "null");
    EXPECT_EQ(file_manager.report().substr(0, 3 + c.argument.size()), "1\n" + c.argument + "\n")
        << c.path;
    logged.push_back("✓ Application: Opened file manager for path: " + c.path);
  }
  EXPECT_EQ(log.messages("vlm_print_server"), logged);
}

// The shell plug-in's open takes paths and links alike: a path that reads as an option reaches
// the handler as a path naming the same place, while a link and a path that cannot be read as
// one reach it as they are.
TEST_F(SystemCommandsTest, ShellOpenNeverHandsTheHandlerAnOption) {
  ReportingFileManager handler(folder.path());
  struct Case {
    std::string target;
    std::string argument;
  };
  const std::string absolute = folder.path().string();
  const Case cases[] = {
#ifdef _WIN32
      {"/select,C:\\Windows", "\\select,C:\\Windows"},
      {"//server/share", "\\\\server/share"},
      {"\\/x", "\\\\x"},
      {"-x", "-x"},
#else
      {"-x", "./-x"},
      {"--help", "./--help"},
      {"--version", "./--version"},
      {"-", "./-"},
      {"logs/-x", "logs/-x"},
#endif
      {"https://example.com/-x", "https://example.com/-x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {absolute, absolute},
  };
  for (const auto& c : cases) {
    const auto started = vlm_print_server::open_with(handler.program(), c.target);
    ASSERT_TRUE(started.has_value()) << c.target << ": " << started.error();
    EXPECT_EQ(handler.report().substr(0, 3 + c.argument.size()), "1\n" + c.argument + "\n")
        << c.target;
  }
}

#ifndef _WIN32
// Puts back at its end what a test changed of the process's signals and descriptor limit.
class ProcessStateKept {
 public:
  ProcessStateKept() {
    ::sigaction(SIGPIPE, nullptr, &pipe_action_);
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    ::getrlimit(RLIMIT_NOFILE, &limit_);
  }
  ProcessStateKept(const ProcessStateKept&) = delete;
  ProcessStateKept& operator=(const ProcessStateKept&) = delete;
  ~ProcessStateKept() {
    ::sigaction(SIGPIPE, &pipe_action_, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    ::setrlimit(RLIMIT_NOFILE, &limit_);
  }

 private:
  struct sigaction pipe_action_ {};
  sigset_t mask_{};
  rlimit limit_{};
};

// The program ignores SIGPIPE and raises its limit of descriptors; the file manager must start as
// from a desktop: SIGPIPE's default action (or a pipe to a closed reader would not end it), no
// blocked signal, and the limit the program started with.
TEST_F(SystemCommandsTest, TheFileManagerStartsWithTheDefaultsOfAProgram) {
  ReportingFileManager file_manager(folder.path());
  shell.app.set_file_manager(file_manager.program());
  const unsigned long long start_limit = vlm_print_server::descriptor_limit_at_start();
  {
    ProcessStateKept kept;
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, nullptr), 0);
    // Another limit than the one at start, as after the print service raised it (here below it:
    // the hard limit may be the start one already).
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = start_limit - 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(shell.call("open_path_in_file_manager", {{"path", folder.path().string()}}).text(),
              "null");
  }
  EXPECT_EQ(file_manager.report(), fmt::format("1\n{}\nSIGPIPE default\nblocked signals 0\n"
                                               "open descriptors {}\n",
                                               folder.path().string(), start_limit));
}

// A stand-in file manager: writes its argument count and arguments to a file beside itself.
std::filesystem::path make_recording_program(const std::filesystem::path& dir) {
  const auto program = dir / "fake-file-manager";
  ScratchFolder::write(
      program,
      "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.out.tmp\"\nmv \"$0.out.tmp\" \"$0.out\"\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

TEST_F(SystemCommandsTest, OpenPathStartsTheFileManagerWithTheOnePath) {
  const auto program = make_recording_program(folder.path());
  shell.app.set_file_manager(program.string());
  // A path that does not exist, with blanks, quotes and shell characters: one argument, no shell.
  const std::string path = folder.path().string() + "/no such folder/it's \"x\" $HOME; ls";
  EXPECT_EQ(shell.call("open_path_in_file_manager", {{"path", path}}).text(), "null");
  EXPECT_EQ(wait_for_file(program.string() + ".out"), "1\n" + path + "\n");
  EXPECT_THAT(log.messages("vlm_print_server"),
              ElementsAre("✓ Application: Opened file manager for path: " + path));

  // A path with a NUL cannot reach the program whole: nothing is started.
  EXPECT_EQ(shell.call("open_path_in_file_manager", {{"path", std::string("a\0b", 3)}}).text(),
            "error: Failed to open path: nul byte found in provided data");
  EXPECT_EQ(log.messages("vlm_print_server").size(), 1u);
}

#endif

TEST_F(SystemCommandsTest, OpenPathWithoutAFileManager) {
  shell.app.set_file_manager("vlm-no-such-file-manager");
  EXPECT_EQ(shell.call("open_path_in_file_manager", {{"path", folder.path().string()}}).text(),
            "error: Failed to open path: " + os_error_text(kNoSuchProgram));
  EXPECT_EQ(shell.call("open_path_in_file_manager", {{"path", false}}).text(),
            "error: " + invalid_args_error("open_path_in_file_manager", "path",
                                           "invalid type: boolean `false`, expected a string"));
  EXPECT_TRUE(log.messages().empty());
}

TEST(DefaultAppHandleTest, RealIdentityAndFileManager) {
  vlm_print_server::DefaultAppHandle app;
  EXPECT_EQ(app.version(), "1.0.2");
#ifdef _WIN32
  EXPECT_EQ(app.file_manager(), "explorer");
#else
  EXPECT_EQ(app.file_manager(), "xdg-open");
#endif
  const auto dir = app.log_dir();
  if (dir) {
    EXPECT_EQ(dir->filename(), "logs");
    EXPECT_EQ(dir->parent_path().filename(), "com.vellomar.printserver");
  }
}

}  // namespace
