#pragma once
// The tray item: its two-item menu, the handlers behind it, and building it.
#include <string>

#include "shell/shell.hpp"

namespace orvia::app {

inline constexpr const char* k_show_item = "show";
inline constexpr const char* k_quit_item = "quit";
// The one Quit label, in the tray menu and in the menu bar's File menu alike.
inline constexpr const char* k_quit_text = "Quit";

// "Show Orvia" (`show`) and "Quit" (`quit`), both enabled, no shortcut.
shell::Menu tray_menu();

// What the tray menu handler does for an activated item id.
enum class TrayAction { None, ShowMain, Quit };
TrayAction tray_action(const std::string& item_id);

// Whether a tray pointer event brings the main window back: only the release
// of a primary-button click does.
bool brings_window_back(const shell::TrayEvent& event);

// Application-wide menu handler: `show` shows and focuses `main`, `quit` ends
// the process with status 0, every other id is someone else's.
void on_tray_menu_event(const shell::ShellHandle& shell, const std::string& item_id);
// Tray pointer events (never reported by status-notifier trays).
void on_tray_event(const shell::ShellHandle& shell, const shell::TrayEvent& event);

// Builds the tray menu and icon and registers both handlers.
shell::Result build_tray(const shell::ShellHandle& shell);

}  // namespace orvia::app
