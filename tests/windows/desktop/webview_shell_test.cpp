// The Windows shell with its window, driven through a fake WebView2 environment, controller and web
// view (derived from stubs made from the SDK's own header, so the interface layouts are the real
// ones): the embedded files served under the application's origin, navigation kept there, the
// page's calls by message with their answers by id, the gate, events to the page, the window's
// title, size and menu bar, the tray's "Open", and the ends of the run. Needs a desktop with a
// display (cmake/windows/wine-desktop-run gives one under Wine); the real loader without a runtime
// is tried by the program itself (e2e/windows_start_e2e.cpp).
#include "shell/win32/shell_app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/app_context.h"
#include "log/log_setup.h"
#include "log/logging.h"
#include "main/setup_app.h"
#include "support/log_capture.h"
#include "webview2_stubs.h"

namespace {

using namespace vlm_print_server;
using platform::from_wide;
using platform::to_wide;
using shell::win32::Com;
using shell::win32::ShellApp;
using ::testing::HasSubstr;

// The runtime's side of the fake: what the real one completes or raises later, from the message
// loop of the window's thread (here through a message-only window of its own), and what a test
// may hold back until it lets it go.
class FakeRuntime {
 public:
  FakeRuntime() {
    static const bool registered = [] {
      WNDCLASSEXW window_class{};
      window_class.cbSize = sizeof window_class;
      window_class.lpfnWndProc = procedure;
      window_class.hInstance = GetModuleHandleW(nullptr);
      window_class.lpszClassName = L"VlmFakeWebView2Runtime";
      return RegisterClassExW(&window_class) != 0;
    }();
    if (registered) {
      window_ = CreateWindowExW(0, L"VlmFakeWebView2Runtime", L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
      SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
  }
  FakeRuntime(const FakeRuntime&) = delete;
  FakeRuntime& operator=(const FakeRuntime&) = delete;
  ~FakeRuntime() {
    if (window_) DestroyWindow(window_);
  }

  void later(std::function<void()> task) {
    tasks_.push_back(std::move(task));
    if (!held) PostMessageW(window_, WM_APP, 0, 0);
  }
  // Posts what was held back, in order.
  void release() {
    held = false;
    for (std::size_t i = 0; i < tasks_.size(); ++i) PostMessageW(window_, WM_APP, 0, 0);
  }
  // Posts the first task held back; what it asks for is held in its turn.
  void release_one() {
    if (!tasks_.empty()) PostMessageW(window_, WM_APP, 0, 0);
  }
  bool idle() const { return tasks_.empty(); }
  bool held = false;

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = reinterpret_cast<FakeRuntime*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message != WM_APP || !self) return DefWindowProcW(hwnd, message, wparam, lparam);
    if (!self->tasks_.empty()) {
      auto task = std::move(self->tasks_.front());
      self->tasks_.pop_front();
      task();
    }
    return 0;
  }
  HWND window_ = nullptr;
  std::deque<std::function<void()>> tasks_;
};

// The settings the fake's settings object holds, by name, with the runtime's defaults.
using Settings = std::map<std::string, BOOL>;
Settings default_settings() {
  Settings settings;
  for (const char* name :
       {"IsScriptEnabled", "IsWebMessageEnabled", "AreDefaultScriptDialogsEnabled",
        "IsStatusBarEnabled", "AreDevToolsEnabled", "AreDefaultContextMenusEnabled",
        "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled",
        "AreBrowserAcceleratorKeysEnabled"})
    settings[name] = TRUE;
  return settings;
}

// What the fake web view was told, and the handlers it was given.
struct Page {
  FakeRuntime* runtime = nullptr;
  HWND parent = nullptr;
  std::vector<std::string> navigations;
  std::vector<std::string> filters;
  std::vector<std::string> posted;  // JSON sent to the page, in order
  RECT bounds{};
  bool visible = false;
  Com<ICoreWebView2WebResourceRequestedEventHandler> on_resource;
  Com<ICoreWebView2WebMessageReceivedEventHandler> on_message;
  Com<ICoreWebView2NavigationStartingEventHandler> on_navigation;
  Com<ICoreWebView2NewWindowRequestedEventHandler> on_new_window;
  Com<ICoreWebView2ContextMenuRequestedEventHandler> on_context_menu;
  Com<ICoreWebView2ProcessFailedEventHandler> on_process_failed;
  Com<ICoreWebView2AcceleratorKeyPressedEventHandler> on_accelerator;
  bool closed = false;
  // The settings object's values now, and those the current document was loaded with (the
  // runtime applies a change at the next navigation).
  Settings settings = default_settings();
  Settings document_settings = default_settings();
  std::vector<COREWEBVIEW2_MOVE_FOCUS_REASON> focus_moves;
  int environments = 0;       // environments made
  int controllers_asked = 0;  // controller creations begun
  int reloads = 0;
  // Moves on when the browser process ends: the objects of an earlier one are closed.
  int browser = 0;

