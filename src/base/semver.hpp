#pragma once
// Semantic versions (semver 2.0.0): parse, canonical text, ordering.
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvia::base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers joined by '.', empty for none
  std::string build;  // build metadata joined by '.', empty for none

  // Parses "1.2.3-rc.1+build.5"; leading 'v' characters are stripped first.
  static std::expected<SemVer, std::string> parse(std::string_view text);
  // Canonical text: "1.2.3", "1.2.3-rc.1+build.5".
  std::string to_string() const;

  // Precedence order; versions equal in precedence compare by their build part.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

}  // namespace orvia::base
