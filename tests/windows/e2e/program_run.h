#pragma once
// What the tests that start the Windows program use: the program as a process, its windows found
// from outside, and the box of its start failure.

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32.h"

namespace vlm_test {

// The program's path, given after the test's own arguments.
inline std::wstring g_program;

// A path of the machine that built the program: under Wine its root is the drive Z:.
inline std::wstring program_path(std::string path) {
  if (!path.empty() && path[0] == '/') path = "Z:" + path;
  for (char& c : path)
    if (c == '/') c = '\\';
  return std::wstring(path.begin(), path.end());
}

inline constexpr auto kPatience = std::chrono::seconds(30);

template <typename Check>
bool wait_for(Check check, std::chrono::milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

inline HWND window_of(DWORD process, const wchar_t* window_class, const wchar_t* title) {
  HWND found = nullptr;
  while ((found = FindWindowExW(nullptr, found, window_class, title)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(found, &owner);
    if (owner == process) return found;
  }
  return nullptr;
}

inline std::vector<std::wstring> child_texts(HWND window) {
  std::vector<std::wstring> texts;
  EnumChildWindows(
      window,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t text[512] = {};
        GetWindowTextW(child, text, 512);
        if (text[0]) reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

class Program {
 public:
  explicit Program(const std::wstring& path) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info_) != FALSE;
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (!started_) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 1);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }
  bool started() const { return started_; }
  DWORD id() const { return info_.dwProcessId; }
  bool running() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit status once it has ended within the patience, or -1.
  long wait_for_exit() const {
    DWORD code = 0;
    if (WaitForSingleObject(info_.hProcess, 30000) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(info_.hProcess, &code))
      return -1;
    return static_cast<long>(code);
  }

 private:
  PROCESS_INFORMATION info_{};
  bool started_ = false;
};

// The message box of the program's start failure, titled with the product's name (null when none
// came), and its texts, each followed by "|".
inline std::pair<HWND, std::wstring> failure_box(const Program& program) {
  HWND box = nullptr;
  wait_for([&] { return (box = window_of(program.id(), L"#32770", L"Vellomar - Print Server")); });
  std::wstring texts;
  if (box)
    for (const auto& text : child_texts(box)) texts += text + L"|";
  return {box, texts};
}

}  // namespace vlm_test
