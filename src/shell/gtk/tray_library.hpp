#pragma once
// The AppIndicator library as the tray uses it: opened at run time (no
// link-time dependency), with the entry points the tray calls. Loading it is
// declared in tray_support.hpp; this is what the tray's GTK sources see of it.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/gtk/tray_support.hpp"

namespace orvia::shell::gtk {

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

}  // namespace orvia::shell::gtk
