// Runs on Windows against the real spooler: whatever printers the machine has, the calls answer
// well-formed results and release what they took.
#include <gtest/gtest.h>

#include "print/media_sizes.h"
#include "print/printer_list.h"
#include "printers/enumeration.h"
#include "windows_print/devmode_config.h"

namespace {

using namespace vlm_print_server;

TEST(WindowsPrinting, PrinterListReadsBack) {
  const auto text = print::list_printers_json();
  const auto list = print::read_printer_info_list(text);
  ASSERT_TRUE(list) << list.error();
  for (const auto& info : *list) {
    EXPECT_EQ(info.id, info.name);
    EXPECT_TRUE(printers::find_printer(info.id));
    const auto sizes = print::windows::get_printer_media_sizes(info.id);
    EXPECT_EQ(sizes.front(), '[');
  }
}

TEST(WindowsPrinting, UnknownPrinterIsReportedByName) {
  const std::string name = "No Such Printer \xE2\x9C\x93";
  EXPECT_FALSE(printers::find_printer(name));
  EXPECT_EQ(print::windows::get_printer_media_sizes(name), "[]");
  const auto devmode = windows_print::devmode_config::get_default_devmode(name);
  ASSERT_FALSE(devmode);
  EXPECT_EQ(devmode.error(), "Failed to open printer: " + name);
}

}  // namespace
