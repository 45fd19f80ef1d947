// What a child process gets from the program: a standard output that nobody reads, or none at all,
// leaves the log file whole, and a started program (the file manager) inherits none of the
// program's descriptors.

#if defined(VLM_FD_LIST_PROGRAM) && defined(VLM_LOG_LINES_PROGRAM)

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log_setup.h"
#include "log/logging.h"
#include "main/process_start.h"
#include "support/http_client.h"
#include "support/scratch_folder.h"
#include "support/test_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vlm_test::ScratchFolder;

// Started as the application is from a shell pipe (`run | head`) after `head` has ended: standard
// output is a pipe without a reader, and SIGPIPE has its default action.
TEST(ChildProcess, AStandardOutputWithoutAReaderFailsAloneAndTheProgramGoesOn) {
  ScratchFolder folder;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attributes, &defaults);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::string program = VLM_LOG_LINES_PROGRAM;
  std::string dir = folder.path().string();
  char* argv[] = {program.data(), dir.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  ASSERT_EQ(rc, 0);

  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The file output goes on after the failed write to standard output.
  const std::string lines = ScratchFolder::read(folder.path() / "lines.log");
  EXPECT_THAT(lines, HasSubstr("[INFO] first line\n"));
  EXPECT_THAT(lines, HasSubstr("[INFO] second line\n"));
}

// Starts vlm-log-lines on `dir` with `args` after `arrange` has set the child's descriptors, and
// waits for its end; a child that has not ended after a minute is killed (it hangs). Answers the
// wait status, or -1 when the child had to be killed.
int run_log_lines(const fs::path& dir, std::vector<std::string> args,
                  const std::function<void(posix_spawn_file_actions_t*)>& arrange) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  arrange(&actions);
  std::string program = VLM_LOG_LINES_PROGRAM;
  args.insert(args.begin(), dir.string());
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A launcher that captures the output and never reads it: the pipe fills after a few hundred
// lines, and the program must go on logging to its file.
TEST(ChildProcess, AStandardOutputNobodyReadsNeverHoldsUpTheLog) {
  ScratchFolder folder;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  constexpr int kLines = 2000;
  const int status = run_log_lines(folder.path(), {std::to_string(kLines)}, [&](auto* actions) {
    ::posix_spawn_file_actions_adddup2(actions, pipe_fds[1], STDOUT_FILENO);
  });
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_NE(status, -1) << "the program hung on its standard output";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream lines(ScratchFolder::read(folder.path() / "lines.log"));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    ASSERT_THAT(line, HasSubstr(fmt::format("[INFO] line {} ", count)));
  EXPECT_EQ(count, kLines);
}

// Started with `1>&- 2>&-`: the log file would be opened as descriptor 1 and standard output's
// lines would land in it a second time.
TEST(ChildProcess, ClosedStandardStreamsAreNotTakenByTheLogFile) {
  ScratchFolder folder;
  const int status = run_log_lines(folder.path(), {}, [](auto* actions) {
    ::posix_spawn_file_actions_addclose(actions, STDOUT_FILENO);
    ::posix_spawn_file_actions_addclose(actions, STDERR_FILENO);
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = ScratchFolder::read(folder.path() / "lines.log");
  const std::regex expected(
      R"(\[[-0-9]{10}\]\[[:0-9]{8}\]\[vlm_print_server\]\[INFO\] first line\n)"
      R"(\[[-0-9]{10}\]\[[:0-9]{8}\]\[vlm_print_server\]\[INFO\] second line\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// The local port of a socket descriptor, or 0 for any other descriptor.
std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET)
    return 0;
  return ntohs(address.sin_port);
}

class LogTakenDown {
 public:
  ~LogTakenDown() { vlm_print_server::logging::set_standard_sinks({}); }
};

TEST(ChildProcess, AStartedProgramInheritsNoneOfTheProgramsDescriptors) {
  ScratchFolder folder;
  LogTakenDown log_taken_down;
  const auto log_file =
      vlm_print_server::logging::setup_logging({folder.path() / "logs", "app.log", false});
  ASSERT_TRUE(log_file) << log_file.error();
  vlm_test::TestService service(vlm_test::loopback_options());
  ASSERT_TRUE(service.listening());
  vlm_test::HttpConnection client(service.port());
  ASSERT_TRUE(client.request("GET", "/", ""));  // the connection has been accepted

  // The log file, the listening socket and the accepted connection are close-on-exec.
  struct stat log_stat {};
  ASSERT_EQ(::stat(log_file->c_str(), &log_stat), 0);
  int checked = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat fd_stat {};
    if (::fstat(fd, &fd_stat) != 0) continue;  // the iterator's own descriptor, gone already
    const bool log = fd_stat.st_dev == log_stat.st_dev && fd_stat.st_ino == log_stat.st_ino;
    const bool service_socket = S_ISSOCK(fd_stat.st_mode) && local_port(fd) == service.port();
    if (!log && !service_socket) continue;
    ++checked;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC)
        << "descriptor " << fd << " " << (log ? "(log file)" : "(socket)");
  }
  EXPECT_GE(checked, 3);

  // A program started as the file manager gets the standard streams and nothing else.
  const fs::path out = folder.path() / "fds";
  ASSERT_TRUE(vlm_print_server::start_detached(VLM_FD_LIST_PROGRAM, out.string()));
  for (int i = 0; i < 500 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string fds = ScratchFolder::read(out);
  ASSERT_FALSE(fds.empty());
  std::istringstream lines(fds);
  for (int fd; lines >> fd;) EXPECT_LT(fd, 3) << "inherited descriptor " << fd;
}

}  // namespace

#endif
