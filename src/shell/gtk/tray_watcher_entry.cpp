// Reading the entries of the status-notifier watcher's item list.
#include <string_view>

#include "shell/gtk/tray_support.hpp"

namespace orvia::shell::gtk {

std::optional<WatcherEntry> parse_watcher_entry(std::string_view entry) {
  // A bus name holds neither '/' nor '@', and an object path starts with
  // '/', so the first of either ends the bus name.
  const auto end = entry.find_first_of("/@");
  WatcherEntry parts{entry.substr(0, end), {}};
  if (parts.bus_name.empty()) return std::nullopt;
  if (end == std::string_view::npos) return parts;
  parts.object_path = entry.substr(entry[end] == '@' ? end + 1 : end);
  if (parts.object_path.empty() || parts.object_path.front() != '/') return std::nullopt;
  return parts;
}

}  // namespace orvia::shell::gtk
