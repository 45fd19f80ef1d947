// The window at 150 %: run in a Wine prefix whose screen has 144 dots per inch
// (cmake/windows/wine-desktop-run --dpi 144). The program itself (the path given after the test's
// own arguments) is started as a user would, without the WebView2 Runtime: its window, kept behind
// the failure's box, is checked from outside. The shell in this process, on a web view that is
// never made, shows how the window follows a change of dpi and how large the tray icon is. The
// awareness comes from the program's manifest (exe_resources_check.py reads it); Wine makes every
// process per-monitor aware whatever its manifest says, so here only the sizes tell.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "config/app_context.h"
#include "main/setup_app.h"
#include "shell/win32/shell_app.h"

#include "program_run.h"

namespace {

using namespace vlm_print_server;
using vlm_test::g_program;

constexpr UINT kDpi = 144;

SIZE client_size(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  return {client.right, client.bottom};
}

TEST(ProgramAtHighDpi, ItsWindowIsPerMonitorAwareAndItsPageIs1200By900) {
  ASSERT_EQ(GetDpiForSystem(), kDpi) << "the prefix's LogPixels is not 144";
  ASSERT_FALSE(g_program.empty()) << "give the program's path";
  vlm_test::Program program(g_program);
  ASSERT_TRUE(program.started()) << "error " << GetLastError();
  const auto [box, texts] = vlm_test::failure_box(program);
  ASSERT_NE(box, nullptr);

  // Made before the web view failed, and kept (hidden) until the box is closed.
  const HWND window = vlm_test::window_of(program.id(), shell::win32::MAIN_WINDOW_CLASS, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(window)),
            DPI_AWARENESS_PER_MONITOR_AWARE);
  EXPECT_EQ(GetDpiForWindow(window), kDpi);
  const SIZE client = client_size(window);
  EXPECT_EQ(client.cx, 1200);
  EXPECT_EQ(client.cy, 900);

  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(program.wait_for_exit(), 101);
}

// A web view environment whose creation never completes: the window and its menus are there, the
// page never comes.
HRESULT never_ready(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
  return S_OK;
}

class ShellAtHighDpi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetDpiForSystem(), kDpi) << "the prefix's LogPixels is not 144";
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    app_.emplace(
        config::build_app_context(config::EMBEDDED_ASSETS),
        std::vector<std::unique_ptr<shell::Plugin>>{}, setup_app,
        [](shell::App&, std::string_view, const nlohmann::json&, shell::Reply) { return false; },
        shell::win32::ShellApp::Options{.environment = never_ready, .fatal_message_box = false});
    const auto started = app_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The set-up hook (tray icon, menu bar) runs from the loop.
    ASSERT_TRUE(vlm_test::wait_for([&] {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      return GetMenu(app_->main_hwnd()) != nullptr;
    }));
  }
  void TearDown() override {
    app_.reset();
    CoUninitialize();
  }
  std::optional<shell::win32::ShellApp> app_;
};

TEST_F(ShellAtHighDpi, ThePageIs1200By900UnderTheMenuBarAndFollowsTheMonitorsDpi) {
  HWND window = app_->main_hwnd();
  EXPECT_EQ(GetDpiForWindow(window), kDpi);
  SIZE client = client_size(window);
  EXPECT_EQ(client.cx, 1200);
  EXPECT_EQ(client.cy, 900);

  // Moved to a monitor at 96 dpi, Windows suggests a rectangle for the window there.
  RECT suggested{40, 30, 40 + 820, 30 + 660};
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(96, 96), reinterpret_cast<LPARAM>(&suggested));
  RECT now{};
  GetWindowRect(window, &now);
  EXPECT_EQ(now.left, suggested.left);
  EXPECT_EQ(now.top, suggested.top);
  EXPECT_EQ(now.right, suggested.right);
  EXPECT_EQ(now.bottom, suggested.bottom);
}

TEST_F(ShellAtHighDpi, TheTrayIconHasTheSmallIconSizeOfTheDpi) {
  ASSERT_NE(app_->tray_icon(), nullptr);
  ICONINFO info{};
  ASSERT_TRUE(GetIconInfo(app_->tray_icon(), &info));
  BITMAP colour{};
  GetObjectW(info.hbmColor, sizeof colour, &colour);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  EXPECT_EQ(colour.bmWidth, GetSystemMetricsForDpi(SM_CXSMICON, kDpi));
  EXPECT_EQ(colour.bmWidth, 24);
}

}  // namespace

int main(int argc, char** argv) {
  // As the program's manifest makes the program: sizes here, of this process's windows and of the
  // program's, are then in pixels, not scaled to 96 dpi.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) g_program = vlm_test::program_path(argv[1]);
  return RUN_ALL_TESTS();
}
