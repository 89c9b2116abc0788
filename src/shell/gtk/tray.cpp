// The tray item: a status-notifier item through an AppIndicator library that
// is opened at run time (no link-time dependency), with its icon handed over
// as a PNG file, and a watch on the desktop's status-notifier host so the
// shell knows whether the item is actually shown anywhere.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/gtk/tray_support.hpp"

namespace orvia::shell::gtk {

// ------------------------------------------------------------- the library --

class AppIndicatorLibrary {
 public:
  // The library's AppIndicator is a GObject; its enums are plain ints.
  using NewFn = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
  using SetMenuFn = void (*)(GObject* indicator, GtkMenu* menu);
  using SetIconFullFn = void (*)(GObject* indicator, const gchar* icon_name, const gchar* desc);
  using SetStatusFn = void (*)(GObject* indicator, int status);
  using SetTitleFn = void (*)(GObject* indicator, const gchar* title);
  using GetTypeFn = GType (*)();

  static constexpr int k_category_application_status = 0;
  static constexpr int k_status_passive = 0;
  static constexpr int k_status_active = 1;

  struct Closer {
    void operator()(void* handle) const { dlclose(handle); }
  };

  std::string name;
  std::unique_ptr<void, Closer> handle;
  NewFn new_indicator = nullptr;
  SetMenuFn set_menu = nullptr;
  SetIconFullFn set_icon_full = nullptr;
  SetStatusFn set_status = nullptr;
  SetTitleFn set_title = nullptr;
  // Optional: only needed to make the item without an old-style tray icon.
  GetTypeFn get_type = nullptr;
};

namespace {

std::string last_dl_error(const std::string& fallback) {
  const char* e = dlerror();
  return e != nullptr ? std::string(e) : fallback;
}

// Resolves `symbol` into `fn`; on failure leaves the loader's error in `error`.
template <class Fn>
bool resolve(void* handle, const char* symbol, Fn& fn, std::string& error) {
  dlerror();  // clear a stale error
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    error = last_dl_error(std::string("undefined symbol: ") + symbol);
    return false;
  }
  fn = reinterpret_cast<Fn>(address);
  return true;
}

std::expected<std::shared_ptr<const AppIndicatorLibrary>, std::string> open_one(const char* name) {
  auto library = std::make_shared<AppIndicatorLibrary>();
  library->name = name;
  dlerror();
  library->handle.reset(dlopen(name, RTLD_NOW | RTLD_LOCAL));
  if (!library->handle)
    return std::unexpected(last_dl_error(std::string(name) + ": cannot be opened"));
  std::string error;
  void* h = library->handle.get();
  if (!resolve(h, "app_indicator_new", library->new_indicator, error) ||
      !resolve(h, "app_indicator_set_menu", library->set_menu, error) ||
      !resolve(h, "app_indicator_set_icon_full", library->set_icon_full, error) ||
      !resolve(h, "app_indicator_set_status", library->set_status, error) ||
      !resolve(h, "app_indicator_set_title", library->set_title, error)) {
    return std::unexpected(error);
  }
  resolve(h, "app_indicator_get_type", library->get_type, error);
  return library;
}

}  // namespace

std::expected<std::shared_ptr<const AppIndicatorLibrary>, std::string> load_appindicator_library(
    std::span<const char* const> names) {
  std::string message = k_appindicator_load_failed;
  for (const char* name : names) {
    auto library = open_one(name);
    if (library) return library;
    message += "\n" + library.error();
  }
  return std::unexpected(message);
}

const std::string& library_name(const AppIndicatorLibrary& library) { return library.name; }

// --------------------------------------------------------------- icon file --

namespace {

constexpr const char* k_icon_folder = "tray-icon";

using base::UniqueFd;

std::string errno_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

}  // namespace

std::string tray_icon_base_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return g_get_tmp_dir();
}

