#include "app/menu.hpp"

#include "app/tray.hpp"

namespace orvia::app {
namespace {

constexpr const char* k_file_text = "File";
constexpr const char* k_edit_text = "Edit";
constexpr const char* k_view_text = "View";
constexpr const char* k_reload_text = "Reload";

shell::MenuEntry standard(shell::StandardItem which) {
  return shell::MenuEntry::standard_item(which);
}

}  // namespace

shell::Menu menu_bar() {
  using shell::MenuEntry;
  using shell::StandardItem;
  return shell::Menu{{
      // The standard quit item is not rendered here, which left no way out
      // on a desktop without a tray host: a plain Quit item (no key binding,
      // so no shortcut is taken from the page) is served by the same
      // application-wide handler as the tray's Quit.
      MenuEntry::submenu(
          k_file_text, true,
          {standard(StandardItem::CloseWindow), MenuEntry::item(k_quit_item, k_quit_text, true)}),
      MenuEntry::submenu(k_edit_text, true,
                         {standard(StandardItem::Undo), standard(StandardItem::Redo),
                          standard(StandardItem::Separator), standard(StandardItem::Cut),
                          standard(StandardItem::Copy), standard(StandardItem::Paste),
                          standard(StandardItem::SelectAll)}),
      MenuEntry::submenu(k_view_text, true, {MenuEntry::item(k_reload_item, k_reload_text, true)}),
  }};
}

bool is_reload(const std::string& item_id) { return item_id == k_reload_item; }

void on_menu_bar_event(const shell::ShellHandle& shell, const std::string& item_id) {
  if (!is_reload(item_id)) return;
  auto main = shell.get_window(shell.config().main_window_label);
  if (!main) return;
  // A reload is an ordinary document load (the document runs
  // window.location.reload()); nothing waits for it. The shell's reload also
  // brings back a page it stopped reloading after repeated crashes.
  (void)main->reload();
}

shell::Result build_menu_bar(const shell::ShellHandle& shell) {
  if (auto set = shell.set_app_menu(menu_bar()); !set) return set;
  shell.on_menu_event(&on_menu_bar_event);
  return {};
}

}  // namespace orvia::app
