/*
 * Runs the update check as three steps that pass values along: endpoints are asked in turn until
 * one yields a readable release, the release is compared with the running version and searched for
 * this system's files, and both results are moved into an Update. The steps are const and keep
 * nothing in the Updater, so what one learns reaches the next only through return values. An empty
 * optional means there is nothing to offer, which is a success and distinct from an error. The
 * free functions at the top fill in the URL templates and build the client settings, which the
 * later download shares.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/bounded_json.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/percent_encoding.hpp"

namespace orvia::updater {

namespace {

// Continues after the inserted text, so a value that itself contains the placeholder is not
// expanded again and the loop ends. The text searched for must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// Both ends are included: 204 counts as success, while 304 does not.
bool is_success(long status) { return status >= 200 && status <= 299; }

std::shared_ptr<spdlog::logger> logger() { return log::target(kLogTarget); }

}  // namespace

std::string encode_version(std::string_view version) {
  std::string out;
  for (char ch : version) {
    // As unsigned char, bytes from 0x80 compare as 128 to 255 whether or not plain char is signed,
    // and the encoder gets the byte's real value.
    const auto c = static_cast<unsigned char>(ch);
    // Dots, digits, letters and hyphens pass through, so "1.2.3+7" becomes "1.2.3%2B7". A bare "+"
    // in a query is commonly read as a space, which would change the version the server sees.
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
  // Works on the URL's text. With target "linux" and version 1.2.3+7, the ending
  // "/%7B%7Btarget%7D%7D?v={{current_version}}" becomes "/linux?v=1.2.3%2B7".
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
  // Parsed again because the substituted values can change whether the text is a valid URL.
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
  // Disabling wins over a configured proxy. With neither, proxy_mode keeps its default.
  if (proxy_disabled) {
    settings.proxy_mode = http::ProxyMode::Disabled;
  } else if (proxy) {
    settings.proxy_mode = http::ProxyMode::Explicit;
    settings.proxy_url = proxy->str();
  }
  return settings;
}

// ------------------------------------------------------------- Updater --

std::expected<ReleaseFiles, UpdaterError> Updater::get_urls(
    const RemoteRelease& release, std::optional<BundleType> bundle) const {
  // An explicit target is looked up under exactly that name, with no fallback to the system keys,
  // and a failed lookup is returned as it is.
  if (target) {
    auto url = ORVIA_TRY(release.download_url(*target));
    auto signature = ORVIA_TRY(release.signature(*target));
    return ReleaseFiles{std::move(url), std::move(signature)};
  }
  // Ordered from specific to general: the key with the package kind comes first, then the plain
  // one, such as "linux-x86_64" when arch is "x86_64". The order decides which files win when a
  // release lists both.
  std::vector<std::string> keys;
  if (bundle) keys.push_back(fmt::format("{}-{}-{}", kOsName, arch, bundle_type_name(bundle)));
  keys.push_back(fmt::format("{}-{}", kOsName, arch));
  for (const auto& key : keys) {
    logger()->debug("Searching for updater target '{}' in release data", key);
    auto url = release.download_url(key);
    // An entry counts only when both its URL and its signature can be read; otherwise the next key
    // is tried, so the two parts of a result come from the same key.
    if (!url) continue;
    auto signature = release.signature(key);
    if (!signature) continue;
    return ReleaseFiles{std::move(*url), std::move(*signature)};
  }
  // The error carries the keys that were tried, so it can name what the release lacks.
  return std::unexpected(UpdaterError::no_platform_entry(std::move(keys)));
}

namespace {

// What one endpoint gave, when that does not end the check.
struct EndpointAnswer {
  enum class Kind {
    Document,   // a JSON document, not yet read as a release
    NoContent,  // 204: nothing to offer
    Passed,     // the next endpoint is asked
  };
  Kind kind = Kind::Passed;
  nlohmann::json document;
  // Passed after a transport failure; none after a failure status.
  std::optional<UpdaterError> failure;
};

// GETs one expanded endpoint. An error ends the whole check: the client
// cannot be built, the answer is too large, or its body or JSON cannot be
// read after a success status.
std::expected<EndpointAnswer, UpdaterError> ask_endpoint(const Updater& updater,
                                                         const base::Url& url,
                                                         const http::HeaderMap& request_headers,
                                                         std::chrono::milliseconds time_left) {
  const UpdaterContext& context = updater.context;
  auto log = logger();
  log->debug("checking for updates {}", url.redacted());

  // The request's own limit, but never past the whole check's deadline.
  const auto limit = updater.timeout ? std::min(*updater.timeout, time_left) : time_left;
  http::ClientSettings settings =
      client_settings_for(context.config, limit, context.proxy, context.proxy_disabled);
  settings.desktop_proxies = context.desktop_proxies;
  // The manifest is not signed: over plain http anyone on the path could
  // offer an old release as new or hide one. A download may still be
  // redirected to http, as its signature guards the file.
  settings.https_redirects_only = !context.config.dangerous_insecure_transport_protocol;
  if (context.proxy_disabled) {
    log->debug("disabling proxy");
  } else if (context.proxy) {
    log->debug("using proxy {}", context.proxy->redacted());
  }
  // Runs after every other setting is in place, so the customizer sees the finished settings and
  // what it returns is what the client is built from.
  if (context.client_customizer) settings = context.client_customizer(std::move(settings));
  auto client = http::Client::build(std::move(settings));
  if (!client) return std::unexpected(UpdaterError::http_client(client.error()));

  // Only a success other than 204 needs its body.
  bool reading_body = false;
  std::string body;
  http::StreamHandlers handlers;
  // The flag outlives the request: if get fails later, it tells a failure while reading an
  // accepted body, which ends the check, from one before that, which lets the next endpoint try.
  handlers.on_head = [&](const http::ResponseHead& head) {
    reading_body = is_success(head.status) && head.status != 204;
    return reading_body;
  };
  bool too_large = false;
  handlers.on_chunk = [&](std::span<const std::byte> chunk) {
    // The body never exceeds the limit, so the subtraction cannot wrap, as adding the two sizes
    // might. With 8388600 bytes held of 8388608, a chunk of 8 is stored and one of 9 stops the
    // transfer.
    if (chunk.size() > kMaxManifestSize - body.size()) {
      too_large = true;
      return false;
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  // The request uses the full URL, while log lines and error texts use the redacted form.
  auto head = client->get(url.str(), request_headers, handlers);
  // Tested before the result of get, so an oversized answer is reported as such whatever get
  // returned for the stopped transfer.
  if (too_large) {
    return std::unexpected(UpdaterError::http_client(
        fmt::format("error decoding response body for url ({}): the answer is larger than {} bytes",
                    url.redacted(), kMaxManifestSize)));
  }
  if (!head) {
    // The answer was accepted but its body could not be read: that ends the check.
    if (reading_body) return std::unexpected(UpdaterError::http_client(head.error()));
    log->error("failed to check for updates: {}", head.error());
    return EndpointAnswer{
        EndpointAnswer::Kind::Passed, {}, UpdaterError::http_client(head.error())};
  }

  if (!is_success(head->status)) {
    // The fixed record below does not say which status: a support desk needs it.
    const std::string_view reason = http::reason_phrase(head->status);
    log->info("update endpoint {} answered {}{}{}", url.redacted(), head->status,
              reason.empty() ? "" : " ", reason);
    log->error("update endpoint did not respond with a successful status code");
    // The default answer is Passed without a failure, so the caller keeps an earlier transport
    // error if it has one.
    return EndpointAnswer{};
  }
  if (head->status == 204) {
    log->debug("update endpoint returned 204 No Content");
    return EndpointAnswer{EndpointAnswer::Kind::NoContent, {}, std::nullopt};
  }

  auto document = base::parse_json(body);
  if (!document) {
    return std::unexpected(UpdaterError::http_client(fmt::format(
        "error decoding response body for url ({}): {}", url.redacted(), document.error())));
  }
  return EndpointAnswer{EndpointAnswer::Kind::Document, std::move(*document), std::nullopt};
}

}  // namespace

std::expected<std::optional<Update>, UpdaterError> Updater::check() const {
  auto manifest = ORVIA_TRY(fetch_manifest());
  if (!manifest) return std::optional<Update>{};
  // The release is only read here; the manifest is moved from afterwards, in make_update.
  auto files = ORVIA_TRY(choose_release(manifest->release));
  if (!files) return std::optional<Update>{};
  return make_update(std::move(*manifest), std::move(*files));
}

std::expected<std::optional<Manifest>, UpdaterError> Updater::fetch_manifest() const {
  auto log = logger();

  // A copy, so the default Accept header stays out of the context that is carried into the Update.
  http::HeaderMap request_headers = context.headers;
  if (!request_headers.contains("Accept")) request_headers.insert("Accept", "application/json");

  // Child processes started later (the package tools) inherit these too.
  set_default_cert_environment();

  // Without a custom target the templates receive just "linux"; the processor name has its own
  // placeholder, unlike in the release keys of get_urls.
  const std::string target_text = target.value_or(std::string(kOsName));
  const std::string_view bundle_text = bundle_type_name(context.bundle_type);

  // One deadline for all endpoints, on a clock that changes to the system time do not move. Time
  // spent on a slow endpoint is lost to those after it.
  const auto deadline = std::chrono::steady_clock::now() + check_deadline;
  std::optional<UpdaterError> last_error;
  for (const auto& endpoint : endpoints) {
    // An endpoint that does not expand to a valid URL ends the check; the ones after it are not
    // asked.
    auto url =
        ORVIA_TRY(expand_endpoint(endpoint, current_version, target_text, arch, bundle_text));
    // Rounds down to whole milliseconds, so less than one millisecond left counts as none and no
    // request starts with a zero limit.
    const auto time_left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (time_left <= std::chrono::milliseconds::zero()) {
      return std::unexpected(UpdaterError::http_client(
          fmt::format("the update check did not finish within {} ms", check_deadline.count())));
    }
    auto answer = ORVIA_TRY(ask_endpoint(*this, url, request_headers, time_left));
    // A 204 is a final answer: later endpoints are not asked, and an error from an earlier one is
    // dropped.
    if (answer.kind == EndpointAnswer::Kind::NoContent) return std::optional<Manifest>{};
    if (answer.kind == EndpointAnswer::Kind::Passed) {
      if (answer.failure) last_error = std::move(answer.failure);
      continue;
    }

    // The guard spares serializing a document that may be several megabytes when debug logging is
    // off.
    if (log->should_log(spdlog::level::debug))
      log->debug("update response: {}", answer.document.dump());
    auto release = RemoteRelease::from_json(answer.document);
    if (!release) {
      log->error("failed to deserialize update response: {}", release.error().to_string());
      last_error = release.error();
      continue;
    }
    if (log->should_log(spdlog::level::debug))
      log->debug("parsed release response {}", release->to_json().dump());
    return Manifest{std::move(*release), std::move(answer.document)};
  }

  // Failure statuses leave no error here. If the first endpoint is unreachable and the second
  // answers 500, the first one's transport error is returned; if both answer 500, it is
  // no_usable_release.
  if (last_error) return std::unexpected(std::move(*last_error));
  return std::unexpected(UpdaterError::no_usable_release());
}

std::expected<std::optional<ReleaseFiles>, UpdaterError> Updater::choose_release(
    const RemoteRelease& release) const {
  // A comparator replaces the version rule entirely, so it may accept an older release. Without
  // one the release must be strictly newer, and an equal version is not offered.
  const bool should_update = version_comparator ? version_comparator(current_version, release)
                                                : release.version > current_version;
  // The platform lookup runs whatever the decision, so a feed without an
  // entry for this system is reported even when it offers nothing new.
  auto files = ORVIA_TRY(get_urls(release, context.bundle_type));
  if (!should_update) return std::optional<ReleaseFiles>{};
  return files;
}

Update Updater::make_update(Manifest manifest, ReleaseFiles files) const {
  Update update;
  // The manifest and files are taken by value, so their parts can be moved out; the version is
  // rendered to text instead.
  update.version = manifest.release.version.to_string();
  update.current_version = current_version.to_string();
  update.date = std::move(manifest.release.pub_date);
  update.body = std::move(manifest.release.notes);
  update.raw_json = std::move(manifest.document);
  update.download_url = std::move(files.first);
  update.signature = std::move(files.second);
  update.target = target.value_or(std::string(kOsName));
  // Copied, so the offer holds its own settings. The updater's timeout is deliberately not set on
  // the offer, as it limits the check's requests only.
  update.context = context;
  return update;
}

}  // namespace orvia::updater
