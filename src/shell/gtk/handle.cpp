// The remaining accessors of ShellHandle: the configuration, the registered
// services and the tray items.
#include <gtk/gtk.h>
#include <unistd.h>

#include "base/expected.hpp"
#include "shell/gtk/shell_state.hpp"

namespace orvia::shell {

const config::ShellConfig& ShellHandle::config() const { return shell_->config; }

const std::optional<config::Icon>& ShellHandle::default_window_icon() const {
  return shell_->config.default_window_icon;
}

std::shared_ptr<Service> ShellHandle::service(const std::string& name) const {
  for (const auto& s : shell_->services) {
    if (s->name() == name) return s;
  }
  return nullptr;
}

std::expected<std::string, Error> ShellHandle::create_tray(TrayOptions options) const {
  if (!shell_->on_gui()) return std::unexpected("tray icons are created on the GUI thread");
  std::string id = std::to_string(getpid()) + "-" + std::to_string(++shell_->tray_counter);
  std::weak_ptr<detail::Shell> weak = shell_;
  GtkWidget* menu = gtk::build_menu(options.menu, [weak](const std::string& item) {
    if (auto s = weak.lock()) s->dispatch_menu_event(item);
  });
  gtk::TrayDescription desc{id, options.icon, menu, options.title.value_or("")};
  auto tray = ORVIA_TRY(gtk::create_tray_icon(desc));
  shell_->trays.push_back(std::move(tray));
  if (options.on_menu_event != nullptr) shell_->menu_handlers.push_back(options.on_menu_event);
  // The status-notifier item reports no pointer events, so the tray event
  // handler is kept for platforms that do and never called here.
  return id;
}

bool ShellHandle::tray_host_available() const {
  for (const auto& tray : shell_->trays) {
    if (tray->host_available()) return true;
  }
  return false;
}

}  // namespace orvia::shell