std::expected<std::string, std::string> write_tray_icon_file(const std::string& base_dir,
                                                             const std::string& tray_id,
                                                             std::span<const std::uint8_t> png) {
  const std::string folder = base_dir + "/" + k_icon_folder;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text("cannot create the tray icon folder " + folder, errno));
  }
  // Work relative to the folder we checked, never through a path that could
  // be swapped for a link in between.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_text("cannot open the tray icon folder " + folder, errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0)
    return std::unexpected(errno_text("cannot inspect " + folder, errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected("the tray icon folder " + folder + " belongs to another user");
  }

  const std::string name = "tray-icon-" + tray_id + "-0.png";
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = "." + name + "." + std::to_string(g_random_int());
    file.reset(::openat(dir.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file && errno != EEXIST) break;
  }
  if (!file)
    return std::unexpected(errno_text("cannot create a tray icon file in " + folder, errno));
  auto written = base::write_all(file.get(), png);
  auto closed = file.close();
  if (!written || !closed) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(errno_text("cannot write the tray icon file in " + folder,
                                      written ? closed.error() : written.error()));
  }
  // rename replaces whatever has the final name (a planted link included)
  // instead of writing through it.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(errno_text("cannot put the tray icon file in place in " + folder, err));
  }
  return folder + "/" + name;
}

// ------------------------------------------------------- status-notifier host --

namespace {

constexpr const char* k_watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* k_watcher_path = "/StatusNotifierWatcher";
constexpr const char* k_watcher_interface = "org.kde.StatusNotifierWatcher";
constexpr const char* k_host_property = "IsStatusNotifierHostRegistered";
constexpr int k_property_timeout_ms = 5000;

template <class T>
struct GUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GUnref<T>>;

// Follows whether a status-notifier host is registered with the watcher: the
// watcher's bus name is watched, its host signals re-read the property, and
// everything happens asynchronously on the GUI thread, so asking is instant.
class HostWatch {
 public:
  HostWatch() {
    watch_id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, k_watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 &HostWatch::on_appeared, &HostWatch::on_vanished, this, nullptr);
  }
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;
  ~HostWatch() {
    forget_watcher();
    g_bus_unwatch_name(watch_id_);
  }

  bool available() const { return available_; }
  // The session bus, once the watch has reached it.
  GDBusConnection* connection() const { return connection_.get(); }
  // The watcher's unique bus name, empty while there is no watcher.
  const std::string& watcher() const { return owner_; }
  // Called on the GUI thread whenever the watcher appears or vanishes.
  void on_watcher_change(std::function<void()> callback) { on_change_ = std::move(callback); }

 private:
  static void on_appeared(GDBusConnection* connection, const gchar*, const gchar* owner,
                          gpointer data) {
    auto* self = static_cast<HostWatch*>(data);
    self->forget_watcher();
    self->connection_.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    self->owner_ = owner;
    // Any of the watcher's own signals may mean the host came or went.
    self->signal_ids_[0] = g_dbus_connection_signal_subscribe(
        connection, owner, k_watcher_interface, nullptr, k_watcher_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &HostWatch::on_signal, self, nullptr);
    self->signal_ids_[1] = g_dbus_connection_signal_subscribe(
        connection, owner, "org.freedesktop.DBus.Properties", "PropertiesChanged", k_watcher_path,
        k_watcher_interface, G_DBUS_SIGNAL_FLAGS_NONE, &HostWatch::on_signal, self, nullptr);
    self->read_property();
    if (self->on_change_) self->on_change_();
  }

  static void on_vanished(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<HostWatch*>(data);
    self->forget_watcher();
    if (connection != nullptr && !self->connection_) {
      self->connection_.reset(G_DBUS_CONNECTION(g_object_ref(connection)));
    }
    if (self->on_change_) self->on_change_();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant*, gpointer data) {
    static_cast<HostWatch*>(data)->read_property();
  }

  void read_property() {
    if (!connection_ || owner_.empty()) return;
    if (cancellable_) g_cancellable_cancel(cancellable_.get());  // only the newest answer counts
    cancellable_.reset(g_cancellable_new());
    g_dbus_connection_call(
        connection_.get(), owner_.c_str(), k_watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", k_watcher_interface, k_host_property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, k_property_timeout_ms, cancellable_.get(),
        &HostWatch::on_property, this);
  }

