// The stand-in spooler behaves like the Windows calls it stands in for, in the ways the program
// depends on.
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/virtual_printers.h"

namespace {

using ::testing::HasSubstr;
using vlm_print_server::platform::from_wide;
using vlm_print_server::platform::to_wide;

// Expects the Windows two-call protocol: a size query fails with ERROR_INSUFFICIENT_BUFFER and
// reports needed, and the filled buffer holds the fixed-size PRINTER_INFO_2W entries first with
// their strings packed after them.
TEST(StandInSpooler, EnumerationNeedsTheSizeQueryAndPacksTextsAfterTheEntries) {
  auto hall = vlm_test::office_printer("Hall");
  // Flagged as a connection, so it must also appear when only connections are enumerated.
  hall.connection = true;
  auto unnamed = vlm_test::office_printer();
  // No name at all, so its entry is expected to carry a null pPrinterName.
  unnamed.name.reset();
  vlm_test::install_printers({vlm_test::label_printer(), hall, unnamed});

  // returned starts non-zero so the check below proves that a failed call resets it.
  DWORD needed = 0, returned = 7;
  SetLastError(0);
  // Flags 6 are PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS; level 2 asks for PRINTER_INFO_2W
  // entries.
  EXPECT_FALSE(EnumPrintersW(6, nullptr, 2, nullptr, 0, &needed, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(returned, 0u);
  // More than three entries' worth, since the strings need room after the entries.
  ASSERT_GT(needed, 3 * sizeof(PRINTER_INFO_2W));

  // Sixteen sentinel bytes past needed detect any write beyond the reported size.
  std::vector<BYTE> buffer(needed + 16, 0xEE);
  // One byte short still fails, so needed is the exact size and not an estimate.
  EXPECT_FALSE(EnumPrintersW(6, nullptr, 2, buffer.data(), needed - 1, &needed, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(EnumPrintersW(6, nullptr, 2, buffer.data(), needed, &needed, &returned));
  ASSERT_EQ(returned, 3u);
  EXPECT_EQ(buffer[needed], 0xEE);  // nothing past the size it asked for

  const auto* entries = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
  // First byte after the three fixed entries; every string pointer must land between here and
  // needed, inside the caller's buffer.
  const auto* texts_begin = reinterpret_cast<const BYTE*>(entries + 3);
  const auto* end = buffer.data() + needed;
  for (int i = 0; i < 3; ++i) {
    for (const WCHAR* text : {entries[i].pPrinterName, entries[i].pDriverName}) {
      if (text == nullptr) continue;
      const auto* at = reinterpret_cast<const BYTE*>(text);
      EXPECT_TRUE(at >= texts_begin && at < end);
    }
  }
  EXPECT_EQ(from_wide(entries[0].pPrinterName), "Label QL-62");
  EXPECT_EQ(from_wide(entries[1].pPrinterName), "Hall");
  // The unnamed printer keeps its driver name even though its printer name is null.
  EXPECT_EQ(entries[2].pPrinterName, nullptr);
  EXPECT_EQ(from_wide(entries[2].pDriverName), "Office Laser Driver");

  // Local printers and connections are asked for separately.
  EXPECT_FALSE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, nullptr, 0, &needed, &returned));
  std::vector<BYTE> connections(needed);
  // Only Hall is flagged as a connection, so one entry comes back.
  ASSERT_TRUE(EnumPrintersW(PRINTER_ENUM_CONNECTIONS, nullptr, 2, connections.data(), needed,
                            &needed, &returned));
  ASSERT_EQ(returned, 1u);
  EXPECT_EQ(from_wide(reinterpret_cast<PRINTER_INFO_2W*>(connections.data())->pPrinterName),
            "Hall");

  EXPECT_FALSE(EnumPrintersW(6, nullptr, 1, nullptr, 0, &needed, &returned));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);
  vlm_test::install_printers({});
  // With no printers the size query succeeds with needed 0, since there is nothing to copy.
  EXPECT_TRUE(EnumPrintersW(6, nullptr, 2, nullptr, 0, &needed, &returned));
  EXPECT_EQ(needed, 0u);
}

// Expects exact-name lookup, a count of open handles that ClosePrinter lowers, and the rejection
// of a handle once it is closed.
TEST(StandInSpooler, PrinterHandlesAreCountedUntilClosed) {
  vlm_test::install_printers({vlm_test::label_printer()});
  auto name = to_wide("Label QL-62");
  // Differs only in letter case; the lookup is expected to be case-sensitive.
  auto other = to_wide("label ql-62");
  HANDLE handle = nullptr;
  EXPECT_FALSE(OpenPrinterW(other.data(), &handle, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PRINTER_NAME);
  EXPECT_EQ(handle, nullptr);

  ASSERT_TRUE(OpenPrinterW(name.data(), &handle, nullptr));
  EXPECT_EQ(vlm_stand_in::resource_counts().open_printers, 1u);
  vlm_test::install_printers({});  // the open handle keeps its printer
  // With no buffers and mode 0 the call returns the whole DEVMODE size: 220 public bytes plus 64
  // driver-private bytes.
  EXPECT_EQ(DocumentPropertiesW(nullptr, handle, name.data(), nullptr, nullptr, 0), 220 + 64);
  EXPECT_TRUE(ClosePrinter(handle));
  EXPECT_EQ(vlm_stand_in::resource_counts().open_printers, 0u);
  EXPECT_FALSE(ClosePrinter(handle));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Other calls on the closed handle fail too; DocumentPropertiesW reports this with -1.
  EXPECT_EQ(DocumentPropertiesW(nullptr, handle, name.data(), nullptr, nullptr, 0), -1);
}

// Opens a printer whose qualities are -4 and -3, the DMRES_HIGH and DMRES_MEDIUM constants, plus a
// 300 dpi value, and closes it after each test so that handle counts do not carry over.
class StandInDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    auto printer = vlm_test::label_printer();
    printer.qualities = {-4, -3, 300};
    vlm_test::install_printers({printer});
    ASSERT_TRUE(OpenPrinterW(name_.data(), &handle_, nullptr));
  }
  void TearDown() override { ClosePrinter(handle_); }

  // Fetches the driver's default DEVMODE into exactly the 284 bytes the size query reports.
  std::vector<std::byte> default_devmode() {
    std::vector<std::byte> bytes(284);
    EXPECT_EQ(
        DocumentPropertiesW(nullptr, handle_, name_.data(), devmode(bytes), nullptr, DM_OUT_BUFFER),
        IDOK);
    return bytes;
  }
  static DEVMODEW* devmode(std::vector<std::byte>& bytes) {
    return reinterpret_cast<DEVMODEW*>(bytes.data());
  }

  vlm_print_server::platform::WideString name_ = to_wide("Label QL-62");
  HANDLE handle_ = nullptr;
};

// Over-allocates to 300 bytes of 0x5A filler so the last two checks show that the driver writes
// through byte 283 and stops at 284.
TEST_F(StandInDriver, DefaultDevmodeFillsExactlyTheReportedSize) {
  std::vector<std::byte> bytes(300, std::byte{0x5A});
  ASSERT_EQ(
      DocumentPropertiesW(nullptr, handle_, name_.data(), devmode(bytes), nullptr, DM_OUT_BUFFER),
      IDOK);
  const DEVMODEW& dm = *devmode(bytes);
  EXPECT_EQ(dm.dmSize, 220);
  EXPECT_EQ(dm.dmDriverExtra, 64);
  EXPECT_EQ(from_wide(vlm_print_server::platform::WideStringView(dm.dmDeviceName)), "Label QL-62");
  // Paper 259 is the first paper the printer offers; 620 by 1000 tenths of a millimetre is 62 by
  // 100 mm.
  EXPECT_EQ(dm.dmPaperSize, 259);
  EXPECT_EQ(dm.dmPaperWidth, 620);
  EXPECT_EQ(dm.dmPaperLength, 1000);
  EXPECT_EQ(dm.dmYResolution, 300);
  EXPECT_TRUE(dm.dmFields & DM_PAPERSIZE);
  // Only DM_PAPERSIZE is flagged, even though width and length are filled in.
  EXPECT_FALSE(dm.dmFields & (DM_PAPERWIDTH | DM_PAPERLENGTH));
  // The last private byte, at 220 + 63, is expected to hold 0xA0 + 63, so the driver fills its
  // private area instead of leaving the filler there.
  EXPECT_EQ(bytes[283], std::byte{0xA0 + (63 & 0x3F)});
  EXPECT_EQ(bytes[284], std::byte{0x5A});
}

// Each case sets some public fields, flags some of them in dmFields and merges the DEVMODE in
// place; flagged values the driver supports are kept, and the others fall back to portrait, paper
// 259 at 620 by 1000, and quality -4.
TEST_F(StandInDriver, MergeKeepsWhatTheDriverSupportsAndCorrectsTheRest) {
  struct Case {
    const char* what;
    DWORD fields;
    short orientation, paper, width, length, quality;
    short want_orientation, want_paper, want_width, want_length, want_quality;
  };
  // Paper 256 is DMPAPER_USER, whose width and length are kept only when non-zero; 260 is a known
  // 62 by 29 mm paper whose own size replaces the given one; quality -1 is not among the offered
  // -4, -3 and 300.
  const Case cases[] = {
      {"known paper brings its own size", DM_PAPERSIZE, 0, 260, 1, 1, 0, 1, 260, 620, 290, -4},
      {"unknown paper gives the default", DM_PAPERSIZE, 0, 999, 1, 1, 0, 1, 259, 620, 1000, -4},
      {"user paper keeps width and length", DM_PAPERSIZE, 0, 256, 500, 700, 0, 1, 256, 500, 700,
       -4},
      {"user paper without a size", DM_PAPERSIZE, 0, 256, 0, 0, 0, 1, 256, 620, 1000, -4},
      {"landscape and medium", DM_ORIENTATION | DM_PRINTQUALITY, 2, 0, 0, 0, -3, 2, 259, 620, 1000,
       -3},
      {"bad orientation, unoffered quality", DM_ORIENTATION | DM_PRINTQUALITY, 7, 0, 0, 0, -1, 1,
       259, 620, 1000, -4},
      {"dpi quality offered", DM_PRINTQUALITY, 0, 0, 0, 0, 300, 1, 259, 620, 1000, 300},
      {"fields not named are ignored", 0, 2, 260, 1, 1, -3, 1, 259, 620, 1000, -4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh default for every case, so no case sees another's changes.
    auto bytes = default_devmode();
    DEVMODEW* dm = devmode(bytes);
    dm->dmFields = c.fields;
    dm->dmOrientation = c.orientation;
    dm->dmPaperSize = c.paper;
    dm->dmPaperWidth = c.width;
    dm->dmPaperLength = c.length;
    dm->dmPrintQuality = c.quality;
    std::memset(bytes.data() + 220, 0x11, 64);  // private bytes the driver accepts as its own
    ASSERT_EQ(
        DocumentPropertiesW(nullptr, handle_, name_.data(), dm, dm, DM_IN_BUFFER | DM_OUT_BUFFER),
        IDOK);
    EXPECT_EQ(dm->dmOrientation, c.want_orientation);
    EXPECT_EQ(dm->dmPaperSize, c.want_paper);
    EXPECT_EQ(dm->dmPaperWidth, c.want_width);
    EXPECT_EQ(dm->dmPaperLength, c.want_length);
    EXPECT_EQ(dm->dmPrintQuality, c.want_quality);
    // A byte inside the private area must survive, so the incoming private data is kept rather
    // than replaced by the default pattern.
    EXPECT_EQ(bytes[250], std::byte{0x11});
  }
}

// DC_PAPERSIZE, DC_PAPERS and DC_PAPERNAMES must agree on count and order, so index i in each
// describes the same paper.
TEST(StandInCapabilities, PapersSizesAndNamesLineUp) {
  vlm_test::install_printers({vlm_test::label_printer()});
  const auto device = to_wide("Label QL-62");
  // A null output buffer asks only for the count.
  EXPECT_EQ(DeviceCapabilitiesW(device.c_str(), nullptr, DC_PAPERSIZE, nullptr, nullptr), 3);
  std::vector<POINT> sizes(3);
  std::vector<WORD> ids(3);
  // DC_PAPERNAMES uses fixed 64-character slots; the 'x' filler shows which units the calls
  // overwrote.
  std::vector<WCHAR> names(3 * 64, u'x');
  EXPECT_EQ(DeviceCapabilitiesW(device.c_str(), nullptr, DC_PAPERSIZE,
                                reinterpret_cast<LPWSTR>(sizes.data()), nullptr),
            3);
  EXPECT_EQ(DeviceCapabilitiesW(device.c_str(), nullptr, DC_PAPERS,
                                reinterpret_cast<LPWSTR>(ids.data()), nullptr),
            3);
  EXPECT_EQ(DeviceCapabilitiesW(device.c_str(), nullptr, DC_PAPERNAMES, names.data(), nullptr), 3);
  // Entry 1 is paper 260, 62 by 29 mm in tenths of a millimetre.
  EXPECT_EQ(sizes[1].x, 620);
  EXPECT_EQ(sizes[1].y, 290);
  EXPECT_EQ(ids, (std::vector<WORD>{259, 260, 261}));
  EXPECT_EQ(from_wide(names.data() + 64), "62x29mm");
  EXPECT_EQ(names[64 + 63], 0);                                    // slots are zero-padded
  EXPECT_EQ(std::count(names.begin() + 128, names.end(), 0), 64);  // no name: an empty slot

  const auto nobody = to_wide("Nobody");
  // An unknown device and an unsupported capability both give -1.
  EXPECT_EQ(DeviceCapabilitiesW(nobody.c_str(), nullptr, DC_PAPERS, nullptr, nullptr), -1);
  EXPECT_EQ(DeviceCapabilitiesW(device.c_str(), nullptr, 18 /* DC_COPIES */, nullptr, nullptr), -1);
}

// Loads the sample description from the test data folder and checks each kind of value: names,
// optional paper names, qualities, margins, connection, defaults, resolutions and the results
// maps.
TEST(StandInDescription, ReadsTheDocumentedFormat) {
  auto description =
      vlm_stand_in::load_description_file(VLM_TEST_DATA_DIR "/virtual-printers.json");
  // The result converts to false on failure and then carries a message in error().
  ASSERT_TRUE(description) << description.error();
  ASSERT_EQ(description->printers.size(), 3u);
  const auto& label = description->printers[0];
  EXPECT_EQ(label.name, "Front Desk QL-820");
  EXPECT_EQ(label.driver_extra, 64);
  ASSERT_EQ(label.papers.size(), 3u);
  EXPECT_EQ(label.papers[0].name, u"62x100mm");
  // The third paper has no name but still has a length.
  EXPECT_FALSE(label.papers[2].name);
  EXPECT_EQ(label.papers[2].length, 1500);
  EXPECT_EQ(label.qualities, (std::vector<std::int16_t>{-4, -3, 300}));
  EXPECT_EQ(label.margins.left, 15);
  const auto& hall = description->printers[1];
  EXPECT_TRUE(hall.connection);
  // Escaped backslashes arrive as single backslashes, so a server-style connection name keeps its
  // form.
  EXPECT_EQ(hall.name, "\\\\printhost\\Hall Laser");
  EXPECT_EQ(hall.default_orientation, DMORIENT_LANDSCAPE);
  EXPECT_EQ(hall.default_quality, DMRES_MEDIUM);
  EXPECT_EQ(hall.dpi_x, 600);
  EXPECT_EQ(hall.dpi_y, 1200);
  // Results maps are keyed by strings: here a capability name, and at the top level a call name
  // with a suffix.
  EXPECT_EQ(hall.results.at("DC_PAPERNAMES"), 1);
  EXPECT_FALSE(description->printers[2].name);
  EXPECT_EQ(description->results.at("EnumPrintersW.printer_added"), 1);
}

// Each parse error starts with the path to the bad value in the JSON, array indices included, and
// then says what was wrong.
TEST(StandInDescription, ErrorsNameThePlace) {
  struct Case {
    const char* json;
    const char* error;
  };
  // 70000 is more than a WORD paper id, as DC_PAPERS returns it, can hold.
  const Case cases[] = {
      {R"({"printers":[{"name":"A","papers":[{"id":1,"width":"x","length":1}]}]})",
       "printers[0].papers[0].width: expected an integer"},
      {R"({"printers":[{"name":"A","colour":true}]})", "printers[0]: unknown key `colour`"},
      {R"({"printers":[{"papers":[{"id":70000,"width":1,"length":1}]}]})",
       "printers[0].papers[0].id: 70000 is out of range"},
      {R"({"printers":[{"orientation":"upside"}]})",
       "printers[0].orientation: expected \"portrait\" or \"landscape\""},
      {R"({"printers":{}})", "printers: expected an array"},
  };
  for (const auto& c : cases) {
    const auto result = vlm_stand_in::parse_description(c.json);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error);
  }
  // 65 units, one more than the 64-unit name slots that DC_PAPERNAMES fills.
  const std::string long_name = R"({"printers":[{"papers":[{"id":1,"width":1,"length":1,"name":")" +
                                std::string(65, 'n') + R"("}]}]})";
  EXPECT_EQ(vlm_stand_in::parse_description(long_name).error(),
            "printers[0].papers[0].name: longer than 64 UTF-16 units");
  // Malformed JSON is checked only for a fixed part of the message.
  EXPECT_THAT(vlm_stand_in::parse_description("{").error(), HasSubstr("not valid JSON"));
}

