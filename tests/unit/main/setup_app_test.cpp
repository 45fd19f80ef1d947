/*
 * Drives setup_app and the menu and tray handlers against a FakeApp that records each shell call
 * in order and can make any fallible step fail on demand. The tests check the exact call sequence
 * and the menus it builds, that a failing step stops setup with its error and leaves later steps
 * unasked, that an icon that cannot be decoded reaches fatal, and which ids and tray events each
 * handler acts on. Icons are decoded with gdk-pixbuf, and a last test compares the embedded
 * default window icon with the 256-pixel PNG on disk byte for byte.
 */
#include "main/setup_app.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_context.h"
#include "support/log_capture.h"

namespace {

using namespace vlm_print_server;
using shell::MenuItemKind;
using ::testing::ElementsAre;

// Thrown by FakeApp::fatal so that a [[noreturn]] fatal hands control back to the test, which
// catches it to read the message.
struct FatalCalled : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Decodes with gdk-pixbuf, as the GTK shell does.
std::expected<shell::RgbaImage, std::string> decode_with_pixbuf(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Either a failed write or a failed close ends decoding; the loader is released on that path
  // too, and the generic text is used if no GError was set.
  if (!gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) ||
      !gdk_pixbuf_loader_close(loader, &error)) {
    std::string text = error ? error->message : "decode failed";
    g_clear_error(&error);
    g_object_unref(loader);
    return std::unexpected(text);
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
  shell::RgbaImage image{.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf)),
                         .height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf))};
  // Rows may be padded, so each pixel is found through the row stride, not width times channels,
  // and a three-channel image gets alpha 255. For example, in a 128-pixel-wide RGBA image pixel
  // (x, y) starts at y*stride + x*4, with stride at least 512.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const guint8* p = pixels + y * stride + x * channels;
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guint8{255}});
    }
  }
  // The pixbuf belongs to the loader, so the loader is unreffed only after the pixels are copied.
  g_object_unref(loader);
  return image;
}

// Only the window labelled main is ever handed out; show and set_focus record themselves before
// failing, so a failed call still appears in calls.
class FakeWindow : public shell::Window {
 public:
  std::string_view label() const override { return "main"; }
  std::expected<void, std::string> show() override {
    calls.push_back("show");
    if (fail_show) return std::unexpected("cannot show");
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    calls.push_back("set_focus");
    if (fail_focus) return std::unexpected("cannot focus");
    return {};
  }
  std::vector<std::string> calls;
  bool fail_show = false;
  bool fail_focus = false;
};

// Records what it is asked, in order; any fallible step can be made to fail.
class FakeApp : public shell::App {
 public:
  // Built from the embedded assets, so setup_app sees the real icons and names.
  FakeApp() : context_(config::build_app_context(config::EMBEDDED_ASSETS)) {}

  const config::AppContext& context() const override { return context_; }

  std::expected<shell::RgbaImage, std::string> decode_image(
      std::span<const std::uint8_t> bytes) override {
    calls.push_back("decode_image");
    // Decodes are counted from 1, and the decode whose count equals fail_decode_call fails; 0
    // never matches, so by default nothing fails.
    if (fail_decode_call == ++decode_calls) return std::unexpected("broken image");
    return decode_with_pixbuf(bytes);
  }
  std::expected<shell::MenuItem, std::string> make_menu_item(
      std::string id, std::string text, bool enabled,
      std::optional<std::string> accelerator) override {
    // Every make_* override goes through made, so all of them share one counter and one calls log,
    // and on success they defer to the base App's builder.
    return made("make_menu_item " + id, [&] {
      return App::make_menu_item(std::move(id), std::move(text), enabled, std::move(accelerator));
    });
  }
  std::expected<shell::MenuItem, std::string> make_about_item(std::optional<std::string> text,
                                                              shell::AboutInfo about) override {
    return made("make_about_item",
                [&] { return App::make_about_item(std::move(text), std::move(about)); });
  }
  std::expected<shell::MenuItem, std::string> make_standard_item(MenuItemKind kind) override {
    return made("make_standard_item " + std::string(shell::default_item_text(kind)),
                [&] { return App::make_standard_item(kind); });
  }
  std::expected<shell::MenuItem, std::string> make_submenu(
      std::string text, bool enabled, std::vector<shell::MenuItem> items) override {
    return made("make_submenu " + text,
                [&] { return App::make_submenu(std::move(text), enabled, std::move(items)); });
  }
  std::expected<shell::Menu, std::string> make_menu(std::vector<shell::MenuItem> items) override {
    return made("make_menu", [&] { return App::make_menu(std::move(items)); });
  }
  std::expected<void, std::string> build_tray_icon(shell::TrayIconSpec spec) override {
    calls.push_back("build_tray_icon");
    if (fail_tray) return std::unexpected("no tray");
    tray = std::move(spec);
    return {};
  }
  std::expected<void, std::string> set_app_menu(shell::Menu menu) override {
    calls.push_back("set_app_menu");
    if (fail_set_menu) return std::unexpected("no menu bar");
    app_menu = std::move(menu);
    return {};
  }
  void on_app_menu_event(shell::MenuHandler handler) override {
    calls.push_back("on_app_menu_event");
    app_menu_handler = std::move(handler);
  }
  shell::Window* get_window(std::string_view label) override {
    calls.push_back("get_window " + std::string(label));
    // Gives null when no window was emplaced, or for any label other than main.
    return window && label == "main" ? &*window : nullptr;
  }
  std::expected<void, std::string> emit_event(std::string_view event,
                                              const nlohmann::json& payload) override {
    // The event is recorded before the failure check, so a failed send still counts in events.
    events.emplace_back(std::string(event), payload);
    if (fail_emit) return std::unexpected("no web view");
    return {};
  }
  void exit(int code) override { exit_codes.push_back(code); }
  [[noreturn]] void fatal(const std::string& message) override { throw FatalCalled(message); }

