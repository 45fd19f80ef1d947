// The GTK shell's own plug-ins: notifications (libnotify) and dialogs (GTK). Logging and opening
// paths are the toolkit-free ones of shell/plugins.cpp.

#include <libnotify/notify.h>

#include <filesystem>
#include <utility>

#include "log/logging.h"
#include "shell/gtk/gtk_app.h"
#include "shell/page_call.h"
#include "shell/serial_worker.h"

namespace vlm_print_server::shell::gtk {
namespace {

constexpr const char* kTarget = "vlm_print_server::shell";

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  // notify_init runs only once per process, so a later setup keeps the first name.
  std::expected<void, std::string> setup(App& app) override {
    // Only names the application; the bus is first used when a notification is shown.
    if (!notify_is_initted()) notify_init(app.context().identity.product_name.c_str());
    return {};
  }
  // Permission queries answer granted without asking the notification service. "notify" and "show"
  // answer null once the notification is queued, before it is shown, so a failure shows only in
  // the log. Any other operation returns false, which route_page_call turns into an
  // unknown-command error.
  bool invoke(App&, std::string_view operation, const nlohmann::json& args, Reply reply) override {
    if (operation == "is_permission_granted") {
      reply(nlohmann::ordered_json(true));
    } else if (operation == "request_permission" || operation == "permission_state" ||
               operation == "check_permissions") {
      reply(nlohmann::ordered_json("granted"));
    } else if (operation == "notify" || operation == "show") {
      // The options may be nested under "options" or given directly. A missing or non-text title
      // or body becomes "".
      const nlohmann::json& options = dialog_options(args);
      show(text_member(options, "title"), text_member(options, "body"));
      reply(nlohmann::ordered_json(nullptr));
    } else {
      return false;
    }
    return true;
  }

 private:
  // True when the notification service reads markup in what it shows ("body-markup"): a printer
  // named "A & B <1>" must then go escaped, or it is shown wrong or not at all.
  static bool service_reads_markup() {
    // The capabilities are asked for on every notification, on the worker thread. An empty or null
    // list leaves markup false.
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    }
    // The caller owns the list and each of its strings.
    g_list_free_full(caps, g_free);
    return markup;
  }

  static std::string markup_escaped(const std::string& text) {
    // For example "A & B <1>" becomes "A &amp; B &lt;1&gt;".
    gchar* escaped = g_markup_escape_text(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
  }

  // The desktop bus may stall: the main loop never waits on it. libnotify keeps unguarded state of
  // its own, so every notification is shown from the one worker thread, one after another; those
  // still waiting when the program ends are dropped (the worker's end). A missing notification
  // daemon is only logged.
  void show(std::string title, std::string body) {
    // The strings are moved into the task, and it is mutable so it can escape them in place. post
    // returns false when no thread could be started.
    const bool queued = worker_.post([title = std::move(title), body = std::move(body)]() mutable {
      // Servers that read markup read it in the title too, though the protocol says plain text.
      if (service_reads_markup()) {
        title = markup_escaped(title);
        body = markup_escaped(body);
      }
      // An empty body is passed as null, so only the title is shown. No icon is given.
      NotifyNotification* note =
          notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(note, &error)) {
        VLM_WARN(kTarget, "⚠ Application: Failed to show notification: {}",
                 error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
      }
      // Only the local reference is dropped here, so the shown notification is not closed.
      g_object_unref(note);
    });
    if (!queued) {
      VLM_WARN(kTarget, "⚠ Application: Failed to show notification: {}",
               "no thread could be started for it");
    }
  }

  // One worker per plug-in, so its notifications are shown in the order they were posted.
  SerialWorker worker_;
};

// Owned by the response closure and deleted by its destroy notify. `kind` decides whether the
// answer is null or a bool.
struct DialogCall {
  Reply reply;
  std::string kind;  // "message", "ask", "confirm"
};

// Any other or missing kind, such as "question", gives the information type.
GtkMessageType message_type(std::string_view kind) {
  if (kind == "warning") return GTK_MESSAGE_WARNING;
  if (kind == "error") return GTK_MESSAGE_ERROR;
  return GTK_MESSAGE_INFO;
}

// Each entry of "filters" becomes one GtkFileFilter. Its extensions become patterns, so "pdf"
// turns into "*.pdf", and non-text extensions are skipped. A missing name gives "".
void add_filters(GtkFileChooser* chooser, const nlohmann::json& options) {
  const auto it = options.is_object() ? options.find("filters") : options.end();
  if (it == options.end() || !it->is_array()) return;
  for (const nlohmann::json& filter : *it) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(gtk_filter, text_member(filter, "name").c_str());
    if (const auto ext = filter.find("extensions"); ext != filter.end() && ext->is_array()) {
      for (const nlohmann::json& e : *ext) {
        if (e.is_string())
          gtk_file_filter_add_pattern(gtk_filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, gtk_filter);
  }
}

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  // `app` must be the GtkShellApp, because it is cast without a check.
  bool invoke(App& app, std::string_view operation, const nlohmann::json& args,
              Reply reply) override {
    auto& gtk_app = static_cast<GtkShellApp&>(app);
    if (operation == "message" || operation == "ask" || operation == "confirm") {
      message_box(gtk_app, std::string(operation), args, std::move(reply));
    } else if (operation == "save" || operation == "open") {
      file_chooser(gtk_app, operation == "save", dialog_options(args), std::move(reply));
    } else {
      return false;
    }
    return true;
  }

 private:
  // Not modal: the page and the window go on while the box is open; the call is answered when
  // it closes (true for OK or Yes).
  static void message_box(GtkShellApp& app, std::string kind, const nlohmann::json& args,
                          Reply reply) {
    const std::string text = text_member(args, "message");
    GtkWidget* box = gtk_message_dialog_new(app.main_gtk_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                            message_type(text_member(args, "kind")),
                                            GTK_BUTTONS_NONE, "%s", text.c_str());
    // The title falls back to the product name.
    gtk_window_set_title(GTK_WINDOW(box),
                         text_member(args, "title", app.context().identity.product_name).c_str());
    if (kind == "ask") {
      gtk_dialog_add_buttons(GTK_DIALOG(box), text_member(args, "noLabel", "No").c_str(),
                             GTK_RESPONSE_NO, text_member(args, "yesLabel", "Yes").c_str(),
                             GTK_RESPONSE_YES, nullptr);
    } else if (kind == "confirm") {
      gtk_dialog_add_buttons(GTK_DIALOG(box), text_member(args, "cancelLabel", "Cancel").c_str(),
                             GTK_RESPONSE_CANCEL, text_member(args, "okLabel", "OK").c_str(),
                             GTK_RESPONSE_OK, nullptr);
    } else {
      gtk_dialog_add_button(GTK_DIALOG(box), text_member(args, "okLabel", "OK").c_str(),
                            GTK_RESPONSE_OK);
    }
    // Any response answers the call and destroys the box. Escape or the close button gives neither
    // OK nor Yes, so ask and confirm answer false.
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
          auto* call = static_cast<DialogCall*>(data);
          const bool yes = response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES;
          call->reply(call->kind == "message" ? nlohmann::ordered_json(nullptr)
                                              : nlohmann::ordered_json(yes));
          gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        new DialogCall{std::move(reply), std::move(kind)},
        [](gpointer data, GClosure*) { delete static_cast<DialogCall*>(data); }, GConnectFlags{});
    gtk_widget_show(box);
  }

