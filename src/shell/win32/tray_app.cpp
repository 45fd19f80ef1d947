#include "shell/win32/tray_app.h"

// After windows.h (through tray_app.h): these need its types.
#include <commctrl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "config/app_context.h"
#include "platform/com_ref.h"
#include "shell/win32/dpi.h"

namespace vlm_print_server::shell::win32 {
namespace {

using platform::to_wide;

constexpr int kFatalStatus = 101;

using platform::ComRef;

std::string hresult_text(const char* what, HRESULT hr) {
  return fmt::format("{} failed (0x{:08X})", what, static_cast<std::uint32_t>(hr));
}

// A Windows icon of the given size from straight-alpha RGBA pixels.
HICON make_icon(const RgbaImage& image, int size) {
  if (image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4)
    return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  header.bV5Height = -static_cast<LONG>(image.height);  // rows from the top
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HBITMAP colour = CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  if (!colour) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    out[i] = image.rgba[i + 2];
    out[i + 1] = image.rgba[i + 1];
    out[i + 2] = image.rgba[i];
    out[i + 3] = image.rgba[i + 3];
  }
  // With an alpha channel the mask is not used for drawing, but an icon needs one.
  HBITMAP mask =
      CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON full = CreateIconIndirect(&info);
  DeleteObject(mask);
  DeleteObject(colour);
  if (!full || size <= 0 || static_cast<std::uint32_t>(size) == image.width) return full;
  // The tray shows small icons: scaled once here rather than on every paint.
  auto* small = static_cast<HICON>(CopyImage(full, IMAGE_ICON, size, size, LR_COPYDELETEORG));
  return small ? small : full;
}

}  // namespace

void append_menu_items(HMENU target, const std::vector<MenuItem>& items,
                       std::vector<const MenuItem*>& commands, UINT first_command) {
  for (const auto& item : items) {
    const UINT state = item.enabled ? MF_ENABLED : MF_GRAYED;
    const std::wstring text = to_wide(item.text);
    if (item.kind == MenuItemKind::Separator) {
      AppendMenuW(target, MF_SEPARATOR, 0, nullptr);
    } else if (item.kind == MenuItemKind::Submenu) {
      HMENU sub = CreatePopupMenu();
      append_menu_items(sub, item.items, commands, first_command);
      AppendMenuW(target, MF_POPUP | MF_STRING | state, reinterpret_cast<UINT_PTR>(sub),
                  text.c_str());
    } else {
      commands.push_back(&item);
      const auto command = static_cast<UINT_PTR>(first_command + commands.size() - 1);
      AppendMenuW(target, MF_STRING | state, command, text.c_str());
    }
  }
}

std::expected<RgbaImage, std::string> decode_image_wic(std::span<const std::uint8_t> bytes) {
  // Any apartment this thread is in already serves as well: the factory works in either.
  const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  struct Uninit {
    bool active;
    ~Uninit() {
      if (active) CoUninitialize();
    }
  } uninit{SUCCEEDED(init)};

  ComRef<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(factory.out()));
  if (FAILED(hr)) return std::unexpected(hresult_text("CoCreateInstance", hr));
  ComRef<IWICStream> stream;
  hr = factory->CreateStream(stream.out());
  if (SUCCEEDED(hr))
    hr = stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()),
                                      static_cast<DWORD>(bytes.size()));
  if (FAILED(hr)) return std::unexpected(hresult_text("IWICStream", hr));
  ComRef<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnLoad,
                                        decoder.out());
  if (FAILED(hr)) return std::unexpected(hresult_text("CreateDecoderFromStream", hr));
  ComRef<IWICBitmapFrameDecode> frame;
  hr = decoder->GetFrame(0, frame.out());
  if (FAILED(hr)) return std::unexpected(hresult_text("GetFrame", hr));
  ComRef<IWICFormatConverter> converter;
  hr = factory->CreateFormatConverter(converter.out());
  if (SUCCEEDED(hr))
    hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone,
                               nullptr, 0.0, WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return std::unexpected(hresult_text("IWICFormatConverter", hr));
  RgbaImage image;
  UINT width = 0;
  UINT height = 0;
  hr = converter->GetSize(&width, &height);
  if (FAILED(hr)) return std::unexpected(hresult_text("GetSize", hr));
  image.width = width;
  image.height = height;
  image.rgba.resize(std::size_t{width} * height * 4);
  hr = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()),
                             image.rgba.data());
  if (FAILED(hr)) return std::unexpected(hresult_text("CopyPixels", hr));
  return image;
}

