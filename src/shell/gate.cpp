/*
 * Decides where one page call goes. Any call from content that is not local is refused outright. A
 * name without the plug-in prefix goes to the program's dispatcher. A prefixed name is split at
 * its first bar into plug-in and operation, and is refused when either part is empty or when no
 * grant covers it.
 */
#include "shell/gate.h"

#include <fmt/format.h>

namespace vlm_print_server::shell {

std::string unknown_command_error(std::string_view cmd) {
  return fmt::format("command {} not found", cmd);
}

GateDecision check_call(const config::GrantTable& grants, std::string_view cmd,
                        std::string_view window_label, bool is_local) {
  using Kind = GateDecision::Kind;
  // The commands write files, print files by path and start programs: only the embedded page
  // may call anything at all.
  if (!is_local) {
    return {.kind = Kind::Refused,
            .error = fmt::format("{} refused: the page is not the application's own content", cmd)};
  }
  if (!cmd.starts_with(PLUGIN_PREFIX)) return {.kind = Kind::Command};

  const std::string_view rest = cmd.substr(PLUGIN_PREFIX.size());
  const auto bar = rest.find('|');
  // Example: "plugin:dialog|save" gives rest "dialog|save" and bar 6. "plugin:|save" (bar 0),
  // "plugin:dialog|" (bar + 1 equals the size 7) and a name with no bar fail as unknown commands
  // before any grant lookup.
  if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size())
    return {.kind = Kind::Refused, .error = unknown_command_error(cmd)};
  // The grant table is asked with the full prefixed name, not the split parts.
  if (!grants.allowed(cmd, window_label, is_local)) {
    return {.kind = Kind::Refused,
            .error = fmt::format("{} not allowed on window \"{}\": no capability grants it", cmd,
                                 window_label)};
  }
  return {.kind = Kind::PluginOperation,
          .plugin = std::string(rest.substr(0, bar)),
          .operation = std::string(rest.substr(bar + 1))};
}

}  // namespace vlm_print_server::shell
