#include "updater/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/url.hpp"

namespace orvia::updater::http {

namespace {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

using ascii::iequals;

// The text of whatever a callback threw; nothing may unwind through libcurl.
std::string exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "a callback failed with an unknown exception";
  }
}

// The length that frames a body, when the answer announces one that counts:
// no chunked transfer, and every Content-Length value valid and equal.
std::optional<std::uint64_t> framing_length(const HeaderMap& headers) {
  if (headers.contains("Transfer-Encoding")) return std::nullopt;
  std::optional<std::uint64_t> length;
  for (const auto& value : headers.get_all("Content-Length")) {
    auto parsed = parse_content_length(value);
    if (!parsed || (length && *length != *parsed)) return std::nullopt;
    length = parsed;
  }
  return length;
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  CURL* easy = nullptr;
  const StreamHandlers* handlers = nullptr;
  ResponseHead head;
  bool head_delivered = false;
  bool stopped_at_head = false;
  bool aborted_by_chunk = false;
  bool too_large = false;  // the body exceeds max_body_size
  std::optional<std::uint64_t> max_body_size;
  bool stopped = false;                         // the caller's stop token ended the transfer
  std::optional<std::string> callback_failure;  // what a callback threw
  std::optional<std::uint64_t> body_length;     // from a valid Content-Length
  std::uint64_t body_received = 0;

  // Returns false when the caller wants no body.
  bool deliver_head() {
    head_delivered = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    const bool bodyless = head.status == 204 || head.status == 304;
    if (!bodyless) body_length = framing_length(head.headers);
    // An announced body beyond the limit is refused before a byte of it.
    if (max_body_size && body_length && *body_length > *max_body_size) {
      too_large = true;
      return false;
    }
    if (handlers->on_head && !handlers->on_head(head)) {
      stopped_at_head = true;
      return false;
    }
    return true;
  }

  bool body_cut_short() const {
    return head_delivered && !stopped_at_head && body_length && body_received < *body_length;
  }
};

size_t on_header_unguarded(Transfer* transfer, std::string_view text) {
  const size_t length = text.size();
  HeaderLine line = parse_header_line(text);
  if (line.kind == HeaderLine::Kind::Status) {
    // A new response (after a redirect or an interim 1xx): start over.
    transfer->head.headers = HeaderMap{};
    return length;
  }
  if (line.kind == HeaderLine::Kind::End) {
    // End of a header block: hand over the head now when this is the final
    // answer, so the caller decides before any body byte is read.
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status < 200;
    const bool followed_redirect =
        status >= 300 && status <= 399 && transfer->head.headers.contains("Location");
    if (!interim && !followed_redirect && !transfer->head_delivered && !transfer->deliver_head())
      return 0;
    return length;
  }
  if (line.kind == HeaderLine::Kind::Field) {
    transfer->head.headers.append(std::move(line.name), std::move(line.value));
  }
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  try {
    return on_header_unguarded(transfer, std::string_view(data, size * count));
  } catch (...) {
    transfer->callback_failure = exception_text();
    return 0;
  }
}