  // The operations asked for, in order.
  std::vector<std::string> calls;
  int fail_decode_call = 0;  // 1: the first decode fails, 2: the second
  int fail_make_call = 0;    // n: the n-th make_* call fails
  bool fail_tray = false;
  bool fail_set_menu = false;
  bool fail_emit = false;
  // Left empty, get_window finds no window, which the tests use to check that opening then does
  // nothing.
  std::optional<FakeWindow> window;

  std::optional<shell::TrayIconSpec> tray;
  std::optional<shell::Menu> app_menu;
  shell::MenuHandler app_menu_handler;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<int> exit_codes;

 private:
  template <typename Make>
  auto made(std::string call, Make make) -> decltype(make()) {
    calls.push_back(std::move(call));
    // The counter is bumped before the check, so fail_make_call n fails the n-th make_* call
    // counted across every kind; the error names that call as logged, as in "cannot make item
    // make_menu".
    if (fail_make_call == ++make_calls) return std::unexpected("cannot make item " + calls.back());
    return make();
  }

  config::AppContext context_;
  int decode_calls = 0;
  int make_calls = 0;
};

// The exact order setup_app asks for things: the app icon is decoded, the tray menu's five items
// and its menu are made, the tray icon is decoded and built, then the window menu's two submenus
// and bar are made and set, and its handler is registered. There are 18 make_* calls in all, and
// standard items are logged by their default text, which is empty for separators.
const std::vector<std::string> kSetupCalls = {
    "decode_image",
    "make_menu_item open",
    "make_about_item",
    "make_menu_item view_logs",
    "make_menu_item export_logs",
    "make_menu_item quit",
    "make_menu",
    "decode_image",
    "build_tray_icon",
    "make_about_item",
    "make_standard_item ",  // separator
    "make_standard_item &Hide",
    "make_standard_item Hide Others",
    "make_standard_item Show All",
    "make_standard_item ",
    "make_standard_item &Exit",
    "make_submenu Vellomar - Print Server",
    "make_menu_item view_logs_menu",
    "make_menu_item export_logs_menu",
    "make_submenu Logs",
    "make_menu",
    "set_app_menu",
    "on_app_menu_event",
};

// Kind, id and text only, so menus can be compared without their other fields.
struct ItemView {
  MenuItemKind kind;
  std::string id;
  std::string text;
  bool operator==(const ItemView&) const = default;
};

std::vector<ItemView> view(const std::vector<shell::MenuItem>& items) {
  std::vector<ItemView> out;
  for (const auto& item : items) out.push_back({item.kind, item.id, item.text});
  return out;
}

// Recurses into submenus, so every item at any depth must be enabled and have no accelerator.
void expect_plain_and_enabled(const std::vector<shell::MenuItem>& items) {
  for (const auto& item : items) {
    EXPECT_TRUE(item.enabled) << item.text;
    EXPECT_FALSE(item.accelerator.has_value()) << item.text;
    if (item.kind == MenuItemKind::Submenu) expect_plain_and_enabled(item.items);
  }
}

