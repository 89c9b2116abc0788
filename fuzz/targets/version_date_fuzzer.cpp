// Semantic versions (the manifest's version) and RFC 3339 date-times (its
// pub_date). Input: a version text and a date text separated by the first
// newline; a second version text after a second newline for ordering.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/semver.hpp"
#include "fuzz_check.hpp"
#include "updater/rfc3339.hpp"

using orvia::base::SemVer;
using orvia::updater::parse_rfc3339;

namespace {

std::string_view next_part(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view part = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view version_text = next_part(rest);
  const std::string_view date_text = next_part(rest);
  const std::string_view other_text = rest;

  auto version = SemVer::parse(version_text);
  if (version) {
    // The canonical text reads back as the same version.
    auto again = SemVer::parse(version->to_string());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->to_string() == version->to_string());
    FUZZ_CHECK(*again == *version);
    auto other = SemVer::parse(other_text);
    if (other) {
      // A total order: antisymmetric, and consistent with equality.
      const auto ab = *version <=> *other;
      const auto ba = *other <=> *version;
      FUZZ_CHECK((ab < 0) == (ba > 0));
      FUZZ_CHECK((ab == 0) == (ba == 0));
      if (version->to_string() == other->to_string()) FUZZ_CHECK(ab == 0);
    }
  }

  auto date = parse_rfc3339(date_text);
  if (date) {
    FUZZ_CHECK(date->month >= 1 && date->month <= 12);
    FUZZ_CHECK(date->day >= 1 && date->day <= 31);
    FUZZ_CHECK(date->hour >= 0 && date->hour <= 23);
    FUZZ_CHECK(date->second >= 0 && date->second <= 60);
    FUZZ_CHECK(date->nanosecond < 1000000000u);
    (void)date->unix_seconds();
    auto again = parse_rfc3339(date->to_string());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *date);
  }
  return 0;
}
