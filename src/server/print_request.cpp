#include "server/print_request.h"

#include <cstddef>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/utf8.h"

namespace vlm_print_server::server {
namespace {

using Json = nlohmann::json;

// Reads the request straight from the parser's events, so that duplicates, number forms and the
// array length are seen as they were written. Returning false stops the parse.
class RequestReader {
 public:
  PrintRequest request;
  std::string error;

  bool null() {
    if (!begin_value()) return false;
    switch (slot_) {
      case Slot::Image:
        return fail("\"image\" must be a string");
      case Slot::Format:
      case Slot::Copies:
      case Slot::Skip:
        return true;
    }
    return true;
  }
  bool boolean(bool) { return scalar_of_wrong_type(); }
  bool number_integer(Json::number_integer_t) {
    // The parser reports every integer written with a minus sign here (-0 included).
    return scalar_of_wrong_type();
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    if (!begin_value()) return false;
    if (slot_ == Slot::Copies) {
      if (value > std::numeric_limits<std::uint32_t>::max()) {
        return fail("\"copies\" is out of range");
      }
      request.copies = static_cast<std::uint32_t>(value);
      return true;
    }
    return slot_ == Slot::Skip || fail("wrong type");
  }
  bool number_float(Json::number_float_t, const std::string&) { return scalar_of_wrong_type(); }
  bool string(std::string& value) {
    if (!begin_value()) return false;
    switch (slot_) {
      case Slot::Image:
        request.image = std::move(value);
        return true;
      case Slot::Format:
        request.format = std::move(value);
        return true;
      case Slot::Copies:
        return fail("\"copies\" must be an integer");
      case Slot::Skip:
        return true;
    }
    return true;
  }
  bool binary(Json::binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) { return open(Top::Object); }
  bool start_array(std::size_t) { return open(Top::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth_ != 1) return true;
    if (name == "image") return claim(seen_image_, Slot::Image);
    if (name == "format") return claim(seen_format_, Slot::Format);
    if (name == "copies") return claim(seen_copies_, Slot::Copies);
    slot_ = Slot::Skip;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  enum class Top { None, Object, Array };
  enum class Slot { Skip, Image, Format, Copies };

  bool fail(std::string_view why) {
    if (error.empty()) error = why;
    return false;
  }

  // Every value passes here before it is taken: a scalar at the top fails, and in the top array
  // the element's position names its field.
  bool begin_value() {
    if (depth_ == 0) return fail("the value is not an object or an array");
    if (depth_ == 1 && top_ == Top::Array) {
      constexpr Slot kOrder[] = {Slot::Image, Slot::Format, Slot::Copies};
      if (elements_ >= 3) return fail("more than three elements");
      slot_ = kOrder[elements_++];
    }
    if (depth_ > 1) slot_ = Slot::Skip;
    return true;
  }

  bool scalar_of_wrong_type() {
    if (!begin_value()) return false;
    return slot_ == Slot::Skip || fail("wrong type");
  }

  bool open(Top kind) {
    if (depth_ == 0) {
      top_ = kind;
      depth_ = 1;
      return true;
    }
    if (!begin_value()) return false;
    if (depth_ == 1 && slot_ != Slot::Skip) return fail("wrong type");
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 1 && top_ == Top::Object) slot_ = Slot::Skip;
    if (depth_ > 0) return true;
    if (top_ == Top::Object && !seen_image_) return fail("missing \"image\"");
    if (top_ == Top::Array && elements_ != 3) return fail("expected three elements");
    return true;
  }

  bool claim(bool& seen, Slot slot) {
    if (seen) return fail("duplicate member");
    seen = true;
    slot_ = slot;
    return true;
  }