// Points XDG_CONFIG_HOME at a temporary folder for this process and checks where the description
// file is looked for, that its absence gives the built-in printers, and that a present file is
// used even when it is broken.
TEST(StandInDescription, TheProgramReadsItsConfigurationFolderOrUsesTheBuiltInPrinters) {
  // The process id in the name keeps concurrent test processes out of each other's folder.
  const auto home =
      std::filesystem::temp_directory_path() / ("vlm-stand-in-" + std::to_string(::getpid()));
  // The old value is kept so that it can be restored, or the variable unset, at the end.
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_value = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  const std::string folder = "com.vellomar.printserver";  // the program hands its folder in

  EXPECT_EQ(vlm_stand_in::default_description_path(folder),
            home / "com.vellomar.printserver" / "virtual-printers.json");
  // No file exists yet, so the two built-in printers are expected.
  auto builtin = vlm_stand_in::load_default_description(folder);
  ASSERT_TRUE(builtin);
  ASSERT_EQ(builtin->printers.size(), 2u);
  EXPECT_THAT(*builtin->printers[0].name, HasSubstr("QL"));

  std::filesystem::create_directories(home / "com.vellomar.printserver");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next load.
  std::ofstream(vlm_stand_in::default_description_path(folder))
      << R"({"printers":[{"name":"Mine"}]})";
  auto mine = vlm_stand_in::load_default_description(folder);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->printers.at(0).name, "Mine");

  // A broken file is expected to fail the load rather than fall back to the built-in printers, and
  // its error names the file.
  std::ofstream(vlm_stand_in::default_description_path(folder))
      << R"({"printers":[{"nam":"Mine"}]})";
  auto broken = vlm_stand_in::load_default_description(folder);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error(), HasSubstr("virtual-printers.json: printers[0]: unknown key `nam`"));

  std::filesystem::remove_all(home);
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

// Checks the built-in description: a 300 dpi label printer whose papers are all 620 wide,
// including a named 62 by 100 mm paper and an unnamed one, and a 600 dpi office printer with A4
// then Letter.
TEST(StandInDescription, BuiltInPrintersAreALabelAndAnOfficePrinter) {
  const auto d = vlm_stand_in::builtin_description();
  ASSERT_EQ(d.printers.size(), 2u);
  const auto& label = d.printers[0];
  EXPECT_THAT(*label.name, HasSubstr("QL"));
  EXPECT_EQ(label.dpi_x, 300);
  bool has_62x100 = false, has_unnamed = false;
  for (const auto& paper : label.papers) {
    EXPECT_EQ(paper.width, 620);
    has_62x100 = has_62x100 || (paper.length == 1000 && paper.name == u"62x100mm");
    has_unnamed = has_unnamed || !paper.name;
  }
  EXPECT_TRUE(has_62x100 && has_unnamed);
  const auto& office = d.printers[1];
  EXPECT_EQ(office.dpi_x, 600);
  ASSERT_EQ(office.papers.size(), 2u);
  EXPECT_EQ(office.papers[0].name, u"A4");
  EXPECT_EQ(office.papers[1].name, u"Letter");
}

}  // namespace
