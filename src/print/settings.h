#pragma once
// The print records' JSON and debug forms: reading and writing PrintSettings, writing MediaSize.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "print_records/print_records.h"

namespace vlm_print_server::print {

// Above the GDI job the records go by their print:: names.
using print_records::MediaSize;
using print_records::PrintSettings;
using print_records::scale_mode_name;
using print_records::ScaleMode;

// Reads settings from a parsed JSON value: an object (keys examined in ascending byte order,
// unknown keys skipped) or an array of exactly five values in field order. The error is the
// reason text, e.g. "missing field `scale`" or "invalid value: integer `32768`, expected i16".
std::expected<PrintSettings, std::string> read_print_settings(const nlohmann::json& value);

// Compact JSON object: orientation, quality, scale, media_size (null when absent), paper_id
// (left out when absent).
std::string write_print_settings_json(const PrintSettings& settings);
nlohmann::ordered_json print_settings_to_json(const PrintSettings& settings);

// Compact JSON object: name, display_name, is_default, paper_id (left out when absent).
std::string write_media_size_json(const MediaSize& size);
// A JSON array of the sizes in list order; "[]" when empty.
std::string write_media_size_list_json(const std::vector<MediaSize>& sizes);

// One-line debug text: PrintSettings { orientation: "landscape", ..., paper_id: None }.
std::string format_print_settings_debug(const PrintSettings& settings);
// None, or Some(...) around the debug text.
std::string format_print_settings_debug(const std::optional<PrintSettings>& settings);
// Fit, Stretch or None.
std::string_view format_scale_mode_debug(ScaleMode mode);

// The debug form of a text: quoted, with \", \\, \t, \r, \n, \0 and \u{hex} for the other
// controls and characters without a printable form.
std::string format_text_debug(std::string_view text);
// None, or Some("...").
std::string format_optional_text_debug(const std::optional<std::string>& text);

// How reading reasons describe a JSON value: "null", "boolean `true`", "integer `5`",
// "floating point `259.0`", "string \"259\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace vlm_print_server::print
