#pragma once
// The package kind this copy was installed as, read from a marker text stored
// in the executable that the packaging step rewrites in place (see
// tools/bundle-marker).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/contracts.hpp"

namespace orvia::updater {

enum class BundleType { Deb, Rpm, AppImage, Msi, Nsis };

// "__DRUVO_BUNDLE_TYPE_VAR_" followed by three letters (a contract with
// packaging).
inline constexpr std::string_view kBundleMarkerPrefix = contracts::bundle_marker_prefix;
inline constexpr std::size_t kBundleMarkerLength = contracts::bundle_marker_length;

// The kind a marker text names; unknown (nullopt) for any other content or length.
std::optional<BundleType> bundle_type_from_marker(std::string_view marker);
// The marker's three letters for a kind ("DEB", ...).
std::string_view marker_suffix(BundleType type);
// "deb", "rpm", "appimage", "msi", "nsis"; "unknown" for nullopt.
std::string_view bundle_type_name(std::optional<BundleType> type);
// Reverse of bundle_type_name for the five known names.
std::optional<BundleType> bundle_type_from_name(std::string_view name);

// Packaging: the offsets of every stored marker in an executable image
// (the prefix, three upper-case letters, then a NUL byte).
std::vector<std::size_t> find_bundle_markers(std::string_view image);
// Rewrites the one marker of an image to name `type`; fails (leaving the
// image alone) unless exactly one marker is found. Returns its offset.
std::expected<std::size_t, std::string> rewrite_bundle_marker(std::string& image, BundleType type);

// The marker as stored in this executable, read at run time.
std::string current_bundle_marker();
std::optional<BundleType> current_bundle_type();

}  // namespace orvia::updater
