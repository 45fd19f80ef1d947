/*
 * Builds the fixed application context and turns the main capability's permission names into a
 * table of allowed plug-in operations. Compile-time checks hold the permission list to the shell's
 * identifier rule and the version text to plain major.minor.patch. resolve_grants looks up each
 * permission's operations in kPermissions, crosses them with the capability's windows and groups
 * the grants by operation key. GrantTable sorts them so that find can binary-search, and allowed
 * matches the window label exactly. build_app_context fills every other field from constants.
 */
#include "config/app_context.h"

#include <algorithm>
#include <map>
#include <utility>

namespace vlm_print_server::config {
namespace {

// The shell's rule for permission identifiers: one to three parts separated by ":", each of
// lower-case ASCII letters, digits and "-", neither beginning nor ending with "-".
constexpr bool valid_permission_identifier(std::string_view id) {
  int parts = 0;
  while (true) {
    // Each pass takes the text up to the next colon, or the rest when none is left:
    // "core:event:default" gives "core", "event" and "default", so parts ends at 3.
    const std::size_t end = std::min(id.find(':'), id.size());
    const std::string_view part = id.substr(0, end);
    // An empty part rejects doubled, leading or trailing colons, and the empty string as well.
    if (part.empty() || part.front() == '-' || part.back() == '-') return false;
    for (const char c : part) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    ++parts;
    if (end == id.size()) break;
    // Drops the part and its colon; a trailing colon leaves an empty view, which the next pass
    // rejects.
    id.remove_prefix(end + 1);
  }
  return parts <= 3;
}

// These run at compile time, so a permission added to the list that breaks the rule stops the
// build.
static_assert(std::ranges::all_of(MAIN_CAPABILITY_PERMISSIONS, valid_permission_identifier));
static_assert(!valid_permission_identifier("core::default") &&
              !valid_permission_identifier("Dialog:default") &&
              !valid_permission_identifier("dialog:-save") && !valid_permission_identifier(""));

// A semantic version without pre-release or build metadata, "major.minor.patch".
struct VersionNumbers {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool valid = false;
};

// The first two fields must end at a dot and the last takes the rest: "1.0" fails when the second
// field finds no dot, "1.02.0" fails on the leading zero, and "1.0.2-rc" fails on the "-" in the
// patch field.
constexpr VersionNumbers parse_version(std::string_view text) {
  VersionNumbers out;
  std::uint64_t* fields[] = {&out.major, &out.minor, &out.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos || end == 0) return out;
    // No leading zeros, as semantic versions say.
    if (end > 1 && text[0] == '0') return out;
    for (const char c : text.substr(0, end)) {
      if (c < '0' || c > '9') return out;
      *fields[i] = *fields[i] * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // After the patch field, end equals the size and there is no dot to skip; min keeps the cut
    // within the view.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  // Set only once all three fields have parsed, so any early return leaves the result invalid.
  out.valid = true;
  return out;
}

// Evaluated at compile time; the assertion below ties the version text to 1.0.2, and
// build_app_context takes the package version's numbers from here.
constexpr VersionNumbers kVersion = parse_version(APP_VERSION);
static_assert(kVersion.valid && kVersion.major == 1 && kVersion.minor == 0 && kVersion.patch == 2);
static_assert(!parse_version("1.0").valid && !parse_version("1.02.0").valid &&
              !parse_version("1.0.2-rc").valid);

constexpr std::string_view kEventListen[] = {"plugin:event|listen"};
constexpr std::string_view kEventDefault[] = {"plugin:event|emit", "plugin:event|emit_to",
                                              "plugin:event|listen", "plugin:event|unlisten"};
constexpr std::string_view kNotificationIsPermissionGranted[] = {
    "plugin:notification|is_permission_granted"};
constexpr std::string_view kNotificationRequestPermission[] = {
    "plugin:notification|request_permission"};
constexpr std::string_view kNotificationDefault[] = {
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
};
constexpr std::string_view kDialogSave[] = {"plugin:dialog|save"};
constexpr std::string_view kDialogOpen[] = {"plugin:dialog|open"};
constexpr std::string_view kDialogDefault[] = {"plugin:dialog|ask", "plugin:dialog|confirm",
                                               "plugin:dialog|message", "plugin:dialog|open",
                                               "plugin:dialog|save"};
constexpr std::string_view kShellOpen[] = {"plugin:shell|open"};

struct PermissionOperations {
  std::string_view permission;
  std::span<const std::string_view> operations;
};

// Linear-searched by permission_operations. The default sets overlap the single allow entries, and
// both shell permissions share kShellOpen, so one operation key can come from several permissions.
constexpr PermissionOperations kPermissions[] = {
    {"core:event:allow-listen", kEventListen},
    {"core:event:default", kEventDefault},
    {"notification:allow-is-permission-granted", kNotificationIsPermissionGranted},
    {"notification:allow-request-permission", kNotificationRequestPermission},
    {"notification:default", kNotificationDefault},
    {"dialog:allow-save", kDialogSave},
    {"dialog:allow-open", kDialogOpen},
    {"dialog:default", kDialogDefault},
    {"shell:allow-open", kShellOpen},
    {"shell:default", kShellOpen},
};

// The person the package information names as its author.
constexpr std::string_view kAuthors = "Vellomar Developer";
constexpr std::string_view kPackageName = "vlm-print-server";

}  // namespace

// Pre-release follows a hyphen and build metadata a plus, each only when it is non-empty: pre
// "rc.1" with build "7" gives "1.0.2-rc.1+7".
std::string to_string(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre.empty()) text += "-" + version.pre;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

GrantTable::GrantTable(std::vector<GrantedOperation> operations)
    : operations_(std::move(operations)) {
  // Sorted by key so that find can use lower_bound.
  std::ranges::sort(operations_, {}, &GrantedOperation::key);
}

const GrantedOperation* GrantTable::find(std::string_view key) const {
  const auto it = std::ranges::lower_bound(operations_, key, {}, &GrantedOperation::key);
  // lower_bound lands on the first key not less than the query; only an exact match is returned,
  // otherwise null.
  return it != operations_.end() && it->key == key ? &*it : nullptr;
}

bool GrantTable::allowed(std::string_view key, std::string_view window_label, bool is_local) const {
  const GrantedOperation* operation = find(key);
  if (operation == nullptr) return false;
  // A call passes when any grant names this window exactly and either the content is local or the
  // grant is not limited to local content. An unknown key, or one with no matching grant, is
  // refused.
  return std::ranges::any_of(operation->grants, [&](const Grant& grant) {
    // Window patterns here have no wildcards: the label must be the pattern.
    return grant.window_pattern == window_label && (is_local || !grant.local_only);
  });
}

std::span<const std::string_view> permission_operations(std::string_view permission) {
  // An unknown name falls through to the empty span, so resolve_grants adds nothing for it.
  for (const auto& entry : kPermissions) {
    if (entry.permission == permission) return entry.operations;
  }
  return {};
}

GrantTable resolve_grants(const Capability& capability) {
  // Keyed by operation so that grants from different permissions gather in one entry. With the
  // main capability, "plugin:shell|open" comes from both shell permissions and gets two grants for
  // window "main", one naming each permission.
  std::map<std::string, std::vector<Grant>, std::less<>> by_key;
  for (const std::string& permission : capability.permissions) {
    for (const std::string_view key : permission_operations(permission)) {
      for (const std::string& window : capability.windows) {
        by_key[std::string(key)].push_back(Grant{
            .window_pattern = window, .local_only = capability.local, .permission = permission});
      }
    }
  }
  std::vector<GrantedOperation> operations;
  operations.reserve(by_key.size());
  // The map yields its keys in ascending order and without duplicates, so each operation appears
  // once. The grant vectors are moved out rather than copied.
  for (auto& [key, grants] : by_key) operations.push_back({key, std::move(grants)});
  return GrantTable(std::move(operations));
}

AppContext build_app_context(EmbeddedAssets assets) {
  AppContext context;
  context.identity = AppIdentity{.product_name = std::string(PRODUCT_NAME),
                                 .identifier = std::string(APP_IDENTIFIER),
                                 .version = std::string(APP_VERSION),
                                 .description = std::string(APP_DESCRIPTION)};

  MainWindowSettings window;
  window.title = std::string(PRODUCT_NAME);
  context.windows.push_back(std::move(window));

  // Names only the window labelled "main", the default label of MainWindowSettings, so allowed
  // answers yes only for calls from that label.
  Capability capability{.identifier = std::string(MAIN_CAPABILITY), .windows = {"main"}};
  capability.permissions.assign(MAIN_CAPABILITY_PERMISSIONS.begin(),
                                MAIN_CAPABILITY_PERMISSIONS.end());
  // Grants are resolved before the capability is moved into the security settings, because the
  // move leaves its vectors in an unspecified state.
  context.grants = resolve_grants(capability);
  context.security.capabilities.push_back(std::move(capability));

  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.icns", "icons/icon.ico"};
  context.assets = assets;
  context.default_window_icon = DEFAULT_WINDOW_ICON;
  // The package version's numbers come from kVersion, which has already been checked at compile
  // time; pre-release and build stay empty.
  context.package = PackageInfo{
      .name = std::string(PRODUCT_NAME),
      .version = SemVer{.major = kVersion.major, .minor = kVersion.minor, .patch = kVersion.patch},
      .authors = std::string(kAuthors),
      .description = std::string(APP_DESCRIPTION),
      .package_name = std::string(kPackageName)};
  return context;
}

}  // namespace vlm_print_server::config
