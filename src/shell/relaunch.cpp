/*
 * Records how the process was started and turns that record into the argument vector and
 * environment for a new copy, which GLib then spawns. The facts from capture() feed both
 * relaunch_argv() and restart_environment(), and the two start_detached() forms share one spawn
 * helper. Nothing here ends the running process.
 */
#include "shell/relaunch.hpp"

#include <glib.h>

#include <cstdlib>

#include "config/process_info.hpp"
#include "shell/glib_ptr.hpp"

namespace orvia::shell {

extern "C" char** environ;

LaunchFacts LaunchFacts::capture() {
  LaunchFacts facts;
  facts.command_line = config::command_line();
  const std::string exe = config::executable_path();
  const std::string temp_dir = config::temp_directory();
  facts.appimage = config::trusted_appimage(std::getenv("APPIMAGE"), exe, temp_dir);
  if (const char* appdir = std::getenv("APPDIR"); appdir != nullptr && *appdir != '\0') {
    facts.old_mounts.emplace_back(appdir);
  }
  // APPDIR can name this same mount; the list is not checked for duplicates.
  if (auto mount = config::appimage_mount_of(exe, temp_dir))
    facts.old_mounts.push_back(std::move(*mount));
  facts.executable = exe;
  return facts;
}

std::vector<std::string> restart_environment(const LaunchFacts& facts) {
  std::vector<std::string> env;
  // environ itself can be null, for instance after clearenv().
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return config::environment_for_new_copy(env, facts.old_mounts);
}

std::vector<std::string> relaunch_argv(const LaunchFacts& facts, const std::string& running_exe) {
  std::vector<std::string> argv;
  if (facts.appimage) {
    argv.push_back(*facts.appimage);
  } else if (!running_exe.empty()) {
    argv.push_back(running_exe);
  } else {
    return argv;
  }
  // The received program name is replaced: {"app", "--x"} with running_exe "/opt/app" gives
  // {"/opt/app", "--x"}. The size test keeps begin() + 1 valid for an empty list.
  if (facts.command_line.size() > 1) {
    argv.insert(argv.end(), facts.command_line.begin() + 1, facts.command_line.end());
  }
  return argv;
}

namespace {

// The pointers borrow from `items`, which must outlive the result unchanged. Two strings give
// three entries, the last being the null that ends the array.
std::vector<char*> raw_list(const std::vector<std::string>& items) {
  std::vector<char*> raw;
  raw.reserve(items.size() + 1);
  for (const std::string& a : items) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  return raw;
}

// A null `env` inherits this process's environment, while an empty list gives the child an empty
// one. A failed exec is also reported as an error.
std::expected<void, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>* env) {
  if (argv.empty()) return std::unexpected(std::string("nothing to start"));
  std::vector<char*> raw = raw_list(argv);
  std::vector<char*> raw_env = env != nullptr ? raw_list(*env) : std::vector<char*>();
  glib::Error error;
  // No PATH search: argv[0] is a path. GLib closes every descriptor above
  // the standard streams in the child.
  if (!g_spawn_async(nullptr, raw.data(), env != nullptr ? raw_env.data() : nullptr,
                     G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, glib::out(error))) {
    return std::unexpected(std::string(error->message));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  return spawn_detached(argv, nullptr);
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& env) {
  return spawn_detached(argv, &env);
}

}  // namespace orvia::shell
