// Assembly and the GTK event loop: building the configuration, starting the
// loop and the setup hook, posting work to the GUI thread, exit and restart.
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "config/contracts.hpp"
#include "config/process_info.hpp"
#include "shell/gtk/shell_state.hpp"
#include "shell/startup_trace.hpp"

namespace orvia::shell {
namespace detail {

namespace {

// Runs a std::function on the default main context.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool Shell::post(std::function<void()> task) {
  if (!loop_alive.load()) return false;
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new std::function<void()>(std::move(task)), free_posted);
  return true;
}

void Shell::run_or_post(std::function<void()> task) {
  if (on_gui()) {
    task();
  } else {
    post(std::move(task));
  }
}

// ------------------------------------------------------------------ exit --

void Shell::clean_up() {
  if (exiting.exchange(true)) return;
  stop_downloads();
  trays.clear();
  auto all = std::move(windows);
  for (auto& [label, rec] : all) {
    if (rec->window != nullptr) gtk_widget_destroy(rec->window);
  }
}

void Shell::finish(int code) {
  if (restart_marked.load()) relaunch();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void Shell::relaunch() {
  // After a package upgrade the running executable's path names the new
  // file; from an AppImage, the image file is started again.
  const std::vector<std::string> argv = relaunch_argv(
      launch, !launch.executable.empty() ? launch.executable : config::executable_path());
  if (argv.empty()) {
    log::target(contracts::log_target::shell)
        ->error("restart: the running executable's path cannot be read");
  } else if (auto started = start_detached(argv, restart_environment(launch)); !started) {
    log::target(contracts::log_target::shell)
        ->error("restart: could not start {}: {}", argv.front(), started.error());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

void Shell::handle_exit(int code) {
  loop_alive = false;
  clean_up();
  finish(code);
}

void Shell::request_exit(int code) {
  if (!post([self = shared_from_this(), code] { self->handle_exit(code); })) {
    // No loop to take the request: clean up here.
    clean_up();
    finish(code);
  }
}

}  // namespace detail

// ------------------------------------------------------------- ShellHandle --

void ShellHandle::spawn(std::function<void()> task) const { runtime::spawn(std::move(task)); }

void ShellHandle::run_on_gui(std::function<void()> task) const {
  shell_->run_or_post(std::move(task));
}

bool ShellHandle::on_gui_thread() const { return shell_->on_gui(); }

void ShellHandle::exit(int code) const { shell_->request_exit(code); }

void ShellHandle::restart() const {
  if (shell_->on_gui()) {
    shell_->loop_alive = false;
    shell_->clean_up();
    shell_->relaunch();
  }
  shell_->restart_marked = true;
  if (!shell_->post([s = shell_] { s->handle_exit(0); })) {
    shell_->clean_up();
    shell_->relaunch();
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// --------------------------------------------------------------------- run --

namespace {

struct ConfigJob {
  ConfigFactory build;
  std::expected<config::ShellConfig, std::string> result = std::unexpected("not built");
};

void* build_config_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  // Nothing may unwind out of a thread's start routine; running out of
  // memory while building is the one exception expected here.
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    job->result = std::unexpected(e.what());
  }
  return nullptr;
}

void on_activate(GtkApplication*, gpointer data) {
  auto* shell = static_cast<detail::Shell*>(data);
  static bool started = false;
  if (started) return;
  started = true;
  trace_startup("activated");
  if (shell->setup != nullptr) {
    Result r = shell->setup(shell->handle());
    if (!r) {
      std::fprintf(stderr, "%s%s\n", std::string(contracts::setup_failure_prefix).c_str(),
                   r.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
  trace_startup("setup done");
}

}  // namespace

int run(Assembly assembly, ConfigFactory build_config) {
  // What a restart will start again, as the process found it at start.
  LaunchFacts launch = LaunchFacts::capture();

  // The record is large; build it on a thread with a generous stack.
  ConfigJob job{std::move(build_config)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "failed to build the embedded configuration: %s\n",
                 job.result.error().c_str());
    return 101;
  }

  trace_startup("configuration built");
  confine_user_cache(job.result->identifier);
  // The sandbox probe starts a process and waits for it; it runs while the
  // toolkit starts, and the web context takes its answer.
  std::future<ConfinementFacts> confinement_facts = gather_confinement_facts_early();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to initialize gtk backend!\n");
    return 101;
  }
  trace_startup("gtk initialized");

  auto shell = std::make_shared<detail::Shell>();
  shell->config = std::move(*job.result);
  shell->launch = std::move(launch);
  shell->confinement_facts = std::move(confinement_facts);
  shell->gui_thread = std::this_thread::get_id();
  shell->services = std::move(assembly.services);
  shell->setup = assembly.setup;
  shell->window_event_hooks = std::move(assembly.window_event_hooks);
  // No application id: every start is its own process, not a remote call
  // into the first one.
  shell->app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);

  ShellHandle handle = shell->handle();
  for (const auto& service : shell->services) {
    Result r = service->initialize(handle, shell->config.service_settings_for(service->name()));
    if (!r) {
      std::fprintf(stderr,
                   "error while running application: failed to initialize plugin `%s`: %s\n",
                   service->name().c_str(), r.error().c_str());
      return 1;
    }
  }
  if (assembly.bridge) {
    auto [script, handler] = assembly.bridge(handle);
    shell->bridge_script = std::move(script);
    shell->call_handler = std::move(handler);
  }

  trace_startup("services and bridge ready");
  g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), shell.get());
  // The shell lives until the process ends; its windows come and go.
  g_application_hold(G_APPLICATION(shell->app));
  shell->loop_alive = true;
  // Keep the shell alive past the loop: handles may still be held by
  // detached tasks when the process ends.
  static std::shared_ptr<detail::Shell> keep_alive = shell;
  int status = g_application_run(G_APPLICATION(shell->app), 0, nullptr);
  shell->loop_alive = false;
  return status;
}

}  // namespace orvia::shell
