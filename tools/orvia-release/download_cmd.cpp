// orvia-release download: checks the feed, downloads the offered file and
// verifies its signature exactly as the installed app does, then writes the
// verified bytes to a path. The download's events go to standard output as
// JSON lines; the outcome goes to standard error.
//
//   orvia-release download --output PATH [--settings FILE]
//       [--current-version V] [--bundle-type KIND] [--timeout MS]
#include <charconv>
#include <cstdio>
#include <string>

#include "release_tool.hpp"
#include "updater/download.hpp"

namespace orvia::release {

int run_download(std::span<const std::string> args) {
  auto options = parse_command_options(
      "download", args, {"output", "settings", "current-version", "bundle-type", "timeout"});
  if (!options) return options.error();
  const auto output = options->get("output");
  if (!output || output->empty()) {
    std::fprintf(stderr, "orvia-release download: --output PATH is required\n");
    return kUsage;
  }
  std::optional<std::chrono::milliseconds> timeout;
  if (auto text = options->get("timeout")) {
    std::uint64_t ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec != std::errc() || end != text->data() + text->size() ||
        ms > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count())) {
      std::fprintf(stderr, "orvia-release download: --timeout takes milliseconds, got %s\n",
                   text->c_str());
      return kUsage;
    }
    timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
  }

  auto answer = ask_feed(*options);
  if (!answer) return answer.error();
  if (!answer->offered) {
    // Nothing to download is a failure here: the caller asked for a file.
    std::fprintf(stderr, "%s%s\n", kNothingNewer,
                 answer->context.current_version.to_string().c_str());
    return kFailed;
  }
  updater::Update update = std::move(*answer->offered);
  if (timeout) update.timeout = timeout;

  auto bytes =
      updater::download(update, updater::event_hooks([](const updater::DownloadEvent& event) {
                          std::printf("%s\n", event.to_json().dump().c_str());
                        }));
  std::fflush(stdout);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().to_string().c_str());
    return kFailed;
  }
  const std::string_view verified(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (auto written = write_atomically(*output, verified); !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return kFailed;
  }
  std::fprintf(stderr, "verified %zu bytes of %s from %s, written to %s\n", bytes->size(),
               update.version.c_str(), update.download_url.redacted().c_str(), output->c_str());
  return kOk;
}

}  // namespace orvia::release
