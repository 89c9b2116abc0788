// Tray item placeholder until the AppIndicator-backed item lands.
#include "shell/gtk/internal.hpp"

namespace orvia::shell::gtk {

std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray_icon(const TraySpec& spec) {
  if (spec.menu != nullptr) g_object_ref_sink(spec.menu);
  return std::unexpected("tray icons are not available in this build");
}

}  // namespace orvia::shell::gtk
