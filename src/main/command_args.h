#pragma once
// The window shell's errors for command arguments, shared by every command that reads one: an
// argument that is missing or cannot be read fails the call with a text that names the key, the
// command and the reason.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "print/settings.h"

namespace vlm_print_server {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_error(std::string_view command, std::string_view key,
                               std::string_view reason);

// "command {command} missing required key {key}"
std::string missing_key_reason(std::string_view command, std::string_view key);

// The value under `key` in the argument object, or null when the key is missing or the
// arguments are not an object.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key);

// A text argument: a JSON string (the empty one included); anything else, null included, fails
// with the invalid-arguments error.
std::expected<std::string, std::string> read_text_arg(const nlohmann::json& args,
                                                      std::string_view command,
                                                      std::string_view key);

// Reads the argument `settings` (the print settings) from a call's argument object. The error is
// the invalid-arguments text naming the key and the command, with the reason.
std::expected<print::PrintSettings, std::string> read_print_settings_arg(const nlohmann::json& args,
                                                                         std::string_view command);

}  // namespace vlm_print_server
