#pragma once
// The window shell as start-up sees it: a builder that takes the plug-ins, the set-up hook and the
// command dispatcher, and runs the application on the main thread until it ends. No toolkit type
// appears here; the GTK shell (gtk/) implements it.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/app_context.h"
#include "log/log_setup.h"
#include "shell/app_api.h"

namespace vlm_print_server::shell {

// What a call from the page is answered with: a JSON value, or the error text its Promise fails
// with.
using CallResult = std::expected<nlohmann::ordered_json, std::string>;

// Answers one call from the page exactly once. Copies share the call: the first answer counts,
// later ones are ignored, and a call whose last copy goes away unanswered fails with
// CALL_DROPPED_ERROR. Any thread may answer; the shell delivers the answer on its main thread.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::function<void(CallResult)> deliver);
  void operator()(CallResult result) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr std::string_view CALL_DROPPED_ERROR = "the call was dropped without an answer";

// A plug-in: a name ("dialog" for "plugin:dialog|save") and its operations. The gate has checked
// the grant before `invoke` runs; `invoke` runs on the main thread.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs once while the shell builds the application, before the event loop starts; an error
  // fails the start.
  virtual std::expected<void, std::string> setup(App& /*app*/) { return {}; }
  // False, without answering, when the plug-in has no such operation.
  virtual bool invoke(App& app, std::string_view operation, const nlohmann::json& args,
                      Reply reply) = 0;
};

// The program's commands: false, without answering, when `cmd` names none.
using Dispatcher =
    std::function<bool(App& app, std::string_view cmd, const nlohmann::json& args, Reply reply)>;
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(Dispatcher dispatcher);
  // Lets WebKitWebDriver drive the window. Only the test-support program calls this.
  Builder& allow_automation();

  // Builds the application (plug-ins set up in order), runs the event loop until the application
  // ends and gives its exit status; an error when the shell cannot be built or run.
  std::expected<int, std::string> run(config::AppContext context);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  Dispatcher dispatcher_;
  bool automation_ = false;
};

// Where the log goes, resolved when the logging plug-in is set up (the application's log folder
// and the file name); an error fails the start.
using LogLocation = std::function<std::expected<logging::LogSetupOptions, std::string>()>;

// The plug-ins of this shell, in the order start-up registers them.
std::unique_ptr<Plugin> logging_plugin(LogLocation location);
std::unique_ptr<Plugin> notification_plugin();
std::unique_ptr<Plugin> dialog_plugin();
// `open` starts the system's handler for a path or link (without a command shell).
std::unique_ptr<Plugin> shell_plugin(
    std::function<std::expected<void, std::string>(const std::string&)> open);

}  // namespace vlm_print_server::shell
