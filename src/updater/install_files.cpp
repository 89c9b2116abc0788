// Files and directories of an install: where temporary directories are
// made, and new files that are complete on disk or not there at all.
#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "base/expected.hpp"
#include "updater/install.hpp"
#include "updater/install_internal.hpp"
#include "updater/process.hpp"
#include "updater/updater.hpp"

namespace orvia::updater {

namespace fs = std::filesystem;

namespace install_detail {

namespace {

// mkdtemp demands that the pattern end in these six characters and overwrites them with the ones
// it picks.
constexpr std::string_view kRandomSuffix = "XXXXXX";

}  // namespace

std::shared_ptr<spdlog::logger> logger() { return log::target(kLogTarget); }

UpdaterError io_error(int error) { return UpdaterError::io(process::os_error_text(error)); }

std::expected<TempDir, int> TempDir::create(const fs::path& location, std::string_view prefix) {
  // A modifiable string, because mkdtemp writes the chosen name into it: "/tmp" and "abc_" give
  // "/tmp/abc_XXXXXX", which then holds the real path. Missing parents are not made, so an absent
  // location fails with ENOENT.
  std::string pattern = (location / fmt::format("{}{}", prefix, kRandomSuffix)).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
  return TempDir(fs::path(pattern));
}

TempDir::~TempDir() {
  // The path is empty after a move or keep(), and then there is nothing to remove. The error_code
  // overload is used because an exception leaving a destructor ends the program.
  if (!path_.empty()) {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
}

std::expected<base::UniqueFd, int> create_file(const fs::path& path) {
  // O_EXCL fails with EEXIST when the name is taken, even by a dangling link. O_CLOEXEC keeps the
  // descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno);
  return base::UniqueFd(fd);
}

std::expected<void, int> finish_file(base::UniqueFd& file, mode_t mode) {
  // The mode is set before fsync so that it is flushed with the data, and fchmod, unlike the mode
  // given to open, ignores the umask.
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(errno);
  if (::fsync(file.get()) != 0) return std::unexpected(errno);
  // Closing can still report a late write error, so its result counts.
  return file.close();
}

std::expected<void, int> write_new_file(const fs::path& path, Bytes bytes, mode_t mode) {
  base::UniqueFd file = ORVIA_TRY(create_file(path));
  ORVIA_TRY(base::write_all(file.get(), bytes));
  return finish_file(file, mode);
}

void sync_directory(const fs::path& dir) {
  const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushing a file does not by itself flush its name in the directory.
  if (fd) (void)::fsync(fd.get());
}

}  // namespace install_detail

namespace {

std::optional<fs::path> cache_directory() {
  // A relative value is passed over: "cache" with HOME "/home/u" gives "/home/u/.cache".
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg);
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return fs::path(home) / ".cache";
  }
  // No HOME: the password database knows the home directory.
  std::array<char, 4096> buffer;
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
  // strings of the entry lie in `buffer`; the path made from pw_dir copies them before it goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return fs::path(found->pw_dir) / ".cache";
  }
  return std::nullopt;
}

}  // namespace

// In order of preference; try_tmp_locations takes the first that accepts the package. Whether a
// location exists is not checked here.
std::vector<fs::path> temp_locations(const fs::path& executable_path) {
  std::vector<fs::path> locations;
  const char* tmpdir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; as a path it would mean the working directory.
  locations.emplace_back(tmpdir != nullptr && tmpdir[0] != '\0' ? fs::path(tmpdir)
                                                                : fs::path("/tmp"));
  if (auto cache = cache_directory()) locations.push_back(std::move(*cache));
  if (executable_path.has_parent_path()) locations.push_back(executable_path.parent_path());
  return locations;
}

}  // namespace orvia::updater
