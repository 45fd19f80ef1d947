#pragma once
// The screen's dots per inch as the program sees them: its manifest declares it per-monitor aware
// (v2), so it sizes its window and tray icon itself and Windows does not stretch their bitmaps.
// The dpi functions are those of Windows 10 1607 and later; they are looked up at run time, so
// that where one is missing the program still starts and sizes for the system's dpi.

#include "platform/win32.h"

namespace vlm_print_server::shell::win32 {

// The dpi at which sizes are given (100 %).
inline constexpr UINT BASE_DPI = 96;

// The dpi of the system (the primary monitor's at logon).
UINT system_dpi();
// The dpi of the monitor that the window is on, or the system's.
UINT window_dpi(HWND window);
// A size given at 96 dpi, for `dpi`.
int scale_for_dpi(int size, UINT dpi);
// A system metric (GetSystemMetrics' index) for `dpi`.
int system_metric_for_dpi(int index, UINT dpi);
// The outer size of a window with this style whose client area is `client` at `dpi`.
SIZE window_size_for_client(SIZE client, DWORD style, bool menu, UINT dpi);

}  // namespace vlm_print_server::shell::win32
