/*
 * Checks how installed printers are listed and looked up: enum_printers returns a
 * PrinterEnumeration that owns the buffer its entries live in, collect_printers turns those
 * entries into InstalledPrinter values, and find_printer searches them by name. Each test installs
 * printers and call results through vlm_test and vlm_stand_in before it calls anything. The
 * fixture's TearDown then requires every enumeration buffer and printer handle to have been
 * released, so no enumeration may outlive its test.
 */
#include "printers/enumeration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/virtual_printers.h"

namespace {

using namespace vlm_print_server::printers;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The enumeration is a local, so its buffer is released before list() returns, while the collected
// printers are returned by value and outlive it.
std::vector<InstalledPrinter> list() {
  const auto enumeration = enum_printers();
  return collect_printers(enumeration.entries());
}

class EnumerationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const auto counts = vlm_stand_in::resource_counts();
    EXPECT_EQ(counts.local_blocks, 0u) << "an enumeration buffer leaked";
    EXPECT_EQ(counts.open_printers, 0u);
  }
};

TEST_F(EnumerationTest, KeepsOrderAndDuplicatesAndSkipsUnnamedEntries) {
  auto unnamed = vlm_test::office_printer();
  unnamed.name.reset();
  auto connection = vlm_test::office_printer("\\\\server\\Hall Printer");
  connection.connection = true;
  connection.driver_name = "Network Driver";
  auto duplicate = vlm_test::label_printer("Office Printer");
  vlm_test::install_printers(
      {vlm_test::office_printer(), vlm_test::label_printer(), unnamed, connection, duplicate});

  // Entries come back in installation order: the unnamed entry is dropped, while the connection
  // and the second "Office Printer" are both kept. In each expected value the first two fields
  // carry the printer name and the third carries the driver.
  EXPECT_THAT(
      list(),
      ElementsAre(InstalledPrinter{"Office Printer", "Office Printer", "Office Laser Driver"},
                  InstalledPrinter{"Label QL-62", "Label QL-62", "Label QL Driver"},
                  InstalledPrinter{"\\\\server\\Hall Printer", "\\\\server\\Hall Printer",
                                   "Network Driver"},
                  InstalledPrinter{"Office Printer", "Office Printer", "Label QL Driver"}));
}

TEST_F(EnumerationTest, NoPrintersOrNoSpoolerGiveNoEntries) {
  vlm_test::install_printers({});
  EXPECT_THAT(list(), IsEmpty());
  // An empty name finds nothing when no printers are installed.
  EXPECT_FALSE(find_printer(""));

  vlm_stand_in::Description unreachable;
  unreachable.printers = {vlm_test::office_printer()};
  unreachable.results["EnumPrintersW"] = 1722;  // RPC server unavailable
  vlm_stand_in::install(unreachable);
  // A failing EnumPrintersW call yields an empty list rather than an error, even though a printer
  // is installed.
  EXPECT_THAT(list(), IsEmpty());
  EXPECT_FALSE(find_printer("Office Printer"));
}

TEST_F(EnumerationTest, PrinterAddedBetweenTheTwoCallsGivesNoEntriesThenAllPrinters) {
  vlm_stand_in::Description description;
  description.printers = {vlm_test::office_printer(), vlm_test::label_printer()};
  description.results["EnumPrintersW.printer_added"] = 1;
  vlm_stand_in::install(description);

  // The disturbed first enumeration yields nothing and still frees its buffer; the next one sees
  // both printers plus the added one, three in all.
  EXPECT_THAT(enum_printers().entries(), IsEmpty());
  EXPECT_EQ(vlm_stand_in::resource_counts().local_blocks, 0u);
  const auto after = list();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].name, "Printer Added Meanwhile");
}

TEST_F(EnumerationTest, EnumerationOwnsItsBufferUntilItGoesAway) {
  vlm_test::install_printers({vlm_test::office_printer()});
  auto first = enum_printers();
  EXPECT_EQ(vlm_stand_in::resource_counts().local_blocks, 1u);
  // Moving transfers the buffer: the moved-from enumeration lists nothing, and the block count
  // stays at one.
  PrinterEnumeration moved = std::move(first);
  EXPECT_THAT(first.entries(), IsEmpty());
  ASSERT_EQ(moved.entries().size(), 1u);
  moved = enum_printers();  // the old buffer goes, the new one stays
  EXPECT_EQ(vlm_stand_in::resource_counts().local_blocks, 1u);
}

TEST_F(EnumerationTest, FindPrinterMatchesTheExactNameOnly) {
  auto lower = vlm_test::label_printer("label ql-62");
  lower.driver_name = "Lower";
  auto twin = vlm_test::label_printer();
  twin.driver_name = "Second";
  vlm_test::install_printers(
      {lower, vlm_test::label_printer(), twin, vlm_test::office_printer(" Office Printer")});

  // The twin with driver "Second" is installed after the first "Label QL-62", so the match is the
  // earlier entry.
  const auto found = find_printer("Label QL-62");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (InstalledPrinter{"Label QL-62", "Label QL-62", "Label QL Driver"}));
  EXPECT_EQ(find_printer("label ql-62")->driver_name, "Lower");
  // Matching is exact, so letter case and surrounding spaces both count, and each name in the loop
  // below finds nothing.
  EXPECT_EQ(find_printer(" Office Printer")->name, " Office Printer");
  for (const char* missing : {"LABEL QL-62", "Label QL-62 ", " Label QL-62", "Office Printer", ""})
    EXPECT_FALSE(find_printer(missing)) << missing;
}

TEST(CollectPrinters, NullTextsReadAsEmptyAndUnnamedEntriesAreLeftOut) {
  WCHAR name[] = u"Q\xD800X";  // an unpaired surrogate becomes U+FFFD
  // Zero-initialised, so every text pointer not set below is null.
  PRINTER_INFO_2W entries[2] = {};
  entries[0].pPrinterName = nullptr;
  entries[1].pPrinterName = name;
  entries[1].pDriverName = nullptr;
  // The entry with a null name is left out, the null driver becomes an empty string, and the
  // expected UTF-8 name carries the replacement character.
  EXPECT_THAT(collect_printers(entries),
              ElementsAre(InstalledPrinter{"Q\xEF\xBF\xBDX", "Q\xEF\xBF\xBDX", ""}));
}

}  // namespace
