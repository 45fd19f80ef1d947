/*
 * Routes the page's named commands to their bodies and carries each outcome back to a one-shot
 * reply. invoke_handler finds the name in a fixed table, bundles the arguments, handle, stores and
 * reply into a CommandCall and runs the body on the calling thread; bodies read their arguments
 * first and stop at the first bad one. The two print commands hand their work to the print pool
 * and set answers_later, so the dispatcher leaves the reply to the pool's callback. The selection
 * and settings stores are shared values these bodies touch only under their locks.
 */
#include "main/commands.h"

#include <array>
#include <exception>
#include <optional>

#include "log/logging.h"
#include "main/app_paths.h"
#include "main/command_args.h"
#include "main/file_io.h"
#include "main/process_start.h"
#include "platform/path_text.h"
#include "platform/utf8.h"
#include "print/media_sizes.h"
#include "print/printer_list.h"
#include "print/settings.h"
#include "print/windows/print_document.h"
#include "util/local_ip.h"
#include "windows_print/gdi_renderer.h"
#include "windows_print/print_pool.h"

namespace vlm_print_server {
namespace {

constexpr const char* kTarget = "vlm_print_server";

// Holds only references, valid just while the body runs; anything that must outlive the body, like
// the reply, has to be copied out.
struct CommandCall {
  std::string_view command;
  const nlohmann::json& args;
  AppHandle& app;
  const CommandStores& stores;
  const CommandReply& reply;
  // Set by a body that gives the reply to work still running; it answers when that is done.
  bool& answers_later;

