#include "main/process_start.h"

#include "platform/os_error.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_text.h"
#else
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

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

std::string default_file_manager() { return "xdg-open"; }

std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::string& argument) {
  if (holds_nul(program) || holds_nul(argument)) return std::unexpected(kNulInArgument);
  std::string program_arg = program;
  std::string path_arg = argument;
  char* argv[] = {program_arg.data(), path_arg.data(), nullptr};
  pid_t pid = 0;
  // The child gets the standard streams only. Every descriptor of our own is close-on-exec
  // already; this also covers those that libraries open without the flag.
  posix_spawn_file_actions_t actions;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
    return std::unexpected(platform::os_error_text(rc));
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(platform::os_error_text(rc));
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

}  // namespace vlm_print_server
