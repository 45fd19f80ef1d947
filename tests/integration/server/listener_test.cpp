// The listener and its connections, with a stand-in handler: HTTP/1.1 framing, keep-alive, the
// Date header, how connections end, 100-continue and the body bounds.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <system_error>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "support/fake_handler.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/test_service.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using vlm_print_server::server::ServiceOptions;
using vlm_test::HttpConnection;
using vlm_test::LogCapture;
using vlm_test::TestService;

constexpr const char* TARGET = "vlm_print_server::server";
const std::vector<std::pair<std::string, std::string>> CORS = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"}};

ServiceOptions echo_options(std::shared_ptr<vlm_test::SeenRequests> seen) {
  auto options = vlm_test::loopback_options();
  options.handler = vlm_test::echo_handler(std::move(seen));
  return options;
}

// Waits (bounded) for a condition that another thread makes true.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::vector<std::string> lines_at(const LogCapture& log, vlm_print_server::logging::Level level) {
  std::vector<std::string> out;
  for (const auto& record : log.records())
    if (record.level == level) out.push_back(record.message);
  return out;
}

std::vector<std::string> error_lines(const LogCapture& log) {
  return lines_at(log, vlm_print_server::logging::Level::Error);
}

// Sends piece after piece (`count` of them) until the service answers, looking for the answer
// for `wait` after each, then waits for it a while longer. Nullopt: the connection ended first.
std::optional<vlm_test::HttpResponse> send_until_answered(
    HttpConnection& client, std::size_t count, const std::function<std::string(std::size_t)>& piece,
    std::chrono::milliseconds wait) {
  client.give_up_after(wait);
  std::optional<vlm_test::HttpResponse> response;
  for (std::size_t i = 0; i < count && !response; ++i) {
    try {
      client.send(piece(i));
    } catch (const boost::system::system_error&) {
      break;  // closed by the server
    }
    response = client.read_response();
  }
  client.give_up_after(5s);
  if (!response) response = client.read_response();
  return response;
}

TEST(Listener, ServesRequestsOneAfterAnotherOnOneConnection) {
  LogCapture log;
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  TestService service(echo_options(seen));
  ASSERT_TRUE(service.listening());
  EXPECT_THAT(log.messages(TARGET),
              ElementsAre(fmt::format("✓ Print server: Successfully started and listening on port "
                                      "{} (accessible from all network interfaces)",
                                      service.port())));

  HttpConnection client(service.port());
  auto first = client.request("POST", "/?id=7", "hello");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200u);
  // The handler's headers in its order, then the framing and the date.
  EXPECT_THAT(first->header_names(),
              ElementsAre("Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                          "Access-Control-Allow-Headers", "X-Echo", "Content-Length", "Date"));
  EXPECT_EQ(first->header("X-Echo"), "POST /?id=7");
  EXPECT_EQ(first->body, "5 bytes");
  EXPECT_TRUE(std::regex_match(*first->header("Date"),
                               std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d )"
                                          R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                                          R"(\d{4} \d\d:\d\d:\d\d GMT)")));

  // Two more sent in one piece (pipelined): answered in order on the same connection.
  client.send(vlm_test::make_request("GET", "/a", "") +
              vlm_test::make_request("OPTIONS", "/b", std::string(3000, 'x')));
  auto second = client.read_response();
  auto third = client.read_response();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->header("X-Echo"), "GET /a");
  EXPECT_EQ(third->header("X-Echo"), "OPTIONS /b");
  EXPECT_EQ(third->body, "0 bytes");  // a body behind a route other than POST "/" goes unread

  // HEAD: the length of the body that a GET would get, and no body.
  client.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  client.send(vlm_test::make_request("GET", "/after-head", ""));
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "7");
  auto after = client.read_response();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->header("X-Echo"), "GET /after-head");

  auto requests = seen->snapshot();
  ASSERT_THAT(requests, SizeIs(5));
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[2].body, "");
  EXPECT_THAT(error_lines(log), IsEmpty());
}

TEST(Listener, ClosesAfterAnAnswerWhenTheClientAsksForIt) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  TestService service(echo_options(seen));
  for (const char* request :
       {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
    LogCapture log;
    HttpConnection client(service.port());
    client.send(request);
    auto response = client.read_response();
    ASSERT_TRUE(response) << request;
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
    EXPECT_THAT(log.messages(), IsEmpty()) << request;
  }
}

// An HTTP/1.0 client keeps its connection only when the answer says so.
TEST(Listener, SaysKeepAliveToAnHttp10ClientThatAsksForIt) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  TestService service(echo_options(seen));
  HttpConnection client(service.port());
  client.give_up_after(5s);
  for (const char* target : {"/one", "/two"}) {
    client.send(fmt::format("GET {} HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", target));
    auto response = client.read_response();
    ASSERT_TRUE(response) << target;
    EXPECT_EQ(response->header("Connection"), "keep-alive") << target;
    EXPECT_EQ(response->header("X-Echo"), fmt::format("GET {}", target));
  }
  // HTTP/1.1 keeps its connection without a word.
  auto response = client.request("GET", "/three");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("Connection"), std::nullopt);
  EXPECT_EQ(seen->snapshot().size(), 3u);
}