// Only name, version and a 128 by 128 icon are set, and 128 x 128 pixels x 4 bytes gives the 65536
// RGBA bytes; every other optional field stays empty, and the title and text lines are built from
// these two.
void expect_about(const std::optional<shell::AboutInfo>& about) {
  ASSERT_TRUE(about.has_value());
  EXPECT_EQ(about->name, "Vellomar - Print Server");
  EXPECT_EQ(about->version, "1.0.2");
  ASSERT_TRUE(about->icon.has_value());
  EXPECT_EQ(about->icon->width, 128u);
  EXPECT_EQ(about->icon->height, 128u);
  EXPECT_EQ(about->icon->rgba.size(), 65536u);
  EXPECT_FALSE(about->short_version || about->authors || about->comments || about->copyright ||
               about->license || about->website || about->website_label || about->credits);
  EXPECT_EQ(shell::about_title(*about), "About Vellomar - Print Server");
  EXPECT_THAT(shell::about_lines(*about),
              ElementsAre("Name: Vellomar - Print Server", "Version: 1.0.2"));
}

TEST(SetupApp, BuildsTheTrayAndTheWindowMenuInOrder) {
  FakeApp app;
  ASSERT_TRUE(setup_app(app).has_value());
  // Compared whole, so a call that is added, dropped or moved fails here.
  EXPECT_EQ(app.calls, kSetupCalls);

  ASSERT_TRUE(app.tray.has_value());
  EXPECT_EQ(app.tray->icon.width, 128u);
  EXPECT_EQ(app.tray->icon.rgba.size(), 65536u);
  const auto& tray = app.tray->menu.items;
  EXPECT_EQ(view(tray), (std::vector<ItemView>{
                            {MenuItemKind::Plain, "open", "Open Vellomar - Print Server"},
                            {MenuItemKind::About, "", "About"},
                            {MenuItemKind::Plain, "view_logs", "View Logs"},
                            {MenuItemKind::Plain, "export_logs", "Export Logs..."},
                            {MenuItemKind::Plain, "quit", "Quit"},
                        }));
  expect_plain_and_enabled(tray);
  // The tray's About item is the second entry and carries the same about data as the window
  // menu's.
  expect_about(tray[1].about);

  ASSERT_TRUE(app.app_menu.has_value());
  const auto& bar = app.app_menu->items;
  EXPECT_EQ(view(bar),
            (std::vector<ItemView>{{MenuItemKind::Submenu, "", "Vellomar - Print Server"},
                                   {MenuItemKind::Submenu, "", "Logs"}}));
  expect_plain_and_enabled(bar);
  EXPECT_EQ(view(bar[0].items), (std::vector<ItemView>{
                                    {MenuItemKind::About, "", "&About"},
                                    {MenuItemKind::Separator, "", ""},
                                    {MenuItemKind::Hide, "", "&Hide"},
                                    {MenuItemKind::HideOthers, "", "Hide Others"},
                                    {MenuItemKind::ShowAll, "", "Show All"},
                                    {MenuItemKind::Separator, "", ""},
                                    {MenuItemKind::Quit, "", "&Exit"},
                                }));
  expect_about(bar[0].items[0].about);
  EXPECT_EQ(view(bar[1].items),
            (std::vector<ItemView>{{MenuItemKind::Plain, "view_logs_menu", "View Logs"},
                                   {MenuItemKind::Plain, "export_logs_menu", "Export Logs..."}}));
}

TEST(SetupApp, TheRegisteredHandlersAreTheProgramsOwn) {
  vlm_test::LogCapture log;
  FakeApp app;
  app.window.emplace();
  ASSERT_TRUE(setup_app(app).has_value());
  // The handlers setup_app stored are called directly with the app; the two log lines, the two
  // events and the window calls show that they are the program's own handlers.
  app.tray->on_menu_event(app, {"view_logs"});
  app.app_menu_handler(app, {"export_logs_menu"});
  app.tray->on_icon_event(app, {});  // a released left click
  EXPECT_THAT(log.messages("vlm_print_server"),
              ElementsAre("✓ Application: User opened log viewer from system tray menu",
                          "✓ Application: User initiated log export from application menu"));
  EXPECT_EQ(app.events.size(), 2u);
  EXPECT_THAT(app.window->calls, ElementsAre("show", "set_focus"));
}

