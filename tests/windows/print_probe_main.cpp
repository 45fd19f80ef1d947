// vlm-windows-print-probe: asks the Windows spooler what the commands would answer, and prints
// one image file on one printer, for checks that read the printed page from outside.
//
//   vlm-windows-print-probe PRINTER IMAGE [SETTINGS-JSON]
//
// Writes three lines to standard output: the printer list, the printer's paper sizes (both JSON,
// as get_all_printers and get_printer_media_sizes answer them) and "printed" or the failure
// text. Exit status 0 when the page was printed.

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "print/media_sizes.h"
#include "print/printer_list.h"
#include "print/settings.h"
#include "print/windows/print_document.h"

int main(int argc, char** argv) {
  using namespace vlm_print_server;
  if (argc != 3 && argc != 4) {
    std::fputs("usage: vlm-windows-print-probe PRINTER IMAGE [SETTINGS-JSON]\n", stderr);
    return 2;
  }
  std::optional<print::PrintSettings> settings;
  if (argc == 4) {
    try {
      auto read = print::read_print_settings(nlohmann::json::parse(argv[3]));
      if (!read) {
        std::fprintf(stderr, "settings: %s\n", read.error().c_str());
        return 2;
      }
      settings = std::move(*read);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "settings: %s\n", e.what());
      return 2;
    }
  }
  std::printf("%s\n", print::list_printers_json().c_str());
  std::printf("%s\n", print::windows::get_printer_media_sizes(argv[1]).c_str());
  const auto printed = print::windows::print_document(argv[1], argv[2], settings);
  std::printf("%s\n", printed ? "printed" : printed.error().c_str());
  return printed ? 0 : 1;
}
