#pragma once
// A small blocking HTTP/1.1 client for loopback tests: sends raw bytes or whole requests and reads
// answers one by one, so tests can look at every header and at how the connection ends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vlm_test {

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // The first header of this name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// A request with Content-Length framing and the given extra headers.
std::string make_request(std::string_view method, std::string_view target, std::string_view body,
                         const std::vector<std::pair<std::string, std::string>>& headers = {});

class HttpConnection {
 public:
  explicit HttpConnection(std::uint16_t port);  // 127.0.0.1
  // From another loopback address (127.0.0.2, say): another peer to the service. Empty: the
  // address the system picks (127.0.0.1).
  HttpConnection(std::uint16_t port, const std::string& from);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void send(std::string_view bytes);
  // The next answer (an interim 100 Continue counts as one); nullopt when the connection ends
  // first.
  // head_request: the answer to HEAD, which has no body whatever its length says.
  std::optional<HttpResponse> read_response(bool head_request = false);
  // Sends one request and reads its answer.
  std::optional<HttpResponse> request(
      std::string_view method, std::string_view target, std::string_view body = {},
      const std::vector<std::pair<std::string, std::string>>& headers = {});
  // True when the server has closed the connection (end of stream or reset, nothing more to read).
  bool closed_by_server();
  void shutdown_send();
  void close();
  // From now on a read that waits this long for the server gives up as if the connection had
  // ended (bounds a test whose server never answers); without it reads wait for ever.
  void give_up_after(std::chrono::milliseconds wait);
  // Whether the last read gave up waiting rather than seeing the connection end.
  bool gave_up() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vlm_test
