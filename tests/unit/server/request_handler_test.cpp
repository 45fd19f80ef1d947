#include "server/request_handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/stand_in/gdi.h"
#include "print/stores.h"
#include "support/log_capture.h"
#include "support/virtual_printers.h"
#include "unit/server/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vlm_print_server::server;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kTarget = "vlm_print_server::server";
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAEElEQVR4nGP4z8AARwzIHABvqgf5gNwAKAAAAABJRU5E"
    "rkJggg==";

const Headers kCors = {{"Access-Control-Allow-Origin", "*"},
                       {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                       {"Access-Control-Allow-Headers", "Content-Type"}};

Headers with_json(Headers headers) {
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm_stand_in::Description description;
    description.printers.push_back(vlm_test::label_printer("Office"));
    description.output_dir = runtime.scratch() / "pages";
    vlm_stand_in::install(std::move(description));
  }

  Response handle(std::string method, std::string target, std::string body = "") {
    return runtime.run(handle_request(
        Request{std::move(method), std::move(target), std::move(body)}, runtime.context()));
  }

  void select(const std::string& printer) {
    ASSERT_TRUE(vlm_print_server::SELECTED_PRINTER->replace(printer).has_value());
  }

  vlm_test::ServiceRuntime runtime;
  vlm_test::LogCapture log;
};

TEST_F(RequestHandlerTest, RoutesByMethodThenPath) {
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"OPTIONS", "/", 200, ""},
      {"OPTIONS", "/anything?x=1", 200, ""},
      {"OPTIONS", "*", 200, ""},
      {"GET", "/", 404, "Endpoint not found"},
      {"HEAD", "/", 404, "Endpoint not found"},
      {"PUT", "/", 404, "Endpoint not found"},
      {"post", "/", 404, "Endpoint not found"},
      {"POST", "/print", 404, "Endpoint not found"},
      {"POST", "//", 404, "Endpoint not found"},
      {"POST", "/%2F", 404, "Endpoint not found"},
      {"POST", "*", 404, "Endpoint not found"},
      {"POST", "http://127.0.0.1:48378/print", 404, "Endpoint not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response response = handle(c.method, c.target, "img=QUJD");
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.headers, kCors);  // no Content-Type
  }
  EXPECT_TRUE(log.messages(kTarget).empty());  // OPTIONS and 404 are not logged
}

TEST_F(RequestHandlerTest, RequestPathIgnoresQueryAndReadsAbsoluteForm) {
  struct Case {
    const char* target;
    const char* path;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/?id=7", "/"},
      {"/print?x=/", "/print"},
      {"http://127.0.0.1:48378", "/"},
      {"http://127.0.0.1:48378/", "/"},
      {"http://127.0.0.1:48378?x=1", "/"},
      {"HTTP://host/print", "/print"},
      {"*", "*"},
      {"127.0.0.1:48378", "127.0.0.1:48378"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_path(c.target), c.path) << c.target;
  }
}

TEST_F(RequestHandlerTest, InvalidRequestsAnswer400) {
  const std::string bodies[] = {"", R"({"img":"QUJD"})", "img=%FF"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    log.clear();
    const Response response = handle("POST", "/", body);
    EXPECT_EQ(response.status, 400u);
    EXPECT_EQ(response.headers, kCors);
    EXPECT_EQ(response.body,
              R"({"success":false,"message":"Invalid request format: Missing 'img' parameter",)"
              R"("job_id":null})");
    EXPECT_EQ(
        log.messages(kTarget),
        std::vector<std::string>{
            "⚠ Print server: Received invalid print request format: Missing 'img' parameter"});
  }
  const Response bad_url = handle("POST", "/", "img=data:image/png;base64");
  EXPECT_EQ(bad_url.body,
            R"({"success":false,"message":"Invalid request format: Invalid data URL format",)"
            R"("job_id":null})");
}

TEST_F(RequestHandlerTest, FailedJobAnswers500WithOnePrefix) {
  select("Gone Printer");
  const Response response = handle("POST", "/?id=7", R"({"image":")" + std::string(kPng) + "\"}");
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.headers, kCors);
  EXPECT_EQ(response.body,
            R"({"success":false,"message":"Print failed: Printer 'Gone Printer' not found",)"
            R"("job_id":null})");
  const auto lines = log.messages(kTarget);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "✗ Print server: Print job failed: Printer 'Gone Printer' not found");

  const Response undecodable = handle("POST", "/", "img=QUJDR");
  EXPECT_EQ(undecodable.body,
            R"({"success":false,"message":"Print failed: Failed to decode base64: Invalid input )"
            R"(length: 5","job_id":null})");
}

TEST_F(RequestHandlerTest, PrintedJobAnswers200WithMessageAndJobId) {
  select("Office");
  const std::string bodies[] = {
      R"({"image":")" + std::string(kPng) + R"(","format":"png"})",
      "img=data:image/png;base64," + std::string(kPng),
  };
  const std::string targets[] = {"/", "http://127.0.0.1:48378"};
  for (const auto& target : targets) {
    for (const auto& body : bodies) {
      SCOPED_TRACE(target + " " + body.substr(0, 20));
      log.clear();
      const Response response = handle("POST", target, body);
      EXPECT_EQ(response.status, 200u);
      EXPECT_EQ(response.headers, with_json(kCors));
      const auto json = nlohmann::ordered_json::parse(response.body);
      EXPECT_EQ(json.size(), 3u);
      EXPECT_EQ(json.begin().key(), "success");
      EXPECT_EQ(json["success"], true);
      EXPECT_TRUE(json["message"].get<std::string>().starts_with(
          "Print job sent to Office with settings: "));
      const std::string job_id = json["job_id"];
      EXPECT_TRUE(fs::exists(runtime.job_dir() / ("print_" + job_id + ".png"))) << job_id;
      EXPECT_EQ(log.messages(kTarget).back(), "✓ Print server: Print job completed successfully");
    }
  }
  // Every printed job left its page on the virtual printer.
  vlm_stand_in::flush_page_output();
  std::size_t pages = 0;
  for (const auto& entry : fs::recursive_directory_iterator(runtime.scratch() / "pages")) {
    pages += entry.path().extension() == ".png" ? 1 : 0;
  }
  EXPECT_EQ(pages, 4u);
}

TEST(RequestHandler, BodyReadFailureAnswers400) {
  vlm_test::LogCapture log;
  const Response response = body_read_failure_response("end of stream");
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.headers, kCors);
  EXPECT_EQ(response.body,
            R"({"success":false,"message":"Failed to read request body","job_id":null})");
  EXPECT_EQ(
      log.messages(kTarget),
      std::vector<std::string>{"✗ Print server: Failed to read HTTP request body: end of stream"});
}

}  // namespace
