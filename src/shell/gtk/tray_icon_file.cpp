// The tray icon file: the PNG the status-notifier host reads by path, written
// so that nothing planted in a shared temporary directory is followed.
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/fd.hpp"
#include "config/contracts.hpp"
#include "shell/gtk/tray_support.hpp"

namespace orvia::shell::gtk {

namespace {

constexpr std::string_view k_icon_folder = contracts::tray_icon_folder;

using base::UniqueFd;

std::string errno_text(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

}  // namespace

std::string tray_icon_base_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return runtime;
  return g_get_tmp_dir();
}

std::expected<std::string, std::string> write_tray_icon_file(const std::string& base_dir,
                                                             const std::string& tray_id,
                                                             std::span<const std::uint8_t> png) {
  const std::string folder = base_dir + "/" + std::string(k_icon_folder);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text("cannot create the tray icon folder " + folder, errno));
  }
  // Work relative to the folder we checked, never through a path that could
  // be swapped for a link in between.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(errno_text("cannot open the tray icon folder " + folder, errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0)
    return std::unexpected(errno_text("cannot inspect " + folder, errno));
  if (st.st_uid != ::geteuid()) {
    return std::unexpected("the tray icon folder " + folder + " belongs to another user");
  }

  const std::string name = std::string(contracts::tray_icon_file_prefix) + tray_id + "-0.png";
  std::string temp;
  UniqueFd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = "." + name + "." + std::to_string(g_random_int());
    file.reset(::openat(dir.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file && errno != EEXIST) break;
  }
  if (!file)
    return std::unexpected(errno_text("cannot create a tray icon file in " + folder, errno));
  auto written = base::write_all(file.get(), png);
  auto closed = file.close();
  if (!written || !closed) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(errno_text("cannot write the tray icon file in " + folder,
                                      written ? closed.error() : written.error()));
  }
  // rename replaces whatever has the final name (a planted link included)
  // instead of writing through it.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return std::unexpected(errno_text("cannot put the tray icon file in place in " + folder, err));
  }
  return folder + "/" + name;
}

}  // namespace orvia::shell::gtk
