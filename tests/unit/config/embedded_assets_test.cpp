/*
 * Checks the embedded asset table against the test data files under kFolder. It covers three
 * properties: each path serves exactly its file's bytes, lookup compares the whole path exactly,
 * and an entry whose stream is damaged is served as missing. find returns a pointer to the stored
 * entry, or nullptr, while get returns the decoded bytes in an optional. The last test checks that
 * the real program page's module script and stylesheet references resolve in EMBEDDED_ASSETS.
 */
#include "config/embedded_assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace vlm_test {
extern const vlm_print_server::config::EmbeddedAssets TEST_ASSETS;
}

namespace {

using vlm_test::TEST_ASSETS;

// Reads the file whole as bytes; a file that cannot be opened gives an empty vector.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// VLM_TEST_DATA_DIR must be defined as a macro at compile time.
const std::filesystem::path kFolder = std::filesystem::path(VLM_TEST_DATA_DIR) / "embedded_assets";

TEST(EmbeddedAssets, EveryFileIsServedWithExactlyItsBytes) {
  const std::pair<const char*, const char*> files[] = {
      {"/index.html", "index.html"},
      {"/assets/Page.css", "assets/Page.css"},
      {"/assets/icons-Regular.woff2", "assets/icons-Regular.woff2"},
  };
  // The count check ensures the table holds no entries besides the three compared below.
  ASSERT_EQ(TEST_ASSETS.entries().size(), std::size(files));
  for (const auto& [path, file] : files) {
    SCOPED_TRACE(path);
    const auto served = TEST_ASSETS.get(path);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(*served, read_file(kFolder / file));
  }
}

// Entries store an encoded stream that get decodes. A font that is already compressed grows when
// it is encoded, yet it must still come back byte for byte.
TEST(EmbeddedAssets, AnAlreadyCompressedFontIsStoredLargerAndServedUnchanged) {
  const auto* entry = TEST_ASSETS.find("/assets/icons-Regular.woff2");
  ASSERT_NE(entry, nullptr);
  const auto original = read_file(kFolder / "assets/icons-Regular.woff2");
  EXPECT_GT(entry->data.size(), original.size());
  EXPECT_EQ(TEST_ASSETS.get(entry->path).value(), original);
}

// Every string in the list differs from a stored path by case, a prefix, extra characters, a
// folder part or a relative segment, so each lookup must fail.
TEST(EmbeddedAssets, LookupComparesTheWholePathExactly) {
  const char* missing[] = {
      "index.html",        // no leading slash
      "/Index.html",       // case of one letter
      "/INDEX.HTML",       //
      "/assets/page.css",  //
      "/index.htm",        // a prefix
      "/index.html ",      // a longer text
      "/index.html/",      //
      "//index.html",      //
      "/assets",           // a folder
      "/",                 //
      "",                  //
      "/assets/../index.html",
  };
  for (const char* path : missing) {
    SCOPED_TRACE(path);
    EXPECT_EQ(TEST_ASSETS.find(path), nullptr);
    EXPECT_FALSE(TEST_ASSETS.get(path).has_value());
  }
  EXPECT_NE(TEST_ASSETS.find("/assets/Page.css"), nullptr);
}

// A default-constructed table has no entries and no slots, and both lookups must report the path
// as missing.
TEST(EmbeddedAssets, AnEmptyTableFindsNothing) {
  constexpr vlm_print_server::config::EmbeddedAssets empty;
  EXPECT_EQ(empty.find("/index.html"), nullptr);
  EXPECT_FALSE(empty.get("/index.html").has_value());
}

TEST(EmbeddedAssets, ADamagedStreamIsServedAsMissingNeverInPart) {
  using vlm_print_server::config::asset_path_hash;
  using vlm_print_server::config::EmbeddedAsset;
  const EmbeddedAsset& good = *TEST_ASSETS.find("/index.html");
  // Three entries derived from a good one: the data cut by one byte, or the declared size one too
  // small or one too large. Each must make get return nullopt rather than partial bytes.
  const EmbeddedAsset damaged[] = {
      {good.path, good.data.first(good.data.size() - 1), good.size},  // cut short
      {good.path, good.data, good.size - 1},                          // decodes to more
      {good.path, good.data, good.size + 1},                          // decodes to less
  };
  for (const EmbeddedAsset& entry : damaged) {
    // A two-slot table for a single entry: the slot chosen by the low bit of asset_path_hash gets
    // 1 and the other stays 0. With this layout, find must reach the entry itself.
    std::uint16_t slots[2] = {};
    slots[asset_path_hash(entry.path) & 1] = 1;
    const vlm_print_server::config::EmbeddedAssets table(std::span(&entry, 1), slots);
    ASSERT_EQ(table.find("/index.html"), &entry);
    EXPECT_FALSE(table.get("/index.html").has_value());
  }
}

TEST(EmbeddedAssets, TheProgramsPageNamesAModuleScriptAndAStyleSheetItCarries) {
  using vlm_print_server::config::EMBEDDED_ASSETS;
  const auto page = EMBEDDED_ASSETS.get("/index.html");
  ASSERT_TRUE(page.has_value());
  const std::string html(page->begin(), page->end());
  // Finds the tag text, then the first name=" after it, and returns the text up to the next quote.
  // For src="/a.js" it gives /a.js. It returns an empty string when the tag is absent.
  const auto attribute = [&](const std::string& before, const std::string& name) {
    const auto at = html.find(before);
    if (at == std::string::npos) return std::string();
    const auto start = html.find(name + "=\"", at) + name.size() + 2;
    return html.substr(start, html.find('"', start) - start);
  };
  const std::string script = attribute("<script type=\"module\" crossorigin", "src");
  const std::string style = attribute("<link rel=\"stylesheet\" crossorigin", "href");
  ASSERT_FALSE(script.empty()) << html;
  ASSERT_FALSE(style.empty()) << html;
  // Both referenced paths must be served from the table, or the page could not load its script and
  // styles.
  EXPECT_TRUE(EMBEDDED_ASSETS.get(script).has_value()) << script;
  EXPECT_TRUE(EMBEDDED_ASSETS.get(style).has_value()) << style;
}

}  // namespace
