#pragma once
// Support for the installer tests: a sandbox with its own temporary, cache
// and application directories and a PATH holding only stand-in programs that
// record how they were run, plus the checks every test shares (nothing left
// behind, files compared byte for byte).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "unit/updater/check_support.hpp"
#include "unit/updater/signing_helpers.hpp"

namespace orvia::updater::testing {

namespace fs = std::filesystem;
using check_support::EnvOverride;

inline fs::path install_fixture(std::string_view name) {
  return fs::path(ORVIA_FIXTURES_DIR) / "install" / name;
}

// One run of a stand-in program.
struct Record {
  std::string name;
  std::vector<std::string> argv;  // without the program name
  std::string env;                // NUL separated
  std::optional<std::string> stdin_text;
  std::string fd0, fd1, fd2;
  bool leaked = false;
};

inline std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string current;
  for (const char c : text) {
    if (c == '\0') {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return parts;
}

inline std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

inline bool is_root() { return ::geteuid() == 0; }

inline std::uint32_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 07777;
}

// Entries whose name starts with "druvo_" directly in `dir`.
inline std::vector<std::string> druvo_entries(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("druvo_")) found.push_back(it->path().string());
  }
  return found;
}

// A private world for one installer run:
//   root/tmp    TMPDIR             root/cache  XDG_CACHE_HOME
//   root/app    the application    root/bin    the only directory on PATH
//   root/log    stand-in records
class Sandbox {
 public:
  Sandbox()
      : tmp_env_("TMPDIR", nullptr),
        cache_env_("XDG_CACHE_HOME", nullptr),
        path_env_("PATH", nullptr),
        log_env_("STANDIN_LOG", nullptr) {
    for (const char* sub : {"tmp", "cache", "app", "bin", "log"}) fs::create_directories(root() / sub);
    ::setenv("TMPDIR", tmp().c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache().c_str(), 1);
    ::setenv("PATH", bin().c_str(), 1);
    ::setenv("STANDIN_LOG", log().c_str(), 1);
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path tmp() const { return root() / "tmp"; }
  fs::path cache() const { return root() / "cache"; }
  fs::path app() const { return root() / "app"; }
  fs::path bin() const { return root() / "bin"; }
  fs::path log() const { return root() / "log"; }
  fs::path executable() const { return app() / "Orvia.AppImage"; }

  // Puts a stand-in (or another fixture script) on PATH under `name`.
  void provide(const std::string& name, std::string_view script = "standin.sh") const {
    fs::create_symlink(install_fixture(script), bin() / name);
  }
  void provide_all() const {
    for (const char* name : {"pkexec", "zenity", "kdialog", "sudo", "dpkg", "rpm"}) provide(name);
  }

  // Every stand-in run so far, in order.
  std::vector<Record> records() const {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(log())) dirs.push_back(entry.path());
    std::sort(dirs.begin(), dirs.end());
    std::vector<Record> out;
    for (const fs::path& d : dirs) {
      Record r;
      const std::string base = d.filename().string();
      r.name = base.substr(base.find('-') + 1);
      r.argv = split_nul(read_file(d / "argv"));
      r.env = read_file(d / "env");
      if (fs::exists(d / "stdin")) r.stdin_text = read_file(d / "stdin");
      r.fd0 = trim_line(read_file(d / "fd0"));
      r.fd1 = trim_line(read_file(d / "fd1"));
      r.fd2 = trim_line(read_file(d / "fd2"));
      r.leaked = fs::exists(d / "leaked");
      out.push_back(std::move(r));
    }
    return out;
  }
  std::vector<std::string> program_names() const {
    std::vector<std::string> names;
    for (const Record& r : records()) names.push_back(r.name);
    return names;
  }

  // No druvo_ directory in any temporary location.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> all;
    for (const fs::path& d : {tmp(), cache(), app()}) {
      auto found = druvo_entries(d);
      all.insert(all.end(), found.begin(), found.end());
    }
    return all;
  }

 private:
  TempDir dir_;
  EnvOverride tmp_env_, cache_env_, path_env_, log_env_;
};

}  // namespace orvia::updater::testing
