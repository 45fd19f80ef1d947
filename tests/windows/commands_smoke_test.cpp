// Runs on Windows: the log folder under LocalAppData, the log set-up, and the file commands with
// the system's own error codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <windows.h>

#include "log/log_setup.h"
#include "log/logging.h"
#include "main/app_handle.h"
#include "main/app_paths.h"
#include "main/commands.h"

namespace {

using namespace vlm_print_server;

// Points the log folder at the test's scratch folder and names a file manager that cannot be
// found, so opening a path fails with a system error.
class ScratchHandle : public DefaultAppHandle {
 public:
  explicit ScratchHandle(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::expected<std::filesystem::path, std::string> log_dir() const override { return dir_; }
  std::string file_manager() const override { return "vlm-no-such-file-manager"; }

 private:
  std::filesystem::path dir_;
};

// Runs one command with empty stores and turns its outcome into text: the reply's JSON on success,
// "error: " and the message on failure, and "no reply" if the callback never runs.
std::string call(AppHandle& app, std::string_view command, const nlohmann::json& args) {
  SelectedPrinterStore selected;
  PrinterSettingsStore settings;
  std::string text = "no reply";
  invoke_handler(
      command, args, app,
      [&](CommandOutcome outcome) {
        text = outcome ? outcome->dump() : "error: " + outcome.error();
      },
      CommandStores{selected, settings});
  return text;
}

TEST(WindowsCommands, LogFolderIsUnderLocalAppData) {
  const auto dir = app_log_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->filename(), "logs");
  EXPECT_EQ(dir->parent_path().filename(), "com.vellomar.printserver");
}

TEST(WindowsCommands, LogFileExportAndErrors) {
  const auto dir = std::filesystem::temp_directory_path() / "vlm-windows-commands-test";
  // Clearing the folder first keeps an earlier run's log lines out of the file that is read back.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(logging::setup_logging({dir, log_file_name(), false}));
  VLM_INFO("vlm_print_server", "line {}", 1);
  ScratchHandle app(dir);
  const auto text = call(app, "read_log_file", nlohmann::json::object());
  // The reply holds the file's text as a JSON string, so the line's end shows as an escaped \n
  // just before the closing quote.
  EXPECT_NE(text.find("][vlm_print_server][INFO] line 1\\n\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\\r"), std::string::npos) << "lines end in a line feed alone";

  // The parent folder does not exist, so the write fails with Windows error 3 (path not found).
  const auto missing = (dir / "no-such-folder" / "x.log").string();
  const auto answer = call(app, "write_exported_log", {{"path", missing}, {"content", "x"}});
  EXPECT_TRUE(answer.starts_with("error: Failed to write log file: ")) << answer;
  EXPECT_TRUE(answer.ends_with(" (os error 3)")) << answer;

  const auto open = call(app, "open_path_in_file_manager", {{"path", dir.string()}});
  EXPECT_TRUE(open.starts_with("error: Failed to open path: ")) << open;
  EXPECT_TRUE(open.ends_with(" (os error 2)")) << open;
  logging::set_standard_sinks({});
  std::filesystem::remove_all(dir);
}

TEST(WindowsCommands, OpenLogFileMayBeReadWrittenOrDeletedByOthers) {
  const auto dir = std::filesystem::temp_directory_path() / "vlm-windows-log-share-test";
  std::filesystem::remove_all(dir);
  const auto file = logging::setup_logging({dir, log_file_name(), false});
  ASSERT_TRUE(file) << file.error();
  VLM_INFO("vlm_print_server", "held open");
  // The other handle allows every kind of sharing, so only the sharing mode that logging opened
  // the file with decides whether each access is granted.
  for (const DWORD access : {DWORD{GENERIC_READ}, DWORD{GENERIC_WRITE}, DWORD{DELETE}}) {
    const HANDLE other =
        CreateFileW(file->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << "access " << access << ", error " << GetLastError();
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
  // Empties the sinks before the folder is removed.
  logging::set_standard_sinks({});
  std::filesystem::remove_all(dir);
}

}  // namespace
