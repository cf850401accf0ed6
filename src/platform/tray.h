// The notification-area icon and its menu. Where a StatusNotifierWatcher is
// on the session bus (KDE Plasma, GNOME with its AppIndicator extension,
// Xfce, Wayland panels) the icon is a StatusNotifierItem over D-Bus with the
// menu exported over dbusmenu; otherwise it is GTK 3's GtkStatusIcon in an
// XEmbed system tray. The icon follows the watcher appearing and going
// away. Everything here runs on the GUI thread.
//
//   tray::open_display();                                   // throws Error
//   tray::MenuItem open("Open"), quit("Quit");
//   tray::Menu menu;
//   menu.append(open);
//   menu.append(quit);
//   auto icon = tray::Icon::from_resource("/org/quillbeacon/tunelink/icon-1.png", 32, 32);
//   auto tray_icon = tray::TrayIcon::create({std::move(icon), tip, tip, std::move(menu)});
//   tray::set_menu_event_handler([](std::string_view id) { ... });
//
// A press of the left or the right mouse button on the icon opens the menu
// at the pointer (for a StatusNotifierItem: the item says it is only a
// menu, and an Activate or ContextMenu request shows the menu at the
// pointer); choosing an item calls the menu-event handler with the item's
// identifier.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tunelink::tray {

// Connects to the window system. Once it is up, losing the connection is
// logged at ERROR and ends the process (exit code 1) instead of aborting
// it. Throws Error when there is no display to connect to.
void open_display();

class MenuItem {
 public:
  // An enabled plain item; its identifier is unique within the process.
  explicit MenuItem(std::string_view text);
  MenuItem(MenuItem&& other) noexcept;
  MenuItem& operator=(MenuItem&&) = delete;
  MenuItem(const MenuItem&) = delete;
  ~MenuItem();

  const std::string& id() const { return id_; }
  GtkWidget* widget() const { return widget_; }

 private:
  std::string id_;
  GtkWidget* widget_ = nullptr;
};

class Menu {
 public:
  Menu();
  Menu(Menu&& other) noexcept;
  Menu& operator=(Menu&&) = delete;
  Menu(const Menu&) = delete;
  ~Menu();

  // Appends `item` below the items already there.
  void append(const MenuItem& item);
  GtkWidget* widget() const { return widget_; }

 private:
  GtkWidget* widget_ = nullptr;
};

class Icon {
 public:
  // The PNG image at `path` in the program's registered resources, scaled
  // to width by height. It is read as PNG, not typed by sniffing, so it
  // loads without the MIME database. Throws Error when it cannot be loaded.
  static Icon from_resource(const char* path, int width, int height);
  Icon(Icon&& other) noexcept;
  Icon& operator=(Icon&&) = delete;
  Icon(const Icon&) = delete;
  ~Icon();

  GdkPixbuf* pixbuf() const { return pixbuf_; }
  int width() const;
  int height() const;

 private:
  explicit Icon(GdkPixbuf* pixbuf) : pixbuf_(pixbuf) {}
  GdkPixbuf* pixbuf_ = nullptr;
};

struct TrayIconAttributes {
  Icon icon;
  std::string tooltip;
  std::string title;
  Menu menu;
};

class TrayIcon {
 public:
  // Shows the icon and waits, running the GUI thread's events, until a
  // notification area has taken it: a StatusNotifierWatcher has registered
  // the item or an XEmbed tray has embedded it. Throws Error when neither
  // does within `timeout`; nothing stays shown then. The menu belongs to
  // the icon.
  static TrayIcon create(TrayIconAttributes attributes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  TrayIcon(TrayIcon&& other) noexcept;
  TrayIcon& operator=(TrayIcon&&) = delete;
  TrayIcon(const TrayIcon&) = delete;
  // Removes the icon from the notification area (both kinds) and releases
  // the menu.
  // When the window system refuses, writes "Error removing system tray
  // icon" to standard error.
  ~TrayIcon();

  struct Impl;

 private:
  explicit TrayIcon(Impl* impl) : impl_(impl) {}
  Impl* impl_ = nullptr;
};

using MenuEventHandler = std::function<void(std::string_view item_id)>;

// Makes `handler` the process's one menu-event handler; it stays installed
// until the process ends. Throws Error on a second call.
void set_menu_event_handler(MenuEventHandler handler);

}  // namespace tunelink::tray
