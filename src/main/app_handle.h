#pragma once
// What a command may ask of the application: its version, its paths, the file manager to start,
// and a way to send events to the page. The window shell provides its own; tests provide theirs.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vlm_print_server {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // "1.0.2".
  virtual std::string version() const = 0;
  // The application's log folder (it need not exist), or the path service's error text.
  virtual std::expected<std::filesystem::path, std::string> log_dir() const = 0;
  // The program that opens a path in the file manager.
  virtual std::string file_manager() const = 0;
  // Sends an event with a JSON payload to every web view; does not wait for it to arrive.
  virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
  // Starts the print service on a thread of its own unless one runs; does not wait for it.
  virtual void start_print_service() = 0;
};

// The real version, log folder, file manager and print service; sends no events: the program's
// handle (main.cpp) sends them through the window shell.
class DefaultAppHandle : public AppHandle {
 public:
  std::string version() const override;
  std::expected<std::filesystem::path, std::string> log_dir() const override;
  std::string file_manager() const override;
  void emit(std::string_view event, const nlohmann::json& payload) override;
  // The product's endpoint, port 48378.
  void start_print_service() override;
};

}  // namespace vlm_print_server
