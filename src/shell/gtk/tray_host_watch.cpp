// The watch on the status-notifier watcher: its name, its signals and its
// "host registered" property, read asynchronously, newest answer first.
#include "shell/gtk/tray_host_watch.hpp"

#include <utility>

namespace orvia::shell::gtk {

namespace {
// Keeps a cached flag telling whether a host can show tray items. When the watcher's name gains an
// owner, the code subscribes to that owner's signals and starts a property read; each later signal
// starts another, and a read that finishes uncancelled sets the flag. A new owner, a lost owner
// and destruction all pass through forget_watcher, which resets this state but keeps the bus
// connection.
constexpr const char* k_host_property = "IsStatusNotifierHostRegistered";
}  // namespace

HostWatch::HostWatch() {
  // GIO calls one of the two handlers later, from the main loop, so a callback set right after
  // construction still hears the first state.
  watch_id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                               &HostWatch::on_appeared, &HostWatch::on_vanished, this, nullptr);
}

HostWatch::~HostWatch() {
  forget_watcher();
  g_bus_unwatch_name(watch_id_);
}

void HostWatch::on_appeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                            gpointer data) {
  auto* self = static_cast<HostWatch*>(data);
  // Must run before connection_ is replaced: the old subscription ids belong to the old
  // connection.
  self->forget_watcher();
  self->connection_ = glib::ref(connection);
  self->owner_ = owner;
  // Any of the watcher's own signals may mean the host came or went.
  self->signal_ids_[0] = g_dbus_connection_signal_subscribe(
      connection, owner, k_watcher_interface, nullptr, k_watcher_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &HostWatch::on_signal, self, nullptr);
  // The interface name filters on the signal's first argument, so property changes of other
  // interfaces at this path cause no read.
  self->signal_ids_[1] = g_dbus_connection_signal_subscribe(
      connection, owner, "org.freedesktop.DBus.Properties", "PropertiesChanged", k_watcher_path,
      k_watcher_interface, G_DBUS_SIGNAL_FLAGS_NONE, &HostWatch::on_signal, self, nullptr);
  self->read_property();
  // The read is still pending here: the callback sees the new owner and connection, but
  // available() is false.
  if (self->on_change_) self->on_change_();
}

void HostWatch::on_vanished(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* self = static_cast<HostWatch*>(data);
  self->forget_watcher();
  if (connection != nullptr && !self->connection_) {
    self->connection_ = glib::ref(connection);
  }
  if (self->on_change_) self->on_change_();
}

void HostWatch::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant*, gpointer data) {
  static_cast<HostWatch*>(data)->read_property();
}

void HostWatch::read_property() {
  if (!connection_ || owner_.empty()) return;
  // A cancelled call still reaches on_property, with a cancelled error. After two quick signals,
  // only the second read sets the flag.
  if (cancellable_) g_cancellable_cancel(cancellable_.get());  // only the newest answer counts
  cancellable_.reset(g_cancellable_new());
  g_dbus_connection_call(connection_.get(), owner_.c_str(), k_watcher_path,
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", k_watcher_interface, k_host_property),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         k_property_timeout_ms, cancellable_.get(), &HostWatch::on_property, this);
}

void HostWatch::on_property(GObject* source, GAsyncResult* result, gpointer data) {
  glib::Error error;
  glib::Variant reply(
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, glib::out(error)));
  // Other failures, such as a timeout, count as no host.
  if (!reply) {
    // Cancelled: the watch (data) may be gone; touch nothing.
    if (!g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
      static_cast<HostWatch*>(data)->available_ = false;
    return;
  }
  GVariant* boxed = nullptr;
  g_variant_get(reply.get(), "(v)", &boxed);
  glib::Variant value(boxed);
  static_cast<HostWatch*>(data)->available_ =
      g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
      g_variant_get_boolean(value.get());
}

void HostWatch::forget_watcher() {
  available_ = false;
  owner_.clear();
  if (cancellable_) {
    g_cancellable_cancel(cancellable_.get());
    cancellable_.reset();
  }
  // Zero marks an unused slot, so repeated calls unsubscribe nothing twice.
  for (guint& id : signal_ids_) {
    if (id != 0 && connection_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
    id = 0;
  }
}

}  // namespace orvia::shell::gtk
