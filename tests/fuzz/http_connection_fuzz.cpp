// The HTTP layer: the input is everything a client sends on one connection (heads, bodies,
// pipelined requests, a request cut short, garbage), served by the connection code with the
// product's limits over a socket pair; the client closes for sending once all of it is written.
// A mark in the input stands for a long run of one byte, so that heads and bodies beyond the
// limits can be reached from small inputs.
//  - An independent reading of the same bytes (Beast's own parser, request after request, with
//    the routing and framing rules of the service) says which answers must come back, in order:
//    one per request, an interim 100 Continue where the client asked for one and its body is
//    read, and at most one refusal of the layer (400 for a request that breaks HTTP/1.1 or whose
//    body broke off, 431 for a head over its limit, 413 for a print body over its limit), after
//    which nothing follows.
//  - Once the connection has ended, the memory it was charged and its peer's place are back.
//  - The handler gets exactly the requests that reading finds: method, target, and the body on
//    the print road (other routes are answered from the head and get none).
//  - Every answer is a well-formed HTTP/1.1 response: one Content-Length that matches its body,
//    no other framing, a Date in the HTTP form, the three CORS headers in their order on every
//    answer, "Connection: close" exactly on the last answer of a connection that ends,
//    "Connection: keep-alive" exactly on the answers that keep an HTTP/1.0 client's connection,
//    and a body that is one of the documented texts.
// The handler is the product's, except that a print request that reads is answered as printed
// without printing (the print job has tests and harnesses of its own).

#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_check.h"
#include "server/connection.h"
#include "server/print_request.h"
#include "server/request_handler.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using namespace vlm_print_server::server;
using asio::ip::tcp;
using boost::system::error_code;

// "\xFF\xFE", a count (two bytes, high first) and a byte: that byte, 16 times the count over.
constexpr std::string_view kRunMark = "\xFF\xFE";
constexpr std::size_t kRunUnit = 16;
// Past the head limit and the read buffer, so that both refusals can be reached.
constexpr std::size_t kMaxStream = 640 * 1024;
// The largest body of another route that the connection skips to serve the next request.
constexpr std::size_t kMaxSkippedBody = 64 * 1024;
// The connection's read buffer: a head, and room for what follows it.
constexpr std::size_t kReadBuffer = MAX_REQUEST_HEAD_SIZE + 64 * 1024;

std::string expand(std::string_view input) {
  std::string out;
  while (!input.empty() && out.size() < kMaxStream) {
    const std::size_t mark = input.find(kRunMark);
    if (mark == std::string_view::npos || mark + 5 > input.size()) {
      out.append(input);
      break;
    }
    out.append(input.substr(0, mark));
    const std::size_t count = (std::size_t{static_cast<unsigned char>(input[mark + 2])} << 8) |
                              static_cast<unsigned char>(input[mark + 3]);
    out.append(std::min(count * kRunUnit, kMaxStream - std::min(kMaxStream, out.size())),
               input[mark + 4]);
    input.remove_prefix(mark + 5);
  }
  if (out.size() > kMaxStream) out.resize(kMaxStream);
  return out;
}

// --- What the handler sees and answers. ---

struct Seen {
  Request request;
  Response response;
};

constexpr std::string_view kPrintedBody =
    R"({"success":true,"message":"Print job sent to Fuzz with settings: None","job_id":"1"})";

asio::awaitable<Response> record(std::vector<Seen>& seen, Request request,
                                 const ServiceContext& context) {
  Seen entry{request, {}};
  if (request.method == "POST" && request_path(request.target) == "/" &&
      parse_print_request(request.body)) {
    entry.response.headers = {{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                              {"Access-Control-Allow-Headers", "Content-Type"},
                              {"Content-Type", "application/json"}};
    entry.response.body = kPrintedBody;
  } else {
    auto answer = handle_request(std::move(request), context);
    entry.response = co_await std::move(answer);
  }
  seen.push_back(entry);
  co_return entry.response;
}

// --- The client side. ---

asio::awaitable<void> send_all(tcp::socket& client, std::string_view stream) {
  auto [ec, n] =
      co_await asio::async_write(client, asio::buffer(stream), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  (void)n;
  error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(tcp::socket& client, std::string& out) {
  constexpr std::size_t kChunk = 16 * 1024;
  const std::unique_ptr<char[]> chunk(new char[kChunk]);
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk.get(), kChunk),
                                                   asio::as_tuple(asio::use_awaitable));
    out.append(chunk.get(), n);
    if (ec) break;
  }
}

