/*
 * Decides whether web views use compositing, in two steps. gather_acceleration_facts reads the
 * environment and the device directory, and choose_acceleration turns those facts into a choice
 * without touching the system, so it can be exercised with made-up facts.
 */
#include "shell/acceleration.hpp"

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvia::shell {

namespace {

// Presence alone counts, so a variable set to an empty string is still set.
bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// Mesa reads any value but "0", "false" and the empty string as yes.
bool env_true(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string_view v(value);
  return !v.empty() && v != "0" && v != "false";
}

bool has_render_node(const std::string& dri_dir) {
  DIR* dir = ::opendir(dri_dir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    // Matches renderD128 but not card0. A directory that cannot be opened counts as having no
    // render node.
    if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

Acceleration choose_acceleration(const AccelerationFacts& facts) {
  // This test must stay first: with WEBKIT_FORCE_COMPOSITING_MODE set and no render node, the
  // result is still WebKitDefault.
  if (facts.webkit_switch_set) return Acceleration::WebKitDefault;
  if (facts.software_gl_forced || !facts.render_node) return Acceleration::Off;
  return Acceleration::WebKitDefault;
}

AccelerationFacts gather_acceleration_facts(const std::string& dri_dir) {
  AccelerationFacts facts;
  facts.webkit_switch_set =
      env_set("WEBKIT_DISABLE_COMPOSITING_MODE") || env_set("WEBKIT_FORCE_COMPOSITING_MODE");
  facts.software_gl_forced = env_true("LIBGL_ALWAYS_SOFTWARE");
  facts.render_node = has_render_node(dri_dir);
  return facts;
}

}  // namespace orvia::shell