TEST(Listener, EndsBrokenConnectionsWithOneErrorLine) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  TestService service(echo_options(seen));
  struct Case {
    const char* name;
    std::string sent;
    unsigned answer;   // 0: none
    const char* line;  // the start of the one line logged, or none
  };
  const char* broken = "✗ Print server: Error processing HTTP connection: ";
  const std::vector<Case> cases = {
      {"nothing sent", "", 0, nullptr},
      {"closed after an answer", vlm_test::make_request("GET", "/", ""), 200, nullptr},
      {"closed mid-head", "POST / HTTP/1.1\r\nHost: x\r\nContent-Len", 0, broken},
      {"malformed", "GARBAGE\r\n\r\n", 400, broken},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400, broken},
      {"length unknowable", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nabc", 400, broken},
      {"head too long", "GET / HTTP/1.1\r\nX-Big: " + std::string(417'792, 'a') + "\r\n\r\n", 431,
       broken},
      {"closed mid-body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 400,
       "✗ Print server: Failed to read HTTP request body: "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    {
      HttpConnection client(service.port());
      if (!c.sent.empty()) client.send(c.sent);
      client.shutdown_send();
      auto response = client.read_response();
      if (c.answer) {
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.answer) << c.name;
        // The layer's own refusals too, so that a page in a browser can read them.
        for (const auto& [name, value] : CORS) EXPECT_EQ(response->header(name), value) << c.name;
      } else {
        EXPECT_FALSE(response) << c.name;
      }
      EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    if (c.line) {
      ASSERT_TRUE(eventually([&] { return !log.messages().empty(); })) << c.name;
      EXPECT_THAT(log.messages(TARGET), ElementsAre(StartsWith(c.line))) << c.name;
    } else {
      // Give a wrongly written line the time to show up.
      std::this_thread::sleep_for(50ms);
      EXPECT_THAT(log.messages(), IsEmpty()) << c.name;
    }
  }
  // The service goes on, and a head just under the limit is taken.
  HttpConnection client(service.port());
  auto response = client.request("GET", "/", "", {{"X-Big", std::string(400'000, 'a')}});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
  EXPECT_EQ(seen->snapshot().size(), 2u);
}

TEST(Listener, AnswersExpectContinueBeforeTheBodyIsSent) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  TestService service(echo_options(seen));
  HttpConnection client(service.port());
  client.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = client.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  client.send("abcde");
  auto final_answer = client.read_response();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->status, 200u);
  EXPECT_EQ(final_answer->body, "5 bytes");

  // Chunked bodies too.
  client.send(
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n");
  interim = client.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  client.send("3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  final_answer = client.read_response();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->body, "5 bytes");
  EXPECT_EQ(seen->snapshot().back().body, "abcde");
}

TEST(Listener, LargeBodiesArriveWhole) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  TestService service(echo_options(seen));
  std::string body(24 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('A' + (i * 7) % 61);
  HttpConnection client(service.port());
  auto response = client.request("POST", "/", body);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, fmt::format("{} bytes", body.size()));

  std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < 3'100'000; at += 100'000)
    chunked += fmt::format("{:x}\r\n{}\r\n", 100'000, body.substr(at, 100'000));
  chunked += "0\r\n\r\n";
  client.send(chunked);
  response = client.read_response();
  ASSERT_TRUE(response);
  auto requests = seen->snapshot();
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_TRUE(requests[0].body == body);
  EXPECT_EQ(requests[1].body.size(), 3'100'000u);
  EXPECT_TRUE(requests[1].body == body.substr(0, 3'100'000));
}

// A chunk-size line that never ends is refused once the connection has buffered its bound, rather
// than held in memory for as long as the client keeps sending.
TEST(Listener, BoundsWhatItBuffersOfAnEndlessChunkLine) {
  LogCapture log;
  TestService service(echo_options(std::make_shared<vlm_test::SeenRequests>()));
  HttpConnection client(service.port());
  client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;");
  const std::string piece(64 * 1024, 'a');
  // Up to 64 MiB.
  auto refused = send_until_answered(
      client, 1024, [&](std::size_t) { return piece; }, 0ms);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  ASSERT_TRUE(eventually([&] { return !error_lines(log).empty(); }));
  EXPECT_THAT(error_lines(log),
              ElementsAre(StartsWith("✗ Print server: Failed to read HTTP request body: ")));
}

void expect_refusal(const vlm_test::HttpResponse& response, unsigned status,
                    const std::string& message) {
  EXPECT_EQ(response.status, status);
  auto names = response.header_names();
  ASSERT_GE(names.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 3),
              ElementsAre(CORS[0].first, CORS[1].first, CORS[2].first));
  for (const auto& [name, value] : CORS) EXPECT_EQ(response.header(name), value);
  EXPECT_EQ(response.header("Connection"), "close");
  EXPECT_EQ(response.body,
            fmt::format(R"({{"success":false,"message":"{}","job_id":null}})", message));
}

TEST(Listener, RefusesBodiesOverTheLimitBeforeReadingThem) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  auto options = echo_options(seen);
  options.max_body_size = 1000;
  TestService service(options);
  const std::string message = "Request body too large (max 1000 bytes)";

  {  // Announced by its length: refused at once, without "100 Continue".
    HttpConnection client(service.port());
    client.send(
        "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n");
    auto response = client.read_response();
    ASSERT_TRUE(response);
    expect_refusal(*response, 413, message);
    EXPECT_TRUE(client.closed_by_server());
  }
  {  // A client that sends the body anyway still gets the answer.
    HttpConnection client(service.port());
    client.send(vlm_test::make_request("POST", "/", std::string(200'000, 'x')));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    expect_refusal(*response, 413, message);
  }
  {  // Chunked: refused at the chunk that crosses the limit.
    HttpConnection client(service.port());
    client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    client.send(
        fmt::format("258\r\n{}\r\n258\r\n{}\r\n", std::string(600, 'a'), std::string(600, 'b')));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    expect_refusal(*response, 413, message);
  }
  EXPECT_EQ(seen->entered.load(), 0);

  // The limit itself is accepted.
  HttpConnection client(service.port());
  auto response = client.request("POST", "/", std::string(1000, 'x'));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
}

// The budget is in KiB here: besides the bodies, every connection's read buffer (a few KiB while
// it reads a small head) counts against it.
constexpr std::size_t KiB = 1024;

TEST(Listener, RefusesBodiesBeyondWhatAllConnectionsMayHold) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  std::promise<void> release;
  seen->hold = release.get_future().share();
  auto options = echo_options(seen);
  options.body_budget = 1000 * KiB;
  TestService service(options);
  const std::string message = "Server busy: too many requests in progress, try again";

  HttpConnection holder(service.port());
  holder.send(vlm_test::make_request("POST", "/", std::string(800 * KiB, 'h')));
  ASSERT_TRUE(eventually([&] { return seen->entered.load() == 1; }));

  {
    HttpConnection client(service.port());
    auto response = client.request("POST", "/", std::string(300 * KiB, 'x'));
    ASSERT_TRUE(response);
    expect_refusal(*response, 503, message);
    EXPECT_EQ(response->header("Retry-After"), "1");
  }
  {
    HttpConnection client(service.port());
    client.send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    client.send(fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n", 100 * KiB, std::string(100 * KiB, 'a'),
                            300 * KiB, std::string(300 * KiB, 'b')));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    expect_refusal(*response, 503, message);
  }
  {  // Small enough to fit beside the held body.
    HttpConnection client(service.port());
    client.send(vlm_test::make_request("POST", "/", std::string(100 * KiB, 'x')));
    release.set_value();
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
  }
  auto held = holder.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, fmt::format("{} bytes", 800 * KiB));
  // The held body's share is back once its request is done.
  auto again = holder.request("POST", "/", std::string(960 * KiB, 'y'));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
}

// What a handler takes beside a body is charged to the same budget, and given back with the body
// once the request has been answered.
TEST(Listener, ChargesWhatAHandlerTakesBesideTheBodyUntilItHasAnswered) {
  using vlm_print_server::server::Request;
  using vlm_print_server::server::Response;
  std::promise<void> release;
  const std::shared_future<void> hold = release.get_future().share();
  std::atomic<int> entered{0};
  auto options = vlm_test::loopback_options();
  options.body_budget = 1000 * KiB;
  options.handler =
      [&entered, hold](
          Request request,
          const vlm_print_server::server::ServiceContext&) -> boost::asio::awaitable<Response> {
    const bool first = entered.fetch_add(1) == 0;
    const bool taken = request.memory && request.memory->try_take(600 * KiB);
    if (first) hold.wait();
    Response response;
    response.body = taken ? "taken" : "refused";
    co_return response;
  };
  TestService service(options);

  HttpConnection holder(service.port());
  holder.send(vlm_test::make_request("POST", "/", "x"));
  ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
  {
    HttpConnection client(service.port());
    auto response = client.request("POST", "/", "x");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, "refused");
  }
  release.set_value();
  auto held = holder.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "taken");
  auto again = holder.request("POST", "/", "x");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "taken");
}

