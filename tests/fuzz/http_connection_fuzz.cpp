// The HTTP layer: the input is everything a client sends on one connection (heads, bodies,
// pipelined requests, garbage), served by the connection code with the product's limits over a
// socket pair, the client's side closing for sending once all of it is written.
//  - The requests the handler gets are those that an independent reading of the same bytes finds
//    (Beast's own request parser with the same limits), in order, with the same method, target
//    and body.
//  - What comes back is a well-formed sequence of HTTP/1.1 answers and nothing else: one answer
//    per handled request, equal to the handler's, then at most one refusal of the layer (400,
//    413, 431, 503) after which nothing follows; every answer has its length and a Date, and the
//    service's own answers the CORS headers.
//  - Every answer body is one of the documented texts.
// The handler is the product's, except that a print request that reads is answered without
// printing (the print job has harnesses and tests of its own).

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "fuzz_check.h"
#include "server/connection.h"
#include "server/print_request.h"
#include "server/request_handler.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vlm_print_server::server;
using asio::ip::tcp;

struct Seen {
  Request request;
  Response response;
};

const Response& printed_answer() {
  static const Response answer = [] {
    Response r;
    r.headers = {{"Access-Control-Allow-Origin", "*"},
                 {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                 {"Access-Control-Allow-Headers", "Content-Type"},
                 {"Content-Type", "application/json"}};
    r.body = R"({"success":true,"message":"Print job sent to Fuzz with settings: None","job_id":"1"})";
    return r;
  }();
  return answer;
}

asio::awaitable<Response> handler(std::vector<Seen>& seen, Request request,
                                  const ServiceContext& context) {
  Seen entry{request, {}};
  if (request.method == "POST" && request_path(request.target) == "/" &&
      parse_print_request(request.body)) {
    entry.response = printed_answer();
  } else {
    auto answer = handle_request(std::move(request), context);
    entry.response = co_await std::move(answer);
  }
  seen.push_back(entry);
  co_return entry.response;
}

// The client: sends everything, then closes for sending; reads until the server closes.
asio::awaitable<void> send_all(tcp::socket& client, std::string_view input) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(input),
                                            asio::as_tuple(asio::use_awaitable));
  (void)n;
  (void)ec;
  boost::system::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(tcp::socket& client, std::string& out) {
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk),
                                                   asio::as_tuple(asio::use_awaitable));
    out.append(chunk, n);
    if (ec) break;
  }
}

struct Parsed {
  std::string method, target, body;
};

// Beast's own reading of the byte stream, request after request, with the product's limits.
std::vector<Parsed> requests_in(std::string_view input) {
  std::vector<Parsed> out;
  boost::beast::flat_buffer buffer;
  buffer.commit(asio::buffer_copy(buffer.prepare(input.size()), asio::buffer(input)));
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_SIZE));
    parser.body_limit(MAX_REQUEST_BODY_SIZE);
    parser.eager(true);
    boost::system::error_code ec;
    while (!parser.is_done() && buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
        continue;
      }
      if (ec) break;
    }
    if (!parser.is_done()) {
      // A complete head whose body the stream cuts short still reaches the layer.
      if (!ec && parser.is_header_done()) {
        parser.put_eof(ec);
        if (!ec && parser.is_done()) {
          auto& m = parser.get();
          out.push_back({std::string(m.method_string()), std::string(m.target()), m.body()});
        }
      }
      return out;
    }
    auto& m = parser.get();
    out.push_back({std::string(m.method_string()), std::string(m.target()), m.body()});
    if (!parser.keep_alive()) return out;
  }
}

struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool close = false;
};

std::optional<std::string> field(const Answer& a, std::string_view name) {
  for (const auto& [n, v] : a.fields)
    if (boost::beast::iequals(n, name)) return v;
  return std::nullopt;
}

bool has_cors(const Answer& a) {
  return field(a, "Access-Control-Allow-Origin") == "*" &&
         field(a, "Access-Control-Allow-Methods") == "GET, POST, OPTIONS" &&
         field(a, "Access-Control-Allow-Headers") == "Content-Type";
}

std::string print_response(std::string_view message) {
  return fmt::format(R"({{"success":false,"message":"{}","job_id":null}})", message);
}

