#include "shell/relaunch.hpp"

#include <glib.h>

#include <cstdlib>

#include "config/process_info.hpp"

namespace orvia::shell {

LaunchFacts LaunchFacts::capture() {
  LaunchFacts facts;
  facts.command_line = config::command_line();
  if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
    facts.appimage = appimage;
  }
  return facts;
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
  if (facts.command_line.size() > 1) {
    argv.insert(argv.end(), facts.command_line.begin() + 1, facts.command_line.end());
  }
  return argv;
}

std::expected<void, std::string> start_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(std::string("nothing to start"));
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const std::string& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  GError* error = nullptr;
  // No PATH search: argv[0] is a path. GLib closes every descriptor above
  // the standard streams in the child.
  if (!g_spawn_async(nullptr, raw.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(std::move(text));
  }
  return {};
}

}  // namespace orvia::shell
