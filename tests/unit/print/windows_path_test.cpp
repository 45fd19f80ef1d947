/*
 * Table tests for the Windows path helpers: windows_file_name picks the last ordinary component of
 * a path written with either separator and treats drive, UNC, device and verbatim prefixes as
 * carrying no name, and windows_extension takes the text after a name's last dot.
 */
#include "print/windows/windows_path.h"

#include <gtest/gtest.h>

namespace {

using vlm_print_server::print::windows::windows_extension;
using vlm_print_server::print::windows::windows_file_name;

TEST(WindowsPath, FileNameIsTheLastNormalComponent) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"badge.png", "badge.png"},
      {"C:\\jobs\\badge.png", "badge.png"},
      {"C:/jobs/badge.png", "badge.png"},
      {"/tmp\\mixed/badge.png", "badge.png"},
      {"C:\\jobs\\badge.png\\", "badge.png"},     // trailing separators are ignored
      {"C:\\jobs\\badge.png\\.\\", "badge.png"},  // so are "." components
      {"C:\\jobs\\..", std::nullopt},
      {"..", std::nullopt},
      {".", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\", std::nullopt},
      {"C:badge.png", "badge.png"},
      {"\\\\server\\share", std::nullopt},  // the share belongs to the prefix
      {"\\\\server\\share\\badge.png", "badge.png"},
      {"//server/share/x.gif", "x.gif"},
      {"\\\\.\\COM1", std::nullopt},
      {"\\\\?\\C:\\jobs\\a.png", "a.png"},
      {"\\\\?\\C:\\jobs/a.png", "jobs/a.png"},  // verbatim: '/' is an ordinary character
      {"\\\\?\\UNC\\server\\share\\a.bmp", "a.bmp"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto name = windows_file_name(c.path);
    // The result is turned into std::optional<std::string> so that it compares with the expected
    // entry whatever it dereferences to, and the failing path is printed with the error.
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.name) << c.path;
  }
}

TEST(WindowsPath, ExtensionFollowsTheLastDot) {
  struct Case {
    std::string name;
    std::optional<std::string> extension;
  };
  // A dot that starts the name marks no extension (".png"), a trailing dot gives an empty one, and
  // ".." has none; "..png" still yields "png" because text comes before its last dot.
  const Case cases[] = {
      {"badge.png", "png"}, {"a.b.JPEG", "JPEG"}, {"badge", std::nullopt}, {".png", std::nullopt},
      {"badge.", ""},       {"..png", "png"},     {"..", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto ext = windows_extension(c.name);
    EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.extension) << c.name;
  }
}

}  // namespace
