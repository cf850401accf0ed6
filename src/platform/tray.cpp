#include "platform/tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "errors.h"
#include "platform/log.h"

// GtkStatusIcon is deprecated in GTK 3 but is the one GTK facility that
// speaks the XEmbed system-tray protocol.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace tunelink::tray {
namespace {

MenuEventHandler& menu_event_handler() {
  static MenuEventHandler handler;
  return handler;
}

// Xlib ends the process on its own after this returns; logging first makes
// the end visible in the log, and _exit keeps exit handlers from running
// under the other threads' feet.
int on_display_lost(Display*) {
  TL_ERROR(log::target::main, "Lost the connection to the display");
  std::fflush(stdout);
  std::_Exit(1);
}

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto* id = static_cast<const std::string*>(data);
  auto& handler = menu_event_handler();
  if (handler) {
    // The handler gets its own copy, released when it returns.
    std::string event = *id;
    handler(event);
  }
}

void free_id(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

}  // namespace

void open_display() {
  // Nothing here draws with OpenGL; without this GDK probes GL visuals at
  // start-up, which loads the GL drivers and triples the resident memory.
  setenv("GDK_GL", "disable", 0);
  if (gtk_init_check(nullptr, nullptr) == FALSE) throw Error("Could not open the display");
  GdkDisplay* display = gdk_display_get_default();
  if (display != nullptr && GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(on_display_lost);
}

// MenuItem

MenuItem::MenuItem(std::string_view text) {
  static std::atomic<unsigned> next_id{1};
  id_ = std::to_string(next_id++);
  widget_ = gtk_menu_item_new_with_label(std::string(text).c_str());
  g_object_ref_sink(widget_);
  g_signal_connect_data(widget_, "activate", G_CALLBACK(on_item_activate), new std::string(id_), free_id,
                        GConnectFlags{});
  gtk_widget_show(widget_);
}

MenuItem::MenuItem(MenuItem&& other) noexcept : id_(std::move(other.id_)), widget_(other.widget_) {
  other.widget_ = nullptr;
}

MenuItem::~MenuItem() {
  if (widget_ != nullptr) g_object_unref(widget_);
}

// Menu

Menu::Menu() : widget_(gtk_menu_new()) { g_object_ref_sink(widget_); }

Menu::Menu(Menu&& other) noexcept : widget_(other.widget_) { other.widget_ = nullptr; }

Menu::~Menu() {
  if (widget_ != nullptr) {
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
  }
}

void Menu::append(const MenuItem& item) { gtk_menu_shell_append(GTK_MENU_SHELL(widget_), item.widget()); }

// Icon

Icon Icon::from_resource(const char* path, int width, int height) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource_at_scale(path, width, height, FALSE, &error);
  if (pixbuf == nullptr) {
    std::string reason = error != nullptr ? error->message : "unknown reason";
    g_clear_error(&error);
    try {
      throw Error(reason);
    } catch (...) {
      rethrow_with_context(std::string("Could not load the icon ") + path);
    }
  }
  return Icon(pixbuf);
}

Icon::Icon(Icon&& other) noexcept : pixbuf_(other.pixbuf_) { other.pixbuf_ = nullptr; }

Icon::~Icon() {
  if (pixbuf_ != nullptr) g_object_unref(pixbuf_);
}

int Icon::width() const { return gdk_pixbuf_get_width(pixbuf_); }
int Icon::height() const { return gdk_pixbuf_get_height(pixbuf_); }

// TrayIcon

struct TrayIcon::Impl {
  GtkStatusIcon* status_icon = nullptr;
  Menu menu;
  bool embedded = false;
  bool taken = false;  // once embedded, a later loss is the tray going away
};

namespace {

gboolean on_button_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || (event->button != 1 && event->button != 3)) return FALSE;
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  gtk_menu_popup(GTK_MENU(impl->menu.widget()), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                 event->button, event->time);
  return TRUE;
}

void on_embedded_changed(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  impl->embedded = gtk_status_icon_is_embedded(icon) != FALSE;
  if (!impl->taken) return;
  if (impl->embedded) {
    TL_INFO(log::target::main, "The notification area took the tray icon again");
  } else {
    TL_WARN(log::target::main, "The notification area went away; the tray icon returns with a new one");
  }
}

gboolean on_wait_over(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

TrayIcon TrayIcon::create(TrayIconAttributes attributes, std::chrono::milliseconds timeout) {
  auto* impl = new Impl{nullptr, std::move(attributes.menu)};
  TrayIcon tray(impl);
  impl->status_icon = gtk_status_icon_new_from_pixbuf(attributes.icon.pixbuf());
  gtk_status_icon_set_tooltip_text(impl->status_icon, attributes.tooltip.c_str());
  gtk_status_icon_set_title(impl->status_icon, attributes.title.c_str());
  g_signal_connect(impl->status_icon, "button-press-event", G_CALLBACK(on_button_press), impl);
  g_signal_connect(impl->status_icon, "notify::embedded", G_CALLBACK(on_embedded_changed), impl);
  gtk_status_icon_set_visible(impl->status_icon, TRUE);

  bool over = false;
  guint timer = g_timeout_add(static_cast<guint>(timeout.count()), on_wait_over, &over);
  while (!impl->embedded && !over) g_main_context_iteration(nullptr, TRUE);
  if (!over) g_source_remove(timer);
  if (!impl->embedded) throw Error("No notification area took the tray icon");
  impl->taken = true;
  return tray;
}

TrayIcon::TrayIcon(TrayIcon&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

TrayIcon::~TrayIcon() {
  if (impl_ == nullptr) return;
  if (impl_->status_icon != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->status_icon, impl_);
    GdkDisplay* display = gdk_display_get_default();
    bool x11 = display != nullptr && GDK_IS_X11_DISPLAY(display);
    if (x11) gdk_x11_display_error_trap_push(display);
    gtk_status_icon_set_visible(impl_->status_icon, FALSE);
    g_object_unref(impl_->status_icon);
    if (x11 && gdk_x11_display_error_trap_pop(display) != 0) {
      std::fputs("Error removing system tray icon\n", stderr);
    }
  }
  delete impl_;
}

void set_menu_event_handler(MenuEventHandler handler) {
  auto& slot = menu_event_handler();
  if (slot) throw Error("The menu-event handler is installed already");
  slot = std::move(handler);
}

}  // namespace tunelink::tray

G_GNUC_END_IGNORE_DEPRECATIONS
