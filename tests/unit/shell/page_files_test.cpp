#include "shell/page_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vlm_print_server::shell::content_type_for;
using vlm_print_server::shell::page_file_path;

TEST(PageFilePath, DecodesEscapesAndMakesThePathAbsolute) {
  struct Case {
    std::string request;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"", "/"},
      {"/%69ndex.html", "/index.html"},
      {"/assets/%49nter%2D400.ttf", "/assets/Inter-400.ttf"},
      {"/a%20b%2fc", "/a b/c"},
      // Decoded dots are plain text: the exact lookup finds nothing outside the table.
      {"/%2e%2e/%2E%2E/etc/passwd", "/../../etc/passwd"},
      // UTF-8 escapes give their bytes.
      {"/%C5%81%C3%B3d%C5%BA",
       "/\xC5\x81\xC3\xB3"
       "d\xC5\xBA"},
      // Escapes are decoded once: "%2569" is "%69", not "i".
      {"/%2569ndex.html", "/%69ndex.html"},
      // Broken escapes and a decoded NUL name no file.
      {"/index.html%", std::nullopt},
      {"/index.html%6", std::nullopt},
      {"/%6gndex.html", std::nullopt},
      {"/%zz", std::nullopt},
      {"/index.html%00.js", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_file_path(c.request), c.path) << c.request;
  }
}

TEST(PageFilePath, ContentTypesByExtension) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html");
  EXPECT_EQ(content_type_for("/assets/index-1.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-1.css"), "text/css");
  EXPECT_EQ(content_type_for("/assets/inter-latin-400.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/favicon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/README"), "application/octet-stream");
}

}  // namespace
