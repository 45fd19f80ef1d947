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

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_context.h"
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

// What the fake web view was told, and the handlers it was given.
struct Page {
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
  bool closed = false;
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

class FakeWebView final : public StubICoreWebView2 {
 public:
  explicit FakeWebView(Page& page) : page_(page) {}
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    page_.navigations.push_back(from_wide(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) page_.filters.push_back(from_wide(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                           EventRegistrationToken* token) override {
    page_.on_resource = Com(handler);
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                         EventRegistrationToken* token) override {
    page_.on_message = Com(handler);
    token->value = 2;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                         EventRegistrationToken* token) override {
    page_.on_navigation = Com(handler);
    token->value = 3;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                         EventRegistrationToken* token) override {
    page_.on_new_window = Com(handler);
    token->value = 4;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override {
    page_.on_resource = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override {
    page_.on_message = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override {
    page_.on_navigation = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override {
    page_.on_new_window = {};
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    page_.posted.push_back(from_wide(json));
    return S_OK;
  }

 private:
  Page& page_;
};

class FakeController final : public StubICoreWebView2Controller {
 public:
  explicit FakeController(Page& page) : page_(page), web_view_(make<FakeWebView>(page)) {}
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
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override {
    page_.closed = true;
    return S_OK;
  }

 private:
  Page& page_;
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

class FakeEnvironment final : public StubICoreWebView2Environment {
 public:
  explicit FakeEnvironment(Page& page) : page_(page) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    page_.parent = parent;
    return handler->Invoke(S_OK, make<FakeController>(page_).get());
  }
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** out) override {
    *out = new FakeResponse(content, status, from_wide(headers));
    return S_OK;
  }

 private:
  Page& page_;
};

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
  explicit FakeNavigationArgs(std::string uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = co_text(uri_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }
  bool cancelled = false;

 private:
  std::string uri_;
};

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

// Commands of the test: "echo" answers its arguments, "broken" fails with its text.
bool test_commands(shell::App&, std::string_view cmd, const nlohmann::json& args,
                   shell::Reply reply) {
  if (cmd == "echo") {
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
    app_.reset();
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    CoUninitialize();
  }

  // The shell with the program's set-up hook, on a fake environment that makes its controller
  // at once.
  void start() {
    std::vector<std::unique_ptr<shell::Plugin>> plugins;
    plugins.push_back(shell::notification_plugin());
    plugins.push_back(shell::dialog_plugin());
    app_.emplace(config::build_app_context(config::EMBEDDED_ASSETS), std::move(plugins), setup_app,
                 test_commands,
                 ShellApp::Options{.environment = environment(), .fatal_message_box = false});
    const auto started = app_->start();
    ASSERT_TRUE(started.has_value()) << started.error();
    // The set-up hook runs from the loop.
    ASSERT_TRUE(pump_until([&] { return GetMenu(app_->main_hwnd()) != nullptr; }));
  }

  shell::win32::CreateEnvironment environment() {
    return [this](PCWSTR, PCWSTR folder, ICoreWebView2EnvironmentOptions*,
                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
      user_data_folder_ = from_wide(folder);
      return handler->Invoke(S_OK, make<FakeEnvironment>(page_).get());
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
  auto navigation = make<FakeNavigationArgs>(kPage);
  page_.on_navigation->Invoke(nullptr, navigation.get());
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
  EXPECT_EQ(text(bar, 0), L"Vellomar - Print Server");
  EXPECT_EQ(text(bar, 1), L"Logs");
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