  static void on_property(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      // Cancelled: the watch (data) may be gone; touch nothing.
      const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
      g_error_free(error);
      if (!cancelled) static_cast<HostWatch*>(data)->available_ = false;
      return;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    static_cast<HostWatch*>(data)->available_ =
        g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
  }

  void forget_watcher() {
    available_ = false;
    owner_.clear();
    if (cancellable_) {
      g_cancellable_cancel(cancellable_.get());
      cancellable_.reset();
    }
    for (guint& id : signal_ids_) {
      if (id != 0 && connection_) g_dbus_connection_signal_unsubscribe(connection_.get(), id);
      id = 0;
    }
  }

  guint watch_id_ = 0;
  GRef<GDBusConnection> connection_;
  std::string owner_;
  GRef<GCancellable> cancellable_;
  guint signal_ids_[2] = {0, 0};
  bool available_ = false;
  std::function<void()> on_change_;
};

// ---------------------------------------------- no old-style tray icon --
//
// With no status-notifier watcher on the bus, the AppIndicator library falls
// back to an old-style tray icon (GtkStatusIcon). That kind of icon exists
// only on X11: on Wayland the toolkit has no widget for it, logs a critical at
// start, and the icon shows nowhere. Away from X11 the item is therefore made
// as a small subclass whose fallback makes nothing; the item waits for a
// watcher instead (the library registers it when one appears).

// The library's class: GObjectClass, seven signal slots and a reserved one,
// then `fallback` and `unfallback`, then six reserved slots. The layout is
// checked against the loaded library before anything is overridden.
constexpr std::size_t k_class_slots = 16;
constexpr std::size_t k_fallback_slot = 8;
constexpr std::size_t k_unfallback_slot = 9;

GObject* make_no_status_icon(GObject*) { return nullptr; }
void drop_no_status_icon(GObject*, GObject*) {}

void** class_slots(gpointer klass) {
  return reinterpret_cast<void**>(static_cast<char*>(klass) + sizeof(GObjectClass));
}

// True when the class has exactly the two overridable functions where they
// are expected, both inside the loaded library, and nothing else set.
bool fallback_slots_known(const AppIndicatorLibrary& library, GType type) {
  GTypeQuery query{};
  g_type_query(type, &query);
  if (query.class_size != sizeof(GObjectClass) + k_class_slots * sizeof(void*)) return false;
  Dl_info own{};
  if (dladdr(reinterpret_cast<void*>(library.new_indicator), &own) == 0) return false;
  gpointer klass = g_type_class_ref(type);
  void** slots = class_slots(klass);
  bool known = true;
  for (std::size_t i = 0; i < k_class_slots && known; ++i) {
    const bool expected_set = i == k_fallback_slot || i == k_unfallback_slot;
    if (!expected_set) {
      known = slots[i] == nullptr;
      continue;
    }
    Dl_info where{};
    known =
        slots[i] != nullptr && dladdr(slots[i], &where) != 0 && where.dli_fbase == own.dli_fbase;
  }
  g_type_class_unref(klass);
  return known;
}

void no_status_icon_class_init(gpointer klass, gpointer) {
  void** slots = class_slots(klass);
  slots[k_fallback_slot] = reinterpret_cast<void*>(&make_no_status_icon);
  slots[k_unfallback_slot] = reinterpret_cast<void*>(&drop_no_status_icon);
}

bool on_x11() {
  GdkDisplay* display = gdk_display_get_default();
  GType x11 = g_type_from_name("GdkX11Display");
  return display != nullptr && x11 != 0 && g_type_is_a(G_OBJECT_TYPE(display), x11);
}

