// Percent-encoding helpers shared by the asset lookup and the updater's URLs.
#include "base/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvia::base {
namespace {

TEST(PercentEncoding, HexValueOfEachDigitAndOfNonDigits) {
  const struct {
    char c;
    int value;
  } rows[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
              {'g', -1}, {'G', -1}, {'%', -1}, {' ', -1}, {'\0', -1}};
  for (const auto& row : rows) EXPECT_EQ(hex_value(row.c), row.value) << "char code " << int(row.c);
}

TEST(PercentEncoding, DecodesOnlyCompleteEscapes) {
  const struct {
    const char* in;
    std::string out;
  } rows[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%00x", std::string("\0x", 2)},
      {"%zz", "%zz"},    // not hex: kept
      {"100%", "100%"},  // nothing after it
      {"%4", "%4"},      // one digit only
      {"%%41", "%A"},    // the first "%" has no digits, the second does
      {"%E2%82%AC", "\xE2\x82\xAC"},
  };
  for (const auto& row : rows) EXPECT_EQ(percent_decode(row.in), row.out) << row.in;
}

TEST(PercentEncoding, EncodesWithUpperCaseDigitsAndRoundTrips) {
  std::string out = "x";
  append_percent_encoded(out, '+');
  append_percent_encoded(out, 0x00);
  append_percent_encoded(out, 0xAB);
  append_percent_encoded(out, 0xFF);
  EXPECT_EQ(out, "x%2B%00%AB%FF");
  EXPECT_EQ(percent_decode(out), std::string("x+\0\xAB\xFF", 5));
}

}  // namespace
}  // namespace orvia::base
