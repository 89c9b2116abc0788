/*
 * Turns the update feed's JSON manifest into a RemoteRelease, answers lookups on it by target key,
 * and writes it back as JSON. from_json checks the document field by field and returns at the
 * first failure, so the order of its checks decides which error a manifest with several mistakes
 * reports. A non-null `platforms` member selects the Static form; without one, a top-level url and
 * signature are required and become the Dynamic form. download_url and signature share
 * find_platform, so both pick the same entry for a key.
 */
#include "updater/release.hpp"

#include <fmt/format.h>

#include "base/expected.hpp"
#include "updater/json_type.hpp"

namespace orvia::updater {

namespace {

using nlohmann::json;

// These two texts belong to the form without `platforms`; inside a map entry, read_platform
// reports the same gaps as "missing field".
constexpr std::string_view kUrlNotSet = "the `url` field was not set on the updater response";
constexpr std::string_view kSignatureNotSet =
    "the `signature` field was not set on the updater response";
constexpr std::string_view kPubDateInvalid = "invalid value for `pub_date`: ";

// A member that counts as absent when missing or null.
const json* member(const json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into `object`, so the result is usable only while the document is alive and unchanged.
  return &*it;
}

// Missing and null both give an empty optional, but a value of another type is an error. An empty
// string is kept as a value.
std::expected<std::optional<std::string>, UpdaterError> optional_string(const json& object,
                                                                        std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_string()) return std::unexpected(invalid_json_type(*value, "a string"));
  return value->get<std::string>();
}

std::expected<base::Url, UpdaterError> read_url(const json& value) {
  if (!value.is_string()) return std::unexpected(invalid_json_type(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  auto url = base::Url::parse(text);
  if (!url) {
    // The rejected text enters the message only through base::redact_url_text; any new message
    // quoting it has to do the same.
    return std::unexpected(
        UpdaterError::json(fmt::format("invalid value: string \"{}\", expected a URL: {}",
                                       base::redact_url_text(text), url.error())));
  }
  return std::move(*url);
}

// Reads the url completely before looking at the signature, so an entry with both wrong reports
// the url. A null member counts as missing. The signature is checked only for being a string; its
// content is not decoded here.
std::expected<ReleaseManifestPlatform, UpdaterError> read_platform(const json& value) {
  if (!value.is_object())
    return std::unexpected(invalid_json_type(value, "struct ReleaseManifestPlatform"));
  const json* url = member(value, "url");
  if (url == nullptr) return std::unexpected(UpdaterError::json("missing field `url`"));
  base::Url parsed_url = ORVIA_TRY(read_url(*url));
  const json* signature = member(value, "signature");
  if (signature == nullptr) return std::unexpected(UpdaterError::json("missing field `signature`"));
  if (!signature->is_string()) return std::unexpected(invalid_json_type(*signature, "a string"));
  return ReleaseManifestPlatform{std::move(parsed_url), signature->get<std::string>()};
}

// A Dynamic release ignores `key` and gives its single entry; a Static one needs an exact match
// and gives null otherwise. The pointer refers into `data`, so callers copy what they need out of
// it.
const ReleaseManifestPlatform* find_platform(const RemoteReleaseInner& data,
                                             const std::string& key) {
  if (const auto* dynamic = std::get_if<RemoteReleaseInner::Dynamic>(&data.value))
    return &dynamic->platform;
  // std::get throws on the wrong alternative, but Dynamic was ruled out above and the variant has
  // only these two.
  const auto& platforms = std::get<RemoteReleaseInner::Static>(data.value).platforms;
  const auto it = platforms.find(key);
  return it == platforms.end() ? nullptr : &it->second;
}

json platform_json(const ReleaseManifestPlatform& platform) {
  // The JSON library reads a brace list of pairs that start with a string as an object, not as an
  // array.
  return json{{"url", platform.url.str()}, {"signature", platform.signature}};
}

}  // namespace

std::expected<RemoteRelease, UpdaterError> RemoteRelease::from_json(const json& document) {
  if (!document.is_object())
    return std::unexpected(invalid_json_type(document, "struct RemoteRelease"));
  RemoteRelease release;

  // `name` is accepted in place of `version`, never together with it.
  const auto version_it = document.find("version");
  const auto name_it = document.find("name");
  // Looked up with find, not member(), so null counts as present: {"version": null, "name":
  // "1.0.0"} is a duplicate, and a lone null version fails the type check below.
  if (version_it != document.end() && name_it != document.end()) {
    return std::unexpected(UpdaterError::json("duplicate field `version`"));
  }
  // At most one of the two exists here. With neither, name_it is end(), which the next check
  // catches.
  const auto version_value = version_it != document.end() ? version_it : name_it;
  if (version_value == document.end())
    return std::unexpected(UpdaterError::json("missing field `version`"));
  if (!version_value->is_string())
    return std::unexpected(invalid_json_type(*version_value, "a string"));
  // Only the view is shortened, not the document's string. Each leading lowercase v goes, so
  // "vv1.2.3" is parsed as "1.2.3".
  std::string_view version_text = version_value->get_ref<const std::string&>();
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto version = base::SemVer::parse(version_text);
  if (!version) return std::unexpected(UpdaterError::json(version.error()));
  release.version = std::move(*version);

  release.notes = ORVIA_TRY(optional_string(document, "notes"));

  // The date may be absent, but one that is present and does not parse fails the whole manifest.
  if (auto pub_date = ORVIA_TRY(optional_string(document, "pub_date"))) {
    auto date = parse_rfc3339(*pub_date);
    if (!date)
      return std::unexpected(UpdaterError::json(std::string(kPubDateInvalid) + date.error()));
    release.pub_date = *date;
  }

  // An empty object is a valid Static release in which every lookup fails; null falls through to
  // the top-level form.
  if (const json* platforms = member(document, "platforms")) {
    if (!platforms->is_object()) return std::unexpected(invalid_json_type(*platforms, "a map"));
    RemoteReleaseInner::Static data;
    // One bad entry rejects the manifest, even if its key is for a different target than the one
    // later asked for.
    for (const auto& [key, value] : platforms->items()) {
      data.platforms.insert_or_assign(key, ORVIA_TRY(read_platform(value)));
    }
    release.data.value = std::move(data);
  } else {
    // The top-level url and signature are read only for this form.
    const json* url = member(document, "url");
    if (url == nullptr) return std::unexpected(UpdaterError::json(std::string(kUrlNotSet)));
    base::Url parsed_url = ORVIA_TRY(read_url(*url));
    const json* signature = member(document, "signature");
    if (signature == nullptr)
      return std::unexpected(UpdaterError::json(std::string(kSignatureNotSet)));
    if (!signature->is_string()) return std::unexpected(invalid_json_type(*signature, "a string"));
    release.data.value = RemoteReleaseInner::Dynamic{
        ReleaseManifestPlatform{std::move(parsed_url), signature->get<std::string>()}};
  }
  return release;
}

std::expected<base::Url, UpdaterError> RemoteRelease::download_url(const std::string& key) const {
  const auto* platform = find_platform(data, key);
  if (platform == nullptr) return std::unexpected(UpdaterError::platform_entry_missing(key));
  return platform->url;
}

std::expected<std::string, UpdaterError> RemoteRelease::signature(const std::string& key) const {
  const auto* platform = find_platform(data, key);
  if (platform == nullptr) return std::unexpected(UpdaterError::platform_entry_missing(key));
  return platform->signature;
}

// Missing notes and pub_date are written as null, which from_json reads as absent. The date is
// rendered afresh: "2024-05-01 12:00:00z" comes out as "2024-05-01T12:00:00Z".
json RemoteRelease::to_json() const {
  json out{{"version", version.to_string()},
           {"notes", notes ? json(*notes) : json(nullptr)},
           {"pub_date", pub_date ? json(pub_date->to_string()) : json(nullptr)}};
  if (const auto* dynamic = std::get_if<RemoteReleaseInner::Dynamic>(&data.value)) {
    out["url"] = dynamic->platform.url.str();
    out["signature"] = dynamic->platform.signature;
  } else {
    // Starts as an object because a default json is null; an empty map would then be written as
    // null, which from_json takes for no `platforms` at all.
    json platforms = json::object();
    for (const auto& [key, platform] : std::get<RemoteReleaseInner::Static>(data.value).platforms) {
      platforms[key] = platform_json(platform);
    }
    out["platforms"] = std::move(platforms);
  }
  return out;
}

}  // namespace orvia::updater
