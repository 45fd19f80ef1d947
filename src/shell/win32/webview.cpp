#include "shell/win32/webview.h"

// After windows.h: SHCreateMemStream.
#include <shlwapi.h>

#include <algorithm>
#include <array>
#include <cwctype>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/logging.h"
#include "shell/page_files.h"

namespace vlm_print_server::shell::win32 {
namespace {

using platform::from_wide;
using platform::to_wide;

using EnvironmentCompleted =
    Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
             IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
             ICoreWebView2Environment*>;
using ControllerCompleted = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                     HRESULT, ICoreWebView2Controller*>;
using ResourceRequested = Callback<ICoreWebView2WebResourceRequestedEventHandler,
                                   IID_ICoreWebView2WebResourceRequestedEventHandler,
                                   ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>;
using MessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationStarting = Callback<ICoreWebView2NavigationStartingEventHandler,
                                    IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Callback<ICoreWebView2NewWindowRequestedEventHandler,
                                    IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailed =
    Callback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
             ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using AcceleratorKeyPressed =
    Callback<ICoreWebView2AcceleratorKeyPressedEventHandler,
             IID_ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
             ICoreWebView2AcceleratorKeyPressedEventArgs*>;
using ContextMenuRequested = Callback<ICoreWebView2ContextMenuRequestedEventHandler,
                                      IID_ICoreWebView2ContextMenuRequestedEventHandler,
                                      ICoreWebView2*, ICoreWebView2ContextMenuRequestedEventArgs*>;
using ContentLoading =
    Callback<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler,
             ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using BrowserProcessExited =
    Callback<ICoreWebView2BrowserProcessExitedEventHandler,
             IID_ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
             ICoreWebView2BrowserProcessExitedEventArgs*>;

constexpr const char* kTarget = "vlm_print_server::shell";

// The context menu's items that edit text (the runtime's names for them); the others (back,
// reload, save as, print, inspect...) are the browser's, which this window does not offer.
constexpr std::array<std::wstring_view, 7> kEditingItems = {
    L"undo", L"redo", L"cut", L"copy", L"paste", L"pasteAndMatchStyle", L"selectAll"};

bool is_editing_item(ICoreWebView2ContextMenuItem* item) {
  LPWSTR raw = nullptr;
  if (FAILED(item->get_Name(&raw)) || raw == nullptr) return false;
  const std::wstring name(raw);
  CoTaskMemFree(raw);
  for (const std::wstring_view editing : kEditingItems) {
    if (name == editing) return true;
  }
  return false;
}

// Keeps the editing items of the default context menu, with a separator only between two kept
// groups; with none left no menu opens.
void keep_editing_items(ICoreWebView2ContextMenuRequestedEventArgs* args) {
  Com<ICoreWebView2ContextMenuItemCollection> items;
  UINT32 count = 0;
  if (FAILED(args->get_MenuItems(items.out())) || !items || FAILED(items->get_Count(&count))) {
    args->put_Handled(TRUE);
    return;
  }
  enum class Keep { No, Yes, Separator };
  std::vector<Keep> keep(count, Keep::No);
  for (UINT32 i = 0; i < count; ++i) {
    Com<ICoreWebView2ContextMenuItem> item;
    if (FAILED(items->GetValueAtIndex(i, item.out())) || !item) continue;
    COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND kind{};
    if (SUCCEEDED(item->get_Kind(&kind)) && kind == COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR) {
      keep[i] = Keep::Separator;
    } else if (is_editing_item(item.get())) {
      keep[i] = Keep::Yes;
    }
  }
  bool kept_before = false;
  UINT32 separator = count;  // the first separator after the last kept item; count: none
  std::vector<bool> stays(count, false);
  for (UINT32 i = 0; i < count; ++i) {
    if (keep[i] == Keep::Separator) {
      if (kept_before && separator == count) separator = i;
    } else if (keep[i] == Keep::Yes) {
      if (separator != count) stays[separator] = true;
      separator = count;
      kept_before = true;
      stays[i] = true;
    }
  }
  for (UINT32 i = count; i-- > 0;) {
    if (!stays[i]) items->RemoveValueAtIndex(i);
  }
  if (!kept_before) args->put_Handled(TRUE);
}

std::wstring program_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (got == 0) return {};
    if (got < path.size()) {
      path.resize(got);
      break;
    }
    path.resize(path.size() * 2);
  }
  return std::filesystem::path(path).parent_path().wstring();
}

