// orvia-release manifest: writes the feed's latest.json for a release from
// its artifacts and their .minisig files, after checking everything the
// installed app will check: each signature verifies with the app's public
// key (or the one given), a package's own version or an AppImage's signed
// version statement is --version, the version, date and URLs read back with
// the app's own manifest reader, and every kind of installed copy finds its
// entry.
//
//   orvia-release manifest --version V --base-url URL [--notes TEXT | --notes-file FILE]
//       [--pub-date DATE] [--pubkey FILE] [--output FILE] [--partial] ARTIFACT...
//
// An ARTIFACT is FILE or KEY=FILE. Without a key, the file name says it:
// orvia-desktop_0.2.0_amd64.deb is linux-x86_64-deb, orvia-desktop-0.2.0.x86_64.rpm
// linux-x86_64-rpm, *_amd64.AppImage[.tar.gz] linux-x86_64-appimage. Its
// signature is FILE.minisig; its URL is the base URL, a slash, and the file
// name percent-encoded.
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "base/percent_encoding.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "release_tool.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/package_version.hpp"
#include "updater/release.hpp"
#include "updater/rfc3339.hpp"

namespace orvia::release {

namespace {

using nlohmann::json;

constexpr const char* kDefaultOutput = "latest.json";

// The package kinds an installed copy can be, and so the lookups the feed
// must answer (the app asks linux-<arch>-<kind>, then linux-<arch>).
constexpr std::array<std::string_view, 3> kInstalledKinds = {"deb", "rpm", "appimage"};
constexpr std::string_view kArch = "x86_64";

// Processor names as the packages write them, to the updater's names.
std::optional<std::string_view> arch_from_package_name(std::string_view name) {
  static const std::map<std::string_view, std::string_view> names = {
      {"amd64", "x86_64"}, {"x86_64", "x86_64"}, {"arm64", "aarch64"}, {"aarch64", "aarch64"},
      {"i386", "x86"},     {"i686", "x86"},      {"armhf", "arm"},     {"armv7hl", "arm"}};
  const auto it = names.find(name);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// The target key a file name stands for, if it says.
std::optional<std::string> key_from_file_name(const std::string& name) {
  static const std::regex deb(R"(.*_([A-Za-z0-9]+)\.deb)");
  static const std::regex rpm(R"(.*\.([A-Za-z0-9_]+)\.rpm)");
  // An AppImage's name joins the processor with "-", "_" or "."; x86_64 itself holds a "_".
  static const std::regex appimage(
      R"(.*[-_.](x86_64|amd64|aarch64|arm64|i386|i686|armhf|armv7hl)\.AppImage(\.tar\.gz)?)");
  std::smatch m;
  std::string kind;
  if (std::regex_match(name, m, deb)) {
    kind = "deb";
  } else if (std::regex_match(name, m, rpm)) {
    kind = "rpm";
  } else if (std::regex_match(name, m, appimage)) {
    kind = "appimage";
  } else {
    return std::nullopt;
  }
  const auto arch = arch_from_package_name(m[1].str());
  if (!arch) return std::nullopt;
  return "linux-" + std::string(*arch) + "-" + kind;
}

std::string url_for(std::string base, std::string_view file_name) {
  while (base.ends_with('/')) base.pop_back();
  base += '/';
  for (const unsigned char c : file_name) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      base += static_cast<char>(c);
    } else {
      base::append_percent_encoded(base, c);
    }
  }
  return base;
}

std::string now_rfc3339() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

struct Artifact {
  std::string key;
  std::string path;
};

std::expected<Artifact, std::string> artifact_from_argument(const std::string& argument) {
  Artifact artifact;
  // KEY=FILE, unless the text before "=" is a path of its own.
  if (const auto eq = argument.find('='); eq != std::string::npos && argument.find('/') > eq) {
    artifact.key = argument.substr(0, eq);
    artifact.path = argument.substr(eq + 1);
    if (artifact.key.empty() || artifact.path.empty())
      return std::unexpected("expected KEY=FILE, got " + argument);
    return artifact;
  }
  artifact.path = argument;
  auto key = key_from_file_name(std::filesystem::path(argument).filename().string());
  if (!key) {
    return std::unexpected(
        "cannot tell the target of " + argument +
        " from its name; give it as KEY=FILE (for example linux-x86_64-deb=FILE)");
  }
  artifact.key = std::move(*key);
  return artifact;
}

int refuse(const std::string& text) {
  std::fprintf(stderr, "orvia-release manifest: %s\n", text.c_str());
  return kFailed;
}

int usage_error(const std::string& text) {
  std::fprintf(stderr, "orvia-release manifest: %s\n", text.c_str());
  return kUsage;
}

}  // namespace

