/*
 * Builds the invalid-arguments error texts and reads single arguments out of a call's JSON object.
 * Each reader looks the key up with find_arg and, on a missing key or an unreadable value, wraps a
 * reason in invalid_args_error, so every failure names the key first and the command second.
 */
#include "main/command_args.h"

#include <fmt/format.h>

namespace vlm_print_server {

std::string invalid_args_error(std::string_view command, std::string_view key,
                               std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key) {
  // Arguments that are an array, null or a scalar hold no keys, so every key then reads as
  // missing.
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> read_text_arg(const nlohmann::json& args,
                                                      std::string_view command,
                                                      std::string_view key) {
  const nlohmann::json* value = find_arg(args, key);
  if (value == nullptr) {
    return std::unexpected(invalid_args_error(command, key, missing_key_reason(command, key)));
  }
  if (!value->is_string()) {
    return std::unexpected(invalid_args_error(
        command, key,
        fmt::format("invalid type: {}, expected a string", print::describe_json_value(*value))));
  }
  // Only reached for a JSON string, so this conversion meets no type error.
  return value->get<std::string>();
}

std::expected<print::PrintSettings, std::string> read_print_settings_arg(const nlohmann::json& args,
                                                                         std::string_view command) {
  constexpr std::string_view kKey = "settings";
  const nlohmann::json* value = find_arg(args, kKey);
  if (value == nullptr) {
    return std::unexpected(invalid_args_error(command, kKey, missing_key_reason(command, kKey)));
  }
  auto settings = print::read_print_settings(*value);
  // The settings reader's own text becomes the reason, after the key and the command.
  if (!settings) return std::unexpected(invalid_args_error(command, kKey, settings.error()));
  return settings;
}

}  // namespace vlm_print_server