// A body is charged with what has arrived of it, not with the size its head declares: clients
// that declare large bodies (by length or by chunk) and send little keep no one else out.
TEST(Listener, ChargesBodiesWithWhatArrivedNotWhatTheyDeclare) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  auto options = echo_options(seen);
  options.body_budget = 1000 * KiB;
  TestService service(options);

  HttpConnection by_length(service.port());
  by_length.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(450 * KiB) +
                 "\r\n\r\nfirst bytes");
  HttpConnection by_chunk(service.port());
  by_chunk.send(fmt::format(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\nfirst bytes",
      450 * KiB));
  // Both connections served (a read buffer each), and the first piece of the body by length
  // charged: a refusal would come now.
  ASSERT_TRUE(
      eventually([&] { return service.service().held_now().bytes >= 2 * 4 * KiB + 16 * KiB; }));

  HttpConnection kiosk(service.port());
  kiosk.give_up_after(5s);
  auto response = kiosk.request("POST", "/", std::string(300 * KiB, 'k'));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u) << response->body;

  // Each declared body still arrives whole.
  by_length.give_up_after(5s);
  by_length.send(std::string(450 * KiB - 11, 'l'));
  response = by_length.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, fmt::format("{} bytes", 450 * KiB));
  by_chunk.give_up_after(5s);
  by_chunk.send(std::string(450 * KiB - 11, 'c') + "\r\n0\r\n\r\n");
  response = by_chunk.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, fmt::format("{} bytes", 450 * KiB));
}

// What unfinished heads hold counts against the same budget: once they hold it all, a further
// head is refused instead of buffered, and the budget is back when they go.
TEST(Listener, CountsUnfinishedHeadsAgainstTheBudget) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  auto options = echo_options(seen);
  options.body_budget = 1000 * KiB;
  TestService service(options);
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(300 * KiB, 'h');

  std::vector<std::unique_ptr<HttpConnection>> holders;
  std::optional<vlm_test::HttpResponse> refused;
  for (int i = 0; i < 5 && !refused; ++i) {
    auto client = std::make_unique<HttpConnection>(service.port());
    client->give_up_after(300ms);
    client->send(head);
    refused = client->read_response();
    holders.push_back(std::move(client));
  }
  ASSERT_TRUE(refused) << "every head was buffered";
  expect_refusal(*refused, 503, "Server busy: too many requests in progress, try again");
  EXPECT_GE(holders.size(), 2u);
  EXPECT_EQ(seen->entered.load(), 0);

  holders.clear();
  EXPECT_TRUE(eventually([&] {
    HttpConnection kiosk(service.port());
    kiosk.give_up_after(5s);
    auto response = kiosk.request("POST", "/", std::string(900 * KiB, 'k'));
    return response && response->status == 200u;
  }));
}

