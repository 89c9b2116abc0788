// The application menu: one menu model shown as the menu bar of every shell
// window, and the application-wide handlers its items (and the tray's) call.
#include <gtk/gtk.h>

#include "shell/gtk/shell_state.hpp"

namespace orvia::shell {
namespace detail {

void Shell::attach_menu_bar(WindowRec* rec) {
  if (!app_menu || rec->menu_bar != nullptr) return;
  std::weak_ptr<Shell> weak = shared_from_this();
  rec->menu_bar = gtk::build_menu_bar(*app_menu, [weak](const std::string& id) {
    if (auto s = weak.lock()) s->dispatch_menu_event(id);
  });
  gtk_box_pack_start(GTK_BOX(rec->box), rec->menu_bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(rec->box), rec->menu_bar, 0);
  gtk_widget_show_all(rec->menu_bar);
}

void Shell::dispatch_menu_event(const std::string& id) {
  ShellHandle h = handle();
  auto handlers = menu_handlers;  // a handler may register another
  for (auto handler : handlers) handler(h, id);
}

}  // namespace detail

Result ShellHandle::set_app_menu(Menu menu) const {
  if (!shell_->on_gui()) return std::unexpected("menus are set on the GUI thread");
  shell_->app_menu = std::move(menu);
  for (auto& [label, rec] : shell_->windows) {
    if (rec->menu_bar != nullptr) {
      gtk_widget_destroy(rec->menu_bar);
      rec->menu_bar = nullptr;
    }
    shell_->attach_menu_bar(rec.get());
  }
  return {};
}

void ShellHandle::on_menu_event(MenuEventHandler handler) const {
  shell_->run_or_post([s = shell_, handler] { s->menu_handlers.push_back(handler); });
}

}  // namespace orvia::shell
