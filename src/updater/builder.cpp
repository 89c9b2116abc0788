// Building an Updater: the settings, the builder's own choices, and the
// running copy's processor and path, checked once.
#include <system_error>

#include "base/expected.hpp"
#include "updater/updater.hpp"

namespace orvia::updater {

// Chosen when compiling, so it names what this executable was built for, not the machine it runs
// on: a 32-bit x86 build reports i686 on a 64-bit system too. For other processors the code still
// compiles, but build() then fails.
std::expected<std::string, UpdaterError> processor_name() {
#if defined(__x86_64__)
  return std::string("x86_64");
#elif defined(__aarch64__)
  return std::string("aarch64");
#elif defined(__arm__)
  return std::string("armv7");
#elif defined(__i386__)
  return std::string("i686");
#else
  return std::unexpected(UpdaterError(ErrorKind::UnsupportedProcessor));
#endif
}

std::expected<std::filesystem::path, std::string> resolve_current_exe() {
  std::error_code ec;
  // The kernel's link to the running executable, which depends neither on argv[0] nor on the
  // working directory.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

UpdaterBuilder::UpdaterBuilder(std::string app_name, base::SemVer current_version, Config config)
    : current_version_(std::move(current_version)) {
  context_.config = std::move(config);
  context_.app_name = std::move(app_name);
  // Read from context_, because the config parameter has already been moved from. This is a copy,
  // so the Windows options keep their own list.
  if (context_.config.windows) context_.installer_args = context_.config.windows->installer_args;
}

// Both checks come before the insert, so a refused name or value leaves the headers gathered so
// far as they were.
std::expected<void, UpdaterError> UpdaterBuilder::header(std::string name, std::string value) {
  if (auto ok = http::check_header_name(name); !ok)
    return std::unexpected(UpdaterError::http_request_build(ok.error()));
  if (auto ok = http::check_header_value(value); !ok) {
    return std::unexpected(UpdaterError::http_request_build(ok.error()));
  }
  context_.headers.insert(std::move(name), std::move(value));
  return {};
}

// Replaces the whole map, including anything header() added earlier, and does not run the checks
// that header() makes.
UpdaterBuilder& UpdaterBuilder::headers(http::HeaderMap headers) {
  context_.headers = std::move(headers);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::proxy(base::Url proxy) {
  context_.proxy = std::move(proxy);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::executable_path(std::filesystem::path path) {
  executable_path_ = std::move(path);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::version_comparator(VersionComparator comparator) {
  version_comparator_ = std::move(comparator);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::allow_downgrades(bool allow) {
  context_.allow_downgrades = allow;
  return *this;
}
// Replaces the system directories that UpdaterContext starts with; it does not add to them.
UpdaterBuilder& UpdaterBuilder::program_dirs(std::vector<std::string> dirs) {
  context_.program_dirs = std::move(dirs);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::current_exe_args(std::vector<std::string> args) {
  // Unlike the other list setters this one appends, so repeated calls add up in order.
  context_.current_exe_args.insert(context_.current_exe_args.end(),
                                   std::make_move_iterator(args.begin()),
                                   std::make_move_iterator(args.end()));
  return *this;
}
UpdaterBuilder& UpdaterBuilder::timeout(std::chrono::milliseconds timeout) {
  timeout_ = timeout;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::target(std::string target) {
  target_ = std::move(target);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::proxy_disabled(bool disabled) {
  context_.proxy_disabled = disabled;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::desktop_proxies(http::ProxyLookup lookup) {
  context_.desktop_proxies = std::move(lookup);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<base::Url> endpoints) {
  endpoints_ = std::move(endpoints);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::client_customizer(http::ClientCustomizer customizer) {
  context_.client_customizer = std::move(customizer);
  return *this;
}
// Overwrites the key from the settings; download() verifies signatures against this same field.
UpdaterBuilder& UpdaterBuilder::pubkey(std::string pubkey) {
  context_.config.pubkey = std::move(pubkey);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::executable_resolver(ExecutableResolver resolver) {
  executable_resolver_ = std::move(resolver);
  return *this;
}
// Passing nullopt also overrides: it discards the kind read from the marker rather than restoring
// it.
UpdaterBuilder& UpdaterBuilder::bundle_type(std::optional<BundleType> type) {
  context_.bundle_type = type;
  return *this;
}

// Works on a copy, so the builder stays intact and can build again; the rvalue overload empties it
// instead.
std::expected<Updater, UpdaterError> UpdaterBuilder::build() const& {
  return UpdaterBuilder(*this).build();
}

std::expected<Updater, UpdaterError> UpdaterBuilder::build() && {
  // Must run before context_ is moved away below, since the fallback list lives in its config. A
  // list given to endpoints() wins even when it is empty: the build then fails with no_endpoints
  // rather than using the configured ones.
  std::vector<base::Url> endpoints =
      endpoints_ ? std::move(*endpoints_) : context_.config.endpoints;
  if (endpoints.empty()) return std::unexpected(UpdaterError::no_endpoints());

  auto arch = ORVIA_TRY(processor_name());

  // Resolved even when a path was given: a copy that cannot find itself
  // cannot be updated safely.
  auto resolved = executable_resolver_ ? executable_resolver_() : resolve_current_exe();
  if (!resolved) return std::unexpected(UpdaterError::io(resolved.error()));

  Updater updater;
  updater.context = std::move(context_);
  // A given path is taken as it is; the resolved one serves only when none was given.
  updater.context.executable_path =
      executable_path_ ? std::move(*executable_path_) : std::move(*resolved);
  updater.current_version = std::move(current_version_);
  updater.endpoints = std::move(endpoints);
  updater.target = std::move(target_);
  updater.arch = std::move(arch);
  updater.timeout = timeout_;
  updater.version_comparator = std::move(version_comparator_);
  return updater;
}

}  // namespace orvia::updater
