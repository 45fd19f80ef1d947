// Starts the Windows program (the path given after the test's own arguments) as a user would and
// checks it from outside, on a machine without the WebView2 Runtime (Wine has none): the real
// loader beside the program finds no runtime, so the program shows a message box that names the
// runtime to install, writes the failure to its log in LocalAppData, and ends with status 101 once
// the box is closed, leaving no tray icon behind. The tray's own behaviour in the program's window
// is tested with a fake web view (desktop/webview_shell_test.cpp); the in-process tray tests below
// check the icon against the real taskbar. Needs a desktop with a display and the product's port
// to itself (cmake/windows/wine-desktop-run gives both under Wine).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.h"
#include "config/icons.h"
#include "shell/win32/shell_app.h"

// After windows.h (through tray_app.h): these need its types.
#include <shellapi.h>
#include <shlobj.h>

namespace {

std::wstring g_program;

constexpr auto kPatience = std::chrono::seconds(30);

template <typename Check>
bool wait_for(Check check, std::chrono::milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::filesystem::path log_file() {
  PWSTR raw = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw))) return {};
  std::filesystem::path dir(raw);
  CoTaskMemFree(raw);
  return dir / L"com.vellomar.printserver" / L"logs" / L"Vellomar - Print Server.log";
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the taskbar holds the icon of this window (changing nothing of it answers that).
bool tray_icon_present(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = vlm_print_server::shell::win32::TRAY_ICON_ID;
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

HWND window_of(DWORD process, const wchar_t* window_class, const wchar_t* title) {
  HWND found = nullptr;
  while ((found = FindWindowExW(nullptr, found, window_class, title)) != nullptr) {
    DWORD owner = 0;
    GetWindowThreadProcessId(found, &owner);
    if (owner == process) return found;
  }
  return nullptr;
}

std::vector<std::wstring> child_texts(HWND window) {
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
  explicit Program(std::wstring path) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &info_) != FALSE;
  }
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

TEST(WindowsStart, WithoutTheRuntimeTheProgramSaysWhatToInstallAndEndsWith101) {
  using namespace vlm_print_server::shell::win32;
  ASSERT_FALSE(g_program.empty()) << "give the program's path";
  const auto log = log_file();
  ASSERT_FALSE(log.empty());
  std::error_code ignored;
  std::filesystem::remove(log, ignored);

  Program program(g_program);
  ASSERT_TRUE(program.started()) << "error " << GetLastError();

  // The message box, titled with the product's name; the program waits for it.
  HWND box = nullptr;
  ASSERT_TRUE(wait_for(
      [&] { return (box = window_of(program.id(), L"#32770", L"Vellomar - Print Server")); }));
  std::wstring texts;
  for (const auto& text : child_texts(box)) texts += text + L"|";
  const std::string shown(texts.begin(), texts.end());
  EXPECT_NE(texts.find(L"The window's web view could not be started: "), std::wstring::npos)
      << shown;
  EXPECT_NE(texts.find(L"Microsoft Edge WebView2 Runtime is needed; install it"),
            std::wstring::npos)
      << shown;
  EXPECT_TRUE(program.running());
  // The main window is not left on the screen behind the box.
  const HWND window = window_of(program.id(), MAIN_WINDOW_CLASS, nullptr);
  EXPECT_TRUE(window == nullptr || !IsWindowVisible(window));

  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(program.wait_for_exit(), 101);

  // The log has the line, in the log format, a line feed after it.
  const std::string lines = read_file(log);
  const std::regex line(
      R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[vlm_print_server::shell\]\[ERROR\] ✗ Application: )"
      R"(the window's web view could not be started: [^\n]*WebView2 Runtime[^\n]*\n)");
  EXPECT_TRUE(std::regex_search(lines, line)) << lines;
  EXPECT_EQ(lines.find('\r'), std::string::npos);
  // Nothing of it stays: no window, no tray.
  EXPECT_EQ(window_of(program.id(), TRAY_WINDOW_CLASS, nullptr), nullptr);
}

// The tray shell in this process, on a hidden top-level window as the program makes it, with its
// icon built.
class InProcessTray : public ::testing::Test {
 protected:
  void SetUp() override {
    using namespace vlm_print_server;
    window_ = shell::win32::create_tray_window();
    ASSERT_NE(window_, nullptr);
    app_.emplace(context_, window_);
    shell::win32::attach_tray_app(window_, &*app_);
    const auto image = app_->decode_image(config::APP_ICON_PNG);
    ASSERT_TRUE(image.has_value()) << image.error();
    ASSERT_TRUE(app_->build_tray_icon({.icon = *image}).has_value());
  }
  void TearDown() override {
    end_shell();
    if (window_) DestroyWindow(window_);
  }
  // What the program does once its loop has ended; the window is still there.
  void end_shell() {
    if (!app_) return;
    vlm_print_server::shell::win32::attach_tray_app(window_, nullptr);
    app_.reset();
  }

  const vlm_print_server::config::AppContext context_ =
      vlm_print_server::config::build_app_context(vlm_print_server::config::EMBEDDED_ASSETS);
  HWND window_ = nullptr;
  std::optional<vlm_print_server::shell::win32::TrayApp> app_;
};

// The icon is in the tray while the shell lives, comes back when the taskbar restarts, and is gone
// once the shell has ended (Wine drops the icon of a window that is gone, Windows keeps it until
// the pointer passes over it: the shell must take it away itself).
TEST_F(InProcessTray, TheIconStaysInTheTrayUntilTheShellEnds) {
  EXPECT_TRUE(app_->tray_icon_shown());
  EXPECT_TRUE(tray_icon_present(window_));

  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = vlm_print_server::shell::win32::TRAY_ICON_ID;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  SendMessageW(window_, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(tray_icon_present(window_));
  end_shell();
  EXPECT_FALSE(tray_icon_present(window_));
}

// "TaskbarCreated" also reaches a shell whose icon the taskbar still holds (any program may send
// it): adding the icon again is refused then, and the icon must still be taken away at the end.
TEST_F(InProcessTray, ATaskbarCreatedWhileTheIconIsThereStillLeavesNoIconBehind) {
  ASSERT_TRUE(tray_icon_present(window_));
  SendMessageW(window_, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(tray_icon_present(window_));
  EXPECT_TRUE(app_->tray_icon_shown());
  end_shell();
  EXPECT_FALSE(tray_icon_present(window_));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) {
    // A path of the machine that built the program: under Wine its root is the drive Z:.
    std::string path = argv[1];
    if (!path.empty() && path[0] == '/') path = "Z:" + path;
    for (char& c : path)
      if (c == '/') c = '\\';
    g_program.assign(path.begin(), path.end());
  }
  return RUN_ALL_TESTS();
}