// Nothing waits for ever: a connection that sends nothing, a head that never ends (however
// steadily it trickles in), a body that stops and a kept-alive connection left idle all end.
TEST(Listener, EndsConnectionsThatTakeTooLong) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  auto options = echo_options(seen);
  options.head_timeout = 300ms;
  // Long beside a busy machine's pauses: a service that was not reading while the body was sent
  // must not take its client for a silent one.
  options.body_timeout = 2s;
  options.idle_timeout = 400ms;
  options.body_budget = 1000 * KiB;
  TestService service(options);

  {  // Silent from the start, and idle after an answer: closed without a word.
    LogCapture log;
    HttpConnection silent(service.port());
    HttpConnection idle(service.port());
    silent.give_up_after(5s);
    idle.give_up_after(5s);
    auto response = idle.request("GET", "/");
    ASSERT_TRUE(response);
    EXPECT_TRUE(silent.closed_by_server());
    EXPECT_TRUE(idle.closed_by_server());
    EXPECT_THAT(log.messages(), IsEmpty());
  }
  {  // A head that comes a byte at a time is cut off at its limit, counted from its first byte.
    LogCapture log;
    HttpConnection slow(service.port());
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(1000, 's');
    auto response = send_until_answered(
        slow, head.size(), [&](std::size_t i) { return head.substr(i, 1); }, 30ms);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 408u);
    for (const auto& [name, value] : CORS) EXPECT_EQ(response->header(name), value);
    EXPECT_EQ(response->header("Connection"), "close");
    EXPECT_TRUE(slow.closed_by_server());
    EXPECT_THAT(error_lines(log),
                ElementsAre(StartsWith("✗ Print server: Error processing HTTP connection: ")));
  }
  {  // A body that stops: its connection ends, and what it held is free again.
    LogCapture log;
    HttpConnection stalled(service.port());
    stalled.give_up_after(5s);
    stalled.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(900 * KiB) +
                 "\r\n\r\n" + std::string(800 * KiB, 'b'));
    auto response = stalled.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400u);
    EXPECT_EQ(response->body,
              R"({"success":false,"message":"Failed to read request body","job_id":null})");
    EXPECT_TRUE(stalled.closed_by_server());
    EXPECT_THAT(error_lines(log),
                ElementsAre(StartsWith("✗ Print server: Failed to read HTTP request body: ")));
    HttpConnection kiosk(service.port());
    kiosk.give_up_after(5s);
    response = kiosk.request("POST", "/", std::string(900 * KiB, 'k'));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
  }
  EXPECT_EQ(seen->entered.load(), 2);
}

// A body that keeps coming, never silent for long but a byte now and then, still ends: it has
// its length's time at the lowest rate (the declared length, or what a chunked body has brought)
// and ends like a silent one. A body that another route leaves unread too.
TEST(Listener, EndsABodyThatTricklesPastItsTime) {
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  auto options = echo_options(seen);
  options.body_timeout = 10s;  // never reached: a byte comes every 20 ms
  options.body_deadline_base = 100ms;
  options.body_min_rate = 10'000;  // 1,000 bytes: 100 ms more
  options.linger_timeout = 50ms;
  TestService service(options);
  struct Case {
    const char* name;
    std::string head;
    unsigned answer;  // 200: answered from the head, before its body
  };
  const std::vector<Case> cases = {
      {"declared length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 400},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n", 400},
      {"another route", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    LogCapture log;
    HttpConnection client(service.port());
    client.send(c.head);
    // A byte every 20 ms, for 5 s at most (the whole body would take 20 s).
    auto trickle = [&] {
      return send_until_answered(
          client, 250, [](std::size_t) { return std::string("a"); }, 20ms);
    };
    auto response = trickle();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.answer) << c.name;
    // Answered from its head, the rest of the body goes with the connection.
    if (c.answer == 200) {
      EXPECT_FALSE(trickle()) << c.name;
    }
    EXPECT_TRUE(client.closed_by_server()) << c.name;
    if (c.answer == 400) {
      EXPECT_EQ(response->body,
                R"({"success":false,"message":"Failed to read request body","job_id":null})");
      EXPECT_THAT(error_lines(log),
                  ElementsAre("✗ Print server: Failed to read HTTP request body: timed out"))
          << c.name;
    }
  }
  EXPECT_EQ(seen->entered.load(), 1);
}

const std::string BUSY = "Server busy: too many requests in progress, try again";
const std::string OTHER_PEER = "127.0.0.2";  // Linux routes all of 127/8 on the loopback

std::vector<std::string> warn_lines(const LogCapture& log) {
  return lines_at(log, vlm_print_server::logging::Level::Warn);
}

// One peer address holds at most its share of the memory: past it its requests are refused as
// busy, while another address goes on printing; once its connections go, its share is whole.
TEST(Listener, KeepsOneAddressToItsShareOfTheMemory) {
  LogCapture log;
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  auto options = echo_options(seen);
  options.body_budget = 1000 * KiB;
  options.peer_budget = 450 * KiB;
  TestService service(options);

  // Half its declared length sent: charged all of it, 400 KiB.
  auto holder = std::make_unique<HttpConnection>(service.port(), OTHER_PEER);
  holder->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(400 * KiB) +
               "\r\n\r\n" + std::string(200 * KiB, 'h'));
  ASSERT_TRUE(eventually([&] { return service.service().held_now().bytes >= 400 * KiB; }));
  for (int i = 0; i < 2; ++i) {
    HttpConnection client(service.port(), OTHER_PEER);
    auto response = client.request("POST", "/", std::string(100 * KiB, 'x'));
    ASSERT_TRUE(response);
    expect_refusal(*response, 503, BUSY);
    EXPECT_EQ(response->header("Retry-After"), "1");
  }
  {  // Another address, with more than that share left beside the first one's.
    HttpConnection kiosk(service.port());
    auto response = kiosk.request("POST", "/", std::string(440 * KiB, 'k'));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
  }
  // Said once while the address stays.
  EXPECT_THAT(warn_lines(log),
              ElementsAre(fmt::format("⚠ Print server: Refused a request from 127.0.0.2: its "
                                      "address holds {} bytes of requests in memory, its share "
                                      "(further refusals unlogged while it stays connected)",
                                      450 * KiB)));

  holder.reset();  // gone in the middle of its body
  ASSERT_TRUE(eventually([&] {
    const auto held = service.service().held_now();
    return held.bytes == 0 && held.peers == 0;
  }));
  HttpConnection again(service.port(), OTHER_PEER);
  auto response = again.request("POST", "/", std::string(440 * KiB, 'a'));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);
}

