#include "platform/stand_in/virtual_printers.h"

#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/wide_text.h"

namespace vlm_stand_in {
namespace {

// Program-wide state; the mutex guards both fields, and a null description means none has been
// loaded or installed yet.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Description> description;
  ProgramSetup program;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

using nlohmann::json;

// A reading error; its text names the place in the document.
struct DescriptionError {
  std::string message;
};

// Throws instead of returning, so a reader at any depth can stop the whole parse;
// parse_description() catches it. fail("printers[2].name", "expected a string") gives
// "printers[2].name: expected a string".
[[noreturn]] void fail(const std::string& where, std::string_view what) {
  throw DescriptionError{fmt::format("{}: {}", where, what)};
}

// Only rejects keys that are not known; it never requires one, so each caller checks its own
// required keys.
void check_keys(const json& object, const std::string& where,
                std::initializer_list<std::string_view> known) {
  if (!object.is_object()) fail(where, "expected an object");
  for (const auto& item : object.items()) {
    bool ok = false;
    for (auto k : known) ok = ok || item.key() == k;
    if (!ok) fail(where, fmt::format("unknown key `{}`", item.key()));
  }
}

// Unsigned JSON numbers are checked against the maximum through uint64, so values above the int64
// range are still caught; signed ones are checked against both bounds. For int16, 70000 fails with
// "70000 is out of range"; for uint16, -1 fails below the minimum of 0. A float such as 2.0 is
// rejected as not an integer.
template <typename Int>
Int read_int(const json& value, const std::string& where) {
  if (!value.is_number_integer()) fail(where, "expected an integer");
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      fail(where, fmt::format("{} is out of range", v));
    return static_cast<Int>(v);
  }
  const auto v = value.get<std::int64_t>();
  if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
    fail(where, fmt::format("{} is out of range", v));
  return static_cast<Int>(v);
}

std::string read_text(const json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "expected a string");
  return value.get<std::string>();
}

// Accepts the two names or a raw number; any other int16, such as 3, is kept as given.
std::int16_t read_orientation(const json& value, const std::string& where) {
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    if (text == "portrait") return 1;
    if (text == "landscape") return 2;
    fail(where, "expected \"portrait\" or \"landscape\"");
  }
  return read_int<std::int16_t>(value, where);
}

// The four names map to the negative codes -1 to -4; a plain number is read as dots per inch and
// kept as given.
std::int16_t read_quality(const json& value, const std::string& where) {
  if (value.is_string()) {
    const auto text = value.get<std::string>();
    if (text == "draft") return -1;
    if (text == "low") return -2;
    if (text == "medium") return -3;
    if (text == "high") return -4;
    fail(where, "expected \"draft\", \"low\", \"medium\", \"high\" or a number of dots per inch");
  }
  return read_int<std::int16_t>(value, where);
}

// Keys are free text; each value must be an integer that fits in int64, and its place reads like
// "results.OpenPrinterW".
std::map<std::string, std::int64_t, std::less<>> read_results(const json& value,
                                                              const std::string& where) {
  if (!value.is_object()) fail(where, "expected an object");
  std::map<std::string, std::int64_t, std::less<>> out;
  for (const auto& item : value.items())
    out[item.key()] = read_int<std::int64_t>(item.value(), where + "." + item.key());
  return out;
}

// Needs id, width and length. The name is optional, and null counts as absent.
VirtualPaper read_paper(const json& value, const std::string& where) {
  check_keys(value, where, {"id", "name", "width", "length"});
  VirtualPaper paper;
  if (!value.contains("id")) fail(where, "missing key `id`");
  paper.id = read_int<std::uint16_t>(value["id"], where + ".id");
  if (value.contains("name") && !value["name"].is_null()) {
    const auto name =
        vlm_print_server::platform::to_wide(read_text(value["name"], where + ".name"));
    // The limit is counted in UTF-16 units after conversion, matching the 64-unit name slots of
    // DC_PAPERNAMES; exactly 64 units is allowed.
    if (name.size() > 64) fail(where + ".name", "longer than 64 UTF-16 units");
    paper.name = std::u16string(name.begin(), name.end());
  }
  if (!value.contains("width")) fail(where, "missing key `width`");
  if (!value.contains("length")) fail(where, "missing key `length`");
  paper.width = read_int<std::int32_t>(value["width"], where + ".width");
  paper.length = read_int<std::int32_t>(value["length"], where + ".length");
  return paper;
}