// The table path of a URL of the application's origin: without query and fragment.
std::optional<std::string> table_path(std::string_view url) {
  std::string_view path = url.substr(APP_ORIGIN.size());
  path = path.substr(0, path.find_first_of("?#"));
  return page_file_path(path);
}

// What goes down while Alt is held, as the system sees it rather than the web view: the runtime
// reports no event for Shift (Alt with Shift switches the keyboard layout), nor for a mouse button,
// and Ctrl or the Windows key with Alt are the user's own combinations too. Alt counts as pressed
// alone only when none of them went down before its release, as for the window's own keys. The
// low-level hooks are in place only from Alt's press to its release; the keys held at either end
// are read as well, for a key that went down before the hooks were.
class KeysBesideAlt {
 public:
  static void watch() {
    other_ = held_now();
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!keyboard_) keyboard_ = SetWindowsHookExW(WH_KEYBOARD_LL, keyboard, instance, 0);
    if (!mouse_) mouse_ = SetWindowsHookExW(WH_MOUSE_LL, mouse, instance, 0);
  }
  // Whether another key or a button went down since watch() (or is down now); the watch ends.
  static bool other_since() {
    const bool other = other_ || held_now();
    stop();
    return other;
  }
  static void stop() {
    if (keyboard_) UnhookWindowsHookEx(keyboard_);
    if (mouse_) UnhookWindowsHookEx(mouse_);
    keyboard_ = nullptr;
    mouse_ = nullptr;
  }

 private:
  static bool held_now() {
    for (const int key : {VK_SHIFT, VK_CONTROL, VK_LWIN, VK_RWIN, VK_LBUTTON, VK_RBUTTON,
                          VK_MBUTTON, VK_XBUTTON1, VK_XBUTTON2}) {
      if ((GetAsyncKeyState(key) & 0x8000) != 0) return true;
    }
    return false;
  }
  static bool is_alt(DWORD key) { return key == VK_MENU || key == VK_LMENU || key == VK_RMENU; }
  static LRESULT CALLBACK keyboard(int code, WPARAM message, LPARAM data) {
    const LRESULT next = CallNextHookEx(nullptr, code, message, data);
    if (code == HC_ACTION) {
      const auto* key = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
      if (!is_alt(key->vkCode) && (message == WM_KEYDOWN || message == WM_SYSKEYDOWN))
        other_ = true;
      // Alt's release may never reach the web view (Alt+Tab takes the focus elsewhere): the
      // hooks go with it all the same.
      if (is_alt(key->vkCode) && (message == WM_KEYUP || message == WM_SYSKEYUP)) stop();
    }
    return next;
  }
  static LRESULT CALLBACK mouse(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION && (message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN ||
                              message == WM_MBUTTONDOWN || message == WM_XBUTTONDOWN))
      other_ = true;
    return CallNextHookEx(nullptr, code, message, data);
  }

  static inline HHOOK keyboard_ = nullptr;
  static inline HHOOK mouse_ = nullptr;
  static inline bool other_ = false;
};

}  // namespace

std::string take_co_text(LPWSTR text) {
  std::string utf8 = from_wide(text);
  if (text) CoTaskMemFree(text);
  return utf8;
}

bool is_app_url(std::string_view url) {
  return url.starts_with(APP_ORIGIN) && url.size() > APP_ORIGIN.size() &&
         url[APP_ORIGIN.size()] == '/';
}

namespace {

// A step of the start failed: what it was, and the code.
std::string step_failed(std::string_view what, HRESULT code) {
  return fmt::format("the window's web view could not be started: {} (0x{:08X})", what,
                     static_cast<std::uint32_t>(code));
}

}  // namespace

std::string runtime_error_text(std::string_view what, HRESULT code) {
  if (code == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    return step_failed("the runtime was not found", code) +
           ". The Microsoft Edge WebView2 Runtime is needed; install it, then start the program "
           "again";
  }
  return step_failed(what, code);
}

namespace {

// The environment could not be made: the runtime missing, its data folder not writable, or the
// runtime failing.
std::string environment_error_text(HRESULT code, const std::wstring& user_data_folder) {
  if (code == E_ACCESSDENIED) {
    return step_failed(fmt::format("its data folder {} cannot be written",
                                   from_wide(user_data_folder.c_str())),
                       code) +
           ". This user needs to be allowed to write there; then start the program again";
  }
  return runtime_error_text("the Microsoft Edge WebView2 Runtime could not be started", code);
}

// The loader is not beside the program, or is not the loader.
std::string loader_error_text(std::string_view what, const std::wstring& folder, DWORD error) {
  return step_failed(fmt::format("WebView2Loader.dll in {} {}", from_wide(folder.c_str()), what),
                     HRESULT_FROM_WIN32(error)) +
         ". It comes with the program and belongs beside it: install the program again";
}

}  // namespace

