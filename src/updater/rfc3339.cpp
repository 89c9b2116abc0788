/*
 * Parses RFC 3339 text into an OffsetDateTime, writes it back, and converts it to Unix seconds.
 * parse_rfc3339 pulls the fields left to right through a Reader that holds the position. Syntax
 * and the offset's range are checked on the way; calendar and clock ranges are checked once the
 * whole text is consumed. unix_seconds and to_string check nothing themselves and rely on fields
 * within the ranges the parser enforces.
 */
#include "updater/rfc3339.hpp"

#include <fmt/format.h>

namespace orvia::updater {

namespace {

constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1..12, as it indexes the table unchecked.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, so the leap day comes last and January and February belong to
  // the year before.
  y -= m <= 2 ? 1 : 0;
  // Division rounds toward zero, so negative years are shifted to round down: January of year 0
  // has y = -1, giving -400 / 400 = era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0 to February = 11, and (153 * m + 2) / 5 is the number of days before
  // month m: April gives 155 / 5 = 31.
  const unsigned doy =
      (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the days in 400 years, 719468 those from 0000-03-01 to 1970-01-01. For 1970-01-01:
  // era 4, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly `count` digits.
  std::expected<int, std::string> digits(std::size_t count) {
    // Length is tested before content, so "20x" read as four digits is premature, not invalid. The
    // position moves only on success.
    if (pos_ + count > text_.size()) return std::unexpected(std::string(kPremature));
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::unexpected(std::string(kInvalid));
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }

  std::expected<void, std::string> expect(std::string_view choices) {
    if (pos_ >= text_.size()) return std::unexpected(std::string(kPremature));
    if (choices.find(text_[pos_]) == std::string_view::npos)
      return std::unexpected(std::string(kInvalid));
    ++pos_;
    return {};
  }

  bool peek_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool peek_digit() const {
    return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9';
  }
  // Does no bounds check: call it only after a peek succeeded or done() was false.
  char next() { return text_[pos_++]; }
  bool done() const { return pos_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Local time is UTC plus the offset, so the offset is subtracted: 12:00+02:00 is 10:00 UTC. The
// fraction is dropped, and second 60 gives the same value as second 0 of the next minute.
std::int64_t OffsetDateTime::unix_seconds() const {
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
         static_cast<std::int64_t>(offset_minutes) * 60;
}

std::string OffsetDateTime::to_string() const {
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
  if (nanosecond != 0) {
    // Padding to nine digits keeps leading zeros: 5000000 becomes "005000000", then "005". The
    // value is not zero, so the loop stops at a digit.
    std::string fraction = fmt::format("{:09}", nanosecond);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  if (offset_minutes == 0) {
    text += "Z";
  } else {
    // The sign is split off first so that both parts are positive: -90 gives "-01:30".
    const int magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    text += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60,
                        magnitude % 60);
  }
  return text;
}

std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text) {
  Reader r(text);
  OffsetDateTime t;
  // Stores a number in its field and drops it from the result, so `ok` can hold the outcome of
  // both digits() and expect().
  auto step = [](auto result, int& out) -> std::expected<void, std::string> {
    if (!result) return std::unexpected(result.error());
    out = *result;
    return {};
  };
  std::expected<void, std::string> ok;
  if (!(ok = step(r.digits(4), t.year))) return std::unexpected(ok.error());
  if (!(ok = r.expect("-"))) return std::unexpected(ok.error());
  if (!(ok = step(r.digits(2), t.month))) return std::unexpected(ok.error());
  if (!(ok = r.expect("-"))) return std::unexpected(ok.error());
  if (!(ok = step(r.digits(2), t.day))) return std::unexpected(ok.error());
  if (!(ok = r.expect("Tt "))) return std::unexpected(ok.error());
  if (!(ok = step(r.digits(2), t.hour))) return std::unexpected(ok.error());
  if (!(ok = r.expect(":"))) return std::unexpected(ok.error());
  if (!(ok = step(r.digits(2), t.minute))) return std::unexpected(ok.error());
  if (!(ok = r.expect(":"))) return std::unexpected(ok.error());
  if (!(ok = step(r.digits(2), t.second))) return std::unexpected(ok.error());
  if (r.peek_is('.')) {
    r.next();
    if (!r.peek_digit())
      return std::unexpected(r.done() ? std::string(kPremature) : std::string(kInvalid));
    std::uint32_t nanos = 0;
    int scale = 0;
    // Digits after the ninth are consumed but ignored, so the fraction is cut, not rounded, and
    // stays below 10^9.
    while (r.peek_digit()) {
      const char c = r.next();
      if (scale < 9) {
        nanos = nanos * 10 + static_cast<std::uint32_t>(c - '0');
        ++scale;
      }
    }
    // Scales short fractions up to nanoseconds: ".5" leaves 5 with scale 1, and eight more tens
    // give 500000000.
    for (; scale < 9; ++scale) nanos *= 10;
    t.nanosecond = nanos;
  }
  // The offset is mandatory. This also guarantees a character for next() below.
  if (r.done()) return std::unexpected(std::string(kPremature));
  if (r.peek_is('Z') || r.peek_is('z')) {
    r.next();
  } else {
    const char sign = r.next();
    if (sign != '+' && sign != '-') return std::unexpected(std::string(kInvalid));
    int oh = 0, om = 0;
    if (!(ok = step(r.digits(2), oh))) return std::unexpected(ok.error());
    if (!(ok = r.expect(":"))) return std::unexpected(ok.error());
    if (!(ok = step(r.digits(2), om))) return std::unexpected(ok.error());
    if (oh > 23 || om > 59) return std::unexpected(std::string(kOutOfRange));
    t.offset_minutes = (sign == '-' ? -1 : 1) * (oh * 60 + om);
  }
  if (!r.done()) return std::unexpected(std::string(kTrailing));
  // The month tests must stay ahead of days_in_month, which depends on them.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month) ||
      t.hour > 23 || t.minute > 59 || t.second > 60) {
    return std::unexpected(std::string(kOutOfRange));
  }
  // A leap second only at the end of a UTC minute.
  if (t.second == 60) {
    // Removing the offset can leave the day on either side, and the double modulo brings it back
    // to 0..1439: 00:59:60+01:00 gives 59 - 60 = -1, then 1439, and is accepted. The date plays no
    // part.
    const int utc_minutes = ((t.hour * 60 + t.minute - t.offset_minutes) % 1440 + 1440) % 1440;
    if (utc_minutes != 1439) return std::unexpected(std::string(kOutOfRange));
  }
  return t;
}

}  // namespace orvia::updater
