#pragma once
// Whether the desktop shows status-notifier items at all: a watch on the
// status-notifier watcher's bus name and on its "host registered" property.
#include <gio/gio.h>

#include <functional>
#include <string>

#include "shell/glib_ptr.hpp"

namespace orvia::shell::gtk {

// The watcher that hosts and items register with.
inline constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
inline constexpr const char* k_watcher_path = "/StatusNotifierWatcher";
inline constexpr const char* k_watcher_interface = "org.kde.StatusNotifierWatcher";
// How long a property read of the watcher may take.
inline constexpr int k_property_timeout_ms = 5000;

// Follows whether a status-notifier host is registered with the watcher: the
// watcher's bus name is watched, its host signals re-read the property, and
// everything happens asynchronously on the GUI thread, so asking is instant.
class HostWatch {
 public:
  HostWatch();
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;
  ~HostWatch();

  bool available() const { return available_; }
  // The session bus, once the watch has reached it.
  GDBusConnection* connection() const { return connection_.get(); }
  // The watcher's unique bus name, empty while there is no watcher.
  const std::string& watcher() const { return owner_; }
  // Called on the GUI thread whenever the watcher appears or vanishes.
  void on_watcher_change(std::function<void()> callback) { on_change_ = std::move(callback); }

 private:
  static void on_appeared(GDBusConnection* connection, const gchar* name, const gchar* owner,
                          gpointer data);
  static void on_vanished(GDBusConnection* connection, const gchar* name, gpointer data);
  static void on_signal(GDBusConnection* connection, const gchar* sender, const gchar* path,
                        const gchar* interface, const gchar* signal, GVariant* parameters,
                        gpointer data);
  static void on_property(GObject* source, GAsyncResult* result, gpointer data);
  void read_property();
  void forget_watcher();

  guint watch_id_ = 0;
  glib::Object<GDBusConnection> connection_;
  std::string owner_;
  glib::Object<GCancellable> cancellable_;
  guint signal_ids_[2] = {0, 0};
  bool available_ = false;
  std::function<void()> on_change_;
};

}  // namespace orvia::shell::gtk
