#pragma once
// The updater's settings block of the embedded configuration.
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "updater/error.hpp"

namespace orvia::updater {

enum class WindowsUpdateInstallMode { BasicUi, Quiet, Passive };

struct WindowsConfig {
  WindowsUpdateInstallMode install_mode = WindowsUpdateInstallMode::Passive;
  std::vector<std::string> installer_args;

  friend bool operator==(const WindowsConfig&, const WindowsConfig&) = default;
};

struct Config {
  std::vector<base::Url> endpoints;  // URL templates, tried in order
  std::string pubkey;                // base64 of a minisign public-key file, unchecked here
  std::optional<WindowsConfig> windows;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;

  // Reads the block (camelCase keys with kebab-case aliases; unknown keys
  // ignored); a malformed block is a Json error. Does not run
  // validate_endpoints.
  static std::expected<Config, UpdaterError> from_json(const nlohmann::json& block);

  friend bool operator==(const Config&, const Config&) = default;
};

// Unless `insecure`, every endpoint must use https.
std::expected<void, UpdaterError> validate_endpoints(const std::vector<base::Url>& endpoints,
                                                     bool insecure);

// Reading followed by validation, as done once at start-up.
std::expected<Config, UpdaterError> read_settings(const nlohmann::json& block);

}  // namespace orvia::updater