AboutText about_text(const AboutInfo& info) {
  std::string content;
  for (const auto& line : about_lines(info)) {
    if (!content.empty()) content += '\n';
    content += line;
  }
  return {to_wide(about_title(info)), to_wide(content)};
}

namespace {

// The About box of the process: whether one is open, and its window once it has one.
std::atomic<bool> about_open{false};
std::atomic<HWND> about_window{nullptr};

HRESULT CALLBACK about_events(HWND window, UINT notification, WPARAM, LPARAM, LONG_PTR) {
  if (notification == TDN_CREATED) about_window = window;
  return S_OK;
}

}  // namespace

bool about_dialog_open() { return about_open.load(); }

void show_about_dialog(const AboutInfo& info, HWND owner, std::function<void()> closed) {
  if (about_open.exchange(true)) {
    if (HWND open = about_window.load()) SetForegroundWindow(open);
    return;
  }
  // A thread of its own, so that the tray stays responsive while the box is open.
  std::thread([text = about_text(info), owner, closed = std::move(closed)] {
    using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    // Task dialogs exist only in version 6 of the common controls, which the program's manifest
    // asks for; looked up here so that a program without that manifest still starts.
    HMODULE controls = LoadLibraryW(L"comctl32.dll");
    auto task_dialog = controls ? reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(
                                      GetProcAddress(controls, "TaskDialogIndirect")))
                                : nullptr;
    if (task_dialog) {
      TASKDIALOGCONFIG config{};
      config.cbSize = sizeof config;
      config.hwndParent = owner;
      config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;  // Escape closes it
      config.dwCommonButtons = TDCBF_OK_BUTTON;
      config.pszWindowTitle = text.title.c_str();
      config.pszMainIcon = TD_INFORMATION_ICON;
      config.pszContent = text.content.c_str();
      config.pfCallback = about_events;
      task_dialog(&config, nullptr, nullptr, nullptr);
    } else {
      MessageBoxW(owner, text.content.c_str(), text.title.c_str(), MB_OK | MB_ICONINFORMATION);
    }
    if (controls) FreeLibrary(controls);
    about_window = nullptr;
    about_open = false;
    if (closed) closed();
  }).detach();
}

TrayMouse tray_mouse(UINT mouse_message) {
  using Event = TrayIconEvent;
  const auto click = [](Event::Button button, Event::ButtonState state) {
    return Event{.kind = Event::Kind::Click, .button = button, .button_state = state};
  };
  const auto double_click = [](Event::Button button) {
    return Event{.kind = Event::Kind::DoubleClick, .button = button};
  };
  switch (mouse_message) {
    case WM_LBUTTONDOWN:
      return {click(Event::Button::Left, Event::ButtonState::Down), false};
    case WM_LBUTTONUP:
      return {click(Event::Button::Left, Event::ButtonState::Up), true};
    case WM_RBUTTONDOWN:
      return {click(Event::Button::Right, Event::ButtonState::Down), false};
    case WM_RBUTTONUP:
      return {click(Event::Button::Right, Event::ButtonState::Up), true};
    case WM_MBUTTONDOWN:
      return {click(Event::Button::Middle, Event::ButtonState::Down), false};
    case WM_MBUTTONUP:
      return {click(Event::Button::Middle, Event::ButtonState::Up), false};
    case WM_LBUTTONDBLCLK:
      return {double_click(Event::Button::Left), false};
    case WM_RBUTTONDBLCLK:
      return {double_click(Event::Button::Right), false};
    case WM_MBUTTONDBLCLK:
      return {double_click(Event::Button::Middle), false};
    case WM_MOUSEMOVE:
      return {Event{.kind = Event::Kind::Move}, false};
    default:
      return {};
  }
}

