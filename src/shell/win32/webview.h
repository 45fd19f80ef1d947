#pragma once
// The window's web view (WebView2): the environment made through a seam (the loader's entry point,
// or a test's fake), the controller filling the window, the embedded files served under the
// application's origin, navigation kept to that origin, and the page's message channel. Every call
// here is made on the window's thread.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/embedded_assets.h"
#include "platform/win32.h"
// After windows.h.
#include <WebView2.h>

#include "shell/win32/com.h"

namespace vlm_print_server::shell::win32 {

// The page's origin: a host name of its own under plain http. A virtual host name that the web
// view's resource filter answers works with every runtime (a custom scheme needs a newer one and
// an options object of our own), and ".localhost" never reaches the network.
inline constexpr std::string_view APP_ORIGIN = "http://app.localhost";

// True for a URL of the application's own origin.
bool is_app_url(std::string_view url);

// The loader's CreateCoreWebView2EnvironmentWithOptions, or a test's stand-in for it.
using CreateEnvironment = std::function<HRESULT(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler)>;

// The entry point of WebView2Loader.dll beside the program (never from the search path), or why it
// cannot be had.
std::expected<CreateEnvironment, std::string> load_webview2_loader();

// What a failure of a step (`what`) in starting the web view is reported with. Only a runtime that
// is not there asks the person to install it.
std::string runtime_error_text(std::string_view what, HRESULT code);

class WebViewHost {
 public:
  struct Events {
    // The web view is ready and the page is being loaded, or it cannot be started (the text).
    std::function<void(std::expected<void, std::string>)> started;
    // A message from a page: its JSON text and the URL of the page that sent it.
    std::function<void(std::string json, std::string source)> message;
    // A new document of the application's origin starts loading.
    std::function<void()> navigating;
    // Alt, F10 or Alt with a letter went to the page: the window's menu bar takes the keyboard (0:
    // the bar itself, else the lower-case letter of an item's access key). Called from inside the
    // web view's key event, which must not wait for the menu.
    std::function<void(wchar_t key)> menu_key;
    // Runs a task later on the window's thread; false when it cannot be handed over.
    std::function<bool(std::function<void()>)> post;
  };

  WebViewHost(const config::EmbeddedAssets& assets, Events events);
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;
  ~WebViewHost();

  // Creates the environment (user data in `user_data_folder`), then a controller in `parent`, and
  // loads `start_path` of the embedded files. Reports through Events::started, perhaps before it
  // returns. The creations complete later, from the message loop.
  void start(HWND parent, const std::wstring& user_data_folder, const CreateEnvironment& create,
             std::string start_path);
  bool ready() const { return static_cast<bool>(web_view_); }
  // Lets go of the web view (before its window goes). From here on the run is ending: a creation
  // that completes later is given up (a late controller closed) and reports nothing.
  void close();
  void resize(const RECT& bounds);
  // Whether the page is drawn (not while the window is minimised or hidden).
  void set_visible(bool visible);
  void focus();
  void parent_moved();
  // Sends JSON text to the page's message channel; false when it cannot be sent now.
  bool post_json(const std::string& json);

 private:
  // One creation of environment and controller; its completions act only while `host` is set.
  struct Creation {
    WebViewHost* host;
  };

  void fail(std::string text);
  void create_environment();
  void release();
  void restart();
  HRESULT environment_created(HRESULT code, ICoreWebView2Environment* environment);
  HRESULT controller_created(HRESULT code, ICoreWebView2Controller* controller);
  std::expected<void, std::string> attach();
  void apply_settings();
  HRESULT serve(ICoreWebView2WebResourceRequestedEventArgs* args);
  void process_failed(ICoreWebView2ProcessFailedEventArgs* args);
  void accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args);

  const config::EmbeddedAssets& assets_;
  Events events_;
  HWND parent_ = nullptr;
  std::wstring user_data_folder_;
  std::string start_path_;
  bool reported_ = false;
  CreateEnvironment create_;
  bool closing_ = false;
  // Made again after its browser process ended: failures are logged, the run goes on.
  bool restarting_ = false;
  std::shared_ptr<Creation> creation_;
  // The Alt key went down with no other key since (Alt alone opens the menu bar when released).
  bool alt_alone_ = false;
  Com<ICoreWebView2Environment> environment_;
  Com<ICoreWebView2Controller> controller_;
  Com<ICoreWebView2> web_view_;
  EventRegistrationToken resource_token_{};
  EventRegistrationToken message_token_{};
  EventRegistrationToken navigation_token_{};
  EventRegistrationToken new_window_token_{};
  EventRegistrationToken process_token_{};
  EventRegistrationToken accelerator_token_{};
  EventRegistrationToken context_menu_token_{};
  Com<ICoreWebView2_11> context_menu_source_;
};

}  // namespace vlm_print_server::shell::win32