  // ---- The page's documents, and the ends of the runtime's processes ----
  // How the next navigation that is not cancelled ends: with its document, with an error page
  // (a document too), or failing before anything commits (the document before stays).
  enum class Outcome { Commits, ErrorPage, NoCommit };
  Outcome next_outcome = Outcome::Commits;
  UINT64 navigation_ids = 0;
  Com<ICoreWebView2ContentLoadingEventHandler> on_content_loading;
  Com<ICoreWebView2NavigationCompletedEventHandler> on_navigation_completed;
  // The runtime's environment tells when its browser process has exited
  // (ICoreWebView2Environment5); its handlers by token, with the browser process they watch.
  bool tells_browser_exit = true;
  std::map<INT64, std::pair<int, Com<ICoreWebView2BrowserProcessExitedEventHandler>>>
      on_browser_exited;
  INT64 next_token = 100;
  // A browser process that ended holds the user data folder until it has exited: a creation in
  // the meantime fails with 0x800700AA, at the environment or at the controller.
  bool folder_in_use = false;
  enum class BusyAt { Environment, Controller };
  BusyAt busy_at = BusyAt::Environment;
  // Every environment's creation fails with this (S_OK: none).
  HRESULT creation_error = S_OK;
  int environment_attempts = 0;  // environment creations begun
};
template <class T, class... A>
Com<T> make(A&&... args) {
  auto* made = new T(std::forward<A>(args)...);
  Com<T> ref(made);
  made->Release();
  return ref;
}

LPWSTR co_text(const std::string& text) {
  const std::wstring wide = to_wide(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  wide.copy(out, wide.size());
  out[wide.size()] = L'\0';
  return out;
}

void raise_navigation(Page& page, const std::string& uri);

// Raises the web view's ProcessFailed event with this kind (and reason, as newer runtimes tell).
class FakeProcessFailedArgs final : public StubICoreWebView2ProcessFailedEventArgs2 {
 public:
  explicit FakeProcessFailedArgs(
      COREWEBVIEW2_PROCESS_FAILED_KIND kind,
      COREWEBVIEW2_PROCESS_FAILED_REASON reason = COREWEBVIEW2_PROCESS_FAILED_REASON_UNEXPECTED)
      : kind_(kind), reason_(reason) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Reason(COREWEBVIEW2_PROCESS_FAILED_REASON* reason) override {
    *reason = reason_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ExitCode(int* code) override {
    *code = reason_ == COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE ? 0 : 1;
    return S_OK;
  }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
  COREWEBVIEW2_PROCESS_FAILED_REASON reason_;
};

class FakeSettings final : public StubICoreWebView2Settings3 {
 public:
  explicit FakeSettings(Page& page) : page_(page) {}
#define VLM_FAKE_SETTING(name)                                 \
  HRESULT STDMETHODCALLTYPE get_##name(BOOL* value) override { \
    *value = page_.settings.at(#name);                         \
    return S_OK;                                               \
  }                                                            \
  HRESULT STDMETHODCALLTYPE put_##name(BOOL value) override {  \
    page_.settings[#name] = value;                             \
    return S_OK;                                               \
  }
  VLM_FAKE_SETTING(IsScriptEnabled)
  VLM_FAKE_SETTING(IsWebMessageEnabled)
  VLM_FAKE_SETTING(AreDefaultScriptDialogsEnabled)
  VLM_FAKE_SETTING(IsStatusBarEnabled)
  VLM_FAKE_SETTING(AreDevToolsEnabled)
  VLM_FAKE_SETTING(AreDefaultContextMenusEnabled)
  VLM_FAKE_SETTING(AreHostObjectsAllowed)
  VLM_FAKE_SETTING(IsZoomControlEnabled)
  VLM_FAKE_SETTING(IsBuiltInErrorPageEnabled)
  VLM_FAKE_SETTING(AreBrowserAcceleratorKeysEnabled)
#undef VLM_FAKE_SETTING

 private:
  Page& page_;
};

// An event of the fake: its handler is kept in `field` of the Page, and taken away again (a
// closed object takes no calls).
#define VLM_FAKE_EVENT(name, field, number)                                        \
  HRESULT STDMETHODCALLTYPE add_##name(ICoreWebView2##name##EventHandler* handler, \
                                       EventRegistrationToken* token) override {   \
    page_.field = Com(handler);                                                    \
    token->value = number;                                                         \
    return S_OK;                                                                   \
  }                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken) override {       \
    if (gone()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);                    \
    page_.field = {};                                                              \
    return S_OK;                                                                   \
  }

class FakeWebView final : public StubICoreWebView2_11 {
 public:
  explicit FakeWebView(Page& page) : page_(page), browser_(page.browser) {}
  // Once its browser process has ended the web view is closed: it takes no more calls.
  bool gone() const { return browser_ != page_.browser; }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (gone()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    page_.navigations.push_back(from_wide(uri));
    page_.document_settings = page_.settings;
    // The runtime asks whether to go there later, from the loop.
    if (page_.runtime) {
      page_.runtime->later([&page = page_, url = from_wide(uri)] { raise_navigation(page, url); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (gone()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    ++page_.reloads;
    page_.document_settings = page_.settings;
    if (page_.runtime && !page_.navigations.empty()) {
      page_.runtime->later(
          [&page = page_, url = page_.navigations.back()] { raise_navigation(page, url); });
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    *out = new FakeSettings(page_);
    return S_OK;
  }
  VLM_FAKE_EVENT(WebResourceRequested, on_resource, 1)
  VLM_FAKE_EVENT(WebMessageReceived, on_message, 2)
  VLM_FAKE_EVENT(NavigationStarting, on_navigation, 3)
  VLM_FAKE_EVENT(NewWindowRequested, on_new_window, 4)
  VLM_FAKE_EVENT(ContextMenuRequested, on_context_menu, 5)
  VLM_FAKE_EVENT(ProcessFailed, on_process_failed, 6)
  VLM_FAKE_EVENT(ContentLoading, on_content_loading, 8)
  VLM_FAKE_EVENT(NavigationCompleted, on_navigation_completed, 9)
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) page_.filters.push_back(from_wide(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    if (gone()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    page_.posted.push_back(from_wide(json));
    return S_OK;
  }

 private:
  Page& page_;
  int browser_;
};

class FakeController final : public StubICoreWebView2Controller {
 public:
  explicit FakeController(Page& page)
      : page_(page), browser_(page.browser), web_view_(make<FakeWebView>(page)) {}
  bool gone() const { return browser_ != page_.browser; }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override {
    *out = web_view_.get();
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    page_.bounds = bounds;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    page_.visible = visible != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (gone()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    page_.focus_moves.push_back(reason);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  VLM_FAKE_EVENT(AcceleratorKeyPressed, on_accelerator, 7)
  HRESULT STDMETHODCALLTYPE Close() override {
    if (gone()) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    page_.closed = true;
    return S_OK;
  }

 private:
  Page& page_;
  int browser_;
  Com<FakeWebView> web_view_;
};

class FakeResponse final : public StubICoreWebView2WebResourceResponse {
 public:
  FakeResponse(IStream* content, int status, std::string headers)
      : content(content), status(status), headers(std::move(headers)) {}
  Com<IStream> content;
  int status;
  std::string headers;
};

// What a creation fails with while an ended browser process holds the user data folder.
const HRESULT kFolderInUse = HRESULT_FROM_WIN32(ERROR_BUSY);  // 0x800700AA

template <class Base>
class FakeEnvironmentOf : public Base {
 public:
  explicit FakeEnvironmentOf(Page& page) : page_(page) {}
  // Completes later, from the loop; with E_ABORT when the parent window has gone by then.
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    page_.parent = parent;
    ++page_.controllers_asked;
    page_.runtime->later([&page = page_, parent, handler = Com(handler)] {
      if (!IsWindow(parent)) {
        handler->Invoke(E_ABORT, nullptr);
      } else if (page.folder_in_use && page.busy_at == Page::BusyAt::Controller) {
        handler->Invoke(kFolderInUse, nullptr);
      } else {
        handler->Invoke(S_OK, make<FakeController>(page).get());
      }
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    *out = new FakeResponse(content, status, from_wide(headers));
    return S_OK;
  }

 protected:
  Page& page_;
};
using FakeEnvironment = FakeEnvironmentOf<StubICoreWebView2Environment>;

// A newer runtime's environment: it tells when the browser process it was made with has exited.
class FakeEnvironment5 final : public FakeEnvironmentOf<StubICoreWebView2Environment5> {
 public:
  explicit FakeEnvironment5(Page& page)
      : FakeEnvironmentOf<StubICoreWebView2Environment5>(page), browser_(page.browser) {}
  HRESULT STDMETHODCALLTYPE
  add_BrowserProcessExited(ICoreWebView2BrowserProcessExitedEventHandler* handler,
                           EventRegistrationToken* token) override {
    token->value = page_.next_token++;
    page_.on_browser_exited[token->value] = {browser_, Com(handler)};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_BrowserProcessExited(EventRegistrationToken token) override {
    page_.on_browser_exited.erase(token.value);
    return S_OK;
  }

 private:
  int browser_;
};

class FakeBrowserExitArgs final : public StubICoreWebView2BrowserProcessExitedEventArgs {
 public:
  HRESULT STDMETHODCALLTYPE
  get_BrowserProcessExitKind(COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND* kind) override {
    *kind = COREWEBVIEW2_BROWSER_PROCESS_EXIT_KIND_FAILED;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* id) override {
    *id = 4242;
    return S_OK;
  }
};

// When the environment's BrowserProcessExited comes, against the web view's ProcessFailed: in
// either order (the runtime keeps none), or not at all (another process shares the browser).
enum class ExitTold { AfterFailure, BeforeFailure, Never };

// The browser process ends as the runtime goes through it: the web views it had are closed, the
// user data folder is held until it has exited, and ProcessFailed and BrowserProcessExited (the
// latter later, from the loop, when it comes after) are raised.
void end_browser_process(Page& page, ExitTold told) {
  const int ended = page.browser++;
  page.folder_in_use = true;
  const auto exited = [&page, ended] {
    page.folder_in_use = false;
    std::vector<Com<ICoreWebView2BrowserProcessExitedEventHandler>> handlers;
    for (const auto& [token, watch] : page.on_browser_exited) {
      if (watch.first == ended) handlers.push_back(watch.second);
    }
    for (const auto& handler : handlers)
      handler->Invoke(nullptr, make<FakeBrowserExitArgs>().get());
  };
  if (told == ExitTold::BeforeFailure) exited();
  if (const auto failed = page.on_process_failed) {
    failed->Invoke(
        nullptr,
        make<FakeProcessFailedArgs>(COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED).get());
  }
  if (told == ExitTold::AfterFailure) page.runtime->later(exited);
}

class FakeRequest final : public StubICoreWebView2WebResourceRequest {
 public:
  explicit FakeRequest(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }

 private:
  std::string uri_;
};

class FakeResourceArgs final : public StubICoreWebView2WebResourceRequestedEventArgs {
 public:
  explicit FakeResourceArgs(std::string uri) : request_(make<FakeRequest>(std::move(uri))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override {
    *out = request_.get();
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    this->response = Com(static_cast<FakeResponse*>(response));
    return S_OK;
  }
  Com<FakeResponse> response;

 private:
  Com<FakeRequest> request_;
};

class FakeMessageArgs final : public StubICoreWebView2WebMessageReceivedEventArgs {
 public:
  FakeMessageArgs(std::string json, std::string source)
      : json_(std::move(json)), source_(std::move(source)) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = co_text(source_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override {
    *json = co_text(json_);
    return S_OK;
  }

 private:
  std::string json_;
  std::string source_;
};

class FakeNavigationArgs final : public StubICoreWebView2NavigationStartingEventArgs {
 public:
  explicit FakeNavigationArgs(std::string uri, UINT64 id = 0) : uri_(std::move(uri)), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }
  bool cancelled = false;

 private:
  std::string uri_;
  UINT64 id_;
};

class FakeContentLoadingArgs final : public StubICoreWebView2ContentLoadingEventArgs {
 public:
  FakeContentLoadingArgs(bool error_page, UINT64 id) : error_page_(error_page), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* value) override {
    *value = error_page_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }

 private:
  bool error_page_;
  UINT64 id_;
};

class FakeNavigationCompletedArgs final : public StubICoreWebView2NavigationCompletedEventArgs {
 public:
  FakeNavigationCompletedArgs(COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : status_(status), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override {
    *value = status_ == COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = id_;
    return S_OK;
  }

 private:
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

// NavigationStarting now; then, later from the loop and in the order the runtime keeps,
// ContentLoading when a document (the page or an error page) commits, and NavigationCompleted:
// failed with OPERATION_CANCELED for a cancelled navigation, whose page stays as it was.
void raise_navigation(Page& page, const std::string& uri) {
  const auto handler = page.on_navigation;  // held while it runs: it may take itself away
  if (!handler) return;
  const UINT64 id = ++page.navigation_ids;
  auto args = make<FakeNavigationArgs>(uri, id);
  handler->Invoke(nullptr, args.get());
  if (!page.runtime) return;
  const Page::Outcome outcome = std::exchange(page.next_outcome, Page::Outcome::Commits);
  const int browser = page.browser;
  if (!args->cancelled && outcome != Page::Outcome::NoCommit) {
    page.runtime->later([&page, browser, id, error = outcome == Page::Outcome::ErrorPage] {
      if (page.browser != browser || !page.on_content_loading) return;
      const auto loading = page.on_content_loading;
      loading->Invoke(nullptr, make<FakeContentLoadingArgs>(error, id).get());
    });
  }
  const COREWEBVIEW2_WEB_ERROR_STATUS status =
      args->cancelled                       ? COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED
      : outcome == Page::Outcome::Commits   ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
      : outcome == Page::Outcome::ErrorPage ? COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT
                                            : COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED;
  page.runtime->later([&page, browser, id, status] {
    if (page.browser != browser || !page.on_navigation_completed) return;
    const auto completed = page.on_navigation_completed;
    completed->Invoke(nullptr, make<FakeNavigationCompletedArgs>(status, id).get());
  });
}

class FakeNewWindowArgs final : public StubICoreWebView2NewWindowRequestedEventArgs {
 public:
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    this->handled = handled != FALSE;
    return S_OK;
  }
  bool handled = false;
};

std::string stream_bytes(IStream* stream) {
  std::string bytes;
  if (!stream) return bytes;
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  char buffer[4096];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) bytes.append(buffer, got);
  return bytes;
}

template <class Check>
bool pump_until(Check check, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(message.wParam));  // left for the loop under test
        return check();
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (check()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The replies of the calls of "later", which the test answers when it likes.
std::vector<shell::Reply> later_replies;

// Commands of the test: "echo" answers its arguments, "broken" fails with its text, "later" is
// answered by the test.
bool test_commands(shell::App&, std::string_view cmd, const nlohmann::json& args,
                   shell::Reply reply) {
  if (cmd == "later") {
    later_replies.push_back(std::move(reply));
  } else if (cmd == "echo") {
    reply(nlohmann::ordered_json(args));
  } else if (cmd == "broken") {
    reply(std::unexpected(std::string("it broke")));
  } else {
    return false;
  }
  return true;
}

constexpr const char* kPage = "http://app.localhost/index.html";

class WebViewShell : public ::testing::Test {
 protected:
  void SetUp() override { CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); }
  void TearDown() override {
    later_replies.clear();
    app_.reset();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    CoUninitialize();
  }

  // The shell with the program's set-up hook, on the fake runtime, started; the loop has not
  // run yet.
  void launch() {
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(shell::notification_plugin());
    plugins.push_back(shell::dialog_plugin());
    app_.emplace(config::build_app_context(config::EMBEDDED_ASSETS), std::move(plugins), setup_app,
                 test_commands,
                 ShellApp::Options{.environment = environment(), .fatal_message_box = false});
    const auto started = app_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  // Launched, and run until the set-up hook has made the menus, the web view is made and the
  // runtime has done what it had to (the start page's navigation included).
  void start() {
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(pump_until([&] { return GetMenu(app_->main_hwnd()) != nullptr && settled(); }));
  }
  bool settled() const { return app_->web_view().ready() && runtime_.idle(); }

  // The loader's entry point: the environment is made later, from the loop.
  shell::win32::CreateEnvironment environment() {
    return [this](PCWSTR, PCWSTR folder, ICoreWebView2EnvironmentOptions*,
                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
      user_data_folder_ = from_wide(folder);
      page_.runtime = &runtime_;
      ++page_.environment_attempts;
      runtime_.later([this, handler = Com(handler)] {
        if (FAILED(page_.creation_error)) {
          handler->Invoke(page_.creation_error, nullptr);
          return;
        }
        if (page_.folder_in_use && page_.busy_at == Page::BusyAt::Environment) {
          handler->Invoke(kFolderInUse, nullptr);
          return;
        }
        ++page_.environments;
        if (page_.tells_browser_exit) {
          handler->Invoke(S_OK, make<FakeEnvironment5>(page_).get());
        } else {
          handler->Invoke(S_OK, make<FakeEnvironment>(page_).get());
        }
      });
      return S_OK;
    };
  }

  Com<FakeResourceArgs> request(const std::string& uri) {
    auto args = make<FakeResourceArgs>(uri);
    EXPECT_TRUE(page_.on_resource);
    if (page_.on_resource) page_.on_resource->Invoke(nullptr, args.get());
    return args;
  }

  // Sends a message from the page and gives what the shell posts back to it.
  std::string call(const std::string& json, const std::string& source = kPage) {
    const std::size_t before = page_.posted.size();
    auto args = make<FakeMessageArgs>(json, source);
    page_.on_message->Invoke(nullptr, args.get());
    if (!pump_until([&] { return page_.posted.size() > before; })) return "(no answer)";
    return page_.posted[before];
  }

  FakeRuntime runtime_;
  Page page_;
  std::string user_data_folder_;
  std::optional<ShellApp> app_;
};

TEST_F(WebViewShell, ServesTheEmbeddedFilesUnderItsOriginOnly) {
  start();
  EXPECT_EQ(page_.parent, app_->main_hwnd());
  EXPECT_THAT(page_.filters, ::testing::ElementsAre("http://app.localhost/*"));
  EXPECT_THAT(page_.navigations, ::testing::ElementsAre(kPage));
  // The page's storage lives in the application's folder under LocalAppData.
  EXPECT_THAT(user_data_folder_, HasSubstr("\\com.vellomar.printserver\\webview"));

  const auto index = config::EMBEDDED_ASSETS.get("/index.html");
  ASSERT_TRUE(index.has_value());
  struct Case {
    std::string uri;
    int status;  // 0: not answered, the web view goes on by itself
    std::string type;
  };
  const Case cases[] = {
      {kPage, 200, "Content-Type: text/html"},
      {"http://app.localhost/index.html?reload=1#top", 200, "Content-Type: text/html"},
      {"http://app.localhost/%69ndex.html", 200, "Content-Type: text/html"},
      {"http://app.localhost/missing.js", 404, ""},
      {"http://app.localhost/INDEX.html", 404, ""},
      {"http://app.localhost/bad%zzescape", 404, ""},
      {"http://127.0.0.1:48378/", 0, ""},
      {"http://app.localhost.example.com/index.html", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto args = request(c.uri);
    if (c.status == 0) {
      EXPECT_FALSE(args->response);
      continue;
    }
    ASSERT_TRUE(args->response);
    EXPECT_EQ(args->response->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(args->response->headers, c.type);
      EXPECT_EQ(stream_bytes(args->response->content.get()),
                std::string(index->begin(), index->end()));
    }
  }
  for (const auto& entry : config::EMBEDDED_ASSETS.entries()) {
    if (!std::string_view(entry.path).ends_with(".css")) continue;
    auto args = request("http://app.localhost" + std::string(entry.path));
    ASSERT_TRUE(args->response);
    EXPECT_EQ(args->response->headers, "Content-Type: text/css");
    EXPECT_EQ(stream_bytes(args->response->content.get()).size(), entry.size);
  }
}

TEST_F(WebViewShell, NavigationAndNewWindowsStayWithTheApplicationsPage) {
  start();
  struct Case {
    const char* uri;
    bool cancelled;
  };
  for (const Case c : {Case{kPage, false}, Case{"http://app.localhost/other.html", false},
                       Case{"https://example.com/", true}, Case{"http://127.0.0.1:48378/", true},
                       Case{"file:///C:/Windows/win.ini", true}}) {
    SCOPED_TRACE(c.uri);
    auto args = make<FakeNavigationArgs>(c.uri);
    page_.on_navigation->Invoke(nullptr, args.get());
    EXPECT_EQ(args->cancelled, c.cancelled);
  }
  auto window = make<FakeNewWindowArgs>();
  page_.on_new_window->Invoke(nullptr, window.get());
  EXPECT_TRUE(window->handled);
}

TEST_F(WebViewShell, ACallIsAnsweredOnceByItsIdWithTheValueOrTheError) {
  start();
  EXPECT_EQ(call(R"({"id":7,"cmd":"echo","args":{"a":[1,"b"]}})"),
            R"({"kind":"answer","id":7,"value":{"a":[1,"b"]}})");
  EXPECT_EQ(call(R"({"id":8,"cmd":"broken","args":{}})"),
            R"({"kind":"answer","id":8,"error":"it broke"})");
  EXPECT_EQ(call(R"({"id":9,"cmd":"no_such_command"})"),
            R"({"kind":"answer","id":9,"error":"command no_such_command not found"})");
  EXPECT_EQ(call(R"({"id":10,"args":{}})"),
            R"({"kind":"answer","id":10,"error":"a call needs {id, cmd, args}"})");
  // Messages that are no call get no answer; the next call still gets its own.
  for (const char* noise : {R"("text")", R"({"cmd":"echo"})", "[1,2]"}) {
    auto args = make<FakeMessageArgs>(noise, kPage);
    page_.on_message->Invoke(nullptr, args.get());
  }
  EXPECT_EQ(call(R"({"id":11,"cmd":"echo","args":null})"),
            R"({"kind":"answer","id":11,"value":{}})");
  pump_until([] { return false; }, std::chrono::milliseconds(200));  // nothing else arrives
  EXPECT_EQ(page_.posted.size(), 5u);
}

TEST_F(WebViewShell, TheGateRefusesOperationsWithoutAGrantAndPagesOfOtherOrigins) {
  start();
  struct Case {
    std::string json;
    std::string source;
    std::string answer_part;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"plugin:notification|is_permission_granted"})", kPage, R"("value":true)"},
      {R"({"id":2,"cmd":"plugin:window|close"})", kPage,
       R"("error":"plugin:window|close not allowed on window \"main\": no capability grants it")"},
      {R"({"id":3,"cmd":"plugin:log|log"})", kPage, R"(not allowed on window \"main\")"},
      {R"({"id":4,"cmd":"echo"})", "https://example.com/",
       R"("error":"echo refused: the page is not the application's own content")"},
      {R"({"id":5,"cmd":"plugin:event|listen","args":{"event":"x","handler":1}})",
       "http://app.localhost.example.com/", "refused: the page is not the application's own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_THAT(call(c.json, c.source), HasSubstr(c.answer_part));
  }
}

// Finds, from another thread, the first dialog of this process that is owned by `owner`, hands
// its texts to `seen` and closes it with `command`: the shell's dialogs run a modal loop on the
// test's own thread.
std::thread answer_dialog(HWND owner, UINT command, std::vector<std::wstring>& seen) {
  return std::thread([owner, command, &seen] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      HWND found = nullptr;
      while ((found = FindWindowExW(nullptr, found, L"#32770", nullptr)) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(found, &process);
        if (process != GetCurrentProcessId() || GetWindow(found, GW_OWNER) != owner) continue;
        wchar_t title[256] = {};
        GetWindowTextW(found, title, 256);
        seen.push_back(title);
        EnumChildWindows(
            found,
            [](HWND child, LPARAM out) -> BOOL {
              wchar_t text[512] = {};
              GetWindowTextW(child, text, 512);
              if (text[0]) reinterpret_cast<std::vector<std::wstring>*>(out)->push_back(text);
              return TRUE;
            },
            reinterpret_cast<LPARAM>(&seen));
        PostMessageW(found, WM_COMMAND, command, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

TEST_F(WebViewShell, NotificationsAreGrantedAndShownByTheTrayIcon) {
  start();
  vlm_test::LogCapture log;
  EXPECT_EQ(call(R"({"id":1,"cmd":"plugin:notification|is_permission_granted"})"),
            R"({"kind":"answer","id":1,"value":true})");
  EXPECT_EQ(call(R"({"id":2,"cmd":"plugin:notification|request_permission"})"),
            R"({"kind":"answer","id":2,"value":"granted"})");
  EXPECT_EQ(call(R"({"id":3,"cmd":"plugin:notification|notify",)"
                 R"("args":{"options":{"title":"Printer selected","body":"QL-820"}}})"),
            R"({"kind":"answer","id":3,"value":null})");
  // The desktop's tray took the icon, so the balloon was shown without a warning.
  EXPECT_TRUE(app_->tray_icon_shown());
  EXPECT_TRUE(log.messages().empty());
}

TEST_F(WebViewShell, MessageBoxesAndTheSaveDialogAreOwnedByTheWindowAndAnswerWhenClosed) {
  start();
  std::vector<std::wstring> seen;
  std::thread closer = answer_dialog(app_->main_hwnd(), IDOK, seen);
  EXPECT_EQ(call(R"({"id":1,"cmd":"plugin:dialog|message","args":{"message":"Logs exported"}})"),
            R"({"kind":"answer","id":1,"value":null})");
  closer.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), L"Vellomar - Print Server");
  EXPECT_THAT(seen, ::testing::Contains(L"Logs exported"));

  // The log export's save dialog with the page's default name; cancelled, it answers null.
  seen.clear();
  closer = answer_dialog(app_->main_hwnd(), IDCANCEL, seen);
  EXPECT_EQ(call(R"({"id":2,"cmd":"plugin:dialog|save","args":{"options":{)"
                 R"("defaultPath":"vlm-print-server-logs.log",)"
                 R"("filters":[{"name":"Log Files","extensions":["log","txt"]}]}}})"),
            R"({"kind":"answer","id":2,"value":null})");
  closer.join();
  EXPECT_THAT(seen, ::testing::Contains(L"vlm-print-server-logs.log"));
  EXPECT_THAT(seen, ::testing::Contains(L"Log Files"));
}

TEST_F(WebViewShell, EventsReachTheListenersOfThePageUntilItNavigates) {
  start();
  EXPECT_EQ(
      call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"view-logs","handler":4}})"),
      R"({"kind":"answer","id":1,"value":4})");
  // The window menu's "View Logs" (the second submenu's first item).
  const std::size_t before = page_.posted.size();
  vlm_test::LogCapture log;
  HMENU logs = GetSubMenu(GetMenu(app_->main_hwnd()), 1);
  SendMessageW(app_->main_hwnd(), WM_COMMAND, GetMenuItemID(logs, 0), 0);
  ASSERT_EQ(page_.posted.size(), before + 1);
  EXPECT_EQ(page_.posted.back(),
            R"({"kind":"event","handler":4,"event":{"event":"view-logs","id":4,"payload":null}})");
  EXPECT_THAT(
      log.messages("vlm_print_server"),
      ::testing::ElementsAre("✓ Application: User opened log viewer from application menu"));
  // The tray's "Export Logs..." reaches the page's listener of its event in the same way.
  EXPECT_EQ(
      call(R"({"id":2,"cmd":"plugin:event|listen","args":{"event":"export-logs","handler":5}})"),
      R"({"kind":"answer","id":2,"value":5})");
  SendMessageW(app_->tray_hwnd(), WM_COMMAND, 4, 0);
  EXPECT_EQ(
      page_.posted.back(),
      R"({"kind":"event","handler":5,"event":{"event":"export-logs","id":5,"payload":null}})");
  const std::size_t subscribed = page_.posted.size();
  // A new document has none of the old one's subscriptions.
  raise_navigation(page_, kPage);
  ASSERT_TRUE(pump_until([&] { return runtime_.idle(); }));
  SendMessageW(app_->main_hwnd(), WM_COMMAND, GetMenuItemID(logs, 0), 0);
  SendMessageW(app_->tray_hwnd(), WM_COMMAND, 4, 0);
  EXPECT_EQ(page_.posted.size(), subscribed);
}

TEST_F(WebViewShell, TheWindowHasItsTitleSizeAndMenuBarAndTheWebViewFillsIt) {
  start();
  HWND window = app_->main_hwnd();
  wchar_t title[128] = {};
  GetWindowTextW(window, title, 128);
  EXPECT_EQ(std::wstring(title), L"Vellomar - Print Server");
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_NE(GetWindowLongW(window, GWL_STYLE) & WS_THICKFRAME, 0);  // resizable
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, 800);
  EXPECT_EQ(client.bottom, 600);
  EXPECT_EQ(page_.bounds.right, client.right);
  EXPECT_EQ(page_.bounds.bottom, client.bottom);
  EXPECT_TRUE(page_.visible);

  HMENU bar = GetMenu(window);
  ASSERT_EQ(GetMenuItemCount(bar), 2);
  const auto text = [](HMENU menu, int position) {
    wchar_t buffer[128] = {};
    GetMenuStringW(menu, position, buffer, 128, MF_BYPOSITION);
    return std::wstring(buffer);
  };
  // The titles show the same text, with their first letters as access keys.
  EXPECT_EQ(text(bar, 0), L"&Vellomar - Print Server");
  EXPECT_EQ(text(bar, 1), L"&Logs");
  HMENU first = GetSubMenu(bar, 0);
  ASSERT_EQ(GetMenuItemCount(first), 7);
  const wchar_t* items[] = {L"&About", L"", L"&Hide", L"Hide Others", L"Show All", L"", L"&Exit"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(text(first, i), items[i]) << i;
  HMENU logs = GetSubMenu(bar, 1);
  ASSERT_EQ(GetMenuItemCount(logs), 2);
  EXPECT_EQ(text(logs, 0), L"View Logs");
  EXPECT_EQ(text(logs, 1), L"Export Logs...");

  // The web view follows the window's size.
  SetWindowPos(window, nullptr, 0, 0, 640, 500, SWP_NOMOVE | SWP_NOZORDER);
  GetClientRect(window, &client);
  EXPECT_EQ(page_.bounds.right, client.right);
  EXPECT_EQ(page_.bounds.bottom, client.bottom);

  // "Hide" takes the window away; the tray's "Open" brings it back.
  SendMessageW(window, WM_COMMAND, GetMenuItemID(first, 2), 0);
  EXPECT_FALSE(IsWindowVisible(window));
  SendMessageW(app_->tray_hwnd(), WM_COMMAND, 1, 0);
  EXPECT_TRUE(IsWindowVisible(window));
}

TEST_F(WebViewShell, ClosingTheWindowOrQuittingEndsTheRunWithStatusZero) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "close" : "quit");
    start();
    if (close) {
      PostMessageW(app_->main_hwnd(), WM_CLOSE, 0, 0);
    } else {
      PostMessageW(app_->tray_hwnd(), WM_COMMAND, 5, 0);  // the tray's "Quit"
    }
    const auto ended = app_->loop();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(*ended, 0);
    app_.reset();
    EXPECT_TRUE(page_.closed);
    page_ = Page{};
  }
}

// ---- The web view as the runtime makes it: later, and now and then again -----------------------

// Closing before the runtime has made the web view (its first start can take seconds): what it
// completes afterwards is given up, a controller made late is closed, and the run ends normally,
// with nothing reported.
TEST_F(WebViewShell, AnEarlyCloseGivesUpTheLateCreationsAndEndsWithStatusZero) {
  struct Case {
    const char* name;
    bool tray_quit;
    bool environment_made;  // the environment is made first; the controller is not
    bool window_gone;       // the window goes (as at the run's end) before the runtime completes
    bool shell_gone;        // the shell has gone before the runtime completes
  };
  const Case cases[] = {
      {"window closed before the environment", false, false, false, false},
      {"Quit before the controller", true, true, false, false},
      {"window closed and gone before the controller", false, true, true, false},
      {"shell gone before the environment", true, false, false, true},
      {"shell gone before the controller", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vlm_test::LogCapture log;
    runtime_.held = true;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(pump_until([&] { return GetMenu(app_->main_hwnd()) != nullptr; }));
    if (c.environment_made) {
      runtime_.release_one();
      ASSERT_TRUE(pump_until([&] { return page_.controllers_asked == 1; }));
    }
    const HWND window = app_->main_hwnd();
    if (c.tray_quit) {
      SendMessageW(app_->tray_hwnd(), WM_COMMAND, 5, 0);
    } else {
      SendMessageW(window, WM_CLOSE, 0, 0);
    }
    if (c.window_gone) DestroyWindow(window);
    if (!c.shell_gone) runtime_.release();
    const auto ended = app_->loop();
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(*ended, 0);
    if (c.shell_gone) {
      app_.reset();
      runtime_.release();
    }
    ASSERT_TRUE(pump_until([&] { return runtime_.idle(); }));
    EXPECT_TRUE(page_.navigations.empty());
    EXPECT_EQ(page_.controllers_asked, c.environment_made ? 1 : 0);
    // A controller that was made after all is closed at once.
    if (c.environment_made && !c.window_gone && !c.shell_gone) {
      EXPECT_TRUE(page_.closed);
    }
    for (const std::string& line : log.messages("vlm_print_server::shell"))
      EXPECT_THAT(line, ::testing::Not(HasSubstr("✗"))) << line;
    app_.reset();
    page_ = Page{};
  }
}

// The window had the focus before the web view existed; the web view gets it once it is made.
TEST_F(WebViewShell, TheWebViewTakesTheFocusOnceMadeWhenTheWindowHasIt) {
  for (const bool focused : {true, false}) {
    SCOPED_TRACE(focused ? "window focused" : "another window focused");
    runtime_.held = true;
    ASSERT_NO_FATAL_FAILURE(launch());
    HWND other = nullptr;
    if (focused) {
      SetForegroundWindow(app_->main_hwnd());
      SetFocus(app_->main_hwnd());
    } else {
      other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                              100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      SetForegroundWindow(other);
      SetFocus(other);
    }
    ASSERT_EQ(GetFocus() == app_->main_hwnd(), focused);
    runtime_.release();
    ASSERT_TRUE(pump_until([&] { return settled(); }));
    if (focused) {
      EXPECT_THAT(page_.focus_moves,
                  ::testing::ElementsAre(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC));
    } else {
      EXPECT_TRUE(page_.focus_moves.empty());
    }
    if (other) DestroyWindow(other);
    app_.reset();
    page_ = Page{};
  }
}

// The document is loaded with the browser's tools off: the settings were put before the first
// navigation (the runtime applies later changes only at the next one).
TEST_F(WebViewShell, ThePageIsLoadedWithoutTheBrowsersTools) {
  start();
  Settings expected = default_settings();
  expected["AreDevToolsEnabled"] = FALSE;
  expected["IsStatusBarEnabled"] = FALSE;
  expected["AreBrowserAcceleratorKeysEnabled"] = FALSE;
  expected["IsZoomControlEnabled"] = FALSE;
  EXPECT_EQ(page_.document_settings, expected);
}

class FakeMenuItem final : public StubICoreWebView2ContextMenuItem {
 public:
  explicit FakeMenuItem(std::string name) : name(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* value) override {
    *value = co_text(name == "-" ? "separator" : name);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* kind) override {
    *kind = name == "-" ? COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_SEPARATOR
                        : COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND_COMMAND;
    return S_OK;
  }
  std::string name;  // "-": a separator
};

class FakeMenuItems final : public StubICoreWebView2ContextMenuItemCollection {
 public:
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    *count = static_cast<UINT32>(items.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index,
                                            ICoreWebView2ContextMenuItem** out) override {
    if (index >= items.size()) return E_INVALIDARG;
    *out = items[index].get();
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
    if (index >= items.size()) return E_INVALIDARG;
    items.erase(items.begin() + index);
    return S_OK;
  }
  std::vector<Com<FakeMenuItem>> items;
};

class FakeContextMenuArgs final : public StubICoreWebView2ContextMenuRequestedEventArgs {
 public:
  explicit FakeContextMenuArgs(const std::vector<std::string>& names)
      : items(make<FakeMenuItems>()) {
    for (const std::string& name : names) items->items.push_back(make<FakeMenuItem>(name));
  }
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** out) override {
    *out = items.get();
    (*out)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& item : items->items) out.push_back(item->name);
    return out;
  }
  Com<FakeMenuItems> items;
  bool handled = false;
};

// The runtime's default context menus, as it builds them where the page was right-clicked; of
// them only the editing items stay, and where none is left no menu opens.
TEST_F(WebViewShell, TheContextMenuKeepsOnlyTheEditingItems) {
  start();
  ASSERT_TRUE(page_.on_context_menu);
  struct Case {
    const char* where;
    std::vector<std::string> menu;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"an input field",
       {"emoji", "-", "undo", "redo", "-", "cut", "copy", "paste", "pasteAndMatchStyle",
        "selectAll", "-", "spellCheck", "-", "inspectElement"},
       {"undo", "redo", "-", "cut", "copy", "paste", "pasteAndMatchStyle", "selectAll"}},
      {"selected text", {"copy", "-", "print", "-", "inspectElement"}, {"copy"}},
      {"the page",
       {"back", "forward", "reload", "-", "saveAs", "print", "createQrCode", "-", "inspectElement"},
       {}},
      {"a link", {"openLinkInNewWindow", "copyLinkLocation", "-", "inspectElement"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    auto args = make<FakeContextMenuArgs>(c.menu);
    page_.on_context_menu->Invoke(nullptr, args.get());
    EXPECT_EQ(args->names(), c.kept);
    EXPECT_EQ(args->handled, c.kept.empty());  // handled, with nothing to show: no menu
  }
}

// The page numbers its calls from 1 again after a navigation: an answer meant for the document
// that has gone does not settle the new document's call of the same number.
TEST_F(WebViewShell, AnAnswerForADocumentThatHasGoneIsDropped) {
  start();
  auto send = [&](const std::string& json) {
    auto args = make<FakeMessageArgs>(json, kPage);
    page_.on_message->Invoke(nullptr, args.get());
  };
  send(R"({"id":1,"cmd":"later"})");
  ASSERT_EQ(later_replies.size(), 1u);
  raise_navigation(page_, kPage);  // the page is loaded again
  ASSERT_TRUE(pump_until([&] { return runtime_.idle(); }));
  send(R"({"id":1,"cmd":"later"})");
  ASSERT_EQ(later_replies.size(), 2u);
  later_replies[0](nlohmann::ordered_json("old document"));
  later_replies[1](nlohmann::ordered_json("new document"));
  ASSERT_TRUE(pump_until([&] { return !page_.posted.empty(); }));
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_THAT(page_.posted,
              ::testing::ElementsAre(R"({"kind":"answer","id":1,"value":"new document"})"));
}

// Alt, F10 and Alt with a title's letter pressed while the page has the focus reach the menu bar:
// the runtime reports them (AcceleratorKeyPressed) before the page gets them.
class FakeKeyArgs final : public StubICoreWebView2AcceleratorKeyPressedEventArgs {
 public:
  FakeKeyArgs(COREWEBVIEW2_KEY_EVENT_KIND kind, UINT key) : kind_(kind), key_(key) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
    *kind = kind_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
    *key = key_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  get_PhysicalKeyStatus(COREWEBVIEW2_PHYSICAL_KEY_STATUS* status) override {
    *status = COREWEBVIEW2_PHYSICAL_KEY_STATUS{};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value != FALSE;
    return S_OK;
  }
  bool handled = false;

 private:
  COREWEBVIEW2_KEY_EVENT_KIND kind_;
  UINT key_;
};

// What the window's menu loop saw: the keyboard menu requests, and the submenus that opened.
struct MenuSeen {
  std::vector<LPARAM> key_menus;
  std::vector<HMENU> opened;
  WNDPROC original = nullptr;
};
MenuSeen* menu_seen = nullptr;

LRESULT CALLBACK watch_menus(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_SYSCOMMAND && (wparam & 0xFFF0) == SC_KEYMENU)
    menu_seen->key_menus.push_back(lparam);
  if (message == WM_INITMENUPOPUP) {
    menu_seen->opened.push_back(reinterpret_cast<HMENU>(wparam));
    PostMessageW(hwnd, WM_CANCELMODE, 0, 0);  // closes the menu again
  }
  if (message == WM_ENTERIDLE && wparam == MSGF_MENU) PostMessageW(hwnd, WM_CANCELMODE, 0, 0);
  return CallWindowProcW(menu_seen->original, hwnd, message, wparam, lparam);
}

TEST_F(WebViewShell, AltAndF10FromThePageReachTheMenuBar) {
  start();
  ASSERT_TRUE(page_.on_accelerator);
  HWND window = app_->main_hwnd();
  HMENU bar = GetMenu(window);
  MenuSeen seen;
  menu_seen = &seen;
  seen.original = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(watch_menus)));

  constexpr auto kDown = COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN;
  constexpr auto kUp = COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP;
  struct Key {
    COREWEBVIEW2_KEY_EVENT_KIND kind;
    UINT key;
    bool handled;
  };
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::vector<LPARAM> key_menus;  // what the window's menu was asked for
    std::vector<HMENU> opened;
  };
  const Case cases[] = {
      {"Alt alone", {{kDown, VK_MENU, false}, {kUp, VK_MENU, true}}, {0}, {}},
      {"F10", {{kDown, VK_F10, true}, {kUp, VK_F10, true}}, {0}, {}},
      {"Alt+L",
       {{kDown, VK_MENU, false}, {kDown, 'L', true}, {kUp, 'L', true}, {kUp, VK_MENU, false}},
       {'l'},
       {GetSubMenu(bar, 1)}},
      {"Alt+V", {{kDown, VK_MENU, false}, {kDown, 'V', true}}, {'v'}, {GetSubMenu(bar, 0)}},
      {"Alt+F4 stays the system's",
       {{kDown, VK_MENU, false}, {kDown, VK_F4, false}, {kUp, VK_MENU, false}},
       {},
       {}},
      {"Ctrl+C stays the page's",
       {{COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, 'C', false},
        {COREWEBVIEW2_KEY_EVENT_KIND_KEY_UP, 'C', false}},
       {},
       {}},
  };
  page_.focus_moves.clear();
  std::size_t menus = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen.key_menus.clear();
    seen.opened.clear();
    for (const Key& key : c.keys) {
      auto args = make<FakeKeyArgs>(key.kind, key.key);
      page_.on_accelerator->Invoke(nullptr, args.get());
      EXPECT_EQ(args->handled, key.handled) << key.key;
    }
    pump_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(seen.key_menus, c.key_menus);
    EXPECT_EQ(seen.opened, c.opened);
    menus += c.key_menus.size();
  }
  // Each time the menu has closed, the page has the keyboard again.
  EXPECT_EQ(page_.focus_moves.size(), menus);
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(seen.original));
  menu_seen = nullptr;
}

// ---- Alt with the keys that only the system sees ---------------------------------------------

// The keyboard and the mouse as the system has them: what reaches the window with the focus (here
// the window itself: the fake's page has no window of its own) through every low-level hook. The
// fake web view raises no event for these, as the runtime raises none for Shift.
void press_on_the_system(UINT key, bool up) {
  INPUT input{};
  if (key == VK_LBUTTON) {
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = up ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_LEFTDOWN;
  } else {
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = static_cast<WORD>(key);
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  }
  SendInput(1, &input, sizeof input);
}

// What of the system's keys and left button reached the window, in order (a button as VK_LBUTTON).
struct SystemInputSeen {
  std::vector<std::pair<bool, WPARAM>> presses;  // up, key
  WNDPROC original = nullptr;
};
SystemInputSeen* system_input_seen = nullptr;

LRESULT CALLBACK watch_system_input(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN)
    system_input_seen->presses.emplace_back(false, wparam);
  if (message == WM_KEYUP || message == WM_SYSKEYUP)
    system_input_seen->presses.emplace_back(true, wparam);
  if (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP)
    system_input_seen->presses.emplace_back(message == WM_LBUTTONUP, VK_LBUTTON);
  return CallWindowProcW(system_input_seen->original, hwnd, message, wparam, lparam);
}

// Alt pressed and released in the page opens the menu bar only when nothing else went down
// meanwhile: Alt with Shift (in either order) switches the keyboard layout, and Alt with Ctrl, a
// Windows key or a click is the user's own combination.
TEST_F(WebViewShell, AltWithAKeyOrButtonThatTheWebViewDoesNotReportLeavesTheMenuBarClosed) {
  start();
  ASSERT_TRUE(page_.on_accelerator);
  HWND window = app_->main_hwnd();
  SetForegroundWindow(window);
  SetFocus(window);
  ASSERT_EQ(GetFocus(), window);
  RECT client{};
  GetClientRect(window, &client);
  POINT middle{client.right / 2, client.bottom / 2};
  ClientToScreen(window, &middle);
  SetCursorPos(middle.x, middle.y);

  MenuSeen menus;
  SystemInputSeen input;
  menu_seen = &menus;
  system_input_seen = &input;
  menus.original = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(watch_menus)));
  input.original = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(watch_system_input)));
  struct Restore {
    HWND window;
    WNDPROC original;
    ~Restore() {
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original));
      menu_seen = nullptr;
      system_input_seen = nullptr;
    }
  } restore{window, menus.original};

  struct Step {
    bool web_view;  // Alt, raised by the web view; else a key or button of the system
    UINT key;
    bool up;
  };
  const Step alt_down{true, VK_MENU, false};
  const Step alt_up{true, VK_MENU, true};
  const auto press = [](UINT key) { return Step{false, key, false}; };
  const auto release = [](UINT key) { return Step{false, key, true}; };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<LPARAM> key_menus;
  };
  const Case cases[] = {
      {"Alt alone", {alt_down, alt_up}, {0}},
      {"Alt, Shift, Shift up, Alt up", {alt_down, press(VK_SHIFT), release(VK_SHIFT), alt_up}, {}},
      {"Alt, Shift, Alt up, Shift up", {alt_down, press(VK_SHIFT), alt_up, release(VK_SHIFT)}, {}},
      {"Shift, Alt, Alt up, Shift up", {press(VK_SHIFT), alt_down, alt_up, release(VK_SHIFT)}, {}},
      {"Shift, Alt, Shift up, Alt up", {press(VK_SHIFT), alt_down, release(VK_SHIFT), alt_up}, {}},
      {"Alt with Ctrl", {alt_down, press(VK_CONTROL), release(VK_CONTROL), alt_up}, {}},
      {"Alt with the Windows key", {alt_down, press(VK_LWIN), release(VK_LWIN), alt_up}, {}},
      {"Alt with a click", {alt_down, press(VK_LBUTTON), release(VK_LBUTTON), alt_up}, {}},
      {"Alt alone again", {alt_down, alt_up}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    menus.key_menus.clear();
    for (const Step& step : c.steps) {
      if (step.web_view) {
        auto args = make<FakeKeyArgs>(step.up ? COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_UP
                                              : COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN,
                                      step.key);
        page_.on_accelerator->Invoke(nullptr, args.get());
        continue;
      }
      const std::size_t before = input.presses.size();
      press_on_the_system(step.key, step.up);
      // It has passed the system's hooks once the window has it.
      ASSERT_TRUE(pump_until([&] {
        return std::find(input.presses.begin() + static_cast<std::ptrdiff_t>(before),
                         input.presses.end(),
                         std::pair<bool, WPARAM>(step.up, step.key)) != input.presses.end();
      }));
    }
    // The menu bar is opened by a task of the window's: one posted after it has run by now.
    bool after = false;
    ASSERT_TRUE(app_->post([&] { after = true; }));
    ASSERT_TRUE(pump_until([&] { return after; }));
    EXPECT_EQ(menus.key_menus, c.key_menus);
  }
}