std::expected<CreateEnvironment, std::string> load_webview2_loader() {
  const std::wstring folder = program_folder();
  const std::wstring path = (std::filesystem::path(folder) / L"WebView2Loader.dll").wstring();
  HMODULE loader = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!loader) {
    return std::unexpected(loader_error_text("cannot be loaded", folder, GetLastError()));
  }
  using Entry =
      HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
  // The loader stays loaded for the whole run.
  auto entry = reinterpret_cast<Entry>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!entry) {
    return std::unexpected(loader_error_text("has no CreateCoreWebView2EnvironmentWithOptions",
                                             folder, GetLastError()));
  }
  return CreateEnvironment(entry);
}

WebViewHost::WebViewHost(const config::EmbeddedAssets& assets, Events events)
    : assets_(assets), events_(std::move(events)) {}

WebViewHost::~WebViewHost() { close(); }

void WebViewHost::release() {
  // A creation still under way is given up: its completions find no host.
  if (creation_) creation_->host = nullptr;
  creation_.reset();
  if (pending_) pending_->host = nullptr;
  pending_.reset();
  if (context_menu_source_) {
    context_menu_source_->remove_ContextMenuRequested(context_menu_token_);
    context_menu_source_ = {};
  }
  if (web_view_) {
    web_view_->remove_WebResourceRequested(resource_token_);
    web_view_->remove_WebMessageReceived(message_token_);
    web_view_->remove_NavigationStarting(navigation_token_);
    web_view_->remove_ContentLoading(content_token_);
    web_view_->remove_NewWindowRequested(new_window_token_);
    web_view_->remove_ProcessFailed(process_token_);
    web_view_ = {};
  }
  if (controller_) {
    controller_->remove_AcceleratorKeyPressed(accelerator_token_);
    controller_->Close();
    controller_ = {};
  }
  environment_ = {};
}

void WebViewHost::close() {
  closing_ = true;
  stop_watching();
  release();
}

void WebViewHost::fail(std::string text, HRESULT code) {
  if (closing_) return;  // the run is ending: whatever the runtime says now is no failure
  if (restarting_) {
    // The runtime asks for another try, from a new environment, unless the state is wrong for
    // good; a try too soon after the old browser process can find its data folder still held.
    if (code != HRESULT_FROM_WIN32(ERROR_INVALID_STATE) &&
        remake_failures_ < recovery_.remake_retries) {
      const auto delay = recovery_.first_retry_delay * (1LL << std::min(remake_failures_, 20));
      ++remake_failures_;
      stop_watching();
      release();
      schedule(delay, &WebViewHost::create_environment);
      return;
    }
    VLM_ERROR(kTarget, "✗ Application: The web view could not be made again: {}", text);
    return;
  }
  if (reported_) return;
  reported_ = true;
  if (events_.started) events_.started(std::unexpected(std::move(text)));
}

void WebViewHost::start(HWND parent, const std::wstring& user_data_folder,
                        const CreateEnvironment& create, std::string start_path) {
  parent_ = parent;
  user_data_folder_ = user_data_folder;
  start_path_ = std::move(start_path);
  create_ = create;
  create_environment();
}

void WebViewHost::create_environment() {
  auto creation = std::make_shared<Creation>(Creation{this});
  creation_ = creation;
  auto handler =
      EnvironmentCompleted::make([creation](HRESULT code, ICoreWebView2Environment* environment) {
        if (!creation->host) return S_OK;  // given up: the environment goes with its reference
        return creation->host->environment_created(code, environment);
      });
  const HRESULT hr = create_(nullptr, user_data_folder_.c_str(), nullptr, handler.get());
  if (FAILED(hr)) fail(environment_error_text(hr, user_data_folder_), hr);
}