// Every key is optional, so a printer may be unnamed, have no papers or keep the struct's
// defaults.
VirtualPrinter read_printer(const json& value, const std::string& where) {
  check_keys(
      value, where,
      {"name", "driver_name", "connection", "driver_extra", "papers", "default_paper",
       "orientation", "quality", "qualities", "dpi", "dpi_x", "dpi_y", "margins", "results"});
  VirtualPrinter printer;
  if (value.contains("name") && !value["name"].is_null())
    printer.name = read_text(value["name"], where + ".name");
  if (value.contains("driver_name"))
    printer.driver_name = read_text(value["driver_name"], where + ".driver_name");
  if (value.contains("connection")) {
    if (!value["connection"].is_boolean()) fail(where + ".connection", "expected true or false");
    printer.connection = value["connection"].get<bool>();
  }
  if (value.contains("driver_extra"))
    printer.driver_extra = read_int<std::uint16_t>(value["driver_extra"], where + ".driver_extra");
  if (value.contains("papers")) {
    const auto& papers = value["papers"];
    if (!papers.is_array()) fail(where + ".papers", "expected an array");
    for (std::size_t i = 0; i < papers.size(); ++i)
      printer.papers.push_back(read_paper(papers[i], fmt::format("{}.papers[{}]", where, i)));
  }
  // An explicit default paper is not checked against the paper list. Without one, the first
  // paper's id is used; with no papers the struct default stays.
  if (value.contains("default_paper")) {
    printer.default_paper =
        read_int<std::uint16_t>(value["default_paper"], where + ".default_paper");
  } else if (!printer.papers.empty()) {
    printer.default_paper = printer.papers.front().id;
  }
  if (value.contains("orientation"))
    printer.default_orientation = read_orientation(value["orientation"], where + ".orientation");
  if (value.contains("quality"))
    printer.default_quality = read_quality(value["quality"], where + ".quality");
  if (value.contains("qualities")) {
    const auto& list = value["qualities"];
    if (!list.is_array()) fail(where + ".qualities", "expected an array");
    for (std::size_t i = 0; i < list.size(); ++i)
      printer.qualities.push_back(read_quality(list[i], fmt::format("{}.qualities[{}]", where, i)));
  }
  // Order matters: "dpi" sets both axes, then "dpi_x" and "dpi_y" override them, so
  // {"dpi":300,"dpi_y":600} gives 300 by 600.
  if (value.contains("dpi"))
    printer.dpi_x = printer.dpi_y = read_int<std::int32_t>(value["dpi"], where + ".dpi");
  if (value.contains("dpi_x"))
    printer.dpi_x = read_int<std::int32_t>(value["dpi_x"], where + ".dpi_x");
  if (value.contains("dpi_y"))
    printer.dpi_y = read_int<std::int32_t>(value["dpi_y"], where + ".dpi_y");
  // Checked after all three keys, so it also rejects non-positive struct defaults.
  if (printer.dpi_x < 1 || printer.dpi_y < 1) fail(where + ".dpi", "must be positive");
  if (value.contains("margins")) {
    const auto& m = value["margins"];
    const auto mw = where + ".margins";
    check_keys(m, mw, {"left", "top", "right", "bottom"});
    if (m.contains("left")) printer.margins.left = read_int<std::int32_t>(m["left"], mw + ".left");
    if (m.contains("top")) printer.margins.top = read_int<std::int32_t>(m["top"], mw + ".top");
    if (m.contains("right"))
      printer.margins.right = read_int<std::int32_t>(m["right"], mw + ".right");
    if (m.contains("bottom"))
      printer.margins.bottom = read_int<std::int32_t>(m["bottom"], mw + ".bottom");
  }
  if (value.contains("results"))
    printer.results = read_results(value["results"], where + ".results");
  return printer;
}

}  // namespace

// Returns the first paper with the id, so among duplicate ids the earlier one wins.
const VirtualPaper* VirtualPrinter::find_paper(std::uint16_t id) const {
  for (const auto& paper : papers)
    if (paper.id == id) return &paper;
  return nullptr;
}

// With no list, the four named levels and the horizontal dpi are supported. With dpi_x 600 that
// means -3 and 600 give true and 300 gives false. With a list, only its entries count.
bool VirtualPrinter::supports_quality(std::int16_t quality) const {
  if (qualities.empty()) return (quality >= -4 && quality <= -1) || quality == dpi_x;
  for (auto q : qualities)
    if (q == quality) return true;
  return false;
}

// Unnamed printers never match. The comparison is exact, and the first of any same-named printers
// wins.
const VirtualPrinter* Description::find_printer(std::string_view printer_name) const {
  for (const auto& printer : printers)
    if (printer.name && *printer.name == printer_name) return &printer;
  return nullptr;
}

