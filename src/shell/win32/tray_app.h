#pragma once
// The Windows shell's tray: a hidden window that owns the tray icon (Shell_NotifyIconW) and its
// popup menu, and the About box as a task dialog. TrayApp implements what the set-up hook asks of
// the shell (shell/app_api.h) for the tray alone; the shell with the window (shell_app.h) builds on
// it and adds the window "main", its menu and the page.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win32.h"
// After windows.h.
#include <shellapi.h>

#include "shell/app_api.h"

namespace vlm_print_server::shell::win32 {

// The hidden window's class, the message the tray icon sends it and the icon's id. The items of
// the tray menu that can be chosen are the window's commands, numbered from 1 in menu order.
inline constexpr wchar_t TRAY_WINDOW_CLASS[] = L"VlmPrintServerTray";
inline constexpr UINT TRAY_CALLBACK_MESSAGE = WM_APP + 1;
inline constexpr UINT TRAY_ICON_ID = 1;
inline constexpr UINT FIRST_MENU_COMMAND = 1;
// A taskbar that is not ready yet (at logon) refuses the icon: the hidden window's timer tries
// again, this often and this many times; a taskbar that starts later sends "TaskbarCreated".
inline constexpr UINT_PTR TRAY_RETRY_TIMER = 1;
inline constexpr std::chrono::milliseconds TRAY_RETRY_INTERVAL{5000};
inline constexpr int TRAY_RETRIES = 60;

// Decodes PNG (or any format the imaging component reads) into 8-bit RGBA rows from the top.
std::expected<RgbaImage, std::string> decode_image_wic(std::span<const std::uint8_t> bytes);

// The About box's title ("About {name}") and text (one line per given member).
struct AboutText {
  std::wstring title;
  std::wstring content;
};
AboutText about_text(const AboutInfo& info);

// Shows the About box as a task dialog owned by `owner` (when given), on a thread of its own, and
// returns at once. One is open at a time: while it is, a further call brings it to the front.
// `closed` is called on the box's thread once it has gone.
void show_about_dialog(const AboutInfo& info, HWND owner = nullptr,
                       std::function<void()> closed = {});
// Whether the About box is open (on its thread) now.
bool about_dialog_open();

// What a mouse message of the tray icon means: the event for the handler (none for messages the
// shell does not report), and whether it opens the tray menu (releasing the left or right button).
struct TrayMouse {
  std::optional<TrayIconEvent> event;
  bool opens_menu = false;
};
TrayMouse tray_mouse(UINT mouse_message);

// Appends the items to a native menu; each item that can be chosen gets the next command number,
// counted from `first_command`, and its place in `commands`.
void append_menu_items(HMENU target, const std::vector<MenuItem>& items,
                       std::vector<const MenuItem*>& commands, UINT first_command);

class TrayApp : public App {
 public:
  // Opens the popup menu for the window; the chosen item comes back as WM_COMMAND.
  using PopupMenu = std::function<void(HWND window, HMENU menu)>;
  // Shows the About box; none: show_about_dialog(), owned by about_owner().
  using ShowAbout = std::function<void(const AboutInfo&)>;
  // Shell_NotifyIconW, or a test's stand-in for it (none: Shell_NotifyIconW).
  using NotifyIcon = std::function<BOOL(DWORD message, NOTIFYICONDATAW* data)>;
  static void track_popup_menu(HWND window, HMENU menu);

  // `window` receives the tray icon's messages and the menu's commands: its procedure passes
  // them to handle().
  TrayApp(const config::AppContext& context, HWND window, PopupMenu popup = track_popup_menu,
          ShowAbout show_about = {}, NotifyIcon notify_icon = {},
          std::chrono::milliseconds retry_interval = TRAY_RETRY_INTERVAL);
  TrayApp(const TrayApp&) = delete;
  TrayApp& operator=(const TrayApp&) = delete;
  ~TrayApp() override;

  const config::AppContext& context() const override { return context_; }
  std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::string> build_tray_icon(TrayIconSpec spec) override;
  std::expected<void, std::string> set_app_menu(Menu menu) override;
  void on_app_menu_event(MenuHandler handler) override;
  Window* get_window(std::string_view label) override;
  std::expected<void, std::string> emit_event(std::string_view event,
                                              const nlohmann::json& payload) override;
  void exit(int code) override;
  [[noreturn]] void fatal(const std::string& message) override;

  // The window procedure's part: true when the message was this shell's.
  bool handle(UINT message, WPARAM wparam, LPARAM lparam);

  // The tray menu as Win32 holds it (null before the tray icon is built).
  HMENU tray_menu() const { return tray_menu_; }
  // Whether the taskbar took the icon (a desktop without one has no tray: that is no failure).
  bool tray_icon_shown() const { return tray_icon_shown_; }
  // The icon given to the taskbar (null before the tray icon is built).
  HICON tray_icon() const { return icon_; }
  // A notification as the tray icon's balloon; false when there is no icon to show it.
  bool show_balloon(const std::string& title, const std::string& body);

 protected:
  // The window that owns the About box: none here (the shell with the window gives its own).
  virtual HWND about_owner() const { return nullptr; }
  // Around one mouse message of the icon: its handler has run, and the tray menu it opened (when
  // `menu_shown`) has closed, by the time tray_event_ended is called.
  virtual void tray_event_began() {}
  virtual void tray_event_ended(bool /*menu_shown*/) {}

 private:
  bool try_add_tray_icon();
  // Adds the icon, or starts the retry timer when the taskbar refuses it.
  void add_tray_icon();
  void retry_tray_icon();
  void stop_retrying();
  void remove_tray_icon();
  void choose(const MenuItem& item);

  const config::AppContext& context_;
  HWND window_;
  PopupMenu popup_;
  ShowAbout show_about_;
  NotifyIcon notify_icon_;
  std::chrono::milliseconds retry_interval_;
  int retries_left_ = 0;  // while the retry timer runs
  const UINT taskbar_created_;
  TrayIconSpec tray_;
  HMENU tray_menu_ = nullptr;
  std::vector<const MenuItem*> tray_commands_;  // command - FIRST_MENU_COMMAND -> item
  HICON icon_ = nullptr;
  bool tray_icon_shown_ = false;
  Menu app_menu_;
  MenuHandler app_menu_handler_;
};

// The hidden window's procedure: hands each message to the TrayApp attached to the window first.
LRESULT CALLBACK tray_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void attach_tray_app(HWND window, TrayApp* app);
// The hidden window of the tray: top-level (the program's), or message-only under HWND_MESSAGE
// (tests without a display); null when it cannot be made.
HWND create_tray_window(HWND parent = nullptr);

}  // namespace vlm_print_server::shell::win32
