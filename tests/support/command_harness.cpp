/*
 * Drives command handlers in-process and turns their replies, which may arrive later, into results
 * a test can wait on. start gives each call a shared State that both the reply callback and the
 * PendingCall hold, so a reply sent from another thread after invoke_handler returns still lands.
 * wait blocks until at least one reply is counted, and call joins start and wait. TestAppHandle
 * records emitted events and print-service starts so tests can check them later.
 */
#include "support/command_harness.h"

#include <condition_variable>
#include <mutex>

#include "server/listener.h"

namespace vlm_test {

std::expected<std::filesystem::path, std::string> TestAppHandle::log_dir() const {
  // A failure set with fail_log_dir takes priority over the stored folder.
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
  // Port 0 lets the system choose a free port. Each start's result is appended in call order, as a
  // bool.
  service_starts.push_back(vlm_print_server::server::start_server_thread(std::move(options)));
}

std::string CommandResult::text() const {
  // A failure gives the error text after "error: ". Success gives dump() with no indent, so the
  // JSON is on one line.
  if (!outcome) return "error: " + outcome.error();
  return outcome->dump();
}

struct PendingCall::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  CommandResult result;
};

bool PendingCall::answered() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  // replies counts callback runs. Any count above zero means answered, even if more replies come
  // later.
  return state_->result.replies > 0;
}

CommandResult PendingCall::wait() const {
  std::unique_lock lock(state_->mutex);
  // The predicate covers spurious wakeups and a reply that came before wait was entered. This
  // blocks for ever if no reply comes, and it needs state_ to have been set by start.
  state_->changed.wait(lock, [&] { return state_->result.replies > 0; });
  return state_->result;
}

PendingCall CommandHarness::start(std::string_view command, const nlohmann::json& args) {
  PendingCall call;
  call.state_ = std::make_shared<PendingCall::State>();
  const vlm_print_server::CommandStores stores{selected_printer, printer_settings};
  call.handled = vlm_print_server::invoke_handler(
      command, args, app,
      [state = call.state_](vlm_print_server::CommandOutcome outcome) {
        std::lock_guard lock(state->mutex);
        ++state->result.replies;
        state->result.outcome = std::move(outcome);
        state->changed.notify_all();
      },
      stores);
  // The callback may already be running on another thread, so handled is written under the same
  // lock.
  std::lock_guard lock(call.state_->mutex);
  call.state_->result.handled = call.handled;
  return call;
}

CommandResult CommandHarness::call(std::string_view command, const nlohmann::json& args) {
  const PendingCall call = start(command, args);
  // An unhandled command never replies, and waiting for it would block for ever, so the result
  // comes back at once with handled false and zero replies.
  if (!call.handled) {
    CommandResult result;
    result.handled = false;
    return result;
  }
  return call.wait();
}

CommandResult CommandHarness::call_json(std::string_view command, std::string_view args_json) {
  // parse throws on malformed text, so bad JSON ends the test before any handler runs.
  return call(command, nlohmann::json::parse(args_json));
}

}  // namespace vlm_test
