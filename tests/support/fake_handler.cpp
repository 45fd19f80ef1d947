/*
 * Builds a coroutine request handler that counts each request on entry, optionally blocks on a
 * shared future, answers with fixed CORS headers and the body's size, and then stores the request.
 */
#include "support/fake_handler.h"

#include <fmt/format.h>

namespace vlm_test {

using vlm_print_server::server::Request;
using vlm_print_server::server::Response;
using vlm_print_server::server::ServiceContext;

vlm_print_server::server::RequestHandler echo_handler(std::shared_ptr<SeenRequests> seen) {
  return [seen](Request request, const ServiceContext&) -> boost::asio::awaitable<Response> {
    // entered is counted before any hold, so a test can see that a request arrived while it is
    // still held.
    seen->entered.fetch_add(1);
    std::shared_future<void> hold;
    {
      std::lock_guard lock(seen->mutex);
      // The future is copied under the lock and waited on outside it, so other requests and
      // snapshot() are not blocked.
      hold = seen->hold;
    }
    if (hold.valid()) hold.wait();
    Response response;
    response.headers = {{"Access-Control-Allow-Origin", "*"},
                        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                        {"Access-Control-Allow-Headers", "Content-Type"},
                        {"X-Echo", request.method + " " + request.target}};
    // A 5-byte body gives "5 bytes".
    response.body = fmt::format("{} bytes", request.body.size());
    {
      std::lock_guard lock(seen->mutex);
      seen->requests.push_back(std::move(request));
    }
    co_return response;
  };
}

}  // namespace vlm_test
