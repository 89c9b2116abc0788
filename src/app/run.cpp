#include "app/run.hpp"

#include <cstdio>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "bridge/dispatcher.hpp"
#include "services/dialog/dialog_service.hpp"
#include "services/notification/notification_service.hpp"
#include "services/updater/updater_service.hpp"
#include "shell/startup_trace.hpp"
#include "updater/updater.hpp"

namespace orvia::app {

std::vector<std::shared_ptr<shell::Service>> page_services() {
  return {services::make_notification_service(), services::make_dialog_service(),
          services::make_updater_service()};
}

bridge::CommandTable workspace_commands() {
  return {{"notify_pending_approvals", &notify_pending_approvals}};
}

namespace {

std::pair<std::string, shell::CallHandler> make_bridge(
    const shell::ShellHandle& shell, const std::string& key,
    std::span<const std::shared_ptr<shell::Service>> services) {
  bridge::Dispatcher::Options options{
      .invoke_key = key,
      .grants = bridge::GrantTable::build(shell.config(), workspace_commands(), services),
      .commands = workspace_commands(),
      .find_service = [shell](const std::string& name) { return shell.service(name); },
      .spawn = [](std::function<void()> task) { runtime::spawn(std::move(task)); },
      .spawn_blocking =
          [](std::function<void()> task) { runtime::spawn_blocking(std::move(task)); },
      .report = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); },
      .shell = shell,
  };
  auto dispatcher = std::make_shared<bridge::Dispatcher>(std::move(options));
  return {bridge::bridge_script(key),
          [dispatcher](shell::IncomingCall call) { dispatcher->handle(std::move(call)); }};
}

}  // namespace

int run() {
  // First, while this is the only thread: records of every thread go to
  // standard error when ORVIA_LOG asks for them.
  log::enable_from_environment();
  shell::trace_startup("main");
  // The update check would set these from a worker thread while the GUI
  // thread reads the environment; set them now, while this is the only thread.
  updater::set_default_cert_environment();
  // Without a key the bridge could not tell its own calls from anyone's.
  auto key = bridge::generate_invoke_key();
  if (!key) {
    std::fprintf(stderr, "cannot start: no invoke key could be drawn: %s\n", key.error().c_str());
    return 1;
  }
  shell::Assembly assembly;
  assembly.services = page_services();
  assembly.setup = &setup;
  assembly.window_event_hooks = {&on_window_event};
  assembly.bridge = [key = std::move(*key),
                     services = assembly.services](const shell::ShellHandle& shell) {
    return make_bridge(shell, key, services);
  };
  return shell::run(std::move(assembly), [] { return config::build_shell_config(); });
}

}  // namespace orvia::app
