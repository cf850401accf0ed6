#include "platform/tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/log.h"
#include "platform/process_environment.h"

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
  GdkPixbuf* pixbuf = nullptr;
  if (GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, &error)) {
    if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error)) {
      gdk_pixbuf_loader_set_size(loader, width, height);
      gsize size = 0;
      const auto* data = static_cast<const guchar*>(g_bytes_get_data(bytes, &size));
      bool written = gdk_pixbuf_loader_write(loader, data, size, &error) != FALSE;
      // A loader is always closed; after a failed write its own error is the one kept.
      bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
      if (written && closed) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) g_object_ref(pixbuf);
      }
      g_object_unref(loader);
    }
    g_bytes_unref(bytes);
  }
  if (pixbuf == nullptr) {
    std::string reason = error != nullptr ? error->message : "no image in the data";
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

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr int kRegistrationAttempts = 10;
constexpr guint kRegistrationRetryMs = 500;

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

void warn(std::string_view message, const GError* error) {
  std::vector<log::Field> fields{{"error", error != nullptr ? error->message : "unknown reason"}};
  log::emit(log::Level::Warn, log::target::main, message, fields);
}

// What the session bus says of the StatusNotifierWatcher.
enum class Watcher { Unknown, Absent, Present, Refused };
// What the watcher says of the hosts that show its items: without one, an
// item it has registered is seen by nobody.
enum class Host { Unknown, Absent, Present };

// The session bus the desktop announces, or nullptr. A bus is never
// autolaunched: one started for us would have no watcher and would outlive
// the program.
GDBusConnection* session_bus() {
  if (session_bus_disabled()) return nullptr;  // there is none, and we know it
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return nullptr;
    struct stat info {};
    std::string socket = std::string(runtime) + "/bus";
    if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    warn("Could not reach the session bus; the tray icon needs a system tray", error);
    g_clear_error(&error);
    return nullptr;
  }
  // A session bus that ends takes the item with it; the program goes on
  // with the system tray.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// The icon as the item's pixmap list: one image, ARGB32 in network byte order.
GVariant* icon_pixmaps(GdkPixbuf* pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<guchar> argb;
  argb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (int y = 0; y < height; ++y) {
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      argb.insert(argb.end(), {alpha ? p[3] : guchar{255}, p[0], p[1], p[2]});
    }
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(&list, "(ii@ay)", width, height,
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1));
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

struct TrayIcon::Impl {
  explicit Impl(TrayIconAttributes attributes)
      : menu(std::move(attributes.menu)),
        icon(std::move(attributes.icon)),
        tooltip(std::move(attributes.tooltip)),
        title(std::move(attributes.title)) {}

  Menu menu;
  Icon icon;
  std::string tooltip;
  std::string title;

  // The XEmbed icon, made the first time no watcher takes the item.
  GtkStatusIcon* status_icon = nullptr;
  int xembed_size = 0;  // the size the tray gives the icon, once it says
  bool xembed_shown = false;
  bool embedded = false;
  bool ever_embedded = false;
  bool taken = false;  // once shown, later changes are logged

  // The StatusNotifierItem.
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  GVariant* pixmaps = nullptr;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  GCancellable* cancellable = nullptr;
  std::string bus_name;
  guint object_id = 0;
  guint name_id = 0;
  guint watch_id = 0;
  guint retry_id = 0;
  guint host_signal_id = 0;
  guint properties_signal_id = 0;
  unsigned host_query = 0;  // the latest question about the host; older answers are stale
  int attempts = 0;
  bool name_owned = false;
  bool registered = false;
  bool item_shown = false;  // as last decided by follow_host
  Watcher watcher = Watcher::Unknown;
  Host host = Host::Unknown;

  // The item counts only while a host shows what the watcher registered.
  bool item_seen() const { return registered && host == Host::Present; }
  bool shown() const { return item_seen() || (xembed_shown && embedded); }
  void request_registration();
  void query_host();
  void follow_host();
  void show_xembed();
  void hide_xembed();
};

namespace {

gboolean on_button_press(GtkStatusIcon* icon, GdkEventButton* event, gpointer data) {
  if (event->type != GDK_BUTTON_PRESS || (event->button != 1 && event->button != 3)) return FALSE;
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  gtk_menu_popup(GTK_MENU(impl->menu.widget()), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                 event->button, event->time);
  return TRUE;
}

// GTK rounds the tray's size to the nearest icon-theme size (a 30-pixel slot
// gets a 32-pixel image, cut off at the bottom): the image is scaled here to
// exactly the size the tray gives.
gboolean on_size_changed(GtkStatusIcon* icon, gint size, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  if (size <= 0) return FALSE;
  if (size == impl->xembed_size) return TRUE;
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(impl->icon.pixbuf(), size, size, GDK_INTERP_BILINEAR);
  if (scaled == nullptr) return FALSE;
  impl->xembed_size = size;
  gtk_status_icon_set_from_pixbuf(icon, scaled);
  g_object_unref(scaled);
  return TRUE;
}

void on_embedded_changed(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  impl->embedded = gtk_status_icon_is_embedded(icon) != FALSE;
  bool again = impl->ever_embedded;
  impl->ever_embedded = impl->ever_embedded || impl->embedded;
  if (!impl->taken || !impl->xembed_shown) return;  // hidden on purpose while the watcher has it
  if (impl->embedded) {
    TL_INFO(log::target::main, "{}",
            again ? "The notification area took the tray icon again" : "The system tray took the tray icon");
  } else {
    TL_WARN(log::target::main, "The notification area went away; the tray icon returns with a new one");
  }
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GError** error, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  std::string_view property(name);
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string("tunelink");
  if (property == "Title") return g_variant_new_string(impl->title.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconPixmap") return g_variant_ref(impl->pixmaps);
  if (property == "IconName" || property == "OverlayIconName" || property == "AttentionIconName" ||
      property == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return no_pixmaps();
  if (property == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), impl->tooltip.c_str(), "");
  }
  if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
  return nullptr;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  std::string_view name(method);
  // The item is only a menu: a host that activates it instead of showing
  // the exported menu gets the menu at the pointer. Other actions do nothing.
  if (name == "Activate" || name == "ContextMenu") {
    // A request from the bus has no triggering event to anchor the menu
    // to; this form places it at the pointer without one.
    gtk_menu_popup(GTK_MENU(impl->menu.widget()), nullptr, nullptr, nullptr, nullptr, 0,
                   gtk_get_current_event_time());
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kItemVtable = {on_method_call, on_get_property, nullptr, {}};

gboolean on_retry(gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  impl->retry_id = 0;
  impl->request_registration();
  return G_SOURCE_REMOVE;
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // the icon is gone already
    return;
  }
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  if (impl->watcher != Watcher::Present) {  // the watcher left meanwhile
    g_clear_error(&error);
    return;
  }
  if (error != nullptr) {
    // A watcher that has just taken its name may not serve its object yet:
    // the icon waits in the system tray and the request is made again.
    impl->show_xembed();
    if (++impl->attempts < kRegistrationAttempts) {
      impl->retry_id = g_timeout_add(kRegistrationRetryMs, on_retry, impl);
    } else {
      warn("The StatusNotifier watcher refused the tray icon; it stays in the system tray", error);
      impl->watcher = Watcher::Refused;
    }
    g_error_free(error);
    return;
  }
  impl->registered = true;
  impl->follow_host();
}

struct HostQuery {
  TrayIcon::Impl* impl;
  unsigned serial;
};

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* query = static_cast<HostQuery*>(data);
  TrayIcon::Impl* impl = query->impl;
  const unsigned serial = query->serial;
  delete query;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // the icon is gone already
    return;
  }
  if (serial != impl->host_query || impl->watcher != Watcher::Present) {
    // A later question is on its way, or the watcher has left.
    if (reply != nullptr) g_variant_unref(reply);
    g_clear_error(&error);
    return;
  }
  bool host = false;
  if (reply != nullptr) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
  }
  // A watcher that cannot say has no host we can count on.
  g_clear_error(&error);
  impl->host = host ? Host::Present : Host::Absent;
  impl->follow_host();
}