// Its browser process ended: the web view is closed for good, so a new environment and controller
// are made in the same window.
void WebViewHost::restart() {
  // The old browser process holds the data folder until it has exited: where the runtime tells
  // when, the new web view waits for that (for a while: another process may share the browser).
  const bool wait = watch_ && !watch_->exited;
  release();
  restarting_ = true;
  remake_failures_ = 0;
  document_ended();
  if (wait) {
    awaiting_exit_ = true;
    schedule(recovery_.browser_exit_patience, &WebViewHost::remake);
    return;
  }
  remake();
}

void WebViewHost::remake() {
  awaiting_exit_ = false;
  stop_watching();
  create_environment();
}

HRESULT WebViewHost::environment_created(HRESULT code, ICoreWebView2Environment* environment) {
  if (FAILED(code) || environment == nullptr) {
    const HRESULT failure = FAILED(code) ? code : E_POINTER;
    fail(environment_error_text(failure, user_data_folder_), failure);
    return S_OK;
  }
  environment_ = Com<ICoreWebView2Environment>(environment);
  watch_browser(environment);
  auto handler = ControllerCompleted::make(
      [creation = creation_](HRESULT result, ICoreWebView2Controller* controller) {
        if (!creation->host) {
          // Made after the window's end began (or for a web view made again since): not used.
          if (SUCCEEDED(result) && controller) controller->Close();
          return S_OK;
        }
        return creation->host->controller_created(result, controller);
      });
  const HRESULT hr = environment_->CreateCoreWebView2Controller(parent_, handler.get());
  if (FAILED(hr)) fail(runtime_error_text("its window could not be made", hr), hr);
  return S_OK;
}

HRESULT WebViewHost::controller_created(HRESULT code, ICoreWebView2Controller* controller) {
  if (FAILED(code) || controller == nullptr) {
    const HRESULT failure = FAILED(code) ? code : E_POINTER;
    fail(runtime_error_text("its window could not be made", failure), failure);
    return S_OK;
  }
  controller_ = Com<ICoreWebView2Controller>(controller);
  if (auto attached = attach(); !attached) {
    fail(attached.error());
    return S_OK;
  }
  // The window took the focus before there was a web view to hand it to.
  if (const HWND focused = GetFocus(); focused && (focused == parent_ || IsChild(parent_, focused)))
    controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
  if (restarting_) {
    remake_failures_ = 0;
    VLM_INFO(kTarget, "✓ Application: The web view was made again");
    return S_OK;
  }
  reported_ = true;
  if (events_.started) events_.started({});
  return S_OK;
}

// Settings apply to the documents loaded after them: set before the first navigation. The
// browser's own tools stay out of the program's window (as they are out of the Linux one): no
// developer tools (from whose console any command could be called), no status bar, no browser
// keys (reload, print, find, zoom; the editing keys stay, the runtime keeps them), and of the
// context menu only the editing items.
void WebViewHost::apply_settings() {
  Com<ICoreWebView2Settings> settings;
  if (SUCCEEDED(web_view_->get_Settings(settings.out())) && settings) {
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_IsWebMessageEnabled(TRUE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    Com<ICoreWebView2Settings3> settings3;
    if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3,
                                           reinterpret_cast<void**>(settings3.out()))) &&
        settings3)
      settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
  }
  Com<ICoreWebView2_11> web_view_11;
  HRESULT hr =
      web_view_->QueryInterface(IID_ICoreWebView2_11, reinterpret_cast<void**>(web_view_11.out()));
  if (SUCCEEDED(hr) && web_view_11) {
    hr = web_view_11->add_ContextMenuRequested(
        ContextMenuRequested::make([](ICoreWebView2*,
                                      ICoreWebView2ContextMenuRequestedEventArgs* args) {
          keep_editing_items(args);
          return S_OK;
        }).get(),
        &context_menu_token_);
    if (SUCCEEDED(hr)) context_menu_source_ = web_view_11;
  }
  // A runtime that cannot trim the menu shows none.
  if ((FAILED(hr) || !web_view_11) && settings) settings->put_AreDefaultContextMenusEnabled(FALSE);
}

