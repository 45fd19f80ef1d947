/*
 * Runs the GTK application: one window whose web view loads the embedded files through the
 * application's own scheme and talks to the program through an "invoke" message handler. run
 * initialises GTK, sets up the plug-ins, installs the page log forwarder, builds the window and
 * posts the setup hook before entering the main loop. Page calls are parsed in handle_page_call
 * and routed with the grant table, plug-ins, dispatcher and listener table. Answers, log records
 * and exit requests reach the main loop through post_to_main. Events go back to the page as
 * scripts, one per subscribed handler id. Navigation is held to the application's origin, and
 * listeners are dropped on each new document.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "log/logging.h"
#include "shell/gtk/gtk_app.h"
#include "shell/page_files.h"

namespace vlm_print_server::shell::gtk {
namespace {

constexpr const char* kTarget = "vlm_print_server::shell";
// The process status of fatal, which ends the process at once without running destructors.
constexpr int kFatalStatus = 101;

// The application's own data folder ($XDG_DATA_HOME/<identifier>), where the web view keeps the
// page's storage, and its cache folder.
std::string app_folder(const char* base, std::string_view identifier, std::string_view leaf) {
  // Example: base "/home/u/.local/share", identifier "x" and leaf "webview" give
  // "/home/u/.local/share/x/webview".
  return (std::filesystem::path(base) / std::string(identifier) / std::string(leaf)).string();
}

// Heap box that lets a std::function travel through GLib's untyped data pointer; free_main_task
// deletes it once the idle source is gone.
struct MainTask {
  std::function<void()> task;
};

// Exceptions are logged here because they must not unwind into GLib's C code. G_SOURCE_REMOVE
// makes each posted task run once.
gboolean run_main_task(gpointer data) {
  auto* task = static_cast<MainTask*>(data);
  try {
    task->task();
  } catch (const std::exception& e) {
    VLM_ERROR(kTarget, "✗ Application: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

void free_main_task(gpointer data) { delete static_cast<MainTask*>(data); }

// Sends each page log record as "log://log", handed to the main loop first.
class PageLogForwarder final : public logging::PageLogEmitter {
 public:
  explicit PageLogForwarder(GtkShellApp* app) : app_(app) {}
  // The JSON is built on the calling thread, and only the send is posted. The raw app pointer is
  // copied into the task, so the application must outlive the queued tasks.
  void emit_log(logging::PageLogEvent event) noexcept override {
    try {
      std::string payload = logging::page_log_event_json(event);
      GtkShellApp* app = app_;
      post_to_main([app, payload = std::move(payload)] {
        app->emit_json(logging::PAGE_LOG_EVENT, payload);
      });
    } catch (...) {
      // A record the page does not get is no failure of the caller.
    }
  }

 private:
  GtkShellApp* app_;
};

std::string js_error_text(JSCContext* context) {
  JSCException* exception = jsc_context_get_exception(context);
  // Falls back to a fixed text when the context holds no pending exception.
  return exception != nullptr ? jsc_exception_get_message(exception) : "invalid value";
}

}  // namespace

void post_to_main(std::function<void()> task) {
  // The idle source takes ownership of the box; free_main_task deletes it after the single run.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_main_task, new MainTask{std::move(task)}, free_main_task);
}

bool is_app_uri(std::string_view uri) {
  return uri.starts_with(APP_ORIGIN) && uri.size() > APP_ORIGIN.size() &&
         uri[APP_ORIGIN.size()] == '/';
}

// Showing never reports a failure.
std::expected<void, std::string> MainWindow::show() {
  gtk_widget_show(GTK_WIDGET(window_));
  return {};
}

std::expected<void, std::string> MainWindow::set_focus() {
  gtk_window_present(window_);
  return {};
}

void MainWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

GtkShellApp::GtkShellApp(config::AppContext context, std::vector<std::unique_ptr<Plugin>> plugins,
                         SetupHook setup, Dispatcher dispatcher, bool automation)
    : context_(std::move(context)),
      plugins_(std::move(plugins)),
      setup_(std::move(setup)),
      dispatcher_(std::move(dispatcher)),
      automation_(automation) {}

std::expected<RgbaImage, std::string> GtkShellApp::decode_image(
    std::span<const std::uint8_t> bytes) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // The error pointer is passed to close only when write succeeded, so a GError already set by
  // write is not overwritten.
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
  if (!written || !closed) {
    std::string text = error != nullptr ? error->message : "the image cannot be decoded";
    g_clear_error(&error);
    g_object_unref(loader);
    return std::unexpected(std::move(text));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  // The row copy below assumes one byte per channel, so other sample depths are refused.
  if (decoded == nullptr || gdk_pixbuf_get_bits_per_sample(decoded) != 8) {
    g_object_unref(loader);
    return std::unexpected(std::string("the image cannot be decoded"));
  }
  // Yields a separate RGBA pixbuf with its own reference, so the loader and its pixbuf can be
  // released right after.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  g_object_unref(loader);
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // Example: a 3 by 2 image gives 3 * 2 * 4 = 24 bytes, with rows of 12 bytes.
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Copied row by row because the pixbuf's rowstride can exceed width * 4 with padding, while
    // the result is tightly packed.
    std::memcpy(image.rgba.data() + std::size_t{y} * image.width * 4,
                pixels + static_cast<std::size_t>(y) * stride, std::size_t{image.width} * 4);
  }
  g_object_unref(rgba);
  return image;
}

Window* GtkShellApp::get_window(std::string_view label) {
  // There is only one window, so any other label yields null.
  if (window_ && window_->label() == label) return window_.get();
  return nullptr;
}

std::expected<void, std::string> GtkShellApp::emit_event(std::string_view event,
                                                         const nlohmann::json& payload) {
  // The replace handler keeps invalid UTF-8 in strings from throwing.
  emit_json(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return {};
}

void GtkShellApp::emit_json(std::string_view event, const std::string& payload_json) {
  // After the window is destroyed the view pointer is null, and events are dropped.
  if (web_view_ == nullptr) return;
  const auto handlers = listeners_.handlers(event);
  if (handlers.empty()) return;
  // The event name is JSON-encoded so it is a valid quoted JavaScript string literal.
  const std::string name =
      nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string script;
  for (const std::int64_t handler : handlers) {
    script += fmt::format(
        "window.__vlmDispatchEvent&&window.__vlmDispatchEvent({0},"
        "{{\"event\":{1},\"id\":{0},\"payload\":{2}}});",
        handler, name, payload_json);
  }
  // All handlers' calls go in one script, and its result is not awaited.
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkShellApp::exit(int code) {
  // Stored before quitting so that the window's destroy handler, which only fills an unset code,
  // keeps it.
  exit_code_ = code;
  // Ends the loop once the current handler has returned.
  post_to_main([] { gtk_main_quit(); });
}

void GtkShellApp::fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // Flushed by hand because _Exit skips the stdio cleanup that would flush it.
  std::fflush(stderr);
  std::_Exit(kFatalStatus);
}

// ---- The embedded files ------------------------------------------------------------------

void GtkShellApp::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkShellApp*>(self);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // WebKit hands the path as it stands in the URI, escapes and all.
  const std::string_view request_path = raw_path != nullptr ? raw_path : "";
  // A path is served only when page_file_path accepts it and the URI belongs to the application's
  // origin; anything else finishes with a not-found error.
  const std::optional<std::string> path = page_file_path(request_path);

  std::optional<std::vector<std::uint8_t>> body;
  if (path && is_app_uri(uri)) body = app->context_.assets.get(*path);
  if (!body) {
    // Names the converted path when there is one, otherwise the raw request path.
    const std::string shown = path ? *path : std::string(request_path);
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", shown.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const std::string type(content_type_for(*path));
  // The body moves to the heap so GBytes can borrow its data without copying; the lambda deletes
  // the vector when the last GBytes reference drops.
  auto* bytes = new std::vector<std::uint8_t>(std::move(*body));
  GBytes* data = g_bytes_new_with_free_func(
      bytes->data(), bytes->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // fetch() reads the type from the headers, not from the response's own field.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These references are released once the response is handed over; WebKit keeps what it still
  // needs.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

gboolean GtkShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer) {
  // Responses keep WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Other URLs open nowhere in the window, nor in a new one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri != nullptr && (is_app_uri(uri) || std::string_view(uri) == "about:blank")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Every navigation outside the application's origin or about:blank is ignored, as is every
  // new-window request. TRUE marks the decision as taken.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void GtkShellApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has none of the old one's subscriptions.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkShellApp*>(self)->listeners_.clear();
}

// ---- The page bridge ---------------------------------------------------------------------

void GtkShellApp::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<GtkShellApp*>(self)->handle_page_call(value, reply);
}

void GtkShellApp::handle_page_call(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
  JSCContext* js = jsc_value_get_context(message);
  // The reply and the JavaScript context are referenced because the answer may come later, from
  // any thread, through the posted task that releases them.
  webkit_script_message_reply_ref(raw_reply);
  g_object_ref(js);
  Reply reply([raw_reply, js](CallResult result) {
    post_to_main([raw_reply, js, result = std::move(result)] {
      if (result) {
        const std::string text =
            result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // The result goes through JSON text into a JavaScript value; when the context cannot build
        // one, the call fails with the context's exception message.
        JSCValue* value = jsc_value_new_from_json(js, text.c_str());
        if (value != nullptr) {
          webkit_script_message_reply_return_value(raw_reply, value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(raw_reply, js_error_text(js).c_str());
        }
      } else {
        webkit_script_message_reply_return_error_message(raw_reply, result.error().c_str());
      }
      webkit_script_message_reply_unref(raw_reply);
      g_object_unref(js);
    });
  });

  try {
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();
    {
      char* text = jsc_value_to_json(message, 0);
      const nlohmann::json call =
          text != nullptr ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
      g_free(text);
      if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        reply(std::unexpected(std::string("a call needs {cmd, args}")));
        return;
      }
      cmd = call["cmd"].get<std::string>();
      // A missing or null args leaves an empty object: {"cmd":"x"} gives args {}.
      if (const auto it = call.find("args"); it != call.end() && !it->is_null()) args = *it;
    }
    // Locality is judged from the view's current URI, so a call is local only while the loaded
    // document is an embedded file.
    const char* uri = web_view_ != nullptr ? webkit_web_view_get_uri(web_view_) : nullptr;
    route_page_call({.app = *this,
                     .grants = context_.grants,
                     .plugins = plugins_,
                     .dispatcher = dispatcher_,
                     .listeners = listeners_,
                     .window_label = window_ ? window_->label() : std::string_view(),
                     .is_local = uri != nullptr && is_app_uri(uri)},
                    cmd, args, reply);
  } catch (const std::exception& e) {
    // An exception from parsing or routing fails the page's call with its message instead of
    // leaving it unanswered.
    reply(std::unexpected(std::string(e.what())));
  }
}

// ---- Automation (the test-support program only) ------------------------------------------

void GtkShellApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        gpointer self) {
  auto* app = static_cast<GtkShellApp*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, app->context_.identity.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session gets the existing view, so the driver controls the main window rather than a new
  // one.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), self);
}

WebKitWebView* GtkShellApp::on_automation_create_web_view(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkShellApp*>(self)->web_view_;
}

// ---- Window and run ----------------------------------------------------------------------

std::expected<void, std::string> GtkShellApp::create_window() {
  // Only the first configured window is built; with none, startup fails.
  if (context_.windows.empty()) return std::unexpected(std::string("no window configured"));
  const config::MainWindowSettings& settings = context_.windows.front();

  // Page storage and cache live in per-identifier folders under the user's data and cache
  // directories.
  const std::string data_dir =
      app_folder(g_get_user_data_dir(), context_.identity.identifier, "webview");
  const std::string cache_dir =
      app_folder(g_get_user_cache_dir(), context_.identity.identifier, "webview");
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  const std::string scheme(APP_SCHEME);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Marking the scheme secure and CORS-enabled lets the page be treated like a secure origin and
  // be fetched across origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler is connected to the "invoke" detail before the name is registered, so the page's
  // replies reach handle_page_call.
  g_signal_connect(content, "script-message-with-reply-received::invoke",
                   G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "invoke",
                                                                         nullptr);

  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(web_settings, TRUE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);

  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                           "user-content-manager", content, "settings",
                                           web_settings, "is-controlled-by-automation",
                                           automation_ ? TRUE : FALSE, nullptr));
  // The view holds its own references to the content manager and settings, so these are released
  // here.
  g_object_unref(content);
  g_object_unref(web_settings);
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "load-changed", G_CALLBACK(on_load_changed), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<gint>(settings.width),
                              static_cast<gint>(settings.height));
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(GTK_WINDOW(window), settings.decorations ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), settings.skip_taskbar ? TRUE : FALSE);
  const config::IconPixels& icon = context_.default_window_icon;
  if (!icon.rgba.empty()) {
    // The bytes are borrowed, not copied, from the context's icon, which lives as long as the
    // application. The stride assumes tightly packed RGBA.
    GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }

  layout_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(layout_), GTK_WIDGET(web_view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), layout_);
  // Closing the only window ends the application normally.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* app = static_cast<GtkShellApp*>(self);
                     // Clearing the view stops emit_json from scripting a destroyed view; exit
                     // code 0 applies only when exit set none.
                     app->web_view_ = nullptr;
                     if (!app->exit_code_) app->exit_code_ = 0;
                     gtk_main_quit();
                   }),
                   this);
  // The driver closes the browsing context it was given: the window goes with it.
  g_signal_connect(web_view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer window) {
                     // Destroying the window triggers the destroy handler above, which ends the
                     // loop.
                     gtk_widget_destroy(GTK_WIDGET(window));
                   }),
                   window);
  window_ = std::make_unique<MainWindow>(settings.label, GTK_WINDOW(window));

  const std::string start = std::string(APP_ORIGIN) + "/" + settings.url;
  webkit_web_view_load_uri(web_view_, start.c_str());
  if (settings.visible) {
    gtk_widget_show_all(window);
    if (settings.focus) gtk_window_present(GTK_WINDOW(window));
  }
  return {};
}

std::expected<int, std::string> GtkShellApp::run() {
  GError* error = nullptr;
  // GTK is initialised without the program's arguments; a failure, such as no display, is returned
  // as text.
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot open the display";
    g_clear_error(&error);
    return std::unexpected("failed to start the window shell: " + text);
  }
  g_set_prgname(context_.identity.identifier.c_str());
  g_set_application_name(context_.identity.product_name.c_str());
  for (const auto& plugin : plugins_) {
    // Plug-ins are set up in order, and the first failure ends startup before any window exists.
    if (auto ready = plugin->setup(*this); !ready) return std::unexpected(ready.error());
  }
  // Installed before the window, and removed after the loop, so no log record is posted to a
  // finished application.
  logging::set_page_log_emitter(std::make_shared<PageLogForwarder>(this));

  if (auto made = create_window(); !made) return std::unexpected(made.error());
  // Posted, so the setup hook runs inside the loop after the window exists; its failure ends the
  // process through fatal.
  post_to_main([this] {
    if (!setup_) return;
    if (auto done = setup_(*this); !done)
      fatal("failed to set up the application: " + done.error());
  });
  gtk_main();
  logging::set_page_log_emitter(nullptr);
  return exit_code_.value_or(0);
}

GtkShellApp::~GtkShellApp() {
  // Only the web context is released here; the widgets go with the window's destruction.
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

}  // namespace vlm_print_server::shell::gtk

namespace vlm_print_server::shell {

std::expected<int, std::string> Builder::run(config::AppContext context) {
  // The builder's plug-ins and hooks are moved out, so a second run would get none of them.
  gtk::GtkShellApp app(std::move(context), std::move(plugins_), std::move(setup_),
                       std::move(dispatcher_), automation_);
  return app.run();
}

}  // namespace vlm_print_server::shell
