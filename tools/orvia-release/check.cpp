// orvia-release check: asks the release feed exactly as the installed app
// does at start-up and prints what it would be offered.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "release_tool.hpp"

namespace orvia::release {

namespace {

constexpr const char* kNothing = "no update offered: the feed has nothing newer than ";

}  // namespace

int run_check(std::span<const std::string> args) {
  auto options = parse_options(args, {"settings", "current-version", "bundle-type"});
  if (!options) {
    std::fprintf(stderr, "orvia-release check: %s\n", options.error().c_str());
    return kUsage;
  }
  if (!options->positional.empty()) {
    std::fprintf(stderr, "orvia-release check: unexpected argument %s\n", options->positional[0].c_str());
    return kUsage;
  }
  auto context = load_context(*options);
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().c_str());
    return kFailed;
  }
  auto updater = builder_for(*context).build();
  if (!updater) {
    std::fprintf(stderr, "%s\n", updater.error().to_string().c_str());
    return kFailed;
  }
  auto offered = updater->check();
  if (!offered) {
    std::fprintf(stderr, "%s\n", offered.error().to_string().c_str());
    return kFailed;
  }
  if (!offered->has_value()) {
    std::printf("%s%s\n", kNothing, context->current_version.to_string().c_str());
    return kOk;
  }
  const updater::Update& update = **offered;
  const nlohmann::json out = {
      {"version", update.version},
      {"current_version", update.current_version},
      {"date", update.date ? nlohmann::json(update.date->to_string()) : nlohmann::json(nullptr)},
      {"body", update.body ? nlohmann::json(*update.body) : nlohmann::json(nullptr)},
      {"download_url", update.download_url.str()},
      {"signature", update.signature},
      {"target", update.target},
  };
  std::printf("%s\n", out.dump(2).c_str());
  return kOk;
}

}  // namespace orvia::release