TEST(SetupApp, AFailingStepStopsTheHookWithItsError) {
  // Every make_* call (1 to 18), then the tray icon and the menu bar.
  const std::size_t make_calls = 18;
  // n runs over each of the 18 make_* calls, then 19 fails the tray icon and 20 the menu bar.
  for (std::size_t n = 1; n <= make_calls + 2; ++n) {
    SCOPED_TRACE(n);
    FakeApp app;
    if (n <= make_calls) {
      app.fail_make_call = static_cast<int>(n);
    } else if (n == make_calls + 1) {
      app.fail_tray = true;
    } else {
      app.fail_set_menu = true;
    }
    const auto result = setup_app(app);
    ASSERT_FALSE(result.has_value());
    // The failing step is the last one asked for, since made logs a call before failing it.
    const std::string failed = app.calls.back();
    if (n <= make_calls) {
      EXPECT_EQ(result.error(), "cannot make item " + failed);
    } else {
      EXPECT_EQ(result.error(), n == make_calls + 1 ? "no tray" : "no menu bar");
    }
    // Nothing after the failing step was asked for, and what was asked came in the usual order.
    ASSERT_LE(app.calls.size(), kSetupCalls.size());
    // calls must be a prefix of kSetupCalls: the failure stopped setup without skipping or
    // reordering anything.
    EXPECT_TRUE(std::equal(app.calls.begin(), app.calls.end(), kSetupCalls.begin()));
    // Neither the handler nor the menu bar is ever in place, even at n = 20, where set_app_menu
    // failed and on_app_menu_event was never reached.
    EXPECT_FALSE(app.app_menu_handler);
    EXPECT_FALSE(app.app_menu.has_value());
    // The tray icon is built after the sixth (the tray menu).
    const bool tray_built = n > 6 && n != make_calls + 1;
    EXPECT_EQ(app.tray.has_value(), tray_built);
  }
}

TEST(SetupApp, AnIconThatCannotBeDecodedIsFatal) {
  // Decode 1 is the app icon and decode 2 the tray icon, and each failure message names which one.
  const std::pair<int, std::string> cases[] = {{1, "Failed to load app icon: broken image"},
                                               {2, "Failed to load tray icon: broken image"}};
  for (const auto& [failing_decode, message] : cases) {
    SCOPED_TRACE(message);
    FakeApp app;
    app.fail_decode_call = failing_decode;
    std::string fatal;
    try {
      (void)setup_app(app);
    } catch (const FatalCalled& e) {
      fatal = e.what();
    }
    EXPECT_EQ(fatal, message);
    // It stops at the decoding: nothing after it is built.
    EXPECT_EQ(app.calls.back(), "decode_image");
    EXPECT_FALSE(app.tray.has_value());
  }
}

// One row per handler call: the log lines, event names, exit codes and window calls expected from
// it.
struct MenuCase {
  bool tray;  // on_tray_menu_event, else on_app_menu_event
  const char* id;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  std::vector<int> exits;
  std::vector<std::string> window_calls;
};

