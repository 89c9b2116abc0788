#pragma once
// The version a Debian or RPM package declares for itself, read from its own
// metadata in memory, and the version order of dpkg and rpm. A signature ties
// a file to the key, not to a version: before a package is installed, its own
// version must be newer than the running one, or any older signed release
// could be offered as an update.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/semver.hpp"

namespace orvia::updater {

// [epoch:]upstream[-revision] as dpkg splits it; also [epoch:]version-release
// of an RPM package.
struct PackageVersion {
  std::uint64_t epoch = 0;
  std::string upstream;  // the RPM Version tag
  std::string revision;  // the RPM Release tag; may be empty

  // "1:2.0~rc.1-3", leaving out a zero epoch and an empty revision.
  std::string to_string() const;
};

// Splits a Debian version field. Fails on an empty upstream part or an epoch
// that is not a number.
std::expected<PackageVersion, std::string> parse_deb_version(std::string_view text);

// The Version field of the control file inside a .deb (the control member of
// the ar archive, a tar optionally compressed with gzip, xz or zstd). Fails
// with a text when the bytes are no such package or the field is missing.
std::expected<PackageVersion, std::string> deb_package_version(std::span<const std::uint8_t> bytes);

// Epoch, Version and Release of an RPM package's main header.
std::expected<PackageVersion, std::string> rpm_package_version(std::span<const std::uint8_t> bytes);

// dpkg's order of version parts: "~" sorts before everything, even the end
// of the text; letters before other characters; digit runs numerically.
// Negative, zero or positive like strcmp.
int compare_deb_parts(std::string_view a, std::string_view b);
// rpm's order of version parts (rpmvercmp): "~" before everything, "^"
// after the end of the text but before anything else; separators only split.
int compare_rpm_parts(std::string_view a, std::string_view b);

// The version our own packages carry for an application version: the
// semantic version with every "-" written as "~", so that a pre-release
// ranks below its release in dpkg and rpm ("0.2.0-rc.1" is "0.2.0~rc.1").
std::string package_version_text(const base::SemVer& version);

enum class PackageKind { Deb, Rpm };

// Whether `package` is newer than the running application version, in the
// package tool's own order. The running copy does not know its package's
// revision, so only epoch and upstream version count: a rebuild of the same
// version is not newer.
bool package_is_newer(PackageKind kind, const PackageVersion& package, const base::SemVer& running);

// Whether `package` is the package form of `version` (epoch 0, the upstream
// part equal to package_version_text in the tool's order).
bool package_matches(PackageKind kind, const PackageVersion& package, const base::SemVer& version);

}  // namespace orvia::updater
