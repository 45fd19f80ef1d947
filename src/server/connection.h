#pragma once
// One connection served as the listener serves each accepted connection: HTTP/1.1 with keep-alive,
// the request handler for every request, the body limits and the service's refusals. Tests and the
// fuzz harness drive it over a socket of their own (a socket pair), with a handler of their own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/admission.h"
#include "server/http_types.h"
#include "server/limits.h"

namespace vlm_print_server::server {

struct ConnectionSettings {
  RequestHandler handler;  // empty: handle_request
  ServiceContext context;  // what the handler is given
  std::size_t max_body_size = MAX_REQUEST_BODY_SIZE;
  // Shared by every connection served with one make_connection_shared; serve_connection's alone.
  // Its blocking pool is the context's.
  AdmissionSettings admission;
  std::chrono::milliseconds head_timeout = HEAD_TIMEOUT;
  std::chrono::milliseconds body_timeout = BODY_TIMEOUT;
  std::chrono::milliseconds body_deadline_base = BODY_DEADLINE_BASE;
  std::size_t body_min_rate = BODY_MIN_RATE;
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  std::chrono::milliseconds send_timeout = SEND_TIMEOUT;
};

// What the connections of one service share: the handler and its context, the limits and their
// admission.
struct ConnectionShared;
std::shared_ptr<ConnectionShared> make_connection_shared(ConnectionSettings settings);
HeldNow held_now(const ConnectionShared& shared);

// Who lets the connections of `shared` in, and how much they may hold.
Admission& admission(ConnectionShared& shared);

// Serves `socket` until the connection ends, then closes it. `open` is its place among the
// connections open; without one it takes its own, and is closed at once at the bound.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               std::shared_ptr<ConnectionShared> shared,
                                               OpenConnection open);
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket socket,
                                               std::shared_ptr<ConnectionShared> shared);
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              ConnectionSettings settings);

// The text of an I/O error: system errors as the system words them, with their code.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace vlm_print_server::server
