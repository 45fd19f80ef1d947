#pragma once
// The Windows shell: the window "main" with its menu bar and the web view filling it, the tray of
// tray_app.h, the page bridge (commands, plug-ins, events, the gate) and the message loop of the
// main thread. Builder::run (shell.h) runs it with the real WebView2 loader; tests run it with a
// fake environment.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "shell/page_call.h"
#include "shell/shell.h"
#include "shell/win32/tray_app.h"
#include "shell/win32/webview.h"

namespace vlm_print_server::shell::win32 {

inline constexpr wchar_t MAIN_WINDOW_CLASS[] = L"VlmPrintServerWindow";
// A task handed to the main thread (its lParam a heap-held std::function).
inline constexpr UINT SHELL_TASK_MESSAGE = WM_APP + 2;
// The About box has closed: the dialogs waiting for it may open.
inline constexpr UINT SHELL_ABOUT_CLOSED_MESSAGE = WM_APP + 3;
// The window menu's items that can be chosen are its commands, numbered from here in menu order.
inline constexpr UINT FIRST_APP_MENU_COMMAND = 1000;

class ShellApp;

class MainWindow final : public Window {
 public:
  MainWindow(std::string label, HWND window, ShellApp& app)
      : label_(std::move(label)), window_(window), app_(app) {}
  std::string_view label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;
  HWND hwnd() const { return window_; }

 private:
  std::string label_;
  HWND window_;
  ShellApp& app_;
};

namespace detail {
// Owns what the tray part is built on, so that it outlives it.
struct ShellBase {
  explicit ShellBase(config::AppContext c);
  ~ShellBase();
  config::AppContext context;
  HWND tray_window = nullptr;
};
}  // namespace detail

class ShellApp final : private detail::ShellBase, public TrayApp {
 public:
  struct Options {
    // The web view's environment: the loader's entry point, a test's fake, or why there is none.
    std::expected<CreateEnvironment, std::string> environment =
        std::unexpected(std::string("no web view environment"));
    // Where the web view keeps its data; empty: the application's folder in LocalAppData.
    std::wstring user_data_folder{};
    // Whether a fatal failure is also shown in a message box (a program without a console).
    bool fatal_message_box = true;
    // Shell_NotifyIconW, or a test's stand-in for it (none: Shell_NotifyIconW).
    TrayApp::NotifyIcon notify_icon{};
    // How the web view comes back from the runtime's failures, the clock its patience is measured
    // with (none: the steady clock) and what runs its delayed steps (none: the window's timers),
    // or a test's stand-ins for them.
    WebViewHost::Recovery recovery{};
    std::function<std::chrono::steady_clock::time_point()> clock{};
    std::function<bool(std::chrono::milliseconds, std::function<void()>)> after{};
  };

  ShellApp(config::AppContext context, std::vector<std::unique_ptr<Plugin>> plugins,
           SetupHook setup, Dispatcher dispatcher, Options options);
  ~ShellApp() override;

  // Sets the plug-ins up, makes the windows, starts the web view and queues the set-up hook. A
  // failure is also logged and shown (fail()).
  std::expected<void, std::string> start();
  // Runs the message loop until the application ends: its exit code, or the failure that ended it
  // (the web view could not be started).
  std::expected<int, std::string> loop();

  // App
  const config::AppContext& context() const override { return ShellBase::context; }
  std::expected<void, std::string> set_app_menu(Menu menu) override;
  void on_app_menu_event(MenuHandler handler) override;
  Window* get_window(std::string_view label) override;
  std::expected<void, std::string> emit_event(std::string_view event,
                                              const nlohmann::json& payload) override;
  [[noreturn]] void fatal(const std::string& message) override;
  // Ends the loop with `code`; from here on the web view is let go.
  void exit(int code) override;

