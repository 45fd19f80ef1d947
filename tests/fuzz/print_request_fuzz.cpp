// The print request reader: the whole body as it arrives, through both roads.
//  - The reading ends in a request or in one of the two documented texts, nothing else, whether
//    the body is handed over or only shown.
//  - A body that the JSON road reads gives exactly that request; written back as JSON it reads
//    the same again.
//  - Where nlohmann's strict reader takes the body whole, the JSON road agrees with what the body
//    says (image, format, copies, duplicates, the three-element array).
//  - The form road agrees with a plain reading of the form written here from its rules, and the
//    data URL is split at its first comma with the format its header names.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "platform/utf8.h"
#include "server/print_request.h"

namespace {

using namespace vlm_print_server::server;
using Json = nlohmann::json;

std::string show(const PrintRequest& r) {
  return "image=" + r.image + " format=" + r.format.value_or("<none>") +
         " copies=" + (r.copies ? std::to_string(*r.copies) : "<none>");
}

// --- The JSON road, as nlohmann's DOM sees the body (only when it reads it at all). ---

struct DomReading {
  bool parsed = false;                  // nlohmann took the body
  std::optional<PrintRequest> request;  // what the body says, when it is a valid request
};

// Null or a string; false for any other value.
bool read_optional_text(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Null or an integer 0..4294967295 written without sign, fraction or exponent.
bool read_optional_copies(const Json& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) return true;
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return false;
  out = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  return true;
}

DomReading read_with_dom(std::string_view body) {
  DomReading out;
  // Strict JSON has neither a byte-order mark nor a NUL byte outside an escape.
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string_view::npos) {
    out.parsed = true;
    return out;
  }
  bool duplicate = false;
  std::set<std::string> seen;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      const auto& name = parsed.get_ref<const std::string&>();
      if ((name == "image" || name == "format" || name == "copies") && !seen.insert(name).second)
        duplicate = true;
    }
    return true;
  };
  const Json value = Json::parse(body.begin(), body.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return out;
  out.parsed = true;
  if (duplicate) return out;
  PrintRequest request;
  if (value.is_object()) {
    const auto image = value.find("image");
    if (image == value.end() || !image->is_string()) return out;
    request.image = image->get<std::string>();
    if (const auto format = value.find("format");
        format != value.end() && !read_optional_text(*format, request.format))
      return out;
    if (const auto copies = value.find("copies");
        copies != value.end() && !read_optional_copies(*copies, request.copies))
      return out;
  } else if (value.is_array()) {
    if (value.size() != 3 || !value[0].is_string()) return out;
    request.image = value[0].get<std::string>();
    if (!read_optional_text(value[1], request.format) ||
        !read_optional_copies(value[2], request.copies))
      return out;
  } else {
    return out;
  }
  out.request = std::move(request);
  return out;
}

// --- The form road, from its rules. ---

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> form_from_rules(std::string_view text) {
  std::map<std::string, std::string> form;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = text.find('&', start);
    const std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string key = percent_decoded(piece.substr(0, eq));
      std::string value = percent_decoded(piece.substr(eq + 1));
      if (vlm_print_server::platform::is_valid_utf8(key) &&
          vlm_print_server::platform::is_valid_utf8(value))
        form[std::move(key)] = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return form;
}

std::optional<std::uint32_t> copies_from_rules(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  if (s.size() > 10) return std::nullopt;
  const std::uint64_t v = std::stoull(std::string(s));
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

std::string json_string(std::string_view s) {
  return Json(std::string(s)).dump();  // escapes as JSON requires; s is UTF-8 here
}

std::string write_as_json(const PrintRequest& r) {
  std::string out = R"({"copies":)";
  out += r.copies ? std::to_string(*r.copies) : "null";
  out += R"(,"image":)" + json_string(r.image);
  out += R"(,"format":)" + (r.format ? json_string(*r.format) : std::string("null"));
  out += "}";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto parsed = parse_print_request(body);
  const auto json = read_print_request(body);
  // The handler's way: the body handed over whole.
  const auto taken = parse_print_request(std::string(body));
  FUZZ_CHECK(taken == parsed);

  // Either road ends in a request or in one of the two documented texts.
  if (!parsed)
    FUZZ_CHECK_MSG(parsed.error() == MISSING_IMG_ERROR || parsed.error() == INVALID_DATA_URL_ERROR,
                   parsed.error());

  const DomReading dom = read_with_dom(body);
  if (dom.parsed) {
    FUZZ_CHECK_MSG(json.has_value() == dom.request.has_value(),
                   json ? show(*json) : "JSON road refused: " + json.error());
    if (json) FUZZ_CHECK_MSG(*json == *dom.request, show(*json) + " vs " + show(*dom.request));
  }

  if (json) {
    FUZZ_CHECK(parsed && *parsed == *json);
    // The texts that the JSON road takes are UTF-8; written back they read the same.
    FUZZ_CHECK(vlm_print_server::platform::is_valid_utf8(json->image));
    FUZZ_CHECK(!json->format || vlm_print_server::platform::is_valid_utf8(*json->format));
    const auto again = read_print_request(write_as_json(*json));
    FUZZ_CHECK(again && *again == *json);
    return 0;
  }

  // The form road.
  const std::string text = vlm_print_server::platform::to_utf8_lossy(body);
  const FormMap form = parse_form_data(text);
  const auto expected_form = form_from_rules(text);
  FUZZ_CHECK(form.size() == expected_form.size());
  for (const auto& [key, value] : expected_form) {
    const auto it = form.find(key);
    FUZZ_CHECK_MSG(it != form.end() && it->second == value, key);
  }

  const auto img = expected_form.find("img");
  if (img == expected_form.end()) {
    FUZZ_CHECK(!parsed && parsed.error() == MISSING_IMG_ERROR);
    return 0;
  }
  const std::string& value = img->second;
  std::optional<std::uint32_t> copies;
  if (const auto c = expected_form.find("copies"); c != expected_form.end())
    copies = copies_from_rules(c->second);
  if (value.starts_with("data:")) {
    const std::size_t comma = value.find(',');
    if (comma == std::string::npos) {
      FUZZ_CHECK(!parsed && parsed.error() == INVALID_DATA_URL_ERROR);
      return 0;
    }
    FUZZ_CHECK_MSG(parsed.has_value(), parsed.error());
    FUZZ_CHECK(parsed->image == value.substr(comma + 1));
    const std::string header = value.substr(0, comma);
    std::optional<std::string> format;
    if (header.find("image/png") != std::string::npos)
      format = "png";
    else if (header.find("image/jpeg") != std::string::npos ||
             header.find("image/jpg") != std::string::npos)
      format = "jpg";
    else if (header.find("application/pdf") != std::string::npos)
      format = "pdf";
    FUZZ_CHECK(parsed->format == format);
  } else {
    FUZZ_CHECK_MSG(parsed.has_value(), parsed.error());
    FUZZ_CHECK(parsed->image == value);
    const auto f = expected_form.find("format");
    FUZZ_CHECK(parsed->format ==
               (f == expected_form.end() ? std::nullopt : std::optional<std::string>(f->second)));
  }
  FUZZ_CHECK(parsed->copies == copies);
  FUZZ_CHECK(parse_copies(expected_form.count("copies") ? expected_form.at("copies") : "") ==
             (expected_form.count("copies") ? copies : std::nullopt));
  return 0;
}
