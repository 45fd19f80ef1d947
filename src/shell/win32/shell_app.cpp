#include "shell/win32/shell_app.h"

// After windows.h (through shell_app.h).
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "log/logging.h"
#include "shell/win32/dpi.h"

namespace vlm_print_server::shell::win32 {
namespace {

using platform::from_wide;
using platform::to_wide;

constexpr const char* kTarget = "vlm_print_server::shell";
constexpr int kFatalStatus = 101;
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;

std::string json_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Sends each page log record as "log://log" from the main thread. The records wait in one queue
// that a single posted task drains, so a burst of lines from other threads takes one place in the
// thread's message queue (which holds 10,000) and never crowds out the answers to the page.
class PageLogForwarder final : public logging::PageLogEmitter {
 public:
  // Lines past this many waiting are dropped, as a full message queue dropped them.
  static constexpr std::size_t kMaxWaiting = 10000;

  explicit PageLogForwarder(ShellApp* app) : app_(app), queue_(std::make_shared<Queue>()) {}
  void emit_log(logging::PageLogEvent event) noexcept override {
    try {
      std::string payload = logging::page_log_event_json(event);
      {
        std::lock_guard lock(queue_->mutex);
        if (queue_->lines.size() >= kMaxWaiting) return;
        queue_->lines.push_back(std::move(payload));
        if (queue_->wake_pending) return;
        queue_->wake_pending = true;
      }
      ShellApp* app = app_;
      if (!app->post([app, queue = queue_] { drain(*app, *queue); })) {
        std::lock_guard lock(queue_->mutex);
        queue_->wake_pending = false;  // the next line tries again
      }
    } catch (...) {
      // A record the page does not get is no failure of the caller.
    }
  }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::string> lines;
    bool wake_pending = false;
  };
  static void drain(ShellApp& app, Queue& queue) {
    std::deque<std::string> lines;
    {
      std::lock_guard lock(queue.mutex);
      lines.swap(queue.lines);
      queue.wake_pending = false;
    }
    for (const std::string& line : lines) app.emit_json(logging::PAGE_LOG_EVENT, line);
  }

  ShellApp* app_;
  std::shared_ptr<Queue> queue_;
};

// A top-level title of the menu bar with an access key (its first letter) when it has none, so
// that Alt and the letter open it.
std::string with_access_key(std::string text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '&') {
      if (text[i + 1] != '&') return text;
      ++i;
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && std::isalnum(c)) {
      text.insert(i, 1, '&');
      break;
    }
  }
  return text;
}

LRESULT CALLBACK main_window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* app = reinterpret_cast<ShellApp*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (app) return app->handle_window(hwnd, message, wparam, lparam);
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// The page's size (given at 96 dpi) at `dpi`.
SIZE client_size(const config::MainWindowSettings& settings, UINT dpi) {
  return {scale_for_dpi(static_cast<int>(settings.width), dpi),
          scale_for_dpi(static_cast<int>(settings.height), dpi)};
}

// The outer size of the window whose client area is the page's size at `dpi`.
SIZE outer_size(const config::MainWindowSettings& settings, DWORD style, bool menu, UINT dpi) {
  return window_size_for_client(client_size(settings, dpi), style, menu, dpi);
}

void set_size(HWND hwnd, SIZE size) {
  SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

std::optional<std::wstring> local_app_folder(std::string_view identifier, std::wstring_view leaf) {
  PWSTR base = nullptr;
  if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base))) {
    CoTaskMemFree(base);
    return std::nullopt;
  }
  std::filesystem::path folder(base);
  CoTaskMemFree(base);
  return (folder / to_wide(identifier) / std::wstring(leaf)).wstring();
}

// ---- The window ----------------------------------------------------------------------------

std::expected<void, std::string> MainWindow::show() {
  ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
  return {};
}

std::expected<void, std::string> MainWindow::set_focus() {
  app_.focus_asked();
  SetForegroundWindow(window_);
  SetFocus(window_);
  app_.web_view_focus();
  return {};
}

detail::ShellBase::ShellBase(config::AppContext c)
    : context(std::move(c)), tray_window(create_tray_window()) {}

detail::ShellBase::~ShellBase() {
  if (tray_window) DestroyWindow(tray_window);
}