  static void file_chooser(GtkShellApp& app, bool save, const nlohmann::json& options,
                           Reply reply) {
    // value() throws on a non-object, hence the is_object checks first.
    const bool directory = options.is_object() && options.value("directory", false);
    const bool multiple = options.is_object() && options.value("multiple", false);
    // Saving wins over "directory": {directory: true} in a save call still gives a save dialog.
    GtkFileChooserAction action = save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    const std::string title = text_member(options, "title",
                                          save        ? "Save File"
                                          : directory ? "Open Folder"
                                                      : "Open File");
    // Null button labels keep GTK's defaults. The reference returned here is the one released
    // after the response.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), app.main_gtk_window(), action, nullptr, nullptr);
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
    // Multiple selection applies only to opening, so a save always answers with one path.
    gtk_file_chooser_set_select_multiple(as_chooser, multiple && !save ? TRUE : FALSE);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
    add_filters(as_chooser, options);
    // With "/home/u/report.pdf" the folder becomes /home/u, and a save also presets "report.pdf".
    // A bare "report.pdf" has no parent, so only a save uses it.
    if (const std::string path = text_member(options, "defaultPath"); !path.empty()) {
      const std::filesystem::path p(path);
      if (p.has_parent_path())
        gtk_file_chooser_set_current_folder(as_chooser, p.parent_path().c_str());
      if (save) {
        gtk_file_chooser_set_current_name(as_chooser, p.filename().c_str());
      }
    }
    // `multiple` holds multiple && !save, so the shape of the answer follows what the chooser
    // allowed.
    struct ChooserCall {
      Reply reply;
      bool multiple;
    };
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
          auto* call = static_cast<ChooserCall*>(data);
          // Cancel or close answers null.
          nlohmann::ordered_json answer = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            // With multiple selection the answer is an array of paths. Otherwise it is the first
            // path, or null if there is none.
            if (call->multiple) {
              answer = nlohmann::ordered_json::array();
              for (GSList* f = files; f != nullptr; f = f->next)
                answer.push_back(static_cast<const char*>(f->data));
            } else if (files != nullptr) {
              answer = static_cast<const char*>(files->data);
            }
            g_slist_free_full(files, g_free);
          }
          call->reply(std::move(answer));
          // The chooser's last reference goes once its signal has returned.
          post_to_main([dialog] { g_object_unref(dialog); });
        }),
        new ChooserCall{std::move(reply), multiple && !save},
        [](gpointer data, GClosure*) { delete static_cast<ChooserCall*>(data); }, GConnectFlags{});
    // Returns at once. The call is answered later from the response handler.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }
};

}  // namespace

}  // namespace vlm_print_server::shell::gtk

namespace vlm_print_server::shell {

// Shell-level factories that hand out the GTK versions of these two plug-ins.
std::unique_ptr<Plugin> notification_plugin() {
  return std::make_unique<gtk::NotificationPlugin>();
}
std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<gtk::DialogPlugin>(); }

}  // namespace vlm_print_server::shell
