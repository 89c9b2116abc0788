#pragma once
// Shell internals shared by the GTK sources. Not for use outside src/shell.
#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "config/shell_config.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/menu.hpp"

namespace orvia::shell::gtk {

using ItemActivated = std::function<void(const std::string& item_id)>;

// Renders a menu-bar model into a GtkMenuBar (floating reference).
GtkWidget* build_menu_bar(const Menu& menu, const ItemActivated& on_item);
// Renders a menu model into a GtkMenu (floating reference), e.g. for the tray.
GtkWidget* build_menu(const Menu& menu, const ItemActivated& on_item);

// A pixbuf made from RGBA bytes that outlive it (the configuration's icon).
glib::Object<GdkPixbuf> pixbuf_from_icon(const config::Icon& icon);

// A status-notifier tray item. Destroying it sets the item passive and
// deletes its icon file.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual const std::string& id() const = 0;
  // Whether a status-notifier host is registered on the session bus, i.e.
  // whether the item is shown anywhere. Followed asynchronously; never blocks.
  virtual bool host_available() const = 0;
};

struct TrayDescription {
  std::string id;  // "<pid>-<n>"
  config::Icon icon;
  GtkWidget* menu = nullptr;  // GtkMenu; the tray takes a reference
  std::string title;
};

std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(const TrayDescription& desc);

}  // namespace orvia::shell::gtk
