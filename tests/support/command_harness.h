#pragma once
// Calls commands the way the window shell does: a name, JSON arguments, an application handle and
// a reply, with stores of the test's own so that poisoning one never leaks into other tests.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/app_handle.h"
#include "main/commands.h"

namespace vlm_test {

// The real version; a log folder and file manager of the test's choosing; records emitted events.
class TestAppHandle : public vlm_print_server::DefaultAppHandle {
 public:
  explicit TestAppHandle(std::filesystem::path log_dir) : log_dir_(std::move(log_dir)) {}
  std::expected<std::filesystem::path, std::string> log_dir() const override;
  std::string file_manager() const override { return file_manager_; }
  void emit(std::string_view event, const nlohmann::json& payload) override;
  // A service on a free loopback port (never the product's); each call's result is kept.
  void start_print_service() override;

  void fail_log_dir(std::string error) { log_dir_error_ = std::move(error); }
  void set_file_manager(std::string program) { file_manager_ = std::move(program); }
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<bool> service_starts;

 private:
  std::filesystem::path log_dir_;
  std::optional<std::string> log_dir_error_;
  std::string file_manager_ = "true";
};

struct CommandResult {
  bool handled = false;
  int replies = 0;
  vlm_print_server::CommandOutcome outcome;

  // The answer as compact JSON, or "error: {text}".
  std::string text() const;
};

// A call whose answer may come after the dispatcher has returned (the print commands answer from
// the print pool).
class PendingCall {
 public:
  bool handled = false;
  bool answered() const;
  // Waits for the answer of a handled call, then gives it (replies counted so far).
  CommandResult wait() const;

 private:
  friend class CommandHarness;
  struct State;
  std::shared_ptr<State> state_;
};

class CommandHarness {
 public:
  explicit CommandHarness(std::filesystem::path log_dir) : app(std::move(log_dir)) {}
  // Calls and waits for the answer of a handled call.
  CommandResult call(std::string_view command,
                     const nlohmann::json& args = nlohmann::json::object());
  // Calls and returns as the dispatcher does.
  PendingCall start(std::string_view command,
                    const nlohmann::json& args = nlohmann::json::object());
  // Parses the arguments from JSON text first, as the shell does.
  CommandResult call_json(std::string_view command, std::string_view args_json);

  TestAppHandle app;
  vlm_print_server::SelectedPrinterStore selected_printer;
  vlm_print_server::PrinterSettingsStore printer_settings;
};

// Leaves the store poisoned, as a holder that fails while it holds the lock does.
template <class Store>
void poison(Store& store) {
  try {
    auto guard = store.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace vlm_test
