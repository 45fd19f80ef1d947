/*
 * Turns parsed JSON into a PrintSettings record and writes records back out as compact JSON or as
 * one-line debug text. read_print_settings dispatches on an object or an array, and both paths
 * fill a Fields accumulator through read_field. The per-type readers build their reasons with
 * describe_json_value, so each failure is one text naming what was found and what was expected.
 * Writing goes through nlohmann::ordered_json so the key order is fixed. The debug forms quote
 * texts with format_text_debug, which escapes code points by the is_printable range table.
 */
#include "print/settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/utf8.h"
#include "platform/wide_text.h"

namespace vlm_print_server::print {
namespace {

using Json = nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;

// Builds "invalid type: <found>, expected <what>"; for example, a number 5 where text is wanted
// gives "invalid type: integer `5`, expected a string".
std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return std::unexpected(
      fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

// Null means absent; any other non-string value is a type error passed up from read_text.
Result<std::optional<std::string>> read_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_text(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

// nlohmann stores non-negative integers as unsigned and negative ones as signed, so both branches
// are needed. Floats, even 1.0, are a type error rather than converted. The bounds are widened to
// 64 bits so the comparisons cannot wrap: 32768 fails with "invalid value: integer `32768`,
// expected i16", while -32768 passes.
Result<std::optional<std::int16_t>> read_paper_id(const Json& value) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int16_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int16_t>::max();
  if (value.is_null()) return std::optional<std::int16_t>{};
  const auto out_of_range = [&] {
    return std::unexpected(
        fmt::format("invalid value: {}, expected i16", describe_json_value(value)));
  };
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // An unsigned value can never be below kMin, so only the upper bound is checked here.
    if (n > static_cast<std::uint64_t>(kMax)) return out_of_range();
    return std::optional<std::int16_t>{static_cast<std::int16_t>(n)};
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < kMin || n > kMax) return out_of_range();
    return std::optional<std::int16_t>{static_cast<std::int16_t>(n)};
  }
  return invalid_type(value, "i16");
}

constexpr std::string_view kScaleNames = "one of `fit`, `stretch`, `none`";

// Names match exactly and case-sensitively: "Fit" fails with "unknown variant `Fit`, expected one
// of `fit`, `stretch`, `none`".
Result<ScaleMode> scale_by_name(std::string_view name) {
  if (name == "fit") return ScaleMode::Fit;
  if (name == "stretch") return ScaleMode::Stretch;
  if (name == "none") return ScaleMode::None;
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, kScaleNames));
}

// Accepts the plain name, or a map with a single key whose value is null, such as {"stretch":
// null}. The key is checked before its value, so {"bad": 1} reports the unknown variant and not
// the type of 1.
Result<ScaleMode> read_scale(const Json& value) {
  if (value.is_string()) return scale_by_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) {
      return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    const auto it = value.begin();
    auto mode = scale_by_name(it.key());
    if (!mode) return mode;
    if (!it.value().is_null()) return invalid_type(it.value(), "unit");
    return mode;
  }
  return invalid_type(value, "string or map");
}

// The fields as they are filled in; a record comes out only when all required ones are there.
struct Fields {
  std::optional<std::string> orientation;
  std::optional<std::string> quality;
  std::optional<ScaleMode> scale;
  // media_size and paper_id stay empty when their key is missing or null; only the first three
  // fields are required.
  std::optional<std::string> media_size;
  std::optional<std::int16_t> paper_id;
};

// Reads one field by its key; false for a key that is not a field.
enum class Field { Orientation, Quality, Scale, MediaSize, PaperId };

// Each case stores its value only after that value reads cleanly. On a failure the field keeps its
// earlier state, and the caller stops at once.
Result<void> read_field(Fields& fields, Field field, const Json& value) {
  switch (field) {
    case Field::Orientation: {
      auto text = read_text(value);
      if (!text) return std::unexpected(std::move(text.error()));
      fields.orientation = std::move(*text);
      return {};
    }
    case Field::Quality: {
      auto text = read_text(value);
      if (!text) return std::unexpected(std::move(text.error()));
      fields.quality = std::move(*text);
      return {};
    }
    case Field::Scale: {
      auto mode = read_scale(value);
      if (!mode) return std::unexpected(std::move(mode.error()));
      fields.scale = *mode;
      return {};
    }
    case Field::MediaSize: {
      auto text = read_optional_text(value);
      if (!text) return std::unexpected(std::move(text.error()));
      fields.media_size = std::move(*text);
      return {};
    }
    case Field::PaperId: {
      auto id = read_paper_id(value);
      if (!id) return std::unexpected(std::move(id.error()));
      fields.paper_id = *id;
      return {};
    }
  }
  // Reached only for a value outside the enum.
  return {};
}

