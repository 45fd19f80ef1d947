// The print endpoint as kiosks see it: the real listener and request handler on a loopback port,
// printing on virtual printers whose pages land in a folder of the test's own.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "print/stores.h"
#include "server/print_job.h"
#include "support/http_client.h"
#include "support/image_bombs.h"
#include "support/log_capture.h"
#include "support/png_image.h"
#include "support/test_service.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vlm_test::HttpConnection;
using vlm_test::LogCapture;

constexpr const char* TARGET = "vlm_print_server::server";

template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::vector<fs::path> files_in(const fs::path& dir, const std::string& extension = "") {
  vlm_stand_in::flush_page_output();  // pages are written in the background after EndDoc
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (extension.empty() || entry.path().extension() == extension) out.push_back(entry.path());
  return out;
}

vlm_stand_in::VirtualPrinter printer_named(const std::string& name) {
  auto printer = vlm_stand_in::builtin_description().printers.front();
  printer.name = name;
  return printer;
}

class PrintEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fmt::format("vlm-endpoint-{}-{}", ::testing::UnitTest::GetInstance()->random_seed(),
                        std::chrono::steady_clock::now().time_since_epoch().count());
    fs::create_directories(pages());
    use_printers({"Office", "Label QL-1", "Label QL-2"});
    (void)vlm_print_server::SELECTED_PRINTER->replace(std::nullopt);
    (void)vlm_print_server::PRINTER_SETTINGS->replace(std::nullopt);
    auto options = vlm_test::loopback_options();
    options.job_dir = jobs();
    // Long enough that a job's file is surely still there when its answer has been read, on a
    // busy machine too; short enough for a test to see it go.
    options.cleanup_delay = 2s;
    service_.emplace(options);
    ASSERT_TRUE(service_->listening());
  }
  void TearDown() override {
    service_.reset();
    vlm_stand_in::flush_page_output();  // a page still being written would bring the folder back
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void use_printers(const std::vector<std::string>& names) {
    vlm_stand_in::Description description = vlm_stand_in::builtin_description();
    description.printers.clear();
    for (const auto& name : names) description.printers.push_back(printer_named(name));
    description.output_dir = pages();
    vlm_stand_in::install(std::move(description));
  }

  fs::path pages() const { return root_ / "pages"; }
  fs::path jobs() const { return root_ / "jobs"; }
  std::uint16_t port() const { return service_->port(); }

  static std::string image_json(const std::string& png) {
    return fmt::format(R"({{"image":"{}","format":"png"}})", vlm_test::base64_encode(png));
  }

  fs::path root_;
  std::optional<vlm_test::TestService> service_;
};

const std::vector<std::pair<std::string, std::string>> CORS = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type"}};

void expect_cors_then_framing(const vlm_test::HttpResponse& response, bool content_type) {
  std::vector<std::string> expected = {CORS[0].first, CORS[1].first, CORS[2].first};
  if (content_type) expected.push_back("Content-Type");
  expected.push_back("Content-Length");
  expected.push_back("Date");
  EXPECT_EQ(response.header_names(), expected);
  for (const auto& [name, value] : CORS) EXPECT_EQ(response.header(name), value);
}

TEST_F(PrintEndpoint, RoutesByMethodThenPath) {
  LogCapture log;
  HttpConnection client(port());
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"OPTIONS", "/anything", 200, ""},         {"OPTIONS", "/", 200, ""},
      {"GET", "/", 404, "Endpoint not found"},   {"POST", "/print", 404, "Endpoint not found"},
      {"POST", "//", 404, "Endpoint not found"},
  };
  for (const auto& c : cases) {
    auto response = client.request(c.method, c.target, "");
    ASSERT_TRUE(response) << c.method << " " << c.target;
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response->body, c.body) << c.method << " " << c.target;
    expect_cors_then_framing(*response, false);
  }
  EXPECT_THAT(log.messages(), IsEmpty());
}

