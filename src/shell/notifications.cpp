/*
 * Delivers a desktop notification over D-Bus as a chain of blocking calls: find the bus address,
 * connect, ask what the server can do, call Notify, close. The capabilities answer has to come
 * before Notify because it decides whether the body is escaped. One cancellable runs through the
 * steps up to Notify, and a watchdog thread trips it when the time is up, so a stuck step returns
 * with an error. The fire-and-forget entry runs the same chain on the runtime and drops its
 * result.
 */
#include "shell/notifications.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/runtime.hpp"
#include "config/process_info.hpp"
#include "shell/glib_ptr.hpp"

namespace orvia::notify {
namespace {

constexpr const char* k_bus_name = "org.freedesktop.Notifications";
constexpr const char* k_object_path = "/org/freedesktop/Notifications";
constexpr const char* k_interface = "org.freedesktop.Notifications";
constexpr auto k_delivery_timeout = std::chrono::seconds(10);

namespace glib = shell::glib;

// Accepts an unset error too, so a failure that left no details still gives a text.
std::string message_of(const glib::Error& error) {
  return error ? error->message : "unknown error";
}

// Cancels `cancellable` if the delivery has not finished within `timeout`,
// so a hung bus or server never holds a worker for long.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : cancellable_(glib::ref(cancellable)) {
    thread_ = std::thread([this, timeout] {
      std::unique_lock lock(mutex_);
      // False only when the time ran out with done_ still unset; a spurious wakeup goes back to
      // waiting, and a done_ set before the wait began returns at once.
      if (!cv_.wait_for(lock, timeout, [this] { return done_; }))
        g_cancellable_cancel(cancellable_.get());
    });
  }
  ~Watchdog() {
    {
      // Set under the mutex: otherwise the notify could fall between the thread's check of done_
      // and its sleep, and the join would last the whole timeout.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    // The thread uses the members, so it must end before they are destroyed.
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  glib::Object<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

bool server_reads_markup(GDBusConnection* connection, GCancellable* cancellable, int timeout_ms) {
  // Kept local: a failed query only means "no markup" and the body goes out as it is, without
  // touching the error deliver reports.
  glib::Error error;
  glib::Variant reply(g_dbus_connection_call_sync(
      connection, k_bus_name, k_object_path, k_interface, "GetCapabilities", nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancellable, glib::out(error)));
  if (!reply) return false;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.get(), "(as)", &iter);
  const char* cap = nullptr;
  bool markup = false;
  // "&s" borrows each string from the reply, so there is nothing to free per turn.
  while (g_variant_iter_loop(iter, "&s", &cap)) {
    if (g_strcmp0(cap, "body-markup") == 0) markup = true;
  }
  g_variant_iter_free(iter);
  return markup;
}

}  // namespace

std::string executable_name() {
  const std::string path = config::executable_path();
  const auto slash = path.rfind('/');
  // "/opt/app/tool" gives "tool"; a path without a slash is returned whole.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string escape_body_markup(const std::string& body) {
  std::string out;
  out.reserve(body.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
  // becomes "a&lt;b&amp;c".
  for (char c : body) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::expected<std::uint32_t, std::string> deliver(const Notification& n,
                                                  std::chrono::milliseconds timeout) {
  glib::Object<GCancellable> cancellable(g_cancellable_new());
  // The address lookup and the connect take no timeout of their own; this is what bounds them.
  // Every return below also ends the watchdog's thread.
  Watchdog watchdog(cancellable.get(), timeout);
  const int timeout_ms = static_cast<int>(timeout.count());

  glib::Error error;
  glib::Chars address(
      g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable.get(), glib::out(error)));
  if (!address) return std::unexpected(message_of(error));
  // A connection of our own per delivery: nothing is shared with other threads.
  glib::Object<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable.get(), glib::out(error)));
  if (!connection) return std::unexpected(message_of(error));

  // Servers that announce body markup parse '<', '>' and '&'; the body is
  // plain text, so escape them there and only there.
  std::string body = server_reads_markup(connection.get(), cancellable.get(), timeout_ms)
                         ? escape_body_markup(n.body)
                         : n.body;
  const std::string app_name = executable_name();
  const std::string icon = n.icon.value_or(app_name);

  GVariantBuilder actions;
  // The type is spelled out because an empty array has no element to take it from.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  if (n.sound)
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(n.sound->c_str()));

  // g_variant_new consumes both builders, so they need no clearing. Id 0 asks for a new
  // notification rather than replacing one, and -1 leaves the expiry to the server.
  glib::Variant reply(g_dbus_connection_call_sync(
      connection.get(), k_bus_name, k_object_path, k_interface, "Notify",
      g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0u, icon.c_str(), n.title.c_str(),
                    body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, cancellable.get(),
      glib::out(error)));
  // Closed before the reply is checked, so a failed Notify closes too; passing no error keeps
  // Notify's own for the message.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return std::unexpected(message_of(error));
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);
  return id;
}

void show(Notification n) {
  // The task owns its copy, so the caller's strings may be gone by the time it runs.
  runtime::spawn([n = std::move(n)] { (void)deliver(n, k_delivery_timeout); });
}

}  // namespace orvia::notify
