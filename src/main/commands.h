#pragma once
// The command dispatcher: the page reaches the program only through these sixteen named commands.
// A call is a name, a JSON object of arguments, the application handle and a reply, which gets
// exactly one outcome: an answer (a JSON value) or an error text.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "main/app_handle.h"
#include "print/stores.h"

namespace vlm_print_server {

using CommandOutcome = std::expected<nlohmann::ordered_json, std::string>;
using CommandReply = std::function<void(CommandOutcome)>;

// The stores the commands work on: the process-wide ones, or a test's own.
struct CommandStores {
  SelectedPrinterStore& selected_printer;
  PrinterSettingsStore& printer_settings;
};
CommandStores process_stores();

// Selects the command by its exact name (case-sensitive, whole name), reads its arguments in
// order (the first missing or unreadable one fails the call and the body does not run), runs the
// body on the calling thread and hands the outcome to `reply`; the two print commands hand their
// job to the print pool and reply from there once it has printed (`reply` is kept until then).
// Returns false, without replying, when the name is not a command: the shell then answers with
// its command-not-found error.
bool invoke_handler(std::string_view command, const nlohmann::json& args, AppHandle& app,
                    const CommandReply& reply);
bool invoke_handler(std::string_view command, const nlohmann::json& args, AppHandle& app,
                    const CommandReply& reply, const CommandStores& stores);

// The log file's path as text: the log folder joined with "{PRODUCT_NAME}.log", or
// "Failed to get log directory: {}".
std::expected<std::string, std::string> log_file_path(const AppHandle& app);

}  // namespace vlm_print_server
