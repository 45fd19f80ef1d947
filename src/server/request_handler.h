#pragma once
// The print endpoint's one request handler: routing, the CORS headers of every answer, and the
// answers of the print road.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "server/http_types.h"

namespace vlm_print_server::server {

// Always answers. OPTIONS anywhere: 200, empty body. POST "/": the print road. Anything else:
// 404 "Endpoint not found".
boost::asio::awaitable<Response> handle_request(Request request, const ServiceContext& context);

// The answer when the body could not be read (the connection layer reads it): logs the Error
// line with the HTTP layer's text and gives the 400.
Response body_read_failure_response(std::string_view http_error);

// The path part of a request target without its query; an absolute-form target without a path
// gives "/".
std::string_view request_path(std::string_view target);

// True for POST "/", the one route whose answer depends on the body. The connection layer reads a
// body only for it; every other route is answered from the request head alone.
bool is_print_route(std::string_view method, std::string_view target);

}  // namespace vlm_print_server::server