// A host came or went (StatusNotifierHostRegistered, ...Unregistered, or the
// property changed): the watcher is asked again, since one host leaving
// may leave others.
void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  if (impl->watcher == Watcher::Present) impl->query_host();
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  impl->watcher = Watcher::Present;
  impl->registered = false;
  impl->host = Host::Unknown;
  impl->attempts = 0;
  impl->request_registration();
  impl->query_host();
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  bool had_it = impl->item_shown;
  impl->watcher = Watcher::Absent;
  impl->registered = false;
  impl->host = Host::Unknown;
  impl->item_shown = false;
  if (impl->retry_id != 0) g_source_remove(impl->retry_id);
  impl->retry_id = 0;
  if (had_it && impl->taken) {
    TL_WARN(log::target::main, "The StatusNotifier watcher went away; the tray icon goes to the system tray");
  }
  impl->show_xembed();
}

void on_name_acquired(GDBusConnection*, const gchar*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  impl->name_owned = true;
  impl->request_registration();
}

void on_name_lost(GDBusConnection*, const gchar*, gpointer data) {
  auto* impl = static_cast<TrayIcon::Impl*>(data);
  impl->name_owned = false;  // the bus closed, or the name was never ours
}

gboolean on_wait_over(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

}  // namespace

void TrayIcon::Impl::request_registration() {
  if (!name_owned || watcher != Watcher::Present) return;
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                         cancellable, on_registered, this);
}

void TrayIcon::Impl::query_host() {
  auto* query = new HostQuery{this, ++host_query};
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable, on_host_answer,
                         query);
}

// The item shows while the watcher has it and a host shows it; without a
// host the icon goes to the system tray. While either answer is still
// awaited nothing changes.
void TrayIcon::Impl::follow_host() {
  if (watcher != Watcher::Present) return;
  const bool seen = item_seen();
  if (seen) {
    hide_xembed();
  } else if (host == Host::Absent) {
    show_xembed();
  }
  if (seen == item_shown) return;
  item_shown = seen;
  if (!taken) return;
  if (seen) {
    TL_INFO(log::target::main, "The StatusNotifier watcher took the tray icon");
  } else {
    TL_WARN(log::target::main, "No StatusNotifier host shows the tray icon; it goes to the system tray");
  }
}