void TrayApp::track_popup_menu(HWND window, HMENU menu) {
  POINT at{};
  GetCursorPos(&at);
  // The menu closes on a click elsewhere only while its window is in the foreground, and the
  // message after it lets the next click on the icon open it again.
  SetForegroundWindow(window);
  TrackPopupMenuEx(menu, TPM_RIGHTBUTTON, at.x, at.y, window, nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
}

TrayApp::TrayApp(const config::AppContext& context, HWND window, PopupMenu popup,
                 ShowAbout show_about, NotifyIcon notify_icon,
                 std::chrono::milliseconds retry_interval)
    : context_(context),
      window_(window),
      popup_(std::move(popup)),
      show_about_(std::move(show_about)),
      notify_icon_(notify_icon ? std::move(notify_icon) : NotifyIcon(Shell_NotifyIconW)),
      retry_interval_(retry_interval),
      taskbar_created_(RegisterWindowMessageW(L"TaskbarCreated")) {}

TrayApp::~TrayApp() {
  stop_retrying();
  remove_tray_icon();
  if (icon_) DestroyIcon(icon_);
  if (tray_menu_) DestroyMenu(tray_menu_);
}

std::expected<RgbaImage, std::string> TrayApp::decode_image(std::span<const std::uint8_t> bytes) {
  return decode_image_wic(bytes);
}

std::expected<void, std::string> TrayApp::build_tray_icon(TrayIconSpec spec) {
  // The taskbar shows small icons at the system's dpi.
  HICON icon = make_icon(spec.icon, system_metric_for_dpi(SM_CXSMICON, system_dpi()));
  if (!icon) return std::unexpected(std::string("the tray icon's image could not be made"));
  HMENU menu = CreatePopupMenu();
  if (!menu) {
    DestroyIcon(icon);
    return std::unexpected(std::string("the tray menu could not be made"));
  }
  remove_tray_icon();
  if (icon_) DestroyIcon(icon_);
  if (tray_menu_) DestroyMenu(tray_menu_);
  tray_ = std::move(spec);
  icon_ = icon;
  tray_menu_ = menu;
  tray_commands_.clear();
  append_menu_items(tray_menu_, tray_.menu.items, tray_commands_, FIRST_MENU_COMMAND);
  add_tray_icon();
  return {};
}

std::expected<void, std::string> TrayApp::set_app_menu(Menu menu) {
  app_menu_ = std::move(menu);  // kept for the window, which does not exist yet
  return {};
}

void TrayApp::on_app_menu_event(MenuHandler handler) { app_menu_handler_ = std::move(handler); }

Window* TrayApp::get_window(std::string_view) { return nullptr; }

std::expected<void, std::string> TrayApp::emit_event(std::string_view, const nlohmann::json&) {
  return {};  // sent to every web view: there is none yet
}

void TrayApp::exit(int code) { PostQuitMessage(code); }

void TrayApp::fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalStatus);
}

bool TrayApp::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == taskbar_created_) {
    // A restarted taskbar has forgotten the icon.
    if (icon_) add_tray_icon();
    return true;
  }
  if (message == WM_TIMER && wparam == TRAY_RETRY_TIMER) {
    retry_tray_icon();
    return true;
  }
  if (message == WM_CLOSE) {
    // The program's only window: closing it (taskkill without /F, an installer) ends the
    // application, rather than leaving it running with no tray icon and the port still held.
    exit(0);
    return true;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    const UINT command = LOWORD(wparam);
    if (command < FIRST_MENU_COMMAND || command - FIRST_MENU_COMMAND >= tray_commands_.size())
      return false;
    choose(*tray_commands_[command - FIRST_MENU_COMMAND]);
    return true;
  }
  if (message != TRAY_CALLBACK_MESSAGE) return false;
  const TrayMouse mouse = tray_mouse(static_cast<UINT>(LOWORD(lparam)));
  tray_event_began();
  if (mouse.event && tray_.on_icon_event) tray_.on_icon_event(*this, *mouse.event);
  const bool menu_shown = mouse.opens_menu && tray_menu_ && popup_;
  if (menu_shown) popup_(window_, tray_menu_);
  tray_event_ended(menu_shown);
  return true;
}