// The runtime's processes end (an update, a crash, memory pressure): a page whose process ended
// is loaded again (one reported once as not responding is not); after the browser process, the
// web view is made again in the same window; each with a log line.
TEST_F(WebViewShell, AWebViewWhoseProcessEndedComesBack) {
  struct Case {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
    int reloads;
    int environments;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED,
       1,
       1,
       {"✗ Application: The page's process ended; the page is loaded again"}},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE, 0, 1, {}},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED,
       0,
       2,
       {"✗ Application: The web view's browser process ended; the web view is made again",
        "✓ Application: The web view was made again"}},
      {COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    start();
    EXPECT_EQ(
        call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"view-logs","handler":4}})"),
        R"({"kind":"answer","id":1,"value":4})");
    vlm_test::LogCapture log;
    const auto handler = page_.on_process_failed;
    ASSERT_TRUE(handler);
    if (c.kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      end_browser_process(page_, ExitTold::AfterFailure);
    } else {
      auto args = make<FakeProcessFailedArgs>(c.kind);
      handler->Invoke(nullptr, args.get());
    }
    ASSERT_TRUE(pump_until([&] { return settled(); }));
    EXPECT_EQ(page_.reloads, c.reloads);
    EXPECT_EQ(page_.environments, c.environments);
    EXPECT_EQ(page_.parent, app_->main_hwnd());
    const std::size_t navigations = c.environments == 2 ? 2 : 1;
    EXPECT_EQ(page_.navigations.size(), navigations);
    EXPECT_EQ(page_.navigations.back(), kPage);
    EXPECT_EQ(log.messages("vlm_print_server::shell"), c.lines);
    // The page that is back answers calls, and has the old page's subscriptions no more.
    EXPECT_EQ(call(R"({"id":2,"cmd":"echo","args":{}})"), R"({"kind":"answer","id":2,"value":{}})");
    const std::size_t posted = page_.posted.size();
    HMENU logs = GetSubMenu(GetMenu(app_->main_hwnd()), 1);
    SendMessageW(app_->main_hwnd(), WM_COMMAND, GetMenuItemID(logs, 0), 0);
    EXPECT_EQ(page_.posted.size(), posted + (c.reloads + c.environments == 1 ? 1 : 0));
    app_.reset();
    page_ = Page{};
  }
}