// Only POST "/" reads its body: every other route is answered from its head, and what follows
// the head (too large for the print road, broken off, never sent) changes nothing of the answer
// and logs nothing.
TEST_F(PrintEndpoint, RoutesOnTheHeadBeforeTheBody) {
  struct Case {
    const char* name;
    std::string sent;
    unsigned status;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"OPTIONS announcing a body over the limit",
       "OPTIONS / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n", 200, ""},
      {"OPTIONS waiting for 100 Continue",
       "OPTIONS / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n", 200,
       ""},
      {"GET whose body breaks off", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
       404, "Endpoint not found"},
      {"POST elsewhere with a broken chunked body",
       "POST /print HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 404,
       "Endpoint not found"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    {
      HttpConnection client(port());
      client.send(c.sent);
      auto response = client.read_response();
      ASSERT_TRUE(response) << c.name;
      EXPECT_EQ(response->status, c.status) << c.name;
      EXPECT_EQ(response->body, c.body) << c.name;
      for (const auto& [name, value] : CORS) EXPECT_EQ(response->header(name), value) << c.name;
      EXPECT_FALSE(response->header("Content-Type")) << c.name;
      client.shutdown_send();
      EXPECT_TRUE(client.closed_by_server()) << c.name;
    }
    std::this_thread::sleep_for(50ms);  // time for a wrongly written line to show up
    EXPECT_THAT(log.messages(), IsEmpty()) << c.name;
  }

  // A small body behind another route is skipped, and the connection serves the next request.
  LogCapture log;
  HttpConnection client(port());
  client.send(vlm_test::make_request("GET", "/status", std::string(2000, 'x')) +
              vlm_test::make_request("POST", "/", ""));
  auto skipped = client.read_response();
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->status, 404u);
  EXPECT_FALSE(skipped->header("Connection"));
  auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 400u);
  EXPECT_THAT(log.messages(TARGET),
              ElementsAre("⚠ Print server: Received invalid print request format: Missing 'img' "
                          "parameter"));
}

TEST_F(PrintEndpoint, AnEmptyBodyIsAnInvalidRequest) {
  LogCapture log;
  HttpConnection client(port());
  auto response = client.request("POST", "/", "");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400u);
  expect_cors_then_framing(*response, false);
  EXPECT_EQ(
      response->body,
      R"({"success":false,"message":"Invalid request format: Missing 'img' parameter","job_id":null})");
  EXPECT_THAT(log.messages(TARGET),
              ElementsAre("⚠ Print server: Received invalid print request format: Missing 'img' "
                          "parameter"));
}

TEST_F(PrintEndpoint, PrintsAJobOnTheDefaultPrinterAndCleansUpItsFile) {
  LogCapture log;
  HttpConnection client(port());
  // A query does not change the route; the first printer with "QL" is the default.
  auto response = client.request("POST", "/?id=7", image_json(vlm_test::make_plain_png(64, 40)),
                                 {{"Content-Type", "application/json"}});
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200u) << response->body;
  expect_cors_then_framing(*response, true);
  EXPECT_EQ(response->header("Content-Type"), "application/json");
  auto json = nlohmann::json::parse(response->body);
  EXPECT_EQ(json["success"], true);
  EXPECT_EQ(json["message"], "Print job sent to Label QL-1 with settings: None");
  const std::string job_id = json["job_id"];
  EXPECT_TRUE(std::regex_match(job_id, std::regex("[0-9]+")));

  // The page is on the virtual printer; the job file, named by the id, goes after the delay.
  EXPECT_EQ(files_in(pages() / "Label QL-1", ".png").size(), 1u);
  auto job_files = files_in(jobs());
  ASSERT_EQ(job_files.size(), 1u);
  EXPECT_EQ(job_files[0].filename(), "print_" + job_id + ".png");
  EXPECT_TRUE(eventually([&] { return files_in(jobs()).empty(); }));
  EXPECT_THAT(log.messages(TARGET),
              ::testing::Contains("✓ Print server: Print job completed successfully"));

  // A form with a data URL prints too, on the same connection.
  auto form = client.request(
      "POST", "/",
      "img=data%3Aimage%2Fpng%3Bbase64%2C" + vlm_test::base64_encode(vlm_test::make_badge_png()),
      {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200u) << form->body;
  EXPECT_EQ(files_in(pages() / "Label QL-1", ".png").size(), 2u);
}

