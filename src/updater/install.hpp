#pragma once
// Installing verified update bytes in place of the running copy: a Debian or
// RPM package through the system's package tool with administrator rights,
// or, for any other package kind, a replacement of the AppImage file itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "updater/bundle_type.hpp"
#include "updater/error.hpp"
#include "updater/update.hpp"

namespace orvia::updater {

using Bytes = std::span<const std::uint8_t>;

// How one package kind is installed.
struct PackageTool {
  std::string_view program;    // run by name, found through PATH
  std::string_view argument;   // the tool's install option
  std::string_view extension;  // of the package file, and in its directory's name
};
inline constexpr PackageTool kDpkg{"dpkg", "-i", "deb"};
inline constexpr PackageTool kRpm{"rpm", "-U", "rpm"};

// Record written when a Debian copy is offered something else.
inline constexpr std::string_view kNotADebPackage = "update is not a valid deb package";
// Names on disk.
inline constexpr std::string_view kPackageDirPrefix = "druvo_";       // + ext + "_update" + 6 random
inline constexpr std::string_view kAppImageDirPrefix = "druvo_current_app";  // + 6 random
inline constexpr std::string_view kAppImageBackupName = "current_app.AppImage";

// "!<arch>\ndebian-binary" at the start (21 bytes).
bool is_deb_package(Bytes bytes);
// At least 97 bytes starting with the RPM lead magic ED AB EE DB.
bool is_rpm_package(Bytes bytes);
// 1F 8B 08: gzip with deflate, read as a .tar.gz holding the AppImage.
bool is_gzip(Bytes bytes);

// The path of the archive entry that would replace the AppImage: the first
// regular file whose name ends in ".AppImage" (exactly). Nothing when the
// bytes are not a readable .tar.gz or hold no such file.
std::optional<std::string> appimage_entry_in_archive(Bytes bytes);

// The way install_inner takes for a package kind and these bytes.
enum class InstallRoute { Dpkg, Rpm, AppImage };
// UnknownPackageFormat when a package kind's format check fails. Writes no record.
std::expected<InstallRoute, UpdaterError> choose_install_route(std::optional<BundleType> bundle, Bytes bytes);

// Where temporary directories are made, in the order tried: TMPDIR (else
// /tmp), the user's cache directory (XDG_CACHE_HOME when absolute, else
// ~/.cache; left out without a home), and the directory of `executable_path`.
std::vector<std::filesystem::path> temp_locations(const std::filesystem::path& executable_path);

// Chooses the way by `update.bundle_type` and installs. Blocks until the
// package tool and any password prompt have finished.
std::expected<void, UpdaterError> install_inner(const Update& update, Bytes bytes);

// Writes the package to the first temporary location that takes it, then
// runs `program argument <file>` as administrator: pkexec, else a graphical
// password prompt (zenity, else kdialog) feeding `sudo -S`, else plain sudo
// on the application's terminal. The directory is removed whatever happens.
std::expected<void, UpdaterError> try_tmp_locations(const std::filesystem::path& executable_path, Bytes bytes,
                                                    std::string_view program, std::string_view argument,
                                                    std::string_view extension);

// Replaces the AppImage at `executable_path` with `bytes` (or with the first
// "*.AppImage" regular file of a .tar.gz). The new file is complete and on
// disk before it takes the path; on any failure the old one is put back.
std::expected<void, UpdaterError> install_appimage(const std::filesystem::path& executable_path, Bytes bytes);

}  // namespace orvia::updater