// The answers in the output; `head_only(i)` says whether the i-th answer is one to a HEAD request.
std::vector<Answer> answers_in(std::string_view output, const std::vector<bool>& head_only) {
  std::vector<Answer> out;
  std::size_t offset = 0;
  std::size_t final_answers = 0;
  while (offset < output.size()) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::nullopt);
    parser.eager(true);
    if (final_answers < head_only.size() && head_only[final_answers]) parser.skip(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(asio::buffer(output.substr(offset)), ec);
    FUZZ_CHECK_MSG(!ec && parser.is_done(), fmt::format("answer {} unreadable ({}): {}", out.size(),
                                                        ec.message(), output.substr(offset, 200)));
    offset += used;
    const auto& m = parser.get();
    Answer a;
    a.status = m.result_int();
    for (const auto& f : m) a.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
    a.body = m.body();
    a.close = !m.keep_alive();
    FUZZ_CHECK(m.version() == 11);
    if (a.status != 100) ++final_answers;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  tcp::socket server(io);
  tcp::socket client(io);
  server.assign(tcp::v4(), fds[0]);
  client.assign(tcp::v4(), fds[1]);

  std::vector<Seen> seen;
  ConnectionSettings settings;
  settings.handler = [&seen](Request request, const ServiceContext& context) {
    return handler(seen, std::move(request), context);
  };
  settings.context.executor = io.get_executor();
  std::string output;
  asio::co_spawn(io, serve_connection(std::move(server), std::move(settings)), asio::detached);
  asio::co_spawn(io, send_all(client, input), asio::detached);
  asio::co_spawn(io, receive_all(client, output), asio::detached);
  io.run();

  // The handler got what the bytes hold, in order.
  const std::vector<Parsed> expected = requests_in(input);
  FUZZ_CHECK_MSG(seen.size() <= expected.size(),
                 fmt::format("{} handled, {} in the stream", seen.size(), expected.size()));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    FUZZ_CHECK_MSG(seen[i].request.method == expected[i].method, seen[i].request.method);
    FUZZ_CHECK_MSG(seen[i].request.target == expected[i].target, seen[i].request.target);
    FUZZ_CHECK_MSG(seen[i].request.body == expected[i].body,
                   fmt::format("request {}: body of {} bytes, {} expected", i,
                               seen[i].request.body.size(), expected[i].body.size()));
  }

  // One answer per handled request, then at most one refusal, then nothing.
  std::vector<bool> head_only;
  for (const auto& p : expected) head_only.push_back(p.method == "HEAD");
  const std::vector<Answer> answers = answers_in(output, head_only);
  std::size_t handled = 0;
  bool closed = false;
  for (const Answer& a : answers) {
    FUZZ_CHECK_MSG(!closed, "an answer after the connection's last");
    FUZZ_CHECK(field(a, "Date").has_value());
    if (a.status == 100) continue;
    FUZZ_CHECK(field(a, "Content-Length").has_value());
    const bool head = handled < head_only.size() && head_only[handled];
    if (handled < seen.size()) {
      const Response& r = seen[handled].response;
      FUZZ_CHECK_MSG(a.status == r.status, fmt::format("status {} for {}", a.status, r.status));
      FUZZ_CHECK(head ? a.body.empty() : a.body == r.body);
      FUZZ_CHECK(has_cors(a));
      // The documented answers of the print road and the routes.
      switch (r.status) {
        case 200:
          FUZZ_CHECK(r.body.empty() || r.body == printed_answer().body);
          break;
        case 404:
          FUZZ_CHECK(r.body == "Endpoint not found");
          break;
        case 400:
          FUZZ_CHECK_MSG(r.body == print_response("Invalid request format: Missing 'img' parameter") ||
                             r.body == print_response("Invalid request format: Invalid data URL format"),
                         r.body);
          break;
        default:
          FUZZ_CHECK_MSG(false, fmt::format("status {} from the handler", r.status));
      }
      ++handled;
      closed = a.close;
      continue;
    }
    // The layer's own last word.
    closed = true;
    FUZZ_CHECK_MSG(a.close, fmt::format("refusal {} keeps the connection", a.status));
    switch (a.status) {
      case 400:
        // A request that breaks HTTP/1.1 (no body), or a body that broke off.
        FUZZ_CHECK_MSG(a.body.empty() || (has_cors(a) && (head || a.body == print_response("Failed to read request body"))),
                       a.body);
        break;
      case 431:
        FUZZ_CHECK(a.body.empty());
        break;
      case 413:
        FUZZ_CHECK(has_cors(a));
        FUZZ_CHECK(head || a.body == print_response(fmt::format("Request body too large (max {} bytes)",
                                                               MAX_REQUEST_BODY_SIZE)));
        break;
      case 503:
        FUZZ_CHECK(has_cors(a));
        FUZZ_CHECK(head || a.body == print_response("Server busy: too many requests in progress, try again"));
        break;
      default:
        FUZZ_CHECK_MSG(false, fmt::format("refusal with status {}", a.status));
    }
  }
  FUZZ_CHECK_MSG(handled == seen.size(), fmt::format("{} answers for {} requests", handled, seen.size()));
  return 0;
}