  // Reads under the running command's own name, so error texts name that command.
  std::expected<std::string, std::string> text(std::string_view key) const {
    return read_text_arg(args, command, key);
  }
  std::expected<print::PrintSettings, std::string> settings() const {
    return read_print_settings_arg(args, command);
  }
};

using CommandBody = CommandOutcome (*)(const CommandCall&);

CommandOutcome text_answer(std::string text) { return nlohmann::ordered_json(std::move(text)); }

CommandOutcome failure(std::string text) { return std::unexpected(std::move(text)); }

// ---- The print service and the printers ----------------------------------------------------

CommandOutcome init_server(const CommandCall& call) {
  // Answers at once: the service reports its start and its failures only in the log. A service
  // that still runs is not started twice (a second listener could not have the port anyway).
  call.app.start_print_service();
  return text_answer("Web server started in new thread");
}

// The job prints on the print pool and the answer comes when it has printed: the main thread
// never waits at the pixel gate, where the job goes ahead of the endpoint's waiting jobs (it
// waits only for room). Only the image's header is read here, for the bytes it asks of the gate.
CommandOutcome print_job(const CommandCall& call, std::string printer_id, std::string file_path,
                         std::optional<print::PrintSettings> settings) {
  namespace gdi = windows_print::gdi_renderer;
  // An image whose header cannot be read asks the gate for zero bytes rather than failing here.
  const std::uint64_t bytes = gdi::image_gate_bytes(file_path).value_or(0);
  // The reply is copied into the job because call.reply refers to the dispatcher's parameter,
  // which is gone by the time the pool runs the job; the other values are moved in for the same
  // reason.
  windows_print::print_pool().submit(
      gdi::GateTurn{"", bytes, true, nullptr},
      [reply = call.reply, printer_id = std::move(printer_id), file_path = std::move(file_path),
       settings = std::move(settings)](const windows_print::PrintPool::Pass* pass) {
        // The process's pool drops no job; a reply that is never given still answers the page.
        if (pass == nullptr) return;
        // An exception from the print becomes an error outcome, so the page is answered once
        // whether the print succeeds, fails or throws.
        try {
          auto printed = print::windows::print_document(printer_id, file_path, settings, *pass);
          reply(printed ? text_answer("Print job sent successfully") : failure(printed.error()));
        } catch (const std::exception& e) {
          reply(failure(e.what()));
        }
      });
  // Set only after submit returned: if submit throws, the flag stays false and the dispatcher
  // replies with the exception's text.
  call.answers_later = true;
  return {};
}

CommandOutcome print_by_id(const CommandCall& call) {
  auto id = call.text("id");
  if (!id) return failure(id.error());
  // Example: print_by_id with {"id":"P1"} fails here with "invalid args `doc` for command
  // `print_by_id`: command print_by_id missing required key doc", and no job is submitted.
  auto doc = call.text("doc");
  if (!doc) return failure(doc.error());
  return print_job(call, std::move(*id), std::move(*doc), std::nullopt);
}

// These settings serve this one job: the stores are neither read nor written.
CommandOutcome print_by_id_with_settings(const CommandCall& call) {
  auto id = call.text("id");
  if (!id) return failure(id.error());
  auto doc = call.text("doc");
  if (!doc) return failure(doc.error());
  auto settings = call.settings();
  if (!settings) return failure(settings.error());
  return print_job(call, std::move(*id), std::move(*doc), std::move(*settings));
}

CommandOutcome get_printer_media_sizes(const CommandCall& call) {
  auto printer_id = call.text("printerId");
  if (!printer_id) return failure(printer_id.error());
  return text_answer(print::windows::get_printer_media_sizes(*printer_id));
}

CommandOutcome get_all_printers(const CommandCall&) {
  return text_answer(print::list_printers_json());
}

// ---- The two stores -------------------------------------------------------------------------

CommandOutcome set_selected_printer(const CommandCall& call) {
  auto id = call.text("id");
  if (!id) return failure(id.error());
  // A poisoned lock fails the call and leaves the stored selection untouched.
  auto guard = call.stores.selected_printer.lock();
  if (guard.poisoned()) return failure(std::string(POISONED_LOCK_ERROR));
  guard.value() = *id;
  return text_answer(fmt::format("Selected printer: {}", *id));
}

CommandOutcome get_selected_printer(const CommandCall& call) {
  std::optional<std::string> selected;
  {
    // Copied out in its own block so the lock is released before the answer is built.
    auto guard = call.stores.selected_printer.lock();
    // Unlike the setter, a poisoned lock is only logged: the value is still read, so the page
    // still gets the last stored selection.
    if (guard.poisoned()) {
      VLM_ERROR(kTarget,
                "✗ Application: Internal state error (printer selection mutex poisoned), "
                "attempting automatic recovery");
    }
    selected = guard.value();
  }
  // No selection yet answers JSON null, not an empty string or an error.
  if (!selected) return nlohmann::ordered_json(nullptr);
  return text_answer(std::move(*selected));
}

CommandOutcome set_printer_settings(const CommandCall& call) {
  auto settings = call.settings();
  if (!settings) return failure(settings.error());
  auto guard = call.stores.printer_settings.lock();
  if (guard.poisoned()) return failure(std::string(POISONED_LOCK_ERROR));
  // Stored whole, replacing every field of earlier settings.
  guard.value() = *settings;
  // Read back from the store, still under the lock, so the log shows what was stored.
  const auto& stored = *guard.value();
  VLM_INFO(kTarget,
           "✓ Application: Printer settings updated - Orientation: {}, Quality: {}, Scale: {}, "
           "Media size: {}",
           stored.orientation, stored.quality, print::scale_mode_name(stored.scale),
           print::format_optional_text_debug(stored.media_size));
  return text_answer("Settings updated");
}

CommandOutcome get_printer_settings(const CommandCall& call) {
  std::optional<print::PrintSettings> settings;
  {
    auto guard = call.stores.printer_settings.lock();
    if (guard.poisoned()) {
      VLM_ERROR(kTarget,
                "✗ Application: Internal state error (printer settings mutex poisoned), "
                "attempting automatic recovery");
    }
    settings = guard.value();
  }
  // No settings stored yet answers JSON null; otherwise the settings' JSON form.
  if (!settings) return nlohmann::ordered_json(nullptr);
  return print::print_settings_to_json(*settings);
}

// ---- Version, log folder and log file -------------------------------------------------------

CommandOutcome get_app_version(const CommandCall& call) { return text_answer(call.app.version()); }

CommandOutcome get_ip_address(const CommandCall&) { return text_answer(util::get_local_ip()); }

std::expected<std::filesystem::path, std::string> log_dir_of(const AppHandle& app) {
  auto dir = app.log_dir();
  // Example: with the default handle and no usable base folder the error reads "Failed to get log
  // directory: unknown path".
  if (!dir) return std::unexpected(fmt::format("Failed to get log directory: {}", dir.error()));
  return dir;
}

CommandOutcome get_log_dir_path(const CommandCall& call) {
  auto dir = log_dir_of(call.app);
  if (!dir) return failure(dir.error());
  return text_answer(platform::path_to_text(*dir));
}

CommandOutcome get_log_file_path(const CommandCall& call) {
  auto path = log_file_path(call.app);
  if (!path) return failure(path.error());
  return text_answer(std::move(*path));
}

CommandOutcome read_log_file(const CommandCall& call) {
  auto dir = log_dir_of(call.app);
  if (!dir) return failure(dir.error());
  // Reads the whole file at once, even while the log still writes to it.
  auto bytes = read_whole_file(*dir / log_file_name());
  if (!bytes) return failure(fmt::format("Failed to read log file: {}", bytes.error()));
  // The answer travels as a JSON string, so bytes that are not valid UTF-8 fail the call rather
  // than reach the page.
  if (!platform::is_valid_utf8(*bytes))
    return failure("Failed to read log file: stream did not contain valid UTF-8");
  return text_answer(std::move(*bytes));
}

CommandOutcome write_exported_log(const CommandCall& call) {
  auto path = call.text("path");
  if (!path) return failure(path.error());
  auto content = call.text("content");
  if (!content) return failure(content.error());
  // The path text is turned into a native path first; an existing file there is emptied and
  // overwritten.
  if (auto written = write_whole_file(platform::path_from_text(*path), *content); !written)
    return failure(fmt::format("Failed to write log file: {}", written.error()));
  VLM_INFO(kTarget, "✓ Application: Log file exported successfully to: {}", *path);
  // Success answers JSON null.
  return nlohmann::ordered_json(nullptr);
}

CommandOutcome open_path_in_file_manager(const CommandCall& call) {
  auto path = call.text("path");
  if (!path) return failure(path.error());
  // Only a failure to start the program fails the call; the page is not told whether the file
  // manager opened the path.
  if (auto started = start_detached(call.app.file_manager(), path_argument(*path)); !started)
    return failure(fmt::format("Failed to open path: {}", started.error()));
  VLM_INFO(kTarget, "✓ Application: Opened file manager for path: {}", *path);
  return nlohmann::ordered_json(nullptr);
}

struct Command {
  std::string_view name;
  CommandBody body;
};

// The dispatcher scans this table in order and takes the first name equal to the command:
// "get_printer_settings" matches its own entry, while "Get_printer_settings" matches none and the
// shell answers command-not-found.
constexpr std::array kCommands = {
    Command{"init_server", init_server},
    Command{"print_by_id", print_by_id},
    Command{"print_by_id_with_settings", print_by_id_with_settings},
    Command{"get_printer_media_sizes", get_printer_media_sizes},
    Command{"get_all_printers", get_all_printers},
    Command{"set_selected_printer", set_selected_printer},
    Command{"get_selected_printer", get_selected_printer},
    Command{"set_printer_settings", set_printer_settings},
    Command{"get_printer_settings", get_printer_settings},
    Command{"get_app_version", get_app_version},
    Command{"get_ip_address", get_ip_address},
    Command{"get_log_dir_path", get_log_dir_path},
    Command{"get_log_file_path", get_log_file_path},
    Command{"read_log_file", read_log_file},
    Command{"write_exported_log", write_exported_log},
    Command{"open_path_in_file_manager", open_path_in_file_manager},
};

}  // namespace

// Binds the commands to the process-wide stores; tests pass their own through the second
// invoke_handler.
CommandStores process_stores() { return {*SELECTED_PRINTER, *PRINTER_SETTINGS}; }

std::expected<std::string, std::string> log_file_path(const AppHandle& app) {
  auto dir = log_dir_of(app);
  if (!dir) return std::unexpected(dir.error());
  // Joined with log_file_name(), the same file read_log_file reads.
  return platform::path_to_text(*dir / log_file_name());
}

bool invoke_handler(std::string_view command, const nlohmann::json& args, AppHandle& app,
                    const CommandReply& reply) {
  return invoke_handler(command, args, app, reply, process_stores());
}

bool invoke_handler(std::string_view command, const nlohmann::json& args, AppHandle& app,
                    const CommandReply& reply, const CommandStores& stores) {
  const Command* found = nullptr;
  for (const auto& candidate : kCommands) {
    if (candidate.name == command) {
      found = &candidate;
      break;
    }
  }
  // Unknown names return without touching reply, leaving the answer to the caller.
  if (found == nullptr) return false;

  CommandOutcome outcome;
  bool answers_later = false;
  try {
    outcome = found->body(CommandCall{found->name, args, app, stores, reply, answers_later});
  } catch (const std::exception& e) {
    // A body that fails unexpectedly still gives the page exactly one outcome.
    outcome = std::unexpected(std::string(e.what()));
    // The catch replies here itself, so a flag set before the throw must not leave the page
    // unanswered.
    answers_later = false;
  }
  // A body that deferred its answer has already handed reply onward; replying here too would
  // answer twice.
  if (!answers_later) reply(std::move(outcome));
  return true;
}

}  // namespace vlm_print_server
