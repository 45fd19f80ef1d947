#pragma once
// The GTK shell's application: the main loop, the window "main" with its web view, the embedded
// files' scheme, the page bridge and the events. Shared by the files of gtk/.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_api.h"
#include "shell/page_call.h"
#include "shell/shell.h"

namespace vlm_print_server::shell::gtk {

// The application's own origin for the embedded files.
inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";

// Runs `task` on the main loop, later, never inside the caller (also when the caller is the
// main thread): a log record written while an event is sent must not send another one inside it.
void post_to_main(std::function<void()> task);

// True for a URI of the shell's own origin (the embedded files).
bool is_app_uri(std::string_view uri);

class MainWindow final : public Window {
 public:
  MainWindow(std::string label, GtkWindow* window) : label_(std::move(label)), window_(window) {}
  std::string_view label() const override { return label_; }
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> set_focus() override;
  GtkWindow* gtk_window() const { return window_; }
  void hide();

 private:
  std::string label_;
  GtkWindow* window_;
};

class GtkShellApp final : public App {
 public:
  GtkShellApp(config::AppContext context, std::vector<std::unique_ptr<Plugin>> plugins,
              SetupHook setup, Dispatcher dispatcher, bool automation);
  ~GtkShellApp() override;
  GtkShellApp(const GtkShellApp&) = delete;
  GtkShellApp& operator=(const GtkShellApp&) = delete;

  std::expected<int, std::string> run();

  // App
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

  // Sends an event whose payload is JSON text to the page's listeners of it (main thread only).
  void emit_json(std::string_view event, const std::string& payload_json);

  GtkWindow* main_gtk_window() const { return window_ ? window_->gtk_window() : nullptr; }
  // True while a tray icon of the program is on the screen: the StatusNotifierItem registered
  // with the desktop, or the XEmbed icon embedded in a tray.
  bool tray_icon_visible() const;
  // The window menu's Hide: hides the window while a tray icon can bring it back, and otherwise
  // only minimises it, so that it stays reachable.
  void hide_main_window();
  // The About box of an About item, owned by the main window, not blocking it.
  void show_about(const AboutInfo& info);
  // Builds the GTK menu of a menu description; plain items go to `handler`.
  GtkWidget* build_menu_widget(const std::vector<MenuItem>& items, bool menu_bar,
                               std::shared_ptr<MenuHandler> handler);

 private:
  // The tray icon and its menu live until the application ends. The StatusNotifierItem is the
  // icon where the desktop has a host for one; the indicator falls back to the XEmbed icon where
  // it has none (and back again when a host appears).
  struct Tray {
    AppIndicator* indicator = nullptr;
    bool indicator_shown = false;
    GtkStatusIcon* icon = nullptr;
    bool icon_in_use = false;
    GtkWidget* menu = nullptr;
    std::shared_ptr<MenuHandler> on_menu;
    TrayIconHandler on_icon;
  };
  void build_indicator(Tray& tray, const RgbaImage& image);

  std::expected<void, std::string> create_window();
  void handle_page_call(JSCValue* message, WebKitScriptMessageReply* reply);
  void page_loaded();

  static void on_script_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer self);
  static WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer self);

  config::AppContext context_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  Dispatcher dispatcher_;
  bool automation_;

  WebKitWebContext* web_context_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  GtkWidget* layout_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::shared_ptr<MenuHandler> app_menu_handler_ = std::make_shared<MenuHandler>();
  std::unique_ptr<Tray> tray_;
  EventListeners listeners_;
  std::optional<int> exit_code_;
};

}  // namespace vlm_print_server::shell::gtk
