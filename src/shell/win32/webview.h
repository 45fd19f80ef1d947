#pragma once
// The window's web view (WebView2): the environment made through a seam (the loader's entry point,
// or a test's fake), the controller filling the window, the embedded files served under the
// application's origin, navigation kept to that origin, and the page's message channel. Every call
// here is made on the window's thread.

#include <chrono>
#include <deque>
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
    // The page's document has gone: a new one has started loading, or its process ended. What
    // was asked for or subscribed to by it is for nobody now.
    std::function<void()> document_ended;
    // Alt, F10 or Alt with a letter went to the page: the window's menu bar takes the keyboard (0:
    // the bar itself, else the lower-case letter of an item's access key). Called from inside the
    // web view's key event, which must not wait for the menu.
    std::function<void(wchar_t key)> menu_key;
    // Runs a task later on the window's thread; false when it cannot be handed over.
    std::function<bool(std::function<void()>)> post;
    // Runs a task on the window's thread once `delay` has passed; false when it cannot be handed
    // over.
    std::function<bool(std::chrono::milliseconds delay, std::function<void()>)> after;
    // The clock that patience with the page and the limits of reloads are measured with.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  // How the web view comes back when the runtime's processes fail.
  struct Recovery {
    // A page reported as not responding this many times, over at least `hang_patience`, is loaded
    // again: the runtime reports it every few seconds while it does not respond, and a machine
    // busy with large badges makes a page slow for a while.
    int hang_reports = 3;
    std::chrono::milliseconds hang_patience{std::chrono::seconds(10)};
    // A report this long after the one before begins a new spell: the page responded meanwhile.
    std::chrono::milliseconds hang_gap{std::chrono::seconds(15)};
    // A page whose process ended is loaded again at most this many times within `exit_window`.
    int exit_reloads = 3;
    std::chrono::milliseconds exit_window{std::chrono::seconds(60)};
    // How long a new web view waits for the old browser process to have let go of the data
    // folder, where the runtime tells that.
    std::chrono::milliseconds browser_exit_patience{std::chrono::seconds(10)};
    // A web view that cannot be made again is tried this many times more, the first after
    // `first_retry_delay`, each later one after twice the delay before it.
    int remake_retries = 4;
    std::chrono::milliseconds first_retry_delay{std::chrono::seconds(1)};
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
  void set_recovery(const Recovery& recovery) { recovery_ = recovery; }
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

  void fail(std::string text, HRESULT code = E_FAIL);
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

  // ---- Coming back from the runtime's failures ----
  // The environment whose browser process is watched, and whether it has exited (and so let go
  // of the data folder); its handler acts only while `host` is set.
  struct BrowserWatch {
    WebViewHost* host;
    bool exited = false;
    Com<ICoreWebView2Environment5> environment;
    EventRegistrationToken token{};
  };
  // A spell of reports that the page does not respond.
  struct Hang {
    int reports = 0;
    std::chrono::steady_clock::time_point first{};
    std::chrono::steady_clock::time_point last{};
  };
  std::chrono::steady_clock::time_point now() const;
  // Runs `step` after `delay` (at once: from the loop) unless the web view is let go meanwhile;
  // one step waits at a time.
  void schedule(std::chrono::milliseconds delay, void (WebViewHost::*step)());
  void watch_browser(ICoreWebView2Environment* environment);
  void stop_watching();
  void browser_exited();
  void remake();
  void document_ended();
  void page_unresponsive();
  void page_process_ended(ICoreWebView2ProcessFailedEventArgs* args);

  Recovery recovery_;
  std::shared_ptr<Creation> pending_;
  std::shared_ptr<BrowserWatch> watch_;
  // A new web view waits for the old browser process to have exited.
  bool awaiting_exit_ = false;
  // Failed tries to make the web view again since its browser process ended.
  int remake_failures_ = 0;
  Hang hang_;
  // When the page was loaded again after its process ended, within the last `exit_window`.
  std::deque<std::chrono::steady_clock::time_point> exit_reloads_;
  // The page was left as it is after too many ends of its process.
  bool left_ = false;
  EventRegistrationToken content_token_{};
};

}  // namespace vlm_print_server::shell::win32
