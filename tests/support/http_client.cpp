/*
 * Implements a blocking HTTP/1.1 client over one asio TCP socket. Impl keeps received bytes in
 * pending. fill adds one read's worth, first polling the native socket when a wait limit is set,
 * and marks whether reading stopped on timeout (gave_up) or at end of stream (at_end).
 * read_response consumes one head, and when framed one body, from pending, leaving later bytes for
 * the next answer. This lets pipelined answers be read one at a time.
 */
#include "support/http_client.h"

#include <stdexcept>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace vlm_test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // ASCII only: adding 32 maps 'A'..'Z' onto 'a'..'z'.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequal(key, name)) return value;
  return std::nullopt;
}

std::vector<std::string> HttpResponse::header_names() const {
  std::vector<std::string> names;
  for (const auto& [key, value] : headers) names.push_back(key);
  return names;
}

std::string make_request(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  // Host is fixed to loopback. Content-Length below is always sent, and is 0 for an empty body.
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
  for (const auto& [key, value] : headers) out += fmt::format("{}: {}\r\n", key, value);
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out += body;
  return out;
}

struct HttpConnection::Impl {
  asio::io_context context;
  tcp::socket socket{context};
  std::string pending;  // received, not yet consumed
  bool at_end = false;
  std::optional<std::chrono::milliseconds> wait_limit;
  bool gave_up = false;

  // Waits for something to read within the limit, if one is set.
  bool readable() {
    // With no limit, reading is reported as possible and read_some simply blocks.
    if (!wait_limit) return true;
    const int ms = static_cast<int>(wait_limit->count());
#ifdef _WIN32
    WSAPOLLFD fd{socket.native_handle(), POLLRDNORM, 0};
    const int ready = ::WSAPoll(&fd, 1, ms);
#else
    pollfd fd{socket.native_handle(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, ms);
#endif
    // A result of 0 means the timeout passed. An error (-1) counts as readable, so read_some then
    // reports it.
    return ready != 0;
  }

  // Reads more bytes; false at the end of the stream (or when the wait limit passes).
  bool fill() {
    if (at_end) return false;
    if (!readable()) {
      gave_up = true;
      return false;
    }
    char chunk[65536];
    boost::system::error_code ec;
    // Any error, including end of file and a reset, marks the stream ended for good.
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    if (ec) {
      at_end = true;
      return false;
    }
    pending.append(chunk, n);
    return true;
  }
};

HttpConnection::HttpConnection(std::uint16_t port) : HttpConnection(port, std::string()) {}

HttpConnection::HttpConnection(std::uint16_t port, const std::string& from)
    : impl_(std::make_unique<Impl>()) {
  // Binding to a chosen local address before connecting sets the source address the server sees.
  // Port 0 lets the system choose the port.
  if (!from.empty()) {
    impl_->socket.open(tcp::v4());
    impl_->socket.bind(tcp::endpoint(asio::ip::make_address_v4(from), 0));
  }
  impl_->socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  // Turning off Nagle's algorithm makes small writes go out at once.
  impl_->socket.set_option(tcp::no_delay(true));
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::send(std::string_view bytes) {
  asio::write(impl_->socket, asio::buffer(bytes.data(), bytes.size()));
}

std::optional<HttpResponse> HttpConnection::read_response(bool head_request) {
  // Reset here so gave_up() describes only this read.
  impl_->gave_up = false;
  auto& p = impl_->pending;
  std::size_t end;
  // Reads until the blank line that ends the head. Any bytes past it stay in pending.
  while ((end = p.find("\r\n\r\n")) == std::string::npos)
    if (!impl_->fill()) return std::nullopt;
  std::string head = p.substr(0, end);
  p.erase(0, end + 4);

  HttpResponse response;
  std::size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK"
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0)
    throw std::runtime_error("bad status line: " + status_line);
  // For "HTTP/1.1 200 OK", substr(9, 3) is "200" and substr(13) is "OK". stoul throws on
  // non-digits.
  response.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
  response.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  // With no CRLF the head is only the status line, so there are no headers.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    std::size_t colon = line.find(':');
    // For a line with no colon, colon is npos and npos + 1 wraps to 0. Both name and value then
    // become the whole line.
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  // Interim (1xx) and HEAD answers have no body. Without Content-Length, the body is taken as
  // empty.
  if (response.status >= 200 && !head_request) {
    std::size_t length = 0;
    if (auto cl = response.header("Content-Length")) length = std::stoul(*cl);
    // If the stream ends before the whole body arrives, nullopt is returned and the head already
    // consumed is lost.
    while (p.size() < length)
      if (!impl_->fill()) return std::nullopt;
    response.body = p.substr(0, length);
    p.erase(0, length);
  }
  return response;
}

std::optional<HttpResponse> HttpConnection::request(
    std::string_view method, std::string_view target, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  send(make_request(method, target, body, headers));
  return read_response();
}

bool HttpConnection::closed_by_server() {
  impl_->gave_up = false;
  // Drains until end of stream or timeout. Every byte read is kept in pending.
  while (impl_->fill()) {
  }
  // True only if the stream ended without a timeout and nothing is left unread. Bytes still in
  // pending, even from earlier reads, make this false.
  return !impl_->gave_up && impl_->pending.empty();
}

void HttpConnection::shutdown_send() {
  boost::system::error_code ec;
  // Half-close: the server sees end of stream while this side can still read. Any error is
  // ignored.
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

void HttpConnection::give_up_after(std::chrono::milliseconds wait) { impl_->wait_limit = wait; }

bool HttpConnection::gave_up() const { return impl_->gave_up; }

void HttpConnection::close() {
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

}  // namespace vlm_test