  // Runs `task` on the main thread, later (from any thread); false when it cannot be handed over.
  bool post(std::function<void()> task);
  // Runs `task` on the main thread once `delay` has passed (main thread only); false when it
  // cannot be handed over.
  bool after(std::chrono::milliseconds delay, std::function<void()> task);
  // Sends an event whose payload is JSON text to the page's listeners of it (main thread only).
  void emit_json(std::string_view event, const std::string& payload_json);

  HWND main_hwnd() const { return window_ ? window_->hwnd() : nullptr; }
  // The tray's hidden window, which receives the tray menu's commands.
  HWND tray_hwnd() const { return tray_window; }
  void web_view_focus();
  // The window is given the focus (by the set-up hook's handlers, or the shell itself).
  void focus_asked() { ++focus_asks_; }
  MainWindow* main_window() const { return window_.get(); }
  const WebViewHost& web_view() const { return web_view_; }
  // The owner of a dialog: the window while it is on the screen, else none (a hidden or
  // minimised owner keeps its dialog out of sight, and a dialog disables its owner).
  HWND dialog_owner() const;
  // Runs a modal dialog now, or once the dialog that is open has closed. A dialog's loop goes on
  // running the thread's tasks: a second dialog opened inside it would enable the window when it
  // closed, while the first was still up.
  void run_dialog(std::function<void()> dialog);
  // The About box, which counts as a dialog too (it disables the window while it is open).
  void show_about(const AboutInfo& info);
  // The failure that ends the run, shown and logged (the loop ends with it).
  void fail(std::string text);
  // Shows a fatal failure's text in a message box when the program has no console.
  void show_fatal(const std::string& text) const;

  // The window procedure's part.
  LRESULT handle_window(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

 private:
  std::expected<void, std::string> create_window();
  std::expected<void, std::string> start_parts();
  void open_menu_bar(wchar_t key);
  void handle_page_message(const std::string& json, const std::string& source);
  void answer(std::int64_t id, const CallResult& result);
  void choose_app_item(const MenuItem& item);
  // Hides the window, or minimises it when there is no tray icon to bring it back with.
  void hide_main_window();
  HWND about_owner() const override;
  std::chrono::steady_clock::time_point now() const;
  void tray_event_began() override;
  void tray_event_ended(bool menu_shown) override;
  void run_waiting_dialogs();

  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  Dispatcher dispatcher_;
  Options options_;
  WebViewHost web_view_;
  std::unique_ptr<MainWindow> window_;
  Menu app_menu_;
  HMENU menu_bar_ = nullptr;
  std::vector<const MenuItem*> app_commands_;
  MenuHandler app_menu_handler_;
  EventListeners listeners_;
  // Moves on with each new document: an answer asked for by an earlier one is not sent.
  std::uint64_t document_ = 0;
  // The menu bar has the keyboard on the page's behalf (the window keeps the focus meanwhile).
  bool menu_from_keys_ = false;
  std::optional<std::string> failure_;
  // The tasks of after() by the id of the window's timer that runs them (ids of their own, from
  // DELAY_TIMERS on).
  static constexpr UINT_PTR DELAY_TIMERS = 0x7000;
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_ = DELAY_TIMERS;
  // How often the window was given the focus, and how often when the tray icon's current event
  // began: a click that showed the window gets the foreground back from the tray menu.
  std::uint64_t focus_asks_ = 0;
  std::uint64_t focus_asks_at_tray_event_ = 0;
  // The dialogs waiting for the open one (run_dialog), and whether one is open.
  std::deque<std::function<void()>> waiting_dialogs_;
  bool dialog_open_ = false;
  // An About box waits among them.
  bool about_waiting_ = false;
  // exit() was asked: no further dialog opens.
  bool ending_ = false;
};

// The application's folder in LocalAppData with `leaf` below it, or nothing.
std::optional<std::wstring> local_app_folder(std::string_view identifier, std::wstring_view leaf);

}  // namespace vlm_print_server::shell::win32