// ---- Patience with a busy page, limits on reloads and re-creations, the page's documents -------

// The shell on the fake runtime with the test's clock and the test's delays: a delayed step waits
// in `delayed_` until the test runs it.
class WebViewRecovery : public WebViewShell {
 protected:
  struct Delayed {
    std::chrono::milliseconds delay;
    std::function<void()> task;
  };

  // With `real_timers` the window's own timers run the delayed steps.
  void start_recovering(ShellApp::Options options = {}, bool real_timers = false) {
    options.environment = environment();
    options.fatal_message_box = false;
    options.clock = [this] { return clock_; };
    if (!real_timers) {
      options.after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
        delayed_.push_back({delay, std::move(task)});
        return true;
      };
    }
    app_.emplace(config::build_app_context(config::EMBEDDED_ASSETS),
                 std::vector<std::unique_ptr<shell::Plugin>>{}, setup_app, test_commands,
                 std::move(options));
    const auto started = app_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(pump_until([&] { return GetMenu(app_->main_hwnd()) != nullptr && settled(); }));
  }
  void next_case() {
    app_.reset();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    page_ = Page{};
    later_replies.clear();
    delayed_.clear();
    ran_ = 0;
  }
  std::vector<std::chrono::milliseconds> delays() const {
    std::vector<std::chrono::milliseconds> out;
    for (const Delayed& step : delayed_) out.push_back(step.delay);
    return out;
  }
  // Runs the next delayed step, in the order they were asked for.
  void run_delayed() {
    ASSERT_LT(ran_, delayed_.size());
    delayed_[ran_++].task();
  }
  // Runs what the main thread has been handed so far.
  void drain() {
    bool done = false;
    ASSERT_TRUE(app_->post([&] { done = true; }));
    ASSERT_TRUE(pump_until([&] { return done; }));
  }
  void raise_failure(COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                     COREWEBVIEW2_PROCESS_FAILED_REASON reason) {
    const auto handler = page_.on_process_failed;
    ASSERT_TRUE(handler);
    handler->Invoke(nullptr, make<FakeProcessFailedArgs>(kind, reason).get());
  }
  // Whether the window menu's "View Logs" reaches the page's listener of it.
  bool view_logs_reach_the_page() {
    const std::size_t before = page_.posted.size();
    HMENU logs = GetSubMenu(GetMenu(app_->main_hwnd()), 1);
    SendMessageW(app_->main_hwnd(), WM_COMMAND, GetMenuItemID(logs, 0), 0);
    return page_.posted.size() == before + 1 &&
           page_.posted.back() ==
               R"({"kind":"event","handler":4,"event":{"event":"view-logs","id":4,"payload":null}})";
  }
  bool posted(const std::string& json) const {
    return std::find(page_.posted.begin(), page_.posted.end(), json) != page_.posted.end();
  }
  void send(const std::string& json) {
    auto args = make<FakeMessageArgs>(json, kPage);
    page_.on_message->Invoke(nullptr, args.get());
  }

  std::chrono::steady_clock::time_point clock_{};
  std::vector<Delayed> delayed_;
  std::size_t ran_ = 0;
};

