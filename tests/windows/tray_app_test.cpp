// Runs on Windows: the tray shell with the set-up hook's menu and handlers, driven through the
// messages its window receives (a message-only window: no display needed). The popup menu and the
// About box are recorded instead of shown; the program's own start shows them (e2e).
#include "shell/win32/tray_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/app_context.h"
#include "config/icons.h"
#include "main/setup_app.h"
#include "support/log_capture.h"

namespace {

using namespace vlm_print_server;
using shell::TrayIconEvent;
using shell::win32::TrayApp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const config::AppContext& app_context() {
  static const config::AppContext context = config::build_app_context(config::EMBEDDED_ASSETS);
  return context;
}

class TrayAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = shell::win32::create_tray_window(HWND_MESSAGE);
    ASSERT_NE(window_, nullptr);
    app_.emplace(
        app_context(), window_, [this](HWND, HMENU menu) { popups_.push_back(menu); },
        [this](const shell::AboutInfo& about) { abouts_.push_back(about); });
    shell::win32::attach_tray_app(window_, &*app_);
  }

  void TearDown() override {
    if (window_) {
      shell::win32::attach_tray_app(window_, nullptr);
      DestroyWindow(window_);
    }
    app_.reset();
    (void)quit_code();
  }

  LRESULT command(UINT number) { return SendMessageW(window_, WM_COMMAND, number, 0); }
  void tray_mouse(UINT mouse_message) {
    SendMessageW(window_, shell::win32::TRAY_CALLBACK_MESSAGE, shell::win32::TRAY_ICON_ID,
                 mouse_message);
  }
  // The exit code the application was asked to end with, if it was.
  static std::optional<int> quit_code() {
    MSG message;
    if (!PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) return std::nullopt;
    return static_cast<int>(message.wParam);
  }

  HWND window_ = nullptr;
  std::optional<TrayApp> app_;
  std::vector<HMENU> popups_;
  std::vector<shell::AboutInfo> abouts_;
};

std::wstring menu_text(HMENU menu, int position) {
  wchar_t text[128] = {};
  GetMenuStringW(menu, position, text, 128, MF_BYPOSITION);
  return text;
}

TEST_F(TrayAppTest, SetUpGivesTheTrayMenuItsFiveItemsInOrder) {
  ASSERT_TRUE(setup_app(*app_).has_value());
  HMENU menu = app_->tray_menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(GetMenuItemCount(menu), 5);
  const wchar_t* texts[] = {L"Open Vellomar - Print Server", L"About", L"View Logs",
                            L"Export Logs...", L"Quit"};
  for (int position = 0; position < 5; ++position) {
    SCOPED_TRACE(position);
    EXPECT_EQ(menu_text(menu, position), texts[position]);
    EXPECT_EQ(GetMenuItemID(menu, position), static_cast<UINT>(position + 1));
    // Enabled, plain text: no separator, submenu or check mark.
    const UINT state = GetMenuState(menu, position, MF_BYPOSITION);
    EXPECT_EQ(state & (MF_GRAYED | MF_DISABLED | MF_SEPARATOR | MF_POPUP | MF_CHECKED), 0u);
  }
}

