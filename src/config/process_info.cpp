#include "config/process_info.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace orvia::config {

std::string executable_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  return path;
}

std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

std::string temp_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string dir = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
  while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
  return dir;
}

std::optional<std::string> appimage_mount_of(std::string_view exe, std::string_view temp_dir) {
  std::string prefix(temp_dir);
  if (!prefix.ends_with('/')) prefix += '/';
  prefix += ".mount_";
  if (!exe.starts_with(prefix)) return std::nullopt;
  const auto slash = exe.find('/', prefix.size());
  return std::string(exe.substr(0, slash));
}

std::optional<std::string> trusted_appimage(const char* appimage, std::string_view exe,
                                            std::string_view temp_dir) {
  if (appimage == nullptr || appimage[0] == '\0') return std::nullopt;
  if (!appimage_mount_of(exe, temp_dir)) return std::nullopt;
  return std::string(appimage);
}

namespace {

bool inside(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.ends_with('/')) dir.remove_suffix(1);
  if (dir.empty()) return false;
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// A colon-separated list without the entries inside any of `mounts`.
std::string without_entries_in(std::string_view list, const std::vector<std::string>& mounts) {
  std::string out;
  bool first = true;
  while (true) {
    const auto colon = list.find(':');
    const std::string_view entry = list.substr(0, colon);
    const bool dropped = std::any_of(mounts.begin(), mounts.end(),
                                     [&](const std::string& m) { return inside(entry, m); });
    if (!dropped) {
      if (!first) out += ':';
      out += entry;
      first = false;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> environment_for_new_copy(const std::vector<std::string>& env,
                                                  const std::vector<std::string>& old_mounts) {
  static constexpr std::array<std::string_view, 4> kRuntimeVariables{"APPDIR", "APPIMAGE", "ARGV0",
                                                                     "OWD"};
  std::vector<std::string> out;
  for (const std::string& entry : env) {
    const auto eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (std::find(kRuntimeVariables.begin(), kRuntimeVariables.end(), name) !=
        kRuntimeVariables.end())
      continue;
    // Every variable is read as a colon-separated list: an AppImage's
    // launcher points many of them into its mount (XDG_DATA_DIRS,
    // GIO_EXTRA_MODULES, GTK_PATH, GDK_PIXBUF_MODULE_FILE, ...), more than
    // any list of names keeps up with, and the mount is gone once we are.
    // A value with no entry inside the mount comes out as it went in.
    if (eq != std::string::npos && !old_mounts.empty()) {
      const std::string_view list = std::string_view(entry).substr(eq + 1);
      std::string kept = without_entries_in(list, old_mounts);
      // Emptied by us: left out, as an empty list can mean the working directory.
      if (kept.empty() && !list.empty()) continue;
      out.push_back(std::string(name) + "=" + kept);
      continue;
    }
    out.push_back(entry);
  }
  return out;
}

}  // namespace orvia::config
