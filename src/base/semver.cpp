#include "base/semver.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/expected.hpp"

namespace orvia::base {
namespace {

using ascii::is_digit;

bool is_identifier_char(char c) { return is_digit(c) || ascii::is_alpha(c) || c == '-'; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// One of major, minor, patch: digits only, no leading zero, fits 64 bits.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected(fmt::format("empty {} version number", what));
  if (!all_digits(s)) {
    return std::unexpected(fmt::format("invalid character in {} version number: \"{}\"", what, s));
  }
  if (s.size() > 1 && s.front() == '0') {
    return std::unexpected(
        fmt::format("invalid leading zero in {} version number: \"{}\"", what, s));
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return std::unexpected(fmt::format("{} version number too large: \"{}\"", what, s));
    }
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]+; numeric pre-release identifiers
// must not have leading zeros (build identifiers may).
std::expected<void, std::string> check_identifiers(std::string_view s, bool pre_release) {
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view ident =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (ident.empty()) return std::unexpected(fmt::format("empty identifier in {}", what));
    if (!std::all_of(ident.begin(), ident.end(), is_identifier_char)) {
      return std::unexpected(fmt::format("invalid character in {}: \"{}\"", what, ident));
    }
    if (pre_release && all_digits(ident) && ident.size() > 1 && ident.front() == '0') {
      return std::unexpected(
          fmt::format("invalid leading zero in {} identifier: \"{}\"", what, ident));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
  // Numeric identifiers may be longer than 64 bits: compare as digit strings.
  auto strip = [](std::string_view s) {
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
  };
  const std::string_view sa = strip(a), sb = strip(b);
  if (auto c = sa.size() <=> sb.size(); c != 0) return c;
  if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
  // Same value written with different leading zeros (build part only): keep
  // the order total so that equal means identical text.
  return a.size() <=> b.size();
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) return compare_digits(a, b);
  if (na) return std::strong_ordering::less;  // numeric below alphanumeric
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

// Identifier lists compared one by one; a shorter list ranks lower when all
// shared identifiers are equal. An empty text is an empty list.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto da = a.find('.'), db = b.find('.');
    if (auto c = compare_identifier(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    a = da == std::string_view::npos ? std::string_view{} : a.substr(da + 1);
    b = db == std::string_view::npos ? std::string_view{} : b.substr(db + 1);
  }
  return !a.empty() <=> !b.empty();
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  const std::string_view original = text;
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));

  SemVer v;
  std::string_view core = text;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    ORVIA_TRY(check_identifiers(build, false));
    v.build = std::string(build);
    core = text.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = core.substr(dash + 1);
    ORVIA_TRY(check_identifiers(pre, true));
    v.pre = std::string(pre);
    core = core.substr(0, dash);
  }

  const auto dot1 = core.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : core.find('.', dot1 + 1);
  if (dot1 == std::string_view::npos || dot2 == std::string_view::npos) {
    return std::unexpected(
        fmt::format("unexpected end of input while parsing version: \"{}\"", original));
  }
  v.major = ORVIA_TRY(parse_number(core.substr(0, dot1), "major"));
  v.minor = ORVIA_TRY(parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1), "minor"));
  v.patch = ORVIA_TRY(parse_number(core.substr(dot2 + 1), "patch"));
  return v;
}

std::string SemVer::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // No pre-release ranks above any pre-release of the same version.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Last tie-break: the build part, no build part lowest.
  return compare_identifiers(a.build, b.build);
}

}  // namespace orvia::base
