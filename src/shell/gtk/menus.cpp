// The tray icon, the window's menu bar and the About box.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "log/logging.h"
#include "shell/gtk/gtk_app.h"

namespace vlm_print_server::shell::gtk {
namespace {

// "&About" marks the access key the Windows way; GTK marks it with "_" (and a plain "_" doubles).
std::string mnemonic_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += "__";
    } else if (text[i] == '&' && i + 1 < text.size() && text[i + 1] != '&') {
      out += '_';
    } else if (text[i] == '&') {
      out += '&';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct ItemAction {
  GtkShellApp* app;
  MenuItem item;
  std::shared_ptr<MenuHandler> handler;
};

void run_item(GtkMenuItem*, gpointer data) {
  auto* action = static_cast<ItemAction*>(data);
  GtkShellApp& app = *action->app;
  switch (action->item.kind) {
    case MenuItemKind::Plain:
      if (action->handler && *action->handler) (*action->handler)(app, MenuEvent{action->item.id});
      break;
    case MenuItemKind::About:
      if (action->item.about) app.show_about(*action->item.about);
      break;
    case MenuItemKind::Hide:
      app.hide_main_window();
      break;
    case MenuItemKind::Quit:
      app.exit(0);
      break;
    case MenuItemKind::HideOthers:
    case MenuItemKind::ShowAll:
    case MenuItemKind::Separator:
    case MenuItemKind::Submenu:
      break;
  }
}

// The indicator falls back to an XEmbed icon where no StatusNotifierItem host is there, and
// drops it when one appears. Its own icon would only open the menu on a left click; the fallback
// is ours instead, which also reports the click to the program, and the Tray learns which of the
// two is in use.
struct TrayIndicator {
  AppIndicator parent;
};
struct TrayIndicatorClass {
  AppIndicatorClass parent_class;
};

constexpr const char* kTarget = "vlm_print_server::shell";
constexpr const char* kTrayKey = "vlm-tray-icon";
constexpr const char* kInUseKey = "vlm-tray-in-use";

GtkStatusIcon* use_fallback_icon(AppIndicator* indicator) {
  auto* icon = static_cast<GtkStatusIcon*>(g_object_get_data(G_OBJECT(indicator), kTrayKey));
  auto* in_use = static_cast<bool*>(g_object_get_data(G_OBJECT(indicator), kInUseKey));
  if (icon == nullptr) return nullptr;
  if (in_use != nullptr) *in_use = true;
  gtk_status_icon_set_visible(icon, TRUE);
  return GTK_STATUS_ICON(g_object_ref(icon));
}

void drop_fallback_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  auto* in_use = static_cast<bool*>(g_object_get_data(G_OBJECT(indicator), kInUseKey));
  if (in_use != nullptr) *in_use = false;
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}

GType tray_indicator_type() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "VlmTrayIndicator", sizeof(TrayIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicator_class = static_cast<AppIndicatorClass*>(klass);
        indicator_class->fallback = use_fallback_icon;
        indicator_class->unfallback = drop_fallback_icon;
      },
      sizeof(TrayIndicator), nullptr, GTypeFlags{});
  return type;
}

// The StatusNotifierItem protocol names its icon; the host finds it in the theme path the item
// gives. The decoded tray image is written there as a PNG (replaced whole, for another instance
// may read it).
std::optional<std::string> write_tray_image(const RgbaImage& image, const std::string& folder,
                                            const std::string& name) {
  GBytes* pixels = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width * 4));
  g_bytes_unref(pixels);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool written = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr) != FALSE;
  g_object_unref(pixbuf);
  if (written) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = (std::filesystem::path(folder) / (name + ".png")).string();
    written = g_file_set_contents(path.c_str(), png, static_cast<gssize>(size), &error) != FALSE;
  }
  g_free(png);
  if (written) return std::nullopt;
  std::string text = error != nullptr ? error->message : "the image cannot be written";
  g_clear_error(&error);
  return text;
}

TrayIconEvent::Button tray_button(guint button) {
  if (button == 1) return TrayIconEvent::Button::Left;
  if (button == 3) return TrayIconEvent::Button::Right;
  return TrayIconEvent::Button::Middle;
}

}  // namespace

GtkWidget* GtkShellApp::build_menu_widget(const std::vector<MenuItem>& items, bool menu_bar,
                                          std::shared_ptr<MenuHandler> handler) {
  GtkWidget* menu = menu_bar ? gtk_menu_bar_new() : gtk_menu_new();
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.kind == MenuItemKind::Separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      widget = item.kind == MenuItemKind::Plain
                   ? gtk_menu_item_new_with_label(item.text.c_str())
                   : gtk_menu_item_new_with_mnemonic(mnemonic_text(item.text).c_str());
      gtk_widget_set_sensitive(widget, item.enabled ? TRUE : FALSE);
      if (item.kind == MenuItemKind::Submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget),
                                  build_menu_widget(item.items, false, handler));
      } else {
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(run_item), new ItemAction{this, item, handler},
            [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); },
            GConnectFlags{});
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

