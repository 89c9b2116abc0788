#pragma once
// Pieces of the tray item that need no toolkit: run-time loading of the
// AppIndicator library and the icon file handed to it. Plain C++, so they can
// be tried on their own.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvia::shell::gtk {

// Tried in this order; the first that loads with all entry points wins.
inline constexpr std::array<const char*, 4> k_appindicator_libraries = {
    "libayatana-appindicator3.so.1",
    "libappindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so",
};

inline constexpr const char* k_appindicator_load_failed =
    "Failed to load ayatana-appindicator3 or appindicator3 dynamic library";

// An open AppIndicator library with its entry points resolved (defined in
// tray_library.hpp). Closed when the last reference goes.
class AppIndicatorLibrary;

// Opens the first library of `names` that loads and provides every entry point
// the tray uses. When none does, the error is the load-failure text followed by
// one line per attempt with that attempt's loader error, in the order tried.
std::expected<std::shared_ptr<const AppIndicatorLibrary>, std::string> load_appindicator_library(
    std::span<const char* const> names);

// The name the library was opened under (one of the candidates).
const std::string& library_name(const AppIndicatorLibrary& library);

// Where icon files go: $XDG_RUNTIME_DIR when it is set to an absolute path,
// else the system temporary directory.
std::string tray_icon_base_dir();

// Writes `png` as "<base_dir>/tray-icon/tray-icon-<tray_id>-0.png" and returns
// that path. The folder is created (mode 0700) when missing; a folder that is
// a symbolic link or belongs to another user is refused, and the file is
// written under a fresh name and renamed into place, so nothing planted in a
// shared temporary directory is followed or overwritten through a link.
std::expected<std::string, std::string> write_tray_icon_file(const std::string& base_dir,
                                                             const std::string& tray_id,
                                                             std::span<const std::uint8_t> png);

// One entry of the watcher's RegisteredStatusNotifierItems list: the bus name
// the item is on and its object path (empty when the entry names the bus name
// alone). Watchers write it in one of three forms:
//   "<bus name>/<path>"  KDE Plasma, waybar (sway) and most others
//   "<bus name>@<path>"  GNOME Shell's AppIndicator extension
//   "<bus name>"         an item that registered under a bus name of its own
struct WatcherEntry {
  std::string_view bus_name;
  std::string_view object_path;
};

// The entry's parts, or nothing when it is none of the forms above.
std::optional<WatcherEntry> parse_watcher_entry(std::string_view entry);

}  // namespace orvia::shell::gtk
