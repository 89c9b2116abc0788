#pragma once
// What the pieces of the installer share and nobody else uses: new files and
// temporary directories (install_files.cpp), unpacking the AppImage from a
// .tar.gz (install_archive.cpp) and running the package tool as
// administrator (install_elevation.cpp). The public entry points are in
// install.hpp.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "config/contracts.hpp"
#include "updater/error.hpp"
#include "updater/install.hpp"

namespace orvia::updater::install_detail {

namespace fs = std::filesystem;

// The updater's log records.
std::shared_ptr<spdlog::logger> logger();

// An Io error with the system's text for an errno value.
UpdaterError io_error(int error);

// ELF identification and e_type: what the format check reads.
inline constexpr std::size_t kElfHeadSize = 18;

// ------------------------------------------------- files and directories --

// A fresh temporary directory, removed with everything in it when dropped.
class TempDir {
 public:
  // mkdtemp: a name that did not exist, drawn again while taken, made with
  // mode 0700 by mkdir, which never follows a planted symbolic link.
  static std::expected<TempDir, int> create(const fs::path& location, std::string_view prefix);
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const fs::path& path() const { return path_; }
  // Leaves the directory and its contents in place when dropped.
  void keep() { path_.clear(); }

 private:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// A new file (never an existing one, never through a link), private until
// its mode is set.
std::expected<base::UniqueFd, int> create_file(const fs::path& path);

// Sets the mode, flushes to disk and closes: the file is complete or an error.
std::expected<void, int> finish_file(base::UniqueFd& file, mode_t mode);

// create_file, all of `bytes`, finish_file.
std::expected<void, int> write_new_file(const fs::path& path, Bytes bytes, mode_t mode);

// Flushes a directory's entries to disk; failures are ignored.
void sync_directory(const fs::path& dir);

// --------------------------------------------------------------- archive --

enum class Extracted { Written, NoEntry, NotExecutable };

// Unpacks the first AppImage entry of a .tar.gz to `target` with `mode`. Its
// recorded permission bits are not used: the file takes the place of ours.
std::expected<Extracted, UpdaterError> extract_appimage(Bytes bytes, const fs::path& target,
                                                        mode_t mode);

// ------------------------------------------------------------- elevation --

// What runs as administrator: a fixed script for /bin/sh with the digest,
// the tool, its option and the package as positional arguments. It copies
// the package into a fresh directory in /tmp that only root can enter,
// checks the copy's SHA-256 against the digest, and runs the tool on that
// copy; the directory goes when the script ends. A shell script rather than
// a helper program of ours: it needs nothing installed beside the program
// (an AppImage has nowhere to put one), and nothing from an environment
// that pkexec and sudo clear (it sets its own PATH). The digest is on the
// command line, so the rights prompt shows and covers exactly what is
// installed.
inline constexpr std::string_view kVerifiedInstallScript =
    "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
    "umask 077\n"
    "dir=$(mktemp -d /tmp/druvo_verified_XXXXXX) || exit 1\n"
    "trap 'rm -rf -- \"$dir\"' EXIT\n"
    "trap 'exit 1' HUP INT TERM\n"
    "copy=$dir/${4##*/}\n"
    "cat -- \"$4\" > \"$copy\" || exit 1\n"
    "sum=$(sha256sum < \"$copy\") || exit 1\n"
    "[ \"${sum%% *}\" = \"$1\" ] || exit 86\n"
    "\"$2\" \"$3\" \"$copy\"\n";
static_assert(kVerifiedInstallScript.find(contracts::verified_package_dir_prefix) !=
              std::string_view::npos);
// The script's name ($0) as process lists show it.
inline constexpr std::string_view kVerifiedInstallName = "orvia-install-verified";
// The script's status when the copy is not the verified package.
inline constexpr int kPackageChangedStatus = 86;

// `/bin/sh -c <script> <name> <digest> <tool> <option> <package>`.
std::vector<std::string> verified_install_command(std::string_view sha256_hex, std::string tool,
                                                  std::string option, std::string package);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(Bytes bytes);

// How the package tool got its rights.
enum class Elevation { Pkexec, GuiSudo, Sudo };
// "pkexec", "GUI sudo", "sudo": as the records name them.
std::string_view elevation_name(Elevation how);

// Runs `command` (its first element an absolute path) as administrator:
// pkexec, else a graphical password prompt (zenity, else kdialog) feeding
// `sudo -S`, else plain sudo on the application's terminal. The helpers are
// looked up in `dirs` only. InstallCommandFailed when plain sudo, the last
// way, fails too; PackageChanged, without trying further ways, as soon as
// one ends with kPackageChangedStatus.
std::expected<Elevation, UpdaterError> run_as_administrator(const std::vector<std::string>& command,
                                                            ProgramDirs dirs);

}  // namespace orvia::updater::install_detail
