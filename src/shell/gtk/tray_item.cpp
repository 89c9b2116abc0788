// The tray item: a status-notifier item made through the AppIndicator library
// (tray_library.hpp) with its icon handed over as a PNG file
// (tray_icon_file.cpp), and a watch on the desktop's status-notifier host
// (tray_host_watch.hpp) so the shell knows whether the item is shown anywhere.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/expected.hpp"
#include "base/log.hpp"
#include "config/contracts.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/tray_host_watch.hpp"
#include "shell/gtk/tray_indicator_type.hpp"
#include "shell/gtk/tray_library.hpp"
#include "shell/gtk/tray_support.hpp"

namespace orvia::shell::gtk {

namespace {

constexpr std::string_view k_item_id_prefix = contracts::tray_item_id_prefix;

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const config::Icon& icon) {
  glib::Object<GdkPixbuf> pixbuf = pixbuf_from_icon(icon);
  if (!pixbuf) return std::unexpected("the tray icon image is not usable");
  glib::Chars buffer;
  gsize size = 0;
  glib::Error error;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), glib::out(buffer), &size, "png", glib::out(error),
                                 nullptr)) {
    return std::unexpected(std::string("cannot encode the tray icon: ") + error->message);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.get());
  return std::vector<std::uint8_t>(bytes, bytes + size);
}

// An item with its icon, title, menu and status set; null when the library
// cannot make one.
GObject* make_item(const AppIndicatorLibrary& library, const std::string& item_id,
                   const std::string& icon_path, const std::string& title, GtkWidget* menu) {
  GObject* indicator = new_indicator(library, item_id, icon_path);
  if (indicator == nullptr) return nullptr;
  library.set_icon_full(indicator, icon_path.c_str(), "");
  if (!title.empty()) library.set_title(indicator, title.c_str());
  library.set_menu(indicator, GTK_MENU(menu));
  library.set_status(indicator, AppIndicatorLibrary::k_status_active);
  return indicator;
}

constexpr const char* k_item_interface = "org.kde.StatusNotifierItem";

// The item's object path on the bus; the library does not give it, but its
// menu is exported at "<item path>/Menu". Empty when it cannot be told.
std::string item_object_path(GObject* indicator) {
  // A property of `object` named `name` holding a value of `type`, read into
  // `value`; false when there is none such.
  auto read = [](GObject* object, const char* name, GType type, GValue* value) {
    GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(object), name);
    if (property == nullptr || (property->flags & G_PARAM_READABLE) == 0 ||
        !g_type_is_a(property->value_type, type))
      return false;
    g_value_init(value, property->value_type);
    g_object_get_property(object, name, value);
    return true;
  };
  GValue server = G_VALUE_INIT;
  if (!read(indicator, "dbus-menu-server", G_TYPE_OBJECT, &server)) return {};
  std::string path;
  GValue menu_path = G_VALUE_INIT;
  if (GObject* object = G_OBJECT(g_value_get_object(&server));
      object != nullptr && read(object, "dbus-object", G_TYPE_STRING, &menu_path)) {
    constexpr std::string_view suffix = "/Menu";
    const char* text = g_value_get_string(&menu_path);
    std::string_view found = text != nullptr ? text : "";
    if (found.size() > suffix.size() && found.ends_with(suffix)) {
      found.remove_suffix(suffix.size());
      path = found;
    }
    g_value_unset(&menu_path);
  }
  g_value_unset(&server);
  return path;
}

// How long the library gets to register the item once a watcher is there,
// and how often a lost registration is retried.
constexpr guint k_registration_grace_s = 4;
constexpr int k_registration_retries = 3;

