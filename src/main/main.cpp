// Process entry: puts the desktop application together on the window shell (the log and the
// plug-ins, the set-up hook, the command dispatcher and the application context) and gives the
// main thread to the shell's event loop until the application ends. The same on every platform:
// the shell (GTK on Linux, Win32 with WebView2 on Windows) is behind shell/shell.h.

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "config/app_context.h"
#include "config/app_identity.h"
#include "log/log_setup.h"
#include "main/app_handle.h"
#include "main/app_paths.h"
#include "main/commands.h"
#include "main/process_start.h"
#include "main/setup_app.h"
#include "main/stand_in_setup.h"
#include "platform/standard_streams.h"
#include "shell/shell.h"

namespace {

// The exit status of a start-up or run that cannot go on.
constexpr int kFatalStatus = 101;

using namespace vlm_print_server;

// What the commands ask of the application, answered by the window shell.
class ShellAppHandle final : public DefaultAppHandle {
 public:
  explicit ShellAppHandle(shell::App& app) : app_(app) {}
  std::string version() const override { return app_.context().identity.version; }
  void emit(std::string_view event, const nlohmann::json& payload) override {
    // A failed send is dropped: the page may not listen (yet).
    (void)app_.emit_event(event, payload);
  }

 private:
  shell::App& app_;
};

bool dispatch_command(shell::App& app, std::string_view cmd, const nlohmann::json& args,
                      shell::Reply reply) {
  ShellAppHandle handle(app);
  // The reply may be given later, from the print pool: it is held by value.
  return invoke_handler(cmd, args, handle,
                        [reply](CommandOutcome outcome) { reply(std::move(outcome)); });
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kFatalStatus);
}

struct ContextThread {
  std::optional<config::AppContext> context;
};

void* build_context(void* data) {
  auto* slot = static_cast<ContextThread*>(data);
  try {
    slot->context = config::build_app_context(config::EMBEDDED_ASSETS);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create the application context: %s\n", e.what());
    std::fflush(nullptr);
    std::_Exit(kFatalStatus);
  }
  return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, and joined (POSIX threads on
// both platforms: mingw-w64's winpthreads on Windows).
config::AppContext make_app_context() {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (const int rc = pthread_attr_setstacksize(&attr, kStack); rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  ContextThread slot;
  pthread_t thread;
  if (const int rc = pthread_create(&thread, &attr, build_context, &slot); rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_attr_destroy(&attr);
  if (const int rc = pthread_join(thread, nullptr); rc != 0)
    fatal(std::string("failed to join the context thread: ") + std::strerror(rc));
  return std::move(*slot.context);
}

}  // namespace

int main() {
  vlm_print_server::platform::open_missing_standard_streams();
  set_up_stand_in();
  shell::Builder builder;
  builder.plugin(
      shell::logging_plugin([]() -> std::expected<logging::LogSetupOptions, std::string> {
        auto dir = app_log_dir();
        if (!dir) return std::unexpected("Failed to get log directory: " + dir.error());
        return logging::LogSetupOptions{.log_dir = *dir, .file_name = log_file_name()};
      }));
  builder.plugin(shell::notification_plugin());
  builder.plugin(shell::dialog_plugin());
  builder.plugin(shell::shell_plugin(
      [](const std::string& path) { return open_with(default_file_manager(), path); }));
  builder.setup(setup_app);
  builder.invoke_handler(dispatch_command);
#ifdef VLM_ALLOW_AUTOMATION
  builder.allow_automation();
#endif
  auto ended = builder.run(make_app_context());
  if (!ended) fatal("error while running application: " + ended.error());
  // The last lines reach a standard output that is being read; one that is not read holds up
  // the end a moment at most.
  (void)logging::wait_standard_output_written(std::chrono::milliseconds(250));
  // The print service's threads end with the process; nothing is torn down under them.
  std::fflush(nullptr);
  std::_Exit(*ended);
}