TEST(MenuHandlers, EachIdDoesItsOwnActionOnly) {
  const std::string tray_view = "✓ Application: User opened log viewer from system tray menu";
  const std::string tray_export = "✓ Application: User initiated log export from system tray menu";
  const std::string menu_view = "✓ Application: User opened log viewer from application menu";
  const std::string menu_export = "✓ Application: User initiated log export from application menu";
  const std::vector<std::string> show_focus = {"show", "set_focus"};
  // Ids are matched exactly, so a different case, a trailing space, an empty id or the other
  // menu's ids do nothing. Only quit exits, with code 0, and only open touches the window.
  const MenuCase cases[] = {
      {true, "view_logs", {tray_view}, {"view-logs"}, {}, {}},
      {true, "export_logs", {tray_export}, {"export-logs"}, {}, {}},
      {true, "quit", {}, {}, {0}, {}},
      {true, "open", {}, {}, {}, show_focus},
      // The window menu's ids and other ids do nothing in the tray handler.
      {true, "view_logs_menu", {}, {}, {}, {}},
      {true, "export_logs_menu", {}, {}, {}, {}},
      {true, "about-1", {}, {}, {}, {}},
      {true, "View_Logs", {}, {}, {}, {}},
      {true, "open ", {}, {}, {}, {}},
      {true, "", {}, {}, {}, {}},
      {false, "view_logs_menu", {menu_view}, {"view-logs"}, {}, {}},
      {false, "export_logs_menu", {menu_export}, {"export-logs"}, {}, {}},
      // The tray's ids do nothing in the window menu's handler.
      {false, "view_logs", {}, {}, {}, {}},
      {false, "export_logs", {}, {}, {}, {}},
      {false, "quit", {}, {}, {}, {}},
      {false, "open", {}, {}, {}, {}},
      {false, "VIEW_LOGS_MENU", {}, {}, {}, {}},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(std::string(c.tray ? "tray " : "window menu ") + c.id);
    vlm_test::LogCapture log;
    FakeApp app;
    app.window.emplace();
    (c.tray ? on_tray_menu_event : on_app_menu_event)(app, {c.id});
    EXPECT_EQ(log.messages("vlm_print_server"), c.lines);
    // Every line the handlers write is at Info level.
    for (const auto& r : log.records()) EXPECT_EQ(r.level, logging::Level::Info);
    std::vector<std::string> events;
    for (const auto& [name, payload] : app.events) {
      events.push_back(name);
      // Each event is sent with a null payload.
      EXPECT_TRUE(payload.is_null());
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(app.exit_codes, c.exits);
    EXPECT_EQ(app.window->calls, c.window_calls);
  }
}

TEST(MenuHandlers, AFailedSendIsDroppedAfterTheLogLine) {
  vlm_test::LogCapture log;
  FakeApp app;
  app.fail_emit = true;
  // A failed emit neither skips the log line nor stops the handler: each call logs once and tries
  // one event.
  on_app_menu_event(app, {"view_logs_menu"});
  on_tray_menu_event(app, {"export_logs"});
  EXPECT_EQ(log.messages("vlm_print_server").size(), 2u);
  EXPECT_EQ(app.events.size(), 2u);
}

TEST(MenuHandlers, OpeningTheWindow) {
  {
    // A failed show still gives the focus, and neither failure is reported.
    FakeApp app;
    app.window.emplace();
    app.window->fail_show = true;
    app.window->fail_focus = true;
    on_tray_menu_event(app, {"open"});
    EXPECT_THAT(app.window->calls, ElementsAre("show", "set_focus"));
  }
  {
    // No window "main": nothing happens.
    vlm_test::LogCapture log;
    FakeApp app;
    on_tray_menu_event(app, {"open"});
    on_tray_icon_event(app, {});
    // With no window, both the menu's open and the icon click only ask for the main window, then
    // stop without logging or sending anything.
    EXPECT_THAT(app.calls, ElementsAre("get_window main", "get_window main"));
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(app.events.empty());
  }
}

TEST(TrayIconEvents, OnlyAReleasedLeftClickOpensTheWindow) {
  using E = shell::TrayIconEvent;
  struct Case {
    E event;
    bool opens;
  };
  // Only a single left click that is released opens the window; a pressed button, other buttons, a
  // double click and hover events do nothing.
  const Case cases[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Move, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
  };
  for (const Case& c : cases) {
    // Packs kind, button and state into hundreds, tens and units so that a failing case can be
    // told apart in the trace.
    SCOPED_TRACE(static_cast<int>(c.event.kind) * 100 + static_cast<int>(c.event.button) * 10 +
                 static_cast<int>(c.event.button_state));
    vlm_test::LogCapture log;
    FakeApp app;
    app.window.emplace();
    on_tray_icon_event(app, c.event);
    const std::vector<std::string> opened = {"show", "set_focus"};
    EXPECT_EQ(app.window->calls, c.opens ? opened : std::vector<std::string>());
    // Opening the window sends no event, exits nothing and logs nothing.
    EXPECT_TRUE(app.events.empty());
    EXPECT_TRUE(app.exit_codes.empty());
    EXPECT_TRUE(log.messages().empty());
  }
}

TEST(AppIcons, TheDefaultWindowIconHasThePixelsOfThe256PixelIcon) {
  // The build converts the PNG with a decoder of its own; gdk-pixbuf must agree on every byte.
  gchar* contents = nullptr;
  gsize length = 0;
  // The PNG is read from the source tree, relative to the test data folder.
  const std::string path = std::string(VLM_TEST_DATA_DIR) + "/../../src/config/icons/icon-256.png";
  ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, &length, nullptr)) << path;
  const auto decoded =
      decode_with_pixbuf(std::span(reinterpret_cast<const std::uint8_t*>(contents), length));
  // g_file_get_contents allocates with GLib, so the buffer is freed with g_free once it has been
  // decoded.
  g_free(contents);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, config::DEFAULT_WINDOW_ICON.width);
  EXPECT_EQ(decoded->height, config::DEFAULT_WINDOW_ICON.height);
  // Compared byte for byte with the embedded RGBA data, not just in size.
  EXPECT_TRUE(std::ranges::equal(decoded->rgba, config::DEFAULT_WINDOW_ICON.rgba));
}

}  // namespace