std::expected<void, std::string> WebViewHost::attach() {
  HRESULT hr = controller_->get_CoreWebView2(web_view_.out());
  if (FAILED(hr) || !web_view_) return std::unexpected(runtime_error_text("no web view", hr));

  // The page's zoom follows the system; the hot keys do not change it.
  apply_settings();

  // Every request of the application's origin is answered from the embedded files.
  const std::wstring filter = to_wide(std::string(APP_ORIGIN) + "/*");
  hr = web_view_->AddWebResourceRequestedFilter(filter.c_str(),
                                                COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  if (SUCCEEDED(hr)) {
    hr = web_view_->add_WebResourceRequested(
        ResourceRequested::make([this](ICoreWebView2*,
                                       ICoreWebView2WebResourceRequestedEventArgs* args) {
          return serve(args);
        }).get(),
        &resource_token_);
  }
  if (FAILED(hr)) return std::unexpected(runtime_error_text("the page cannot be served", hr));

  hr = web_view_->add_WebMessageReceived(
      MessageReceived::make([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr;
        LPWSTR json = nullptr;
        if (FAILED(args->get_Source(&source)) || FAILED(args->get_WebMessageAsJson(&json))) {
          take_co_text(source);
          take_co_text(json);
          return S_OK;
        }
        std::string source_url = take_co_text(source);
        std::string message = take_co_text(json);
        if (events_.message) events_.message(std::move(message), std::move(source_url));
        return S_OK;
      }).get(),
      &message_token_);
  if (FAILED(hr)) return std::unexpected(runtime_error_text("the page cannot call", hr));

  // The window shows the application's page only: any other address is not opened, in the
  // window or in a new one.
  hr = web_view_->add_NavigationStarting(
      NavigationStarting::make([this](ICoreWebView2*,
                                      ICoreWebView2NavigationStartingEventArgs* args) {
        LPWSTR uri = nullptr;
        const std::string url = SUCCEEDED(args->get_Uri(&uri)) ? take_co_text(uri) : std::string();
        if (!is_app_url(url) && url != "about:blank") args->put_Cancel(TRUE);
        return S_OK;
      }).get(),
      &navigation_token_);
  // The document before stays until a new one starts: a navigation that is cancelled or fails
  // before it commits leaves it as it was. An error page is a new document too.
  if (SUCCEEDED(hr)) {
    hr = web_view_->add_ContentLoading(
        ContentLoading::make([this](ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*) {
          document_ended();
          return S_OK;
        }).get(),
        &content_token_);
  }
  if (SUCCEEDED(hr)) {
    hr = web_view_->add_NewWindowRequested(
        NewWindowRequested::make([](ICoreWebView2*,
                                    ICoreWebView2NewWindowRequestedEventArgs* args) {
          args->put_Handled(TRUE);  // handled, with no window: nothing opens
          return S_OK;
        }).get(),
        &new_window_token_);
  }
  if (FAILED(hr)) return std::unexpected(runtime_error_text("navigation cannot be kept", hr));

  // The runtime's processes can end (an update, a crash, memory pressure): the page comes back.
  web_view_->add_ProcessFailed(
      ProcessFailed::make([this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
        process_failed(args);
        return S_OK;
      }).get(),
      &process_token_);
  controller_->add_AcceleratorKeyPressed(
      AcceleratorKeyPressed::make([this](ICoreWebView2Controller*,
                                         ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
        accelerator_key(args);
        return S_OK;
      }).get(),
      &accelerator_token_);

  RECT bounds{};
  GetClientRect(parent_, &bounds);
  controller_->put_Bounds(bounds);
  // A window that was minimised or hidden meanwhile gets its page drawn once it is shown.
  controller_->put_IsVisible(IsWindowVisible(parent_) && !IsIconic(parent_));
  const std::wstring start = to_wide(std::string(APP_ORIGIN) + "/" + start_path_);
  hr = web_view_->Navigate(start.c_str());
  if (FAILED(hr)) return std::unexpected(runtime_error_text("the page cannot be loaded", hr));
  return {};
}

HRESULT WebViewHost::serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
  Com<ICoreWebView2WebResourceRequest> request;
  LPWSTR raw_uri = nullptr;
  if (FAILED(args->get_Request(request.out())) || !request || FAILED(request->get_Uri(&raw_uri)))
    return S_OK;
  const std::string url = take_co_text(raw_uri);
  if (!is_app_url(url)) return S_OK;  // not ours: the web view goes on as it would

  std::optional<std::vector<std::uint8_t>> body;
  const std::optional<std::string> path = table_path(url);
  if (path) body = assets_.get(*path);

  Com<ICoreWebView2WebResourceResponse> response;
  if (!body) {
    environment_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain",
                                            response.out());
  } else {
    IStream* stream = SHCreateMemStream(body->data(), static_cast<UINT>(body->size()));
    if (!stream) return E_OUTOFMEMORY;
    const std::wstring headers = to_wide(fmt::format("Content-Type: {}", content_type_for(*path)));
    environment_->CreateWebResourceResponse(stream, 200, L"OK", headers.c_str(), response.out());
    stream->Release();
  }
  if (response) args->put_Response(response.get());
  return S_OK;
}

