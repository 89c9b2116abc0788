#include "updater/updater.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "base/bounded_json.hpp"
#include "base/log.hpp"
#include "base/percent_encoding.hpp"

namespace orvia::updater {

namespace {

constexpr const char* kDefaultCertFile = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* kDefaultCertDir = "/etc/ssl/certs";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace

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
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

std::string encode_version(std::string_view version) {
  std::string out;
  for (char ch : version) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7F || c == '+') {
      base::append_percent_encoded(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::expected<base::Url, UpdaterError> expand_endpoint(const base::Url& endpoint,
                                                       const base::SemVer& current_version,
                                                       std::string_view target,
                                                       std::string_view arch,
                                                       std::string_view bundle) {
  const std::string version = encode_version(current_version.to_string());
  std::string text = endpoint.str();
  // Braces in a path arrive percent-encoded, in a query as written.
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", target);
  replace_all(text, "%7B%7Barch%7D%7D", arch);
  replace_all(text, "%7B%7Bbundle_type%7D%7D", bundle);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", target);
  replace_all(text, "{{arch}}", arch);
  replace_all(text, "{{bundle_type}}", bundle);
  auto url = base::Url::parse(text);
  if (!url) return std::unexpected(UpdaterError::url_syntax(url.error()));
  return std::move(*url);
}

http::ClientSettings client_settings_for(const Config& config,
                                         std::optional<std::chrono::milliseconds> timeout,
                                         const std::optional<base::Url>& proxy,
                                         bool proxy_disabled) {
  http::ClientSettings settings;
  settings.danger_accept_invalid_certs = config.dangerous_accept_invalid_certs;
  settings.danger_accept_invalid_hostnames = config.dangerous_accept_invalid_hostnames;
  settings.timeout = timeout;
  if (proxy_disabled) {
    settings.proxy_mode = http::ProxyMode::Disabled;
  } else if (proxy) {
    settings.proxy_mode = http::ProxyMode::Explicit;
    settings.proxy_url = proxy->str();
  }
  return settings;
}

// ------------------------------------------------------------- Updater --

std::expected<std::pair<base::Url, std::string>, UpdaterError> Updater::get_urls(
    const RemoteRelease& release, std::optional<BundleType> bundle) const {
  if (target) {
    auto url = release.download_url(*target);
    if (!url) return std::unexpected(url.error());
    auto signature = release.signature(*target);
    if (!signature) return std::unexpected(signature.error());
    return std::pair{std::move(*url), std::move(*signature)};
  }
  std::vector<std::string> keys;
  if (bundle) keys.push_back(fmt::format("{}-{}-{}", kOsName, arch, bundle_type_name(bundle)));
  keys.push_back(fmt::format("{}-{}", kOsName, arch));
  auto log = orvia::log::target(kLogTarget);
  for (const auto& key : keys) {
    log->debug("Searching for updater target '{}' in release data", key);
    auto url = release.download_url(key);
    if (!url) continue;
    auto signature = release.signature(key);
    if (!signature) continue;
    return std::pair{std::move(*url), std::move(*signature)};
  }
  return std::unexpected(UpdaterError::no_platform_entry(std::move(keys)));
}

void set_default_cert_environment() {
  ::setenv("SSL_CERT_FILE", kDefaultCertFile, 0);
  ::setenv("SSL_CERT_DIR", kDefaultCertDir, 0);
}

std::expected<std::optional<Update>, UpdaterError> Updater::check() const {
  auto log = orvia::log::target(kLogTarget);

  http::HeaderMap request_headers = headers;
  if (!request_headers.contains("Accept")) request_headers.insert("Accept", "application/json");

  // Child processes started later (the package tools) inherit these too.
  set_default_cert_environment();

  const std::string target_text = target.value_or(std::string(kOsName));
  const std::string_view bundle_text = bundle_type_name(bundle_type);

  std::optional<UpdaterError> last_error;
  std::optional<RemoteRelease> release;
  nlohmann::json raw_json;

  for (const auto& endpoint : endpoints) {
    auto url = expand_endpoint(endpoint, current_version, target_text, arch, bundle_text);
    if (!url) return std::unexpected(url.error());
    log->debug("checking for updates {}", url->redacted());

    http::ClientSettings settings = client_settings_for(config, timeout, proxy, proxy_disabled);
    // The manifest is not signed: over plain http anyone on the path could
    // offer an old release as new or hide one. A download may still be
    // redirected to http, as its signature guards the file.
    settings.https_redirects_only = !config.dangerous_insecure_transport_protocol;
    if (proxy_disabled) {
      log->debug("disabling proxy");
    } else if (proxy) {
      log->debug("using proxy {}", proxy->redacted());
    }
    if (client_customizer) settings = client_customizer(std::move(settings));
    auto client = http::Client::build(std::move(settings));
    if (!client) return std::unexpected(UpdaterError::http_client(client.error()));

    // Only a success other than 204 needs its body.
    bool reading_body = false;
    std::string body;
    http::StreamHandlers handlers;
    handlers.on_head = [&](const http::ResponseHead& head) {
      reading_body = is_success(head.status) && head.status != 204;
      return reading_body;
    };
    bool too_large = false;
    handlers.on_chunk = [&](std::span<const std::byte> chunk) {
      if (chunk.size() > kMaxManifestSize - body.size()) {
        too_large = true;
        return false;
      }
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return true;
    };
    auto head = client->get(url->str(), request_headers, handlers);
    if (too_large) {
      return std::unexpected(UpdaterError::http_client(fmt::format(
          "error decoding response body for url ({}): the answer is larger than {} bytes",
          url->redacted(), kMaxManifestSize)));
    }
    if (!head) {
      // The answer was accepted but its body could not be read: that ends the check.
      if (reading_body) return std::unexpected(UpdaterError::http_client(head.error()));
      log->error("failed to check for updates: {}", head.error());
      last_error = UpdaterError::http_client(head.error());
      continue;
    }

    if (!is_success(head->status)) {
      log->error("update endpoint did not respond with a successful status code");
      continue;
    }
    if (head->status == 204) {
      log->debug("update endpoint returned 204 No Content");
      return std::optional<Update>{};
    }

    auto parsed_document = base::parse_json(body);
    if (!parsed_document) {
      return std::unexpected(
          UpdaterError::http_client(fmt::format("error decoding response body for url ({}): {}",
                                                url->redacted(), parsed_document.error())));
    }
    nlohmann::json document = std::move(*parsed_document);
    if (log->should_log(spdlog::level::debug)) log->debug("update response: {}", document.dump());
    raw_json = document;
    auto parsed = RemoteRelease::from_json(document);
    if (parsed) {
      if (log->should_log(spdlog::level::debug))
        log->debug("parsed release response {}", parsed->to_json().dump());
      last_error.reset();
      release = std::move(*parsed);
      break;
    }
    log->error("failed to deserialize update response: {}", parsed.error().to_string());
    last_error = parsed.error();
  }

  if (last_error) return std::unexpected(*last_error);
  if (!release) return std::unexpected(UpdaterError::no_usable_release());

  const bool should_update = version_comparator ? version_comparator(current_version, *release)
                                                : release->version > current_version;

  // The platform lookup runs whatever the decision, so a feed without an
  // entry for this system is reported even when it offers nothing new.
  auto urls = get_urls(*release, bundle_type);
  if (!urls) return std::unexpected(urls.error());
  if (!should_update) return std::optional<Update>{};

  Update update;
  update.version = release->version.to_string();
  update.current_version = current_version.to_string();
  update.date = release->pub_date;
  update.body = release->notes;
  update.raw_json = std::move(raw_json);
  update.download_url = std::move(urls->first);
  update.signature = std::move(urls->second);
  update.target = target_text;
  update.config = config;
  update.app_name = app_name;
  update.executable_path = executable_path;
  update.installer_args = installer_args;
  update.current_exe_args = current_exe_args;
  update.headers = headers;
  update.timeout = std::nullopt;
  update.proxy = proxy;
  update.proxy_disabled = proxy_disabled;
  update.client_customizer = client_customizer;
  update.on_before_exit = on_before_exit;
  update.main_thread_runner = main_thread_runner;
  update.bundle_type = bundle_type;
  update.allow_downgrades = allow_downgrades;
  update.program_dirs = program_dirs;
  return std::optional<Update>{std::move(update)};
}

// ------------------------------------------------------ UpdaterBuilder --

UpdaterBuilder::UpdaterBuilder(std::string app_name, base::SemVer current_version, Config config)
    : config_(std::move(config)),
      app_name_(std::move(app_name)),
      current_version_(std::move(current_version)) {
  if (config_.windows) installer_args_ = config_.windows->installer_args;
}

std::expected<void, UpdaterError> UpdaterBuilder::header(std::string name, std::string value) {
  if (auto ok = http::check_header_name(name); !ok)
    return std::unexpected(UpdaterError::http_request_build(ok.error()));
  if (auto ok = http::check_header_value(value); !ok) {
    return std::unexpected(UpdaterError::http_request_build(ok.error()));
  }
  headers_.insert(std::move(name), std::move(value));
  return {};
}

UpdaterBuilder& UpdaterBuilder::headers(http::HeaderMap headers) {
  headers_ = std::move(headers);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::proxy(base::Url proxy) {
  proxy_ = std::move(proxy);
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
  allow_downgrades_ = allow;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::program_dirs(std::vector<std::string> dirs) {
  program_dirs_ = std::move(dirs);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::current_exe_args(std::vector<std::string> args) {
  current_exe_args_.insert(current_exe_args_.end(), std::make_move_iterator(args.begin()),
                           std::make_move_iterator(args.end()));
  return *this;
}
UpdaterBuilder& UpdaterBuilder::on_before_exit(OnBeforeExit hook) {
  on_before_exit_ = std::move(hook);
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
  proxy_disabled_ = disabled;
  return *this;
}
UpdaterBuilder& UpdaterBuilder::endpoints(std::vector<base::Url> endpoints) {
  endpoints_ = std::move(endpoints);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::client_customizer(http::ClientCustomizer customizer) {
  client_customizer_ = std::move(customizer);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::pubkey(std::string pubkey) {
  config_.pubkey = std::move(pubkey);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::main_thread_runner(MainThreadRunner runner) {
  main_thread_runner_ = std::move(runner);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::executable_resolver(ExecutableResolver resolver) {
  executable_resolver_ = std::move(resolver);
  return *this;
}
UpdaterBuilder& UpdaterBuilder::bundle_type(std::optional<BundleType> type) {
  bundle_type_ = type;
  return *this;
}

std::expected<Updater, UpdaterError> UpdaterBuilder::build() const& {
  return UpdaterBuilder(*this).build();
}

std::expected<Updater, UpdaterError> UpdaterBuilder::build() && {
  std::vector<base::Url> endpoints = endpoints_ ? std::move(*endpoints_) : config_.endpoints;
  if (endpoints.empty()) return std::unexpected(UpdaterError::no_endpoints());

  auto arch = processor_name();
  if (!arch) return std::unexpected(arch.error());

  // Resolved even when a path was given: a copy that cannot find itself
  // cannot be updated safely.
  auto resolved = executable_resolver_ ? executable_resolver_() : resolve_current_exe();
  if (!resolved) return std::unexpected(UpdaterError::io(resolved.error()));

  Updater updater;
  updater.config = std::move(config_);
  updater.app_name = std::move(app_name_);
  updater.current_version = std::move(current_version_);
  updater.installer_args = std::move(installer_args_);
  updater.current_exe_args = std::move(current_exe_args_);
  updater.headers = std::move(headers_);
  updater.timeout = timeout_;
  updater.proxy = std::move(proxy_);
  updater.proxy_disabled = proxy_disabled_;
  updater.target = std::move(target_);
  updater.endpoints = std::move(endpoints);
  updater.executable_path = executable_path_ ? std::move(*executable_path_) : std::move(*resolved);
  updater.arch = std::move(*arch);
  updater.bundle_type = bundle_type_ ? *bundle_type_ : current_bundle_type();
  updater.version_comparator = std::move(version_comparator_);
  updater.allow_downgrades = allow_downgrades_;
  updater.program_dirs = std::move(program_dirs_);
  updater.on_before_exit = std::move(on_before_exit_);
  updater.client_customizer = std::move(client_customizer_);
  updater.main_thread_runner = std::move(main_thread_runner_);
  return updater;
}

}  // namespace orvia::updater