std::expected<void, std::string> GtkShellApp::set_app_menu(Menu menu) {
  if (layout_ == nullptr) return std::unexpected(std::string("the window does not exist"));
  if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
  menu_bar_ = build_menu_widget(menu.items, true, app_menu_handler_);
  gtk_box_pack_start(GTK_BOX(layout_), menu_bar_, FALSE, FALSE, 0);
  gtk_widget_show_all(menu_bar_);
  return {};
}

void GtkShellApp::on_app_menu_event(MenuHandler handler) {
  *app_menu_handler_ = std::move(handler);
}

void GtkShellApp::show_about(const AboutInfo& info) {
  std::string text;
  for (const std::string& line : about_lines(info)) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  // Owned by the window, not modal: the window stays usable while the box is open. Escape
  // answers a dialog with its delete response, which closes it like OK.
  GtkWidget* box = gtk_message_dialog_new(main_gtk_window(), GTK_DIALOG_DESTROY_WITH_PARENT,
                                          GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), about_title(info).c_str());
  // GTK 3 shows no picture for the message type by itself: the information icon is set here.
  GtkWidget* icon = gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
  gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(box), icon);
  gtk_widget_show(icon);
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

std::expected<void, std::string> GtkShellApp::build_tray_icon(TrayIconSpec spec) {
  if (spec.icon.width == 0 || spec.icon.height == 0 ||
      spec.icon.rgba.size() != std::size_t{spec.icon.width} * spec.icon.height * 4)
    return std::unexpected(std::string("the tray icon's image is empty or incomplete"));
  auto tray = std::make_unique<Tray>();
  tray->on_menu = std::make_shared<MenuHandler>(std::move(spec.on_menu_event));
  tray->on_icon = std::move(spec.on_icon_event);
  tray->menu = build_menu_widget(spec.menu.items, false, tray->on_menu);
  g_object_ref_sink(tray->menu);

  GBytes* pixels = g_bytes_new(spec.icon.rgba.data(), spec.icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
      pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.icon.width),
      static_cast<int>(spec.icon.height), static_cast<int>(spec.icon.width * 4));
  g_bytes_unref(pixels);
  // Without a tray host (a bare X server) the icon is simply not shown. It waits hidden until the
  // indicator finds no StatusNotifierItem host and falls back to it.
  tray->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  gtk_status_icon_set_visible(tray->icon, FALSE);

  auto on_button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
    auto* app = static_cast<GtkShellApp*>(self);
    Tray& tray = *app->tray_;
    const bool released = event->type == GDK_BUTTON_RELEASE;
    TrayIconEvent report{.kind = event->type == GDK_2BUTTON_PRESS ? TrayIconEvent::Kind::DoubleClick
                                                                  : TrayIconEvent::Kind::Click,
                         .button = tray_button(event->button),
                         .button_state = released ? TrayIconEvent::ButtonState::Up
                                                  : TrayIconEvent::ButtonState::Down};
    // Releasing the left or the right button opens the menu where the pointer is.
    if (released && (event->button == 1 || event->button == 3))
      gtk_menu_popup_at_pointer(GTK_MENU(tray.menu), reinterpret_cast<GdkEvent*>(event));
    if (tray.on_icon) tray.on_icon(*app, report);
    return TRUE;
  };
  g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(on_button), this);
  build_indicator(*tray, spec.icon);
  tray_ = std::move(tray);
  return {};
}

void GtkShellApp::build_indicator(Tray& tray, const RgbaImage& image) {
  const std::string& name = context_.identity.identifier;
  const std::string folder = (std::filesystem::path(g_get_user_runtime_dir()) / name).string();
  if (auto failed = write_tray_image(image, folder, name)) {
    VLM_WARN(kTarget, "⚠ Application: The tray icon's image is not shown: {}", *failed);
  }
  tray.indicator = APP_INDICATOR(g_object_new(tray_indicator_type(), "id", name.c_str(), "category",
                                              "ApplicationStatus", "icon-name", name.c_str(),
                                              "icon-theme-path", folder.c_str(), nullptr));
  // The fallback may come as soon as the status is set: the icon it uses is given first.
  g_object_set_data(G_OBJECT(tray.indicator), kTrayKey, tray.icon);
  g_object_set_data(G_OBJECT(tray.indicator), kInUseKey, &tray.icon_in_use);
  g_signal_connect(tray.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer shown) {
                     *static_cast<bool*>(shown) = connected != FALSE;
                   }),
                   &tray.indicator_shown);
  app_indicator_set_menu(tray.indicator, GTK_MENU(tray.menu));
  app_indicator_set_status(tray.indicator, APP_INDICATOR_STATUS_ACTIVE);
}

bool GtkShellApp::tray_icon_visible() const {
  if (!tray_) return false;
  return tray_->indicator_shown ||
         (tray_->icon_in_use && gtk_status_icon_is_embedded(tray_->icon) != FALSE);
}

void GtkShellApp::hide_main_window() {
  GtkWindow* window = main_gtk_window();
  if (window == nullptr) return;
  if (tray_icon_visible()) {
    gtk_widget_hide(GTK_WIDGET(window));
  } else {
    gtk_window_iconify(window);
  }
}

}  // namespace vlm_print_server::shell::gtk