// The subclass without an old-style tray icon, or 0 where the library's own
// class is right (X11) or cannot be subclassed safely.
GType indicator_type_without_status_icon(const AppIndicatorLibrary& library) {
  if (on_x11() || library.get_type == nullptr) return 0;
  static const GType type = [&library]() -> GType {
    const GType parent = library.get_type();
    if (!fallback_slots_known(library, parent)) {
      log::target("shell")->debug("tray: unknown AppIndicator class layout, keeping its fallback");
      return 0;
    }
    GTypeQuery query{};
    g_type_query(parent, &query);
    return g_type_register_static_simple(parent, "OrviaTrayIndicator", query.class_size,
                                         &no_status_icon_class_init, query.instance_size, nullptr,
                                         static_cast<GTypeFlags>(0));
  }();
  return type;
}

GObject* new_indicator(const AppIndicatorLibrary& library, const std::string& id,
                       const std::string& icon) {
  if (GType type = indicator_type_without_status_icon(library)) {
    return G_OBJECT(g_object_new(type, "id", id.c_str(), "category", "ApplicationStatus",
                                 "icon-name", icon.c_str(), nullptr));
  }
  return library.new_indicator(id.c_str(), icon.c_str(),
                               AppIndicatorLibrary::k_category_application_status);
}

constexpr const char* k_item_id_prefix = "tray-icon tray app ";

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const config::Icon& icon) {
  GRef<GdkPixbuf> pixbuf(pixbuf_from_icon(icon));
  if (!pixbuf) return std::unexpected("the tray icon image is not usable");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", &error, nullptr)) {
    std::string message = std::string("cannot encode the tray icon: ") + error->message;
    g_error_free(error);
    return std::unexpected(message);
  }
  std::vector<std::uint8_t> png(reinterpret_cast<const std::uint8_t*>(buffer),
                                reinterpret_cast<const std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return png;
}

// ---------------------------------------------------------------- the item --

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
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
      // Cancelled means the tray is gone; any other failure leaves the item
      // as it is (a watcher without the list cannot be checked).
      g_error_free(error);
      return;
    }
    auto* self = static_cast<IndicatorTray*>(data);
    const char* own_name = g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(source));
    bool listed = false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY) && own_name != nullptr) {
      // Entries name an item by "<bus name><object path>", or by a bus name
      // alone (an item that registered with its own well-known name).
      const std::string prefix = std::string(own_name) + "/";
      GVariantIter iter;
      g_variant_iter_init(&iter, value);
      const gchar* entry = nullptr;
      while (!listed && g_variant_iter_next(&iter, "&s", &entry)) {
        listed = std::strncmp(entry, prefix.c_str(), prefix.size()) == 0 ||
                 std::strcmp(entry, own_name) == 0;
      }
    } else {
      listed = true;  // not the list a watcher keeps: nothing to compare with
    }
    g_variant_unref(value);
    g_variant_unref(reply);
    if (!listed) self->replace_item();
  }

  void replace_item() {
    --retries_left_;
    log::target("shell")->debug(
        "tray: the item is not registered with the watcher, making it again");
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
  GRef<GObject> indicator_;
  GRef<GtkWidget> menu_;
  std::string icon_path_;
  std::string title_;
  HostWatch host_;
  guint check_timer_ = 0;
  GRef<GCancellable> check_cancellable_;
  int retries_left_ = k_registration_retries;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(
    const TrayDescription& desc) {
  // The tray keeps the menu whatever happens; a failure drops it again.
  GRef<GtkWidget> menu(desc.menu != nullptr ? GTK_WIDGET(g_object_ref_sink(desc.menu)) : nullptr);
  if (!menu) return std::unexpected("a tray icon needs a menu");

  // Opened once per process, when the first tray icon is made.
  static std::shared_ptr<const AppIndicatorLibrary> library;
  if (!library) {
    auto loaded = load_appindicator_library(k_appindicator_libraries);
    if (!loaded) return std::unexpected(loaded.error());
    library = std::move(*loaded);
    log::target("shell")->debug("tray: using {}", library->name);
  }

  auto png = encode_png(desc.icon);
  if (!png) return std::unexpected(png.error());
  auto icon_path = write_tray_icon_file(tray_icon_base_dir(), desc.id, *png);
  if (!icon_path) return std::unexpected(icon_path.error());

  std::string item_id = k_item_id_prefix + desc.id;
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
