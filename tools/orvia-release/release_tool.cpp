#include "release_tool.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "config/shell_config.hpp"

namespace orvia::release {

std::optional<std::string> Options::get(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::expected<Options, std::string> parse_options(std::span<const std::string> args,
                                                  std::initializer_list<std::string_view> names) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!arg.starts_with("--")) {
      options.positional.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (std::ranges::find(names, std::string_view(name)) == names.end()) {
      return std::unexpected("unknown option --" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected("option --" + name + " needs a value");
      value = args[++i];
    }
    if (options.values.contains(name)) return std::unexpected("option --" + name + " given twice");
    options.values.emplace(std::move(name), std::move(*value));
  }
  return options;
}

std::expected<Options, int> parse_command_options(std::string_view command, std::span<const std::string> args,
                                                  std::initializer_list<std::string_view> names) {
  auto options = parse_options(args, names);
  if (!options) {
    std::fprintf(stderr, "orvia-release %.*s: %s\n", static_cast<int>(command.size()), command.data(),
                 options.error().c_str());
    return std::unexpected(kUsage);
  }
  if (!options->positional.empty()) {
    std::fprintf(stderr, "orvia-release %.*s: unexpected argument %s\n", static_cast<int>(command.size()),
                 command.data(), options->positional[0].c_str());
    return std::unexpected(kUsage);
  }
  return std::move(*options);
}

std::expected<Context, std::string> load_context(const Options& options) {
  auto shell_config = config::build_shell_config();
  if (!shell_config) return std::unexpected("the embedded configuration does not build: " + shell_config.error());

  Context context;
  context.app_name = shell_config->product_name;
  context.current_version = shell_config->version;
  context.bundle_type = updater::current_bundle_type();

  nlohmann::json block = shell_config->service_settings_for("updater");
  if (auto file = options.get("settings")) {
    std::ifstream in(*file, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + *file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    block = nlohmann::json::parse(text, nullptr, false);
    if (block.is_discarded()) return std::unexpected(*file + " is not JSON");
  }
  auto config = updater::read_settings(block);
  if (!config) return std::unexpected(config.error().to_string());
  context.config = std::move(*config);

  if (auto text = options.get("current-version")) {
    auto version = config::SemVer::parse(*text);
    if (!version) return std::unexpected("--current-version: " + version.error());
    context.current_version = std::move(*version);
  }
  if (auto kind = options.get("bundle-type")) {
    if (*kind == "unknown") {
      context.bundle_type = std::nullopt;
    } else if (auto type = updater::bundle_type_from_name(*kind)) {
      context.bundle_type = type;
    } else {
      return std::unexpected("--bundle-type: expected deb, rpm, appimage, msi, nsis or unknown, got " + *kind);
    }
  }
  return context;
}

updater::UpdaterBuilder builder_for(const Context& context) {
  updater::UpdaterBuilder builder(context.app_name, context.current_version, context.config);
  builder.bundle_type(context.bundle_type);
  return builder;
}

std::expected<FeedAnswer, int> ask_feed(const Options& options) {
  auto context = load_context(options);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return std::unexpected(kFailed);
  }
  auto updater = builder_for(*context).build();
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().to_string().c_str());
    return std::unexpected(kFailed);
  }
  auto offered = updater->check();
  if (!offered) {
    std::fprintf(stderr, "%s\n", offered.error().to_string().c_str());
    return std::unexpected(kFailed);
  }
  return FeedAnswer{std::move(*context), std::move(*offered)};
}

}  // namespace orvia::release