size_t on_body_unguarded(Transfer* transfer, const char* data, size_t length) {
  if (!transfer->head_delivered && !transfer->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (length == 0) return 0;
  // The connection is read to its end; bytes past an announced length are
  // not part of the body.
  size_t wanted = length;
  if (transfer->body_length) {
    const std::uint64_t left = *transfer->body_length - transfer->body_received;
    if (left < wanted) wanted = static_cast<size_t>(left);
  }
  if (transfer->max_body_size && wanted > *transfer->max_body_size - transfer->body_received) {
    transfer->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->body_received += wanted;
  if (wanted > 0 && transfer->handlers->on_chunk &&
      !transfer->handlers->on_chunk(std::span(reinterpret_cast<const std::byte*>(data), wanted))) {
    transfer->aborted_by_chunk = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

// Also called while nothing arrives, so a stop ends a transfer that waits.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (!transfer->handlers->stop.stop_requested()) return 0;
  transfer->stopped = true;
  return 1;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->handlers->stop.stop_requested()) {
    transfer->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  try {
    return on_body_unguarded(transfer, data, size * count);
  } catch (...) {
    transfer->callback_failure = exception_text();
    return CURL_WRITEFUNC_ERROR;
  }
}

bool proxy_scheme_supported(std::string_view scheme) {
  static constexpr std::array<std::string_view, 6> kSchemes{"http",    "https",  "socks4",
                                                            "socks4a", "socks5", "socks5h"};
  return std::ranges::find(kSchemes, scheme) != kSchemes.end();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The proxy to hand libcurl for `url` from the desktop's settings, when the
// environment leaves the choice open.
std::optional<std::string> desktop_proxy_for(const ClientSettings& s, const std::string& url) {
  if (s.proxy_mode != ProxyMode::Environment || !s.desktop_proxies) return std::nullopt;
  const auto colon = url.find(':');
  if (colon == std::string::npos || environment_names_proxy(url.substr(0, colon)))
    return std::nullopt;
  auto chosen = usable_desktop_proxy(s.desktop_proxies(url));
  auto logger = log::target(contracts::log_target::updater);
  if (logger->should_log(spdlog::level::debug)) {
    logger->debug("the desktop's proxy for {}: {}", base::redact_url_text(url),
                  chosen ? base::redact_url_text(*chosen) : std::string("none"));
  }
  return chosen;
}

}  // namespace

bool environment_names_proxy(std::string_view scheme) {
  const std::string lower = ascii_lower(scheme) + "_proxy";
  std::optional<std::string> value = env(lower.c_str());
  // An upper-case HTTP_PROXY may be set by a web server's client (CGI's
  // "Proxy:" header), so libcurl never reads it.
  if (!value && lower != "http_proxy") value = env(ascii_upper(lower).c_str());
  if (!value) value = env("all_proxy");
  if (!value) value = env("ALL_PROXY");
  return value && !value->empty();
}

std::optional<std::string> usable_desktop_proxy(const std::vector<std::string>& answers) {
  for (const std::string& answer : answers) {
    const auto separator = answer.find("://");
    if (separator == std::string::npos || separator == 0) continue;
    const std::string scheme = ascii_lower(std::string_view(answer).substr(0, separator));
    const std::string_view rest = std::string_view(answer).substr(separator + 3);
    if (scheme == "direct") return std::nullopt;
    if (rest.empty()) continue;
    // GIO hands host names to a SOCKS 5 proxy (as the page's requests do);
    // libcurl does the same only for socks5h.
    if (scheme == "socks" || scheme == "socks5") return "socks5h://" + std::string(rest);
    if (proxy_scheme_supported(scheme)) return scheme + "://" + std::string(rest);
  }
  return std::nullopt;
}

// --------------------------------------------------------------- Client --

std::expected<Client, std::string> Client::build(ClientSettings settings) {
  ensure_curl_initialised();
  if (settings.proxy_mode == ProxyMode::Explicit) {
    auto proxy = base::Url::parse(settings.proxy_url);
    if (!proxy) return std::unexpected("builder error: invalid proxy URL: " + proxy.error());
    if (!proxy_scheme_supported(proxy->scheme())) {
      return std::unexpected("builder error: unsupported proxy scheme `" + proxy->scheme() + "`");
    }
  }
  for (const auto& [name, value] : settings.default_headers.entries()) {
    if (auto ok = check_header_name(name); !ok)
      return std::unexpected("builder error: " + ok.error());
    if (auto ok = check_header_value(value); !ok)
      return std::unexpected("builder error: " + ok.error());
  }
  // libcurl does not read these variables itself; honour them here.
  if (!settings.ca_file) settings.ca_file = env("SSL_CERT_FILE");
  if (!settings.ca_dir) settings.ca_dir = env("SSL_CERT_DIR");
  return Client(std::make_shared<const ClientSettings>(std::move(settings)));
}

std::expected<ResponseHead, std::string> Client::get(const std::string& url,
                                                     const HeaderMap& headers,
                                                     const StreamHandlers& handlers) const {
  const ClientSettings& s = *settings_;
  EasyPtr easy(curl_easy_init());
  if (!easy) return std::unexpected(std::string("builder error: cannot create a transfer"));

  for (const auto& [name, value] : headers.entries()) {
    if (auto ok = check_header_name(name); !ok)
      return std::unexpected("builder error: " + ok.error());
    if (auto ok = check_header_value(value); !ok)
      return std::unexpected("builder error: " + ok.error());
  }

  // Request headers first; default headers only where the request has none.
  SlistPtr list;
  auto add_header = [&](const std::string& name, const std::string& value) {
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (curl_slist* appended = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();
      list.reset(appended);
    }
  };
  // The connection is ours to manage: the body is read to its close.
  constexpr std::string_view kConnection = "Connection";
  for (const auto& [name, value] : headers.entries()) {
    if (!iequals(name, kConnection)) add_header(name, value);
  }
  for (const auto& [name, value] : s.default_headers.entries()) {
    if (!headers.contains(name) && !iequals(name, kConnection)) add_header(name, value);
  }
  add_header(std::string(kConnection), "close");

  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.handlers = &handlers;
  transfer.max_body_size = s.max_body_size;

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(e, CURLOPT_USERAGENT, s.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, s.https_redirects_only ? "https" : "http,https");
  // libcurl would frame a body by the leading digits of "20abc"; the answer
  // is read to the end of the connection and framed here instead.
  curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
  if (handlers.stop.stop_possible()) {
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
  }
  // libcurl reads 0 as "no limit"; a zero limit asked for must still limit.
  if (s.timeout)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(s.timeout->count())));
  if (s.connect_timeout) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     std::max(1L, static_cast<long>(s.connect_timeout->count())));
  }
  if (s.stall_limit) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, s.stall_limit->bytes_per_second));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(s.stall_limit->period.count())));
  }
  // libcurl refuses a CA file that is missing even when the directory would
  // verify: hand on only what exists.
  std::error_code ignored;
  if (s.ca_file && std::filesystem::is_regular_file(*s.ca_file, ignored)) {
    curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file->c_str());
  }
  if (s.ca_dir && std::filesystem::is_directory(*s.ca_dir, ignored)) {
    curl_easy_setopt(e, CURLOPT_CAPATH, s.ca_dir->c_str());
  }
  if (s.danger_accept_invalid_certs) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  } else if (s.danger_accept_invalid_hostnames) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  switch (s.proxy_mode) {
    case ProxyMode::Environment:
      // CURLOPT_NOPROXY stays unset, so no_proxy still applies to this one.
      if (auto desktop = desktop_proxy_for(s, url))
        curl_easy_setopt(e, CURLOPT_PROXY, desktop->c_str());
      break;
    case ProxyMode::Disabled:
      // An empty proxy turns off the proxy variables of the environment too.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      break;
    case ProxyMode::Explicit:
      curl_easy_setopt(e, CURLOPT_PROXY, s.proxy_url.c_str());
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      break;
  }

  // Error texts reach logs and pages: never with a password in them.
  const std::string shown = base::redact_url_text(url);
  if (handlers.stop.stop_requested()) {
    return std::unexpected("request for url (" + shown + ") stopped before it was sent");
  }
  const CURLcode code = curl_easy_perform(e);
  if (transfer.stopped)
    return std::unexpected("transfer for url (" + shown + ") stopped by the caller");
  if (transfer.callback_failure) {
    return std::unexpected("error handling response for url (" + shown +
                           "): " + *transfer.callback_failure);
  }
  const auto too_large = [&] {
    return std::unexpected("error reading response body for url (" + shown +
                           "): the body is larger than " + std::to_string(*s.max_body_size) +
                           " bytes");
  };
  if (transfer.too_large) return too_large();
  if (transfer.stopped_at_head) return std::move(transfer.head);
  if (code != CURLE_OK) {
    if (transfer.aborted_by_chunk) {
      return std::unexpected("error decoding response body for url (" + shown +
                             "): stopped by the reader");
    }
    const std::string detail = error_buffer[0] != '\0' ? std::string(error_buffer.data())
                                                       : std::string(curl_easy_strerror(code));
    const bool during_body = transfer.head_delivered;
    return std::unexpected((during_body ? "error reading response body for url ("
                                        : "error sending request for url (") +
                           shown + "): " + detail);
  }
  if (!transfer.head_delivered) {
    try {
      if (!transfer.deliver_head()) {
        if (transfer.too_large) return too_large();
        return std::move(transfer.head);
      }
    } catch (...) {
      return std::unexpected("error handling response for url (" + shown +
                             "): " + exception_text());
    }
  }
  if (transfer.body_cut_short()) {
    return std::unexpected("error reading response body for url (" + shown +
                           "): the connection closed after " +
                           std::to_string(transfer.body_received) + " of " +
                           std::to_string(*transfer.body_length) + " announced bytes");
  }
  return std::move(transfer.head);
}

std::expected<Client::FullResponse, std::string> Client::get_all(const std::string& url,
                                                                 const HeaderMap& headers) const {
  FullResponse response;
  StreamHandlers handlers;
  handlers.on_chunk = [&](std::span<const std::byte> chunk) {
    response.body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  auto head = get(url, headers, handlers);
  if (!head) return std::unexpected(std::move(head.error()));
  response.head = std::move(*head);
  return response;
}

}  // namespace orvia::updater::http
