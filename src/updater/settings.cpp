#include "updater/settings.hpp"

#include <fmt/format.h>

#include "updater/json_type.hpp"

namespace orvia::updater {

namespace {

using nlohmann::json;

// The value under `key` or its `alias`; both present is a duplicate.
std::expected<const json*, UpdaterError> lookup(const json& object, std::string_view key,
                                                std::string_view alias = {}) {
  const auto a = object.find(key);
  const auto b = alias.empty() ? object.end() : object.find(alias);
  if (a != object.end() && b != object.end()) {
    return std::unexpected(UpdaterError::json(fmt::format("duplicate field `{}`", key)));
  }
  if (a != object.end()) return &*a;
  if (b != object.end()) return &*b;
  return nullptr;
}

std::expected<bool, UpdaterError> read_flag(const json& object, std::string_view key,
                                            std::string_view alias) {
  auto value = lookup(object, key, alias);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return false;
  if (!(*value)->is_boolean()) return std::unexpected(invalid_json_type(**value, "a boolean"));
  return (*value)->get<bool>();
}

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
  WindowsConfig windows;
  auto mode = lookup(object, "installMode", "install-mode");
  if (!mode) return std::unexpected(mode.error());
  if (*mode != nullptr) {
    const json& value = **mode;
    if (!value.is_string())
      return std::unexpected(invalid_json_type(value, "enum WindowsUpdateInstallMode"));
    const auto& text = value.get_ref<const std::string&>();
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
  auto args = lookup(object, "installerArgs", "installer-args");
  if (!args) return std::unexpected(args.error());
  if (*args != nullptr) {
    auto list = read_strings(**args);
    if (!list) return std::unexpected(list.error());
    windows.installer_args = std::move(*list);
  }
  return windows;
}

}  // namespace

std::expected<Config, UpdaterError> Config::from_json(const json& block) {
  if (!block.is_object()) return std::unexpected(invalid_json_type(block, "struct Config"));
  Config config;

  auto endpoints = lookup(block, "endpoints");
  if (!endpoints) return std::unexpected(endpoints.error());
  if (*endpoints != nullptr) {
    auto texts = read_strings(**endpoints);
    if (!texts) return std::unexpected(texts.error());
    for (const auto& text : *texts) {
      auto url = base::Url::parse(text);
      if (!url) {
        return std::unexpected(
            UpdaterError::json(fmt::format("invalid value: string \"{}\", expected a URL: {}",
                                           base::redact_url_text(text), url.error())));
      }
      config.endpoints.push_back(std::move(*url));
    }
  }

  auto pubkey = lookup(block, "pubkey");
  if (!pubkey) return std::unexpected(pubkey.error());
  if (*pubkey == nullptr) return std::unexpected(UpdaterError::json("missing field `pubkey`"));
  if (!(*pubkey)->is_string()) return std::unexpected(invalid_json_type(**pubkey, "a string"));
  config.pubkey = (*pubkey)->get<std::string>();

  auto windows = lookup(block, "windows");
  if (!windows) return std::unexpected(windows.error());
  if (*windows != nullptr && !(*windows)->is_null()) {
    auto parsed = read_windows(**windows);
    if (!parsed) return std::unexpected(parsed.error());
    config.windows = std::move(*parsed);
  }

  struct Flag {
    std::string_view key, alias;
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
    auto value = read_flag(block, flag.key, flag.alias);
    if (!value) return std::unexpected(value.error());
    config.*flag.field = *value;
  }
  return config;
}

std::expected<void, UpdaterError> validate_endpoints(const std::vector<base::Url>& endpoints,
                                                     bool insecure) {
  if (insecure) return {};
  for (const auto& endpoint : endpoints) {
    if (endpoint.scheme() != "https") return std::unexpected(UpdaterError::insecure_endpoint());
  }
  return {};
}

std::expected<Config, UpdaterError> read_settings(const json& block) {
  auto config = Config::from_json(block);
  if (!config) return config;
  if (auto ok =
          validate_endpoints(config->endpoints, config->dangerous_insecure_transport_protocol);
      !ok) {
    return std::unexpected(ok.error());
  }
  return config;
}

}  // namespace orvia::updater
