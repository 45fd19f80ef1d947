#pragma once
// The application context: the one record the window shell is given at start. It holds the
// application's identity, its one window, what the page in that window may call (the capability
// and the grant table it resolves to), the security switches, the embedded front end and the
// default window icon. Everything in it is fixed when the program is built.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_identity.h"
#include "config/embedded_assets.h"
#include "config/icons.h"

namespace vlm_print_server::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre{};    // empty: no pre-release
  std::string build{};  // empty: no build metadata
  bool operator==(const SemVer&) const = default;
};
// "1.0.2".
std::string to_string(const SemVer& version);

struct AppIdentity {
  std::string product_name{};
  std::string identifier{};
  std::string version{};  // as text: "1.0.2"
  std::string description{};
};

// The one window. Only the title differs from what the shell takes when a setting is absent.
struct MainWindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // a path of the embedded files
  std::string title{};
  double width = 800;
  double height = 600;
  // No position of its own and not centred: the system places the window.
  std::optional<double> x{};
  std::optional<double> y{};
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // No theme of its own: light or dark as the system is.
  std::optional<std::string> theme{};
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
  // Files dropped on the window go to the shell, not to the page.
  bool drag_drop_enabled = true;
};

struct Capability {
  std::string identifier{};
  std::string description{};
  std::vector<std::string> windows{};
  std::vector<std::string> webviews{};
  bool local = true;                  // applies to the embedded files
  std::vector<std::string> remote{};  // no remote addresses
  std::vector<std::string> permissions{};
};

struct SecuritySettings {
  std::optional<std::string> csp{};  // none: no Content-Security-Policy header
  bool freeze_prototype = false;
  bool asset_protocol = false;   // no protocol reading local files
  bool isolation = false;        // no isolating frame between page and core
  bool with_global_api = false;  // the page API is not offered as a global object
  std::vector<Capability> capabilities{};
};

struct BuildSettings {
  std::string frontend_dist = "../dist";
  std::string dev_url = "http://localhost:1420/";  // not used by the built program
};

struct PackageInfo {
  std::string name{};
  SemVer version{};
  std::string authors{};
  std::string description{};
  std::string package_name{};
};

// One grant of a plug-in operation: to windows whose label matches, for local content only when
// `local_only`, without scope. `permission` is the one that granted it.
struct Grant {
  std::string window_pattern{};
  bool local_only = true;
  std::string permission{};
};

struct GrantedOperation {
  std::string key{};  // "plugin:<plug-in>|<operation>"
  std::vector<Grant> grants{};
};

// The plug-in operations the capability allows, sorted by key.
class GrantTable {
 public:
  GrantTable() = default;
  explicit GrantTable(std::vector<GrantedOperation> operations);
  // True when one of the key's grants allows a call from the window labelled `window_label`
  // showing local content (`is_local`: one of the embedded files) or not.
  bool allowed(std::string_view key, std::string_view window_label, bool is_local) const;
  const GrantedOperation* find(std::string_view key) const;
  const std::vector<GrantedOperation>& operations() const { return operations_; }

 private:
  std::vector<GrantedOperation> operations_{};
};

struct AppContext {
  AppIdentity identity{};
  std::vector<MainWindowSettings> windows{};
  SecuritySettings security{};
  BuildSettings build{};
  std::vector<std::string> bundle_icons{};
  EmbeddedAssets assets{};
  IconPixels default_window_icon{};
  PackageInfo package{};
  GrantTable grants{};
};

inline constexpr std::string_view MAIN_CAPABILITY = "main-capability";

// The capability's permissions, in order.
inline constexpr std::array<std::string_view, 10> MAIN_CAPABILITY_PERMISSIONS = {
    "core:event:allow-listen",
    "core:event:default",
    "notification:allow-is-permission-granted",
    "notification:allow-request-permission",
    "notification:default",
    "dialog:allow-save",
    "dialog:allow-open",
    "dialog:default",
    "shell:allow-open",
    "shell:default",
};

// The operations one of the capability's permissions allows (the shell's and the plug-ins' own
// definitions of these ten), as "plugin:<plug-in>|<operation>" keys; empty for any other name.
std::span<const std::string_view> permission_operations(std::string_view permission);

// The grant table a capability resolves to: each operation that one of its permissions allows,
// once per permission, for its windows and local content.
GrantTable resolve_grants(const Capability& capability);

// The whole context, from fixed values and the embedded files. Does not fail.
AppContext build_app_context(EmbeddedAssets assets);

}  // namespace vlm_print_server::config