ShellApp::ShellApp(config::AppContext context, std::vector<std::unique_ptr<Plugin>> plugins,
                   SetupHook setup, Dispatcher dispatcher, Options options)
    : ShellBase(std::move(context)),
      TrayApp(
          ShellBase::context, ShellBase::tray_window, track_popup_menu,
          [this](const AboutInfo& info) { show_about(info); }, options.notify_icon),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      dispatcher_(std::move(dispatcher)),
      options_(std::move(options)),
      web_view_(ShellBase::context.assets,
                WebViewHost::Events{
                    .started =
                        [this](std::expected<void, std::string> started) {
                          if (!started) fail(started.error());
                        },
                    .message = [this](std::string json,
                                      std::string source) { handle_page_message(json, source); },
                    .document_ended =
                        [this] {
                          ++document_;
                          listeners_.clear();
                        },
                    .menu_key = [this](wchar_t key) { post([this, key] { open_menu_bar(key); }); },
                    .post = [this](std::function<void()> task) { return post(std::move(task)); },
                    .after = [this](auto wait, auto task) { return after(wait, std::move(task)); },
                    .now = [this] { return now(); },
                }) {
  web_view_.set_recovery(options_.recovery);
}

std::chrono::steady_clock::time_point ShellApp::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

ShellApp::~ShellApp() {
  logging::set_page_log_emitter(nullptr);
  web_view_.close();
  if (tray_window) attach_tray_app(tray_window, nullptr);
  if (window_) {
    SetWindowLongPtrW(window_->hwnd(), GWLP_USERDATA, 0);
    DestroyWindow(window_->hwnd());
  }
  if (menu_bar_ && !window_) DestroyMenu(menu_bar_);
}

void ShellApp::web_view_focus() { web_view_.focus(); }

void ShellApp::exit(int code) {
  ending_ = true;
  // The end begins here: a web view still being made is given up rather than reported.
  web_view_.close();
  TrayApp::exit(code);
}

std::expected<void, std::string> ShellApp::create_window() {
  if (context().windows.empty()) return std::unexpected(std::string("no window configured"));
  const config::MainWindowSettings& settings = context().windows.front();
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  static const bool registered = [instance] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = main_window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(32512));
    window_class.lpszClassName = MAIN_WINDOW_CLASS;
    return RegisterClassExW(&window_class) != 0;
  }();
  if (!registered)
    return std::unexpected(
        fmt::format("the window class cannot be made (error {})", GetLastError()));

  DWORD style = kWindowStyle;
  if (!settings.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  const UINT dpi = system_dpi();
  const SIZE size = outer_size(settings, style, false, dpi);
  const std::wstring title = to_wide(settings.title);
  // No position of its own: the system places it.
  HWND hwnd = CreateWindowExW(0, MAIN_WINDOW_CLASS, title.c_str(), style, CW_USEDEFAULT,
                              CW_USEDEFAULT, size.cx, size.cy, nullptr, nullptr, instance, this);
  if (!hwnd)
    return std::unexpected(fmt::format("the window cannot be made (error {})", GetLastError()));
  // Placed on a monitor of another dpi, it is made at that one's.
  if (const UINT placed = window_dpi(hwnd); placed != dpi)
    set_size(hwnd, outer_size(settings, style, false, placed));
  window_ = std::make_unique<MainWindow>(settings.label, hwnd, *this);
  if (settings.visible) {
    ShowWindow(hwnd, SW_SHOWNORMAL);
    UpdateWindow(hwnd);
    if (settings.focus) SetForegroundWindow(hwnd);
  }
  return {};
}