void WebViewHost::process_failed(ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      page_process_ended(args);
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      page_unresponsive();
      break;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED: {
      VLM_ERROR(kTarget,
                "✗ Application: The web view's browser process ended; the web view is made again");
      // Not from inside the dying web view's own event; not at all once the run is ending.
      if (!events_.post || !events_.post([creation = creation_] {
            if (creation && creation->host) creation->host->restart();
          }))
        restart();
      break;
    }
    default:
      break;  // the runtime makes its other processes again by itself
  }
}

// ---- Coming back from the runtime's failures ----------------------------------------------------

namespace {

// Why the page's process ended, as the runtime tells it (where it does).
std::string exit_reason(ICoreWebView2ProcessFailedEventArgs* args) {
  Com<ICoreWebView2ProcessFailedEventArgs2> args2;
  COREWEBVIEW2_PROCESS_FAILED_REASON reason{};
  if (FAILED(args->QueryInterface(IID_ICoreWebView2ProcessFailedEventArgs2,
                                  reinterpret_cast<void**>(args2.out()))) ||
      !args2 || FAILED(args2->get_Reason(&reason)))
    return "no reason given";
  switch (reason) {
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED:
      return "it ended unexpectedly";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE:
      return "it did not respond";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_TERMINATED:
      return "it was ended from outside";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED:
      return "it crashed";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED:
      return "it could not be started";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY:
      return "it ran out of memory";
    case COREWEBVIEW2_PROCESS_FAILED_REASON_PROFILE_DELETED:
      return "the web view's data folder was deleted";
    default:
      return "no reason given";
  }
}

}  // namespace

std::chrono::steady_clock::time_point WebViewHost::now() const {
  return events_.now ? events_.now() : std::chrono::steady_clock::now();
}

void WebViewHost::schedule(std::chrono::milliseconds delay, void (WebViewHost::*step)()) {
  if (pending_) pending_->host = nullptr;
  auto guard = std::make_shared<Creation>(Creation{this});
  pending_ = guard;
  auto task = [guard, step] {
    if (guard->host) (guard->host->*step)();
  };
  const bool handed = delay.count() > 0 ? events_.after && events_.after(delay, task)
                                        : events_.post && events_.post(task);
  // Nothing runs later any more (the window is going): the step runs now or never.
  if (!handed) task();
}

void WebViewHost::watch_browser(ICoreWebView2Environment* environment) {
  stop_watching();
  Com<ICoreWebView2Environment5> environment5;
  if (FAILED(environment->QueryInterface(IID_ICoreWebView2Environment5,
                                         reinterpret_cast<void**>(environment5.out()))) ||
      !environment5)
    return;  // an older runtime: it does not tell when its browser process has exited
  auto watch = std::make_shared<BrowserWatch>(BrowserWatch{this, false, environment5, {}});
  const HRESULT hr = environment5->add_BrowserProcessExited(
      BrowserProcessExited::make([watch](ICoreWebView2Environment*,
                                         ICoreWebView2BrowserProcessExitedEventArgs*) {
        watch->exited = true;
        if (watch->host) watch->host->browser_exited();
        return S_OK;
      }).get(),
      &watch->token);
  if (SUCCEEDED(hr)) watch_ = std::move(watch);
}

void WebViewHost::stop_watching() {
  if (!watch_) return;
  watch_->host = nullptr;
  watch_->environment->remove_BrowserProcessExited(watch_->token);
  watch_.reset();
}

// The old browser process has exited, the data folder is free: the web view that waited for it is
// made, from the loop (not from inside the environment's event).
void WebViewHost::browser_exited() {
  if (!awaiting_exit_ || closing_) return;
  awaiting_exit_ = false;
  schedule(std::chrono::milliseconds(0), &WebViewHost::remake);
}

void WebViewHost::document_ended() {
  hang_ = {};
  if (events_.document_ended) events_.document_ended();
}

