#pragma once
// Small virtual printer descriptions for tests of the spooler-facing code.

#include "platform/stand_in/spooler.h"
#include "platform/stand_in/virtual_printers.h"

namespace vlm_test {

// A label printer: papers 259 "62x100mm" (620x1000), 260 "62x29mm" (620x290), 261 without a name
// (620x1500); default 259, portrait, high quality, 300 dpi, 64 private DEVMODE bytes.
vlm_stand_in::VirtualPrinter label_printer(std::string name = "Label QL-62");

// An office printer: 9 "A4" (2100x2970) and 1 "Letter" (2159x2794); default 9, 600 dpi.
vlm_stand_in::VirtualPrinter office_printer(std::string name = "Office Printer");

// Installs a description holding exactly these printers.
void install_printers(std::vector<vlm_stand_in::VirtualPrinter> printers);

}  // namespace vlm_test
