/*
 * Tests for the HTTP print handler. Each test runs handle_request to its end on a ServiceRuntime,
 * which gives a job folder and a scratch folder. SetUp first installs one virtual label printer,
 * "Office", whose pages go under scratch/pages. select then names the printer that jobs go to. A
 * LogCapture keeps what is logged under the server's target, and the tests compare those lines
 * exactly along with status, header order and the JSON body.
 */
#include "server/request_handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/stand_in/gdi.h"
#include "print/stores.h"
#include "server/print_job.h"
#include "support/log_capture.h"
#include "support/virtual_printers.h"
#include "unit/server/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vlm_print_server::server;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Only messages logged under this target are compared, so log lines from other parts of the
// program do not affect the tests.
constexpr const char* kTarget = "vlm_print_server::server";
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAEElEQVR4nGP4z8AARwzIHABvqgf5gNwAKAAAAABJRU5E"
    "rkJggg==";

// Vector equality also compares order, so every answer must carry exactly these three headers in
// this order. A printed job adds Content-Type after them, and a busy refusal adds Retry-After
// after that.
const Headers kCors = {{"Access-Control-Allow-Origin", "*"},
                       {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                       {"Access-Control-Allow-Headers", "Content-Type"}};

// Takes the headers by value, so kCors itself stays unchanged and Content-Type lands last.
Headers with_json(Headers headers) {
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

class RequestHandlerTest : public ::testing::Test {
 protected:
  // Runs before each test body, so the "Office" printer exists before any request is handled.
  void SetUp() override {
    vlm_stand_in::Description description;
    description.printers.push_back(vlm_test::label_printer("Office"));
    description.output_dir = runtime.scratch() / "pages";
    vlm_stand_in::install(std::move(description));
  }

  // Builds a Request from three fields, leaving the rest at their defaults, and blocks the test
  // thread until the handler's coroutine finishes on the runtime's threads.
  Response handle(std::string method, std::string target, std::string body = "") {
    return runtime.run(handle_request(
        Request{std::move(method), std::move(target), std::move(body)}, runtime.context()));
  }

  // Sets the process-wide selected printer that a print request uses; has_value requires the
  // replace to succeed.
  void select(const std::string& printer) {
    ASSERT_TRUE(vlm_print_server::SELECTED_PRINTER->replace(printer).has_value());
  }

  vlm_test::ServiceRuntime runtime;
  vlm_test::LogCapture log;
};

// Only the exact method "OPTIONS" answers 200, for any target. Any other method, including
// lowercase "post", and any POST path other than "/" answers 404. The body "img=QUJD" is kept
// fixed for every case, so a 404 here comes from the method and path alone.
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

// An empty body, a JSON body that names its field "img" rather than "image", and a form whose
// value decodes to the lone byte 0xFF all report the same missing parameter.
TEST_F(RequestHandlerTest, InvalidRequestsAnswer400) {
  const std::string bodies[] = {"", R"({"img":"QUJD"})", "img=%FF"};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    // Cleared on each pass so the single expected warning belongs to this body alone.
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
  // A data URL that has no comma before its payload gets a different 400 message from a missing
  // field.
  const Response bad_url = handle("POST", "/", "img=data:image/png;base64");
  EXPECT_EQ(bad_url.body,
            R"({"success":false,"message":"Invalid request format: Invalid data URL format",)"
            R"("job_id":null})");
}

// The target "/?id=7" still routes as "/". A job that fails answers 500, and its message carries
// "Print failed: " exactly once in front of the printer's error.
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

  // Five base64 characters cannot form a valid length, so the decoder's error reaches the client
  // through the same 500 prefix.
  const Response undecodable = handle("POST", "/", "img=QUJDR");
  EXPECT_EQ(undecodable.body,
            R"({"success":false,"message":"Print failed: Failed to decode base64: Invalid input )"
            R"(length: 5","job_id":null})");
}

// Both body forms, a JSON "image" and a form data URL, are sent to both an origin-form and an
// absolute-form target: 2 × 2 = 4 printed jobs.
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
      // ordered_json keeps the keys in the order they were sent, so begin() shows that "success"
      // comes first.
      const auto json = nlohmann::ordered_json::parse(response.body);
      EXPECT_EQ(json.size(), 3u);
      EXPECT_EQ(json.begin().key(), "success");
      EXPECT_EQ(json["success"], true);
      EXPECT_TRUE(json["message"].get<std::string>().starts_with(
          "Print job sent to Office with settings: "));
      const std::string job_id = json["job_id"];
      // The job's image stays in the job folder as print_<job_id>.png while the one-hour default
      // cleanup delay has not passed.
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
  // One page for each of the four jobs above.
  EXPECT_EQ(pages, 4u);
}

