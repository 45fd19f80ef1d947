#pragma once
// The set-up hook the window shell runs once its event loop is ready: the tray icon with its menu,
// the window menu, and the three handlers that turn clicks on them into actions (show the window,
// end the application, tell the page to show or export the log).

#include <expected>
#include <string>
#include <string_view>

#include "shell/app_api.h"

namespace vlm_print_server {

// Menu item ids the handlers act on (compared whole, case-sensitive).
inline constexpr std::string_view TRAY_OPEN_ID = "open";
inline constexpr std::string_view TRAY_VIEW_LOGS_ID = "view_logs";
inline constexpr std::string_view TRAY_EXPORT_LOGS_ID = "export_logs";
inline constexpr std::string_view TRAY_QUIT_ID = "quit";
inline constexpr std::string_view MENU_VIEW_LOGS_ID = "view_logs_menu";
inline constexpr std::string_view MENU_EXPORT_LOGS_ID = "export_logs_menu";

// The events the menus send to every web view, with a null payload.
inline constexpr std::string_view VIEW_LOGS_EVENT = "view-logs";
inline constexpr std::string_view EXPORT_LOGS_EVENT = "export-logs";

// Name, version and icon for both About items; the other members are absent.
shell::AboutInfo make_about_info(std::string version, shell::RgbaImage icon);

// The tray menu: "Open {PRODUCT_NAME}", About, "View Logs", "Export Logs...", "Quit".
std::expected<shell::Menu, std::string> make_tray_menu(shell::App& app,
                                                       const shell::AboutInfo& about);

// The window menu: the product submenu (About, separator, Hide, Hide Others, Show All, separator,
// Exit) and "Logs" ("View Logs", "Export Logs...").
std::expected<shell::Menu, std::string> make_window_menu(shell::App& app,
                                                         const shell::AboutInfo& about);

// The decoded tray image, or the fatal error "Failed to load tray icon: {}".
shell::RgbaImage load_tray_icon(shell::App& app,
                                std::expected<shell::RgbaImage, std::string> decoded);

// Decodes the application icon (fatal when it cannot be decoded), builds the tray icon and the
// window menu and registers the handlers. A menu or tray icon that cannot be made stops it with
// that error.
std::expected<void, std::string> setup_app(shell::App& app);

void on_tray_menu_event(shell::App& app, const shell::MenuEvent& event);
void on_app_menu_event(shell::App& app, const shell::MenuEvent& event);
void on_tray_icon_event(shell::App& app, const shell::TrayIconEvent& event);

}  // namespace vlm_print_server
