// The plug-ins that need no toolkit, the same in both shells: logging (the log's set-up when the
// shell sets its plug-ins up) and opening a path or link with the system's handler.

#include <utility>

#include "log/log_setup.h"
#include "shell/page_call.h"
#include "shell/shell.h"

namespace vlm_print_server::shell {
namespace {

// Has no page operations; its work is in setup, which resolves the log location only when the
// shell sets plug-ins up and then starts logging, and an error from either step fails the start.
class LoggingPlugin final : public Plugin {
 public:
  explicit LoggingPlugin(LogLocation location) : location_(std::move(location)) {}
  std::string_view name() const override { return "log"; }
  std::expected<void, std::string> setup(App&) override {
    auto options = location_();
    if (!options) return std::unexpected(options.error());
    // Only a failure of the set-up is used; its success value is dropped.
    auto file = logging::setup_logging(*options);
    if (!file) return std::unexpected(file.error());
    return {};
  }
  // Always false, without answering, since the plug-in has no operations.
  bool invoke(App&, std::string_view, const nlohmann::json&, Reply) override { return false; }

 private:
  LogLocation location_;
};

class ShellPlugin final : public Plugin {
 public:
  explicit ShellPlugin(std::function<std::expected<void, std::string>(const std::string&)> open)
      : open_(std::move(open)) {}
  std::string_view name() const override { return "shell"; }
  bool invoke(App&, std::string_view operation, const nlohmann::json& args, Reply reply) override {
    if (operation != "open") return false;
    const std::string path = text_member(args, "path");
    // An empty path is answered with an error and never reaches the opener.
    if (path.empty()) {
      reply(std::unexpected(std::string("invalid args `path` for command `open`")));
      return true;
    }
    // The opener's error text becomes the page's failure and success answers JSON null; either way
    // the call is answered and true is returned.
    if (auto started = open_(path); !started) {
      reply(std::unexpected(started.error()));
    } else {
      reply(nlohmann::ordered_json(nullptr));
    }
    return true;
  }

 private:
  std::function<std::expected<void, std::string>(const std::string&)> open_;
};

}  // namespace

std::unique_ptr<Plugin> logging_plugin(LogLocation location) {
  return std::make_unique<LoggingPlugin>(std::move(location));
}

std::unique_ptr<Plugin> shell_plugin(
    std::function<std::expected<void, std::string>(const std::string&)> open) {
  return std::make_unique<ShellPlugin>(std::move(open));
}

}  // namespace vlm_print_server::shell
