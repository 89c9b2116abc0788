#pragma once
// The release manifest as read from the feed.
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "base/semver.hpp"
#include "base/url.hpp"
#include "updater/error.hpp"
#include "updater/rfc3339.hpp"

namespace orvia::updater {

struct ReleaseManifestPlatform {
  base::Url url;
  std::string signature;  // base64 of the minisign signature file's text

  friend bool operator==(const ReleaseManifestPlatform&, const ReleaseManifestPlatform&) = default;
};

// Static: a map of target keys; Dynamic: one download for every target.
struct RemoteReleaseInner {
  struct Dynamic {
    ReleaseManifestPlatform platform;
    friend bool operator==(const Dynamic&, const Dynamic&) = default;
  };
  struct Static {
    std::map<std::string, ReleaseManifestPlatform> platforms;
    friend bool operator==(const Static&, const Static&) = default;
  };
  std::variant<Dynamic, Static> value;

  friend bool operator==(const RemoteReleaseInner&, const RemoteReleaseInner&) = default;
};

struct RemoteRelease {
  base::SemVer version;
  std::optional<std::string> notes;
  std::optional<OffsetDateTime> pub_date;
  RemoteReleaseInner data;

  // Reads a manifest document; every failure is a Json error.
  static std::expected<RemoteRelease, UpdaterError> from_json(const nlohmann::json& document);

  // The download URL / signature for a target key; a Static release without
  // that key fails with PlatformEntryMissing.
  std::expected<base::Url, UpdaterError> download_url(const std::string& key) const;
  std::expected<std::string, UpdaterError> signature(const std::string& key) const;

  // For debug records.
  nlohmann::json to_json() const;
};

}  // namespace orvia::updater
