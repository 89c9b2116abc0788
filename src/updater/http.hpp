#pragma once
// The updater's HTTP client on libcurl: client settings (user agent, TLS
// checks, time limit, proxy choice, CA store), request headers, and a
// streaming GET that reports the status and headers before the body chunks.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/contracts.hpp"

namespace orvia::updater::http {

inline constexpr std::string_view kUserAgent = contracts::user_agent;

// Request or response headers in order; names compare case-insensitively and
// a name may repeat (every value is sent).
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  HeaderMap() = default;
  HeaderMap(std::initializer_list<Entry> entries) : entries_(entries) {}

  // Adds one more value under `name`.
  void append(std::string name, std::string value);
  // Replaces every value under `name` by this one.
  void insert(std::string name, std::string value);
  bool contains(std::string_view name) const;
  // The first value under `name`.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  void erase(std::string_view name);

  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  std::vector<Entry> entries_;
};

// Header name: an RFC 9110 token. Fails with "invalid HTTP header name".
std::expected<void, std::string> check_header_name(std::string_view name);
// Header value: no byte below 0x20 except tab, no 0x7F. Fails with
// "failed to parse header value".
std::expected<void, std::string> check_header_value(std::string_view value);

// One line of a response head as the transfer hands it over (terminator
// included): a status line starting a new response, the blank line ending a
// head, a "name: value" field (both trimmed), or anything else (folded or
// malformed lines, which are ignored).
struct HeaderLine {
  enum class Kind { Status, End, Field, Other };
  Kind kind = Kind::Other;
  std::string name;
  std::string value;
};
HeaderLine parse_header_line(std::string_view line);

// The standard reason phrase of a status code ("Not Found"); empty if unknown.
std::string_view reason_phrase(long status);

// Reads a Content-Length value: visible ASCII only, an optional leading "+",
// then an unsigned 64-bit decimal number; anything else gives nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// A transfer that moves fewer than `bytes_per_second` on average over
// `period` has stalled and ends with an error; a slow but moving one goes on.
struct StallLimit {
  long bytes_per_second = 1;
  std::chrono::seconds period{60};
};

// Limits every client has unless its settings say otherwise: a server that
// accepts and then sends nothing must not hold a worker for ever.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};
inline constexpr StallLimit kDefaultStallLimit{};

enum class ProxyMode {
  Environment,  // libcurl's usual discovery from http_proxy, https_proxy, ...,
                // then the desktop's proxy settings (`desktop_proxies`)
  Disabled,     // no proxy at all, environment included
  Explicit,     // every request through `proxy_url`
};

// The desktop's proxies for a URL in order of preference, as GIO's proxy
// resolver answers ("http://host:3128", "socks://host:1080", "direct://"
// for none); empty when there is no answer.
using ProxyLookup = std::function<std::vector<std::string>(const std::string& url)>;

// Whether the environment names a proxy for `scheme` ("http", "https") by
// libcurl's own rules: <scheme>_proxy in lower case, then in upper case
// except for http, then all_proxy and ALL_PROXY; the first one set decides,
// and an empty value names none. no_proxy is not consulted.
bool environment_names_proxy(std::string_view scheme);

// The first of the desktop's answers that libcurl can use, with GIO's
// "socks" (and SOCKS 5, whose host names GIO leaves to the proxy) turned into
// libcurl's socks5h; none when the first usable answer is "direct://" or no
// answer is usable.
std::optional<std::string> usable_desktop_proxy(const std::vector<std::string>& answers);

struct ClientSettings {
  std::string user_agent = std::string(kUserAgent);
  HeaderMap default_headers;  // sent with every request unless the request names them too
  std::optional<std::chrono::milliseconds> timeout;  // whole request, body included
  std::optional<std::chrono::milliseconds> connect_timeout =
      kDefaultConnectTimeout;  // connection and TLS set-up
  std::optional<StallLimit> stall_limit = kDefaultStallLimit;
  // A body larger than this (announced or received) ends the request with an
  // error as soon as that is known; unset, a body may have any size.
  std::optional<std::uint64_t> max_body_size;
  bool danger_accept_invalid_certs = false;
  bool danger_accept_invalid_hostnames = false;
  ProxyMode proxy_mode = ProxyMode::Environment;
  std::string proxy_url;  // ProxyMode::Explicit
  // ProxyMode::Environment: asked when the environment names no proxy for
  // the request's scheme, so the updater takes the same road as the page.
  // no_proxy still applies to its answer. Unset: nothing is asked.
  ProxyLookup desktop_proxies;
  // CA bundle file and directory given to libcurl (which itself ignores
  // SSL_CERT_FILE / SSL_CERT_DIR). Unset: taken from those variables when
  // the client is built. Only a file and a directory that exist are handed
  // on; otherwise libcurl keeps its built-in defaults, so a store path of
  // another distribution does not break verification.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
  // Redirects may lead to https addresses only (an unsigned answer must not
  // be taken from plain http after an https request).
  bool https_redirects_only = false;
};

// Adjusts client settings before the client is built.
using ClientCustomizer = std::function<ClientSettings(ClientSettings)>;

// Status line and headers of an answer.
struct ResponseHead {
  long status = 0;
  HeaderMap headers;
};

// Callbacks of a streaming request, called on the requesting thread.
struct StreamHandlers {
  // Once, when the final status and headers are known. Returning false ends
  // the request before the body (the head is still returned).
  std::function<bool(const ResponseHead&)> on_head;
  // Per body chunk, in order. Returning false aborts with an error.
  std::function<bool(std::span<const std::byte>)> on_chunk;
  // A stop asked for here ends the request with an error, also while it
  // waits for the server (within about a second); nothing more is delivered.
  std::stop_token stop;
};

// Body framing: every request asks the server to close the connection and
// the body is read to its end. A valid Content-Length (outside chunked
// transfer) then limits the body, and fewer bytes than announced is a read
// error; an unusable one counts as absent, so the body is never cut at the
// leading digits of a malformed value.
class Client {
 public:
  // Fails (with the client's text) when the settings cannot be used, for
  // example a proxy address with an unsupported scheme.
  static std::expected<Client, std::string> build(ClientSettings settings);

  // GET `url` with `headers` (in addition to the default headers). Fails
  // with the client's text when the request cannot be sent or the body
  // cannot be read (connection, TLS, time limit, proxy).
  std::expected<ResponseHead, std::string> get(const std::string& url, const HeaderMap& headers,
                                               const StreamHandlers& handlers) const;

  struct FullResponse {
    ResponseHead head;
    std::string body;
  };
  // GET and collect the whole body.
  std::expected<FullResponse, std::string> get_all(const std::string& url,
                                                   const HeaderMap& headers) const;

  const ClientSettings& settings() const { return *settings_; }

 private:
  explicit Client(std::shared_ptr<const ClientSettings> settings)
      : settings_(std::move(settings)) {}
  std::shared_ptr<const ClientSettings> settings_;
};

}  // namespace orvia::updater::http
