#pragma once
// RFC 3339 date-times ("2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5+02:00").
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orvia::updater {

struct OffsetDateTime {
  int year = 0;
  int month = 1;   // 1..12
  int day = 1;     // 1..31, valid for the month
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60 (60 only as a leap second)
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // east of UTC; "Z" and "-00:00" give 0

  // Seconds since 1970-01-01T00:00:00Z.
  std::int64_t unix_seconds() const;
  // RFC 3339 text: "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.5+02:00".
  std::string to_string() const;

  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

// Strict RFC 3339 date-time: date, "T"/"t"/" ", time, optional fraction,
// "Z"/"z" or a numeric offset. Fails with a short text saying what is wrong.
std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace orvia::updater
