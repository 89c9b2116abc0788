// A package's own version, read from its metadata in memory, and the order
// in which dpkg and rpm rank versions.
#include "updater/package_version.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/support/row_name.hpp"
#include "unit/updater/install_support.hpp"

namespace orvia::updater {
namespace {

using test::RowName;

// Builds deb and rpm packages in memory, reads their versions back, and checks how those rank
// against a running semantic version and against each other. Table rows feed most tests: one table
// compares bare version texts, one takes each version through both package formats, and one holds
// bytes that both readers must refuse. span_of lends a string's bytes without copying, so the
// string must outlive the call that uses the span.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Cuts a comparator's result to -1, 0 or 1, so that the tables depend on its direction and not its
// size: -7 gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

struct OrderRow {
  const char* name;
  std::string a;
  std::string b;
  int deb;  // sign of compare_deb_parts(a, b)
  int rpm;  // sign of compare_rpm_parts(a, b)
};

class VersionOrder : public testing::TestWithParam<OrderRow> {};

// Ranks as the package tools do.
TEST_P(VersionOrder, Ranks) {
  const OrderRow& row = GetParam();
  EXPECT_EQ(sign(compare_deb_parts(row.a, row.b)), row.deb) << row.a << " vs " << row.b;
  // The swapped call must give the opposite sign, which catches a comparison that favours one
  // side.
  EXPECT_EQ(sign(compare_deb_parts(row.b, row.a)), -row.deb) << row.b << " vs " << row.a;
  EXPECT_EQ(sign(compare_rpm_parts(row.a, row.b)), row.rpm) << row.a << " vs " << row.b;
  EXPECT_EQ(sign(compare_rpm_parts(row.b, row.a)), -row.rpm) << row.b << " vs " << row.a;
}

// Digit runs compare as numbers, so 10 beats 9 in 1.10.0 against 1.9.0. A tilde ranks below even
// the end of the text, which puts 1.0~~ under 1.0~. For rpm a caret ranks above the end but below
// a further part, hence 1 against 1.0 and -1 against 1.0.1.
INSTANTIATE_TEST_SUITE_P(
    Rows, VersionOrder,
    testing::Values(OrderRow{"equal", "0.1.1", "0.1.1", 0, 0},
                    OrderRow{"patch_higher", "0.1.2", "0.1.1", 1, 1},
                    OrderRow{"numbers_not_text", "1.10.0", "1.9.0", 1, 1},
                    OrderRow{"leading_zeros_equal", "1.01", "1.1", 0, 0},
                    OrderRow{"longer_is_newer", "1.0.0", "1.0", 1, 1},
                    OrderRow{"tilde_below_release", "0.2.0~rc.1", "0.2.0", -1, -1},
                    OrderRow{"tilde_below_the_end_too", "1.0~~", "1.0~", -1, -1},
                    OrderRow{"pre_releases_in_order", "0.2.0~rc.2", "0.2.0~rc.1", 1, 1},
                    OrderRow{"pre_release_above_older", "0.2.0~rc.1", "0.1.9", 1, 1},
                    OrderRow{"build_metadata_after", "1.4.0+2", "1.4.0+1", 1, 1},
                    OrderRow{"build_metadata_above_plain", "1.4.0+1", "1.4.0", 1, 1},
                    // dpkg: letters sort before other characters; rpm: separators only split.
                    OrderRow{"letter_after_digits", "1.0a", "1.0", 1, 1},
                    OrderRow{"separators", "2_0", "2.0", 1, 0},
                    // dpkg: letters before digits; rpm: a number above letters in the same place.
                    OrderRow{"number_against_letters", "1.0.1", "1.0.a", -1, 1},
                    OrderRow{"caret_after_release", "1.0^git1", "1.0", 1, 1},
                    OrderRow{"caret_against_further_part", "1.0^git1", "1.0.1", 1, -1}),
    RowName{});

struct PackageRow {
  const char* name;
  std::string version;  // as the package writes it
  std::string running;  // the application's semantic version
  bool newer;
};

class PackageAgainstRunning : public testing::TestWithParam<PackageRow> {};

// Newer only when the package tool would upgrade.
TEST_P(PackageAgainstRunning, Newer) {
  const PackageRow& row = GetParam();
  const auto running = base::SemVer::parse(row.running).value();
  // The package bytes are a temporary that dies with this statement, so the version returned must
  // not refer back to them.
  auto deb = deb_package_version(span_of(test::deb_package(row.version)));
  ASSERT_TRUE(deb.has_value()) << deb.error();
  EXPECT_EQ(deb->to_string(), row.version);
  EXPECT_EQ(package_is_newer(PackageKind::Deb, *deb, running), row.newer);

  // The same version as rpm writes it: an epoch tag and Version-Release.
  auto parsed = parse_deb_version(row.version).value();
  // rpm needs a release, so an empty revision becomes 1; epoch 0 writes no tag, and the check
  // below expects the reader to report 0 for it. The row 1:0.0.1 becomes epoch 1, version 0.0.1,
  // release 1.
  auto rpm = rpm_package_version(span_of(test::rpm_package(
      parsed.upstream, parsed.revision.empty() ? "1" : parsed.revision,
      parsed.epoch != 0 ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(parsed.epoch))
                        : std::nullopt)));
  ASSERT_TRUE(rpm.has_value()) << rpm.error();
  EXPECT_EQ(rpm->upstream, parsed.upstream);
  EXPECT_EQ(rpm->epoch, parsed.epoch);
  EXPECT_EQ(package_is_newer(PackageKind::Rpm, *rpm, running), row.newer);
}

// A revision alone does not make a package newer: 0.1.1-7 against 0.1.1 is false. The epoch
// decides first, so 1:0.0.1 beats 0.1.1 although 0.0.1 is lower.
INSTANTIATE_TEST_SUITE_P(
    Rows, PackageAgainstRunning,
    testing::Values(PackageRow{"older", "0.1.0", "0.1.1", false},
                    PackageRow{"same", "0.1.1", "0.1.1", false},
                    PackageRow{"same_other_revision", "0.1.1-7", "0.1.1", false},
                    PackageRow{"newer", "0.2.0", "0.1.1", true},
                    PackageRow{"newer_with_revision", "0.2.0-1", "0.1.1", true},
                    PackageRow{"rc_of_the_running", "0.1.1~rc.1", "0.1.1", false},
                    PackageRow{"rc_of_the_next", "0.1.2~rc.1", "0.1.1", true},
                    PackageRow{"release_after_rc", "0.2.0", "0.2.0-rc.1", true},
                    PackageRow{"same_pre_release", "0.2.0~rc.1", "0.2.0-rc.1", false},
                    PackageRow{"earlier_pre_release", "0.2.0~beta", "0.2.0-rc.1", false},
                    PackageRow{"epoch_wins", "1:0.0.1", "0.1.1", true}),
    RowName{});

TEST(PackageMatches, TheReleaseToolsRuleForOurOwnPackages) {
  const auto v = base::SemVer::parse("0.2.0-rc.1").value();
  // The hyphen turns into a tilde, since in a Debian version a hyphen starts the revision and
  // would not rank a pre-release below its release.
  EXPECT_EQ(package_version_text(v), "0.2.0~rc.1");
  EXPECT_TRUE(package_matches(PackageKind::Deb, parse_deb_version("0.2.0~rc.1").value(), v));
  EXPECT_TRUE(package_matches(PackageKind::Rpm, PackageVersion{0, "0.2.0~rc.1", "1"}, v));
  EXPECT_FALSE(package_matches(PackageKind::Deb, parse_deb_version("0.2.0").value(), v));
  // An epoch breaks the match even when the rest of the version is equal.
  EXPECT_FALSE(package_matches(PackageKind::Deb, parse_deb_version("1:0.2.0~rc.1").value(), v));
  EXPECT_FALSE(package_matches(PackageKind::Rpm, PackageVersion{0, "9.9.9", "1"}, v));
}

TEST(DebPackageVersion, ReadsEveryControlCompression) {
  // The lower-case field name and the spaces around the value make the reader ignore case and trim
  // to reach 2.0.0.
  const std::string control = "Package: p\nversion:  2.0.0 \nArchitecture: all\n";
  for (const auto& [filter, member] : std::vector<std::pair<int (*)(archive*), std::string>>{
           {archive_write_add_filter_gzip, "control.tar.gz"},
           {archive_write_add_filter_xz, "control.tar.xz"},
           {archive_write_add_filter_zstd, "control.tar.zst"},
           {archive_write_add_filter_none, "control.tar"}}) {
    auto v = deb_package_version(span_of(test::deb_with_control(control, filter, member)));
    ASSERT_TRUE(v.has_value()) << member << ": " << v.error();
    EXPECT_EQ(v->to_string(), "2.0.0") << member;
  }
}

struct BrokenRow {
  const char* name;
  std::string bytes;
};

class UnreadableVersion : public testing::TestWithParam<BrokenRow> {};

// An unreadable version is an error, never a version.
TEST_P(UnreadableVersion, Fails) {
  // Both readers get every row, so a well-formed deb without a version must be refused as an rpm
  // too.
  EXPECT_FALSE(deb_package_version(span_of(GetParam().bytes)).has_value());
  EXPECT_FALSE(rpm_package_version(span_of(GetParam().bytes)).has_value());
}

// magic_only holds 16 + 40 = 56 bytes after the archive magic, short of a 60-byte member header.
// rpm_lead_only has 4 + 93 = 97 bytes, one past the 96-byte lead, so no whole header follows. In
// version_in_continuation the leading space makes the Version line part of the Package field.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnreadableVersion,
    testing::Values(
        BrokenRow{"magic_only", std::string("!<arch>\ndebian-binary   ") + std::string(40, 'd')},
        BrokenRow{"no_version_field", test::deb_with_control("Package: p\nArchitecture: all\n")},
        BrokenRow{"version_in_continuation", test::deb_with_control("Package: p\n Version: 2.0\n")},
        BrokenRow{"epoch_not_a_number", test::deb_with_control("Version: x:2.0\n")},
        BrokenRow{"rpm_lead_only", std::string("\xED\xAB\xEE\xDB", 4) + std::string(93, 'r')},
        BrokenRow{"rpm_cut_in_the_header", test::rpm_package("2.0.0").substr(0, 140)},
        BrokenRow{"empty", ""}),
    RowName{});

}  // namespace
}  // namespace orvia::updater
