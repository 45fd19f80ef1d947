/*
 * Runs at most one PrintService on a thread of its own and lets other threads stop it or ask for
 * its port. The Running slot holds the service under its mutex; the thread body clears the slot
 * and signals ended once run returns, which is what stop_server_thread waits for and what lets a
 * later start begin again.
 */
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "log/logging.h"
#include "platform/os_error.h"
#include "server/listener.h"
#include "server/request_handler.h"

namespace vlm_print_server::server {

namespace {

// The service started by start_server_thread; at most one runs in the process.
struct Running {
  std::mutex mutex;
  std::condition_variable ended;
  std::shared_ptr<PrintService> service;
};

Running& running() {
  static Running instance;
  return instance;
}

}  // namespace

void run_server(ServiceOptions options) {
  PrintService service(std::move(options));
  service.run();
}

void run_server() { run_server(ServiceOptions{}); }

bool start_server_thread() { return start_server_thread(ServiceOptions{}); }

void start_detached_thread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

bool start_server_thread(ServiceOptions options) {
  return start_server_thread(std::move(options), start_detached_thread);
}

bool start_server_thread(ServiceOptions options, const ThreadStarter& start_thread) {
  auto& state = running();
  std::lock_guard lock(state.mutex);
  // A second start while a service holds the slot returns false without building another.
  if (state.service) return false;
  auto service = std::make_shared<PrintService>(std::move(options));
  // Filled before the thread starts, so a stop or port query right after sees the service even
  // before run has begun.
  state.service = service;
  try {
    start_thread([service] {
      service->run();
      auto& state = running();
      std::lock_guard lock(state.mutex);
      // Clears the slot only if it still holds this service, never a later one.
      if (state.service == service) state.service.reset();
      state.ended.notify_all();
    });
  } catch (const std::exception& e) {
    // A service that never ran must not keep the slot, or no later call would start one.
    state.service.reset();
    // A system_error carries an OS code, turned into the platform's text; other exceptions give
    // what().
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    const std::string text = system ? platform::os_error_text(system->code()) : e.what();
    std::cerr << "Failed to create the service thread: " << text << std::endl;
    VLM_ERROR("vlm_print_server::server", "✗ Print server: Failed to create the service thread: {}",
              text);
    return false;
  }
  return true;
}

void stop_server_thread() {
  std::shared_ptr<PrintService> service;
  {
    auto& state = running();
    std::lock_guard lock(state.mutex);
    service = state.service;
  }
  if (!service) return;
  // Called outside the lock, because the thread body needs that lock to clear the slot, which is
  // what ends the wait below.
  service->stop();
  auto& state = running();
  std::unique_lock lock(state.mutex);
  state.ended.wait(lock, [&] { return state.service != service; });
}

std::optional<std::uint16_t> server_thread_port() {
  std::shared_ptr<PrintService> service;
  {
    auto& state = running();
    std::lock_guard lock(state.mutex);
    service = state.service;
  }
  if (!service) return std::nullopt;
  // The local shared_ptr keeps the service alive while waiting, even if its thread clears the slot
  // meanwhile.
  return service->wait_until_listening();
}

RequestHandler default_request_handler() {
  return [](Request request, const ServiceContext& context) {
    return handle_request(std::move(request), context);
  };
}

}  // namespace vlm_print_server::server
