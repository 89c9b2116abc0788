/*
 * Reads the updater's settings block from JSON into a Config and checks the endpoints' schemes.
 * read_settings is the complete path: Config::from_json first, then validate_endpoints, which
 * needs the insecure-transport flag that from_json has read. Config::from_json alone accepts
 * endpoints of other schemes than https. Keys are fetched through lookup, which handles the second
 * spelling some of them have; keys it is not asked for are ignored.
 */
#include "updater/settings.hpp"

#include <fmt/format.h>

#include "base/expected.hpp"
#include "updater/json_type.hpp"

namespace orvia::updater {

namespace {

using nlohmann::json;

// The value under `key` or its `alias`; both present is a duplicate.
std::expected<const json*, UpdaterError> lookup(const json& object, std::string_view key,
                                                std::string_view alias = {}) {
  const auto a = object.find(key);
  // An empty alias means the key has one spelling, and end() then stands for "not found".
  const auto b = alias.empty() ? object.end() : object.find(alias);
  if (a != object.end() && b != object.end()) {
    return std::unexpected(UpdaterError::json(fmt::format("duplicate field `{}`", key)));
  }
  // Points into `object`. A JSON null is returned as a found value, unlike the nullptr for a
  // missing key, so each caller decides what null means.
  if (a != object.end()) return &*a;
  if (b != object.end()) return &*b;
  return nullptr;
}

// Only a missing key means false. Null, 1 or "true" is an error, so a mistyped flag is reported
// and not silently turned off.
std::expected<bool, UpdaterError> read_flag(const json& object, std::string_view key,
                                            std::string_view alias) {
  const json* value = ORVIA_TRY(lookup(object, key, alias));
  if (value == nullptr) return false;
  if (!value->is_boolean()) return std::unexpected(invalid_json_type(*value, "a boolean"));
  return value->get<bool>();
}

// One item of another type fails the whole list; an empty array gives an empty list.
std::expected<std::vector<std::string>, UpdaterError> read_strings(const json& value) {
  if (!value.is_array()) return std::unexpected(invalid_json_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::unexpected(invalid_json_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::expected<WindowsConfig, UpdaterError> read_windows(const json& object) {
  if (!object.is_object())
    return std::unexpected(invalid_json_type(object, "struct WindowsConfig"));
  // Keys that are missing leave this object's default values in place.
  WindowsConfig windows;
  if (const json* mode = ORVIA_TRY(lookup(object, "installMode", "install-mode"))) {
    const json& value = *mode;
    if (!value.is_string())
      return std::unexpected(invalid_json_type(value, "enum WindowsUpdateInstallMode"));
    const auto& text = value.get_ref<const std::string&>();
    // Matches exactly, case included: "Quiet" is an unknown variant.
    if (text == "basicUi")
      windows.install_mode = WindowsUpdateInstallMode::BasicUi;
    else if (text == "quiet")
      windows.install_mode = WindowsUpdateInstallMode::Quiet;
    else if (text == "passive")
      windows.install_mode = WindowsUpdateInstallMode::Passive;
    else {
      return std::unexpected(UpdaterError::json(fmt::format(
          "unknown variant `{}`, expected one of `basicUi`, `quiet`, `passive`", text)));
    }
  }
  if (const json* args = ORVIA_TRY(lookup(object, "installerArgs", "installer-args")))
    windows.installer_args = ORVIA_TRY(read_strings(*args));
  return windows;
}

}  // namespace

std::expected<Config, UpdaterError> Config::from_json(const json& block) {
  if (!block.is_object()) return std::unexpected(invalid_json_type(block, "struct Config"));
  Config config;

  // May be left out, which leaves the list empty, but null fails as not being a sequence.
  if (const json* endpoints = ORVIA_TRY(lookup(block, "endpoints"))) {
    const std::vector<std::string> texts = ORVIA_TRY(read_strings(*endpoints));
    for (const auto& text : texts) {
      // Order is kept, and the first text that does not parse fails the block. The scheme is not
      // looked at here.
      auto url = base::Url::parse(text);
      if (!url) {
        return std::unexpected(
            UpdaterError::json(fmt::format("invalid value: string \"{}\", expected a URL: {}",
                                           base::redact_url_text(text), url.error())));
      }
      config.endpoints.push_back(std::move(*url));
    }
  }

  // Required, with null rejected by the type check. Only the type is checked; the key's text is
  // stored as it is. Since endpoints are read earlier, a bad endpoint is reported before a missing
  // pubkey.
  const json* pubkey = ORVIA_TRY(lookup(block, "pubkey"));
  if (pubkey == nullptr) return std::unexpected(UpdaterError::json("missing field `pubkey`"));
  if (!pubkey->is_string()) return std::unexpected(invalid_json_type(*pubkey, "a string"));
  config.pubkey = pubkey->get<std::string>();

  const json* windows = ORVIA_TRY(lookup(block, "windows"));
  // Null means the same as absent here, which holds for no other key of this block.
  if (windows != nullptr && !windows->is_null()) config.windows = ORVIA_TRY(read_windows(*windows));

  struct Flag {
    std::string_view key, alias;
    // A pointer to member lets one loop fill all the flags; another flag needs its field in Config
    // and a row in the table.
    bool Config::*field;
  };
  static constexpr Flag kFlags[] = {
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       &Config::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
       &Config::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
       &Config::dangerous_accept_invalid_hostnames},
  };
  for (const auto& flag : kFlags) {
    // `.` binds tighter than `.*`, so this is config.*(flag.field).
    config.*flag.field = ORVIA_TRY(read_flag(block, flag.key, flag.alias));
  }
  return config;
}

// With `insecure` set nothing is checked. Otherwise a single endpoint that is not https rejects
// the whole list, while an empty list passes.
std::expected<void, UpdaterError> validate_endpoints(const std::vector<base::Url>& endpoints,
                                                     bool insecure) {
  if (insecure) return {};
  for (const auto& endpoint : endpoints) {
    if (endpoint.scheme() != "https") return std::unexpected(UpdaterError::insecure_endpoint());
  }
  return {};
}

std::expected<Config, UpdaterError> read_settings(const json& block) {
  Config config = ORVIA_TRY(Config::from_json(block));
  // Has to follow the complete parse: the flag sits in the same block as the endpoints but is read
  // after them.
  ORVIA_TRY(validate_endpoints(config.endpoints, config.dangerous_insecure_transport_protocol));
  return config;
}

}  // namespace orvia::updater
