/*
 * Checks the application context that build_app_context derives from the embedded assets: identity
 * and package fields, the one main window, the security settings with their single capability,
 * build paths, icons, and the grant table resolved from that capability's permissions. context()
 * builds one shared context lazily, and every test only reads it through a const reference. The
 * GrantTable tests cover two tables: the one resolved for the real capability, and a small one
 * that resolve_grants builds from a capability made by hand.
 */
#include "config/app_context.h"

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace vlm_print_server::config;

// A function-local static, so build_app_context runs once, on the first call, and its
// initialization is thread-safe by the language rules. Every later test reads the same object,
// which is why the tests take it only as const.
const AppContext& context() {
  static const AppContext built = build_app_context(EMBEDDED_ASSETS);
  return built;
}

TEST(AppContext, IdentityAndPackageInformation) {
  const AppContext& c = context();
  EXPECT_EQ(c.identity.product_name, "Vellomar - Print Server");
  EXPECT_EQ(c.identity.identifier, "com.vellomar.printserver");
  EXPECT_EQ(c.identity.version, "1.0.2");
  EXPECT_EQ(c.identity.description, "Print badges from Vellomar kiosk application");
  EXPECT_EQ(c.package.name, "Vellomar - Print Server");
  // The parentheses keep the commas of the designated initializer from being split into separate
  // macro arguments.
  EXPECT_EQ(c.package.version, (SemVer{.major = 1, .minor = 0, .patch = 2}));
  EXPECT_EQ(to_string(c.package.version), "1.0.2");
  // Compared with the identity field rather than a literal, so the test fails as soon as the two
  // descriptions drift apart.
  EXPECT_EQ(c.package.description, c.identity.description);
  EXPECT_EQ(c.package.package_name, "vlm-print-server");
  EXPECT_FALSE(c.package.authors.empty());
}

TEST(AppContext, OneWindowMainShowingTheEmbeddedPage) {
  ASSERT_EQ(context().windows.size(), 1u);
  const MainWindowSettings& w = context().windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vellomar - Print Server");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  // Each of x, y and center must convert to false, so the window has no fixed position and is not
  // centred.
  EXPECT_FALSE(w.x || w.y || w.center);
  EXPECT_TRUE(w.resizable && w.visible && w.focus && w.decorations);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.skip_taskbar);
  EXPECT_FALSE(w.theme.has_value());
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.incognito);
}

TEST(AppContext, SecurityAndTheOneCapability) {
  const SecuritySettings& s = context().security;
  EXPECT_FALSE(s.csp.has_value());
  EXPECT_FALSE(s.freeze_prototype || s.asset_protocol || s.isolation || s.with_global_api);
  ASSERT_EQ(s.capabilities.size(), 1u);
  const Capability& cap = s.capabilities.front();
  EXPECT_EQ(cap.identifier, "main-capability");
  EXPECT_TRUE(cap.description.empty());
  // The whole vector is compared, so the capability must name exactly the window "main", with
  // nothing more.
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(cap.webviews.empty());
  EXPECT_TRUE(cap.local);
  EXPECT_TRUE(cap.remote.empty());
  // Compared element by element, so both the set of permissions and their order must match.
  EXPECT_EQ(cap.permissions,
            (std::vector<std::string>{
                "core:event:allow-listen", "core:event:default",
                "notification:allow-is-permission-granted", "notification:allow-request-permission",
                "notification:default", "dialog:allow-save", "dialog:allow-open", "dialog:default",
                "shell:allow-open", "shell:default"}));
}

TEST(AppContext, BuildSettingsIconsAndEmbeddedFiles) {
  const AppContext& c = context();
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_EQ(c.build.dev_url, "http://localhost:1420/");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  // Equal data pointers show that the context refers to the embedded table itself, not to a copy
  // of its entries.
  EXPECT_EQ(c.assets.entries().data(), EMBEDDED_ASSETS.entries().data());
  EXPECT_EQ(c.default_window_icon.width, 256u);
  EXPECT_EQ(c.default_window_icon.height, 256u);
  // 262144 is 256 × 256 pixels times 4 bytes per RGBA pixel.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 262144u);
  // The same pointer shows that the window icon shares DEFAULT_WINDOW_ICON's pixel storage instead
  // of copying it.
  EXPECT_EQ(c.default_window_icon.rgba.data(), DEFAULT_WINDOW_ICON.rgba.data());
}

TEST(AppIcons, TheApplicationIconIsA128PixelRgbaPng) {
  // 33 bytes is the 8-byte PNG signature plus the 25-byte IHDR chunk (4 length, 4 type, 13 data, 4
  // CRC); the reads below go as far as offset 28, so the size must exceed that.
  ASSERT_GT(APP_ICON_PNG.size(), 33u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), APP_ICON_PNG.begin()));
  // PNG stores integers big-endian: the bytes 00 00 00 80 give 128.
  const auto be32 = [](const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  };
  // Offset 16 is past the 8-byte signature, the 4-byte chunk length and the 4-byte "IHDR" type.
  EXPECT_EQ(be32(&APP_ICON_PNG[16]), 128u);  // IHDR width
  EXPECT_EQ(be32(&APP_ICON_PNG[20]), 128u);  // height
  EXPECT_EQ(APP_ICON_PNG[24], 8);            // bits per channel
  EXPECT_EQ(APP_ICON_PNG[25], 6);            // RGBA
  EXPECT_EQ(APP_ICON_PNG[28], 0);            // not interlaced
}