constexpr const char* kBrowserEnded =
    "✗ Application: The web view's browser process ended; the web view is made again";
constexpr const char* kMadeAgain = "✓ Application: The web view was made again";

// The runtime reports a page that does not respond every few seconds until it does again: the page
// is loaded again only once it has been reported three times over ten seconds, with one line for
// that spell; a page busy for a moment keeps what the user was doing in it.
TEST_F(WebViewRecovery, ABusyPageIsLoadedAgainOnlyOnceItHasNotRespondedForAWhile) {
  constexpr int kNewDocument = -1;
  struct Case {
    const char* name;
    std::vector<int> reports;  // seconds after the first (kNewDocument: a new document loads)
    int reloads;
  };
  const Case cases[] = {
      {"reported once", {0}, 0},
      {"reported twice", {0, 5}, 0},
      {"three reports over ten seconds", {0, 5, 10}, 1},
      {"three reports within two seconds", {0, 1, 2}, 0},
      {"two short spells with a pause between", {0, 5, 30, 35}, 0},
      {"a new document between the reports", {0, 5, kNewDocument, 10, 15}, 0},
      {"a page that goes on not responding", {0, 5, 10, 15, 20, 25}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_recovering());
    vlm_test::LogCapture log;
    const auto first = clock_;
    for (const int at : c.reports) {
      if (at == kNewDocument) {
        raise_navigation(page_, kPage);
      } else {
        clock_ = first + std::chrono::seconds(at);
        raise_failure(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE,
                      COREWEBVIEW2_PROCESS_FAILED_REASON_UNRESPONSIVE);
      }
      ASSERT_TRUE(pump_until([&] { return runtime_.idle(); }));
    }
    EXPECT_EQ(page_.reloads, c.reloads);
    EXPECT_EQ(log.messages("vlm_print_server::shell"),
              std::vector<std::string>(
                  c.reloads,
                  "✗ Application: The page's process does not respond; the page is loaded again"));
    next_case();
  }
}

