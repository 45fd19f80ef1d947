#include "support/command_harness.h"

#include "server/listener.h"

namespace vlm_test {

std::expected<std::filesystem::path, std::string> TestAppHandle::log_dir() const {
  if (log_dir_error_) return std::unexpected(*log_dir_error_);
  return log_dir_;
}

void TestAppHandle::emit(std::string_view event, const nlohmann::json& payload) {
  events.emplace_back(std::string(event), payload);
}

void TestAppHandle::start_print_service() {
  vlm_print_server::server::ServiceOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.worker_threads = 1;
  service_starts.push_back(vlm_print_server::server::start_server_thread(std::move(options)));
}

std::string CommandResult::text() const {
  if (!outcome) return "error: " + outcome.error();
  return outcome->dump();
}

CommandResult CommandHarness::call(std::string_view command, const nlohmann::json& args) {
  CommandResult result;
  const vlm_print_server::CommandStores stores{selected_printer, printer_settings};
  result.handled = vlm_print_server::invoke_handler(
      command, args, app,
      [&result](vlm_print_server::CommandOutcome outcome) {
        ++result.replies;
        result.outcome = std::move(outcome);
      },
      stores);
  return result;
}

CommandResult CommandHarness::call_json(std::string_view command, std::string_view args_json) {
  return call(command, nlohmann::json::parse(args_json));
}

}  // namespace vlm_test
