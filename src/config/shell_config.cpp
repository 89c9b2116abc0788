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

constexpr std::string_view k_product_name = "Orvia Business Workspace";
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
constexpr std::string_view k_grant_window = "main";
constexpr std::string_view k_index_asset = "/index.html";

struct ServiceCommands {
  std::string_view service;
  std::initializer_list<std::string_view> commands;
};

// The default permission sets of the page services, all granted to the main
// window for local pages only.
const std::array<ServiceCommands, 12>& default_grants() {
  static const std::array<ServiceCommands, 12> table = {{
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "druvo_version", "version"}},
      {"dialog", {"message", "open", "save"}},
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
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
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

// --- UTF-8 -------------------------------------------------------------------

// Decodes one code point at `i` and advances past it. A byte that does not
// start a valid sequence stands for itself, so any byte string can be matched.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return b0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

// --- Assets ------------------------------------------------------------------

using BrotliDecoder = std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)>;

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
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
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

// --- Pattern -----------------------------------------------------------------

bool Pattern::Token::accepts(char32_t c) const {
  switch (kind) {
    case Kind::Literal:
      return c == ch;
    case Kind::AnyOne:
    case Kind::AnyRun:
      return true;
    case Kind::Class: {
      bool member = false;
      for (const Range& r : ranges) {
        if (c >= r.first && c <= r.last) {
          member = true;
          break;
        }
      }
      return member != negated;
    }
  }
  return false;
}

std::expected<Pattern, std::string> Pattern::compile(std::string_view text) {
  const std::u32string chars = decode_utf8(text);
  Pattern pattern{std::string(text)};
  for (std::size_t i = 0; i < chars.size(); ++i) {
    Token token;
    const char32_t c = chars[i];
    if (c == U'*') {
      // Runs of stars mean the same as one.
      if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == Token::Kind::AnyRun) continue;
      token.kind = Token::Kind::AnyRun;
    } else if (c == U'?') {
      token.kind = Token::Kind::AnyOne;
    } else if (c == U'[') {
      const std::size_t open = i;
      std::size_t j = i + 1;
      token.kind = Token::Kind::Class;
      if (j < chars.size() && (chars[j] == U'!' || chars[j] == U'^')) {
        token.negated = true;
        ++j;
      }
      bool closed = false;
      for (bool first = true; j < chars.size(); first = false) {
        if (chars[j] == U']' && !first) {
          closed = true;
          break;
        }
        Range range{chars[j], chars[j]};
        if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          range.last = chars[j + 2];
          if (range.last < range.first) {
            return std::unexpected(fmt::format(
                "invalid range in character class at position {} of pattern \"{}\"", open, text));
          }
          j += 3;
        } else {
          ++j;
        }
        token.ranges.push_back(range);
      }
      if (!closed) {
        return std::unexpected(
            fmt::format("unclosed character class at position {} of pattern \"{}\"", open, text));
      }
      i = j;
    } else {
      token.ch = c;
    }
    pattern.tokens_.push_back(std::move(token));
  }
  return pattern;
}

bool Pattern::matches(std::string_view subject) const {
  const std::u32string s = decode_utf8(subject);
  // Greedy match with backtracking to the last star: linear in practice and
  // never exponential, since a later star makes earlier choices final.
  std::size_t t = 0, k = 0;
  std::size_t star_t = std::u32string::npos, star_k = 0;
  while (k < s.size()) {
    if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
      star_t = t++;
      star_k = k;
    } else if (t < tokens_.size() && tokens_[t].accepts(s[k])) {
      ++t;
      ++k;
    } else if (star_t != std::u32string::npos) {
      t = star_t + 1;
      k = ++star_k;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) ++t;
  return t == tokens_.size();
}

// --- ShellConfig -------------------------------------------------------------

nlohmann::json ShellConfig::service_settings_for(const std::string& service) const {
  const auto it = service_settings.find(service);
  return it == service_settings.end() ? nlohmann::json::object() : it->second;
}

const std::vector<CommandGrant>& ShellConfig::grants_for(const std::string& command) const {
  static const std::vector<CommandGrant> none;
  const auto it = command_grants.find(command);
  return it == command_grants.end() ? none : it->second;
}

std::optional<std::string> ShellConfig::asset(std::string_view path) const {
  std::string decoded = base::percent_decode(path);
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  for (const std::string& candidate :
       {decoded, decoded + ".html", decoded + "/index.html", std::string(k_index_asset)}) {
    if (const auto it = assets.find(candidate); it != assets.end()) {
      return brotli_decompress(it->second);
    }
  }
  return std::nullopt;
}

std::string service_command(std::string_view service, std::string_view command) {
  return fmt::format("plugin:{}|{}", service, command);
}

std::expected<ShellConfig, std::string> build_shell_config() {
  return build_shell_config(build::updater_settings);
}

std::expected<ShellConfig, std::string> build_shell_config(std::string_view updater_settings) {
  ShellConfig config;

  config.product_name = k_product_name;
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

  auto main_window = Pattern::compile(k_grant_window);
  if (!main_window) {
    return std::unexpected(fmt::format("invalid window pattern: {}", main_window.error()));
  }
  for (const ServiceCommands& entry : default_grants()) {
    for (std::string_view command : entry.commands) {
      CommandGrant grant;
      grant.command = service_command(entry.service, command);
      grant.windows.push_back(*main_window);
      grant.context = CommandGrant::Context::Local;
      std::string key = grant.command;
      config.command_grants[std::move(key)].push_back(std::move(grant));
    }
  }

  config.default_window_icon = Icon{
      std::span<const std::uint8_t>(embedded::window_icon_rgba, embedded::window_icon_rgba_size),
      embedded::window_icon_rgba_width, embedded::window_icon_rgba_height};
  config.assets.emplace(
      std::string(k_index_asset),
      std::span<const std::uint8_t>(embedded::index_html_br, embedded::index_html_br_size));
  return config;
}

}  // namespace orvia::config