// --- The independent reading of the stream. ---

// The route of a request, from the rules of the endpoint: POST to the path "/" (query aside; an
// absolute-form target with an empty path names "/") is the print road.
bool is_scheme(std::string_view s) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !alpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

bool prints(std::string_view method, std::string_view target) {
  if (method != "POST") return false;
  std::string_view path;
  if (target.starts_with('/')) {
    path = target;
  } else {
    const std::size_t sep = target.find("://");
    if (sep == std::string_view::npos || !is_scheme(target.substr(0, sep))) return false;
    const std::string_view rest = target.substr(sep + 3);
    const std::size_t start = rest.find_first_of("/?#");
    if (start == std::string_view::npos) return true;
    path = rest.substr(start);
  }
  path = path.substr(0, path.find_first_of("?#"));
  return path.empty() || path == "/";
}

class Reader : public http::basic_parser<true> {
 public:
  std::string method, target, body;
  int version = 11;
  bool expect_continue = false;
  bool transfer_encoding = false;

 private:
  void on_request_impl(http::verb, beast::string_view m, beast::string_view t, int v,
                       error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (name == http::field::expect && beast::iequals(value, "100-continue"))
      expect_continue = true;
    if (name == http::field::transfer_encoding) transfer_encoding = true;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(beast::string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}
};

// HeadUnended: a head that breaks HTTP/1.1 but has no end in the stream (within its limit). How
// much of it the parser has seen when the stream ends depends on how the reads cut it: the layer
// refuses it (400, or 431 past the limit), or sees a message cut short and says nothing.
enum class Kind {
  Continue,
  Answer,
  Malformed,
  HeadTooLarge,
  HeadUnended,
  BodyTooLarge,
  BodyBroken
};

struct Expected {
  Kind kind;
  bool head_only = false;
  bool close = true;
  Request request{};  // Kind::Answer: what the handler gets
  // A head over its limit that has a further fault: whether the layer sees the length or the
  // fault first depends on how the reads cut the head.
  std::optional<Kind> or_else{};
  int version = 11;  // Kind::Answer: the request's HTTP version
};

// Feeds `stream` from `offset` to the parser as the connection's reads would: never more at once
// than its read buffer holds. True when the parser is done with its current part (the head, or
// the whole message).
bool feed(Reader& reader, std::string_view stream, std::size_t& offset, error_code& ec) {
  for (;;) {
    const std::string_view window = stream.substr(offset, kReadBuffer);
    const std::size_t used = reader.put(asio::buffer(window.data(), window.size()), ec);
    offset += used;
    if (ec == http::error::need_more) {
      ec = {};
      if (used > 0) continue;
      // A part that does not fit the buffer is refused; otherwise the stream has ended.
      if (window.size() == kReadBuffer) {
        ec = http::error::buffer_overflow;
        return false;
      }
      reader.put_eof(ec);
      return !ec && reader.is_done();
    }
    if (ec) return false;
    if (reader.is_done() || (!reader.eager() && reader.is_header_done())) return true;
    if (used == 0) {
      reader.put_eof(ec);
      return !ec && reader.is_done();
    }
  }
}

std::vector<Expected> expected_answers(std::string_view stream) {
  std::vector<Expected> out;
  std::size_t offset = 0;
  while (offset < stream.size()) {
    Reader reader;
    reader.header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD_SIZE));
    reader.body_limit(boost::none);
    reader.eager(false);
    error_code ec;
    const std::size_t head_start = offset;
    if (!feed(reader, stream, offset, ec) || !reader.is_header_done()) {
      // The stream ends inside a head (or with blank lines): no answer, unless that part is over
      // the limit. Anything else breaks HTTP/1.1.
      const bool ended =
          stream.substr(head_start, MAX_REQUEST_HEAD_SIZE).find("\r\n\r\n") != std::string::npos;
      if (!ec || ec == http::error::partial_message) {
        if (stream.size() - head_start > MAX_REQUEST_HEAD_SIZE) out.push_back({Kind::HeadUnended});
        return out;
      }
      out.push_back({!ended                            ? Kind::HeadUnended
                     : ec == http::error::header_limit ? Kind::HeadTooLarge
                                                       : Kind::Malformed});
      return out;
    }
    // A body of unknown length, or one over the print road's limit.
    std::optional<Kind> fault;
    const auto length = reader.content_length();
    if (reader.transfer_encoding && !reader.chunked())
      fault = Kind::Malformed;
    else if (prints(reader.method, reader.target) && length && *length > MAX_REQUEST_BODY_SIZE)
      fault = Kind::BodyTooLarge;
    if (offset - head_start > MAX_REQUEST_HEAD_SIZE) {
      out.push_back({Kind::HeadTooLarge, false, true, {}, fault});
      return out;
    }
    if (fault) {
      out.push_back({*fault});
      return out;
    }
    const bool head_only = reader.method == "HEAD";
    const bool expect = reader.expect_continue && reader.version >= 11;
    const bool has_body = reader.chunked() || (length && *length > 0);
    Request request{reader.method, reader.target, {}};

