// The virtual-printer description reader (the stand-in spooler's printers, read from a JSON
// file), and what the spooler makes of a description that reads.
//  - A description that reads keeps its own limits: paper names of at most 64 UTF-16 units,
//    positive resolutions.
//  - Installed, it gives a printer list that reads back as PrinterInfo records, one per listed
//    printer, and for every printer a paper list that is a JSON array of MediaSize objects; the
//    driver's default DEVMODE takes the settings of every paper and is validated without harm.
//  - A description that does not read says where ("printers[0].papers[1].width: ...").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "platform/stand_in/virtual_printers.h"
#include "print/media_sizes.h"
#include "print/printer_list.h"
#include "print/settings.h"
#include "windows_print/devmode_config.h"

namespace {

using Json = nlohmann::json;
namespace devmode = vlm_print_server::windows_print::devmode_config;

void check_papers_of(const std::string& printer) {
  const std::string sizes = vlm_print_server::print::windows::get_printer_media_sizes(printer);
  const Json list = Json::parse(sizes, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK_MSG(list.is_array(), sizes);
  for (const auto& size : list) {
    FUZZ_CHECK_MSG(size.is_object() && size.contains("name") && size["name"].is_string() &&
                       size.contains("display_name") && size.contains("is_default") &&
                       size["is_default"].is_boolean(),
                   sizes);
    if (size.contains("paper_id")) FUZZ_CHECK_MSG(size["paper_id"].is_number_integer(), sizes);
  }

  auto buffer = devmode::get_default_devmode(printer);
  if (!buffer) return;
  FUZZ_CHECK(buffer->size() >= devmode::DevmodeBuffer::kMinimumSize);
  for (const auto& size : list) {
    vlm_print_server::print::PrintSettings settings{"landscape", "draft",
                                                    vlm_print_server::print::ScaleMode::Fit,
                                                    size["name"].get<std::string>(), std::nullopt};
    if (size.contains("paper_id")) settings.paper_id = size["paper_id"].get<std::int16_t>();
    auto copy = devmode::DevmodeBuffer::allocate(buffer->size());
    FUZZ_CHECK(copy.has_value());
    std::copy(buffer->data(), buffer->data() + buffer->size(), copy->data());
    auto applied = devmode::apply_print_settings(std::move(*copy), settings);
    (void)devmode::validate_devmode(printer, applied);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto description = vlm_stand_in::parse_description(text);
  if (!description) {
    FUZZ_CHECK(!description.error().empty());
    return 0;
  }
  for (const auto& printer : description->printers) {
    FUZZ_CHECK(printer.dpi_x >= 1 && printer.dpi_y >= 1);
    for (const auto& paper : printer.papers) FUZZ_CHECK(!paper.name || paper.name->size() <= 64);
  }
  // Pages printed with it would go here; nothing here prints.
  description->output_dir = "/nonexistent/vlm-fuzz";
  vlm_stand_in::install(std::move(*description));

  const std::string listed = vlm_print_server::print::list_printers_json();
  const auto printers = vlm_print_server::print::read_printer_info_list(listed);
  FUZZ_CHECK_MSG(printers.has_value(), listed);
  for (const auto& printer : *printers) {
    FUZZ_CHECK(printer.id == printer.name && printer.id == printer.system_name);
    check_papers_of(printer.id);
  }
  return 0;
}