TEST(AppIcons, TheDefaultWindowIconIsOpaqueInsideAndClearInTheCorners) {
  const auto alpha = [](std::size_t x, std::size_t y) {
    // Pixels are stored row by row at 4 bytes each, with alpha last: the centre (128,128) reads
    // index (128 × 256 + 128) × 4 + 3 = 131587.
    return DEFAULT_WINDOW_ICON.rgba[(y * 256 + x) * 4 + 3];
  };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 128), 255);
}

// 26 is the sum 5 + 4 + 16 + 1 of the per-plugin counts checked below. Every grant in the table
// must name window "main" and be limited to local content, as the capability says.
TEST(GrantTable, HoldsThe26OperationsOfTheCapabilitySorted) {
  const GrantTable& grants = context().grants;
  std::vector<std::string> keys;
  std::set<std::string> doubly_granted;
  for (const GrantedOperation& op : grants.operations()) {
    keys.push_back(op.key);
    // An operation holds two grants when two of the capability's permissions both name it, such as
    // an allow- permission together with its plugin's default.
    if (op.grants.size() == 2) doubly_granted.insert(op.key);
    for (const Grant& g : op.grants) {
      EXPECT_EQ(g.window_pattern, "main") << op.key;
      EXPECT_TRUE(g.local_only) << op.key;
    }
  }
  EXPECT_EQ(keys.size(), 26u);
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_EQ(std::ranges::count_if(keys, [](auto& k) { return k.starts_with("plugin:dialog|"); }),
            5);
  EXPECT_EQ(std::ranges::count_if(keys, [](auto& k) { return k.starts_with("plugin:event|"); }), 4);
  EXPECT_EQ(
      std::ranges::count_if(keys, [](auto& k) { return k.starts_with("plugin:notification|"); }),
      16);
  EXPECT_EQ(std::ranges::count_if(keys, [](auto& k) { return k.starts_with("plugin:shell|"); }), 1);
  EXPECT_EQ(doubly_granted, (std::set<std::string>{
                                "plugin:dialog|open", "plugin:dialog|save", "plugin:event|listen",
                                "plugin:notification|is_permission_granted",
                                "plugin:notification|request_permission", "plugin:shell|open"}));
  // find returns nullptr for an unknown key. Here the grants follow the order of the permission
  // list, where dialog:allow-save comes before dialog:default.
  const GrantedOperation* save = grants.find("plugin:dialog|save");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->grants[0].permission, "dialog:allow-save");
  EXPECT_EQ(save->grants[1].permission, "dialog:default");
}

TEST(GrantTable, AllowsOnlyGrantedOperationsForWindowMainShowingLocalContent) {
  const GrantTable& grants = context().grants;
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  // A call is allowed only when the key matches exactly, the window name matches case-sensitively,
  // and the content is local.
  const Case cases[] = {
      // What the page calls.
      {"plugin:event|listen", "main", true, true},
      {"plugin:notification|is_permission_granted", "main", true, true},
      {"plugin:notification|request_permission", "main", true, true},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:dialog|message", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:shell|open", "main", true, true},
      // Not local content, even in the window main.
      {"plugin:dialog|save", "main", false, false},
      {"plugin:event|listen", "main", false, false},
      // Another window.
      {"plugin:dialog|save", "other", true, false},
      {"plugin:dialog|save", "Main", true, false},
      {"plugin:dialog|save", "", true, false},
      // Outside the table: the shell's own services and the logging plug-in.
      {"plugin:window|close", "main", true, false},
      {"plugin:path|resolve_directory", "main", true, false},
      {"plugin:app|version", "main", true, false},
      {"plugin:log|log", "main", true, false},
      // Keys compared whole.
      {"plugin:dialog|Save", "main", true, false},
      {"plugin:dialog|save ", "main", true, false},
      {"plugin:dialog", "main", true, false},
      {"dialog|save", "main", true, false},
      {"init_server", "main", true, false},
      {"", "main", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " in " + c.window + (c.local ? " (local)" : " (remote)"));
    // SCOPED_TRACE above names the failing case, because every case runs through this single
    // expectation.
    EXPECT_EQ(grants.allowed(c.key, c.window, c.local), c.allowed);
  }
}

TEST(GrantTable, ResolvesEachPermissionOncePerWindowAndIgnoresUnknownOnes) {
  // Two windows, content not limited to local, one known permission and one that no plugin
  // defines.
  Capability cap{.identifier = "test",
                 .windows = {"a", "b"},
                 .local = false,
                 .permissions = {"shell:default", "no-such:permission"}};
  const GrantTable grants = resolve_grants(cap);
  // shell:default resolves to the single operation plugin:shell|open; the unknown permission adds
  // nothing and raises no error.
  ASSERT_EQ(grants.operations().size(), 1u);
  // Two grants: the one permission resolved once for window a and once for window b.
  EXPECT_EQ(grants.operations()[0].grants.size(), 2u);
  // Because the capability's local is false, the grant accepts remote content, so a remote call
  // from b passes.
  EXPECT_TRUE(grants.allowed("plugin:shell|open", "b", false));
  // Window c is named by no grant, so the call is refused even for local content.
  EXPECT_FALSE(grants.allowed("plugin:shell|open", "c", true));
  // A default-constructed table holds no operations and allows nothing.
  EXPECT_FALSE(GrantTable().allowed("plugin:shell|open", "main", true));
}

}  // namespace