class IndicatorTray final : public TrayIcon {
 public:
  IndicatorTray(std::shared_ptr<const AppIndicatorLibrary> library, std::string id,
                std::string item_id, GObject* indicator, GtkWidget* menu, std::string icon_path,
                std::string title)
      : library_(std::move(library)),
        id_(std::move(id)),
        item_id_(std::move(item_id)),
        indicator_(indicator),
        menu_(menu),
        icon_path_(std::move(icon_path)),
        title_(std::move(title)) {
    host_.on_watcher_change([this] { schedule_registration_check(); });
  }
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  ~IndicatorTray() override {
    if (check_timer_ != 0) g_source_remove(check_timer_);
    if (check_cancellable_) g_cancellable_cancel(check_cancellable_.get());
    if (indicator_) {
      g_signal_handlers_disconnect_by_data(indicator_.get(), this);
      library_->set_status(indicator_.get(), AppIndicatorLibrary::k_status_passive);
    }
    ::unlink(icon_path_.c_str());
    // The process usually ends right after this: get the status change out
    // to the bus before it does.
    if (GDBusConnection* bus = host_.connection())
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  const std::string& id() const override { return id_; }
  bool host_available() const override { return host_.available(); }

 private:
  // The library registers the item when it sees the watcher's name appear,
  // using a session-bus connection it fetches at the same time. When the
  // name's owner is known before that connection has arrived (a busy machine,
  // a session bus that is slow to answer at log-in), the library drops the
  // registration and never tries again: the item exists but is listed
  // nowhere. So, a while after each watcher appears, the item must be in the
  // watcher's list; if it is not, a fresh item takes its place.
  void schedule_registration_check() {
    if (check_timer_ != 0) g_source_remove(check_timer_);
    check_timer_ = 0;
    if (host_.watcher().empty() || reported_unlisted_) return;
    check_timer_ =
        g_timeout_add_seconds(k_registration_grace_s, &IndicatorTray::on_check_timer, this);
  }

  static gboolean on_check_timer(gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    self->check_timer_ = 0;
    GDBusConnection* bus = self->host_.connection();
    if (bus == nullptr || self->host_.watcher().empty()) return G_SOURCE_REMOVE;
    if (self->check_cancellable_) g_cancellable_cancel(self->check_cancellable_.get());
    self->check_cancellable_.reset(g_cancellable_new());
    g_dbus_connection_call(
        bus, self->host_.watcher().c_str(), k_watcher_path, "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", k_watcher_interface, "RegisteredStatusNotifierItems"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, k_property_timeout_ms,
        self->check_cancellable_.get(), &IndicatorTray::on_registered_items, self);
    return G_SOURCE_REMOVE;
  }

  static void on_registered_items(GObject* source, GAsyncResult* result, gpointer data) {
    glib::Error error;
    glib::Variant reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, glib::out(error)));
    if (!reply) {
      // Cancelled means the tray is gone; any other failure leaves the item
      // as it is (a watcher without the list cannot be checked).
      return;
    }
    auto* self = static_cast<IndicatorTray*>(data);
    const char* own_name = g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(source));
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    glib::Variant value(boxed);
    // Not the list a watcher keeps: nothing to compare with.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY) || own_name == nullptr)
      return;
    if (lists_bus_name(value.get(), own_name)) return;
    if (self->retries_left_ > 0) {
      self->replace_item();
    } else if (!self->reported_unlisted_) {
      self->reported_unlisted_ = true;
      std::fprintf(stderr,
                   "the desktop's status-notifier watcher does not list the tray icon: it may not "
                   "be shown\n");
    }
  }

  // Whether an entry of `items` (the watcher's list) names an item on the
  // bus name `own_name`. One item per process: the path needs no comparing.
  static bool lists_bus_name(GVariant* items, std::string_view own_name) {
    GVariantIter iter;
    g_variant_iter_init(&iter, items);
    const gchar* entry = nullptr;
    while (g_variant_iter_next(&iter, "&s", &entry)) {
      const auto parts = parse_watcher_entry(entry);
      if (parts && parts->bus_name == own_name) return true;
    }
    return false;
  }

  void replace_item() {
    --retries_left_;
    log::target(contracts::log_target::shell)
        ->debug("tray: the item is not registered with the watcher, making it again");
    // The old item goes first: the new one takes over its object path.
    if (indicator_) g_signal_handlers_disconnect_by_data(indicator_.get(), this);
    drop_item(indicator_.release());
    indicator_.reset(make_item(*library_, item_id_, icon_path_, title_, menu_.get()));
    if (!indicator_) return;
    // The old item told the watcher it was passive as it went; a host that
    // kept it (as GNOME Shell's extension does, under the same bus name and
    // path) keeps it hidden until it hears otherwise.
    g_signal_connect(indicator_.get(), "connection-changed",
                     G_CALLBACK(&IndicatorTray::on_connection_changed), this);
    schedule_registration_check();
  }

  // Takes `item` off the bus and lets it go. Usually ours is the last
  // reference and releasing it is enough. But when the library drops a
  // registration it also leaks a reference to the item, which would then stay
  // exported on the path the next item needs: such an item is disposed
  // explicitly. Never both: the library's dispose is not safe to run twice
  // (it releases its menu server again).
  static void drop_item(GObject* item) {
    if (item == nullptr) return;
    GWeakRef weak;
    g_weak_ref_init(&weak, item);
    g_object_unref(item);
    if (auto* kept = static_cast<GObject*>(g_weak_ref_get(&weak))) {
      g_object_run_dispose(kept);
      g_object_unref(kept);
    }
    g_weak_ref_clear(&weak);
  }

  // The new item is registered: it says it is active, as the library does
  // not (it set the status before it had a connection to announce it on).
  static void on_connection_changed(GObject* indicator, gboolean connected, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    GDBusConnection* bus = self->host_.connection();
    if (!connected || bus == nullptr || indicator != self->indicator_.get()) return;
    const std::string path = item_object_path(indicator);
    if (path.empty()) return;
    g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), k_item_interface, "NewStatus",
                                  g_variant_new("(s)", "Active"), nullptr);
  }

  std::shared_ptr<const AppIndicatorLibrary> library_;
  std::string id_;
  std::string item_id_;
  glib::Object<GObject> indicator_;
  glib::Object<GtkWidget> menu_;
  std::string icon_path_;
  std::string title_;
  HostWatch host_;
  guint check_timer_ = 0;
  glib::Object<GCancellable> check_cancellable_;
  int retries_left_ = k_registration_retries;
  bool reported_unlisted_ = false;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(
    const TrayDescription& desc) {
  // The tray keeps the menu whatever happens; a failure drops it again.
  glib::Object<GtkWidget> menu(desc.menu != nullptr ? GTK_WIDGET(g_object_ref_sink(desc.menu))
                                                    : nullptr);
  if (!menu) return std::unexpected("a tray icon needs a menu");

  // Opened once per process, when the first tray icon is made.
  static std::shared_ptr<const AppIndicatorLibrary> library;
  if (!library) {
    auto loaded = ORVIA_TRY(load_appindicator_library(k_appindicator_libraries));
    library = std::move(loaded);
    log::target(contracts::log_target::shell)->debug("tray: using {}", library->name);
  }

  auto png = ORVIA_TRY(encode_png(desc.icon));
  auto icon_path = ORVIA_TRY(write_tray_icon_file(tray_icon_base_dir(), desc.id, png));

  std::string item_id = std::string(k_item_id_prefix) + desc.id;
  gtk_widget_show_all(menu.get());
  GObject* indicator = make_item(*library, item_id, icon_path, desc.title, menu.get());
  if (indicator == nullptr) {
    ::unlink(icon_path.c_str());
    return std::unexpected("the tray icon could not be created");
  }
  return std::make_unique<IndicatorTray>(library, desc.id, std::move(item_id), indicator,
                                         menu.release(), std::move(icon_path), desc.title);
}

}  // namespace orvia::shell::gtk
