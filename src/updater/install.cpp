// Recognising what the update bytes are and choosing how they are installed.
// The ways themselves: install_package.cpp (Debian and RPM packages, with
// install_elevation.cpp for the rights) and install_appimage.cpp (the
// AppImage file, with install_archive.cpp for a .tar.gz); install_files.cpp
// makes their temporary directories and files.
#include "updater/install.hpp"

#include <algorithm>
#include <array>

#include "base/expected.hpp"
#include "updater/download.hpp"
#include "updater/install_internal.hpp"
#include "updater/minisign.hpp"

namespace orvia::updater {

using namespace install_detail;

namespace {

// Recognises package formats by their leading bytes, picks an install route and runs it.
// Update::download_and_install fetches the bytes and hands them to Update::install, which leads to
// install_inner. There the order is fixed: format check for packages, then the version check that
// fits the route, then the installing call. Each step returns its error at once, so a refused
// update does not reach the code that writes files.
constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary";
constexpr std::size_t kRpmMinimum = 97;
constexpr std::array<std::uint8_t, 4> kRpmMagic{0xED, 0xAB, 0xEE, 0xDB};
constexpr std::array<std::uint8_t, 3> kGzipMagic{0x1F, 0x8B, 0x08};

}  // namespace

bool is_deb_package(Bytes bytes) {
  // The size test has to come first: std::equal takes its length from the magic and would read
  // past the end of shorter input.
  return bytes.size() >= kDebMagic.size() &&
         std::equal(kDebMagic.begin(), kDebMagic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool is_rpm_package(Bytes bytes) {
  return bytes.size() >= kRpmMinimum &&
         std::equal(kRpmMagic.begin(), kRpmMagic.end(), bytes.begin());
}

bool is_elf_executable(Bytes bytes) {
  // Guards the fixed indexes below, the highest being 17, so kElfHeadSize must stay at 18 or more.
  if (bytes.size() < kElfHeadSize) return false;
  if (bytes[0] != 0x7F || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return false;
  const unsigned elf_class = bytes[4];
  const unsigned encoding = bytes[5];
  if ((elf_class != 1 && elf_class != 2) || (encoding != 1 && encoding != 2)) return false;
  // The type field is two bytes in the file's own byte order. With encoding 1 the bytes 02 00 give
  // 2, and with encoding 2 the bytes 00 03 give 3.
  const unsigned type =
      encoding == 1 ? (bytes[16] | (bytes[17] << 8)) : ((bytes[16] << 8) | bytes[17]);
  constexpr unsigned kExecutable = 2;
  constexpr unsigned kSharedObject = 3;  // position-independent executables
  return type == kExecutable || type == kSharedObject;
}

bool is_gzip(Bytes bytes) {
  return bytes.size() >= kGzipMagic.size() &&
         std::equal(kGzipMagic.begin(), kGzipMagic.end(), bytes.begin());
}

std::expected<InstallRoute, UpdaterError> choose_install_route(std::optional<BundleType> bundle,
                                                               Bytes bytes) {
  // The bundle type chooses the route and the bytes can only veto it: a Debian copy offered an RPM
  // gets an error, not the RPM route.
  if (bundle == BundleType::Deb) {
    if (!is_deb_package(bytes))
      return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
    return InstallRoute::Dpkg;
  }
  if (bundle == BundleType::Rpm) {
    if (!is_rpm_package(bytes))
      return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
    return InstallRoute::Rpm;
  }
  // Reached for an absent bundle type too. The bytes are not examined here; install_appimage does
  // that and refuses what is neither gzip nor ELF.
  return InstallRoute::AppImage;
}

std::expected<void, UpdaterError> install_inner(const Update& update, Bytes bytes) {
  auto route = choose_install_route(update.context.bundle_type, bytes);
  if (!route) {
    // Logged here because choose_install_route only reports the error. An RPM mismatch returns the
    // same error without this record.
    if (update.context.bundle_type == BundleType::Deb) logger()->warn("{}", kNotADebPackage);
    return std::unexpected(route.error());
  }
  // Before any file is written or any right asked for: the signature says
  // who made the release, only a version it carries says whether it moves
  // forward (the feed's word is nobody's).
  if (*route != InstallRoute::AppImage) {
    // The AppImage route is already excluded, so whatever is not Dpkg is Rpm.
    const PackageKind kind = *route == InstallRoute::Dpkg ? PackageKind::Deb : PackageKind::Rpm;
    if (auto newer = refuse_unless_newer(update, kind, bytes); !newer) return newer;
  } else if (auto newer = refuse_appimage_unless_newer(update, bytes); !newer) {
    return newer;
  }
  switch (*route) {
    case InstallRoute::Dpkg:
      return try_tmp_locations(update.context.executable_path, bytes, kDpkg.program, kDpkg.argument,
                               kDpkg.extension, update.context.program_dirs);
    case InstallRoute::Rpm:
      return try_tmp_locations(update.context.executable_path, bytes, kRpm.program, kRpm.argument,
                               kRpm.extension, update.context.program_dirs);
    case InstallRoute::AppImage:
      return install_appimage(update.context.executable_path, bytes);
  }
  // Every case above returns, so only a value outside the enumerators could get here.
  return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
}

std::expected<void, UpdaterError> refuse_appimage_unless_newer(const Update& update, Bytes bytes) {
  if (update.context.allow_downgrades) return {};
  // Has to precede reading the comment: the version stated there counts only once the signature is
  // known to match these bytes. A failure returns from here.
  ORVIA_TRY(verify_signature(bytes, update.signature, update.context.config.pubkey));
  const std::string comment = ORVIA_TRY(signed_comment(update.signature));
  const auto version = stated_version(comment);
  // A missing version is refused, not taken as newer.
  if (!version) {
    logger()->warn("{}", kNoSignedVersion);
    return std::unexpected(UpdaterError(ErrorKind::UnknownPackageFormat));
  }
  // Without a readable running version there is nothing to compare with, so this also ends in an
  // error.
  auto running = base::SemVer::parse(update.current_version);
  if (!running) return std::unexpected(UpdaterError::version_syntax(running.error()));
  // Equal versions are refused as well: a signature stating 1.4.0 does not install over a running
  // 1.4.0.
  if (!(*version > *running)) {
    return std::unexpected(
        UpdaterError::package_not_newer(version->to_string(), update.current_version));
  }
  return {};
}

// ------------------------------------------------------------ on Update --

std::expected<void, UpdaterError> Update::install(std::span<const std::uint8_t> bytes) const {
  return install_inner(*this, bytes);
}

std::expected<void, UpdaterError> Update::download_and_install(const TransferHooks& hooks) const {
  const std::vector<std::uint8_t> bytes = ORVIA_TRY(download(*this, hooks));
  // Runs once the whole download is in memory and before anything is installed; a failed download
  // returns earlier and skips it.
  if (hooks.before_install) hooks.before_install();
  // Checked after the hook, so a stop requested while the hook runs still prevents the install.
  // The token is not passed on to install, so a later request has no effect there.
  if (hooks.stop.stop_requested()) return std::unexpected(stopped_error());
  return install(bytes);
}

}  // namespace orvia::updater
