/*
 * Connects the application handle to the process's real pieces: the version constant, the log
 * folder from the path rules, the default file manager and the server thread starter.
 */
#include "main/app_handle.h"

#include "config/app_identity.h"
#include "main/app_paths.h"
#include "main/process_start.h"
#include "server/listener.h"

namespace vlm_print_server {

std::string DefaultAppHandle::version() const { return std::string(config::APP_VERSION); }

std::expected<std::filesystem::path, std::string> DefaultAppHandle::log_dir() const {
  return app_log_dir();
}

std::string DefaultAppHandle::file_manager() const { return default_file_manager(); }

// Every event and payload is dropped unsent.
void DefaultAppHandle::emit(std::string_view, const nlohmann::json&) {}

void DefaultAppHandle::start_print_service() { server::start_server_thread(); }

}  // namespace vlm_print_server
