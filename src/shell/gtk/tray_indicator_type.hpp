#pragma once
// Making the tray's indicator object: away from X11 as a subclass of the
// library's class whose old-style tray icon fallback makes nothing.
#include <gtk/gtk.h>

#include <string>

#include "shell/gtk/tray_library.hpp"

namespace orvia::shell::gtk {

// A new indicator with `id` and `icon` (a file path), of the subclass where
// one is needed and safe, else of the library's own class; null when the
// library cannot make one.
GObject* new_indicator(const AppIndicatorLibrary& library, const std::string& id,
                       const std::string& icon);

}  // namespace orvia::shell::gtk