// Works in two stages: JSON syntax errors get the "not valid JSON" prefix, while reading errors
// from fail() or from nlohmann access come back as their bare text. None escape as exceptions. The
// top level must be an object.
std::expected<Description, std::string> parse_description(std::string_view json_text) {
  json document;
  try {
    document = json::parse(json_text);
  } catch (const json::exception& e) {
    return std::unexpected(fmt::format("not valid JSON: {}", e.what()));
  }
  try {
    check_keys(document, "description", {"printers", "results", "output_dir", "page_output"});
    Description description;
    if (document.contains("printers")) {
      const auto& printers = document["printers"];
      if (!printers.is_array()) fail("printers", "expected an array");
      for (std::size_t i = 0; i < printers.size(); ++i)
        description.printers.push_back(read_printer(printers[i], fmt::format("printers[{}]", i)));
    }
    if (document.contains("results"))
      description.results = read_results(document["results"], "results");
    if (document.contains("output_dir"))
      description.output_dir = read_text(document["output_dir"], "output_dir");
    if (document.contains("page_output")) {
      if (!document["page_output"].is_boolean()) fail("page_output", "expected true or false");
      description.page_output = document["page_output"].get<bool>();
    }
    return description;
  } catch (const DescriptionError& e) {
    return std::unexpected(e.message);
  } catch (const json::exception& e) {
    return std::unexpected(e.what());
  }
}

std::expected<Description, std::string> load_description_file(const std::filesystem::path& path) {
  // A file that cannot be opened and one that fails while reading give the same message.
  std::FILE* in = std::fopen(path.c_str(), "rbe");  // "e": close-on-exec
  if (in == nullptr) return std::unexpected(fmt::format("{}: cannot be read", path.string()));
  std::string text;
  char chunk[16 * 1024];
  // Reads the whole file in 16 KiB chunks; the loop ends at end of file or on a read error, which
  // ferror then tells apart.
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) text.append(chunk, n);
  const bool read_error = std::ferror(in) != 0;
  std::fclose(in);
  if (read_error) return std::unexpected(fmt::format("{}: cannot be read", path.string()));
  auto description = parse_description(text);
  // Parse errors get the path as a prefix, so the message names both the file and the place inside
  // it.
  if (!description)
    return std::unexpected(fmt::format("{}: {}", path.string(), description.error()));
  return description;
}

// XDG_CONFIG_HOME is used only when it is absolute; otherwise HOME/.config is used, and with
// neither a relative ".config". With folder "app" and HOME=/home/u this gives
// /home/u/.config/app/virtual-printers.json.
std::filesystem::path default_description_path(std::string_view folder_name) {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = ".config";
  }
  return base / std::string(folder_name) / "virtual-printers.json";
}

std::expected<Description, std::string> load_default_description(std::string_view folder_name) {
  const auto path = default_description_path(folder_name);
  std::error_code ec;
  // The error_code overload makes an existence check that cannot be made count as missing, which
  // gives the built-in description. A file that exists but cannot be read is reported as an error.
  if (!std::filesystem::exists(path, ec)) return builtin_description();
  return load_description_file(path);
}

// Resetting the description makes the next current() load again with the new folder name; a
// description installed earlier is dropped too.
void set_up_program(ProgramSetup setup) {
  auto& inst = installed();
  std::lock_guard lock(inst.mutex);
  inst.program = std::move(setup);
  inst.description.reset();
}

std::string program_folder_name() {
  auto& inst = installed();
  std::lock_guard lock(inst.mutex);
  return inst.program.folder_name;
}

void install(Description description) {
  // The shared object is built before the lock is taken, so moving a large description does not
  // hold up other callers.
  auto next = std::make_shared<const Description>(std::move(description));
  auto& inst = installed();
  std::lock_guard lock(inst.mutex);
  inst.description = std::move(next);
}

// Loading happens under the lock, so callers that race on first use cause one load and all get the
// same pointer. The complaint callback runs while the mutex is held, so it must not call back into
// these functions.
std::shared_ptr<const Description> current() {
  auto& inst = installed();
  std::lock_guard lock(inst.mutex);
  if (!inst.description) {
    const auto& program = inst.program;
    std::expected<Description, std::string> loaded =
        program.folder_name.empty() ? builtin_description()
                                    : load_default_description(program.folder_name);
    if (!loaded) {
      // A broken file must not leave the program without printers; the program hears why.
      if (program.complain)
        program.complain(fmt::format(
            "Virtual printer description not used ({}); using the built-in one", loaded.error()));
      loaded = builtin_description();
    }
    inst.description = std::make_shared<const Description>(std::move(*loaded));
  }
  return inst.description;
}

}  // namespace vlm_stand_in