std::expected<void, std::string> ShellApp::start() {
  auto started = start_parts();
  if (!started) fail(started.error());
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::expected<void, std::string> ShellApp::start_parts() {
  if (!tray_window)
    return std::unexpected(
        fmt::format("the tray window cannot be made (error {})", GetLastError()));
  attach_tray_app(tray_window, this);
  for (const auto& plugin : plugins_) {
    if (auto ready = plugin->setup(*this); !ready) return std::unexpected(ready.error());
  }
  // Without the web view's loader there is nothing to show: the failure comes before the window.
  if (!options_.environment) return std::unexpected(options_.environment.error());
  logging::set_page_log_emitter(std::make_shared<PageLogForwarder>(this));
  if (auto made = create_window(); !made) return std::unexpected(made.error());

  std::wstring data_folder = options_.user_data_folder;
  if (data_folder.empty()) {
    auto folder = local_app_folder(context().identity.identifier, L"webview");
    if (!folder) return std::unexpected(std::string("the LocalAppData folder cannot be found"));
    data_folder = std::move(*folder);
  }
  const std::string start_path = context().windows.front().url;
  web_view_.start(main_hwnd(), data_folder, *options_.environment, start_path);
  if (failure_) return std::unexpected(*failure_);

  post([this] {
    if (!setup_) return;
    if (auto done = setup_(*this); !done)
      fatal("failed to set up the application: " + done.error());
  });
  return {};
}

std::expected<int, std::string> ShellApp::loop() {
  MSG message;
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (failure_) return std::unexpected(*failure_);
  if (got < 0)
    return std::unexpected(fmt::format("the message loop failed (error {})", GetLastError()));
  return static_cast<int>(message.wParam);
}

void ShellApp::fail(std::string text) {
  if (failure_) return;
  failure_ = text;
  VLM_ERROR(kTarget, "✗ Application: {}", text);
  if (HWND hwnd = main_hwnd()) ShowWindow(hwnd, SW_HIDE);
  show_fatal(text);
  PostQuitMessage(kFatalStatus);
}

void ShellApp::show_fatal(const std::string& text) const {
  // Without a console nobody reads standard error: the text is shown as well.
  if (!options_.fatal_message_box || GetConsoleWindow() != nullptr) return;
  std::wstring wide = to_wide(text);
  // The shell's error texts run on after a prefix on standard error; in a box they begin it.
  if (!wide.empty() && wide[0] >= L'a' && wide[0] <= L'z')
    wide[0] = static_cast<wchar_t>(wide[0] - L'a' + L'A');
  const std::wstring title = to_wide(context().identity.product_name);
  MessageBoxW(nullptr, wide.c_str(), title.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

void ShellApp::fatal(const std::string& message) {
  VLM_ERROR(kTarget, "✗ Application: {}", message);
  show_fatal(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalStatus);
}

bool ShellApp::post(std::function<void()> task) {
  HWND target = main_hwnd();
  if (!target) return false;
  auto* held = new std::function<void()>(std::move(task));
  if (!PostMessageW(target, SHELL_TASK_MESSAGE, 0, reinterpret_cast<LPARAM>(held))) {
    delete held;
    return false;
  }
  return true;
}

bool ShellApp::after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (options_.after) return options_.after(delay, std::move(task));
  HWND target = main_hwnd();
  if (!target) return false;
  const UINT_PTR id = next_timer_++;
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(delay.count(), USER_TIMER_MINIMUM,
                                                             USER_TIMER_MAXIMUM);
  if (!SetTimer(target, id, static_cast<UINT>(ms), nullptr)) return false;
  timers_[id] = std::move(task);
  return true;
}

// ---- The window's messages -----------------------------------------------------------------

LRESULT ShellApp::handle_window(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case SHELL_TASK_MESSAGE: {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(lparam));
      // Once the run has failed nothing else starts (the failure's message box runs a loop too).
      if (failure_) return 0;
      try {
        (*task)();
      } catch (const std::exception& e) {
        VLM_ERROR(kTarget, "✗ Application: {}", e.what());
      }
      return 0;
    }
    case WM_TIMER: {
      const auto timer = timers_.find(static_cast<UINT_PTR>(wparam));
      if (timer == timers_.end()) break;
      KillTimer(hwnd, timer->first);
      const std::function<void()> task = std::move(timer->second);
      timers_.erase(timer);
      if (failure_) return 0;
      try {
        task();
      } catch (const std::exception& e) {
        VLM_ERROR(kTarget, "✗ Application: {}", e.what());
      }
      return 0;
    }
    case SHELL_ABOUT_CLOSED_MESSAGE:
      run_waiting_dialogs();
      return 0;
    case WM_SIZE: {
      // A minimised window's page is not drawn: the web view is made invisible, which also lets
      // the runtime save its work, and visible again once the window is restored.
      if (wparam == SIZE_MINIMIZED) {
        web_view_.set_visible(false);
        return 0;
      }
      RECT bounds{};
      GetClientRect(hwnd, &bounds);
      web_view_.resize(bounds);
      web_view_.set_visible(IsWindowVisible(hwnd) != FALSE);
      return 0;
    }
    case WM_SHOWWINDOW:
      web_view_.set_visible(wparam != FALSE && !IsIconic(hwnd));
      break;
    case WM_DPICHANGED: {
      // Moved to a monitor of another dpi: the rectangle Windows suggests keeps its size there.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_MOVE:
      web_view_.parent_moved();
      return 0;
    case WM_SETFOCUS:
      if (!menu_from_keys_) web_view_.focus();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == 0 && lparam == 0) {
        const UINT command = LOWORD(wparam);
        if (command >= FIRST_APP_MENU_COMMAND &&
            command - FIRST_APP_MENU_COMMAND < app_commands_.size()) {
          choose_app_item(*app_commands_[command - FIRST_APP_MENU_COMMAND]);
          return 0;
        }
      }
      break;
    case WM_CLOSE:
      // The only window: closing it ends the application normally.
      exit(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// ---- The window menu -----------------------------------------------------------------------

std::expected<void, std::string> ShellApp::set_app_menu(Menu menu) {
  HWND hwnd = main_hwnd();
  if (!hwnd) return std::unexpected(std::string("the window does not exist"));
  HMENU bar = CreateMenu();
  if (!bar)
    return std::unexpected(fmt::format("the menu bar cannot be made (error {})", GetLastError()));
  std::vector<const MenuItem*> commands;
  app_menu_ = std::move(menu);
  for (MenuItem& item : app_menu_.items) {
    if (item.kind == MenuItemKind::Submenu) item.text = with_access_key(std::move(item.text));
  }
  append_menu_items(bar, app_menu_.items, commands, FIRST_APP_MENU_COMMAND);
  const bool first = menu_bar_ == nullptr;
  if (!SetMenu(hwnd, bar)) {
    DestroyMenu(bar);
    return std::unexpected(fmt::format("the menu bar cannot be set (error {})", GetLastError()));
  }
  if (menu_bar_) DestroyMenu(menu_bar_);
  menu_bar_ = bar;
  app_commands_ = std::move(commands);
  // The page keeps the size the window was made with: the bar is added above it.
  if (first && !IsZoomed(hwnd)) {
    const config::MainWindowSettings& settings = context().windows.front();
    const UINT dpi = window_dpi(hwnd);
    RECT client{};
    GetClientRect(hwnd, &client);
    if (client.right == client_size(settings, dpi).cx) {
      const auto style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
      set_size(hwnd, outer_size(settings, style, true, dpi));
    }
  }
  DrawMenuBar(hwnd);
  return {};
}

void ShellApp::on_app_menu_event(MenuHandler handler) { app_menu_handler_ = std::move(handler); }

// The menu bar takes the keyboard as the window's own Alt or F10 would give it: the window holds
// the focus while the menu is open (the page's process would take the keys otherwise), and hands
// it back to the page when the menu closes.
void ShellApp::open_menu_bar(wchar_t key) {
  HWND hwnd = main_hwnd();
  if (!hwnd || !GetMenu(hwnd) || !IsWindowVisible(hwnd)) return;
  menu_from_keys_ = true;
  SetFocus(hwnd);
  SendMessageW(hwnd, WM_SYSCOMMAND, SC_KEYMENU, static_cast<LPARAM>(key));
  menu_from_keys_ = false;
  if (GetFocus() == hwnd) web_view_.focus();
}

// The standard items act themselves; plain items go to the application's menu handler.
void ShellApp::choose_app_item(const MenuItem& item) {
  switch (item.kind) {
    case MenuItemKind::Plain:
      if (app_menu_handler_) app_menu_handler_(*this, MenuEvent{item.id});
      break;
    case MenuItemKind::About:
      if (item.about) show_about(*item.about);
      break;
    case MenuItemKind::Hide:
      hide_main_window();
      break;
    case MenuItemKind::Quit:
      exit(0);
      break;
    default:
      break;  // Hide Others and Show All do nothing on Windows
  }
}

void ShellApp::hide_main_window() {
  HWND hwnd = main_hwnd();
  if (!hwnd) return;
  // A hidden window comes back only through the tray icon (a desktop without a tray, or a taskbar
  // that has not taken the icon yet): without one it stays in the taskbar, minimised.
  ShowWindow(hwnd, tray_icon_shown() ? SW_HIDE : SW_MINIMIZE);
}

HWND ShellApp::about_owner() const { return dialog_owner(); }

HWND ShellApp::dialog_owner() const {
  // Only a window on the screen owns a dialog: a minimised owner would keep its dialog out of
  // sight (and the dialog disables its owner while it is open).
  HWND hwnd = main_hwnd();
  return hwnd && IsWindowVisible(hwnd) && !IsIconic(hwnd) ? hwnd : nullptr;
}

void ShellApp::run_dialog(std::function<void()> dialog) {
  waiting_dialogs_.push_back(std::move(dialog));
  run_waiting_dialogs();
}

void ShellApp::run_waiting_dialogs() {
  if (dialog_open_) return;  // the open one's loop runs this task: it waits for it instead
  dialog_open_ = true;
  struct Closed {
    bool& open;
    ~Closed() { open = false; }
  } closed{dialog_open_};
  // The About box runs on a thread of its own: the next dialog waits for the message that says
  // it has closed.
  while (!waiting_dialogs_.empty() && !about_dialog_open() && !ending_ && !failure_) {
    std::function<void()> next = std::move(waiting_dialogs_.front());
    waiting_dialogs_.pop_front();
    next();
  }
}

void ShellApp::show_about(const AboutInfo& info) {
  // One box: an open one comes to the front, and one that waits is not asked for twice.
  if (about_dialog_open()) {
    show_about_dialog(info, about_owner());
    return;
  }
  if (about_waiting_) return;
  about_waiting_ = true;
  run_dialog([this, info] {
    about_waiting_ = false;
    // Posted from the box's thread; a window that has gone by then takes no message.
    show_about_dialog(info, about_owner(), [window = main_hwnd()] {
      PostMessageW(window, SHELL_ABOUT_CLOSED_MESSAGE, 0, 0);
    });
  });
}

// The tray menu takes the foreground to the tray's hidden window (or it would not close on a
// click elsewhere), and keeps it there when it is dismissed: the window that the click showed and
// focused gets it back, with the keyboard in the page.
void ShellApp::tray_event_began() { focus_asks_at_tray_event_ = focus_asks_; }

void ShellApp::tray_event_ended(bool menu_shown) {
  if (!menu_shown || focus_asks_ == focus_asks_at_tray_event_ || !window_) return;
  if (!IsWindowVisible(window_->hwnd()) || IsIconic(window_->hwnd())) return;
  (void)window_->set_focus();
}

Window* ShellApp::get_window(std::string_view label) {
  if (window_ && window_->label() == label) return window_.get();
  return nullptr;
}

// ---- Events and the page bridge ------------------------------------------------------------

std::expected<void, std::string> ShellApp::emit_event(std::string_view event,
                                                      const nlohmann::json& payload) {
  emit_json(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

void ShellApp::emit_json(std::string_view event, const std::string& payload_json) {
  const auto handlers = listeners_.handlers(event);
  if (handlers.empty()) return;
  const std::string name = json_text(nlohmann::ordered_json(event));
  for (const std::int64_t handler : handlers) {
    web_view_.post_json(
        fmt::format("{{\"kind\":\"event\",\"handler\":{0},\"event\":{{\"event\":{1},\"id\":{0},"
                    "\"payload\":{2}}}}}",
                    handler, name, payload_json));
  }
}

void ShellApp::answer(std::int64_t id, const CallResult& result) {
  nlohmann::ordered_json message{{"kind", "answer"}, {"id", id}};
  if (result) {
    message["value"] = *result;
  } else {
    message["error"] = result.error();
  }
  web_view_.post_json(json_text(message));
}

void ShellApp::handle_page_message(const std::string& json, const std::string& source) {
  const nlohmann::json call = nlohmann::json::parse(json, nullptr, false);
  // A message without an id cannot be answered: it is not a call.
  if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer()) return;
  const std::int64_t id = call["id"].get<std::int64_t>();
  // Ids count from 1 again in each document: an answer is for the document that asked.
  const std::uint64_t document = document_;
  Reply reply([this, id, document](CallResult result) {
    post([this, id, document, result = std::move(result)] {
      if (document == document_) answer(id, result);
    });
  });
  if (!call.contains("cmd") || !call["cmd"].is_string()) {
    reply(std::unexpected(std::string("a call needs {id, cmd, args}")));
    return;
  }
  nlohmann::json args = nlohmann::json::object();
  if (const auto it = call.find("args"); it != call.end() && !it->is_null()) args = *it;
  route_page_call({.app = *this,
                   .grants = context().grants,
                   .plugins = plugins_,
                   .dispatcher = dispatcher_,
                   .listeners = listeners_,
                   .window_label = window_ ? window_->label() : std::string_view(),
                   .is_local = is_app_url(source)},
                  call["cmd"].get<std::string>(), args, std::move(reply));
}

}  // namespace vlm_print_server::shell::win32

namespace vlm_print_server::shell {

std::expected<int, std::string> Builder::run(config::AppContext context) {
  // The main thread is a single-threaded apartment, as the web view and the windows need.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  std::expected<int, std::string> ended;
  {
    win32::ShellApp::Options options{.environment = win32::load_webview2_loader()};
    win32::ShellApp app(std::move(context), std::move(plugins_), std::move(setup_),
                        std::move(dispatcher_), std::move(options));
    if (auto started = app.start(); !started) {
      ended = std::unexpected(started.error());
    } else {
      ended = app.loop();
    }
  }  // the tray icon and the windows go here
  if (SUCCEEDED(com)) CoUninitialize();
  return ended;
}

}  // namespace vlm_print_server::shell