// The standard items act themselves; every item's id goes to the handler, which ignores the ids
// it does not know.
void TrayApp::choose(const MenuItem& item) {
  switch (item.kind) {
    case MenuItemKind::About:
      if (!item.about) break;
      if (show_about_) {
        show_about_(*item.about);
      } else {
        show_about_dialog(*item.about, about_owner());
      }
      break;
    case MenuItemKind::Quit:
      exit(0);
      break;
    case MenuItemKind::Plain:
      if (tray_.on_menu_event) tray_.on_menu_event(*this, MenuEvent{item.id});
      break;
    default:
      break;  // Hide, Hide Others and Show All: there is no window to act on
  }
}

bool TrayApp::try_add_tray_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = TRAY_ICON_ID;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = TRAY_CALLBACK_MESSAGE;
  data.hIcon = icon_;
  // The pointer over the icon shows the product's name.
  const std::wstring tip = to_wide(context_.identity.product_name);
  wcsncpy(data.szTip, tip.c_str(), std::size(data.szTip) - 1);
  // Without a taskbar there is no tray: no failure, and "TaskbarCreated" adds the icon later. A
  // taskbar that still holds the icon refuses to add it again ("TaskbarCreated" may come from any
  // program): it is shown all the same, so it is only brought up to date.
  tray_icon_shown_ =
      notify_icon_(NIM_ADD, &data) != FALSE || notify_icon_(NIM_MODIFY, &data) != FALSE;
  return tray_icon_shown_;
}

void TrayApp::add_tray_icon() {
  if (try_add_tray_icon()) {
    stop_retrying();
  } else if (retries_left_ == 0) {
    // A taskbar that is there but not ready yet (at logon) sends no "TaskbarCreated" later.
    retries_left_ = TRAY_RETRIES;
    SetTimer(window_, TRAY_RETRY_TIMER, static_cast<UINT>(retry_interval_.count()), nullptr);
  }
}

void TrayApp::retry_tray_icon() {
  if (retries_left_ == 0) return;  // a tick queued before the timer stopped
  if (icon_ && !tray_icon_shown_) try_add_tray_icon();
  if (!icon_ || tray_icon_shown_ || --retries_left_ == 0) stop_retrying();
}

void TrayApp::stop_retrying() {
  KillTimer(window_, TRAY_RETRY_TIMER);
  retries_left_ = 0;
}

bool TrayApp::show_balloon(const std::string& title, const std::string& body) {
  if (!tray_icon_shown_) return false;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = TRAY_ICON_ID;
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO;
  // The balloon's fields are fixed arrays: longer texts are cut, always with their final zero.
  const std::wstring wide_title = to_wide(title);
  const std::wstring wide_body = to_wide(body.empty() ? std::string(" ") : body);
  wcsncpy(data.szInfoTitle, wide_title.c_str(), std::size(data.szInfoTitle) - 1);
  wcsncpy(data.szInfo, wide_body.c_str(), std::size(data.szInfo) - 1);
  return notify_icon_(NIM_MODIFY, &data) != FALSE;
}

void TrayApp::remove_tray_icon() {
  if (!tray_icon_shown_) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = TRAY_ICON_ID;
  notify_icon_(NIM_DELETE, &data);
  tray_icon_shown_ = false;
}

LRESULT CALLBACK tray_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* app = reinterpret_cast<TrayApp*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (app && app->handle(message, wparam, lparam)) return 0;
  return DefWindowProcW(window, message, wparam, lparam);
}

void attach_tray_app(HWND window, TrayApp* app) {
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
}

HWND create_tray_window(HWND parent) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  static const bool registered = [instance] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = tray_window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = TRAY_WINDOW_CLASS;
    return RegisterClassExW(&window_class) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExW(0, TRAY_WINDOW_CLASS, L"", WS_OVERLAPPED, 0, 0, 0, 0, parent, nullptr,
                         instance, nullptr);
}

}  // namespace vlm_print_server::shell::win32
