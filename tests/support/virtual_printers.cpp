#include "support/virtual_printers.h"

namespace vlm_test {

vlm_stand_in::VirtualPrinter label_printer(std::string name) {
  vlm_stand_in::VirtualPrinter p;
  p.name = std::move(name);
  p.driver_name = "Label QL Driver";
  p.driver_extra = 64;
  p.papers = {
      {259, u"62x100mm", 620, 1000}, {260, u"62x29mm", 620, 290}, {261, std::nullopt, 620, 1500}};
  p.default_paper = 259;
  p.default_orientation = 1;
  p.default_quality = -4;
  p.dpi_x = p.dpi_y = 300;
  return p;
}

vlm_stand_in::VirtualPrinter office_printer(std::string name) {
  vlm_stand_in::VirtualPrinter p;
  p.name = std::move(name);
  p.driver_name = "Office Laser Driver";
  p.driver_extra = 128;
  p.papers = {{9, u"A4", 2100, 2970}, {1, u"Letter", 2159, 2794}};
  p.default_paper = 9;
  // The office printer leaves orientation and quality at their defaults.
  p.dpi_x = p.dpi_y = 600;
  return p;
}

void install_printers(std::vector<vlm_stand_in::VirtualPrinter> printers) {
  vlm_stand_in::Description d;
  d.printers = std::move(printers);
  // Every other field of the description keeps its default value.
  vlm_stand_in::install(std::move(d));
}

}  // namespace vlm_test
