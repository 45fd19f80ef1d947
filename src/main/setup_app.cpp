/*
 * Builds the application's menus and tray icon in the shell's set-up hook and answers clicks on
 * them. make_items collects menu items from makers and stops at the first error. setup_app decodes
 * the icon, builds the tray menu and tray icon, then sets the window menu and registers its
 * handler. The three event handlers map item ids to log lines, page events, showing the window or
 * exiting.
 */
#include "main/setup_app.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "config/app_context.h"
#include "config/app_identity.h"
#include "config/icons.h"
#include "log/logging.h"

namespace vlm_print_server {
namespace {

// The log target for every record written here.
constexpr const char* kTarget = "vlm_print_server";
// The window label that is looked up when a click asks to show the window; if no window has it,
// nothing happens.
constexpr std::string_view kMainWindow = "main";

using shell::MenuItem;
using shell::MenuItemKind;

// Makes the items in order; the first failure is the answer (the items made so far are dropped).
template <typename... Makers>
std::expected<std::vector<MenuItem>, std::string> make_items(Makers&&... makers) {
  std::vector<MenuItem> items;
  std::string error;
  // Each maker's result is moved into items. On failure its message is kept in error and false is
  // returned.
  const auto add = [&](auto&& make) {
    std::expected<MenuItem, std::string> item = make();
    if (!item) {
      error = std::move(item.error());
      return false;
    }
    items.push_back(std::move(*item));
    return true;
  };
  // The && fold calls the makers left to right and stops at the first false. With five makers
  // where the second fails, the third to fifth are never called and the first item is discarded.
  if (!(add(makers) && ...)) return std::unexpected(std::move(error));
  return items;
}

void emit_quietly(shell::App& app, std::string_view event) {
  // A failed send is dropped; the log line before it stays written.
  (void)app.emit_event(event, nullptr);
}

// Shows the window "main" and gives it the focus; neither failure is reported, and a failed show
// does not keep the focus from being given.
void show_main_window(shell::App& app) {
  shell::Window* window = app.get_window(kMainWindow);
  if (window == nullptr) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace

shell::AboutInfo make_about_info(std::string version, shell::RgbaImage icon) {
  return shell::AboutInfo{.name = std::string(config::PRODUCT_NAME),
                          .version = std::move(version),
                          .icon = std::move(icon)};
}

std::expected<shell::Menu, std::string> make_tray_menu(shell::App& app,
                                                       const shell::AboutInfo& about) {
  auto items = make_items(
      [&] {
        return app.make_menu_item(std::string(TRAY_OPEN_ID),
                                  fmt::format("Open {}", config::PRODUCT_NAME), true);
      },
      [&] { return app.make_about_item("About", about); },
      [&] { return app.make_menu_item(std::string(TRAY_VIEW_LOGS_ID), "View Logs", true); },
      [&] { return app.make_menu_item(std::string(TRAY_EXPORT_LOGS_ID), "Export Logs...", true); },
      [&] { return app.make_menu_item(std::string(TRAY_QUIT_ID), "Quit", true); });
  if (!items) return std::unexpected(std::move(items.error()));
  return app.make_menu(std::move(*items));
}

std::expected<shell::Menu, std::string> make_window_menu(shell::App& app,
                                                         const shell::AboutInfo& about) {
  auto product_items = make_items([&] { return app.make_about_item(std::nullopt, about); },
                                  [&] { return app.make_standard_item(MenuItemKind::Separator); },
                                  [&] { return app.make_standard_item(MenuItemKind::Hide); },
                                  [&] { return app.make_standard_item(MenuItemKind::HideOthers); },
                                  [&] { return app.make_standard_item(MenuItemKind::ShowAll); },
                                  [&] { return app.make_standard_item(MenuItemKind::Separator); },
                                  [&] { return app.make_standard_item(MenuItemKind::Quit); });
  if (!product_items) return std::unexpected(std::move(product_items.error()));
  auto product =
      app.make_submenu(std::string(config::PRODUCT_NAME), true, std::move(*product_items));
  if (!product) return std::unexpected(std::move(product.error()));

  auto log_items = make_items(
      [&] { return app.make_menu_item(std::string(MENU_VIEW_LOGS_ID), "View Logs", true); },
      [&] { return app.make_menu_item(std::string(MENU_EXPORT_LOGS_ID), "Export Logs...", true); });
  if (!log_items) return std::unexpected(std::move(log_items.error()));
  auto logs = app.make_submenu("Logs", true, std::move(*log_items));
  if (!logs) return std::unexpected(std::move(logs.error()));

  std::vector<MenuItem> submenus;
  submenus.push_back(std::move(*product));
  submenus.push_back(std::move(*logs));
  return app.make_menu(std::move(submenus));
}

shell::RgbaImage load_tray_icon(shell::App& app,
                                std::expected<shell::RgbaImage, std::string> decoded) {
  if (!decoded) app.fatal("Failed to load tray icon: " + decoded.error());
  return std::move(*decoded);
}

std::expected<void, std::string> setup_app(shell::App& app) {
  // The same embedded PNG is decoded a second time further down for the tray. Each consumer takes
  // its image by move, so this image goes to the About items only.
  auto icon = app.decode_image(config::APP_ICON_PNG);
  if (!icon) app.fatal("Failed to load app icon: " + icon.error());

  // The About version comes from the package version in the application context, turned into text.
  std::string version = config::to_string(app.context().package.version);
  const shell::AboutInfo about = make_about_info(std::move(version), std::move(*icon));

  // A tray-menu failure returns before any tray icon is built; a window-menu failure returns after
  // the tray icon was built.
  auto tray_menu = make_tray_menu(app, about);
  if (!tray_menu) return std::unexpected(std::move(tray_menu.error()));

  shell::RgbaImage tray_image = load_tray_icon(app, app.decode_image(config::APP_ICON_PNG));
  auto tray = app.build_tray_icon(shell::TrayIconSpec{.icon = std::move(tray_image),
                                                      .menu = std::move(*tray_menu),
                                                      .on_menu_event = &on_tray_menu_event,
                                                      .on_icon_event = &on_tray_icon_event});
  if (!tray) return std::unexpected(std::move(tray.error()));

  auto window_menu = make_window_menu(app, about);
  if (!window_menu) return std::unexpected(std::move(window_menu.error()));
  auto set = app.set_app_menu(std::move(*window_menu));
  if (!set) return std::unexpected(std::move(set.error()));
  // The handler is registered only after the menu is set, so a failed set_app_menu leaves no
  // handler registered.
  app.on_app_menu_event(&on_app_menu_event);
  return {};
}

// Ids are compared whole, and an unknown id does nothing. The log items write a line and then send
// their event with a null payload. Quit ends the application with status 0, and Open shows and
// focuses the main window.
void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event) {
  if (event.id == TRAY_VIEW_LOGS_ID) {
    VLM_INFO(kTarget, "✓ Application: User opened log viewer from system tray menu");
    emit_quietly(app, VIEW_LOGS_EVENT);
  } else if (event.id == TRAY_EXPORT_LOGS_ID) {
    VLM_INFO(kTarget, "✓ Application: User initiated log export from system tray menu");
    emit_quietly(app, EXPORT_LOGS_EVENT);
  } else if (event.id == TRAY_QUIT_ID) {
    app.exit(0);
  } else if (event.id == TRAY_OPEN_ID) {
    show_main_window(app);
  }
}

// Any other id, including those of the product submenu, is ignored.
void on_app_menu_event(shell::App& app, const shell::MenuEvent& event) {
  if (event.id == MENU_VIEW_LOGS_ID) {
    VLM_INFO(kTarget, "✓ Application: User opened log viewer from application menu");
    emit_quietly(app, VIEW_LOGS_EVENT);
  } else if (event.id == MENU_EXPORT_LOGS_ID) {
    VLM_INFO(kTarget, "✓ Application: User initiated log export from application menu");
    emit_quietly(app, EXPORT_LOGS_EVENT);
  }
}

void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event) {
  using Event = shell::TrayIconEvent;
  // Only a left-button release shows the window. Presses, other buttons and non-click events do
  // nothing, so one left click shows it once.
  if (event.kind == Event::Kind::Click && event.button == Event::Button::Left &&
      event.button_state == Event::ButtonState::Up) {
    show_main_window(app);
  }
}

}  // namespace vlm_print_server
