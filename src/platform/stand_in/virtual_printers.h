#pragma once
// The stand-in's printers: a description of virtual printers that the stand-in spooler, the
// virtual device contexts and their page output all read. Tests install one in-process; the
// running program, once set up, has its own loaded at the first call (or the built-in default).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm_stand_in {

struct VirtualPaper {
  std::uint16_t id = 0;                // the driver's paper number
  std::optional<std::u16string> name;  // up to 64 UTF-16 units; absent: the driver gives no name
  std::int32_t width = 0;              // tenths of a millimetre
  std::int32_t length = 0;             // tenths of a millimetre
};

struct Margins {
  std::int32_t left = 0;  // tenths of a millimetre, on the portrait page
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

struct VirtualPrinter {
  std::optional<std::string> name;  // UTF-8; absent: the spooler entry carries no name
  std::string driver_name;
  bool connection = false;         // a printer connection (network printer) rather than a local one
  std::uint16_t driver_extra = 0;  // private DEVMODE bytes after the 220 public ones
  std::vector<VirtualPaper> papers;
  std::uint16_t default_paper = 0;
  std::int16_t default_orientation = 1;  // DMORIENT_PORTRAIT
  std::int16_t default_quality = -4;     // DMRES_HIGH
  // dmPrintQuality values the driver accepts; empty: the four DMRES_ values and dpi_x.
  std::vector<std::int16_t> qualities;
  std::int32_t dpi_x = 300;
  std::int32_t dpi_y = 300;
  Margins margins;
  // Injected results for single calls, by call name (each stand-in call documents its keys).
  std::map<std::string, std::int64_t, std::less<>> results;

  const VirtualPaper* find_paper(std::uint16_t id) const;
  bool supports_quality(std::int16_t quality) const;
};

struct Description {
  std::vector<VirtualPrinter> printers;
  // Injected results for calls that name no printer, by call name.
  std::map<std::string, std::int64_t, std::less<>> results;
  // Where printed pages go; empty: the default output folder.
  std::filesystem::path output_dir;
  // False: finished jobs are drawn but their pages are not written (load tests, where writing
  // thousands of page images would measure the disk and the PNG encoder, not the program).
  bool page_output = true;

  const VirtualPrinter* find_printer(std::string_view name) const;
};

// What the running program hands the stand-in at start-up, before its first call.
struct ProgramSetup {
  // The program's folder in the XDG configuration home, where its description is read from, and
  // in the XDG data home, where its pages go ("com.vellomar.printserver"). Empty: no program.
  std::string folder_name;
  // Told why the program's description file was not used; the built-in printers replace it.
  std::function<void(const std::string& complaint)> complain;
};

// Takes the program's setup: the next call that needs a description loads the program's own
// (load_default_description), whatever was installed before. Without a folder name the stand-in
// serves no program: it reads no file, and its first call finds the built-in description.
void set_up_program(ProgramSetup setup);

// Replaces the installed description (thread-safe; calls already running keep the old one).
void install(Description description);

// The installed description. When none was installed, the program's own is installed first.
std::shared_ptr<const Description> current();

// The built-in description: a label printer whose name contains "QL" and an office printer.
Description builtin_description();

// Reads a description from JSON text (the format is in the README, "Virtual printers (Linux
// stand-in)"). Errors name the place: "printers[1].papers[0].width: expected an integer".
std::expected<Description, std::string> parse_description(std::string_view json_text);
std::expected<Description, std::string> load_description_file(const std::filesystem::path& path);

// The set-up program's folder name; empty when no program was set up.
std::string program_folder_name();

// Where a program keeps its description:
// $XDG_CONFIG_HOME (else ~/.config)/<folder_name>/virtual-printers.json.
std::filesystem::path default_description_path(std::string_view folder_name);

// The file at default_description_path(), or the built-in description when there is none.
std::expected<Description, std::string> load_default_description(std::string_view folder_name);

}  // namespace vlm_stand_in