    if (!prints(reader.method, reader.target)) {
      const bool skip = has_body && !reader.chunked() && !expect && *length <= kMaxSkippedBody;
      const bool keep = reader.keep_alive() && (!has_body || skip);
      out.push_back({Kind::Answer, head_only, !keep, request, {}, reader.version});
      if (!keep || (has_body && !skip)) return out;
      if (skip) {
        if (stream.size() - offset < *length) return out;
        offset += static_cast<std::size_t>(*length);
      }
      continue;
    }

    if (has_body && expect) out.push_back({Kind::Continue});
    if (reader.chunked()) {
      reader.body_limit(static_cast<std::uint64_t>(MAX_REQUEST_BODY_SIZE));
      reader.eager(true);
      if (!feed(reader, stream, offset, ec)) {
        out.push_back(
            {ec == http::error::body_limit ? Kind::BodyTooLarge : Kind::BodyBroken, head_only});
        return out;
      }
      request.body = std::move(reader.body);
    } else if (has_body) {
      if (stream.size() - offset < *length) {
        out.push_back({Kind::BodyBroken, head_only});
        return out;
      }
      request.body = stream.substr(offset, static_cast<std::size_t>(*length));
      offset += static_cast<std::size_t>(*length);
    }
    const bool keep = reader.keep_alive();
    out.push_back({Kind::Answer, head_only, !keep, std::move(request), {}, reader.version});
    if (!keep) return out;
  }
  return out;
}

// --- The answers that came back. ---

struct Answer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  bool close = false;
};

std::vector<std::string> values(const Answer& a, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : a.fields)
    if (beast::iequals(n, name)) out.push_back(v);
  return out;
}

std::optional<std::size_t> position(const Answer& a, std::string_view name) {
  for (std::size_t i = 0; i < a.fields.size(); ++i)
    if (beast::iequals(a.fields[i].first, name)) return i;
  return std::nullopt;
}

void check_cors(const Answer& a) {
  FUZZ_CHECK(values(a, "Access-Control-Allow-Origin") == std::vector<std::string>{"*"});
  FUZZ_CHECK(values(a, "Access-Control-Allow-Methods") ==
             std::vector<std::string>{"GET, POST, OPTIONS"});
  FUZZ_CHECK(values(a, "Access-Control-Allow-Headers") == std::vector<std::string>{"Content-Type"});
  FUZZ_CHECK(
      *position(a, "Access-Control-Allow-Origin") < *position(a, "Access-Control-Allow-Methods") &&
      *position(a, "Access-Control-Allow-Methods") < *position(a, "Access-Control-Allow-Headers"));
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool is_http_date(std::string_view d) {
  static constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (d.size() != 29) return false;
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i)
      if (d[i] < '0' || d[i] > '9') return false;
    return true;
  };
  return std::find(std::begin(days), std::end(days), d.substr(0, 3)) != std::end(days) &&
         d.substr(3, 2) == ", " && digits(5, 2) && d[7] == ' ' &&
         std::find(std::begin(months), std::end(months), d.substr(8, 3)) != std::end(months) &&
         d[11] == ' ' && digits(12, 4) && d[16] == ' ' && digits(17, 2) && d[19] == ':' &&
         digits(20, 2) && d[22] == ':' && digits(23, 2) && d.substr(25) == " GMT";
}

