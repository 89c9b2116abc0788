// Replacing the AppImage file: the new one is complete and on disk before it
// takes the path, and the old one is never lost.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/expected.hpp"
#include "updater/install.hpp"
#include "updater/install_internal.hpp"
#include "updater/process.hpp"

namespace orvia::updater {

namespace fs = std::filesystem;
using namespace install_detail;
using process::os_error_text;

namespace {

constexpr std::string_view kStagedName = "new_app.AppImage";

struct SwapFailure {
  UpdaterError error;
  bool backup_kept = false;  // the old file is only at the backup path now
};

// Puts `staged` at `target` so that a complete file stands there at every
// moment: an atomic exchange (the old file lands at `staged`), else a second
// link to the old file and one replacing rename. Only where neither works
// does the old file leave its path for the backup and, if the new one cannot
// take its place, come back; if even that fails, the backup stays and the
// error names it.
std::expected<void, SwapFailure> swap_into_place(const fs::path& staged, const fs::path& target,
                                                 const fs::path& backup) {
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
    return {};
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) {
    return std::unexpected(SwapFailure{io_error(errno)});
  }
  if (::link(target.c_str(), backup.c_str()) == 0) {
    if (::rename(staged.c_str(), target.c_str()) == 0) return {};
    return std::unexpected(SwapFailure{io_error(errno)});
  }
  if (::rename(target.c_str(), backup.c_str()) != 0)
    return std::unexpected(SwapFailure{io_error(errno)});
  if (::rename(staged.c_str(), target.c_str()) == 0) return {};
  const int failure = errno;
  if (::rename(backup.c_str(), target.c_str()) == 0)
    return std::unexpected(SwapFailure{io_error(failure)});
  const int restore = errno;
  return std::unexpected(
      SwapFailure{UpdaterError::io(fmt::format(
                      "{}; putting the previous AppImage back failed too ({}); it is kept at {}",
                      os_error_text(failure), os_error_text(restore), backup.string())),
                  true});
}

}  // namespace

unsigned appimage_mode(unsigned old_mode) { return (old_mode & 0755) | 0100; }

std::expected<void, UpdaterError> install_appimage(const fs::path& executable_path, Bytes bytes) {
  // Anything but an executable in place of the AppImage breaks the program
  // at its next start: refused before anything is touched.
  if (!is_gzip(bytes) && !is_elf_executable(bytes))
    return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));

  struct stat current {};
  if (::stat(executable_path.c_str(), &current) != 0) return std::unexpected(io_error(errno));

  // Renames only work within one file system: the first location on the
  // AppImage's is used. A location where no directory can be made ends it.
  std::optional<TempDir> dir;
  for (const fs::path& location : temp_locations(executable_path)) {
    auto made = TempDir::create(location, kAppImageDirPrefix);
    if (!made) return std::unexpected(io_error(made.error()));
    struct stat where {};
    if (::stat(made->path().c_str(), &where) != 0) return std::unexpected(io_error(errno));
    if (where.st_dev == current.st_dev) {
      dir.emplace(std::move(*made));
      break;
    }
  }
  if (!dir) return std::unexpected(UpdaterError(ErrorKind::TempDirOnOtherMount));
  if (::chmod(dir->path().c_str(), 0700) != 0) return std::unexpected(io_error(errno));

  struct stat again {};
  if (::stat(executable_path.c_str(), &again) != 0) return std::unexpected(io_error(errno));
  const mode_t mode = appimage_mode(again.st_mode);

  // The new file is written in full and flushed beside the backup before it
  // takes the path, so a crash, a kill or a full disk never leaves a partial
  // AppImage there.
  const fs::path staged = dir->path() / kStagedName;
  if (is_gzip(bytes)) {
    logger()->debug("extracting AppImage");
    const Extracted extracted = ORVIA_TRY(extract_appimage(bytes, staged, mode));
    if (extracted == Extracted::NoEntry)
      return std::unexpected(UpdaterError(ErrorKind::ArchiveLacksBinary));
    if (extracted == Extracted::NotExecutable)
      return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
  } else {
    logger()->debug("rewriting AppImage");
    if (auto ok = write_new_file(staged, bytes, mode); !ok)
      return std::unexpected(io_error(ok.error()));
  }

  auto swapped = swap_into_place(staged, executable_path, dir->path() / kAppImageBackupName);
  if (!swapped) {
    // The old AppImage is neither at its path nor anywhere else but in the
    // backup: that must outlive this call.
    if (swapped.error().backup_kept) dir->keep();
    return std::unexpected(std::move(swapped.error().error));
  }
  if (executable_path.has_parent_path()) sync_directory(executable_path.parent_path());
  return {};  // dropping the directory deletes the old AppImage
}

}  // namespace orvia::updater
