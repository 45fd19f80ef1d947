#pragma once
// The records that carry print choices through the program: PrintSettings, ScaleMode, MediaSize.
// Plain values only, so that the GDI job below print/ can take them; their JSON and debug forms
// are print/settings.h's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm_print_server::print_records {

enum class ScaleMode : std::uint8_t { Fit = 0, Stretch = 1, None = 2 };

// The mode's name in JSON and in log lines: "fit", "stretch", "none".
constexpr std::string_view scale_mode_name(ScaleMode mode) {
  switch (mode) {
    case ScaleMode::Fit:
      return "fit";
    case ScaleMode::Stretch:
      return "stretch";
    case ScaleMode::None:
      return "none";
  }
  return "fit";
}

struct PrintSettings {
  std::string orientation;
  std::string quality;
  ScaleMode scale = ScaleMode::Fit;
  std::optional<std::string> media_size;
  std::optional<std::int16_t> paper_id;

  bool operator==(const PrintSettings&) const = default;
};

struct MediaSize {
  std::string name;
  std::string display_name;
  bool is_default = false;
  std::optional<std::int16_t> paper_id;

  bool operator==(const MediaSize&) const = default;
};

}  // namespace vlm_print_server::print_records
