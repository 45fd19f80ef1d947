#pragma once
// Off Windows the spooler and the printer device are the stand-in's (src/platform/stand_in/),
// which sits below the application's identity and the log.

namespace vlm_print_server {

// Hands the stand-in the application's folder (its printers' description in the XDG
// configuration home, its printed pages in the data home) and logs, on the first printer call,
// why a description file it could not use was replaced by the built-in printers. Nothing on
// Windows. Called at start-up before anything reaches a printer.
void set_up_stand_in();

}  // namespace vlm_print_server
