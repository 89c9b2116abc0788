#pragma once
// A configured updater: built from the settings and the facts about the
// running copy, it checks the release feed and describes the offered update.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/semver.hpp"
#include "base/url.hpp"
#include "config/contracts.hpp"
#include "updater/bundle_type.hpp"
#include "updater/context.hpp"
#include "updater/error.hpp"
#include "updater/http.hpp"
#include "updater/release.hpp"
#include "updater/settings.hpp"
#include "updater/update.hpp"

namespace orvia::updater {

// The updater's log target.
inline constexpr const char* kLogTarget = contracts::log_target::updater.data();

// The largest release manifest the check reads; a feed answer beyond it is
// an error rather than memory without bound.
inline constexpr std::size_t kMaxManifestSize = std::size_t{8} << 20;

// Operating system and processor names used in templates and target keys.
inline constexpr std::string_view kOsName = "linux";
std::expected<std::string, UpdaterError> processor_name();

// Decides whether a release is an update for the running version.
using VersionComparator = std::function<bool(base::SemVer current, RemoteRelease release)>;
// Resolves the running executable's path; fails with the system's text.
using ExecutableResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

// Sets SSL_CERT_FILE and SSL_CERT_DIR to the system's CA bundle and directory
// where they are unset; a set value is kept. The check does this itself, but
// changing the environment while other threads may read it is a data race, so
// the program calls this once at start, before any thread exists, and the
// check's own call then changes nothing.
void set_default_cert_environment();

// The running executable through /proc/self/exe.
std::expected<std::filesystem::path, std::string> resolve_current_exe();

// Percent-encodes a rendered version for a URL: bytes below 0x20, 0x7F, bytes
// from 0x80 and "+" become "%XX" (upper-case hex).
std::string encode_version(std::string_view version);

// Expands the {{current_version}}, {{target}}, {{arch}} and {{bundle_type}}
// placeholders of an endpoint (in their encoded and plain forms) and parses
// the result; a parse failure is a UrlSyntax error.
std::expected<base::Url, UpdaterError> expand_endpoint(const base::Url& endpoint,
                                                       const base::SemVer& current_version,
                                                       std::string_view target,
                                                       std::string_view arch,
                                                       std::string_view bundle);

// Client settings for the updater's requests (user agent, certificate flags,
// time limit, proxy choice), before any customizer.
http::ClientSettings client_settings_for(const Config& config,
                                         std::optional<std::chrono::milliseconds> timeout,
                                         const std::optional<base::Url>& proxy,
                                         bool proxy_disabled);

// A release manifest as an endpoint gave it: the document and what it says.
struct Manifest {
  RemoteRelease release;
  nlohmann::json document;
};

// (download_url, signature) of a release for this system.
using ReleaseFiles = std::pair<base::Url, std::string>;

// How long a whole update check may take.
inline constexpr std::chrono::milliseconds kCheckDeadline{120000};

class Updater {
 public:
  UpdaterContext context;  // carried into every Update
  base::SemVer current_version;
  std::vector<base::Url> endpoints;  // never empty
  std::optional<std::string> target;
  std::string arch;
  // The time limit of the check's requests (not carried into the Update).
  std::optional<std::chrono::milliseconds> timeout;
  // The whole check, every endpoint together, ends by this time: a feed that
  // trickles a byte now and then passes every stall limit, but not this.
  std::chrono::milliseconds check_deadline = kCheckDeadline;
  VersionComparator version_comparator;

  // Asks the endpoints in order. Nothing to offer is an empty optional.
  // Blocks the calling thread on the network (run it on a runtime worker).
  // The three steps below, one after the other.
  std::expected<std::optional<Update>, UpdaterError> check() const;

  // The first manifest an endpoint gives that reads as a release; an empty
  // optional when an endpoint answers 204 No Content. An endpoint that
  // cannot be reached, answers with a failure status or gives something
  // else lets the next one try; what failed last is the error when none is
  // left (NoUsableRelease when nothing did).
  std::expected<std::optional<Manifest>, UpdaterError> fetch_manifest() const;

  // The files of `release` for this system when it is an update for the
  // running version (by the comparator, else newer), else an empty optional.
  // A release without an entry for this system fails even when it is not
  // newer.
  std::expected<std::optional<ReleaseFiles>, UpdaterError> choose_release(
      const RemoteRelease& release) const;

  // The offer of a chosen release, carrying this updater's context.
  Update make_update(Manifest manifest, ReleaseFiles files) const;

  // (download_url, signature) of `release` for this system.
  std::expected<ReleaseFiles, UpdaterError> get_urls(const RemoteRelease& release,
                                                     std::optional<BundleType> bundle) const;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(std::string app_name, base::SemVer current_version, Config config);

  // Adds one header; an invalid name or value fails with HttpRequestBuild.
  std::expected<void, UpdaterError> header(std::string name, std::string value);
  UpdaterBuilder& headers(http::HeaderMap headers);
  UpdaterBuilder& proxy(base::Url proxy);
  UpdaterBuilder& executable_path(std::filesystem::path path);
  UpdaterBuilder& version_comparator(VersionComparator comparator);
  // Lets an update's package be older than the running copy (only for a
  // check explicitly asked to allow downgrades).
  UpdaterBuilder& allow_downgrades(bool allow = true);
  // Where an install looks up its programs (default: the system's directories).
  UpdaterBuilder& program_dirs(std::vector<std::string> dirs);
  // Appends to the arguments given to the new copy.
  UpdaterBuilder& current_exe_args(std::vector<std::string> args);
  UpdaterBuilder& timeout(std::chrono::milliseconds timeout);
  UpdaterBuilder& target(std::string target);
  UpdaterBuilder& proxy_disabled(bool disabled = true);
  // The desktop's proxy settings, for a URL for which neither `proxy` nor
  // the environment names a proxy (the application's shell supplies them).
  UpdaterBuilder& desktop_proxies(http::ProxyLookup lookup);
  UpdaterBuilder& endpoints(std::vector<base::Url> endpoints);
  UpdaterBuilder& client_customizer(http::ClientCustomizer customizer);
  UpdaterBuilder& pubkey(std::string pubkey);
  // Where the running executable's path comes from (default /proc/self/exe).
  UpdaterBuilder& executable_resolver(ExecutableResolver resolver);
  // Overrides the package kind read from the marker (release tooling).
  UpdaterBuilder& bundle_type(std::optional<BundleType> type);

  std::expected<Updater, UpdaterError> build() &&;
  std::expected<Updater, UpdaterError> build() const&;

  const Config& config() const { return context_.config; }
  const http::HeaderMap& headers() const { return context_.headers; }
  const std::vector<std::string>& current_exe_args() const { return context_.current_exe_args; }
  const std::vector<std::string>& installer_args() const { return context_.installer_args; }
  const std::optional<std::filesystem::path>& executable_path() const { return executable_path_; }
  const std::optional<std::string>& target() const { return target_; }
  const std::optional<base::Url>& proxy() const { return context_.proxy; }
  const std::optional<std::chrono::milliseconds>& timeout() const { return timeout_; }
  bool proxy_disabled() const { return context_.proxy_disabled; }
  bool has_version_comparator() const { return static_cast<bool>(version_comparator_); }

 private:
  UpdaterContext context_;  // but for the executable path, which build() settles
  base::SemVer current_version_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::string> target_;
  std::optional<std::vector<base::Url>> endpoints_;
  std::optional<std::filesystem::path> executable_path_;
  VersionComparator version_comparator_;
  ExecutableResolver executable_resolver_;
};

}  // namespace orvia::updater