int run_manifest(std::span<const std::string> args) {
  // --partial is a flag; the option parser takes only "--name value".
  std::vector<std::string> rest;
  bool partial = false;
  for (const auto& arg : args) {
    if (arg == "--partial") {
      partial = true;
    } else {
      rest.push_back(arg);
    }
  }
  auto options = parse_options(
      rest, {"version", "base-url", "notes", "notes-file", "pub-date", "pubkey", "output"});
  if (!options) return usage_error(options.error());
  const auto version = options->get("version");
  const auto base_url = options->get("base-url");
  if (!version) return usage_error("--version V is required");
  if (!base_url) return usage_error("--base-url URL is required");
  if (options->positional.empty()) return usage_error("name at least one artifact");
  if (options->get("notes") && options->get("notes-file")) {
    return usage_error("give the notes as --notes TEXT or --notes-file FILE, not both");
  }

  std::optional<std::string> notes = options->get("notes");
  if (auto file = options->get("notes-file")) {
    notes = read_file(*file);
    if (!notes) return refuse("cannot read " + *file);
  }
  const std::string pub_date = options->get("pub-date").value_or(now_rfc3339());
  if (auto parsed = updater::parse_rfc3339(pub_date); !parsed) {
    return refuse("--pub-date " + pub_date + " is not an RFC 3339 date-time: " + parsed.error());
  }
  const auto pubkey = pubkey_for(*options);
  if (!pubkey) return refuse(pubkey.error());
  // The version as the app reads it (leading "v"s dropped), to hold each
  // package's own version against.
  std::string_view version_text = *version;
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  const auto semver = base::SemVer::parse(version_text);
  if (!semver) {
    return refuse("the app would not read this manifest: --version " + *version +
                  " is not a semantic version: " + semver.error());
  }

  json platforms = json::object();
  for (const auto& argument : options->positional) {
    auto artifact = artifact_from_argument(argument);
    if (!artifact) return refuse(artifact.error());
    if (platforms.contains(artifact->key)) return refuse("two artifacts for " + artifact->key);

    const auto data = read_file(artifact->path);
    if (!data) return refuse("cannot read " + artifact->path);
    const std::string sig_path = artifact->path + ".minisig";
    const auto signature_text = read_file(sig_path);
    if (!signature_text) return refuse("cannot read " + sig_path);
    const std::string signature = as_carried(*signature_text);
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(data->data()), data->size());
    if (auto verified = updater::verify_signature(bytes, signature, *pubkey); !verified) {
      return refuse(artifact->path +
                    ": the signature does not verify, so the app would refuse it: " +
                    verified.error().to_string());
    }
    // A feed must never offer a package as a version it is not: an older
    // package under a newer number is a downgrade, whatever its signature.
    // An AppImage carries no version the app can read before it runs, so
    // its signature states it, and the app installs none without that.
    if (!updater::is_deb_package(bytes) && !updater::is_rpm_package(bytes)) {
      const auto comment = updater::signed_comment(signature);
      const auto stated = comment ? updater::stated_version(*comment) : std::nullopt;
      if (!stated || *stated != *semver) {
        return refuse(artifact->path + ": its signature must state the release version as \"" +
                      std::string(updater::kVersionField) + semver->to_string() +
                      "\" in its trusted comment" +
                      (stated ? " (it states " + stated->to_string() + ")" : std::string()) +
                      "; sign it with minisign -S -t \"" + std::string(updater::kVersionField) +
                      semver->to_string() + "\"");
      }
    } else {
      const bool deb = updater::is_deb_package(bytes);
      const auto kind = deb ? updater::PackageKind::Deb : updater::PackageKind::Rpm;
      auto own = deb ? updater::deb_package_version(bytes) : updater::rpm_package_version(bytes);
      if (!own) return refuse(artifact->path + ": its own version cannot be read: " + own.error());
      if (!updater::package_matches(kind, *own, *semver)) {
        return refuse(artifact->path + ": the package's own version is " + own->to_string() +
                      ", but --version " + *version + " asks for " +
                      updater::package_version_text(*semver) +
                      "; give the version the package was built with");
      }
    }
    const std::string url =
        url_for(*base_url, std::filesystem::path(artifact->path).filename().string());
    if (auto parsed = base::Url::parse(url); !parsed) {
      return refuse("--base-url " + *base_url + " does not make a URL (" + url +
                    "): " + parsed.error());
    }
    platforms[artifact->key] = {{"signature", signature}, {"url", url}};
    std::fprintf(stderr, "verified %s for %s\n", artifact->path.c_str(), artifact->key.c_str());
  }

  const json manifest = {{"version", *version},
                         {"notes", notes ? json(*notes) : json(nullptr)},
                         {"pub_date", pub_date},
                         {"platforms", platforms}};

  // Read it back as the app will.
  auto release = updater::RemoteRelease::from_json(manifest);
  if (!release)
    return refuse("the app would not read this manifest: " + release.error().to_string());
  for (const auto& [key, entry] : platforms.items()) {
    const auto url = release->download_url(key);
    if (!url || url->str() != entry["url"].get<std::string>()) {
      return refuse("the app reads the URL of " + key + " as " +
                    (url ? url->str() : url.error().to_string()) + ", not " +
                    entry["url"].get<std::string>());
    }
  }
  // An installed copy whose kind finds no entry fails its every update check.
  std::vector<std::string> unserved;
  for (const auto kind : kInstalledKinds) {
    const std::string exact = "linux-" + std::string(kArch) + "-" + std::string(kind);
    const std::string fallback = "linux-" + std::string(kArch);
    if (!platforms.contains(exact) && !platforms.contains(fallback)) unserved.emplace_back(kind);
  }
  if (!unserved.empty()) {
    std::string kinds;
    for (const auto& kind : unserved) kinds += (kinds.empty() ? "" : ", ") + kind;
    if (!partial) {
      return refuse("copies installed as " + kinds +
                    " would find no entry for them and fail every update check; " +
                    "add their artifacts (or one for linux-" + std::string(kArch) +
                    "), or pass --partial if no such copies exist");
    }
    std::fprintf(stderr, "note: copies installed as %s find no entry in this manifest\n",
                 kinds.c_str());
  }

  const std::string output = options->get("output").value_or(kDefaultOutput);
  if (auto written = write_atomically(output, manifest.dump(2) + "\n"); !written)
    return refuse(written.error());
  std::fprintf(stderr, "wrote %s: version %s, %zu platform entries\n", output.c_str(),
               release->version.to_string().c_str(), platforms.size());
  return kOk;
}

}  // namespace orvia::release
