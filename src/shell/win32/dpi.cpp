/*
 * Sizes things by dpi through four user32 functions looked up once by name; each caller checks its
 * pointer and falls back to the older call, and so to the system's dpi, when the function is
 * absent.
 */
#include "shell/win32/dpi.h"

namespace vlm_print_server::shell::win32 {
namespace {

struct DpiFunctions {
  UINT(WINAPI* for_system)() = nullptr;
  UINT(WINAPI* for_window)(HWND) = nullptr;
  int(WINAPI* metrics_for_dpi)(int, UINT) = nullptr;
  BOOL(WINAPI* adjust_for_dpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
};

template <class F>
void look_up(HMODULE module, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const DpiFunctions& functions() {
  // Built once, on first use; user32 is only searched among the modules already loaded, and a name
  // that is not found leaves its pointer null.
  static const DpiFunctions found = [] {
    DpiFunctions f;
    if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
      look_up(user32, "GetDpiForSystem", f.for_system);
      look_up(user32, "GetDpiForWindow", f.for_window);
      look_up(user32, "GetSystemMetricsForDpi", f.metrics_for_dpi);
      look_up(user32, "AdjustWindowRectExForDpi", f.adjust_for_dpi);
    }
    return f;
  }();
  return found;
}

}  // namespace

UINT system_dpi() {
  if (functions().for_system) return functions().for_system();
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  // A screen query that fails gives 0, which becomes BASE_DPI.
  return dpi > 0 ? static_cast<UINT>(dpi) : BASE_DPI;
}

UINT window_dpi(HWND window) {
  const UINT dpi = functions().for_window ? functions().for_window(window) : 0;
  // A zero answer, as for a handle that is no window, falls back to the system's dpi.
  return dpi != 0 ? dpi : system_dpi();
}

// MulDiv rounds to the nearest value: 100 at 120 dpi gives 100*120/96 = 125.
int scale_for_dpi(int size, UINT dpi) { return MulDiv(size, static_cast<int>(dpi), BASE_DPI); }

int system_metric_for_dpi(int index, UINT dpi) {
  // Without the dpi form, the plain one answers for the system's dpi.
  if (functions().metrics_for_dpi) return functions().metrics_for_dpi(index, dpi);
  return GetSystemMetrics(index);
}

SIZE window_size_for_client(SIZE client, DWORD style, bool menu, UINT dpi) {
  RECT rect{0, 0, client.cx, client.cy};
  if (!functions().adjust_for_dpi ||
      !functions().adjust_for_dpi(&rect, style, menu ? TRUE : FALSE, 0, dpi)) {
    // The failed call may have changed the rectangle, so it restarts from the client size before
    // the plain form, which uses the system dpi's frame.
    rect = RECT{0, 0, client.cx, client.cy};
    AdjustWindowRectEx(&rect, style, menu ? TRUE : FALSE, 0);
  }
  return {rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace vlm_print_server::shell::win32
