/*
 * Builds the shell's configuration from values compiled into the program and answers lookups on
 * it. build_shell_config fills one object in steps: fixed texts, the updater's settings, the
 * parsed version, grants for local pages of the main window, then the icon and the page asset. The
 * first step that fails returns an error text, and the half-filled object goes no further. The
 * lookups then read the maps filled here; an unknown service or command gives an empty result, not
 * an error. Assets stay compressed until one is asked for.
 */
#include "config/shell_config.hpp"

#include <brotli/decode.h>
#include <fmt/core.h>

#include <array>
#include <memory>
#include <utility>

#include "base/bounded_json.hpp"
#include "base/percent_encoding.hpp"
#include "config/build_settings.hpp"
#include "config/embedded.hpp"

namespace orvia::config {
namespace {

constexpr std::string_view k_package_name = "orvia-desktop";
constexpr std::string_view k_authors = "Orvia Network";
constexpr std::string_view k_description =
    "Orvia Business Workspace -- installable desktop wrapper around the existing web app. "
    "No new features: same Business Workspace (orgs, departments, projects, documents, "
    "workflow, permissions, sharing, AI Assistant), rendered from the same URL, with native "
    "OS integration (tray, notifications, menu, auto-update) around it.";
constexpr std::array<std::string_view, 4> k_bundle_icons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
constexpr std::string_view k_asset_dir = "../dist";
constexpr std::string_view k_index_asset = "/index.html";

struct ServiceCommands {
  std::string_view service;
  // Does not own its elements: the list refers to a backing array, which lasts here because the
  // table it initialises is static. An entry filled by assigning a temporary list would be left
  // dangling.
  std::initializer_list<std::string_view> commands;
};

// The rest of the page API's default permission sets, granted to the main
// window for local pages only. No service here implements these commands:
// they are granted so that a local page calling one is told that the command
// (or its service) is not found, the answer for a command this platform
// lacks, rather than "not allowed by ACL", the answer for a right the page
// lacks. The commands the services do implement are not listed here: each is
// granted from its service's own command table (bridge::GrantTable::build).
const std::array<ServiceCommands, 11>& default_grants() {
  static const std::array<ServiceCommands, 11> table = {{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "druvo_version", "version"}},
      {"dialog", {"open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "list_channels", "permission_state", "register_action_types",
        "register_listener", "remove_active", "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
        "scale_factor",       "scene_identifier",   "theme",           "title"}},
  }};
  return table;
}

// --- Assets ------------------------------------------------------------------

using BrotliDecoder = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

// Unpacks a whole brotli stream held in memory, 4096 bytes at a time, so the unpacked size need
// not be known beforehand. Gives nullopt when the decoder cannot be created or the stream is
// damaged or cut short; partial output is never returned.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> input) {
  BrotliDecoder decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr),
                        &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  std::size_t available_in = input.size();
  const std::uint8_t* next_in = input.data();
  std::array<std::uint8_t, 4096> buffer{};
  while (true) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    // The decoder advances next_in and lowers available_in itself, so these two live outside the
    // loop, while the output pair is reset on each pass to reuse the buffer.
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is examined, because the call that reports success may also have
    // written the last bytes. An output of 10000 bytes arrives as 4096, 4096 and 1808.
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated stream
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

// --- ShellConfig -------------------------------------------------------------

nlohmann::json ShellConfig::service_settings_for(const std::string& service) const {
  // Returns a copy, so a caller may change it freely. A service without a block gets an empty
  // object, which looks the same as a block that is present but empty.
  const auto it = service_settings.find(service);
  return it == service_settings.end() ? nlohmann::json::object() : it->second;
}

const std::vector<CommandGrant>& ShellConfig::grants_for(const std::string& command) const {
  // Static, so that the reference returned for an unknown command stays valid after the call.
  static const std::vector<CommandGrant> none;
  const auto it = command_grants.find(command);
  return it == command_grants.end() ? none : it->second;
}