// Part of the budget stays for addresses that hold little: three addresses that each hold more
// than a little fill only the rest of it, and a kiosk on a fourth address still has its badge
// read, where without the reserve the three would hold it all.
TEST(Listener, KeepsPartOfTheMemoryForAddressesThatHoldLittle) {
  auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
  options.body_budget = 1000 * KiB;
  options.budget_reserve = 200 * KiB;
  options.small_holding = 100 * KiB;
  options.peer_budget = 450 * KiB;
  TestService service(options);
  auto held = [&] { return service.service().held_now().bytes; };

  const std::vector<std::string> holders = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  std::vector<std::unique_ptr<HttpConnection>> open;
  // A body from each, half of it sent: charged all of it, more than a little.
  for (const auto& from : holders) {
    const std::size_t before = held();
    open.push_back(std::make_unique<HttpConnection>(service.port(), from));
    open.back()->send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(200 * KiB) +
                      "\r\n\r\n" + std::string(100 * KiB, 'h'));
    ASSERT_TRUE(eventually([&] { return held() >= before + 200 * KiB; })) << from;
  }
  // Then unfinished heads (a read buffer each), in turn, until each address is refused.
  std::vector<bool> refused(holders.size(), false);
  for (std::size_t i = 0; std::count(refused.begin(), refused.end(), false) > 0 && i < 600; ++i) {
    if (refused[i % holders.size()]) continue;
    const std::size_t before = held();
    auto client = std::make_unique<HttpConnection>(service.port(), holders[i % holders.size()]);
    client->give_up_after(10ms);
    client->send("GET / HTTP/1.1\r\nHost: x\r\nX-Long: ");
    std::optional<vlm_test::HttpResponse> answer;
    ASSERT_TRUE(eventually([&] {
      if (held() > before) return true;
      answer = client->read_response();
      return answer.has_value();
    }));
    if (answer) {
      expect_refusal(*answer, 503, BUSY);
      refused[i % holders.size()] = true;
    }
    open.push_back(std::move(client));
  }
  ASSERT_EQ(std::count(refused.begin(), refused.end(), false), 0);
  EXPECT_LE(held(), options.body_budget - options.budget_reserve);

  HttpConnection kiosk(service.port());
  kiosk.give_up_after(5s);
  auto response = kiosk.request("POST", "/", std::string(60 * KiB, 'k'));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u) << response->body;
}

// And at most its share of the connections: a further one is refused at once, as busy.
TEST(Listener, KeepsOneAddressToItsShareOfTheConnections) {
  LogCapture log;
  auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
  options.peer_connections = 3;
  TestService service(options);

  std::vector<std::unique_ptr<HttpConnection>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<HttpConnection>(service.port(), OTHER_PEER));
    auto response = open.back()->request("GET", "/");  // taken and kept alive
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
  }
  {
    HttpConnection fourth(service.port(), OTHER_PEER);
    fourth.give_up_after(5s);
    auto response = fourth.request("POST", "/", "{}");
    ASSERT_TRUE(response);
    expect_refusal(*response, 503, BUSY);
    EXPECT_EQ(response->header("Retry-After"), "1");
    EXPECT_TRUE(fourth.closed_by_server());
  }
  {
    HttpConnection kiosk(service.port());
    auto response = kiosk.request("POST", "/", "{}");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
  }
  EXPECT_THAT(warn_lines(log),
              ElementsAre("⚠ Print server: Refused a connection from 127.0.0.2: its address has "
                          "3 connections open, its share (further refusals unlogged while it "
                          "stays connected)"));

  open.pop_back();
  EXPECT_TRUE(eventually([&] {
    HttpConnection next(service.port(), OTHER_PEER);
    next.give_up_after(5s);
    auto response = next.request("GET", "/");
    return response && response->status == 200u;
  }));
  open.clear();
  EXPECT_TRUE(eventually([&] {
    const auto held = service.service().held_now();
    return held.bytes == 0 && held.peers == 0;
  }));
}

// The connections open at once stay within the service's bound, refused ones included. Past the
// part of it that any address may fill, an address with many connections is refused (and closed
// without a drain, which would hold its place), while an address with few still gets in; at the
// bound itself a connection is closed at once, unanswered, until one of the others ends.
TEST(Listener, KeepsTheConnectionsOpenWithinTheBound) {
  LogCapture log;
  auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
  options.max_connections = 16;  // the last 2 for addresses with few open
  options.linger_timeout = 30s;  // a drained refusal would stay
  TestService service(options);
  auto connections = [&] { return service.service().held_now().connections; };
  std::vector<std::unique_ptr<HttpConnection>> open;
  auto open_one = [&](const std::string& from) {
    open.push_back(std::make_unique<HttpConnection>(service.port(), from));
    open.back()->give_up_after(5s);
    return open.back()->request("GET", "/");  // answered and kept alive
  };

  for (int i = 0; i < 14; ++i) {
    auto response = open_one(OTHER_PEER);
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->status, 200u) << i;
  }
  {
    HttpConnection many(service.port(), OTHER_PEER);
    many.give_up_after(5s);
    auto response = many.request("POST", "/", "{}");
    ASSERT_TRUE(response);
    expect_refusal(*response, 503, BUSY);
    // Gone at once, though its client has not closed.
    ASSERT_TRUE(eventually([&] { return connections() == 14; }));
  }
  for (const char* few : {"127.0.0.1", "127.0.0.3"}) {
    auto response = open_one(few);
    ASSERT_TRUE(response) << few;
    EXPECT_EQ(response->status, 200u) << few;
  }
  {
    HttpConnection past(service.port(), "127.0.0.4");
    past.give_up_after(5s);
    EXPECT_FALSE(past.read_response());
    EXPECT_TRUE(past.closed_by_server());
    EXPECT_FALSE(past.gave_up());
  }
  EXPECT_EQ(connections(), 16u);
  EXPECT_THAT(warn_lines(log),
              ElementsAre("⚠ Print server: Refused a connection from 127.0.0.2: the service's "
                          "connections are near their bound, the rest kept for addresses with few "
                          "(further refusals unlogged while it stays connected)",
                          "⚠ Print server: Refused connections: 16 open, the most the service "
                          "keeps (further refusals unlogged until half of them have ended)"));

  open.pop_back();
  EXPECT_TRUE(eventually([&] {
    HttpConnection next(service.port(), "127.0.0.4");
    next.give_up_after(5s);
    auto response = next.request("GET", "/");
    return response && response->status == 200u;
  }));
  open.clear();
  EXPECT_TRUE(eventually([&] {
    const auto held = service.service().held_now();
    return held.connections == 0 && held.peers == 0 && held.bytes == 0;
  }));
}