// Keys match exactly, so a key in different case is treated as unknown.
std::optional<Field> field_by_key(std::string_view key) {
  if (key == "orientation") return Field::Orientation;
  if (key == "quality") return Field::Quality;
  if (key == "scale") return Field::Scale;
  if (key == "media_size") return Field::MediaSize;
  if (key == "paper_id") return Field::PaperId;
  return std::nullopt;
}

Result<PrintSettings> read_object(const Json& object) {
  // A parsed object holds each key once; visit the keys in ascending byte order whatever map
  // the value came from, so that the first failing key is always the same one.
  std::vector<std::pair<std::string_view, const Json*>> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    members.emplace_back(it.key(), &it.value());
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  Fields fields;
  for (const auto& [key, value] : members) {
    const auto field = field_by_key(key);
    // Unknown keys are skipped without being read, so their values may be of any type.
    if (!field) continue;
    if (auto ok = read_field(fields, *field, *value); !ok) return std::unexpected(ok.error());
  }
  // The required fields are checked only after every present key has read cleanly, and in this
  // order: a record lacking both quality and scale reports quality.
  if (!fields.orientation) return std::unexpected(std::string("missing field `orientation`"));
  if (!fields.quality) return std::unexpected(std::string("missing field `quality`"));
  if (!fields.scale) return std::unexpected(std::string("missing field `scale`"));
  return PrintSettings{std::move(*fields.orientation), std::move(*fields.quality), *fields.scale,
                       std::move(fields.media_size), fields.paper_id};
}

