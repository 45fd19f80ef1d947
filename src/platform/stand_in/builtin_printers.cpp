/*
 * Builds the printer description used when no usable description file exists: one label printer
 * and one office printer, each with its driver, papers, defaults, resolution and margins.
 */
#include "platform/stand_in/virtual_printers.h"

namespace vlm_stand_in {

Description builtin_description() {
  Description d;

  VirtualPrinter label;
  label.name = "Label Printer QL-62";
  label.driver_name = "Label Printer QL Series";
  label.driver_extra = 64;
  // Paper sizes are in tenths of a millimetre, as 62x100mm being 620 by 1000 shows; the third
  // paper has no name.
  label.papers = {
      {259, u"62x100mm", 620, 1000},
      {260, u"62x29mm", 620, 290},
      {261, std::nullopt, 620, 1500},
  };
  label.default_paper = 259;
  label.default_orientation = 1;
  label.dpi_x = label.dpi_y = 300;
  label.margins = {15, 15, 15, 15};
  d.printers.push_back(label);

  VirtualPrinter office;
  office.name = "Office Printer";
  office.driver_name = "Office Laser Driver";
  office.driver_extra = 128;
  office.papers = {
      {9, u"A4", 2100, 2970},
      {1, u"Letter", 2159, 2794},
  };
  office.default_paper = 9;
  office.dpi_x = office.dpi_y = 600;
  office.margins = {42, 42, 42, 42};
  d.printers.push_back(office);

  return d;
}

}  // namespace vlm_stand_in
