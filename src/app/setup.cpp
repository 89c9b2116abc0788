#include <cstdio>
#include <cstdlib>

#include "app/menu.hpp"
#include "app/run.hpp"
#include "app/tray.hpp"
#include "app/update_task.hpp"
#include "base/expected.hpp"
#include "base/runtime.hpp"
#include "bridge/approvals_poller.hpp"
#include "bridge/dispatcher.hpp"
#include "config/build_settings.hpp"
#include "config/contracts.hpp"

namespace orvia::app {
namespace {

// The workspace may open windows of its own (sign-in popups, previews): every
// request is allowed and gets a plain related window.
shell::NewWindowResponse allow_new_window(const std::string& /*url*/,
                                          const shell::NewWindowFeatures& /*features*/) {
  return shell::NewWindowResponse::Allow;
}

}  // namespace

std::string workspace_url(const config::ShellConfig& config) {
  return config.workspace_origin + "/business";
}

shell::Result setup(const shell::ShellHandle& shell) {
  // 1. The workspace URL is a constant of the build; one that does not parse
  // is a programming error.
  const std::string url = workspace_url(shell.config());
  if (bridge::origin_of(url).empty()) {
    std::fprintf(stderr, "the workspace URL `%s` does not parse\n", url.c_str());
    std::abort();
  }

  // 2. The main window.
  shell::WindowOptions options;
  options.label = shell.config().main_window_label;
  options.title = shell.config().product_name;
  options.width = 1280;
  options.height = 800;
  options.resizable = true;
  options.url = url;
  std::string poller = bridge::approvals_poller_script(config::build::approvals_poll_ms);
  if (poller.empty()) {
    std::fprintf(stderr, "the approvals poller script has no interval to set\n");
    std::abort();
  }
  options.init_scripts = {std::move(poller)};
  options.on_new_window = &allow_new_window;
  auto window = ORVIA_TRY(shell.create_window(std::move(options)));

  // 3. The startup update task, detached: nothing here waits for it. It
  // starts once the page is on screen, so its request does not compete with
  // the first frame. It waits on the network (and later on the package
  // tools and the password prompt), so it runs on the blocking pool: the
  // runtime workers stay free for page calls however long it takes.
  shell.after_first_frame(
      [shell] { runtime::spawn_blocking([shell] { check_for_updates(shell); }); });

  // 4. The tray icon with its menu, once the page is on screen: loading the
  // indicator library, writing its icon and registering on the session bus
  // are nothing the first frame needs. A tray that cannot be made still ends
  // the start as a failed setup would.
  shell.after_first_frame([shell] {
    if (auto tray = build_tray(shell); !tray) {
      std::fprintf(stderr, "%s%s\n", std::string(contracts::setup_failure_prefix).c_str(),
                   tray.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
  });

  // 5. The menu bar and its handler.
  if (auto menus = build_menu_bar(shell); !menus) return menus;

  return {};
}

void on_window_event(const shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  event.prevent_close();
  // Hidden, the window comes back through the tray item. Where no
  // status-notifier host shows that item, hiding would leave no way back, so
  // the window is minimised instead and stays reachable from the task bar.
  if (window.shell().tray_host_available()) {
    (void)window.hide();
  } else {
    (void)window.minimize();
  }
}

}  // namespace orvia::app
