/*
 * Exercises print_document against a virtual Windows printing setup whose output folder sits in a
 * scratch folder. Checks on the file and the printer name each log exactly one error record. A
 * file that passes them is announced with its settings, and a later decode failure is returned
 * without a further log line. Teardown requires that every device context, COM initialisation, COM
 * object and printer handle was released, then restores the built-in virtual setup.
 */
#include "print/windows/print_document.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "support/images.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"
#include "support/virtual_printers.h"

namespace {

using vlm_print_server::print::PrintSettings;
using vlm_print_server::print::ScaleMode;
using vlm_print_server::print::windows::print_document;

constexpr const char* kTarget = "vlm_print_server::print::windows";
// Suffix appended to every missing or unsupported extension error.
const std::string kSupported = " (supported: PNG, JPG, JPEG, BMP, GIF)";

class PrintDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm_stand_in::Description d;
    d.printers = {vlm_test::label_printer("Label QL-62")};
    d.output_dir = dir.path() / "out";
    vlm_stand_in::install(std::move(d));
  }
  void TearDown() override {
    EXPECT_EQ(vlm_stand_in::live_device_contexts(), 0);
    EXPECT_EQ(vlm_stand_in::com_initialisations(), 0);
    EXPECT_EQ(vlm_stand_in::live_com_objects(), 0);
    EXPECT_EQ(vlm_stand_in::resource_counts().open_printers, 0u);
    // Puts back the built-in description so later tests see the usual printers.
    vlm_stand_in::install(vlm_stand_in::builtin_description());
  }
  std::string png(const std::string& name) {
    const auto path = dir.path() / name;
    // An 8 x 4 opaque black PNG, a real image the decoder can read.
    vlm_test::write_image(path, "png", 8, 4, [](int, int) { return vlm_test::Rgba{0, 0, 0, 255}; });
    return path.string();
  }
  std::string file(const std::string& name) {
    // A one-byte file that is not an image; the cases that use it fail before any decoding.
    vlm_test::write_bytes(dir.path() / name, {'x'});
    return (dir.path() / name).string();
  }
  vlm_test::ScratchFolder dir;
};

TEST_F(PrintDocument, FileChecksComeFirstAndAreLoggedAsErrors) {
  const auto folder = dir.path() / "folder.png";
  std::filesystem::create_directory(folder);
  // The path of a real PNG with a NUL and more text after it.
  const std::string with_zero_byte = png("badge.png") + std::string(1, '\0') + "other.png";
  struct Case {
    std::string printer, path, error;
  };
  // A name that is only ".png" has no extension, and "badge." has an empty extension shown as ".".
  // A path ending in ".." has no extension even though the folder is named folder.png.
  const Case cases[] = {
      // Existence is checked before the type.
      {"Label QL-62", (dir.path() / "missing.pdf").string(),
       "Document file not found: " + (dir.path() / "missing.pdf").string()},
      // A path with a zero byte cannot be queried: it is missing, not the file it would be cut
      // down to.
      {"Label QL-62", with_zero_byte, "Document file not found: " + with_zero_byte},
      {"Label QL-62", file("noextension"), "File has no extension" + kSupported},
      {"Label QL-62", file(".png"), "File has no extension" + kSupported},
      {"Label QL-62", file("badge."), "Unsupported file type: ." + kSupported},
      {"Label QL-62", file("doc.pdf"), "Unsupported file type: .pdf" + kSupported},
      // Full Unicode lower-casing: the dotted capital I becomes i and a combining dot.
      {"Label QL-62",
       file("scan.T\xC4\xB0"
            "FF"),
       "Unsupported file type: .ti\xCC\x87"
       "ff" +
           kSupported},
      {"Label QL-62", (dir.path() / "folder.png" / "..").string(),
       "File has no extension" + kSupported},
      // The printer name is compared exactly.
      {"label ql-62", png("badge.png"), "Printer 'label ql-62' not found"},
  };
  for (const auto& c : cases) {
    vlm_test::LogCapture log;
    const auto result = print_document(c.printer, c.path, std::nullopt);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error(), c.error);
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u) << c.path;
    EXPECT_EQ(records[0].level, vlm_print_server::logging::Level::Error);
    EXPECT_EQ(records[0].target, kTarget);
    // Each failure is logged once at Error level, as the returned text with a cross in front.
    EXPECT_EQ(records[0].message, "✗ " + c.error);
  }
}

// A folder named x.png passes the existence and extension checks, so the failure comes from the
// image decoder and carries the system message and error code.
TEST_F(PrintDocument, ADirectoryNamedLikeAnImageReachesTheLoader) {
  const auto folder = (dir.path() / "x.png").string();
  std::filesystem::create_directory(folder);
  vlm_test::LogCapture log;
  const auto result = print_document("Label QL-62", folder, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Failed to create decoder for '" + folder + "': Access is denied. (0x80070005)");
  // Announced, then nothing of its own: the job's failure is the caller's to report.
  EXPECT_EQ(log.messages(kTarget),
            (std::vector<std::string>{"✓ Printing to 'Label QL-62' (Windows GDI, default settings)",
                                      "  File: " + folder}));
}

TEST_F(PrintDocument, AnnouncesTheSettingsAndPrints) {
  // An upper-case extension is accepted.
  const auto upper = png("BADGE.PNG");
  // Paper number 259 is carried in both settings but never appears in the log.
  const PrintSettings without_media{"landscape", "High", ScaleMode::Stretch, std::nullopt, 259};
  PrintSettings with_media = without_media;
  with_media.media_size = "62x100mm";
  struct Case {
    std::optional<PrintSettings> settings;
    std::vector<std::string> lines;
  };
  // Settings lines appear only when settings are given, and the scale is written in lower case.
  // The media line appears only when a media size is set.
  const Case cases[] = {
      {std::nullopt,
       {"✓ Printing to 'Label QL-62' (Windows GDI, default settings)", "  File: " + upper,
        "✓ Print job sent to Label QL-62"}},
      {without_media,
       {"✓ Printing to 'Label QL-62' (Windows GDI)", "  Orientation: landscape", "  Quality: High",
        "  Scale: stretch", "  File: " + upper, "✓ Print job sent to Label QL-62"}},
      {with_media,
       {"✓ Printing to 'Label QL-62' (Windows GDI)", "  Orientation: landscape", "  Quality: High",
        "  Scale: stretch", "  Media size: 62x100mm", "  File: " + upper,
        "✓ Print job sent to Label QL-62"}},
  };
  for (const auto& c : cases) {
    const auto before = vlm_stand_in::printed_jobs().size();
    vlm_test::LogCapture log;
    const auto result = print_document("Label QL-62", upper, c.settings);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(log.messages(kTarget), c.lines);
    // Each successful call adds exactly one job.
    EXPECT_EQ(vlm_stand_in::printed_jobs().size(), before + 1);
  }
}

TEST_F(PrintDocument, PrintsOnAThreadThatIsASingleThreadedApartment) {
  // The window shell's main thread, where the print commands run, is a single-threaded apartment.
  const auto path = png("badge.png");
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    const auto result = print_document("Label QL-62", path, std::nullopt);
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(vlm_stand_in::current_apartment(), vlm_stand_in::Apartment::SingleThreaded);
    EXPECT_EQ(vlm_stand_in::com_initialisations(), 1);  // the shell's own, untouched
    CoUninitialize();
  }).join();
  // Checked after the join, so the thread's work has finished.
  EXPECT_FALSE(vlm_stand_in::printed_jobs().empty());
}

}  // namespace