// A page whose process ends is loaded again at most three times within a minute, whatever the
// reason; then one line says it is left as it is, and after a quiet minute it is loaded again.
TEST_F(WebViewRecovery, ReloadsAfterThePagesProcessEndedAreLimited) {
  const std::string again = "✗ Application: The page's process ended; the page is loaded again";
  const auto left = [](const char* reason) {
    return fmt::format(
        "✗ Application: The page's process ended again ({}) after 3 reloads within 60 s; the page "
        "is left as it is",
        reason);
  };
  struct Case {
    const char* name;
    COREWEBVIEW2_PROCESS_FAILED_REASON reason;
    std::vector<int> exits;  // seconds after the first
    int reloads;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"it cannot be started at all",
       COREWEBVIEW2_PROCESS_FAILED_REASON_LAUNCH_FAILED,
       {0, 0, 0, 0, 0, 0},
       3,
       {again, again, again, left("it could not be started")}},
      {"out of memory now and then",
       COREWEBVIEW2_PROCESS_FAILED_REASON_OUT_OF_MEMORY,
       {0, 30, 61, 100},
       4,
       {again, again, again, again}},
      {"crashing again and again, then a quiet minute",
       COREWEBVIEW2_PROCESS_FAILED_REASON_CRASHED,
       {0, 1, 2, 3, 4, 63},
       4,
       {again, again, again, left("it crashed"), again}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_recovering());
    vlm_test::LogCapture log;
    const auto first = clock_;
    for (const int at : c.exits) {
      clock_ = first + std::chrono::seconds(at);
      raise_failure(COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED, c.reason);
      ASSERT_TRUE(pump_until([&] { return runtime_.idle(); }));
    }
    EXPECT_EQ(page_.reloads, c.reloads);
    EXPECT_EQ(log.messages("vlm_print_server::shell"), c.lines);
    next_case();
  }
}

// After the browser process ended, the web view is made again once that process has let go of
// the data folder, where the runtime tells when (BrowserProcessExited, before or after
// ProcessFailed); where it does not tell, a try that finds the folder held is repeated after a
// growing delay. The log says the same either way.
TEST_F(WebViewRecovery, AWebViewIsMadeAgainOnceTheOldBrowserProcessHasLetGoOfItsFolder) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool tells;  // the runtime's environment tells when its browser process has exited
    ExitTold told;
    Page::BusyAt busy_at;
    // Delayed steps that the test runs, the folder held (when told Never) until the last one.
    int steps;
    std::vector<std::chrono::milliseconds> delays;  // what the shell asked to wait
  };
  const Case cases[] = {
      {"told after the failure", true, ExitTold::AfterFailure, Page::BusyAt::Environment, 0, {10s}},
      {"told before the failure", true, ExitTold::BeforeFailure, Page::BusyAt::Environment, 0, {}},
      {"never told: the browser process lives on for another program",
       true,
       ExitTold::Never,
       Page::BusyAt::Environment,
       1,
       {10s}},
      {"an older runtime, the environment refused twice",
       false,
       ExitTold::Never,
       Page::BusyAt::Environment,
       2,
       {1s, 2s}},
      {"an older runtime, the controller refused twice",
       false,
       ExitTold::Never,
       Page::BusyAt::Controller,
       2,
       {1s, 2s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page_.tells_browser_exit = c.tells;
    page_.busy_at = c.busy_at;
    ASSERT_NO_FATAL_FAILURE(start_recovering());
    vlm_test::LogCapture log;
    runtime_.held = c.told == ExitTold::AfterFailure;
    end_browser_process(page_, c.told);
    // Never told and told by no runtime: the folder is free for another program's browser
    // process, held for ours until the test lets it go.
    if (c.told == ExitTold::Never) page_.folder_in_use = !c.tells;
    if (c.told == ExitTold::AfterFailure) {
      ASSERT_TRUE(pump_until([&] { return !app_->web_view().ready(); }));
      EXPECT_EQ(page_.environment_attempts, 1) << "made while the old process holds the folder";
      runtime_.release();
    }
    for (int step = 0; step < c.steps; ++step) {
      ASSERT_TRUE(pump_until([&] { return delayed_.size() > static_cast<std::size_t>(step); }));
      if (step == c.steps - 1) page_.folder_in_use = false;
      run_delayed();
    }
    // The start page loaded by the web view made again.
    ASSERT_TRUE(pump_until([&] { return page_.navigations.size() == 2 && settled(); }));
    EXPECT_EQ(delays(), c.delays);
    EXPECT_EQ(log.messages("vlm_print_server::shell"),
              (std::vector<std::string>{kBrowserEnded, kMadeAgain}));
    EXPECT_EQ(call(R"({"id":1,"cmd":"echo","args":{}})"), R"({"kind":"answer","id":1,"value":{}})");
    // A step that was waited for and is no longer needed does nothing.
    const int attempts = page_.environment_attempts;
    while (ran_ < delayed_.size()) run_delayed();
    drain();
    EXPECT_EQ(page_.environment_attempts, attempts);
    next_case();
  }
}

// A web view that cannot be made again is tried four times more, each after twice the delay
// before, and then the log says why; a state that no try mends (HRESULT_FROM_WIN32(
// ERROR_INVALID_STATE), as the runtime's creation says) is logged at once.
TEST_F(WebViewRecovery, AWebViewThatCannotBeMadeAgainIsTriedAFewTimesThenLogged) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    HRESULT code;
    std::vector<std::chrono::milliseconds> delays;
  };
  const Case cases[] = {
      {"the runtime failing", E_FAIL, {1s, 2s, 4s, 8s}},
      {"options that the running browser process does not share",
       HRESULT_FROM_WIN32(ERROR_INVALID_STATE),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_recovering());
    vlm_test::LogCapture log;
    page_.creation_error = c.code;
    end_browser_process(page_, ExitTold::BeforeFailure);
    for (std::size_t step = 0; step < c.delays.size(); ++step) {
      ASSERT_TRUE(pump_until([&] { return delayed_.size() > step; }));
      run_delayed();
    }
    const std::string given_up =
        "✗ Application: The web view could not be made again: " +
        shell::win32::runtime_error_text("the Microsoft Edge WebView2 Runtime could not be started",
                                         c.code);
    ASSERT_TRUE(pump_until([&] {
      return log.messages("vlm_print_server::shell") ==
             std::vector<std::string>{kBrowserEnded, given_up};
    })) << ::testing::PrintToString(log.messages("vlm_print_server::shell"));
    drain();
    EXPECT_EQ(delays(), c.delays);
    EXPECT_EQ(page_.environment_attempts, static_cast<int>(2 + c.delays.size()));
    EXPECT_FALSE(app_->web_view().ready());
    next_case();
  }
}

// With nobody standing in for them, the tries wait on the window's own timers.
TEST_F(WebViewRecovery, TheTriesWaitOnTheWindowsOwnTimers) {
  using namespace std::chrono_literals;
  ShellApp::Options options;
  options.recovery.first_retry_delay = 1ms;
  options.recovery.remake_retries = 20;
  page_.tells_browser_exit = false;
  ASSERT_NO_FATAL_FAILURE(start_recovering(std::move(options), true));
  end_browser_process(page_, ExitTold::Never);
  // The first try, at once, and one after a delay found the folder held.
  ASSERT_TRUE(pump_until([&] { return page_.environment_attempts >= 3; }));
  page_.folder_in_use = false;
  ASSERT_TRUE(pump_until([&] { return settled(); }));
  EXPECT_EQ(page_.environments, 2);
}

// The page's answers and subscriptions belong to its document until a new one starts
// (ContentLoading, which the runtime raises for an error page too, before the navigation
// completes): what the old document asks for while a navigation is under way is answered to it,
// and a navigation that is cancelled or fails before anything commits leaves it as it was.
TEST_F(WebViewRecovery, AnswersAndSubscriptionsBelongToTheDocumentThatMadeThem) {
  struct Case {
    const char* name;
    std::string url;
    Page::Outcome outcome;
    bool new_document;
  };
  const Case cases[] = {
      {"the page loaded again", kPage, Page::Outcome::Commits, true},
      {"another page of the application", "http://app.localhost/other.html", Page::Outcome::Commits,
       true},
      {"an error page", kPage, Page::Outcome::ErrorPage, true},
      {"a navigation that fails before it commits", kPage, Page::Outcome::NoCommit, false},
      {"a navigation elsewhere, cancelled", "https://example.com/", Page::Outcome::Commits, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_recovering());
    EXPECT_EQ(
        call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"view-logs","handler":4}})"),
        R"({"kind":"answer","id":1,"value":4})");
    send(R"({"id":2,"cmd":"later"})");
    runtime_.held = true;  // what follows NavigationStarting waits
    page_.next_outcome = c.outcome;
    raise_navigation(page_, c.url);
    // Meanwhile the old document is still there: it gets its answers and events, and calls.
    ASSERT_EQ(later_replies.size(), 1u);
    later_replies[0](nlohmann::ordered_json("before"));
    drain();
    EXPECT_TRUE(posted(R"({"kind":"answer","id":2,"value":"before"})"));
    EXPECT_TRUE(view_logs_reach_the_page());
    send(R"({"id":3,"cmd":"later"})");
    runtime_.release();
    ASSERT_TRUE(pump_until([&] { return runtime_.idle(); }));

    EXPECT_EQ(view_logs_reach_the_page(), !c.new_document);
    ASSERT_EQ(later_replies.size(), 2u);
    later_replies[1](nlohmann::ordered_json("between"));
    drain();
    EXPECT_EQ(posted(R"({"kind":"answer","id":3,"value":"between"})"), !c.new_document);
    if (c.new_document) {
      // The new document counts its calls from 1 again; its own answers reach it.
      send(R"({"id":3,"cmd":"later"})");
      ASSERT_EQ(later_replies.size(), 3u);
      later_replies[2](nlohmann::ordered_json("new"));
      drain();
      EXPECT_TRUE(posted(R"({"kind":"answer","id":3,"value":"new"})"));
    }
    next_case();
  }
}

