#include "updater/rfc3339.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace orvia::updater {
namespace {

struct DateRow {
  std::string text;
  std::int64_t unix_seconds;
  std::uint32_t nanosecond;
  int offset_minutes;
  std::string rendered;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const DateRow& row, std::ostream* os) { *os << testing::PrintToString(row.text); }

class Rfc3339Parse : public testing::TestWithParam<DateRow> {};

TEST_P(Rfc3339Parse, ReadsTheInstantAndOffset) {
  const DateRow& row = GetParam();
  auto t = parse_rfc3339(row.text);
  ASSERT_TRUE(t.has_value()) << row.text << ": " << t.error();
  EXPECT_EQ(t->unix_seconds(), row.unix_seconds) << row.text;
  EXPECT_EQ(t->nanosecond, row.nanosecond) << row.text;
  EXPECT_EQ(t->offset_minutes, row.offset_minutes) << row.text;
  EXPECT_EQ(t->to_string(), row.rendered) << row.text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Rfc3339Parse,
    testing::Values(
        DateRow{"2024-05-01T12:00:00Z", 1714564800, 0, 0, "2024-05-01T12:00:00Z"},
        DateRow{"2024-05-01t12:00:00z", 1714564800, 0, 0, "2024-05-01T12:00:00Z"},
        DateRow{"2024-05-01 12:00:00Z", 1714564800, 0, 0, "2024-05-01T12:00:00Z"},
        DateRow{"2024-05-01T14:00:00+02:00", 1714564800, 0, 120, "2024-05-01T14:00:00+02:00"},
        DateRow{"2024-05-01T06:30:00-05:30", 1714564800, 0, -330, "2024-05-01T06:30:00-05:30"},
        DateRow{"2024-05-01T12:00:00-00:00", 1714564800, 0, 0, "2024-05-01T12:00:00Z"},
        DateRow{"2024-05-01T12:00:00.5Z", 1714564800, 500000000, 0, "2024-05-01T12:00:00.5Z"},
        DateRow{"2024-05-01T12:00:00.123456789123Z", 1714564800, 123456789, 0,
                "2024-05-01T12:00:00.123456789Z"},
        DateRow{"1970-01-01T00:00:00Z", 0, 0, 0, "1970-01-01T00:00:00Z"},
        DateRow{"2024-02-29T00:00:00Z", 1709164800, 0, 0, "2024-02-29T00:00:00Z"},
        DateRow{"2016-12-31T23:59:60Z", 1483228800, 0, 0, "2016-12-31T23:59:60Z"}));

class Rfc3339Reject : public testing::TestWithParam<std::string> {};

TEST_P(Rfc3339Reject, Fails) {
  auto t = parse_rfc3339(GetParam());
  ASSERT_FALSE(t.has_value()) << GetParam() << " read as " << t->to_string();
  EXPECT_FALSE(t.error().empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, Rfc3339Reject,
                         testing::Values("2024-05-01",                 // date only
                                         "2024-05-01T12:00:00",        // no offset
                                         "2024-05-01T12:00Z",          // no seconds
                                         "2024-5-01T12:00:00Z",        // short month
                                         "2024-13-01T12:00:00Z",       // month 13
                                         "2023-02-29T12:00:00Z",       // not a leap year
                                         "2024-04-31T12:00:00Z",       // April has 30 days
                                         "2024-05-01T24:00:00Z",       // hour 24
                                         "2024-05-01T12:60:00Z",       // minute 60
                                         "2024-05-01T12:00:00.Z",      // empty fraction
                                         "2024-05-01T12:00:00+0200",   // offset without colon
                                         "2024-05-01T12:00:00+24:00",  // offset out of range
                                         "2024-05-01T12:00:00Z trailing",
                                         "2024-05-01T12:00:60Z",  // leap second not at 23:59 UTC
                                         "2024-05-01X12:00:00Z", ""));

}  // namespace
}  // namespace orvia::updater
