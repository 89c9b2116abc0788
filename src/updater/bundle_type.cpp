/*
 * Ties the package kind to three letters stored in the executable, for both the running program
 * and the packaging step. The program copies its own marker out byte by byte and looks the letters
 * up in a table. Packaging searches a whole image for markers and overwrites the letters only when
 * it finds exactly one. Unknown letters give no kind rather than an error.
 */
#include "updater/bundle_type.hpp"

#include <array>
#include <utility>

namespace orvia::updater {

namespace {

// The marker itself. Volatile and kept by the linker, so neither the compiler
// nor the linker can fold it into the comparisons below: the packaging step
// edits these bytes in the built executable and the edit must be seen.
// This build is packaged as a Debian package.
[[gnu::used]] volatile char g_bundle_marker[kBundleMarkerLength + 1] =
    "__DRUVO_BUNDLE_TYPE_VAR_DEB";

// Each suffix must be exactly three letters: rewriting puts it over three bytes, and another
// length would shift the rest of the image.
constexpr std::array<std::pair<BundleType, std::string_view>, 5> kSuffixes{{
    {BundleType::Deb, "DEB"},
    {BundleType::Rpm, "RPM"},
    {BundleType::AppImage, "APP"},
    {BundleType::Msi, "MSI"},
    {BundleType::Nsis, "NSS"},
}};

// Kept apart from kSuffixes because the two differ by more than case: "APP" against "appimage",
// "NSS" against "nsis". A new kind needs an entry in both.
constexpr std::array<std::pair<BundleType, std::string_view>, 5> kNames{{
    {BundleType::Deb, "deb"},
    {BundleType::Rpm, "rpm"},
    {BundleType::AppImage, "appimage"},
    {BundleType::Msi, "msi"},
    {BundleType::Nsis, "nsis"},
}};

}  // namespace

std::optional<BundleType> bundle_type_from_marker(std::string_view marker) {
  if (marker.size() != kBundleMarkerLength || !marker.starts_with(kBundleMarkerPrefix))
    return std::nullopt;
  const auto suffix = marker.substr(kBundleMarkerPrefix.size());
  for (const auto& [type, text] : kSuffixes) {
    if (text == suffix) return type;
  }
  return std::nullopt;
}

std::string_view marker_suffix(BundleType type) {
  for (const auto& [t, text] : kSuffixes) {
    if (t == type) return text;
  }
  return {};
}

std::string_view bundle_type_name(std::optional<BundleType> type) {
  if (!type) return "unknown";
  for (const auto& [t, name] : kNames) {
    if (t == *type) return name;
  }
  return "unknown";
}

std::optional<BundleType> bundle_type_from_name(std::string_view name) {
  for (const auto& [t, text] : kNames) {
    if (text == name) return t;
  }
  return std::nullopt;
}

std::vector<std::size_t> find_bundle_markers(std::string_view image) {
  std::vector<std::size_t> offsets;
  std::size_t pos = 0;
  while ((pos = image.find(kBundleMarkerPrefix, pos)) != std::string_view::npos) {
    const std::size_t letters = pos + kBundleMarkerPrefix.size();
    // The bounds test comes first, so the letter loop cannot run past the image. The bare prefix
    // constant, if stored with its NUL, fails on the first letter and is not counted. Letters
    // missing from kSuffixes still count as a marker.
    bool marker = letters + 3 < image.size() && image[letters + 3] == '\0';
    for (std::size_t i = 0; marker && i < 3; ++i)
      marker = image[letters + i] >= 'A' && image[letters + i] <= 'Z';
    if (marker) offsets.push_back(pos);
    pos += 1;
  }
  return offsets;
}

std::expected<std::size_t, std::string> rewrite_bundle_marker(std::string& image, BundleType type) {
  const auto offsets = find_bundle_markers(image);
  if (offsets.empty()) return std::unexpected(std::string("no bundle type marker found"));
  if (offsets.size() > 1) {
    return std::unexpected("found " + std::to_string(offsets.size()) +
                           " bundle type markers, expected one");
  }
  // Same length in and out, so the other offsets in the image stay valid.
  image.replace(offsets[0] + kBundleMarkerPrefix.size(), 3, marker_suffix(type));
  return offsets[0];
}

std::string current_bundle_marker() {
  std::string marker;
  for (std::size_t i = 0; i < sizeof g_bundle_marker; ++i) {
    const char c = g_bundle_marker[i];  // volatile read, byte by byte
    if (c == '\0') break;
    marker += c;
  }
  return marker;
}

std::optional<BundleType> current_bundle_type() {
  return bundle_type_from_marker(current_bundle_marker());
}

}  // namespace orvia::updater
