#pragma once
// Support for the installer tests: a sandbox with its own temporary, cache
// and application directories and a PATH holding only stand-in programs that
// record how they were run, plus the checks every test shares (nothing left
// behind, files compared byte for byte).
#include <archive.h>
#include <archive_entry.h>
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

namespace orvia::test {

namespace fs = std::filesystem;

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
  std::optional<std::string> package_sha256;  // of the package named last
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
    for (const char* sub : {"tmp", "cache", "app", "bin", "log"})
      fs::create_directories(root() / sub);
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
  // The directories an install looks its programs up in: the stand-ins only.
  std::vector<std::string> program_dirs() const { return {bin().string()}; }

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
      if (fs::exists(d / "package-sha256"))
        r.package_sha256 = trim_line(read_file(d / "package-sha256"));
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
  ScopedEnv tmp_env_, cache_env_, path_env_, log_env_;
};

// ------------------------------------------------- small real packages --

inline la_ssize_t append_archive_bytes(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// An archive of regular files, written in memory: `format` and `filter` are
// libarchive's setters (e.g. archive_write_set_format_pax_restricted).
inline std::string write_archive(int (*format)(archive*), int (*filter)(archive*),
                                 const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive* a = archive_write_new();
  format(a);
  if (filter != nullptr) filter(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, &append_archive_bytes, nullptr);
  for (const auto& [name, content] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A Debian package as dpkg-deb lays it out (debian-binary, control.tar.*,
// data.tar.*), with `control` as its control file.
inline std::string deb_with_control(const std::string& control,
                                    int (*filter)(archive*) = archive_write_add_filter_gzip,
                                    const std::string& control_member = "control.tar.gz") {
  const std::string control_tar =
      write_archive(archive_write_set_format_pax_restricted, filter, {{"./control", control}});
  const std::string data_tar =
      write_archive(archive_write_set_format_pax_restricted, archive_write_add_filter_gzip,
                    {{"./opt/orvia/readme.txt", "hello\n"}});
  return write_archive(
      archive_write_set_format_ar_svr4, nullptr,
      {{"debian-binary", "2.0\n"}, {control_member, control_tar}, {"data.tar.gz", data_tar}});
}

inline std::string deb_package(const std::string& version) {
  return deb_with_control("Package: orvia-desktop\nVersion: " + version +
                          "\nArchitecture: amd64\nMaintainer: Tests <t@example.invalid>\n"
                          "Description: test package\n multi-line description\n");
}

// The lead, an empty signature header and a main header with the
// Version, Release and (when given) Epoch tags.
inline std::string rpm_package(const std::string& version, const std::string& release = "1",
                               std::optional<std::uint32_t> epoch = std::nullopt) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const std::string magic("\x8E\xAD\xE8\x01\0\0\0\0", 8);
  std::string lead("\xED\xAB\xEE\xDB\x03\x00", 6);
  lead.resize(96, '\0');
  const std::string signature = magic + be32(0) + be32(0);
  std::string store;
  std::string index;
  auto add = [&](std::uint32_t tag, std::uint32_t type, const std::string& data) {
    while (type == 4 && store.size() % 4 != 0) store.push_back('\0');
    index += be32(tag) + be32(type) + be32(static_cast<std::uint32_t>(store.size())) + be32(1);
    store += data;
  };
  add(1000, 6, std::string("orvia-desktop") + '\0');
  add(1001, 6, version + '\0');
  add(1002, 6, release + '\0');
  if (epoch) add(1003, 4, be32(*epoch));
  const std::string header = magic + be32(static_cast<std::uint32_t>(index.size() / 16)) +
                             be32(static_cast<std::uint32_t>(store.size())) + index + store;
  return lead + signature + header + std::string(64, 'p');
}

}  // namespace orvia::test
