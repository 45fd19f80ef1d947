// The Windows program's start while it has no window (the Windows web view's SDK cannot be built
// here): the log, the print service as the page's init_server starts it, and the tray icon with
// its menu, until "Quit".
#ifdef _WIN32

#include "main/windows_start.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "config/app_context.h"
#include "log/log_setup.h"
#include "main/app_handle.h"
#include "main/app_paths.h"
#include "main/commands.h"
#include "main/setup_app.h"
#include "platform/os_error.h"
#include "shell/win32/tray_app.h"

namespace vlm_print_server {
namespace {

constexpr int kFatalStatus = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalStatus);
}

DWORD WINAPI build_context(void* slot) {
  try {
    *static_cast<std::optional<config::AppContext>*>(slot) =
        config::build_app_context(config::EMBEDDED_ASSETS);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create the application context: %s\n", e.what());
    std::fflush(nullptr);
    std::_Exit(kFatalStatus);
  }
  return 0;
}

// The context is built on a thread of its own with an 8 MiB stack, and joined.
config::AppContext make_app_context() {
  std::optional<config::AppContext> context;
  constexpr SIZE_T kStack = 8 * 1024 * 1024;
  HANDLE thread = CreateThread(nullptr, kStack, build_context, &context,
                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread)
    fatal("unable to create thread with 8MiB stack: " +
          platform::os_error_text(static_cast<int>(GetLastError())));
  if (WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0)
    fatal("failed to join the context thread: " +
          platform::os_error_text(static_cast<int>(GetLastError())));
  CloseHandle(thread);
  return std::move(*context);
}

}  // namespace

void run_windows_app() {
  const config::AppContext context = make_app_context();
  // The log is set up as the shell sets its plug-ins up, before its event loop starts.
  DefaultAppHandle app;
  const auto log_dir = app.log_dir();
  if (!log_dir)
    fatal("error while running application: Failed to get log directory: " + log_dir.error());
  if (const auto file = logging::setup_logging({*log_dir, log_file_name()}); !file)
    fatal("error while running application: " + file.error());
  // What the page's first load does; the page does not exist yet. The command answers at once.
  (void)invoke_handler("init_server", nlohmann::json::object(), app, [](CommandOutcome) {});
  const int code = shell::win32::run_tray_app(context, setup_app);
  // The print service's threads end with the process; nothing is torn down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vlm_print_server

#endif
