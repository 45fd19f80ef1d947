#pragma once
// The gate every call from the page passes: the program's own commands go to the dispatcher, a
// plug-in operation ("plugin:<plug-in>|<operation>") only when the grant table allows it for the
// calling window and its content. Content that is not the embedded page gets no call at all.

#include <string>
#include <string_view>

#include "config/app_context.h"

namespace vlm_print_server::shell {

inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";

struct GateDecision {
  enum class Kind { Command, PluginOperation, Refused };
  Kind kind = Kind::Refused;
  // PluginOperation: the plug-in's name and the operation ("dialog", "save").
  std::string plugin{};
  std::string operation{};
  // Refused: the error the page's call fails with.
  std::string error{};
};

// `is_local`: the calling page is one of the embedded files (served under the shell's origin).
GateDecision check_call(const config::GrantTable& grants, std::string_view cmd,
                        std::string_view window_label, bool is_local);

// The error of a call whose command or operation does not exist.
std::string unknown_command_error(std::string_view cmd);

}  // namespace vlm_print_server::shell
