// Starts the Windows program (the path given after the test's own arguments) as a user would and
// checks it from outside, on a machine without the WebView2 Runtime (Wine has none): the real
// loader beside the program finds no runtime, so the program shows a message box that names the
// runtime to install, writes the failure to its log in LocalAppData, and ends with status 101 once
// the box is closed, leaving no tray icon behind; a copy without the loader says that instead,
// before it makes its window. The tray's own behaviour in the program's window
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

#include "program_run.h"

namespace {

using vlm_test::failure_box;
using vlm_test::g_program;
using vlm_test::Program;
using vlm_test::window_of;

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
  const auto [box, texts] = failure_box(program);
  ASSERT_NE(box, nullptr);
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

// A copy of the program in a folder of its own, without WebView2Loader.dll beside it: the box says
// that the loader is missing (the runtime is not asked for), no window of the program exists while
// it is shown, and the end is status 101 with the log line.
TEST(WindowsStart, WithoutTheLoaderBesideItTheProgramSaysSoBeforeMakingAWindow) {
  using namespace vlm_print_server::shell::win32;
  ASSERT_FALSE(g_program.empty()) << "give the program's path";
  wchar_t temp[MAX_PATH] = {};
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  const std::filesystem::path folder =
      std::filesystem::path(temp) / (L"vlm-no-loader-" + std::to_wstring(GetCurrentProcessId()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / L"vlm-print-server.exe";
  ASSERT_TRUE(CopyFileW(g_program.c_str(), copy.c_str(), FALSE)) << "error " << GetLastError();
  const auto log = log_file();
  std::error_code ignored;
  std::filesystem::remove(log, ignored);

  {
    Program program(copy.wstring());
    ASSERT_TRUE(program.started()) << "error " << GetLastError();
    const auto [box, texts] = failure_box(program);
    ASSERT_NE(box, nullptr);
    const std::string shown(texts.begin(), texts.end());
    EXPECT_NE(texts.find(L"The window's web view could not be started: WebView2Loader.dll in "),
              std::wstring::npos)
        << shown;
    EXPECT_NE(texts.find(L"install the program again"), std::wstring::npos) << shown;
    EXPECT_EQ(texts.find(L"WebView2 Runtime"), std::wstring::npos) << shown;
    EXPECT_EQ(window_of(program.id(), MAIN_WINDOW_CLASS, nullptr), nullptr);

    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(program.wait_for_exit(), 101);
  }
  const std::string lines = read_file(log);
  const std::regex line(
      R"(\]\[vlm_print_server::shell\]\[ERROR\] ✗ Application: the window's web view could not be )"
      R"(started: WebView2Loader.dll in [^\n]*\n)");
  EXPECT_TRUE(std::regex_search(lines, line)) << lines;
  std::filesystem::remove_all(folder, ignored);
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
  if (argc > 1) g_program = vlm_test::program_path(argv[1]);
  return RUN_ALL_TESTS();
}
