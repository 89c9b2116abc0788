// Names for downloads: the safe proposal made from a server's suggested name,
// numbered variants, and the first free one.
#include "shell/download_name.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "unit/support/row_name.hpp"

namespace orvia::shell {
namespace {

using test::RowName;

// A name as a server might suggest it and the file name that must be proposed for it.
struct ProposalCase {
  std::string name;
  std::string suggested;
  std::string expected;
};

class ProposedName : public testing::TestWithParam<ProposalCase> {};

// The size check applies to each row on top of the exact comparison, so a new row whose expected
// text is itself too long fails too.
TEST_P(ProposedName, Rule) {
  const auto& c = GetParam();
  const std::string got = proposed_download_name(c.suggested);
  EXPECT_EQ(got, c.expected) << c.name;
  EXPECT_LE(got.size(), k_max_name_bytes) << c.name;
}

const std::string k_e_acute = "\xC3\xA9";   // é, two bytes
const std::string k_euro = "\xE2\x82\xAC";  // €, three bytes

// Only the last path part survives, with both slash kinds as separators; then control characters
// are dropped, each invalid UTF-8 byte becomes an underscore, and dots and spaces are trimmed from
// the front. If nothing is left the name is "download". The limit is 255 bytes and the extension
// is kept: 300 letters plus ".pdf" become 251 plus 4. In `cut_at_a_space` the first 255 bytes end
// in a space, which is trimmed, leaving 254. Literals such as "a\xFF" "b" are split because a
// following b would be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProposedName,
    testing::Values(
        ProposalCase{"plain", "report.pdf", "report.pdf"},
        ProposalCase{"unicode_kept", "r" + k_e_acute + "sum" + k_e_acute + ".pdf",
                     "r" + k_e_acute + "sum" + k_e_acute + ".pdf"},
        ProposalCase{"path_parts", "reports/2024/q3.pdf", "q3.pdf"},
        ProposalCase{"climbs_out", "../../escaped.txt", "escaped.txt"},
        ProposalCase{"absolute", "/etc/passwd", "passwd"},
        ProposalCase{"backslashes", "C:\\Users\\me\\report.pdf", "report.pdf"},
        ProposalCase{"trailing_slash", "folder/name/", "name"},
        ProposalCase{"dot_dot_only", "..", "download"},
        ProposalCase{"climbs_to_nothing", "a/..", "download"},
        ProposalCase{"leading_dot", ".bashrc", "bashrc"},
        ProposalCase{"leading_dots_and_spaces", " . .. profile", "profile"},
        ProposalCase{"hidden_desktop_file", "../.config/autostart/x.desktop", "x.desktop"},
        ProposalCase{"surrounding_spaces", "  notes.txt  ", "notes.txt"},
        ProposalCase{"inner_dots_kept", "v1.2.3.tar.gz", "v1.2.3.tar.gz"},
        ProposalCase{"control_characters", std::string("re\x01po\nrt\t.pdf\x7F"), "report.pdf"},
        ProposalCase{"nul_inside", std::string("a\0b.txt", 7), "ab.txt"},
        ProposalCase{"c1_control",
                     "a\xC2\x85"
                     "b.txt",
                     "ab.txt"},
        ProposalCase{"invalid_utf8",
                     "a\xFF"
                     "b\xC3.txt",
                     "a_b_.txt"},
        ProposalCase{"overlong_slash",
                     "a\xC0\xAF"
                     "b.txt",
                     "a__b.txt"},
        ProposalCase{"empty", "", "download"}, ProposalCase{"only_slashes", "///", "download"},
        ProposalCase{"only_controls", "\x01\x02", "download"},
        ProposalCase{"only_spaces_and_dots", " . ", "download"},
        ProposalCase{"long_keeps_extension", std::string(300, 'a') + ".pdf",
                     std::string(251, 'a') + ".pdf"},
        ProposalCase{"long_without_extension", std::string(300, 'b'), std::string(255, 'b')},
        ProposalCase{"cut_at_a_space", std::string(254, 'b') + "  tail", std::string(254, 'b')},
        // 251 bytes of room before the extension hold 125 two-byte
        // characters: the cut never splits one.
        ProposalCase{"long_multibyte_cut_at_boundary",
                     [] {
                       std::string s;
                       for (int i = 0; i < 200; ++i) s += k_e_acute;
                       return s + ".txt";
                     }(),
                     [] {
                       // 125 characters take 250 bytes and ".txt" brings the name to 254; one more
                       // character would make it 256, over the limit.
                       std::string s;
                       for (int i = 0; i < 125; ++i) s += k_e_acute;
                       return s + ".txt";
                     }()},
        ProposalCase{"long_three_byte_cut_at_boundary",
                     [] {
                       std::string s;
                       for (int i = 0; i < 100; ++i) s += k_euro;
                       return s;
                     }(),
                     [] {
                       // 85 characters of three bytes fill the 255 bytes exactly, so a name may
                       // use the whole limit.
                       std::string s;
                       for (int i = 0; i < 85; ++i) s += k_euro;
                       return s;
                     }()}),
    RowName{});

// A base name, the number `n` to put into it, and the resulting variant.
struct NumberedCase {
  std::string name;
  std::string base;
  unsigned n;
  std::string expected;
};

class NumberedName : public testing::TestWithParam<NumberedCase> {};

TEST_P(NumberedName, Rule) {
  const auto& c = GetParam();
  const std::string got = numbered_name(c.base, c.n);
  EXPECT_EQ(got, c.expected) << c.name;
  EXPECT_LE(got.size(), k_max_name_bytes) << c.name;
}

// The number goes before the extension, which starts at the last dot, except that ".tar.gz" and
// its like stay together and a leading dot starts no extension. Long names lose bytes from the
// stem: " (12)" and ".pdf" take 9 of 255, leaving 246 letters. An extension too long to keep is
// treated as part of the name, so " (1)" goes to the very end and 251 bytes remain before it, "x."
// and 249 letters.
INSTANTIATE_TEST_SUITE_P(
    Rows, NumberedName,
    testing::Values(NumberedCase{"extension", "report.pdf", 1, "report (1).pdf"},
                    NumberedCase{"second", "report.pdf", 2, "report (2).pdf"},
                    NumberedCase{"no_extension", "README", 3, "README (3)"},
                    NumberedCase{"last_dot_only", "v1.2.txt", 1, "v1.2 (1).txt"},
                    NumberedCase{"tar_archive", "backup.tar.gz", 1, "backup (1).tar.gz"},
                    NumberedCase{"tar_upper_case", "BACKUP.TAR.XZ", 1, "BACKUP (1).TAR.XZ"},
                    NumberedCase{"leading_dot_is_no_extension", ".hidden", 1, ".hidden (1)"},
                    NumberedCase{"long_name_cut_in_stem", std::string(251, 'a') + ".pdf", 12,
                                 std::string(246, 'a') + " (12).pdf"},
                    NumberedCase{"long_extension_is_name", "x." + std::string(260, 'e'), 1,
                                 "x." + std::string(249, 'e') + " (1)"}),
    RowName{});

// The wanted name, the names already in use, and the one to be picked. `expected` is optional
// because `free_name` returns nothing when it gives up.
struct FreeCase {
  std::string name;
  std::string wanted;
  std::set<std::string> taken;
  std::optional<std::string> expected;
};

class FreeName : public testing::TestWithParam<FreeCase> {};

TEST_P(FreeName, FirstFree) {
  const auto& c = GetParam();
  // `free_name` learns what is taken only through this callback, so the rule can be tested with a
  // plain set and no files.
  auto got = free_name(c.wanted, [&](const std::string& n) { return c.taken.contains(n); });
  EXPECT_EQ(got, c.expected) << c.name;
}

// The wanted name itself is tried first, then the variants from 1 upwards, stopping at the first
// free one. With report.pdf and "report (2).pdf" taken the gap at 1 is used, and a taken "a
// (1).txt" does not matter while "a.txt" is free.
INSTANTIATE_TEST_SUITE_P(
    Rows, FreeName,
    testing::Values(
        FreeCase{"free", "report.pdf", {"other.pdf"}, "report.pdf"},
        FreeCase{"taken", "report.pdf", {"report.pdf"}, "report (1).pdf"},
        FreeCase{
            "first_two_taken", "report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        FreeCase{"gap_is_used", "report.pdf", {"report.pdf", "report (2).pdf"}, "report (1).pdf"},
        FreeCase{"taken_without_extension", "notes", {"notes"}, "notes (1)"},
        FreeCase{"variant_taken_but_name_free", "a.txt", {"a (1).txt"}, "a.txt"}),
    RowName{});

// The callback reports each name as taken, so this finishes only because the search has an upper
// bound. Callers must handle the empty result.
TEST(FreeNameLimit, GivesUpWhenEveryVariantIsTaken) {
  EXPECT_EQ(free_name("x.bin", [](const std::string&) { return true; }), std::nullopt);
}

}  // namespace
}  // namespace orvia::shell
