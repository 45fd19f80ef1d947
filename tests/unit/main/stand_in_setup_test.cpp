// The program's start-up hands the stand-in the application's folder and logs its complaint.

#include "main/stand_in_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "support/env_override.h"
#include "support/log_capture.h"
#include "support/scratch_folder.h"

namespace {

using vlm_print_server::logging::Level;
using vlm_print_server::platform::to_wide;
using vlm_test::EnvOverride;
using vlm_test::LogRecord;

// Each test gets its own scratch folder and points XDG_CONFIG_HOME and XDG_DATA_HOME at its
// "config" and "data" subfolders, so set-up reads and writes nowhere else.
class StandInSetup : public ::testing::Test {
 protected:
  void TearDown() override {
    vlm_stand_in::set_up_program({});
    vlm_stand_in::install(vlm_stand_in::builtin_description());
  }
  // The description file in the application's folder of the configuration home.
  std::filesystem::path description_file() const {
    // Creates the application's folder on each call so that writing the file never fails for a
    // missing parent.
    const auto folder = home.path() / "config" / "com.vellomar.printserver";
    std::filesystem::create_directories(folder);
    return folder / "virtual-printers.json";
  }

  // Declared before the two overrides because members initialize in declaration order and both
  // read home.path().
  vlm_test::ScratchFolder home;
  EnvOverride config{"XDG_CONFIG_HOME", (home.path() / "config").c_str()};
  EnvOverride data{"XDG_DATA_HOME", (home.path() / "data").c_str()};
};

TEST_F(StandInSetup, TheApplicationsFoldersHoldItsPrintersAndItsPages) {
  vlm_test::ScratchFolder::write(
      description_file(),
      R"({"printers":[{"name":"Mine","papers":[{"id":1,"width":100,"length":100}]}]})");
  vlm_stand_in::install(vlm_stand_in::builtin_description());  // set-up drops what was there
  vlm_print_server::set_up_stand_in();

  const auto description = vlm_stand_in::current();
  ASSERT_EQ(description->printers.size(), 1u);
  EXPECT_EQ(description->printers[0].name, "Mine");

  const auto device = to_wide("Mine");
  const auto doc = to_wide("t");
  // The device name resolves only because the loaded description, not the built-in one, names a
  // printer "Mine".
  HDC hdc = CreateDCW(nullptr, device.c_str(), nullptr, nullptr);
  ASSERT_NE(hdc, nullptr);
  DOCINFOW info{static_cast<int>(sizeof(DOCINFOW)), doc.c_str(), nullptr, nullptr, 0};
  EXPECT_GT(StartDocW(hdc, &info), 0);
  EXPECT_GT(StartPage(hdc), 0);
  EXPECT_GT(EndPage(hdc), 0);
  EXPECT_GT(EndDoc(hdc), 0);
  EXPECT_TRUE(DeleteDC(hdc));
  EXPECT_EQ(vlm_stand_in::printed_jobs().back().pages.at(0).parent_path(),
            home.path() / "data" / "com.vellomar.printserver" / "printed" / "Mine");
}

TEST_F(StandInSetup, ADescriptionItCannotUseIsLoggedAtTheFirstCallAndTheBuiltInPrintersServe) {
  const auto file = description_file();
  vlm_test::ScratchFolder::write(file, R"({"printers":[{"nam":"Mine"}]})");
  vlm_test::LogCapture log;
  vlm_print_server::set_up_stand_in();
  // The bad description raises nothing at set-up time; loading is deferred.
  EXPECT_THAT(log.records(), ::testing::IsEmpty());

  EXPECT_EQ(vlm_stand_in::current()->printers.size(), 2u);
  // A second current() call must not log again: the log check below expects exactly one record.
  EXPECT_EQ(vlm_stand_in::current()->printers.size(), 2u);
  // The record quotes the file's path and the reason, with the JSON path and the bad key, before
  // naming the fallback.
  EXPECT_THAT(log.records(), ::testing::ElementsAre(LogRecord{
                                 Level::Error, "vlm_stand_in",
                                 "Virtual printer description not used (" + file.string() +
                                     ": printers[0]: unknown key `nam`); using the built-in one"}));
}

}  // namespace