TEST_F(PrintEndpoint, PrintsWhateverWellFormedValuesOtherMembersHold) {
  // Members the endpoint does not read, as kiosks send them: a Latin-1 name, a lone surrogate
  // (JSON.stringify of a cut emoji), numbers beyond a double, a nested name that is not UTF-8.
  const std::string extras[] = {
      "\"visitor\":\"M\xFCller\"",       R"("note":"\ud800")", R"("x":1e400)",
      "\"x\":1" + std::string(400, '0'), "\"x\":{\"\xFF\":1}",
  };
  const std::string image = vlm_test::base64_encode(vlm_test::make_plain_png(8, 8));
  HttpConnection client(port());
  for (const auto& extra : extras) {
    SCOPED_TRACE(extra);
    auto response = client.request(
        "POST", "/", fmt::format(R"({{"image":"{}",{},"format":"png"}})", image, extra),
        {{"Content-Type", "application/json"}});
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u) << response->body;
  }
  EXPECT_EQ(files_in(pages() / "Label QL-1", ".png").size(), std::size(extras));
}

// Job files that an earlier run left (it ended, or was killed, before their delayed removal):
// once the service holds the port, the old ones go at once and the younger ones when they reach
// the same age, as their own jobs would have removed them.
TEST_F(PrintEndpoint, RemovesJobFilesOfEarlierRunsOnceTheyAreOldEnough) {
  fs::create_directories(jobs());
  const auto touch = [&](const std::string& name, std::chrono::milliseconds age) {
    const fs::path path = jobs() / name;
    std::ofstream(path) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
    return path;
  };
  const fs::path left = touch("print_1733212345678.png", std::chrono::hours(1));
  // The younger ones are 3 s from that age, so that a busy machine's delays before the service
  // starts cannot make them old enough.
  const fs::path left_too = touch("print_1733212345679.JPG", 6s);
  const fs::path young = touch("print_1733212345680.png", 0ms);
  const fs::path rewritten = touch("print_1733212345681.png", 0ms);
  const std::vector<fs::path> kept = {
      touch("notes.txt", std::chrono::hours(1)),
      touch("print_x.png", std::chrono::hours(1)),
      touch("print_1.", std::chrono::hours(1)),
  };
  fs::create_directories(jobs() / "print_2.png");

  auto options = vlm_test::loopback_options();
  options.job_dir = jobs();
  options.stale_job_age = 3s;
  {
    // A service that cannot take the port (another one serves it) leaves every file alone.
    LogCapture log;
    auto busy = options;
    busy.port = port();
    vlm_test::TestService refused(busy);
    ASSERT_FALSE(refused.listening());
    EXPECT_TRUE(fs::exists(left));
  }
  LogCapture log;
  vlm_test::TestService started(options);
  ASSERT_TRUE(started.listening());
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(left_too));
  EXPECT_THAT(log.messages(TARGET),
              ::testing::Contains("✓ Print server: Removed 2 job files left by an earlier run"));
  // The younger ones wait for their age; one written anew meanwhile is no longer the left one.
  EXPECT_TRUE(fs::exists(young));
  std::ofstream(rewritten) << "a job of this run";
  EXPECT_TRUE(eventually([&] { return !fs::exists(young); }));
  std::this_thread::sleep_for(200ms);  // past the rewritten file's removal time, had it one
  EXPECT_TRUE(fs::exists(rewritten));
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(jobs() / "print_2.png"));
}

