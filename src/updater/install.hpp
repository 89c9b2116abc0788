#pragma once
// Installing verified update bytes in place of the running copy: a Debian or
// RPM package through the system's package tool with administrator rights,
// or, for any other package kind, a replacement of the AppImage file itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/contracts.hpp"
#include "updater/bundle_type.hpp"
#include "updater/error.hpp"
#include "updater/package_version.hpp"
#include "updater/process.hpp"
#include "updater/update.hpp"

namespace orvia::updater {

using Bytes = std::span<const std::uint8_t>;
using ProgramDirs = std::span<const std::string>;

// How one package kind is installed.
struct PackageTool {
  std::string_view program;    // looked up in the program directories
  std::string_view argument;   // the tool's install option
  std::string_view extension;  // of the package file, and in its directory's name
};
inline constexpr PackageTool kDpkg{"dpkg", "-i", "deb"};
inline constexpr PackageTool kRpm{"rpm", "-U", "rpm"};

// Record written when a Debian copy is offered something else.
inline constexpr std::string_view kNotADebPackage = "update is not a valid deb package";
// Record written when a package's own version cannot be read.
inline constexpr std::string_view kPackageVersionUnreadable =
    "the update package's own version cannot be read";
// Names on disk (config/contracts.hpp says who relies on them).
inline constexpr std::string_view kPackageDirPrefix = contracts::update_package_dir_prefix;
inline constexpr std::string_view kPackageDirSuffix = contracts::update_package_dir_suffix;
inline constexpr std::string_view kAppImageDirPrefix = contracts::appimage_swap_dir_prefix;
inline constexpr std::string_view kAppImageBackupName = "current_app.AppImage";

// "!<arch>\ndebian-binary" at the start (21 bytes).
bool is_deb_package(Bytes bytes);
// At least 97 bytes starting with the RPM lead magic ED AB EE DB.
bool is_rpm_package(Bytes bytes);
// 1F 8B 08: gzip with deflate, read as a .tar.gz holding the AppImage.
bool is_gzip(Bytes bytes);
// An ELF executable (or position-independent executable), as an AppImage is
// (type 2 also carries "AI\x02" at offset 8): what may take the AppImage's place.
bool is_elf_executable(Bytes bytes);
// The permission bits of a new AppImage: the old file's, never writable by
// group or others, always executable by its owner, no setuid, setgid or sticky.
unsigned appimage_mode(unsigned old_mode);

// The path of the archive entry that would replace the AppImage: the first
// regular file whose name ends in ".AppImage" (exactly). Nothing when the
// bytes are not a readable .tar.gz or hold no such file.
std::optional<std::string> appimage_entry_in_archive(Bytes bytes);

// Whether that entry is an ELF executable (else the app refuses the archive).
bool archived_appimage_is_executable(Bytes bytes);

// The way install_inner takes for a package kind and these bytes.
enum class InstallRoute { Dpkg, Rpm, AppImage };
// UnknownPackageFormat when a package kind's format check fails. Writes no record.
std::expected<InstallRoute, UpdaterError> choose_install_route(std::optional<BundleType> bundle,
                                                               Bytes bytes);

// Where temporary directories are made, in the order tried: TMPDIR (else
// /tmp), the user's cache directory (XDG_CACHE_HOME when absolute, else
// ~/.cache; left out without a home), and the directory of `executable_path`.
std::vector<std::filesystem::path> temp_locations(const std::filesystem::path& executable_path);

// A Debian or RPM package must carry a version of its own newer than the
// running one (update.current_version), unless the update came from a check
// that allowed downgrades: else PackageNotNewer, or UnknownPackageFormat when
// the version cannot be read.
std::expected<void, UpdaterError> refuse_unless_newer(const Update& update, PackageKind kind,
                                                      Bytes bytes);

// An AppImage carries no version it states in a form we can read before
// running it, so the release's signature states it: the trusted comment of
// `update.signature`, checked again here over `bytes` so that the statement
// belongs to exactly these bytes. It must state a version newer than the
// running one, unless the update came from a check that allowed downgrades:
// else PackageNotNewer, or UnknownPackageFormat when the signature states no
// version. The feed's version is never trusted for it.
std::expected<void, UpdaterError> refuse_appimage_unless_newer(const Update& update, Bytes bytes);

// Record written when a release signature states no version.
inline constexpr std::string_view kNoSignedVersion =
    "the update's signature states no version (a \"version:\" field in its trusted comment)";

// Chooses the way by `update.context.bundle_type` and installs. Blocks until the
// package tool and any password prompt have finished.
std::expected<void, UpdaterError> install_inner(const Update& update, Bytes bytes);

// Writes the package to the first temporary location that takes it, then
// runs `program argument <file>` as administrator: pkexec, else a graphical
// password prompt (zenity, else kdialog) feeding `sudo -S`, else plain sudo
// on the application's terminal. Every program is looked up in `dirs` only,
// and pkexec and sudo get the tool's absolute path. The directory is removed
// whatever happens.
std::expected<void, UpdaterError> try_tmp_locations(
    const std::filesystem::path& executable_path, Bytes bytes, std::string_view program,
    std::string_view argument, std::string_view extension,
    ProgramDirs dirs = process::system_program_dirs());

// Replaces the AppImage at `executable_path` with `bytes` (or with the first
// "*.AppImage" regular file of a .tar.gz), which must be an ELF executable
// (else UnknownPackageFormat, nothing touched). The new file is complete and
// on disk before it takes the path, by an atomic exchange where the file
// system allows; on any failure the old one stays or is put back, and where
// even that fails its backup is kept and named in the error.
std::expected<void, UpdaterError> install_appimage(const std::filesystem::path& executable_path,
                                                   Bytes bytes);

}  // namespace orvia::updater
