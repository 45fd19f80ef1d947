#pragma once
// A stand-in request handler for service tests: answers every request with the CORS headers, a
// header echoing method and target, and the body's size, and keeps what it saw.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "server/listener.h"

namespace vlm_test {

struct SeenRequests {
  std::mutex mutex;
  std::vector<vlm_print_server::server::Request> requests;
  // When set, each request waits for it before answering (like a long print job).
  std::shared_future<void> hold;
  std::atomic<int> entered{0};  // requests that reached the handler

  std::vector<vlm_print_server::server::Request> snapshot() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

vlm_print_server::server::RequestHandler echo_handler(std::shared_ptr<SeenRequests> seen);

}  // namespace vlm_test
