// orvia-release download: checks the feed, downloads the offered file and
// verifies its signature exactly as the installed app does, then writes the
// verified bytes to a path. The download's events go to standard output as
// JSON lines; the outcome goes to standard error.
//
//   orvia-release download --output PATH [--settings FILE]
//       [--current-version V] [--bundle-type KIND] [--timeout MS]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "release_tool.hpp"
#include "updater/download.hpp"

namespace orvia::release {

namespace {

// Writes next to `path` and renames into place, so a failure never leaves a
// partial file under the final name.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path,
                                                  const std::vector<std::uint8_t>& bytes) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(tmpl + ": " + std::strerror(errno));
  auto fail = [&](const char* what) {
    const std::string text = std::string(what) + " " + path.string() + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(text);
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // mkstemp makes the file private; a release artifact is an ordinary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0 || ::fsync(fd) != 0) return fail("cannot write");
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const std::string text = "cannot write " + path.string() + ": " + std::strerror(errno);
    ::unlink(tmpl.c_str());
    return std::unexpected(text);
  }
  return {};
}

}  // namespace

int run_download(std::span<const std::string> args) {
  auto options = parse_command_options("download", args,
                                       {"output", "settings", "current-version", "bundle-type", "timeout"});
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
      std::fprintf(stderr, "orvia-release download: --timeout takes milliseconds, got %s\n", text->c_str());
      return kUsage;
    }
    timeout = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
  }

  auto answer = ask_feed(*options);
  if (!answer) return answer.error();
  if (!answer->offered) {
    // Nothing to download is a failure here: the caller asked for a file.
    std::fprintf(stderr, "%s%s\n", kNothingNewer, answer->context.current_version.to_string().c_str());
    return kFailed;
  }
  updater::Update update = std::move(*answer->offered);
  if (timeout) update.timeout = timeout;

  auto bytes = updater::download_with_events(update, [](const updater::DownloadEvent& event) {
    std::printf("%s\n", event.to_json().dump().c_str());
  });
  std::fflush(stdout);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().to_string().c_str());
    return kFailed;
  }
  if (auto written = write_atomically(*output, *bytes); !written) {
    std::fprintf(stderr, "%s\n", written.error().c_str());
    return kFailed;
  }
  std::fprintf(stderr, "verified %zu bytes of %s from %s, written to %s\n", bytes->size(),
               update.version.c_str(), update.download_url.str().c_str(), output->c_str());
  return kOk;
}

}  // namespace orvia::release