TEST_F(RequestHandlerTest, FormBodiesNotUtf8AnswerAsTheirTextWithReplacementCharacters) {
  // The form is read from the body text, where U+FFFD (EF BF BD) stands for each stray stretch:
  // the answers name the bytes and offsets of that text, and a stray byte outside the image
  // text does not stop the print.
  select("Office");
  using vlm_print_server::server::MAX_BASE64_SIZE;
  const std::string png(kPng);
  const std::string printed = "Print job sent to Office with settings: ";
  const std::string undecodable = "Print failed: Failed to decode base64: ";
  // Each 0xFF becomes U+FFFD, 3 bytes, so the image text is 3 × (MAX_BASE64_SIZE / 3) bytes,
  // within the limit. One more stray byte makes it longer than the limit, and that gives "Image
  // too large" instead of a decode error.
  const std::string stray(MAX_BASE64_SIZE / 3, '\xFF');
  struct Case {
    std::string body;
    unsigned status;
    std::string message;  // the whole message, or its start for a printed job
  };
  // Worked offsets: in "QUJ\xFF" the text is Q U J EF BF BD, so the first replacement byte 239
  // sits at offset 3. "%41" decodes to one character, which puts 239 at offset 1. The truncated
  // pair E2 82 becomes one U+FFFD, just like a single FF. In "\xE2%82%AC" the escapes decode after
  // the replacement to bytes that are not UTF-8, so the value counts as missing. A duplicate img
  // keeps the first one, and stray bytes in the media type, format, copies or another key still
  // print.
  const Case cases[] = {
      {"img=QU\xFF", 500, undecodable + "Invalid symbol 189, offset 4."},
      {"img=QU\xE2\x82&copies=1", 500, undecodable + "Invalid symbol 189, offset 4."},
      {"img=QUJ\xFF", 500, undecodable + "Invalid symbol 239, offset 3."},
      {"img=%41\xFF", 500, undecodable + "Invalid symbol 239, offset 1."},
      {"img=data:image/png;base64,QU\xFF", 500, undecodable + "Invalid symbol 189, offset 4."},
      {"img=" + stray, 500, undecodable + "Invalid symbol 239, offset 0."},
      {"img=" + stray + "\xFF", 500, "Print failed: Image too large (max 50MB)"},
      {"img=\xE2%82%AC", 400, "Invalid request format: Missing 'img' parameter"},
      {"img=" + png + "&img=\xFF%FF", 200, printed},
      {"img=data:image/png\xFF;base64," + png, 200, printed},
      {"img=" + png + "&format=p\xFFng&copies=\xFF", 200, printed},
      {"\xFF\xFE=1&img=" + png, 200, printed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const Response response = handle("POST", "/", c.body);
    EXPECT_EQ(response.status, c.status);
    const auto json = nlohmann::json::parse(response.body);
    const std::string message = json["message"];
    // A printed message ends with the job's settings, so only its start is compared.
    if (c.status == 200) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST_F(RequestHandlerTest, FormWithoutRoomForItsCopiesAnswersBusy) {
  // The form's "format" is a text of its own, charged beside the body: with no room for it, the
  // answer is the connection's own refusal of a request it has no memory for.
  class NoRoom final : public RequestMemory {
   public:
    // Refuses every charge, so the first text charged, the form's format, already fails.
    bool try_take(std::size_t) override { return false; }
  } no_room;
  select("Office");
  // The fourth field is left empty and the fifth points the request at this memory.
  const Response response = runtime.run(
      handle_request(Request{"POST", "/", "img=" + std::string(kPng) + "&format=png", "", &no_room},
                     runtime.context()));
  EXPECT_EQ(response.status, 503u);
  Headers expected = with_json(kCors);
  expected.emplace_back("Retry-After", "1");
  EXPECT_EQ(response.headers, expected);
  EXPECT_EQ(response.body,
            R"({"success":false,"message":"Server busy: too many requests in progress, try )"
            R"(again","job_id":null})");
  EXPECT_EQ(
      log.messages(kTarget),
      std::vector<std::string>{"⚠ Print server: Refused a request: requests in memory at limit"});
  // The refusal comes before any job file is written.
  EXPECT_TRUE(runtime.job_files().empty());
}

// Needs no runtime: the reason is logged after a fixed prefix, while the client gets only the
// generic message.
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
