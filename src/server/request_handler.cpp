/*
 * Turns one request into its answer: OPTIONS gets the bare 200, anything but POST to the root path
 * gets 404, and the print road parses the body, runs the job through process_print_request and
 * maps each outcome to a status (503 when request memory is full, 400 for a bad request, 500 for a
 * failed job, 200 otherwise). Every answer starts from start_answer's CORS headers, and set_body
 * falls back to a fixed JSON body when the JSON writer fails. request_path cuts absolute-form
 * targets and queries down to the path, so routing compares paths only.
 */
#include "server/request_handler.h"

#include <utility>

#include "log/logging.h"
#include "server/print_job.h"
#include "server/print_request.h"

namespace vlm_print_server::server {
namespace {

constexpr const char* kTarget = "vlm_print_server::server";

// Every answer, the 404 and error answers included, starts here, so all of them carry the CORS
// headers; callers overwrite the status where it differs.
Response start_answer() {
  Response response;
  response.status = 200;
  response.headers = {{"Access-Control-Allow-Origin", "*"},
                      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                      {"Access-Control-Allow-Headers", "Content-Type"}};
  return response;
}

// When the writer refuses the response (a text not UTF-8, such as a message echoing bad input),
// the caller's fixed body is sent and the status stays as set.
void set_body(Response& response, const PrintResponse& body, std::string_view fixed) {
  auto text = write_print_response_json(body);
  response.body = text ? std::move(*text) : std::string(fixed);
}

// The scheme rule of URIs: a letter first, then letters, digits, "+", "-" or ".".
bool is_scheme(std::string_view s) {
  if (s.empty()) return false;
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s.front())) return false;
  for (const char c : s) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string_view request_path(std::string_view target) {
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // Absolute form: scheme "://" authority, then the path (which may be empty).
    const std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos || !is_scheme(rest.substr(0, sep))) return target;
    rest.remove_prefix(sep + 3);
    const std::size_t path_start = rest.find_first_of("/?#");
    rest = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string_view("/") : rest;
}

bool is_print_route(std::string_view method, std::string_view target) {
  return method == "POST" && request_path(target) == "/";
}

Response body_read_failure_response(std::string_view http_error) {
  VLM_ERROR(kTarget, "✗ Print server: Failed to read HTTP request body: {}", http_error);
  Response response = start_answer();
  response.status = 400;
  set_body(response, {false, "Failed to read request body", std::nullopt},
           FIXED_BODY_INTERNAL_ERROR);
  return response;
}

boost::asio::awaitable<Response> handle_request(Request request, const ServiceContext& context) {
  Response response = start_answer();
  if (request.method == "OPTIONS") co_return response;
  if (!is_print_route(request.method, request.target)) {
    response.status = 404;
    response.body = "Endpoint not found";
    co_return response;
  }

  auto print_request = parse_print_request(std::move(request.body), request.memory);
  // The request lives across the co_await below; swapping frees whatever the body still holds now
  // instead of when the coroutine ends.
  std::string().swap(request.body);
  // The memory failure is told apart by its text alone, so no other parse error may use
  // NO_MEMORY_ERROR's wording.
  if (!print_request && print_request.error() == NO_MEMORY_ERROR) {
    // As the connection refuses a body that the request memory has no room for.
    VLM_WARN(kTarget, "⚠ Print server: Refused a request: requests in memory at limit");
    response.status = 503;
    response.headers.emplace_back("Content-Type", "application/json");
    response.headers.emplace_back("Retry-After", "1");
    set_body(response, {false, std::string(BUSY_MESSAGE), std::nullopt}, FIXED_BODY_INTERNAL_ERROR);
    co_return response;
  }
  if (!print_request) {
    VLM_WARN(kTarget, "⚠ Print server: Received invalid print request format: {}",
             print_request.error());
    response.status = 400;
    set_body(response, {false, "Invalid request format: " + print_request.error(), std::nullopt},
             FIXED_BODY_INVALID_REQUEST);
    co_return response;
  }

  // Exceptions from making or awaiting the task become job errors, so a 500 answer is still given.
  std::expected<JobSuccess, std::string> job;
  try {
    // Made outside the co_await: GCC 12 mishandles by-value temporaries inside one.
    auto task = process_print_request(std::move(*print_request), context, std::move(request.peer));
    job = co_await std::move(task);
  } catch (const std::exception& e) {
    job = std::unexpected(std::string(e.what()));
  }
  if (!job) {
    VLM_ERROR(kTarget, "✗ Print server: Print job failed: {}", job.error());
    response.status = 500;
    set_body(response, {false, "Print failed: " + job.error(), std::nullopt},
             FIXED_BODY_INTERNAL_ERROR);
    co_return response;
  }
  VLM_INFO(kTarget, "✓ Print server: Print job completed successfully");
  response.headers.emplace_back("Content-Type", "application/json");
  // The message and job id are moved out; job is not read afterwards.
  set_body(response, {true, std::move(job->message), std::move(job->job_id)},
           FIXED_BODY_PRINT_JOB_SENT);
  co_return response;
}

}  // namespace vlm_print_server::server
