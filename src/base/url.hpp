#pragma once
// Absolute URLs read the way web browsers read them (WHATWG URL Standard):
// scheme and host lower-cased, default port dropped, dot segments removed, and
// characters outside each part's allowed set percent-encoded ("{" in a path
// becomes "%7B", but stays as it is in a query).
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvia::base {

class Url {
 public:
  // Fails with the reader's text ("relative URL without a base", ...).
  static std::expected<Url, std::string> parse(std::string_view text);

  // The serialised form ("https://example.com/a%7B%7Bx%7D%7D?q={{y}}").
  const std::string& str() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The port as written, when it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // Path, query (without "?") and fragment (without "#"), in serialised form.
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialised form with any password replaced by "***", for logs and
  // error texts.
  std::string redacted() const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  std::string href_;
  std::string scheme_;
  std::string host_;
  std::string username_;  // percent-encoded
  std::string password_;  // percent-encoded
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// `text` fit to quote in a log record or an error text: a URL's password
// replaced by "***". Texts that do not parse as a URL are masked too, by
// their shape: the part after the first ":" of the user information, up to
// the last "@" of what follows the scheme.
std::string redact_url_text(std::string_view text);

}  // namespace orvia::base
