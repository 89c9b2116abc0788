// Header fields: the response's lines as libcurl hands them over, the map
// that keeps them, and the checks a header from outside must pass.
#include <algorithm>
#include <limits>

#include "base/ascii.hpp"
#include "updater/http.hpp"

namespace orvia::updater::http {
namespace {

// Sorts raw response lines into kinds, keeps fields in a vector that preserves order and repeats,
// and validates names, values and lengths. Lookup, replacement and removal share one
// case-insensitive comparison, so they agree on which entries belong to a name. The map runs none
// of the checks itself: text from outside has to pass check_header_name and check_header_value
// before it is stored.
constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";

using ascii::iequals;
std::string trim(std::string_view text) { return std::string(ascii::trim(text)); }

}  // namespace

HeaderLine parse_header_line(std::string_view line) {
  // Tested before the colon search, since a reason phrase may hold a colon and the line would then
  // pass for a field.
  if (line.starts_with("HTTP/")) return {HeaderLine::Kind::Status, {}, {}};
  if (line == "\r\n" || line == "\n") return {HeaderLine::Kind::End, {}, {}};
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {HeaderLine::Kind::Field, trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

// ------------------------------------------------------------ HeaderMap --

void HeaderMap::append(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void HeaderMap::insert(std::string name, std::string value) {
  // The new entry goes to the end, not to the place of the one it replaces.
  erase(name);
  entries_.emplace_back(std::move(name), std::move(value));
}

bool HeaderMap::contains(std::string_view name) const {
  return std::ranges::any_of(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

std::optional<std::string> HeaderMap::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : entries_) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

void HeaderMap::erase(std::string_view name) {
  // `name` must not view a string stored in this map, because removal shifts entries while later
  // ones are still being compared.
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

std::expected<void, std::string> check_header_name(std::string_view name) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  if (name.empty()) return std::unexpected(std::string(kInvalidHeaderName));
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kTokenPunctuation.find(c) == std::string_view::npos) {
      return std::unexpected(std::string(kInvalidHeaderName));
    }
  }
  return {};
}

std::expected<void, std::string> check_header_value(std::string_view value) {
  for (char c : value) {
    // Where char is signed, a byte such as 0xC3 would be negative and refused as a control
    // character; unsigned, it passes.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      return std::unexpected(std::string(kInvalidHeaderValue));
    }
  }
  return {};
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (const char c : value) {
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  // Catches a lone "+" as well as an empty value, which would otherwise read as 0.
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap. With n at 1844674407370955161 a further 5 gives
    // exactly the maximum and passes, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace orvia::updater::http
