// The print-settings reader and the command arguments around it. The input is a JSON text; one
// that nlohmann cannot read is of no interest here (the page's bridge hands parsed values).
//  - The reading agrees with a reading written here from the rules (keys in byte order, the first
//    failing key's reason, then the first missing field; the five-element array; the scale forms).
//  - Settings that read are written compactly in key order, read back the same, read the same
//    in the array form, and print a one-line debug text.
//  - The `settings` argument fails exactly when the reading fails, with the reason inside the
//    shell's invalid-arguments text; a missing key gives the missing-key text.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "main/command_args.h"
#include "print/settings.h"

namespace {

using namespace vlm_print_server::print;
using vlm_print_server::invalid_args_error;
using vlm_print_server::missing_key_reason;
using vlm_print_server::read_print_settings_arg;
using Json = nlohmann::json;
using Result = std::expected<PrintSettings, std::string>;

std::string type_error(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

const std::string kNames = "one of `fit`, `stretch`, `none`";

std::expected<ScaleMode, std::string> scale_of(const Json& v) {
  auto by_name = [](const std::string& name) -> std::expected<ScaleMode, std::string> {
    if (name == "fit") return ScaleMode::Fit;
    if (name == "stretch") return ScaleMode::Stretch;
    if (name == "none") return ScaleMode::None;
    return std::unexpected("unknown variant `" + name + "`, expected " + kNames);
  };
  if (v.is_string()) return by_name(v.get<std::string>());
  if (!v.is_object()) return std::unexpected(type_error(v, "string or map"));
  if (v.size() != 1) return std::unexpected("invalid value: map, expected map with a single key");
  auto mode = by_name(v.begin().key());
  if (mode && !v.begin().value().is_null())
    return std::unexpected(type_error(v.begin().value(), "unit"));
  return mode;
}

// Reads one field into `s`; the reason on failure.
std::optional<std::string> field(PrintSettings& s, std::string_view key, const Json& v) {
  if (key == "orientation" || key == "quality") {
    if (!v.is_string()) return type_error(v, "a string");
    (key == "orientation" ? s.orientation : s.quality) = v.get<std::string>();
  } else if (key == "scale") {
    auto mode = scale_of(v);
    if (!mode) return mode.error();
    s.scale = *mode;
  } else if (key == "media_size") {
    if (v.is_string())
      s.media_size = v.get<std::string>();
    else if (!v.is_null())
      return type_error(v, "a string");
  } else if (key == "paper_id") {
    if (v.is_number_integer()) {
      const bool fits = v.is_number_unsigned()
                            ? v.get<std::uint64_t>() <= 32767
                            : v.get<std::int64_t>() >= -32768 && v.get<std::int64_t>() <= 32767;
      if (!fits) return "invalid value: " + describe_json_value(v) + ", expected i16";
      s.paper_id = static_cast<std::int16_t>(v.get<std::int64_t>());
    } else if (!v.is_null()) {
      return type_error(v, "i16");
    }
  }
  return std::nullopt;
}

Result reference(const Json& v) {
  PrintSettings s;
  if (v.is_object()) {
    // nlohmann keeps an object's keys sorted by their bytes: the order the rules read them in.
    for (const auto& [key, value] : v.items())
      if (auto reason = field(s, key, value)) return std::unexpected(*reason);
    for (const char* required : {"orientation", "quality", "scale"})
      if (!v.contains(required))
        return std::unexpected("missing field `" + std::string(required) + "`");
    return s;
  }
  if (v.is_array()) {
    static const char* const kOrder[] = {"orientation", "quality", "scale", "media_size",
                                         "paper_id"};
    for (std::size_t i = 0; i < v.size() && i < 5; ++i)
      if (auto reason = field(s, kOrder[i], v[i])) return std::unexpected(*reason);
    if (v.size() < 5)
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected struct PrintSettings with 5 elements");
    if (v.size() > 5)
      return std::unexpected("invalid length " + std::to_string(v.size()) +
                             ", expected fewer elements in array");
    return s;
  }
  return std::unexpected(type_error(v, "struct PrintSettings"));
}

std::string show(const Result& r) { return r ? format_print_settings_debug(*r) : r.error(); }

void check_written(const PrintSettings& s) {
  const std::string text = write_print_settings_json(s);
  const auto back = nlohmann::ordered_json::parse(text);
  FUZZ_CHECK_MSG(back.dump() == text, text);  // compact, nothing but the record
  std::string keys;
  for (const auto& [key, value] : back.items()) keys += key + ",";
  FUZZ_CHECK_MSG(keys == (s.paper_id ? "orientation,quality,scale,media_size,paper_id,"
                                     : "orientation,quality,scale,media_size,"),
                 text);
  const auto again = read_print_settings(Json::parse(text));
  FUZZ_CHECK_MSG(again && *again == s, text);

  Json array = Json::array({s.orientation, s.quality, std::string(scale_mode_name(s.scale)),
                            s.media_size ? Json(*s.media_size) : Json(),
                            s.paper_id ? Json(*s.paper_id) : Json()});
  const auto from_array = read_print_settings(array);
  FUZZ_CHECK_MSG(from_array && *from_array == s, array.dump());

  // One line: the five fields in order (no regex: texts may be long).
  const std::string line = format_print_settings_debug(s);
  const std::string scale =
      ", scale: " + std::string(format_scale_mode_debug(s.scale)) + ", media_size: ";
  const std::string paper =
      ", paper_id: " + (s.paper_id ? "Some(" + std::to_string(*s.paper_id) + ")" : "None") + " }";
  FUZZ_CHECK_MSG(line.starts_with("PrintSettings { orientation: \"") && line.ends_with(paper) &&
                     line.find(scale) != std::string::npos &&
                     line.find("\", quality: \"") != std::string::npos,
                 line);
  for (const char c : line)
    FUZZ_CHECK_MSG(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, line);
  FUZZ_CHECK(format_print_settings_debug(std::optional<PrintSettings>(s)) == "Some(" + line + ")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Json value = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return 0;

  const Result read = read_print_settings(value);
  const Result expected = reference(value);
  FUZZ_CHECK_MSG(read == expected, show(read) + " | expected " + show(expected));
  if (read) check_written(*read);

  constexpr std::string_view kCommand = "set_printer_settings";
  // The value as the `settings` argument...
  const auto as_arg = read_print_settings_arg(Json{{"settings", value}}, kCommand);
  if (read)
    FUZZ_CHECK(as_arg == read);
  else
    FUZZ_CHECK(!as_arg && as_arg.error() == invalid_args_error(kCommand, "settings", read.error()));

  // ...and as the whole argument object of a call.
  const auto whole = read_print_settings_arg(value, kCommand);
  if (value.is_object() && value.contains("settings")) {
    const Result inner = read_print_settings(value["settings"]);
    if (inner)
      FUZZ_CHECK(whole == inner);
    else
      FUZZ_CHECK(!whole &&
                 whole.error() == invalid_args_error(kCommand, "settings", inner.error()));
  } else {
    FUZZ_CHECK(!whole &&
               whole.error() == invalid_args_error(kCommand, "settings",
                                                   missing_key_reason(kCommand, "settings")));
  }

  // A text argument: the string itself, or the invalid-arguments text.
  const auto id = vlm_print_server::read_text_arg(value, "set_selected_printer", "id");
  if (value.is_object() && value.contains("id") && value["id"].is_string())
    FUZZ_CHECK(id && *id == value["id"].get<std::string>());
  else
    FUZZ_CHECK(!id &&
               id.error().starts_with("invalid args `id` for command `set_selected_printer`: "));
  return 0;
}
