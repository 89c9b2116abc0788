#include "base/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "base/ascii.hpp"
#include "base/expected.hpp"
#include "base/percent_encoding.hpp"

namespace orvia::base {

namespace {

constexpr std::string_view kRelative = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInternationalDomain = "invalid international domain name";

struct SpecialScheme {
  std::string_view name;
  int default_port;  // -1: none
};
constexpr std::array<SpecialScheme, 6> kSpecial{
    {{"ftp", 21}, {"file", -1}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

const SpecialScheme* special(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

using ascii::is_alpha;
using ascii::is_digit;
using ascii::to_lower;

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  auto any = [c](std::string_view chars) {
    return chars.find(static_cast<char>(c)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return any(" \"<>`");
    case EncodeSet::Query:
      return any(" \"#<>");
    case EncodeSet::SpecialQuery:
      return any(" \"#<>'");
    case EncodeSet::Path:
      return any(" \"#<>?`{}");
    case EncodeSet::Userinfo:
      return any(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

std::string encode(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      append_percent_encoded(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or 0-prefixed octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
  if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
  return value;
}

// The host split at every "."; an empty host is one empty label.
std::vector<std::string_view> host_labels(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = host_labels(host);
  if (!parts.empty() && parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = host_labels(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string(kInvalidIpv4));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(std::string(kInvalidIpv4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string(kInvalidIpv4));
  }
  const std::size_t rest = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * rest)))
    return std::unexpected(std::string(kInvalidIpv4));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// "[...]": eight 16-bit pieces, "::" once, optional trailing dotted IPv4.
// Serialised in the compressed lower-case form.
std::expected<std::string, std::string> parse_ipv6(std::string_view text) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t i = 0;
  auto fail = [] { return std::unexpected(std::string(kInvalidIpv6)); };
  auto at = [&](std::size_t k) { return k < text.size() ? text[k] : '\0'; };
  if (at(0) == ':') {
    if (at(1) != ':') return fail();
    i = 2;
    compress = ++index;
  }
  while (i < text.size()) {
    if (index == 8) return fail();
    if (text[i] == ':') {
      if (compress != -1) return fail();
      ++i;
      compress = ++index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < text.size() && hex_value(text[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(text[i]));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      if (length == 0 || index > 6) return fail();
      i -= length;
      int seen = 0;
      while (i < text.size()) {
        int part = -1;
        if (seen > 0) {
          if (text[i] == '.' && seen < 4)
            ++i;
          else
            return fail();
        }
        if (!is_digit(at(i))) return fail();
        while (is_digit(at(i))) {
          const int digit = at(i) - '0';
          if (part == -1)
            part = digit;
          else if (part == 0)
            return fail();
          else
            part = part * 10 + digit;
          if (part > 255) return fail();
          ++i;
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return fail();
      break;
    }
    if (at(i) == ':') {
      ++i;
      if (i == text.size()) return fail();
    } else if (i < text.size()) {
      return fail();
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return fail();
  }
  // Serialise: compress the first longest run (length > 1) of zero pieces.
  int best = -1, best_length = 1;
  for (int s = 0; s < 8;) {
    if (pieces[s] != 0) {
      ++s;
      continue;
    }
    int e = s;
    while (e < 8 && pieces[e] == 0) ++e;
    if (e - s > best_length) {
      best = s;
      best_length = e - s;
    }
    s = e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int p = 0; p < 8; ++p) {
    if (ignore0 && pieces[p] == 0) continue;
    ignore0 = false;
    if (best == p) {
      out += p == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, pieces[p], 16);
    (void)ec;
    out.append(buffer, ptr);
    if (p != 7) out += ':';
  }
  out += ']';
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool is_special) {
  if (input.starts_with("[")) {
    if (!input.ends_with("]")) return std::unexpected(std::string(kInvalidIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!is_special) {
    // Opaque host: forbidden characters fail, the rest is kept, C0-encoded.
    for (char c : input) {
      if (std::string_view(" #/:<>?@[\\]^|").find(c) != std::string_view::npos || c == '\0') {
        return std::unexpected(std::string(kInvalidDomainCharacter));
      }
    }
    return encode(input, EncodeSet::C0);
  }
  const std::string decoded = percent_decode(input);
  std::string host;
  for (char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return std::unexpected(std::string(kInternationalDomain));
    if (byte <= 0x20 || byte == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return std::unexpected(std::string(kInvalidDomainCharacter));
    }
    host += to_lower(c);
  }
  if (host.empty()) return std::unexpected(std::string(kEmptyHost));
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    const std::string lower{to_lower(s[0]), to_lower(s[1]), to_lower(s[2]), to_lower(s[3])};
    return lower == ".%2e" || lower == "%2e.";
  }
  if (s.size() == 6) {
    std::string lower;
    for (char c : s) lower += to_lower(c);
    return lower == "%2e%2e";
  }
  return false;
}

// Path segments with dot segments resolved, each percent-encoded.
std::string parse_path(std::string_view input, bool is_special) {
  std::vector<std::string> segments;
  std::string current;
  std::size_t i = 0;
  if (!input.empty() && (input[0] == '/' || (is_special && input[0] == '\\'))) i = 1;
  for (;; ++i) {
    const bool end = i >= input.size();
    const bool separator = !end && (input[i] == '/' || (is_special && input[i] == '\\'));
    if (end || separator) {
      if (is_double_dot(current)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_single_dot(current)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(encode(current, EncodeSet::Path));
      }
      current.clear();
      if (end) break;
      continue;
    }
    current += input[i];
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  if (path.empty()) path = "/";
  return path;
}

}  // namespace

std::expected<Url, std::string> Url::parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere go.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  std::size_t colon = std::string::npos;
  if (!input.empty() && is_alpha(input[0])) {
    for (std::size_t i = 1; i < input.size(); ++i) {
      const char c = input[i];
      if (c == ':') {
        colon = i;
        break;
      }
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') break;
    }
  }
  if (colon == std::string::npos) return std::unexpected(std::string(kRelative));
  for (std::size_t i = 0; i < colon; ++i) url.scheme_ += to_lower(input[i]);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const SpecialScheme* sp = special(url.scheme_);
  const bool is_special = sp != nullptr;

  // Split off fragment and query first: they end every other part.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = encode(rest.substr(hash + 1), EncodeSet::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    url.query_ =
        encode(rest.substr(question + 1), is_special ? EncodeSet::SpecialQuery : EncodeSet::Query);
    rest = rest.substr(0, question);
  }

  bool has_authority = false;
  std::string_view authority;
  auto is_slash = [&](char c) { return c == '/' || (is_special && c == '\\'); };
  if (is_special && url.scheme_ != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end])) ++end;
    authority = rest.substr(0, end);
    rest = rest.substr(end);
  }

  std::string userinfo;
  if (has_authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view credentials = authority.substr(0, at);
      authority = authority.substr(at + 1);
      std::string_view user = credentials, password;
      if (auto c = credentials.find(':'); c != std::string_view::npos) {
        user = credentials.substr(0, c);
        password = credentials.substr(c + 1);
      }
      url.username_ = encode(user, EncodeSet::Userinfo);
      url.password_ = encode(password, EncodeSet::Userinfo);
      userinfo = url.username_;
      if (!url.password_.empty()) userinfo += ":" + url.password_;
      if (!userinfo.empty()) userinfo += "@";
    }
    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    const auto bracket = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    if (port_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || port_colon > bracket)) {
      host_text = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
      has_port = true;
    }
    if (host_text.empty()) {
      if (url.scheme_ != "file" && (is_special || has_port || !userinfo.empty())) {
        return std::unexpected(std::string(kEmptyHost));
      }
    } else {
      url.host_ = ORVIA_TRY(parse_host(host_text, is_special));
      if (url.scheme_ == "file" && url.host_ == "localhost") url.host_.clear();
    }
    if (has_port && !port_text.empty()) {
      if (!std::ranges::all_of(port_text, is_digit))
        return std::unexpected(std::string(kInvalidPort));
      std::uint32_t port = 0;
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return std::unexpected(std::string(kInvalidPort));
      }
      if (!(sp && sp->default_port == static_cast<int>(port))) {
        url.port_ = static_cast<std::uint16_t>(port);
      }
    }
  }

  if (is_special || has_authority || (!rest.empty() && rest[0] == '/')) {
    url.path_ = (is_special || !rest.empty()) ? parse_path(rest, is_special) : std::string();
  } else {
    url.path_ = encode(rest, EncodeSet::C0);  // opaque path ("mailto:x@y")
  }

  url.href_ = url.scheme_ + ":";
  if (has_authority) {
    url.href_ += "//" + userinfo + url.host_;
    if (url.port_) url.href_ += ":" + std::to_string(*url.port_);
  } else if (url.path_.starts_with("//")) {
    // Without an authority, a path starting with an empty segment would read
    // back as one ("web+x:/.//h/p" must not become "web+x://h/p").
    url.href_ += "/.";
  }
  url.href_ += url.path_;
  if (url.query_) url.href_ += "?" + *url.query_;
  if (url.fragment_) url.href_ += "#" + *url.fragment_;
  return url;
}

std::string Url::redacted() const {
  if (password_.empty()) return href_;
  std::string out = href_;
  const std::string secret = ":" + password_ + "@";
  const auto at = out.find(secret, scheme_.size() + 3);
  if (at != std::string::npos) out.replace(at, secret.size(), ":***@");
  return out;
}

std::string redact_url_text(std::string_view text) {
  if (auto url = Url::parse(text)) {
    // Only a text the reader keeps as written can be replaced by its
    // redacted form without changing what the reader of the message sees.
    // Without a host ("user:secret@host" reads as scheme "user") the shape
    // below decides.
    if (url->str() == text && !url->host().empty()) return url->redacted();
  }
  std::string out(text);
  const auto at = out.rfind('@');
  if (at == std::string::npos) return out;
  // Skip a scheme ("http:") and the slashes after it, whatever their number.
  // Without slashes "user:secret@host" reads as a scheme too, so the text
  // from its start is the other candidate.
  std::size_t start = 0;
  bool slashes = false;
  const auto colon = out.find(':');
  if (colon != std::string::npos && colon > 0 && is_alpha(out[0]) &&
      std::all_of(out.begin() + 1, out.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
      })) {
    start = colon + 1;
    while (start < out.size() && (out[start] == '/' || out[start] == '\\')) {
      ++start;
      slashes = true;
    }
  }
  auto secret = start < at ? out.find(':', start) : std::string::npos;
  if ((secret == std::string::npos || secret > at) && !slashes) secret = colon;
  if (secret == std::string::npos || secret > at) return out;  // a user name alone
  out.replace(secret + 1, at - secret - 1, "***");
  return out;
}

}  // namespace orvia::base
