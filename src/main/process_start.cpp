#include "main/process_start.h"

#include "platform/os_error.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;
#endif

namespace vlm_print_server {
namespace {

// The system ends an argument at its first NUL; an argument holding one cannot be passed whole.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

constexpr const char* kNulInArgument = "nul byte found in provided data";

}  // namespace

#ifdef _WIN32

namespace {

// Quotes one argument so that the usual command-line parsing gives it back unchanged.
std::wstring quote_argument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring widen(const std::string& text) {
  const auto wide = platform::to_wide(text);
  return std::wstring(wide.begin(), wide.end());
}

}  // namespace

std::string default_file_manager() { return "explorer"; }

// Explorer reads an argument that begins with "/" as a switch ("/select,", "/root,"). Such a
// path is rooted in the current drive (or, doubled, names a share), which backslashes say alike.
std::string path_argument(const std::string& path) {
  std::string argument = path;
  for (char& c : argument) {
    if (c != '/' && c != '\\') break;
    c = '\\';
  }
  return argument;
}

std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::string& argument) {
  if (holds_nul(program) || holds_nul(argument)) return std::unexpected(kNulInArgument);
  std::wstring command_line =
      quote_argument(widen(program)) + L" " + quote_argument(widen(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return std::unexpected(platform::os_error_text(static_cast<int>(GetLastError())));
  }
  // Not waited for: the handles go at once.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return {};
}

#else

namespace {

// The limit of open descriptors the program was started with, read before `main` runs and so
// before the print service raises it (every connection takes a descriptor). A started program
// gets this one back: many programs size tables or loops by it.
const rlimit kDescriptorLimitAtStart = [] {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = limit.rlim_max = RLIM_INFINITY;
  return limit;
}();

// Where the search path would have the system look for `program`, in order (as execvp does).
std::vector<std::string> program_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  std::string search;
  if (const char* path = std::getenv("PATH")) {
    search = path;
  } else {
    search.resize(::confstr(_CS_PATH, nullptr, 0));
    ::confstr(_CS_PATH, search.data(), search.size());
    search.resize(search.find('\0'));
  }
  std::vector<std::string> candidates;
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(search.find(':', begin), search.size());
    const std::string dir = search.substr(begin, end - begin);
    candidates.push_back((dir.empty() ? "." : dir) + "/" + program);
    if (end == search.size()) break;
    begin = end + 1;
  }
  return candidates;
}

// Closes every descriptor from `first` on but `keep` (a system without close_range: each one up to
// `limit`).
void close_descriptors_from(int first, int keep, rlim_t limit) {
  const auto close_range_of = [limit](unsigned low, unsigned high) {
    if (low > high) return;
    if (::close_range(low, high, 0) == 0) return;
    const rlim_t end = std::min<rlim_t>(limit, high == ~0U ? limit : rlim_t{high} + 1);
    for (rlim_t fd = low; fd < end; ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < first) {
    close_range_of(static_cast<unsigned>(first), ~0U);
    return;
  }
  close_range_of(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1);
  close_range_of(static_cast<unsigned>(keep) + 1, ~0U);
}

// In the child, between fork and exec: only calls that are safe in the copy of a process with
// several threads (no allocation, no lock), on what the parent made ready. Tells the parent
// through `report` why no program could be started, and ends.
[[noreturn]] void become(const std::vector<const char*>& candidates, char* const* argv, int report,
                         rlim_t open_limit) {
  // The program ignores SIGPIPE for itself, and ignored signals stay ignored across exec; the
  // started program gets every signal's default action and no blocked signal.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &kDescriptorLimitAtStart);  // refused only if the hard one fell
  // The child gets the standard streams only. Every descriptor of our own is close-on-exec
  // already; this also covers those that libraries open without the flag.
  close_descriptors_from(3, report, open_limit);

  int error = ENOENT;
  bool denied = false;
  for (const char* candidate : candidates) {
    ::execve(candidate, argv, environ);
    error = errno;
    if (error == EACCES) denied = true;
    // As the search path's look-up does: a missing or unusable place lets the next one be tried.
    if (error != EACCES && error != ENOENT && error != ENOTDIR && error != ESTALE &&
        error != ENODEV && error != ETIMEDOUT)
      break;
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  while (::write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Every signal blocked on this thread while it forks, so that no handler of the program runs in
// the child before the child has set the default actions; the old mask back at the end.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

std::string default_file_manager() { return "xdg-open"; }

std::string path_argument(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return "./" + path;
}

unsigned long long descriptor_limit_at_start() { return kDescriptorLimitAtStart.rlim_cur; }

// posix_spawn cannot give the child another limit of descriptors, and lowering our own around it
// would fail the connections that other threads accept meanwhile: the child is forked and sets
// its limit and signals itself before exec. A pipe that closes at exec tells a failed start from a
// started program.
std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::string& argument) {
  if (holds_nul(program) || holds_nul(argument)) return std::unexpected(kNulInArgument);
  const std::vector<std::string> candidates = program_candidates(program);
  std::vector<const char*> candidate_texts;
  for (const auto& candidate : candidates) candidate_texts.push_back(candidate.c_str());
  std::string program_arg = program;
  std::string path_arg = argument;
  char* argv[] = {program_arg.data(), path_arg.data(), nullptr};
  rlimit open_limit{};
  if (::getrlimit(RLIMIT_NOFILE, &open_limit) != 0) open_limit.rlim_cur = 1024;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(platform::os_error_text(errno));
  pid_t pid = 0;
  int fork_error = 0;
  {
    SignalsHeld held;
    pid = ::fork();
    fork_error = errno;
    if (pid == 0) become(candidate_texts, argv, report[1], open_limit.rlim_cur);
  }
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(platform::os_error_text(fork_error));
  }
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(platform::os_error_text(error));
  }
  // Not waited for by the caller; a small thread collects the exit status so that the child does
  // not linger as a zombie.
  try {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  } catch (...) {
    // Without a thread the child is collected only when the process ends.
  }
  return {};
}

#endif

std::string open_argument(const std::string& target) {
#ifdef _WIN32
  return path_argument(target);
#else
  if (!target.starts_with('-')) return target;
  return "./" + target;
#endif
}

std::expected<void, std::string> open_with(const std::string& program, const std::string& target) {
  return start_detached(program, open_argument(target));
}

}  // namespace vlm_print_server
