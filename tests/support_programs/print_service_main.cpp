// vlm-print-service: the print service in the foreground, for integration checks, benchmarks and
// anyone probing the endpoint from outside before the window exists.
//
//   vlm-print-service [--port N] [--address A] [--printers FILE] [--output DIR]
//
// Serves on A:N (default 0.0.0.0:48378) with the virtual printers of FILE (default: the built-in
// pair) and their pages written to DIR, logs to standard output and ends on SIGINT or SIGTERM.
// The Windows build prints on the machine's own printers (no --printers or --output) and ends on
// Ctrl+C or Ctrl+Break.

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "log/logging.h"
#include "server/listener.h"

#ifdef _WIN32
#include "platform/win32.h"
#else
#include "config/app_identity.h"
#include "platform/stand_in/virtual_printers.h"
#endif

namespace {

class StdoutSink : public vlm_print_server::logging::Sink {
 public:
  void write_record(const vlm_print_server::logging::Record& record) override {
    std::string line(record.line);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

int usage() {
#ifdef _WIN32
  std::cerr << "usage: vlm-print-service [--port N] [--address A]\n";
#else
  std::cerr
      << "usage: vlm-print-service [--port N] [--address A] [--printers FILE] [--output DIR]\n";
#endif
  return 2;
}

#ifdef _WIN32
vlm_print_server::server::PrintService* running_service = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  running_service->stop();
  return TRUE;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  using namespace vlm_print_server;
  server::ServiceOptions options;
  std::string printers;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      try {
        unsigned long port = std::stoul(value);
        if (port > 65535) return usage();
        options.port = static_cast<std::uint16_t>(port);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (arg == "--address") {
      options.address = value;
    } else if (arg == "--printers") {
      printers = value;
    } else if (arg == "--output") {
      output = value;
    } else {
      return usage();
    }
  }

  logging::add_sink(std::make_shared<StdoutSink>());

#ifdef _WIN32
  if (!printers.empty() || !output.empty()) return usage();
  server::PrintService service(std::move(options));
  running_service = &service;
  SetConsoleCtrlHandler(on_console_event, TRUE);
  return service.run() ? 0 : 1;
#else
  vlm_stand_in::Description description = vlm_stand_in::builtin_description();
  if (!printers.empty()) {
    auto loaded = vlm_stand_in::load_description_file(printers);
    if (!loaded) {
      std::cerr << "vlm-print-service: " << printers << ": " << loaded.error() << "\n";
      return 1;
    }
    description = std::move(*loaded);
  }
  if (!output.empty()) description.output_dir = output;
  // Without --output the pages go where the program's go; this description replaces its file.
  vlm_stand_in::set_up_program(
      {.folder_name = std::string(vlm_print_server::config::APP_IDENTIFIER), .complain = {}});
  vlm_stand_in::install(std::move(description));

  // Signals are taken by a thread of their own, which stops the service.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  server::PrintService service(std::move(options));
  std::thread waiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    service.stop();
  });
  const bool listened = service.run();
  // Set-up failed (the log says why) or a signal came: make sure the waiter ends too.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return listened ? 0 : 1;
#endif
}