// When refused connections pile up, those past the drains allowed at once close as soon as they
// are answered (a drain first shuts its sending side, so the client sees the end either way:
// what tells them apart is whether the service still holds the connection).
TEST(Listener, ClosesRefusalsPastTheDrainsAllowedAtOnce) {
  auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
  options.peer_connections = 1;
  options.max_drains = 1;
  options.linger_timeout = 30s;
  TestService service(options);
  HttpConnection kept(service.port(), OTHER_PEER);
  auto response = kept.request("GET", "/");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200u);

  HttpConnection draining(service.port(), OTHER_PEER);
  draining.give_up_after(5s);
  response = draining.request("POST", "/", "{}");
  ASSERT_TRUE(response);
  expect_refusal(*response, 503, BUSY);
  // It drains: it holds a drain's buffer beside the two read buffers.
  ASSERT_TRUE(eventually([&] { return service.service().held_now().bytes >= 20 * KiB; }));

  HttpConnection past(service.port(), OTHER_PEER);
  past.give_up_after(5s);
  response = past.request("POST", "/", "{}");
  ASSERT_TRUE(response);
  expect_refusal(*response, 503, BUSY);
  // Gone at once, though its client has not closed, while the drain before it goes on.
  EXPECT_TRUE(eventually([&] { return service.service().held_now().connections == 2; }));
}

// Whichever way a connection ends, what it held goes back to its peer's share and to the
// service's budget, and its peer leaves the table with its last connection.
TEST(Listener, GivesBackAllAConnectionHeldHoweverItEnds) {
  auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
  options.body_budget = 1000 * KiB;
  options.peer_budget = 450 * KiB;
  options.peer_connections = 2;
  options.max_body_size = 800 * KiB;
  options.head_timeout = 100ms;
  // A body that stops must still hold its room while the next connection of its case is served,
  // on a busy machine too.
  options.body_timeout = 2s;
  options.linger_timeout = 50ms;
  TestService service(options);
  auto post = [](std::size_t declared, std::size_t sent) {
    return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(declared) +
           "\r\n\r\n" + std::string(sent, 'b');
  };
  struct Sent {
    std::string bytes;
    std::size_t holds = 0;  // what the service holds for it once served, before the next opens
  };
  struct Case {
    const char* name;
    std::vector<Sent> sent;  // one connection each, from the other address
    unsigned answer;         // to the last; 0: it closes once its body is held
  };
  const std::vector<Case> cases = {
      {"answered", {{post(300 * KiB, 300 * KiB)}}, 200},
      {"too large", {{post(801 * KiB, 1000)}}, 413},
      // Its whole declared length (and a read buffer) once a quarter of it has come.
      {"over the memory share",
       {{post(400 * KiB, 200 * KiB), 404 * KiB}, {post(100 * KiB, 100 * KiB)}},
       503},
      {"over the connection share",
       {{"", 4 * KiB}, {"", 4 * KiB}, {"GET / HTTP/1.1\r\n\r\n"}},
       503},
      {"body broken off", {{post(400 * KiB, 200 * KiB)}}, 0},
      {"body fallen silent", {{post(400 * KiB, 200 * KiB)}}, 400},
      {"head unfinished", {{"GET / HTTP/1.1\r\nHost: x"}}, 408},
      {"malformed",
       {{"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n" + std::string(100 * KiB, 'm')}},
       400},
  };
  for (const auto& c : cases) {
    {
      std::vector<std::unique_ptr<HttpConnection>> clients;
      std::size_t held_before = 0;
      for (const auto& sent : c.sent) {
        // The ones before hold what they will hold when the next arrives.
        ASSERT_TRUE(eventually([&] { return service.service().held_now().bytes >= held_before; }))
            << c.name;
        clients.push_back(std::make_unique<HttpConnection>(service.port(), OTHER_PEER));
        if (!sent.bytes.empty()) clients.back()->send(sent.bytes);
        held_before += sent.holds;
      }
      if (c.answer) {
        clients.back()->give_up_after(5s);
        auto response = clients.back()->read_response();
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->status, c.answer) << c.name;
      } else {
        ASSERT_TRUE(eventually([&] { return service.service().held_now().bytes >= 400 * KiB; }))
            << c.name;
      }
    }
    EXPECT_TRUE(eventually([&] {
      const auto held = service.service().held_now();
      return held.bytes == 0 && held.peers == 0;
    })) << c.name;
  }
}