TEST_F(TrayAppTest, EachTrayMenuCommandDoesItsItemsAction) {
  ASSERT_TRUE(setup_app(*app_).has_value());
  struct Case {
    UINT command;
    std::vector<std::string> lines;
    std::optional<int> quit;
    std::size_t abouts;
  };
  const Case cases[] = {
      {1, {}, std::nullopt, 0},  // Open: there is no window "main" yet
      {2, {}, std::nullopt, 1},
      {3, {"✓ Application: User opened log viewer from system tray menu"}, std::nullopt, 0},
      {4, {"✓ Application: User initiated log export from system tray menu"}, std::nullopt, 0},
      {5, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    abouts_.clear();
    vlm_test::LogCapture log;
    EXPECT_EQ(command(c.command), 0);
    EXPECT_EQ(log.messages("vlm_print_server"), c.lines);
    for (const auto& record : log.records()) EXPECT_EQ(record.level, logging::Level::Info);
    EXPECT_EQ(quit_code(), c.quit);
    EXPECT_EQ(abouts_.size(), c.abouts);
  }
  // A command number that is no item's is left to the default procedure and does nothing.
  vlm_test::LogCapture log;
  command(6);
  command(0);
  EXPECT_THAT(log.messages(), IsEmpty());
  EXPECT_EQ(quit_code(), std::nullopt);
}

TEST_F(TrayAppTest, ClosingTheTrayWindowEndsTheApplicationWithStatusZero) {
  ASSERT_TRUE(setup_app(*app_).has_value());
  SendMessageW(window_, WM_CLOSE, 0, 0);
  EXPECT_EQ(quit_code(), 0);
  // The window stays until the loop has ended, so the icon can still be taken away.
  EXPECT_TRUE(IsWindow(window_));
}

TEST_F(TrayAppTest, AboutShowsTheProductsNameVersionAndIcon) {
  ASSERT_TRUE(setup_app(*app_).has_value());
  command(2);
  ASSERT_EQ(abouts_.size(), 1u);
  const auto text = shell::win32::about_text(abouts_[0]);
  EXPECT_EQ(text.title, L"About Vellomar - Print Server");
  EXPECT_EQ(text.content, L"Name: Vellomar - Print Server\nVersion: 1.0.2");
  ASSERT_TRUE(abouts_[0].icon.has_value());
  EXPECT_EQ(abouts_[0].icon->width, 128u);
  EXPECT_EQ(abouts_[0].icon->height, 128u);
}

TEST_F(TrayAppTest, MouseMessagesOfTheIconBecomeEventsAndReleasesOpenTheMenu) {
  using Kind = TrayIconEvent::Kind;
  using Button = TrayIconEvent::Button;
  using State = TrayIconEvent::ButtonState;
  struct Case {
    UINT message;
    Kind kind;
    Button button;
    State state;
    bool opens_menu;
  };
  const Case cases[] = {
      {WM_LBUTTONDOWN, Kind::Click, Button::Left, State::Down, false},
      {WM_LBUTTONUP, Kind::Click, Button::Left, State::Up, true},
      {WM_RBUTTONDOWN, Kind::Click, Button::Right, State::Down, false},
      {WM_RBUTTONUP, Kind::Click, Button::Right, State::Up, true},
      {WM_MBUTTONDOWN, Kind::Click, Button::Middle, State::Down, false},
      {WM_MBUTTONUP, Kind::Click, Button::Middle, State::Up, false},
      {WM_LBUTTONDBLCLK, Kind::DoubleClick, Button::Left, State::Up, false},
      {WM_RBUTTONDBLCLK, Kind::DoubleClick, Button::Right, State::Up, false},
  };
  std::vector<TrayIconEvent> events;
  const auto image = app_->decode_image(config::APP_ICON_PNG);
  ASSERT_TRUE(image.has_value()) << image.error();
  ASSERT_TRUE(app_->build_tray_icon({.icon = *image,
                                     .menu = shell::Menu{{shell::MenuItem{.id = "x", .text = "X"}}},
                                     .on_icon_event =
                                         [&](shell::App&, const TrayIconEvent& event) {
                                           events.push_back(event);
                                         }})
                  .has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    events.clear();
    popups_.clear();
    tray_mouse(c.message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, c.kind);
    EXPECT_EQ(events[0].button, c.button);
    if (c.kind == Kind::Click) {
      EXPECT_EQ(events[0].button_state, c.state);
    }
    EXPECT_EQ(popups_.size(), c.opens_menu ? 1u : 0u);
    if (c.opens_menu) {
      EXPECT_EQ(popups_[0], app_->tray_menu());
    }
  }
  events.clear();
  tray_mouse(WM_MOUSEMOVE);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Move);
  EXPECT_THAT(popups_, IsEmpty());
}

TEST_F(TrayAppTest, ALeftClickOnTheIconOpensOnlyTheMenuWhileThereIsNoWindow) {
  ASSERT_TRUE(setup_app(*app_).has_value());
  vlm_test::LogCapture log;
  tray_mouse(WM_LBUTTONUP);
  EXPECT_THAT(popups_, ElementsAre(app_->tray_menu()));
  EXPECT_THAT(log.messages(), IsEmpty());
  EXPECT_EQ(quit_code(), std::nullopt);
}