TEST_F(PrintEndpoint, FallsBackToTheFirstPrinterWithoutQL) {
  use_printers({"Office", "label-ql"});
  HttpConnection client(port());
  auto response = client.request("POST", "/", image_json(vlm_test::make_plain_png(8, 8)));
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200u) << response->body;
  EXPECT_EQ(nlohmann::json::parse(response->body)["message"],
            "Print job sent to Office with settings: None");
  EXPECT_EQ(files_in(pages() / "Office", ".png").size(), 1u);
}

TEST_F(PrintEndpoint, AFailedJobAnswers500AndLeavesNoFile) {
  LogCapture log;
  ASSERT_TRUE(vlm_print_server::SELECTED_PRINTER->replace(std::string("Gone Printer")));
  HttpConnection client(port());
  auto response = client.request("POST", "/", image_json(vlm_test::make_plain_png(8, 8)));
  (void)vlm_print_server::SELECTED_PRINTER->replace(std::nullopt);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500u);
  expect_cors_then_framing(*response, false);
  auto json = nlohmann::json::parse(response->body);
  const std::string message = json["message"];
  EXPECT_EQ(message.rfind("Print failed: ", 0), 0u);
  EXPECT_EQ(message.find("Print failed: ", 1), std::string::npos) << message;
  EXPECT_TRUE(json["job_id"].is_null());
  EXPECT_THAT(log.messages(TARGET),
              ::testing::Contains("✗ Print server: Print job failed: " +
                                  message.substr(std::string("Print failed: ").size())));
  // Removed at once, not after the clean-up delay.
  EXPECT_THAT(files_in(jobs()), IsEmpty());
  EXPECT_THAT(files_in(pages()), IsEmpty());
}

// A few bytes that claim 30000 x 30000 pixels fail as a print, from the image's size alone, and
// the next badge prints.
TEST_F(PrintEndpoint, AnImageBombFailsAsAPrintAndTheNextBadgePrints) {
  HttpConnection client(port());
  const std::pair<const char*, std::string> bombs[] = {
      {"png", vlm_test::bomb_png(30000, 30000)},
      {"gif", vlm_test::bomb_gif(30000, 30000)},
      {"jpg", vlm_test::bomb_jpeg(30000, 30000)},
  };
  for (const auto& [format, bytes] : bombs) {
    auto response = client.request(
        "POST", "/",
        fmt::format(R"({{"image":"{}","format":"{}"}})", vlm_test::base64_encode(bytes), format));
    ASSERT_TRUE(response) << format;
    EXPECT_EQ(response->status, 500u) << format;
    EXPECT_EQ(nlohmann::json::parse(response->body)["message"],
              "Print failed: Image too large: 30000x30000 pixels, at most 50000000")
        << format;
  }
  auto badge = client.request("POST", "/", image_json(vlm_test::make_plain_png(8, 8)));
  ASSERT_TRUE(badge);
  EXPECT_EQ(badge->status, 200u) << badge->body;
  EXPECT_EQ(files_in(pages() / "Label QL-1", ".png").size(), 1u);
}

TEST_F(PrintEndpoint, RefusesABodyBeyondTheLargestAcceptedFraming) {
  // Every image text a job accepts, percent-encoded symbol by symbol in a form, still fits.
  using vlm_print_server::server::MAX_BASE64_SIZE;
  using vlm_print_server::server::MAX_REQUEST_BODY_SIZE;
  static_assert(MAX_REQUEST_BODY_SIZE >=
                3 * MAX_BASE64_SIZE + sizeof "img=data:application/pdf;base64,");
  HttpConnection client(port());
  client.send(fmt::format(
      "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n",
      MAX_REQUEST_BODY_SIZE + 1));
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413u);
  EXPECT_EQ(
      response->body,
      fmt::format(
          R"x({{"success":false,"message":"Request body too large (max {} bytes)","job_id":null}})x",
          MAX_REQUEST_BODY_SIZE));
}

}  // namespace
