#include "base/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvia::base {
namespace {

struct ParseRow {
  std::string text;
  std::uint64_t major, minor, patch;
  std::string pre, build, canonical;
};

class SemVerParse : public testing::TestWithParam<ParseRow> {};

TEST_P(SemVerParse, ReadsPartsAndRendersCanonically) {
  const ParseRow& row = GetParam();
  auto v = SemVer::parse(row.text);
  ASSERT_TRUE(v.has_value()) << row.text << ": " << v.error();
  EXPECT_EQ(v->major, row.major) << row.text;
  EXPECT_EQ(v->minor, row.minor) << row.text;
  EXPECT_EQ(v->patch, row.patch) << row.text;
  EXPECT_EQ(v->pre, row.pre) << row.text;
  EXPECT_EQ(v->build, row.build) << row.text;
  EXPECT_EQ(v->to_string(), row.canonical) << row.text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SemVerParse,
    testing::Values(
        ParseRow{"0.1.1", 0, 1, 1, "", "", "0.1.1"}, ParseRow{"1.2.3", 1, 2, 3, "", "", "1.2.3"},
        ParseRow{"v1.4.0", 1, 4, 0, "", "", "1.4.0"}, ParseRow{"vv1.4.0", 1, 4, 0, "", "", "1.4.0"},
        ParseRow{"vvvv0.0.0", 0, 0, 0, "", "", "0.0.0"},
        ParseRow{"1.2.3-rc.1", 1, 2, 3, "rc.1", "", "1.2.3-rc.1"},
        ParseRow{"1.2.3-rc.1+build.5", 1, 2, 3, "rc.1", "build.5", "1.2.3-rc.1+build.5"},
        ParseRow{"1.2.0+7", 1, 2, 0, "", "7", "1.2.0+7"},
        ParseRow{"2.0.1+5", 2, 0, 1, "", "5", "2.0.1+5"},
        ParseRow{"1.0.0-alpha-beta.x-y", 1, 0, 0, "alpha-beta.x-y", "", "1.0.0-alpha-beta.x-y"},
        ParseRow{"1.0.0+build-01.001", 1, 0, 0, "", "build-01.001", "1.0.0+build-01.001"},
        ParseRow{"1.0.0-0.3.7", 1, 0, 0, "0.3.7", "", "1.0.0-0.3.7"},
        ParseRow{"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", "", "1.0.0-x.7.z.92"},
        ParseRow{"1.0.0--", 1, 0, 0, "-", "", "1.0.0--"},
        ParseRow{"1.0.0-0A", 1, 0, 0, "0A", "", "1.0.0-0A"},
        ParseRow{"10.20.30", 10, 20, 30, "", "", "10.20.30"},
        ParseRow{"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", "", "18446744073709551615.0.0"},
        ParseRow{"1.0.0-99999999999999999999999", 1, 0, 0, "99999999999999999999999", "",
                 "1.0.0-99999999999999999999999"}));

class SemVerReject : public testing::TestWithParam<std::string> {};

TEST_P(SemVerReject, FailsWithAMessage) {
  auto v = SemVer::parse(GetParam());
  ASSERT_FALSE(v.has_value()) << "accepted \"" << GetParam() << "\" as " << v->to_string();
  EXPECT_FALSE(v.error().empty()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Rows, SemVerReject,
                         testing::Values("", "v", "vv", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3",
                                         "1.2.03", "1.2.3-01", "1.2.3-rc.01", "1.2.3-", "1.2.3+",
                                         "1.2.3-rc..1", "1.2.3+b..1", "1.2.3-rc.1+", "1.2.3+a+b",
                                         "1.2.3-ä", "1.2.3-rc_1", " 1.2.3", "1.2.3 ", "V1.2.3",
                                         "x1.2.3", "1.2.x", "a.b.c", "1..3", "-1.2.3", "+1.2.3",
                                         "1.2.-3", "18446744073709551616.0.0", "1.2.3-rc.1\n"));

// Each row: a < b.
struct OrderRow {
  std::string lower, higher;
};

class SemVerOrder : public testing::TestWithParam<OrderRow> {};

TEST_P(SemVerOrder, RanksLowerFirst) {
  const OrderRow& row = GetParam();
  auto a = SemVer::parse(row.lower);
  auto b = SemVer::parse(row.higher);
  ASSERT_TRUE(a && b) << row.lower << " / " << row.higher;
  EXPECT_TRUE(*a < *b) << row.lower << " < " << row.higher;
  EXPECT_TRUE(*b > *a) << row.higher << " > " << row.lower;
  EXPECT_FALSE(*a == *b) << row.lower << " == " << row.higher;
  EXPECT_TRUE(*a != *b) << row.lower << " != " << row.higher;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SemVerOrder,
    testing::Values(
        // Numeric parts, numerically (not as text).
        OrderRow{"0.1.1", "0.1.2"}, OrderRow{"0.1.9", "0.1.10"}, OrderRow{"0.9.0", "0.10.0"},
        OrderRow{"1.99.99", "2.0.0"}, OrderRow{"1.2.3", "1.3.0"},
        // The precedence chain from the semver document.
        OrderRow{"1.0.0-alpha", "1.0.0-alpha.1"}, OrderRow{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        OrderRow{"1.0.0-alpha.beta", "1.0.0-beta"}, OrderRow{"1.0.0-beta", "1.0.0-beta.2"},
        OrderRow{"1.0.0-beta.2", "1.0.0-beta.11"}, OrderRow{"1.0.0-beta.11", "1.0.0-rc.1"},
        OrderRow{"1.0.0-rc.1", "1.0.0"},
        // A pre-release is below its release but above every lower release.
        OrderRow{"1.4.0-rc.1", "1.4.0"}, OrderRow{"1.3.9", "1.4.0-rc.1"},
        // Numeric identifiers below alphanumeric, ASCII order among alphanumeric.
        OrderRow{"1.0.0-999", "1.0.0-a"}, OrderRow{"1.0.0-A", "1.0.0-a"},
        OrderRow{"1.0.0-Z", "1.0.0-a"}, OrderRow{"1.0.0--", "1.0.0-0A"},
        OrderRow{"1.0.0-0A", "1.0.0-a"},
        // Numeric identifiers longer than 64 bits still compare as numbers.
        OrderRow{"1.0.0-9999999999999999999", "1.0.0-99999999999999999999"},
        // Build part: the last tie-break, no build part lowest.
        OrderRow{"1.4.0", "1.4.0+1"}, OrderRow{"1.4.0+1", "1.4.0+2"},
        OrderRow{"1.4.0+2", "1.4.0+10"}, OrderRow{"1.4.0+10", "1.4.0+a"},
        OrderRow{"1.4.0+a", "1.4.0+a.1"}, OrderRow{"1.4.0+a.1", "1.4.0+b"},
        OrderRow{"1.4.0+1", "1.4.0+01"},  // same number: the text still decides
        OrderRow{"1.4.0-rc.1+z", "1.4.0-rc.2"}, OrderRow{"1.4.0-rc.1+99", "1.4.0"},
        OrderRow{"1.4.0+zzz", "1.4.1"}));

TEST(SemVer, EqualVersionsCompareEqual) {
  for (const char* text : {"0.1.1", "1.2.3-rc.1", "1.2.3-rc.1+build.5", "1.2.0+7"}) {
    auto a = SemVer::parse(text);
    auto b = SemVer::parse(std::string("v") + text);
    ASSERT_TRUE(a && b) << text;
    EXPECT_TRUE(*a == *b) << text;
    EXPECT_EQ(*a <=> *b, std::strong_ordering::equal) << text;
  }
}

TEST(SemVer, CanonicalTextParsesBackToTheSameVersion) {
  for (const char* text : {"v1.2.3", "vv0.0.1-rc.1+b.2", "1.0.0-x.7.z.92+001"}) {
    auto a = SemVer::parse(text);
    ASSERT_TRUE(a) << text;
    auto b = SemVer::parse(a->to_string());
    ASSERT_TRUE(b) << text;
    EXPECT_EQ(*a, *b) << text;
    EXPECT_EQ(a->to_string(), b->to_string()) << text;
  }
}

TEST(SemVer, DefaultIsZeroZeroZero) {
  SemVer v;
  EXPECT_EQ(v.to_string(), "0.0.0");
  EXPECT_EQ(v, *SemVer::parse("0.0.0"));
}

}  // namespace
}  // namespace orvia::base
