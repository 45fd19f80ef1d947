// The Windows shell's own plug-ins: notifications (the tray icon's balloon) and dialogs (message
// boxes and the save and open dialogs, owned by the window). Logging and opening paths are the
// toolkit-free ones of shell/plugins.cpp.

// After windows.h (through shell_app.h).
#include "shell/win32/shell_app.h"

#include <commdlg.h>

#include <filesystem>
#include <utility>

#include "log/logging.h"
#include "shell/page_call.h"

namespace vlm_print_server::shell::win32 {
namespace {

using platform::from_wide;
using platform::to_wide;

constexpr const char* kTarget = "vlm_print_server::shell";

// Desktop notifications as the tray icon's balloon: nothing to ask the user, so permission is
// granted.
class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  bool invoke(App& app, std::string_view operation, const nlohmann::json& args,
              Reply reply) override {
    if (operation == "is_permission_granted") {
      reply(nlohmann::ordered_json(true));
    } else if (operation == "request_permission" || operation == "permission_state" ||
               operation == "check_permissions") {
      reply(nlohmann::ordered_json("granted"));
    } else if (operation == "notify" || operation == "show") {
      const nlohmann::json& options = dialog_options(args);
      if (!static_cast<ShellApp&>(app).show_balloon(text_member(options, "title"),
                                                    text_member(options, "body"))) {
        VLM_WARN(kTarget, "⚠ Application: Failed to show notification: {}",
                 "the tray icon is not shown");
      }
      reply(nlohmann::ordered_json(nullptr));
    } else {
      return false;
    }
    return true;
  }
};

// The dialog's filters as the common dialogs take them: pairs of zero-terminated texts, then a
// final zero.
std::wstring filter_text(const nlohmann::json& options) {
  std::wstring text;
  const auto it = options.is_object() ? options.find("filters") : options.end();
  if (it == options.end() || !it->is_array()) return text;
  for (const nlohmann::json& filter : *it) {
    std::string patterns;
    if (const auto ext = filter.find("extensions"); ext != filter.end() && ext->is_array()) {
      for (const nlohmann::json& e : *ext) {
        if (!e.is_string()) continue;
        if (!patterns.empty()) patterns += ';';
        patterns += "*." + e.get<std::string>();
      }
    }
    if (patterns.empty()) continue;
    text += to_wide(text_member(filter, "name", patterns));
    text += L'\0';
    text += to_wide(patterns);
    text += L'\0';
  }
  if (!text.empty()) text += L'\0';
  return text;
}

// The extension a name typed into the save dialog without one gets: the first filter's first (the
// dialog then takes the chosen filter's), or none.
std::wstring default_extension(const nlohmann::json& options) {
  const auto it = options.is_object() ? options.find("filters") : options.end();
  if (it == options.end() || !it->is_array() || it->empty()) return {};
  const nlohmann::json& first = it->front();
  const auto ext = first.is_object() ? first.find("extensions") : first.end();
  if (ext == first.end() || !ext->is_array() || ext->empty() || !ext->front().is_string())
    return {};
  const std::string extension = ext->front().get<std::string>();
  if (extension.empty() || extension.find_first_of("*?") != std::string::npos) return {};
  return to_wide(extension);
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool invoke(App& app, std::string_view operation, const nlohmann::json& args,
              Reply reply) override {
    auto& shell = static_cast<ShellApp&>(app);
    // A dialog runs a loop of its own: it is opened once the call has returned (after the dialog
    // that is open, if one is), and the call is answered when the dialog closes.
    if (operation == "message" || operation == "ask" || operation == "confirm") {
      shell.post([&shell, kind = std::string(operation), args, reply = std::move(reply)] {
        shell.run_dialog([&shell, kind, args, reply] { reply(message_box(shell, kind, args)); });
      });
    } else if (operation == "save" || operation == "open") {
      shell.post([&shell, save = operation == "save", options = dialog_options(args),
                  reply = std::move(reply)] {
        shell.run_dialog(
            [&shell, save, options, reply] { reply(file_dialog(shell, save, options)); });
      });
    } else {
      return false;
    }
    return true;
  }

 private:
  static nlohmann::ordered_json message_box(ShellApp& app, const std::string& kind,
                                            const nlohmann::json& args) {
    const std::string kind_of_box = text_member(args, "kind");
    UINT type = kind_of_box == "warning" ? MB_ICONWARNING
                : kind_of_box == "error" ? MB_ICONERROR
                                         : MB_ICONINFORMATION;
    type |= kind == "ask" ? MB_YESNO : kind == "confirm" ? MB_OKCANCEL : MB_OK;
    const std::wstring text = to_wide(text_member(args, "message"));
    const std::wstring title =
        to_wide(text_member(args, "title", app.context().identity.product_name));
    const HWND owner = app.dialog_owner();
    // Without an owner on the screen (the window hidden or minimised) it comes to the front.
    if (!owner) type |= MB_SETFOREGROUND;
    const int pressed = MessageBoxW(owner, text.c_str(), title.c_str(), type);
    if (kind == "message") return nullptr;
    return pressed == IDOK || pressed == IDYES;
  }

  static nlohmann::ordered_json file_dialog(ShellApp& app, bool save,
                                            const nlohmann::json& options) {
    const std::wstring filters = filter_text(options);
    const std::wstring extension = default_extension(options);
    const std::wstring title = to_wide(text_member(options, "title"));
    std::wstring folder;
    std::wstring file(32768, L'\0');
    if (const std::string path = text_member(options, "defaultPath"); !path.empty()) {
      const std::filesystem::path p(to_wide(path));
      if (p.has_parent_path()) folder = p.parent_path().wstring();
      const std::wstring name = p.filename().wstring();
      name.copy(file.data(), std::min(name.size(), file.size() - 1));
    }
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = app.dialog_owner();
    dialog.lpstrFilter = filters.empty() ? nullptr : filters.c_str();
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    dialog.lpstrTitle = title.empty() ? nullptr : title.c_str();
    dialog.lpstrDefExt = save && !extension.empty() ? extension.c_str() : nullptr;
    dialog.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR |
                   (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST);
    const BOOL chosen = save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog);
    if (!chosen) return nullptr;  // cancelled
    return from_wide(file.c_str());
  }
};

}  // namespace

}  // namespace vlm_print_server::shell::win32

namespace vlm_print_server::shell {

std::unique_ptr<Plugin> notification_plugin() {
  return std::make_unique<win32::NotificationPlugin>();
}
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<win32::DialogPlugin>(); }

}  // namespace vlm_print_server::shell