// A client that writes its whole request before it reads (as simple clients do) gets the answer
// of a request refused early: what it goes on sending is drained before the connection closes,
// where closing at once would reset the connection under its feet.
TEST(Listener, ARequestRefusedEarlyIsAnsweredToAClientStillSending) {
  auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
  options.max_body_size = 1000;
  // The client's end ends each drain: the drain's time is far beyond what sending takes, on a
  // busy machine too.
  options.linger_timeout = 120s;
  TestService service(options);
  // Far more than the sockets' buffers take.
  const std::string rest(16 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    std::string head;
    unsigned answer;
  };
  const std::vector<Case> cases = {
      {"malformed length", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"length unknowable", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"broken chunk", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"head too long", "GET / HTTP/1.1\r\nX-Long: ", 431},
      {"body too large", "POST / HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    HttpConnection client(service.port());
    client.give_up_after(10s);
    try {
      client.send(c.head + rest);
    } catch (const boost::system::system_error& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    client.shutdown_send();
    auto response = client.read_response();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, c.answer) << c.name;
    EXPECT_EQ(response->header("Connection"), "close") << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

// The drain has its bounds: a client that goes on sending past its bytes is cut off, one that
// neither sends nor closes is closed once its time has passed.
TEST(Listener, DrainsARefusedRequestOnlySoFar) {
  {
    auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
    options.linger_bytes = 256 * KiB;
    options.linger_timeout = 30s;
    TestService service(options);
    HttpConnection client(service.port());
    bool cut_off = false;
    try {
      client.send("POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n" +
                  std::string(64 * 1024 * 1024, 'x'));
    } catch (const boost::system::system_error&) {
      cut_off = true;
    }
    EXPECT_TRUE(cut_off);
  }
  {
    auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
    options.linger_timeout = 100ms;
    TestService service(options);
    HttpConnection client(service.port());
    client.give_up_after(5s);
    client.send("POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n");
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400u);
    EXPECT_TRUE(client.closed_by_server());
  }
}

// A drain ends once its time is up, whatever state its read is in. Here the service's only
// worker is held (as a long job holds it) while the drain's time runs out and the client goes on
// streaming: once the worker is back, the drain's reads are served from what piled up meanwhile,
// so there is no waiting read for the time limit to cancel.
TEST(Listener, EndsADrainOnTimeAfterThePauseOfABusyService) {
  struct Release {
    std::promise<void> promise;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) promise.set_value();
    }
  } release;
  const std::shared_future<void> released = release.promise.get_future().share();
  std::atomic<bool> paused{false};
  auto options = vlm_test::loopback_options();
  options.worker_threads = 1;
  options.linger_timeout = 1s;
  options.handler = [&](vlm_print_server::server::Request request,
                        const vlm_print_server::server::ServiceContext&)
      -> boost::asio::awaitable<vlm_print_server::server::Response> {
    if (request.target == "/pause") {
      paused = true;
      released.wait();
    }
    vlm_print_server::server::Response response;
    response.status = 404;
    co_return response;
  };
  TestService service(options);
  // The worker is let go on every way out, or the service could not stop.
  struct LetGo {
    Release& release;
    ~LetGo() { release(); }
  } let_go{release};
  // Under the drain's bound of bytes, so that only its time can end it.
  constexpr std::size_t kStreamed = 160 * 1024 * 1024;
  static_assert(kStreamed < vlm_print_server::server::MAX_REQUEST_BODY_SIZE);

  HttpConnection client(service.port());
  client.give_up_after(5s);
  client.send("POST /not-print HTTP/1.1\r\nHost: x\r\nContent-Length: " +
              std::to_string(200 * 1024 * 1024) + "\r\n\r\n");
  auto answer = client.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404u);
  // The drain holds its buffer beside the connection's read buffer.
  ASSERT_TRUE(eventually([&] { return service.service().held_now().bytes >= 20 * KiB; }));
  const auto drain_seen = std::chrono::steady_clock::now();

  HttpConnection pauser(service.port());
  pauser.send("GET /pause HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return paused.load(); }));

  std::atomic<std::size_t> sent{0};
  std::atomic<bool> cut_off{false};
  std::thread streamer([&] {
    const std::string piece(256 * 1024, 's');
    try {
      while (sent < kStreamed) {
        client.send(piece);
        sent += piece.size();
      }
    } catch (const boost::system::system_error&) {
      cut_off = true;
    }
  });
  // Much has piled up for the drain, and its time is up, while the service is held.
  const bool piled_up = eventually([&] {
    return sent >= 2 * 1024 * 1024 &&
           std::chrono::steady_clock::now() >= drain_seen + options.linger_timeout;
  });
  release();
  streamer.join();
  ASSERT_TRUE(piled_up);
  EXPECT_TRUE(cut_off) << sent / (1024 * 1024) << " MiB drained";
  EXPECT_LT(sent.load(), kStreamed);
}

// A client that sends requests but never reads the answers does not hold its connection for
// ever either.
TEST(Listener, EndsAConnectionWhoseClientTakesNoAnswer) {
  LogCapture log;
  auto options = vlm_test::loopback_options();
  options.send_timeout = 300ms;
  const std::string big(4 * 1024 * 1024, 'a');
  options.handler = [&big](vlm_print_server::server::Request,
                           const vlm_print_server::server::ServiceContext&)
      -> boost::asio::awaitable<vlm_print_server::server::Response> {
    vlm_print_server::server::Response response;
    response.body = big;
    co_return response;
  };
  TestService service(options);
  HttpConnection client(service.port());
  std::string requests;
  for (int i = 0; i < 16; ++i) requests += vlm_test::make_request("GET", "/", "");
  client.send(requests);  // answers of 64 MiB in all: far more than the socket's buffers take
  ASSERT_TRUE(eventually([&] { return !error_lines(log).empty(); }));
  EXPECT_THAT(error_lines(log),
              ElementsAre(StartsWith("✗ Print server: Error processing HTTP connection: ")));
}