// Log lines for the page from another thread, in a burst, while the loop is busy: they take one
// place in the thread's message queue, so the answers to the page's calls still get through, and
// the page gets the lines in order.
TEST_F(WebViewShell, ABurstOfLogLinesLeavesRoomForTheAnswers) {
  const auto folder = std::filesystem::temp_directory_path() / "vlm-webview-shell-test-log";
  ASSERT_TRUE(logging::setup_logging(
                  {.log_dir = folder, .file_name = "burst.log", .standard_output = false})
                  .has_value());
  start();
  EXPECT_EQ(
      call(R"({"id":1,"cmd":"plugin:event|listen","args":{"event":"log://log","handler":3}})"),
      R"({"kind":"answer","id":1,"value":3})");
  const std::size_t before = page_.posted.size();
  constexpr int kLines = 20000;
  std::thread burst([] {
    for (int i = 0; i < kLines; ++i) VLM_INFO("vlm_print_server::test", "burst line {}", i);
  });
  burst.join();
  // The whole burst waits behind one wake-up in the thread's message queue (which holds 10,000
  // messages on Windows; Wine sets no such limit, so the queue is counted here).
  int wake_ups = 0;
  MSG message;
  while (PeekMessageW(&message, app_->main_hwnd(), shell::win32::SHELL_TASK_MESSAGE,
                      shell::win32::SHELL_TASK_MESSAGE, PM_REMOVE)) {
    ++wake_ups;
    DispatchMessageW(&message);
  }
  EXPECT_EQ(wake_ups, 1);
  auto args = make<FakeMessageArgs>(R"({"id":2,"cmd":"echo","args":{"after":"burst"}})", kPage);
  page_.on_message->Invoke(nullptr, args.get());
  const std::string answer = R"({"kind":"answer","id":2,"value":{"after":"burst"}})";
  EXPECT_TRUE(pump_until([&] {
    return std::find(page_.posted.begin() + before, page_.posted.end(), answer) !=
           page_.posted.end();
  }));
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  logging::set_standard_sinks({});
  std::filesystem::remove_all(folder);
  // The lines that reached the page came in order, the first of the burst first.
  std::vector<int> numbers;
  for (std::size_t i = before; i < page_.posted.size(); ++i) {
    const auto message = nlohmann::json::parse(page_.posted[i]);
    if (message["kind"] != "event") continue;
    const std::string line = message["event"]["payload"]["message"];
    const auto at = line.find("burst line ");
    if (at != std::string::npos) numbers.push_back(std::stoi(line.substr(at + 11)));
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 0);
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
}

// The runtime missing or failing at each step: the run ends with the failure, which names the
// runtime to install and is logged.
TEST_F(WebViewShell, AWebViewThatCannotStartEndsTheRunWithTheRuntimesName) {
  struct Case {
    const char* name;
    shell::win32::CreateEnvironment create;
    bool at_start;
  };
  Com<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> later;
  const Case cases[] = {
      {"creation refused",
       [](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
          ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) {
         return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
       },
       true},
      {"creation failing later",
       [&later](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
         later = Com(handler);
         return S_OK;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vlm_test::LogCapture log;
    app_.emplace(config::build_app_context(config::EMBEDDED_ASSETS),
                 std::vector<std::unique_ptr<shell::Plugin>>{}, setup_app, test_commands,
                 ShellApp::Options{.environment = c.create, .fatal_message_box = false});
    const auto started = app_->start();
    std::expected<int, std::string> ended = 0;
    if (c.at_start) {
      ASSERT_FALSE(started.has_value());
      ended = std::unexpected(started.error());
    } else {
      ASSERT_TRUE(started.has_value());
      ASSERT_TRUE(later);
      later->Invoke(E_FAIL, nullptr);
      ended = app_->loop();
    }
    ASSERT_FALSE(ended.has_value());
    EXPECT_THAT(ended.error(), HasSubstr("WebView2 Runtime"));
    EXPECT_THAT(log.messages("vlm_print_server::shell"),
                ::testing::Contains("✗ Application: " + ended.error()));
    app_.reset();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
}

// ---- The window on the desktop: without a tray icon, minimised, its dialogs, its start ----------

// The dialogs (class "#32770") of this process that `owner` owns and that are on the screen.
std::vector<HWND> owned_dialogs(HWND owner) {
  std::vector<HWND> dialogs;
  HWND found = nullptr;
  while ((found = FindWindowExW(nullptr, found, L"#32770", nullptr)) != nullptr) {
    DWORD process = 0;
    GetWindowThreadProcessId(found, &process);
    if (process == GetCurrentProcessId() && GetWindow(found, GW_OWNER) == owner &&
        IsWindowVisible(found))
      dialogs.push_back(found);
  }
  return dialogs;
}

class WindowOnTheDesktop : public WebViewShell {
 protected:
  // The shell as start() makes it, with a taskbar that takes the tray icon or refuses it, once
  // its web view is made (the runtime makes it later, from the loop).
  void start_with_taskbar(bool takes_icon) {
    ShellApp::Options options{.environment = environment(), .fatal_message_box = false};
    if (!takes_icon) options.notify_icon = [](DWORD, NOTIFYICONDATAW*) { return FALSE; };
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(shell::dialog_plugin());
    app_.emplace(config::build_app_context(config::EMBEDDED_ASSETS), std::move(plugins), setup_app,
                 test_commands, std::move(options));
    const auto started = app_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(pump_until(
        [&] { return app_->web_view().ready() && GetMenu(app_->main_hwnd()) != nullptr; }));
  }
  void choose_window_menu_item(int position) {
    HMENU first = GetSubMenu(GetMenu(app_->main_hwnd()), 0);
    SendMessageW(app_->main_hwnd(), WM_COMMAND, GetMenuItemID(first, position), 0);
  }
};

// Hide takes the window away only where the tray icon can bring it back; minimised or hidden, the
// page is not drawn, and the tray's "Open" brings both back.
TEST_F(WindowOnTheDesktop, HideMinimisesWithoutATrayIconAndThePageIsDrawnOnlyWhileShown) {
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "with a tray icon" : "the taskbar refuses the icon");
    start_with_taskbar(tray);
    HWND window = app_->main_hwnd();
    ASSERT_EQ(app_->tray_icon_shown(), tray);
    EXPECT_TRUE(page_.visible);

    choose_window_menu_item(2);  // "&Hide"
    EXPECT_EQ(IsWindowVisible(window) != FALSE, !tray);
    EXPECT_EQ(IsIconic(window) != FALSE, !tray);
    EXPECT_FALSE(page_.visible);
    SendMessageW(app_->tray_hwnd(), WM_COMMAND, 1, 0);  // "Open"
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_FALSE(IsIconic(window));
    EXPECT_TRUE(page_.visible);

    // Minimised from its title bar (or the taskbar), and restored.
    ShowWindow(window, SW_MINIMIZE);
    EXPECT_FALSE(page_.visible);
    ShowWindow(window, SW_RESTORE);
    EXPECT_TRUE(page_.visible);
    app_.reset();
    page_ = Page{};
  }
}

// A name typed without an extension gets the first filter's.
TEST_F(WindowOnTheDesktop, TheSaveDialogGivesANameWithoutExtensionTheFirstFiltersExtension) {
  start_with_taskbar(true);
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  const std::wstring folder =
      std::wstring(temp) + L"vlm-save-dialog-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  const std::string default_path = from_wide(folder.c_str()) + "\\exported";
  std::vector<std::wstring> seen;
  std::thread closer = answer_dialog(app_->main_hwnd(), IDOK, seen);
  const std::string answer =
      call(R"({"id":1,"cmd":"plugin:dialog|save","args":{"options":{"defaultPath":)" +
           nlohmann::json(default_path).dump() +
           R"(,"filters":[{"name":"Log Files","extensions":["log","txt"]}]}}})");
  closer.join();
  RemoveDirectoryW(folder.c_str());
  const nlohmann::json message = nlohmann::json::parse(answer, nullptr, false);
  ASSERT_TRUE(message.is_object() && message.contains("value")) << answer;
  ASSERT_TRUE(message["value"].is_string()) << answer;
  EXPECT_THAT(message["value"].get<std::string>(), ::testing::EndsWith("\\exported.log"));
}

// Both menus' About open one box, owned by the window; once it is closed, About opens it again.
TEST_F(WindowOnTheDesktop, TheAboutBoxIsOwnedByTheWindowAndOpenOnceAtATime) {
  start_with_taskbar(true);
  HWND window = app_->main_hwnd();
  const auto about_boxes = [&] {
    std::vector<HWND> boxes;
    for (HWND dialog : owned_dialogs(window)) {
      wchar_t title[128] = {};
      GetWindowTextW(dialog, title, 128);
      if (std::wstring(title) == L"About Vellomar - Print Server") boxes.push_back(dialog);
    }
    return boxes;
  };
  choose_window_menu_item(0);  // "&About"
  ASSERT_TRUE(pump_until([&] { return about_boxes().size() == 1; }));
  const HWND box = about_boxes().front();
  choose_window_menu_item(0);
  SendMessageW(app_->tray_hwnd(), WM_COMMAND, 2, 0);  // the tray's "About"
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_THAT(about_boxes(), ::testing::ElementsAre(box));

  PostMessageW(box, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(pump_until([&] { return about_boxes().empty(); }));
  // The box's thread lets go of it just after its window has gone.
  ASSERT_TRUE(pump_until([&] {
    SendMessageW(app_->tray_hwnd(), WM_COMMAND, 2, 0);
    return pump_until([&] { return !about_boxes().empty(); }, std::chrono::milliseconds(300));
  }));
  EXPECT_EQ(about_boxes().size(), 1u);
  PostMessageW(about_boxes().front(), WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(pump_until([&] { return about_boxes().empty(); }));
}

// The tray's About while the window is away: the box is on the screen, owned by no window, and
// the window, brought back meanwhile, can be used (a box disables its owner).
TEST_F(WindowOnTheDesktop, TheTraysAboutWhileTheWindowIsAwayLeavesTheWindowUsable) {
  start_with_taskbar(true);
  HWND window = app_->main_hwnd();
  const auto about_box = [] {
    HWND box = FindWindowExW(nullptr, nullptr, L"#32770", L"About Vellomar - Print Server");
    return box && IsWindowVisible(box) ? box : nullptr;
  };
  choose_window_menu_item(2);  // "&Hide"
  ASSERT_FALSE(IsWindowVisible(window));
  ASSERT_TRUE(pump_until([&] {
    SendMessageW(app_->tray_hwnd(), WM_COMMAND, 2, 0);  // the tray's "About"
    return pump_until([&] { return about_box() != nullptr; }, std::chrono::milliseconds(300));
  }));
  EXPECT_EQ(GetWindow(about_box(), GW_OWNER), nullptr);
  SendMessageW(app_->tray_hwnd(), WM_COMMAND, 1, 0);  // "Open"
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_TRUE(IsWindowEnabled(window));
  PostMessageW(about_box(), WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(pump_until([&] { return about_box() == nullptr; }));
}

// ---- The tray menu's foreground, and the dialogs of a window that is away -------------------

// What the tray menu found while it was up (the test then dismissed it without a choice).
struct TrayMenuSeen {
  int menus = 0;
  HWND foreground = nullptr;
  std::size_t focus_moves = 0;
  const Page* page = nullptr;
  WNDPROC original = nullptr;
};
TrayMenuSeen* tray_menu_seen = nullptr;

LRESULT CALLBACK dismiss_tray_menu(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITMENUPOPUP) ++tray_menu_seen->menus;
  if (message == WM_ENTERIDLE && wparam == MSGF_MENU) {
    tray_menu_seen->foreground = GetForegroundWindow();
    tray_menu_seen->focus_moves = tray_menu_seen->page->focus_moves.size();
    PostMessageW(hwnd, WM_CANCELMODE, 0, 0);
  }
  return CallWindowProcW(tray_menu_seen->original, hwnd, message, wparam, lparam);
}

// A left click on the tray icon shows and focuses the window and opens the tray menu, which takes
// the foreground to the tray's hidden window; dismissed, the window the click showed has it
// again, with the keyboard in the page. A right click only opens the menu.
TEST_F(WindowOnTheDesktop, TheTrayMenuDismissedGivesTheWindowThatTheClickShowedTheForeground) {
  struct Case {
    const char* name;
    UINT release;
    bool hidden;  // hidden from its menu before the click; else shown, behind another window
    bool brought_back;
  };
  const Case cases[] = {
      {"left click, the window hidden", WM_LBUTTONUP, true, true},
      {"left click, the window behind another", WM_LBUTTONUP, false, true},
      {"right click, the window hidden", WM_RBUTTONUP, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_with_taskbar(true);
    HWND window = app_->main_hwnd();
    HWND tray = app_->tray_hwnd();
    HWND other = nullptr;
    if (c.hidden) {
      choose_window_menu_item(2);  // "&Hide"
      ASSERT_FALSE(IsWindowVisible(window));
    } else {
      other = CreateWindowExW(0, L"STATIC", L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200,
                              100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
      SetForegroundWindow(other);
      ASSERT_EQ(GetForegroundWindow(), other);
    }
    TrayMenuSeen seen{.page = &page_};
    tray_menu_seen = &seen;
    seen.original = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(tray, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(dismiss_tray_menu)));
    SendMessageW(tray, shell::win32::TRAY_CALLBACK_MESSAGE, shell::win32::TRAY_ICON_ID, c.release);
    SetWindowLongPtrW(tray, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(seen.original));
    tray_menu_seen = nullptr;

    EXPECT_EQ(seen.menus, 1);
    EXPECT_EQ(seen.foreground, tray);  // the menu's, while it was up
    EXPECT_EQ(IsWindowVisible(window) != FALSE, c.brought_back);
    EXPECT_EQ(GetForegroundWindow() == window, c.brought_back);
    EXPECT_EQ(GetFocus() == window, c.brought_back);
    // The page has the keyboard again once the menu has closed.
    EXPECT_EQ(page_.focus_moves.size() > seen.focus_moves, c.brought_back);
    if (other) DestroyWindow(other);
    app_.reset();
    page_ = Page{};
  }
}

// Finds, from another thread, the first dialog of this process (whatever its owner), waits for it
// to be on the screen, and closes it with `command`; what it found goes to `owner` and `shown`.
std::thread answer_any_dialog(UINT command, HWND& owner, bool& shown) {
  return std::thread([command, &owner, &shown] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HWND dialog = nullptr;
    while (!dialog && std::chrono::steady_clock::now() < deadline) {
      HWND found = nullptr;
      while ((found = FindWindowExW(nullptr, found, L"#32770", nullptr)) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(found, &process);
        if (process == GetCurrentProcessId()) break;
      }
      dialog = found;
      if (!dialog) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!dialog) return;
    // A dialog is made first and shown as its loop starts; out of sight it would stay unshown.
    while (!IsWindowVisible(dialog) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    owner = GetWindow(dialog, GW_OWNER);
    shown = IsWindowVisible(dialog) != FALSE;
    PostMessageW(dialog, WM_COMMAND, command, 0);
  });
}

// A message box or save dialog that the page opens while the window is hidden or minimised (an
// export from the tray, say) is owned by no window, so it is on the screen; while the window is
// shown, the window owns it.
TEST_F(WindowOnTheDesktop, ADialogOfAWindowThatIsAwayHasNoOwner) {
  enum class Away { No, Hidden, Minimised };
  const std::string message =
      R"({"id":1,"cmd":"plugin:dialog|message","args":{"message":"Logs exported"}})";
  const std::string save = R"({"id":1,"cmd":"plugin:dialog|save","args":{"options":{)"
                           R"("defaultPath":"vlm-print-server-logs.log",)"
                           R"("filters":[{"name":"Log Files","extensions":["log","txt"]}]}}})";
  struct Case {
    const char* name;
    Away away;
    const std::string& call;
    UINT close;
  };
  const Case cases[] = {
      {"a message box, the window shown", Away::No, message, IDOK},
      {"a message box, the window hidden", Away::Hidden, message, IDOK},
      {"a message box, the window minimised", Away::Minimised, message, IDOK},
      {"the save dialog, the window shown", Away::No, save, IDCANCEL},
      {"the save dialog, the window hidden", Away::Hidden, save, IDCANCEL},
      {"the save dialog, the window minimised", Away::Minimised, save, IDCANCEL},
  };
  start_with_taskbar(true);
  HWND window = app_->main_hwnd();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.away == Away::Hidden) choose_window_menu_item(2);  // "&Hide"
    if (c.away == Away::Minimised) ShowWindow(window, SW_MINIMIZE);
    ASSERT_EQ(IsWindowVisible(window) && !IsIconic(window), c.away == Away::No);
    HWND owner = nullptr;
    bool shown = false;
    std::thread closer = answer_any_dialog(c.close, owner, shown);
    EXPECT_THAT(call(c.call), HasSubstr(R"("value":null)"));
    closer.join();
    EXPECT_EQ(owner, c.away == Away::No ? window : nullptr);
    EXPECT_TRUE(shown);
    SendMessageW(app_->tray_hwnd(), WM_COMMAND, 1, 0);  // "Open"
    EXPECT_TRUE(IsWindowEnabled(window));
  }
}

// A dialog's loop goes on running the window's tasks: the save dialog of an export asked for while
// a message box is open (the tray's "Export Logs..." makes the page ask for it) opens once the box
// has closed, and each call is answered when its dialog closes.
TEST_F(WindowOnTheDesktop, TheNextDialogWaitsForTheOpenOne) {
  start_with_taskbar(true);
  HWND window = app_->main_hwnd();
  const auto send = [&](const std::string& json) {
    auto args = make<FakeMessageArgs>(json, kPage);
    page_.on_message->Invoke(nullptr, args.get());
  };
  std::atomic<bool> asked{false};
  send(R"({"id":1,"cmd":"plugin:dialog|message","args":{"message":"Logs exported"}})");
  // Runs inside the box's loop: the save dialog's call, and a task after the one that it posts.
  runtime_.later([&] {
    send(R"({"id":2,"cmd":"plugin:dialog|save","args":{"options":{)"
         R"("defaultPath":"vlm-print-server-logs.log"}}})");
    app_->post([&] { asked = true; });
  });
  std::vector<std::wstring> open_then;  // the dialogs open once the save dialog was asked for
  bool window_disabled_under_second = false;
  std::thread closer([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const auto dialogs = [] {
      std::vector<std::pair<HWND, std::wstring>> found;
      HWND dialog = nullptr;
      while ((dialog = FindWindowExW(nullptr, dialog, L"#32770", nullptr)) != nullptr) {
        DWORD process = 0;
        GetWindowThreadProcessId(dialog, &process);
        if (process != GetCurrentProcessId()) continue;
        wchar_t title[256] = {};
        GetWindowTextW(dialog, title, 256);
        found.emplace_back(dialog, title);
      }
      return found;
    };
    while (!asked && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const auto& [dialog, title] : dialogs()) open_then.push_back(title);
    // The box first, then whatever opens after it.
    for (const auto& [dialog, title] : dialogs()) {
      if (title == L"Vellomar - Print Server") PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    }
    for (;;) {
      const auto left = dialogs();
      const auto second = std::find_if(left.begin(), left.end(), [](const auto& d) {
        return d.second != L"Vellomar - Print Server" && IsWindowVisible(d.first);
      });
      if (second != left.end()) {
        window_disabled_under_second = !IsWindowEnabled(window);
        PostMessageW(second->first, WM_COMMAND, IDCANCEL, 0);
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Where the answer to the call is among the messages to the page, if it is there.
  const auto answered = [&](int id) -> std::optional<std::size_t> {
    const std::string answer =
        R"({"kind":"answer","id":)" + std::to_string(id) + R"(,"value":null})";
    const auto at = std::find(page_.posted.begin(), page_.posted.end(), answer);
    if (at == page_.posted.end()) return std::nullopt;
    return static_cast<std::size_t>(at - page_.posted.begin());
  };
  EXPECT_TRUE(pump_until([&] { return answered(1) && answered(2); }, std::chrono::seconds(30)));
  closer.join();
  EXPECT_THAT(open_then, ::testing::ElementsAre(L"Vellomar - Print Server"));
  EXPECT_LT(answered(1), answered(2));
  EXPECT_TRUE(window_disabled_under_second);
  EXPECT_TRUE(IsWindowEnabled(window));
}

// The About box counts as a dialog too (it disables the window while it is open, from a thread of
// its own): a message box that the page asks for while it is open waits for it, and an About
// asked for while a message box is open waits for the box. While the second is up the window is
// disabled still.
TEST_F(WindowOnTheDesktop, TheAboutBoxAndThePagesDialogsWaitForEachOther) {
  const std::wstring about = L"About Vellomar - Print Server";
  const std::wstring box = L"Vellomar - Print Server";
  // This process's dialogs (made, or also shown): each window and its title.
  const auto dialogs = [](bool shown) {
    std::vector<std::pair<HWND, std::wstring>> found;
    HWND dialog = nullptr;
    while ((dialog = FindWindowExW(nullptr, dialog, L"#32770", nullptr)) != nullptr) {
      DWORD process = 0;
      GetWindowThreadProcessId(dialog, &process);
      if (process != GetCurrentProcessId() || (shown && !IsWindowVisible(dialog))) continue;
      wchar_t title[256] = {};
      GetWindowTextW(dialog, title, 256);
      found.emplace_back(dialog, title);
    }
    return found;
  };
  const auto titled = [&](const std::wstring& title, bool shown) -> HWND {
    for (const auto& [dialog, text] : dialogs(shown)) {
      if (text == title) return dialog;
    }
    return nullptr;
  };
  for (const bool about_first : {true, false}) {
    SCOPED_TRACE(about_first ? "the About box first" : "the message box first");
    start_with_taskbar(true);
    HWND window = app_->main_hwnd();
    std::atomic<bool> asked{false};
    const auto ask_for_box = [&] {
      auto args = make<FakeMessageArgs>(
          R"({"id":1,"cmd":"plugin:dialog|message","args":{"message":"Logs exported"}})", kPage);
      page_.on_message->Invoke(nullptr, args.get());
    };
    if (about_first) {
      choose_window_menu_item(0);  // "&About"
      ASSERT_TRUE(pump_until([&] { return titled(about, true) != nullptr; }));
      ask_for_box();
      app_->post([&] { asked = true; });  // after the task that opens the box
    } else {
      ask_for_box();
      runtime_.later([&] {  // inside the box's loop
        choose_window_menu_item(0);
        app_->post([&] { asked = true; });
      });
    }
    const std::wstring first = about_first ? about : box;
    const std::wstring second = about_first ? box : about;
    std::vector<std::wstring> open_then;
    bool disabled_under_second = false;
    // The window's thread goes on running its loop meanwhile: the About box's thread needs it.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      struct Done {
        std::atomic<bool>& closed;
        ~Done() { closed = true; }
      } done{closed};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!asked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // A dialog's loop shows it only once it has nothing else to do: made counts as open.
      for (const auto& [dialog, title] : dialogs(false)) open_then.push_back(title);
      if (HWND open = titled(first, false)) PostMessageW(open, WM_COMMAND, IDOK, 0);
      while (std::chrono::steady_clock::now() < deadline) {
        if (HWND next = titled(second, true); next && !titled(first, false)) {
          disabled_under_second = !IsWindowEnabled(window);
          PostMessageW(next, WM_COMMAND, IDOK, 0);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const std::string answer = R"({"kind":"answer","id":1,"value":null})";
    EXPECT_TRUE(pump_until(
        [&] {
          return closed &&
                 std::find(page_.posted.begin(), page_.posted.end(), answer) !=
                     page_.posted.end() &&
                 dialogs(false).empty();
        },
        std::chrono::seconds(30)));
    closer.join();
    if (about_first) {
      EXPECT_EQ(open_then, std::vector<std::wstring>{about});
    }
    EXPECT_TRUE(disabled_under_second);
    // The About box's thread ends just after its window has gone.
    ASSERT_TRUE(pump_until([&] { return IsWindowEnabled(window) != FALSE; }));
    app_.reset();
    page_ = Page{};
  }
}

// Why the web view cannot start is told apart: only a missing runtime asks for it to be installed,
// a data folder that cannot be written is named, and a missing loader is found before any window
// is made. Each ends the run with its text, logged.
TEST_F(WindowOnTheDesktop, TheStartsFailuresAreToldApartAndOnlyAMissingRuntimeAsksToInstallIt) {
  const auto refusing = [](HRESULT code) -> shell::win32::CreateEnvironment {
    return [code](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*) { return code; };
  };
  Com<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> later;
  const auto completing_later =
      [&later](PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
               ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
        later = Com(handler);
        return S_OK;
      };
  const std::string folder = "C:\\vlm-test\\webview";
  struct Case {
    const char* name;
    std::expected<shell::win32::CreateEnvironment, std::string> environment;
    HRESULT later_code;  // S_OK: the creation fails at once
    std::vector<std::string> parts;
    bool asks_to_install;
  };
  const Case cases[] = {
      {"no loader beside the test program",
       shell::win32::load_webview2_loader(),
       S_OK,
       {"WebView2Loader.dll in ", " cannot be loaded (0x8007007E)", "install the program again"},
       false},
      {"the runtime missing",
       refusing(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)),
       S_OK,
       {"the runtime was not found (0x80070002)"},
       true},
      {"the data folder denied",
       refusing(E_ACCESSDENIED),
       S_OK,
       {"its data folder " + folder + " cannot be written (0x80070005)"},
       false},
      {"the data folder denied later",
       completing_later,
       E_ACCESSDENIED,
       {"its data folder " + folder + " cannot be written (0x80070005)"},
       false},
      {"the runtime failing later",
       completing_later,
       E_FAIL,
       {"the Microsoft Edge WebView2 Runtime could not be started (0x80004005)"},
       false},
  };
  ASSERT_FALSE(cases[0].environment.has_value()) << "the test program's folder has the loader";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vlm_test::LogCapture log;
    later = {};
    app_.emplace(config::build_app_context(config::EMBEDDED_ASSETS),
                 std::vector<std::unique_ptr<shell::Plugin>>{}, setup_app, test_commands,
                 ShellApp::Options{.environment = c.environment,
                                   .user_data_folder = to_wide(folder),
                                   .fatal_message_box = false});
    const auto started = app_->start();
    std::expected<int, std::string> ended = 0;
    if (c.later_code == S_OK) {
      ASSERT_FALSE(started.has_value());
      ended = std::unexpected(started.error());
    } else {
      ASSERT_TRUE(started.has_value());
      ASSERT_TRUE(pump_until([&] { return static_cast<bool>(later); }));
      later->Invoke(c.later_code, nullptr);
      ended = app_->loop();
    }
    ASSERT_FALSE(ended.has_value());
    EXPECT_THAT(ended.error(),
                ::testing::StartsWith("the window's web view could not be started: "));
    for (const std::string& part : c.parts) EXPECT_THAT(ended.error(), HasSubstr(part));
    EXPECT_EQ(ended.error().find("WebView2 Runtime is needed; install it") != std::string::npos,
              c.asks_to_install)
        << ended.error();
    EXPECT_THAT(log.messages("vlm_print_server::shell"),
                ::testing::Contains("✗ Application: " + ended.error()));
    // Without the loader no window is made, so none shows before the failure's box.
    if (!c.environment) {
      EXPECT_EQ(app_->main_hwnd(), nullptr);
      EXPECT_EQ(FindWindowExW(nullptr, nullptr, shell::win32::MAIN_WINDOW_CLASS, nullptr), nullptr);
    }
    app_.reset();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
}

}  // namespace
