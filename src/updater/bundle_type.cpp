#include "updater/bundle_type.hpp"

#include <array>
#include <utility>

namespace orvia::updater {

namespace {

// The marker itself. Volatile and kept by the linker, so neither the compiler
// nor the linker can fold it into the comparisons below: the packaging step
// edits these bytes in the built executable and the edit must be seen.
// This build is packaged as a Debian package.
[[gnu::used]] volatile char g_bundle_marker[kBundleMarkerLength + 1] = "__DRUVO_BUNDLE_TYPE_VAR_DEB";

constexpr std::array<std::pair<BundleType, std::string_view>, 5> kSuffixes{{
    {BundleType::Deb, "DEB"},
    {BundleType::Rpm, "RPM"},
    {BundleType::AppImage, "APP"},
    {BundleType::Msi, "MSI"},
    {BundleType::Nsis, "NSS"},
}};

constexpr std::array<std::pair<BundleType, std::string_view>, 5> kNames{{
    {BundleType::Deb, "deb"},
    {BundleType::Rpm, "rpm"},
    {BundleType::AppImage, "appimage"},
    {BundleType::Msi, "msi"},
    {BundleType::Nsis, "nsis"},
}};

}  // namespace

std::optional<BundleType> bundle_type_from_marker(std::string_view marker) {
  if (marker.size() != kBundleMarkerLength || !marker.starts_with(kBundleMarkerPrefix)) return std::nullopt;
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

std::string current_bundle_marker() {
  std::string marker;
  for (std::size_t i = 0; i < sizeof g_bundle_marker; ++i) {
    const char c = g_bundle_marker[i];  // volatile read, byte by byte
    if (c == '\0') break;
    marker += c;
  }
  return marker;
}

std::optional<BundleType> current_bundle_type() { return bundle_type_from_marker(current_bundle_marker()); }

}  // namespace orvia::updater