// The runtime reports a page that does not respond every few seconds until it responds again. A
// page that is only slow for a while (a machine busy with large badges) keeps what the user was
// doing in it: it is loaded again only once it has been reported for a while, once a spell.
void WebViewHost::page_unresponsive() {
  const auto at = now();
  if (hang_.reports == 0 || at - hang_.last > recovery_.hang_gap) hang_ = Hang{0, at, at};
  ++hang_.reports;
  hang_.last = at;
  if (hang_.reports < recovery_.hang_reports || at - hang_.first < recovery_.hang_patience) return;
  hang_ = {};
  VLM_ERROR(kTarget,
            "✗ Application: The page's process does not respond; the page is loaded again");
  if (web_view_) web_view_->Reload();
}

// A page whose process ended is loaded again, but not without end: a process that fails at every
// start (it cannot be launched, memory is short) would be loaded again and again at once. Past the
// limit the page is left as it is (the runtime's error page) until a quieter time.
void WebViewHost::page_process_ended(ICoreWebView2ProcessFailedEventArgs* args) {
  document_ended();
  const auto at = now();
  while (!exit_reloads_.empty() && at - exit_reloads_.front() >= recovery_.exit_window)
    exit_reloads_.pop_front();
  if (exit_reloads_.size() >= static_cast<std::size_t>(recovery_.exit_reloads)) {
    if (!left_) {
      left_ = true;
      VLM_ERROR(kTarget,
                "✗ Application: The page's process ended again ({}) after {} reloads within {} s; "
                "the page is left as it is",
                exit_reason(args), exit_reloads_.size(),
                std::chrono::duration_cast<std::chrono::seconds>(recovery_.exit_window).count());
    }
    return;
  }
  left_ = false;
  exit_reloads_.push_back(at);
  VLM_ERROR(kTarget, "✗ Application: The page's process ended; the page is loaded again");
  if (web_view_) web_view_->Reload();
}

// The page's process takes every key while it has the focus, so the keys that reach a window's
// menu bar are handed back: Alt pressed and released alone, F10, and Alt with a letter or digit
// (the access keys of the bar's titles), as the window's own key handling would treat them.
void WebViewHost::accelerator_key(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  COREWEBVIEW2_KEY_EVENT_KIND kind{};
  UINT key = 0;
  if (FAILED(args->get_KeyEventKind(&kind)) || FAILED(args->get_VirtualKey(&key))) return;
  COREWEBVIEW2_PHYSICAL_KEY_STATUS status{};
  args->get_PhysicalKeyStatus(&status);
  const bool down = kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN;
  const bool up = kind == COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP;
  const bool repeat = down && status.WasKeyDown;
  // Ctrl with Alt is AltGr on many keyboards: a character, not a menu key; Shift+F10 is the
  // context menu.
  const bool control = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0;
  const bool shift = (GetAsyncKeyState(VK_SHIFT) & 0x8000) != 0;
  const auto to_menu = [&](wchar_t letter) {
    args->put_Handled(TRUE);
    if (up && events_.menu_key) events_.menu_key(letter);
  };
  if (key == VK_MENU && (down || up)) {
    if (down && !repeat) {
      alt_alone_ = !control;
      if (alt_alone_) KeysBesideAlt::watch();
    }
    if (up && alt_alone_) {
      alt_alone_ = false;
      if (!KeysBesideAlt::other_since()) to_menu(0);
    }
    return;
  }
  if (!repeat && alt_alone_) {
    alt_alone_ = false;
    KeysBesideAlt::stop();
  }
  if (key == VK_F10 && (down || up) && !control && !shift) {
    to_menu(0);
    return;
  }
  const bool letter = (key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9');
  if (letter && down && !control && !repeat) {
    args->put_Handled(TRUE);
    if (events_.menu_key)
      events_.menu_key(static_cast<wchar_t>(towlower(static_cast<wint_t>(key))));
  } else if (letter && (up || repeat) && !control) {
    args->put_Handled(TRUE);
  }
}

void WebViewHost::resize(const RECT& bounds) {
  if (controller_) controller_->put_Bounds(bounds);
}

void WebViewHost::set_visible(bool visible) {
  if (controller_) controller_->put_IsVisible(visible ? TRUE : FALSE);
}

void WebViewHost::focus() {
  if (controller_) controller_->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

void WebViewHost::parent_moved() {
  if (controller_) controller_->NotifyParentWindowPositionChanged();
}

bool WebViewHost::post_json(const std::string& json) {
  if (!web_view_) return false;
  const std::wstring wide = to_wide(json);
  return SUCCEEDED(web_view_->PostWebMessageAsJson(wide.c_str()));
}

}  // namespace vlm_print_server::shell::win32