TEST_F(TrayAppTest, TheImagingComponentDecodesTheAppIconAndRefusesOtherBytes) {
  const auto icon = shell::win32::decode_image_wic(config::APP_ICON_PNG);
  ASSERT_TRUE(icon.has_value()) << icon.error();
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 128u);
  EXPECT_EQ(icon->rgba.size(), 65536u);
  const std::uint8_t not_an_image[] = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  EXPECT_FALSE(shell::win32::decode_image_wic(not_an_image).has_value());
}

TEST_F(TrayAppTest, AnEmptyTrayImageIsAnErrorOfTheSetUp) {
  const auto built = app_->build_tray_icon({.icon = {}, .menu = {}});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "the tray icon's image could not be made");
  EXPECT_EQ(app_->tray_menu(), nullptr);
}

// The taskbar as the tray's seam: it refuses the icon until it takes it, and keeps what it was
// asked.
struct FakeTaskbar {
  bool takes_icon = false;
  std::vector<std::pair<DWORD, NOTIFYICONDATAW>> asked{};
  TrayApp::NotifyIcon notify() {
    return [this](DWORD message, NOTIFYICONDATAW* data) {
      asked.emplace_back(message, *data);
      return takes_icon || message == NIM_DELETE ? TRUE : FALSE;
    };
  }
  std::size_t adds() const {
    std::size_t n = 0;
    for (const auto& [message, data] : asked) n += message == NIM_ADD;
    return n;
  }
};

class TrayIconTest : public TrayAppTest {
 protected:
  // The tray on the fake taskbar, its icon built by the set-up hook; refused icons are tried
  // again after a millisecond.
  void build() {
    shell::win32::attach_tray_app(window_, nullptr);
    app_.emplace(
        app_context(), window_, [](HWND, HMENU) {}, [](const shell::AboutInfo&) {},
        taskbar.notify(), std::chrono::milliseconds(1));
    shell::win32::attach_tray_app(window_, &*app_);
    ASSERT_TRUE(setup_app(*app_).has_value());
  }
  // Lets the tray window's timer run for a while, or until `done`.
  template <class Done>
  static bool pump(Done done, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
      if (done()) return true;
      Sleep(2);
    }
    return done();
  }
  // Outlives the tray, which TearDown ends (taking its icon away).
  FakeTaskbar taskbar;
};

TEST_F(TrayIconTest, TheIconCarriesTheProductsNameAsItsTooltip) {
  taskbar.takes_icon = true;
  build();
  ASSERT_FALSE(taskbar.asked.empty());
  const auto& [message, data] = taskbar.asked.front();
  EXPECT_EQ(message, static_cast<DWORD>(NIM_ADD));
  EXPECT_EQ(data.uFlags & (NIF_ICON | NIF_MESSAGE | NIF_TIP),
            static_cast<UINT>(NIF_ICON | NIF_MESSAGE | NIF_TIP));
  EXPECT_EQ(std::wstring(data.szTip), L"Vellomar - Print Server");
  EXPECT_TRUE(app_->tray_icon_shown());
}

// A taskbar that is not ready at logon refuses the icon: the tray tries again on a timer until
// the taskbar takes it, and gives up after a while (a taskbar that starts later still gets it,
// through "TaskbarCreated").
TEST_F(TrayIconTest, ARefusedIconIsAddedAgainUntilTheTaskbarTakesIt) {
  build();
  EXPECT_FALSE(app_->tray_icon_shown());
  ASSERT_TRUE(pump([&] { return taskbar.adds() >= 3; }, std::chrono::seconds(10)));
  EXPECT_FALSE(app_->tray_icon_shown());
  taskbar.takes_icon = true;
  ASSERT_TRUE(pump([&] { return app_->tray_icon_shown(); }, std::chrono::seconds(10)));
  const std::size_t added = taskbar.adds();
  pump([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(taskbar.adds(), added);  // no more tries once it is there
}

TEST_F(TrayIconTest, TheRetriesEndAndTaskbarCreatedStillAddsTheIcon) {
  build();
  const std::size_t all = 1 + static_cast<std::size_t>(shell::win32::TRAY_RETRIES);
  ASSERT_TRUE(pump([&] { return taskbar.adds() >= all; }, std::chrono::seconds(30)));
  pump([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(taskbar.adds(), all);
  taskbar.takes_icon = true;
  SendMessageW(window_, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(app_->tray_icon_shown());
}

}  // namespace
