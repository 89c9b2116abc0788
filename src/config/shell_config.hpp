#pragma once
// The embedded configuration record: everything the program knows about
// itself without reading a file. Built once at start-up, read-only after.
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/semver.hpp"
#include "config/pattern.hpp"

namespace orvia::config {

// The product's name as people see it: window titles, dialog headings, the
// update question and notifications without a title of their own.
inline constexpr std::string_view product_name = "Orvia Business Workspace";
// The label of the main window: the application opens it, its menu and tray
// items act on it, and the default grants name it.
inline constexpr std::string_view main_window_label = "main";

struct Icon {
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct CommandGrant {
  enum class Context { Local, Remote };
  std::string command;  // service commands as "plugin:<service>|<command>"
  std::vector<Pattern> windows;
  std::vector<Pattern> webviews;
  Context context = Context::Local;
  std::string remote_origin;  // Remote: scheme://host[:port]; matches every path under it
};

struct ShellConfig {
  std::string product_name;
  std::string main_window_label{config::main_window_label};
  std::string version_text;
  base::SemVer version;
  std::string identifier;
  std::string package_name;
  std::string authors;
  std::string description;
  std::vector<std::string> bundle_icons;
  std::string asset_dir;
  std::optional<Icon> default_window_icon;
  bool toolkit_app_id = false;
  std::optional<std::string> content_security_policy;
  std::map<std::string, nlohmann::json> service_settings;
  std::map<std::string, std::vector<CommandGrant>> command_grants;
  std::map<std::string, std::span<const std::uint8_t>> assets;  // path -> brotli bytes

  // The workspace origin given to the build (scheme://host[:port]).
  std::string workspace_origin;

  // The settings block of a service; an empty object when it has none.
  nlohmann::json service_settings_for(const std::string& service) const;
  // The grants of a command string; empty when it has none.
  const std::vector<CommandGrant>& grants_for(const std::string& command) const;
  // Decompressed bytes of the asset serving `path` (percent-decoded first):
  // path, path + ".html", path + "/index.html", else "index.html".
  std::optional<std::string> asset(std::string_view path) const;
};

// The command string of a service command on the bridge.
std::string service_command(std::string_view service, std::string_view command);

// Builds the record; fails only when a constant does not parse.
std::expected<ShellConfig, std::string> build_shell_config();
// The same with another updater settings text in place of the embedded one
// (the text must be a JSON object).
std::expected<ShellConfig, std::string> build_shell_config(std::string_view updater_settings);

}  // namespace orvia::config
