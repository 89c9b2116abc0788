#pragma once
// The menu bar: File, Edit and View, and the handler behind View > Reload.
#include <string>

#include "shell/shell.hpp"

namespace orvia::app {

inline constexpr const char* k_reload_item = "reload";

// File (close window, Quit: the tray's `quit` id), Edit (undo, redo, separator, cut, copy, paste,
// select all) and View (Reload), every menu enabled.
shell::Menu menu_bar();

// Whether the menu-bar handler acts on an activated item id.
bool is_reload(const std::string& item_id);

// Application-wide menu handler: `reload` reloads the page shown in `main`;
// every other id is someone else's.
void on_menu_bar_event(const shell::ShellHandle& shell, const std::string& item_id);

// Builds the menu bar, makes it the application menu and registers its handler.
shell::Result build_menu_bar(const shell::ShellHandle& shell);

}  // namespace orvia::app
