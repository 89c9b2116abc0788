/*
 * Puts the tray icon up and routes its two kinds of input, menu activations and pointer events, to
 * bringing back the main window or quitting. The handlers keep no state and receive the shell
 * handle with each call. The ids that tray_menu gives its items are the constants tray_action
 * compares, so an entry added to one needs a case in the other.
 */
#include "app/tray.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/quit.hpp"
#include "base/expected.hpp"

namespace orvia::app {
namespace {

constexpr const char* k_show_text = "Show Orvia";

// Both results are ignored, and focus is asked for even when showing failed:
// a window that is already shown only needs the focus.
void show_and_focus_main(const shell::ShellHandle& shell) {
  // Looked up by label on each event, so no window is held between events; when there is none, the
  // request does nothing.
  auto main = shell.get_window(shell.config().main_window_label);
  if (!main) return;
  (void)main->show();
  (void)main->set_focus();
}

}  // namespace

shell::Menu tray_menu() {
  return shell::Menu{{
      shell::MenuEntry::item(k_show_item, k_show_text, true),
      shell::MenuEntry::item(k_quit_item, k_quit_text, true),
  }};
}

TrayAction tray_action(const std::string& item_id) {
  if (item_id == k_show_item) return TrayAction::ShowMain;
  if (item_id == k_quit_item) return TrayAction::Quit;
  return TrayAction::None;
}

bool brings_window_back(const shell::TrayEvent& event) {
  // Waiting for Up lets the press pass, so one click acts once.
  return event.kind == shell::TrayEvent::Kind::Click && event.button == shell::MouseButton::Left &&
         event.button_state == shell::MouseButtonState::Up;
}

void on_tray_menu_event(const shell::ShellHandle& shell, const std::string& item_id) {
  switch (tray_action(item_id)) {
    case TrayAction::ShowMain:
      show_and_focus_main(shell);
      break;
    case TrayAction::Quit:
      quit_application(shell);
      break;
    case TrayAction::None:
      break;
  }
}

void on_tray_event(const shell::ShellHandle& shell, const shell::TrayEvent& event) {
  if (brings_window_back(event)) show_and_focus_main(shell);
}

shell::Result build_tray(const shell::ShellHandle& shell) {
  const auto& icon = shell.default_window_icon();
  if (!icon) {
    // The icon is compiled in; a build without one is broken.
    std::fprintf(stderr, "the configuration has no default window icon for the tray\n");
    std::abort();
  }
  shell::TrayOptions options;
  options.icon = *icon;
  options.menu = tray_menu();
  // Leaves the left click to on_tray_event instead of opening the menu.
  options.menu_on_left_click = false;
  options.on_menu_event = &on_tray_menu_event;
  options.on_tray_event = &on_tray_event;
  auto tray = ORVIA_TRY(shell.create_tray(std::move(options)));
  return {};
}

}  // namespace orvia::app