  Top top_ = Top::None;
  int depth_ = 0;
  Slot slot_ = Slot::Skip;
  int elements_ = 0;
  bool seen_image_ = false;
  bool seen_format_ = false;
  bool seen_copies_ = false;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; every other "%" and every other character stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The formats that a data URL's header names, tested in this order.
std::optional<std::string> data_url_format(std::string_view header) {
  struct MediaType {
    std::string_view marker;
    std::string_view format;
  };
  constexpr MediaType kTypes[] = {{"image/png", "png"},
                                  {"image/jpeg", "jpg"},
                                  {"image/jpg", "jpg"},
                                  {"application/pdf", "pdf"}};
  for (const auto& type : kTypes) {
    if (header.find(type.marker) != std::string_view::npos) return std::string(type.format);
  }
  return std::nullopt;
}

void append_json_string(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace

std::expected<PrintRequest, std::string> read_print_request(std::string_view bytes) {
  // The parser would skip a byte-order mark; strict JSON text has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("byte-order mark before the value"));
  }
  // The parser takes a NUL byte for the end of the input, so text after one would go unseen. A
  // NUL has no place anywhere in a JSON text (within a string it would have to be escaped).
  if (bytes.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("NUL byte in the text"));
  }
  RequestReader reader;
  bool ok = false;
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &reader, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    return std::unexpected(std::string(ex.what()));
  }
  if (!ok) return std::unexpected(reader.error.empty() ? "invalid JSON" : reader.error);
  return std::move(reader.request);
}

FormMap parse_form_data(std::string_view text) {
  FormMap form;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;

    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // The text is UTF-8 already: only decoded bytes can break it.
    const std::string_view raw_key = piece.substr(0, eq);
    const std::string_view raw_value = piece.substr(eq + 1);
    std::string key = percent_decode(raw_key);
    if (raw_key.find('%') != std::string_view::npos && !platform::is_valid_utf8(key)) continue;
    std::string value = percent_decode(raw_value);
    if (raw_value.find('%') != std::string_view::npos && !platform::is_valid_utf8(value)) continue;
    form.insert_or_assign(std::move(key), std::move(value));
  }
  return form;
}

std::optional<std::uint32_t> parse_copies(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::expected<PrintRequest, std::string> parse_print_request(std::string_view body) {
  if (auto request = read_print_request(body)) return request;

  // The body text: the bytes themselves when they are UTF-8 (a large image is not copied).
  std::string lossy;
  std::string_view text = body;
  if (!platform::is_valid_utf8(body)) {
    lossy = platform::to_utf8_lossy(body);
    text = lossy;
  }
  FormMap form = parse_form_data(text);
  const auto img = form.find("img");
  if (img == form.end()) return std::unexpected(std::string(MISSING_IMG_ERROR));

  PrintRequest request;
  std::string& value = img->second;
  if (value.starts_with("data:")) {
    const std::size_t comma = value.find(',');
    if (comma == std::string::npos) {
      return std::unexpected(std::string(INVALID_DATA_URL_ERROR));
    }
    request.format = data_url_format(std::string_view(value).substr(0, comma));
    value.erase(0, comma + 1);
    request.image = std::move(value);
  } else {
    request.image = std::move(value);
    if (const auto format = form.find("format"); format != form.end()) {
      request.format = format->second;
    }
  }
  if (const auto copies = form.find("copies"); copies != form.end()) {
    request.copies = parse_copies(copies->second);
  }
  return request;
}

std::expected<std::string, std::string> write_print_response_json(const PrintResponse& response) {
  if (!platform::is_valid_utf8(response.message) ||
      (response.job_id && !platform::is_valid_utf8(*response.job_id))) {
    return std::unexpected(std::string("text is not valid UTF-8"));
  }
  std::string out;
  out.reserve(response.message.size() + 64);
  out += R"({"success":)";
  out += response.success ? "true" : "false";
  out += R"(,"message":)";
  append_json_string(out, response.message);
  out += R"(,"job_id":)";
  if (response.job_id) {
    append_json_string(out, *response.job_id);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace vlm_print_server::server
