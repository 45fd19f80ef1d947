#pragma once
// What the set-up hook and the tray and menu handlers ask of the window shell: decode an image,
// make menus, build the tray icon, set the window menu, find and show the window, send events to
// the page and end the application. The GTK shell and the Windows tray implement it; tests
// implement it with a fake. No toolkit type appears here.
//
// Menus are plain data: the make_* operations check and describe an item, and the shell builds its
// own widgets from the description when the menu is set or the tray icon built. A shell that makes
// native items at once may override them; each may fail with an error text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vlm_print_server::config {
struct AppContext;
}

namespace vlm_print_server::shell {

// Decoded pixels: rows from the top, 4 bytes a pixel in the order R, G, B, A (straight alpha).
struct RgbaImage {
  std::vector<std::uint8_t> rgba{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// What an About item shows: a name, a version, an icon and eight optional members.
struct AboutInfo {
  std::string name{};
  std::string version{};
  std::optional<RgbaImage> icon{};
  std::optional<std::string> short_version{};
  std::optional<std::string> authors{};
  std::optional<std::string> comments{};
  std::optional<std::string> copyright{};
  std::optional<std::string> license{};
  std::optional<std::string> website{};
  std::optional<std::string> website_label{};
  std::optional<std::string> credits{};
};

// The About box's title: "About {name}".
inline std::string about_title(const AboutInfo& info) { return "About " + info.name; }

// The About box's text: one line per given member ("Name: {}", "Version: {}", ...).
inline std::vector<std::string> about_lines(const AboutInfo& info) {
  std::vector<std::string> lines{"Name: " + info.name, "Version: " + info.version};
  const std::pair<const char*, const std::optional<std::string>*> optional_members[] = {
      {"Short version: ", &info.short_version},
      {"Authors: ", &info.authors},
      {"Comments: ", &info.comments},
      {"Copyright: ", &info.copyright},
      {"License: ", &info.license},
      {"Website: ", &info.website},
      {"Website label: ", &info.website_label},
      {"Credits: ", &info.credits},
  };
  for (const auto& [label, member] : optional_members) {
    if (*member) lines.push_back(label + **member);
  }
  return lines;
}

// The items the shell knows how to act on itself, without the program's handlers: About opens
// the About box, Hide hides the window, Hide Others and Show All do nothing, Quit ends the
// application with exit status 0.
enum class MenuItemKind : std::uint8_t {
  Plain,
  Submenu,
  About,
  Separator,
  Hide,
  HideOthers,
  ShowAll,
  Quit,
};

// The standard items' texts when they are given none ("&" marks the access key).
inline std::string_view default_item_text(MenuItemKind kind) {
  switch (kind) {
    case MenuItemKind::About:
      return "&About";
    case MenuItemKind::Hide:
      return "&Hide";
    case MenuItemKind::HideOthers:
      return "Hide Others";
    case MenuItemKind::ShowAll:
      return "Show All";
    case MenuItemKind::Quit:
      return "&Exit";
    default:
      return "";
  }
}

struct MenuItem {
  MenuItemKind kind = MenuItemKind::Plain;
  // Plain items: the program's id, reported in menu events. Standard items: empty unless the shell
  // gives one (it then reports that id too, and the handlers ignore it).
  std::string id{};
  // The text shown: a plain item's or submenu's own, or a standard item's (given or default).
  std::string text{};
  bool enabled = true;
  std::optional<std::string> accelerator{};
  // The About item's information.
  std::optional<AboutInfo> about{};
  // A submenu's items, in order.
  std::vector<MenuItem> items{};
};

struct Menu {
  std::vector<MenuItem> items{};
};

// A click on an item of the tray menu or the window menu. Ids compare whole and case-sensitive.
struct MenuEvent {
  std::string id{};
};

// Something the pointer did over the tray icon.
struct TrayIconEvent {
  enum class Kind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
  enum class Button : std::uint8_t { Left, Right, Middle };
  enum class ButtonState : std::uint8_t { Up, Down };
  Kind kind = Kind::Click;
  // For clicks and double clicks: which button, and whether it was released (Up) or pressed.
  Button button = Button::Left;
  ButtonState button_state = ButtonState::Up;
};

class App;
using MenuHandler = std::function<void(App&, const MenuEvent&)>;
using TrayIconHandler = std::function<void(App&, const TrayIconEvent&)>;

// Everything the tray icon needs at once. The shell keeps the icon until the application ends and
// calls the handlers on the main thread with itself and the event, passed on unchanged.
struct TrayIconSpec {
  RgbaImage icon{};
  Menu menu{};
  MenuHandler on_menu_event{};
  TrayIconHandler on_icon_event{};
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string_view label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
};

class App {
 public:
  virtual ~App() = default;

  // The context the shell was started with (identity, version, window settings, grants).
  virtual const config::AppContext& context() const = 0;

  // Tells the image format from the bytes, decodes them and converts the pixels to 8-bit RGBA.
  virtual std::expected<RgbaImage, std::string> decode_image(
      std::span<const std::uint8_t> bytes) = 0;

  virtual std::expected<MenuItem, std::string> make_menu_item(
      std::string id, std::string text, bool enabled,
      std::optional<std::string> accelerator = std::nullopt) {
    return MenuItem{.kind = MenuItemKind::Plain,
                    .id = std::move(id),
                    .text = std::move(text),
                    .enabled = enabled,
                    .accelerator = std::move(accelerator)};
  }
  // The standard About item: its own text, or the default "&About" when none is given.
  virtual std::expected<MenuItem, std::string> make_about_item(std::optional<std::string> text,
                                                               AboutInfo about) {
    return MenuItem{
        .kind = MenuItemKind::About,
        .text = text ? std::move(*text) : std::string(default_item_text(MenuItemKind::About)),
        .about = std::move(about)};
  }
  // Separator, Hide, Hide Others, Show All or Quit, with the default text.
  virtual std::expected<MenuItem, std::string> make_standard_item(MenuItemKind kind) {
    return MenuItem{.kind = kind, .text = std::string(default_item_text(kind))};
  }
  virtual std::expected<MenuItem, std::string> make_submenu(std::string text, bool enabled,
                                                            std::vector<MenuItem> items) {
    return MenuItem{.kind = MenuItemKind::Submenu,
                    .text = std::move(text),
                    .enabled = enabled,
                    .items = std::move(items)};
  }
  virtual std::expected<Menu, std::string> make_menu(std::vector<MenuItem> items) {
    return Menu{std::move(items)};
  }

  // Builds and shows the tray icon (a desktop without a tray host is not a failure).
  virtual std::expected<void, std::string> build_tray_icon(TrayIconSpec spec) = 0;
  // Sets the menu of the application's windows (the menu bar of the window "main").
  virtual std::expected<void, std::string> set_app_menu(Menu menu) = 0;
  // The handler of clicks on the application's menu.
  virtual void on_app_menu_event(MenuHandler handler) = 0;

  // The window with this label, or null. Windows live until the application ends.
  virtual Window* get_window(std::string_view label) = 0;

  // Sends an event with a JSON payload to every web view; does not wait for it to arrive.
  virtual std::expected<void, std::string> emit_event(std::string_view event,
                                                      const nlohmann::json& payload) = 0;

  // Asks the application to end with this exit code once the current handler returns.
  virtual void exit(int code) = 0;

  // A failure the application cannot go on from: the message goes to standard error and the
  // process ends with status 101. Never returns (a test's fake may throw instead).
  [[noreturn]] virtual void fatal(const std::string& message) = 0;
};

}  // namespace vlm_print_server::shell
