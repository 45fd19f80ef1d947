#pragma once
// One connection served as the listener serves each accepted connection: HTTP/1.1 with keep-alive,
// the request handler for every request, the body limits and the service's refusals. Tests and the
// fuzz harness drive it over a socket of their own (a socket pair), with a handler of their own.

#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/http_types.h"
#include "server/listener.h"

namespace vlm_print_server::server {

struct ConnectionSettings {
  RequestHandler handler;  // empty: handle_request
  ServiceContext context;  // what the handler is given
  std::size_t max_body_size = MAX_REQUEST_BODY_SIZE;
  std::size_t body_budget = DEFAULT_BODY_BUDGET;  // this connection's alone
  std::chrono::milliseconds linger_timeout{1000};
};

// Serves `socket` until the connection ends, then closes it.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              ConnectionSettings settings);

}  // namespace vlm_print_server::server
