// orvia-release check: asks the release feed exactly as the installed app
// does at start-up and prints what it would be offered.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "release_tool.hpp"

namespace orvia::release {

int run_check(std::span<const std::string> args) {
  auto options =
      parse_command_options("check", args, {"settings", "current-version", "bundle-type"});
  if (!options) return options.error();
  auto answer = ask_feed(*options);
  if (!answer) return answer.error();
  if (!answer->offered) {
    std::printf("%s%s\n", kNothingNewer, answer->context.current_version.to_string().c_str());
    return kOk;
  }
  const updater::Update& update = *answer->offered;
  const nlohmann::json out = {
      {"version", update.version},
      {"current_version", update.current_version},
      {"date", update.date ? nlohmann::json(update.date->to_string()) : nlohmann::json(nullptr)},
      {"body", update.body ? nlohmann::json(*update.body) : nlohmann::json(nullptr)},
      {"download_url", update.download_url.redacted()},
      {"signature", update.signature},
      {"target", update.target},
  };
  std::printf("%s\n", out.dump(2).c_str());
  return kOk;
}

}  // namespace orvia::release