TEST(Listener, ReportsAPortInUseAndOtherBindFailures) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor occupant(context,
                                          {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const auto busy_port = occupant.local_endpoint().port();
  {
    LogCapture log;
    auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
    options.port = busy_port;
    TestService service(options);
    EXPECT_FALSE(service.listening());
    auto lines = log.records();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_EQ(lines[0].level, vlm_print_server::logging::Level::Warn);
    EXPECT_EQ(lines[0].target, TARGET);
    EXPECT_TRUE(std::regex_match(
        lines[0].message, std::regex(fmt::format(
                              R"(⚠ Print server: Port {} is already in use\. Another instance may )"
                              R"(be running\. Error: .+ \(os error \d+\))",
                              busy_port))))
        << lines[0].message;
  }
  {
    LogCapture log;
    auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
    options.address = "192.0.2.1";  // not an address of this machine
    TestService service(options);
    EXPECT_FALSE(service.listening());
    EXPECT_THAT(log.messages(TARGET),
                ElementsAre(::testing::MatchesRegex(
                    R"(✗ Print server: Failed to bind to port 0: .+ \(os error .+\))")));
  }
}

// A port in use is tried again with a growing pause: the service listens once the port is free
// within the retry time, and warns once when it stays taken.
TEST(Listener, TriesABusyPortAgainBeforeWarning) {
  auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
  options.bind_retry_pause = 10ms;
  options.bind_retry_pause_max = 40ms;
  {
    LogCapture log;
    boost::asio::io_context context;
    auto occupant = std::make_unique<boost::asio::ip::tcp::acceptor>(
        context, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    options.port = occupant->local_endpoint().port();
    options.bind_retry_for = 60s;  // only an upper bound: the port is freed long before
    std::thread release([&] {
      std::this_thread::sleep_for(150ms);
      occupant.reset();
    });
    TestService service(options);
    release.join();
    EXPECT_TRUE(service.listening());
    EXPECT_EQ(service.port(), options.port);
    EXPECT_THAT(log.messages(TARGET),
                ElementsAre(StartsWith("✓ Print server: Successfully started")));
  }
  {
    LogCapture log;
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor occupant(
        context, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 0});
    options.port = occupant.local_endpoint().port();
    options.bind_retry_for = 200ms;
    TestService service(options);
    EXPECT_FALSE(service.listening());
    EXPECT_THAT(log.messages(TARGET),
                ElementsAre(StartsWith(fmt::format(
                    "⚠ Print server: Port {} is already in use. Another instance may be running.",
                    options.port))));
  }
}

#ifndef _WIN32
// Accept fails (out of descriptors) for as long as the failure lasts while the connection waits
// in the backlog; the loop pauses after each failure and takes the connection once accept works.
TEST(Listener, PausesAfterAFailedAccept) {
  LogCapture log;
  auto seen = std::make_shared<vlm_test::SeenRequests>();
  auto options = echo_options(seen);
  options.accept_pause = 100ms;
  options.accept_pause_max = 100ms;
  std::atomic<bool> out_of_descriptors{true};
  std::atomic<int> failed_accepts{0};
  options.accept_socket = [&](int listening) {
    if (out_of_descriptors) {
      ++failed_accepts;
      errno = EMFILE;
      return -1;
    }
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  };
  TestService service(options);

  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(service.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const std::string request = vlm_test::make_request("GET", "/", "");
  const bool sent = connected && ::send(client, request.data(), request.size(), 0) ==
                                     static_cast<ssize_t>(request.size());
  // Keep accept failing until the loop has failed at least once (a loaded machine may take a
  // while to get there), then a little longer, so that a loop without a pause would fail
  // thousands of times.
  const auto failing_since = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000 && error_lines(log).empty(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(250ms);
  const auto failing_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - failing_since)
                              .count();
  out_of_descriptors = false;
  ASSERT_TRUE(connected && sent);

  // Accepted once accept works again, after the pause.
  std::string answer;
  char chunk[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(client);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  auto errors = error_lines(log);
  // Without the pause this would be thousands of lines.
  EXPECT_GE(errors.size(), 1u);
  // One failure per pause at the most (the pause is 100 ms), with room for the retry in flight.
  EXPECT_LE(errors.size(), static_cast<std::size_t>(failing_ms / 100 + 2));
  // Every failed accept is logged once.
  EXPECT_EQ(errors.size(), static_cast<std::size_t>(failed_accepts.load()));
  for (const auto& line : errors)
    EXPECT_THAT(line,
                ::testing::MatchesRegex(
                    R"(✗ Print server: Failed to accept incoming connection: .+ \(os error 24\))"));
}
#endif

// The runtime cannot be built (the system refuses a worker thread, the first or a later one):
// the service ends without listening, the workers already started stop, the process goes on.
TEST(Listener, EndsWithoutListeningWhenTheRuntimeCannotBeBuilt) {
  for (unsigned refused : {0u, 1u}) {
    SCOPED_TRACE(::testing::Message() << "worker refused: " << refused);
    LogCapture log;
    auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
    options.worker_threads = 2;
    unsigned started = 0;
    options.start_worker = [&](std::function<void()> body) {
      if (started == refused) throw std::system_error(EAGAIN, std::generic_category());
      ++started;
      return std::thread(std::move(body));
    };
    vlm_print_server::server::PrintService service(options);
    EXPECT_FALSE(service.run());
    EXPECT_EQ(service.wait_until_listening(), std::nullopt);
    EXPECT_THAT(log.messages(TARGET),
                ElementsAre(StartsWith("✗ Print server: Failed building the Runtime: ")));
  }
}

TEST(ServiceThread, StartsOnlyWhenNoneRuns) {
  using namespace vlm_print_server::server;
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor occupant(context,
                                          {boost::asio::ip::make_address_v4("127.0.0.1"), 0});

  // A service that ends at once (busy port) does not block the next start.
  auto busy = echo_options(std::make_shared<vlm_test::SeenRequests>());
  busy.port = occupant.local_endpoint().port();
  ASSERT_TRUE(start_server_thread(busy));
  EXPECT_EQ(server_thread_port(), std::nullopt);
  ASSERT_TRUE(eventually([&] {
    auto options = echo_options(std::make_shared<vlm_test::SeenRequests>());
    return start_server_thread(options);
  }));

  auto port = server_thread_port();
  ASSERT_TRUE(port);
  EXPECT_FALSE(start_server_thread(echo_options(std::make_shared<vlm_test::SeenRequests>())));
  {
    HttpConnection client(*port);
    auto response = client.request("GET", "/", "");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
  }
  stop_server_thread();
  EXPECT_EQ(server_thread_port(), std::nullopt);
}

// The thread of a service cannot be created (the process out of threads or address space): the
// slot stays free for the next start.
TEST(ServiceThread, AThreadThatCannotBeCreatedLeavesTheSlotFree) {
  using namespace vlm_print_server::server;
  LogCapture log;
  const ThreadStarter no_threads = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category());
  };
  EXPECT_FALSE(
      start_server_thread(echo_options(std::make_shared<vlm_test::SeenRequests>()), no_threads));
  EXPECT_EQ(server_thread_port(), std::nullopt);
  EXPECT_THAT(log.messages(TARGET),
              ElementsAre(StartsWith("✗ Print server: Failed to create the service thread: ")));

  ASSERT_TRUE(start_server_thread(echo_options(std::make_shared<vlm_test::SeenRequests>())));
  auto port = server_thread_port();
  ASSERT_TRUE(port);
  {
    HttpConnection client(*port);
    auto response = client.request("GET", "/", "");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
  }
  stop_server_thread();
}

}  // namespace