// Each element is read before the length is checked. So ["portrait", 5] reports the bad quality
// rather than the short length, while ["portrait", "high"] reports "invalid length 2, ...". A
// six-element array whose first five values are valid reads all five and then fails with "expected
// fewer elements in array".
Result<PrintSettings> read_array(const Json& array) {
  constexpr std::array kOrder = {Field::Orientation, Field::Quality, Field::Scale, Field::MediaSize,
                                 Field::PaperId};
  Fields fields;
  const std::size_t n = array.size();
  for (std::size_t i = 0; i < kOrder.size(); ++i) {
    if (i == n) {
      return std::unexpected(
          fmt::format("invalid length {}, expected struct PrintSettings with 5 elements", n));
    }
    if (auto ok = read_field(fields, kOrder[i], array[i]); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (n > kOrder.size()) {
    return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", n));
  }
  // All five read_field calls succeeded, so the three required optionals are set.
  return PrintSettings{std::move(*fields.orientation), std::move(*fields.quality), *fields.scale,
                       std::move(fields.media_size), fields.paper_id};
}

// Code points that the debug form escapes (controls, format characters, separators other than
// the blank, private use, unassigned, combining marks), as sorted inclusive ranges.
struct Range {
  char32_t lo;
  char32_t hi;
};
constexpr Range kNonPrintable[] = {
#include "print/nonprintable_ranges.inc"
};

// upper_bound finds the first range whose lo is above cp, so only the range before it can contain
// cp. cp is printable exactly when it lies past that range's hi. A cp below every lo lands at
// begin and is printable. This relies on the ranges being sorted by lo.
bool is_printable(char32_t cp) {
  const auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                                   [](char32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  return cp > std::prev(it)->hi;
}

// Shortest round-trip digits; an exponent is written without "+" and without leading zeros
// (1e300, 1.5e-7), and a whole number in plain notation gets ".0".
std::string format_float(double value) {
  // fmt's default form gives shortest round-trip digits, with exponents such as "1e+300" and
  // "1.5e-07".
  std::string text = fmt::format("{}", value);
  const std::size_t e = text.find('e');
  if (e == std::string::npos) {
    // No dot and no 'n' means a plain whole number, so 259 becomes "259.0". "inf" and "nan"
    // contain 'n' and stay as they are.
    if (text.find_first_of(".n") == std::string::npos) text += ".0";
    return text;
  }
  std::size_t digits = e + 1;
  // The character after 'e' may be a sign: '+' is dropped, while '-' is kept and stepped over.
  if (text[digits] == '+') {
    text.erase(digits, 1);
  } else if (text[digits] == '-') {
    ++digits;
  }
  while (digits + 1 < text.size() && text[digits] == '0') text.erase(digits, 1);
  return text;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value is described as null, and binary data as a sequence.
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Json::value_t::string:
      // Strings use the quoted debug form, so a control character in the value shows as an escape
      // inside the reason.
      return "string " + format_text_debug(value.get_ref<const std::string&>());
    case Json::value_t::array:
    case Json::value_t::binary:
      return "sequence";
    case Json::value_t::object:
      return "map";
  }
  return "null";
}

// Anything but an object or an array fails here; a string "x", for example, gives "invalid type:
// string "x", expected struct PrintSettings".
std::expected<PrintSettings, std::string> read_print_settings(const nlohmann::json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_array(value);
  return invalid_type(value, "struct PrintSettings");
}

nlohmann::ordered_json print_settings_to_json(const PrintSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["orientation"] = settings.orientation;
  out["quality"] = settings.quality;
  out["scale"] = scale_mode_name(settings.scale);
  // media_size is always written, as null when absent, whereas paper_id below is left out when
  // absent; the readers take either a missing key or null as absent for both.
  out["media_size"] = settings.media_size ? nlohmann::ordered_json(*settings.media_size) : nullptr;
  if (settings.paper_id) out["paper_id"] = *settings.paper_id;
  return out;
}

// Texts held in the records came from JSON or from the driver and are UTF-8; should one not be,
// writing replaces the bad bytes rather than failing.
std::string write_print_settings_json(const PrintSettings& settings) {
  // An indent of -1 gives one line with no spaces, and ensure_ascii false keeps non-ASCII text as
  // raw UTF-8 bytes.
  return print_settings_to_json(settings).dump(-1, ' ', false,
                                               nlohmann::ordered_json::error_handler_t::replace);
}

std::string write_media_size_json(const MediaSize& size) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["name"] = size.name;
  out["display_name"] = size.display_name;
  out["is_default"] = size.is_default;
  if (size.paper_id) out["paper_id"] = *size.paper_id;
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Joins each size's compact object with commas inside brackets, so the elements keep their list
// order.
std::string write_media_size_list_json(const std::vector<MediaSize>& sizes) {
  std::string out = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i > 0) out += ',';
    out += write_media_size_json(sizes[i]);
  }
  out += ']';
  return out;
}

std::string_view format_scale_mode_debug(ScaleMode mode) {
  switch (mode) {
    case ScaleMode::Fit:
      return "Fit";
    case ScaleMode::Stretch:
      return "Stretch";
    case ScaleMode::None:
      return "None";
  }
  // Reached only for a value outside the enum, which then prints as Fit.
  return "Fit";
}

std::string format_text_debug(std::string_view text) {
  std::string out;
  // Two extra bytes for the quotes; escapes may still grow the string.
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const platform::Utf8Step step = platform::read_utf8(text, pos);
    const char32_t cp = step.code_point;
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (!is_printable(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else if (step.valid) {
          out.append(text.substr(pos, step.length));
        } else {
          platform::append_utf8(out, cp);
        }
    }
    // Advances by the bytes the decoder consumed, whether or not they formed a valid sequence.
    pos += step.length;
  }
  out += '"';
  return out;
}

std::string format_optional_text_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + format_text_debug(*text) + ")" : std::string("None");
}

// paper_id prints as Some(n) with its decimal value, or as None.
std::string format_print_settings_debug(const PrintSettings& settings) {
  return fmt::format(
      "PrintSettings {{ orientation: {}, quality: {}, scale: {}, media_size: {}, paper_id: {} }}",
      format_text_debug(settings.orientation), format_text_debug(settings.quality),
      format_scale_mode_debug(settings.scale), format_optional_text_debug(settings.media_size),
      settings.paper_id ? fmt::format("Some({})", *settings.paper_id) : std::string("None"));
}

std::string format_print_settings_debug(const std::optional<PrintSettings>& settings) {
  return settings ? "Some(" + format_print_settings_debug(*settings) + ")" : std::string("None");
}

}  // namespace vlm_print_server::print
