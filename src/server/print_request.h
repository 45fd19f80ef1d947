#pragma once
// What crosses the print endpoint: the request (JSON, or a URL-encoded form whose image may be
// a data URL) and the JSON answer, with the fixed bodies used when an answer cannot be written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/http_types.h"

namespace vlm_print_server::server {

struct PrintRequest {
  std::string image;                    // base64 text
  std::optional<std::string> format;    // the caller's file type, e.g. "png"
  std::optional<std::uint32_t> copies;  // accepted, never used: every job prints once

  bool operator==(const PrintRequest&) const = default;
};

struct PrintResponse {
  bool success = false;
  std::string message;
  std::optional<std::string> job_id;

  bool operator==(const PrintResponse&) const = default;
};

using FormMap = std::unordered_map<std::string, std::string>;

inline constexpr std::string_view MISSING_IMG_ERROR = "Missing 'img' parameter";
inline constexpr std::string_view INVALID_DATA_URL_ERROR = "Invalid data URL format";
// The form's reading needed memory beside the body and the request's budget had none (answered
// as busy, not as an invalid request).
inline constexpr std::string_view NO_MEMORY_ERROR = "No memory for the request";

// Bodies sent when write_print_response_json fails; the status stays as it was.
inline constexpr std::string_view FIXED_BODY_INTERNAL_ERROR =
    R"({"success":false,"message":"Internal error"})";
inline constexpr std::string_view FIXED_BODY_INVALID_REQUEST =
    R"({"success":false,"message":"Invalid request"})";
inline constexpr std::string_view FIXED_BODY_PRINT_JOB_SENT =
    R"({"success":true,"message":"Print job sent"})";

// Reads the request from the whole body: strict JSON first, else the form. The error is one of
// the texts above. Given the body itself, a JSON image without escapes and the form's image take
// over the body's memory instead of being copied (the body's content is then unspecified): the
// form is read over the body, and what it takes beside it (the form's "format", an image that
// grows where U+FFFD stands for bytes that are not UTF-8) is charged to `memory` first, with
// NO_MEMORY_ERROR when it has no room. An image text longer than MAX_BASE64_SIZE with such bytes
// in it is cut after one byte more: a job refuses it for its length alone.
std::expected<PrintRequest, std::string> parse_print_request(std::string_view body);
std::expected<PrintRequest, std::string> parse_print_request(std::string&& body,
                                                             RequestMemory* memory = nullptr);
std::expected<PrintRequest, std::string> parse_print_request(const char* body);

// Strict JSON (one value, blanks around it): an object with "image" (string), "format" (string or
// null), "copies" (null or an integer 0..4294967295 without sign, fraction or exponent), or an
// array of exactly those three. Member names and the strings that are read must be UTF-8 without
// lone surrogates; the values of other members need only be well-formed. The error is a
// diagnostic that nobody shows.
std::expected<PrintRequest, std::string> read_print_request(std::string_view bytes);

// The program's own form reading of the body text (UTF-8): pairs split at "&" and the first "=",
// "%XX" decoded (any other "%" kept), "+" kept, pairs not UTF-8 after decoding left out, the
// later key wins.
FormMap parse_form_data(std::string_view text);

// The form's "copies": an optional "+", then digits only, at most 4294967295.
std::optional<std::uint32_t> parse_copies(std::string_view text);

// {"success":...,"message":"...","job_id":... or null}. Fails when a text is not UTF-8.
std::expected<std::string, std::string> write_print_response_json(const PrintResponse& response);

}  // namespace vlm_print_server::server