// Tries the exact path, then two page spellings, then the index page: "settings" becomes
// "/settings", "/settings.html", "/settings/index.html" and at last "/index.html". With the index
// page in the map, an unknown path therefore yields that page rather than nullopt. Each call
// decompresses afresh.
std::optional<std::string> ShellConfig::asset(std::string_view path) const {
  std::string decoded = base::percent_decode(path);
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  for (const std::string& candidate :
       {decoded, decoded + ".html", decoded + "/index.html", std::string(k_index_asset)}) {
    if (const auto it = assets.find(candidate); it != assets.end()) {
      // The first candidate found decides: if its data does not decompress, the result is nullopt
      // and later candidates are not tried.
      return brotli_decompress(it->second);
    }
  }
  return std::nullopt;
}

// Makes the key under which grants are stored: "dialog" and "open" give "plugin:dialog|open". The
// bridge's command requests use the same form, so a change here would stop grants from matching.
std::string service_command(std::string_view service, std::string_view command) {
  return fmt::format("plugin:{}|{}", service, command);
}

std::expected<ShellConfig, std::string> build_shell_config() {
  return build_shell_config(build::updater_settings);
}

// Takes the updater's settings as an argument, so a caller can supply a text other than the
// built-in one; everything else still comes from the build.
std::expected<ShellConfig, std::string> build_shell_config(std::string_view updater_settings) {
  ShellConfig config;

  config.product_name = product_name;
  config.version_text = build::version;
  config.identifier = build::identifier;
  config.package_name = k_package_name;
  config.authors = k_authors;
  config.description = k_description;
  config.workspace_origin = build::workspace_origin;

  config.bundle_icons.assign(k_bundle_icons.begin(), k_bundle_icons.end());
  config.asset_dir = k_asset_dir;
  config.toolkit_app_id = false;
  config.content_security_policy.reset();

  // Only the updater has a settings block; its validation belongs to the updater.
  auto parsed = base::parse_json(updater_settings);
  if (!parsed) {
    return std::unexpected(std::string("the embedded updater settings are not valid JSON: ") +
                           parsed.error());
  }
  nlohmann::json updater = std::move(*parsed);
  // Texts such as "[]" or "null" are valid JSON and pass the parse, so the type needs its own
  // check.
  if (!updater.is_object()) {
    return std::unexpected(std::string("the embedded updater settings are not a JSON object"));
  }
  config.service_settings.emplace("updater", std::move(updater));

  auto version = base::SemVer::parse(build::version);
  if (!version) {
    return std::unexpected(
        fmt::format("invalid version \"{}\": {}", build::version, version.error()));
  }
  config.version = std::move(*version);

  // The label is compiled as a glob, so a "*" or "[" in it would act as a wildcard or class, not
  // as plain text. Compiled once, then copied into every grant below.
  auto main_window = Pattern::compile(config.main_window_label);
  if (!main_window) {
    return std::unexpected(fmt::format("invalid window pattern: {}", main_window.error()));
  }
  for (const ServiceCommands& entry : default_grants()) {
    for (std::string_view command : entry.commands) {
      CommandGrant grant;
      grant.command = service_command(entry.service, command);
      grant.windows.push_back(*main_window);
      grant.context = CommandGrant::Context::Local;
      // The key is a separate copy, so grant.command is still filled when the grant moves into the
      // list. The index operator creates the list on first use; a command listed twice would gain
      // a second grant, not replace the first.
      std::string key = grant.command;
      config.command_grants[std::move(key)].push_back(std::move(grant));
    }
  }

  // The icon and the asset are spans over arrays built into the program. They own nothing, and
  // copies of the configuration share the same bytes.
  config.default_window_icon = Icon{
      std::span<const std::uint8_t>(embedded::window_icon_rgba, embedded::window_icon_rgba_size),
      embedded::window_icon_rgba_width, embedded::window_icon_rgba_height};
  // Stored under the same name that asset() tries last, which is what makes this page the
  // fallback. The bytes remain brotli data here, so code reading the map directly must decompress
  // them itself.
  config.assets.emplace(
      std::string(k_index_asset),
      std::span<const std::uint8_t>(embedded::index_html_br, embedded::index_html_br_size));
  return config;
}

}  // namespace orvia::config
