/*
 * Asks the printer's driver through DeviceCapabilitiesW first for the paper count and then for the
 * sizes, paper numbers and names in arrays of that length, and turns each usable entry into a
 * MediaSize for write_media_size_list_json. The default paper comes from dmPaperSize in the
 * printer's default DEVMODE; without that DEVMODE, the first entry counts as the default. Each
 * failure logs and returns "[]".
 */
#include "print/media_sizes.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/logging.h"
#include "platform/win32.h"
#include "print/settings.h"
#include "util/unicode_text.h"
#include "windows_print/devmode_config.h"

namespace vlm_print_server::print::windows {
namespace {

constexpr std::string_view kTarget = "vlm_print_server::print::windows";
constexpr std::size_t kNameUnits = 64;  // one DC_PAPERNAMES slot

// The driver's name in one slot: trailing NULs and surrounding white space removed; nothing when
// no visible text is left.
std::optional<std::string> slot_name(const WCHAR* slot) {
  // All 64 units are read, so a name filling the whole slot without a terminating zero is still
  // read in full, and the padding comes through as NUL characters.
  std::string text = platform::from_wide(platform::WideStringView(slot, kNameUnits));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const auto trimmed = util::trim_white_space(text);
  // Blanks and NULs mixed hold no visible name either.
  std::string visible(trimmed);
  std::erase(visible, '\0');
  // Only the emptiness test ignores NULs; a visible name keeps any NULs inside it.
  if (util::trim_white_space(visible).empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::string get_printer_media_sizes(std::string_view printer_id) {
  if (util::trim_white_space(printer_id).empty()) {
    VLM_WARN(kTarget, "⚠ get_printer_media_sizes called with empty printer_id");
    return "[]";
  }
  const auto device = platform::to_wide(printer_id);

  // With no output buffer the call returns the count; the later calls fill arrays sized from it.
  const int count = DeviceCapabilitiesW(device.c_str(), nullptr, DC_PAPERSIZE, nullptr, nullptr);
  if (count < 1) {
    VLM_WARN(kTarget, "⚠ No paper sizes found for printer: {}", printer_id);
    return "[]";
  }

  std::optional<std::int16_t> default_paper;  // none: the first entry is the default
  if (auto devmode = windows_print::devmode_config::get_default_devmode(printer_id)) {
    default_paper = devmode->get()->dmPaperSize;
    VLM_INFO(kTarget, "  Default paper ID from DEVMODE: {}", *default_paper);
  } else {
    VLM_WARN(kTarget,
             "⚠ Could not get default paper size from DEVMODE: {}, using first item as fallback",
             devmode.error());
  }

  // count is at least 1 here, so the cast is exact.
  const auto n = static_cast<std::size_t>(count);
  std::vector<POINT> sizes;
  std::vector<WORD> numbers;
  std::vector<WCHAR> names;
  try {
    sizes.assign(n, POINT{});
    numbers.assign(n, WORD{0});
    // Names take 64 units per slot, e.g. 20 papers need 1280 units.
    names.assign(n * kNameUnits, WCHAR{0});
  } catch (const std::bad_alloc&) {
    // A count no memory can hold is a driver failure like any other.
    VLM_ERROR(kTarget, "✗ Failed to retrieve paper sizes for printer: {}", printer_id);
    return "[]";
  }

  // Sizes alone decide which entries exist, so this answer must match the count exactly.
  if (DeviceCapabilitiesW(device.c_str(), nullptr, DC_PAPERSIZE,
                          reinterpret_cast<LPWSTR>(sizes.data()), nullptr) != count) {
    VLM_ERROR(kTarget, "✗ Failed to retrieve paper sizes for printer: {}", printer_id);
    return "[]";
  }
  // Numbers and names are optional: a failing or shorter answer only leaves paper_id or the name
  // unset for the entries it does not cover.
  const int with_number = DeviceCapabilitiesW(device.c_str(), nullptr, DC_PAPERS,
                                              reinterpret_cast<LPWSTR>(numbers.data()), nullptr);
  const int with_name =
      DeviceCapabilitiesW(device.c_str(), nullptr, DC_PAPERNAMES, names.data(), nullptr);

  std::vector<MediaSize> list;
  for (std::size_t i = 0; i < n; ++i) {
    const LONG w = sizes[i].x;
    const LONG h = sizes[i].y;
    // Sizes are in tenths of a millimetre, so 9 or less is under one millimetre.
    if (w < 10 || h < 10) continue;  // under a millimetre: not a paper
    // Integer division truncates: 2100 x 2970 becomes 210 x 297, named "210x297mm" and shown as
    // "210 x 297mm" when the driver gives no name.
    const LONG wmm = w / 10;
    const LONG hmm = h / 10;

    MediaSize size;
    if (with_number > 0 && i < static_cast<std::size_t>(with_number))
      size.paper_id = static_cast<std::int16_t>(numbers[i]);
    std::optional<std::string> name;
    if (with_name > 0 && i < static_cast<std::size_t>(with_name))
      name = slot_name(names.data() + i * kNameUnits);
    if (name) {
      size.name = *name;
      size.display_name = *name;
    } else {
      size.name = fmt::format("{}x{}mm", wmm, hmm);
      size.display_name = fmt::format("{} x {}mm", wmm, hmm);
    }
    // With a DEVMODE default, an entry without a paper number is never the default, and every
    // entry with a matching number is; without one, only index 0 can be, and only when its size
    // was kept.
    size.is_default = default_paper ? (size.paper_id && *size.paper_id == *default_paper) : i == 0;
    list.push_back(size);
    VLM_INFO(kTarget, "  Paper size #{}: '{}' ({}mm x {}mm) - paper_id: {}", i, size.name, wmm, hmm,
             size.paper_id ? fmt::to_string(*size.paper_id) : std::string("None"));
  }

  if (default_paper) {
    VLM_INFO(kTarget,
             "✓ Found {} paper sizes for printer '{}' (system default detected from DEVMODE)",
             list.size(), printer_id);
  } else {
    VLM_INFO(kTarget,
             "✓ Found {} paper sizes for printer '{}' (first item used as default fallback)",
             list.size(), printer_id);
  }

  // Serializing can throw; the catch keeps the "[]" answer for failures.
  try {
    return write_media_size_list_json(list);
  } catch (const std::exception& e) {
    VLM_ERROR(kTarget, "✗ Failed to serialize media sizes: {}", e.what());
    return "[]";
  }
}

}  // namespace vlm_print_server::print::windows