void TrayIcon::Impl::show_xembed() {
  if (xembed_shown) return;
  if (status_icon == nullptr) {
    status_icon = gtk_status_icon_new_from_pixbuf(icon.pixbuf());
    gtk_status_icon_set_tooltip_text(status_icon, tooltip.c_str());
    gtk_status_icon_set_title(status_icon, title.c_str());
    g_signal_connect(status_icon, "size-changed", G_CALLBACK(on_size_changed), this);
    g_signal_connect(status_icon, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(status_icon, "notify::embedded", G_CALLBACK(on_embedded_changed), this);
  }
  xembed_shown = true;
  gtk_status_icon_set_visible(status_icon, TRUE);
}

void TrayIcon::Impl::hide_xembed() {
  if (!xembed_shown) return;
  xembed_shown = false;
  gtk_status_icon_set_visible(status_icon, FALSE);
}

TrayIcon TrayIcon::create(TrayIconAttributes attributes, std::chrono::milliseconds timeout) {
  auto* impl = new Impl(std::move(attributes));
  TrayIcon tray(impl);

  impl->bus = session_bus();
  if (impl->bus != nullptr) {
    GError* error = nullptr;
    impl->node = g_dbus_node_info_new_for_xml(kItemXml, &error);
    if (impl->node == nullptr) {
      std::string reason = error->message;
      g_error_free(error);
      throw Error("Could not describe the StatusNotifierItem: " + reason);
    }
    impl->pixmaps = icon_pixmaps(impl->icon.pixbuf());
    impl->object_id = g_dbus_connection_register_object(impl->bus, kItemPath, impl->node->interfaces[0],
                                                        &kItemVtable, impl, nullptr, &error);
    if (impl->object_id == 0) {
      std::string reason = error->message;
      g_error_free(error);
      throw Error("Could not export the StatusNotifierItem: " + reason);
    }
    impl->menu_server = dbusmenu_server_new(kMenuPath);
    impl->menu_root = dbusmenu_gtk_parse_menu_structure(impl->menu.widget());
    dbusmenu_server_set_root(impl->menu_server, impl->menu_root);
    impl->cancellable = g_cancellable_new();
    // From any sender: a signal only makes us ask the watcher itself.
    impl->host_signal_id =
        g_dbus_connection_signal_subscribe(impl->bus, nullptr, kWatcherName, nullptr, kWatcherPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, impl, nullptr);
    impl->properties_signal_id = g_dbus_connection_signal_subscribe(
        impl->bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged", kWatcherPath,
        kWatcherName, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, impl, nullptr);
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
    impl->name_id =
        g_bus_own_name_on_connection(impl->bus, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     on_name_acquired, on_name_lost, impl, nullptr);
    impl->watch_id = g_bus_watch_name_on_connection(impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    on_watcher_appeared, on_watcher_vanished, impl, nullptr);
  } else {
    impl->watcher = Watcher::Absent;
    impl->show_xembed();
  }

  bool over = false;
  guint timer = g_timeout_add(static_cast<guint>(timeout.count()), on_wait_over, &over);
  while (!impl->shown() && !over) g_main_context_iteration(nullptr, TRUE);
  if (!over) g_source_remove(timer);
  if (!impl->shown()) throw Error("No notification area took the tray icon");
  impl->taken = true;
  return tray;
}

TrayIcon::TrayIcon(TrayIcon&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

TrayIcon::~TrayIcon() {
  if (impl_ == nullptr) return;
  if (impl_->bus != nullptr) {
    // Releasing the name is what takes the item off the watcher's list.
    g_cancellable_cancel(impl_->cancellable);
    if (impl_->retry_id != 0) g_source_remove(impl_->retry_id);
    if (impl_->host_signal_id != 0) g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->host_signal_id);
    if (impl_->properties_signal_id != 0)
      g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->properties_signal_id);
    if (impl_->watch_id != 0) g_bus_unwatch_name(impl_->watch_id);
    if (impl_->name_id != 0) g_bus_unown_name(impl_->name_id);
    if (impl_->object_id != 0) g_dbus_connection_unregister_object(impl_->bus, impl_->object_id);
    if (impl_->menu_server != nullptr) g_object_unref(impl_->menu_server);
    if (impl_->menu_root != nullptr) g_object_unref(impl_->menu_root);
    if (g_dbus_connection_is_closed(impl_->bus) == FALSE &&
        g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr) == FALSE && impl_->registered) {
      std::fputs("Error removing system tray icon\n", stderr);
    }
    if (impl_->cancellable != nullptr) g_object_unref(impl_->cancellable);
    if (impl_->pixmaps != nullptr) g_variant_unref(impl_->pixmaps);
    if (impl_->node != nullptr) g_dbus_node_info_unref(impl_->node);
    g_object_unref(impl_->bus);
  }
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
