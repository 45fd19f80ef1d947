#pragma once
// The Windows program's start: the log, the print service and the tray icon (no window yet).

namespace vlm_print_server {

// Runs the program to its end and ends the process with its exit code.
[[noreturn]] void run_windows_app();

}  // namespace vlm_print_server
