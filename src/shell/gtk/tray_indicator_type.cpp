// The item's type: the library's own class, or away from X11 a subclass without
// an old-style tray icon.
//
// With no status-notifier watcher on the bus, the AppIndicator library falls
// back to an old-style tray icon (GtkStatusIcon). That kind of icon exists
// only on X11: on Wayland the toolkit has no widget for it, logs a critical at
// start, and the icon shows nowhere. Away from X11 the item is therefore made
// as a small subclass whose fallback makes nothing; the item waits for a
// watcher instead (the library registers it when one appears).
#include "shell/gtk/tray_indicator_type.hpp"

#include <dlfcn.h>

#include "base/log.hpp"
#include "config/contracts.hpp"

namespace orvia::shell::gtk {

namespace {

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
      log::target(contracts::log_target::shell)
          ->debug("tray: unknown AppIndicator class layout, keeping its fallback");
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

}  // namespace

GObject* new_indicator(const AppIndicatorLibrary& library, const std::string& id,
                       const std::string& icon) {
  if (GType type = indicator_type_without_status_icon(library)) {
    return G_OBJECT(g_object_new(type, "id", id.c_str(), "category", "ApplicationStatus",
                                 "icon-name", icon.c_str(), nullptr));
  }
  return library.new_indicator(id.c_str(), icon.c_str(),
                               AppIndicatorLibrary::k_category_application_status);
}

}  // namespace orvia::shell::gtk
