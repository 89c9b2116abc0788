// The tray item: a status-notifier item made through the AppIndicator library
// (tray_library.hpp) with its icon handed over as a PNG file
// (tray_icon_file.cpp), and a watch on the desktop's status-notifier host
// (tray_host_watch.hpp) so the shell knows whether the item is shown anywhere.
#include <unistd.h>

#include <cstring>
#include <utility>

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
    library_->set_status(indicator_.get(), AppIndicatorLibrary::k_status_passive);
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
    if (host_.watcher().empty() || retries_left_ <= 0) return;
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
    bool listed = false;
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    glib::Variant value(boxed);
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING_ARRAY) && own_name != nullptr) {
      // Entries name an item by "<bus name><object path>", or by a bus name
      // alone (an item that registered with its own well-known name).
      const std::string prefix = std::string(own_name) + "/";
      GVariantIter iter;
      g_variant_iter_init(&iter, value.get());
      const gchar* entry = nullptr;
      while (!listed && g_variant_iter_next(&iter, "&s", &entry)) {
        listed = std::strncmp(entry, prefix.c_str(), prefix.size()) == 0 ||
                 std::strcmp(entry, own_name) == 0;
      }
    } else {
      listed = true;  // not the list a watcher keeps: nothing to compare with
    }
    if (!listed) self->replace_item();
  }

  void replace_item() {
    --retries_left_;
    log::target(contracts::log_target::shell)
        ->debug("tray: the item is not registered with the watcher, making it again");
    // The old item goes first: the new one takes over its object path. The
    // library may still hold a reference of its own to an item whose
    // registration it dropped, so the item is disposed (which takes it off
    // the bus) rather than only released.
    if (GObject* old = indicator_.release()) {
      g_object_run_dispose(old);
      g_object_unref(old);
    }
    indicator_.reset(make_item(*library_, item_id_, icon_path_, title_, menu_.get()));
    if (indicator_) schedule_registration_check();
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
    auto loaded = load_appindicator_library(k_appindicator_libraries);
    if (!loaded) return std::unexpected(loaded.error());
    library = std::move(*loaded);
    log::target(contracts::log_target::shell)->debug("tray: using {}", library->name);
  }

  auto png = encode_png(desc.icon);
  if (!png) return std::unexpected(png.error());
  auto icon_path = write_tray_icon_file(tray_icon_base_dir(), desc.id, *png);
  if (!icon_path) return std::unexpected(icon_path.error());

  std::string item_id = std::string(k_item_id_prefix) + desc.id;
  gtk_widget_show_all(menu.get());
  GObject* indicator = make_item(*library, item_id, *icon_path, desc.title, menu.get());
  if (indicator == nullptr) {
    ::unlink(icon_path->c_str());
    return std::unexpected("the tray icon could not be created");
  }
  return std::make_unique<IndicatorTray>(library, desc.id, std::move(item_id), indicator,
                                         menu.release(), std::move(*icon_path), desc.title);
}

}  // namespace orvia::shell::gtk