std::string print_response(std::string_view message) {
  return fmt::format(R"({{"success":false,"message":"{}","job_id":null}})", message);
}

// The next answer in `output` from `offset`, read as an answer to a HEAD request when `head_only`.
Answer next_answer(std::string_view output, std::size_t& offset, bool head_only) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  parser.eager(true);
  parser.skip(head_only);
  error_code ec;
  const std::string_view rest = output.substr(offset);
  const std::size_t used = parser.put(asio::buffer(rest.data(), rest.size()), ec);
  FUZZ_CHECK_MSG(!ec && parser.is_done(),
                 fmt::format("answer unreadable ({}): {}", ec.message(), rest.substr(0, 300)));
  offset += used;
  const auto& m = parser.get();
  FUZZ_CHECK(m.version() == 11);
  Answer a;
  a.status = m.result_int();
  for (const auto& f : m)
    a.fields.emplace_back(std::string(f.name_string()), std::string(f.value()));
  a.body = m.body();
  a.close = !m.keep_alive();
  return a;
}

void check_answer(const Answer& a, Expected e, const Seen* seen) {
  if (e.or_else && a.status != 431) e.kind = *e.or_else;
  const bool interim = e.kind == Kind::Continue;
  if (interim) {
    FUZZ_CHECK_MSG(a.status == 100, fmt::format("status {} for 100 Continue", a.status));
    FUZZ_CHECK(a.fields.empty());
    return;
  }
  FUZZ_CHECK(values(a, "Transfer-Encoding").empty());
  const auto lengths = values(a, "Content-Length");
  FUZZ_CHECK(lengths.size() == 1);
  const auto dates = values(a, "Date");
  FUZZ_CHECK_MSG(dates.size() == 1 && is_http_date(dates[0]), dates.empty() ? "" : dates[0]);
  FUZZ_CHECK_MSG(a.close == e.close,
                 fmt::format("status {}: close {}, {} expected", a.status, a.close, e.close));
  const auto connection = values(a, "Connection");
  if (e.close)
    FUZZ_CHECK(connection == std::vector<std::string>{"close"});
  else if (e.kind == Kind::Answer && e.version < 11)
    FUZZ_CHECK(connection == std::vector<std::string>{"keep-alive"});
  else
    FUZZ_CHECK(connection.empty());
  if (e.head_only) FUZZ_CHECK(a.body.empty());
  // What the body is (for a HEAD request: what it would have been).
  auto body_is = [&](std::string_view text) {
    FUZZ_CHECK_MSG(lengths[0] == std::to_string(text.size()), lengths[0]);
    FUZZ_CHECK_MSG(e.head_only || a.body == text, a.body);
  };
  const bool json = values(a, "Content-Type") == std::vector<std::string>{"application/json"};
  switch (e.kind) {
    case Kind::Malformed:
    case Kind::HeadTooLarge:
    case Kind::HeadUnended:
      FUZZ_CHECK_MSG(e.kind == Kind::Malformed      ? a.status == 400
                     : e.kind == Kind::HeadTooLarge ? a.status == 431
                                                    : a.status == 400 || a.status == 431,
                     fmt::format("status {} for a refused head", a.status));
      check_cors(a);
      FUZZ_CHECK(values(a, "Content-Type").empty());
      body_is("");
      return;
    case Kind::BodyTooLarge:
      FUZZ_CHECK_MSG(a.status == 413, fmt::format("status {} for a body too large", a.status));
      check_cors(a);
      FUZZ_CHECK(json);
      body_is(print_response(
          fmt::format("Request body too large (max {} bytes)", MAX_REQUEST_BODY_SIZE)));
      return;
    case Kind::BodyBroken:
      FUZZ_CHECK_MSG(a.status == 400, fmt::format("status {} for a broken body", a.status));
      check_cors(a);
      FUZZ_CHECK(values(a, "Content-Type").empty());
      body_is(print_response("Failed to read request body"));
      return;
    case Kind::Continue:
    case Kind::Answer:
      break;
  }
  // An answer of the handler, sent as it was given.
  FUZZ_CHECK(seen != nullptr);
  FUZZ_CHECK_MSG(a.status == seen->response.status,
                 fmt::format("status {} for {}", a.status, seen->response.status));
  check_cors(a);
  body_is(seen->response.body);
  const Request& r = e.request;
  if (r.method == "OPTIONS") {
    FUZZ_CHECK(a.status == 200);
    body_is("");
    FUZZ_CHECK(values(a, "Content-Type").empty());
  } else if (!prints(r.method, r.target)) {
    FUZZ_CHECK(a.status == 404);
    body_is("Endpoint not found");
    FUZZ_CHECK(values(a, "Content-Type").empty());
  } else if (a.status == 200) {
    FUZZ_CHECK(json);
    body_is(kPrintedBody);
  } else {
    FUZZ_CHECK_MSG(a.status == 400, fmt::format("status {} on the print road", a.status));
    FUZZ_CHECK(values(a, "Content-Type").empty());
    const std::string missing = print_response("Invalid request format: Missing 'img' parameter");
    const std::string no_comma = print_response("Invalid request format: Invalid data URL format");
    FUZZ_CHECK_MSG(seen->response.body == missing || seen->response.body == no_comma,
                   seen->response.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string stream = expand(std::string_view(reinterpret_cast<const char*>(data), size));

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
    return record(seen, std::move(request), context);
  };
  settings.context.executor = io.get_executor();
  settings.admission.linger_timeout = std::chrono::milliseconds(100);
  std::string output;
  const auto shared = make_connection_shared(std::move(settings));
  asio::co_spawn(io, handle_connection(std::move(server), shared), asio::detached);
  asio::co_spawn(io, send_all(client, stream), asio::detached);
  asio::co_spawn(io, receive_all(client, output), asio::detached);
  io.run();
  // Whatever way the connection ended, it gave back all it held.
  const HeldNow held = held_now(*shared);
  FUZZ_CHECK_MSG(held.bytes == 0 && held.peers == 0,
                 fmt::format("{} bytes and {} peers held after the end", held.bytes, held.peers));

  const std::vector<Expected> expected = expected_answers(stream);
  std::size_t handled = 0;
  std::size_t offset = 0;
  for (const Expected& e : expected) {
    if (e.kind == Kind::HeadUnended && offset == output.size()) break;
    FUZZ_CHECK_MSG(offset < output.size(),
                   fmt::format("{} answers expected, the connection ended after {} bytes",
                               expected.size(), output.size()));
    const Answer a = next_answer(output, offset, e.head_only && e.kind != Kind::Continue);
    const Seen* s = nullptr;
    if (e.kind == Kind::Answer) {
      FUZZ_CHECK_MSG(handled < seen.size(), "an answer without a request handled");
      s = &seen[handled++];
      FUZZ_CHECK_MSG(s->request.method == e.request.method, s->request.method);
      FUZZ_CHECK_MSG(s->request.target == e.request.target, s->request.target);
      FUZZ_CHECK_MSG(s->request.body == e.request.body,
                     fmt::format("request {}: body of {} bytes, {} expected", handled - 1,
                                 s->request.body.size(), e.request.body.size()));
    }
    check_answer(a, e, s);
  }
  FUZZ_CHECK_MSG(handled == seen.size(),
                 fmt::format("{} requests handled, {} expected", seen.size(), handled));
  FUZZ_CHECK_MSG(offset == output.size(),
                 fmt::format("more after the last answer: {}", output.substr(offset, 300)));
  return 0;
}
