// The file steps of a download in a real folder: the temporary file beside
// the chosen one, the move to the chosen name that never replaces a file the
// user did not agree to replace, and clearing up after a failure. Also the
// texts the user is told.
#include "shell/download_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "shell/download_name.hpp"
#include "unit/support/row_name.hpp"

namespace orvia::shell {
namespace {

namespace fs = std::filesystem;
using test::RowName;

// A fresh folder for one test, removed after it.
class Folder {
 public:
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string of
  // its own. The pointer it returns leads into that local string; assigning it to `path_` copies
  // the text before the string goes away.
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "orvia-download-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  // Copying is ruled out because each object removes its folder when destroyed, and a copy would
  // delete it while the other is still in use.
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  // Runs also when an ASSERT leaves the test early, and removes whatever files the test left
  // inside.
  ~Folder() { fs::remove_all(path_); }
  std::string path() const { return path_.string(); }
  std::string at(const std::string& name) const { return (path_ / name).string(); }

  // Creates the file or overwrites it. The stream is a temporary that closes at the end of the
  // statement, so the bytes are there for the next call to see.
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ / name, std::ios::binary) << bytes;
  }
  // Every file in the folder with its bytes.
  std::map<std::string, std::string> files() const {
    // A map sorts by name, which makes comparisons independent of the order in which the directory
    // is listed.
    std::map<std::string, std::string> out;
    // Names starting with a dot are listed too, so a leftover temporary file shows up in these
    // results. Subfolders are not entered.
    for (const auto& entry : fs::directory_iterator(path_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      // For an empty file this inserts nothing and sets the fail bit on `bytes`, but `str()` still
      // returns an empty string, so the file is recorded with "".
      bytes << in.rdbuf();
      out[entry.path().filename().string()] = bytes.str();
    }
    return out;
  }

 private:
  fs::path path_;
};

TEST(TemporaryName, HiddenBesideTheFinalName) {
  EXPECT_EQ(temporary_name_template("report.pdf"), ".report.pdf.XXXXXX.part");
}

// The leading dot and ".XXXXXX.part" add 13 bytes, so a chosen name already at the limit must be
// shortened. The result has to leave exactly enough bytes for `k_engine_partial_suffix`, which is
// appended to the temporary name for the engine's own partial file.
TEST(TemporaryName, LongestLeavesRoomForEngine) {
  const std::string longest = std::string(k_max_name_bytes - 4, 'a') + ".pdf";
  const std::string name = temporary_name_template(longest);
  EXPECT_EQ(name.size() + k_engine_partial_suffix.size(), k_max_name_bytes);
  EXPECT_TRUE(name.starts_with(".aaa")) << name;
  EXPECT_TRUE(name.ends_with(".XXXXXX.part")) << name;
}

// Reserving twice for one chosen name must give two different files, so that two downloads of the
// same name don't share one. The existing report.pdf is neither opened for writing nor counted as
// a conflict.
TEST(ReserveTemporary, CreatesHiddenEmptyFileOnly) {
  Folder folder;
  folder.write("report.pdf", "the user's bytes");
  auto first = reserve_temporary(folder.path(), "report.pdf");
  auto second = reserve_temporary(folder.path(), "report.pdf");
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_NE(*first, *second);
  const auto files = folder.files();
  // An ASSERT, because the lookups with `at` below throw when a name is missing.
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files.at("report.pdf"), "the user's bytes");
  for (const auto& path : {*first, *second}) {
    const std::string name = fs::path(path).filename().string();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(folder.path()));
    EXPECT_TRUE(name.starts_with(".report.pdf.") && name.ends_with(".part")) << name;
    EXPECT_EQ(files.at(name), "");
  }
}

// Errors come back as a phrase in lower case, ready to be put after a colon in a sentence such as
// the one from `download_failed_text`.
TEST(ReserveTemporary, MissingFolderGivesAReason) {
  Folder folder;
  auto got = reserve_temporary(folder.at("gone"), "report.pdf");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "no such file or directory");
}

// One commit scenario: the folder before, the name chosen, whether replacing was agreed to, and
// the folder afterwards.
struct CommitCase {
  std::string name;
  std::map<std::string, std::string> before;  // the folder's files besides the temporary one
  std::string chosen;
  Replace replace;
  std::string placed;                        // the name the download gets
  // Must list the complete folder, since it is compared with everything found there; a temporary
  // file left behind would fail the row.
  std::map<std::string, std::string> after;  // every file afterwards
};

class CommitDownload : public testing::TestWithParam<CommitCase> {};

// Follows the order of a real download: reserve a temporary file, fill it, then commit it to the
// chosen name. The path returned by the commit matters because it can differ from the chosen one
// when that name is taken.
TEST_P(CommitDownload, Places) {
  const auto& c = GetParam();
  Folder folder;
  for (const auto& [name, bytes] : c.before) folder.write(name, bytes);
  auto temporary = reserve_temporary(folder.path(), c.chosen);
  ASSERT_TRUE(temporary.has_value()) << temporary.error();
  // Writes into the file already reserved and closes it before the commit moves it.
  std::ofstream(*temporary, std::ios::binary) << "downloaded";
  auto placed = commit_download(*temporary, folder.at(c.chosen), c.replace);
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(*placed, folder.at(c.placed));
  EXPECT_EQ(folder.files(), c.after);
}

// With Replace::Never a taken name leads to the first free numbered variant: if report.pdf and
// "report (1).pdf" exist, the download lands in "report (2).pdf" and both older files keep their
// bytes. With Replace::Confirmed the chosen name is used as it is, whether the old file is still
// there or has vanished since the user agreed.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommitDownload,
    testing::Values(CommitCase{"free_name",
                               {},
                               "report.pdf",
                               Replace::Never,
                               "report.pdf",
                               {{"report.pdf", "downloaded"}}},
                    CommitCase{"taken_keeps_users_file",
                               {{"report.pdf", "mine"}},
                               "report.pdf",
                               Replace::Never,
                               "report (1).pdf",
                               {{"report.pdf", "mine"}, {"report (1).pdf", "downloaded"}}},
                    CommitCase{"next_free_variant",
                               {{"report.pdf", "mine"}, {"report (1).pdf", "older"}},
                               "report.pdf",
                               Replace::Never,
                               "report (2).pdf",
                               {{"report.pdf", "mine"},
                                {"report (1).pdf", "older"},
                                {"report (2).pdf", "downloaded"}}},
                    CommitCase{"taken_without_extension",
                               {{"notes", "mine"}},
                               "notes",
                               Replace::Never,
                               "notes (1)",
                               {{"notes", "mine"}, {"notes (1)", "downloaded"}}},
                    CommitCase{"confirmed_replace",
                               {{"report.pdf", "mine"}},
                               "report.pdf",
                               Replace::Confirmed,
                               "report.pdf",
                               {{"report.pdf", "downloaded"}}},
                    CommitCase{"confirmed_but_gone",
                               {},
                               "report.pdf",
                               Replace::Confirmed,
                               "report.pdf",
                               {{"report.pdf", "downloaded"}}}),
    RowName{});

// The link's target does not exist, so a check that follows links would call the name free. The
// directory entry itself counts: the download takes "report (1).pdf" and the link remains a link.
TEST(CommitDownload, DanglingLinkCountsAsTaken) {
  Folder folder;
  ASSERT_EQ(::symlink("nowhere", folder.at("report.pdf").c_str()), 0);
  auto temporary = reserve_temporary(folder.path(), "report.pdf");
  ASSERT_TRUE(temporary.has_value());
  auto placed = commit_download(*temporary, folder.at("report.pdf"), Replace::Never);
  ASSERT_TRUE(placed.has_value()) << placed.error();
  EXPECT_EQ(*placed, folder.at("report (1).pdf"));
  EXPECT_TRUE(fs::is_symlink(folder.at("report.pdf")));
}

// A failed commit leaves the temporary file in place, so the downloaded bytes still exist;
// removing them is a separate step, done by `discard_temporary`.
TEST(CommitDownload, FailureKeepsTemporary) {
  Folder folder;
  auto temporary = reserve_temporary(folder.path(), "report.pdf");
  ASSERT_TRUE(temporary.has_value());
  auto placed = commit_download(*temporary, folder.at("gone/report.pdf"), Replace::Never);
  ASSERT_FALSE(placed.has_value());
  EXPECT_EQ(placed.error(), "no such file or directory");
  EXPECT_TRUE(fs::exists(*temporary));
}

TEST(DiscardTemporary, RemovesOursAndEnginesOnly) {
  Folder folder;
  folder.write("report.pdf", "mine");
  auto temporary = reserve_temporary(folder.path(), "report.pdf");
  ASSERT_TRUE(temporary.has_value());
  // Stands in for the engine's partial file, whose path is the temporary path with the suffix
  // appended. Discarding has to remove both files.
  std::ofstream(*temporary + std::string(k_engine_partial_suffix)) << "half";
  discard_temporary(*temporary);
  // The parentheses around the map keep the preprocessor from splitting the macro argument at the
  // comma between the template arguments.
  EXPECT_EQ(folder.files(), (std::map<std::string, std::string>{{"report.pdf", "mine"}}));
  discard_temporary(*temporary);  // gone already: nothing happens
  EXPECT_EQ(folder.files().size(), 1u);
}

TEST(DownloadTexts, SavedAndFailed) {
  EXPECT_EQ(download_saved_text("report (1).pdf", "Downloads"),
            "report (1).pdf saved in Downloads");
  EXPECT_EQ(download_failed_text("broken.pdf", "the connection was closed"),
            "broken.pdf could not be downloaded: the connection was closed");
}

// A network error message and the words shown to the user in its place.
struct ReasonCase {
  std::string name;
  std::string message;
  std::string expected;
};

class NetworkReason : public testing::TestWithParam<ReasonCase> {};

TEST_P(NetworkReason, Words) {
  EXPECT_EQ(network_failure_reason(GetParam().message), GetParam().expected) << GetParam().name;
}

// The known phrase may stand anywhere in the message, as "Connection reset by peer" does after
// "Error receiving data: ". Other messages keep their wording and lose only the first capital:
// "Could not connect: Connection refused" becomes "could not connect: Connection refused", with
// the second capital untouched. "TLS" is left alone, and an empty message still gives a reason to
// show.
INSTANTIATE_TEST_SUITE_P(
    Rows, NetworkReason,
    testing::Values(ReasonCase{"body_cut_short", "Connection terminated unexpectedly",
                               "the connection was closed"},
                    ReasonCase{"reset", "Error receiving data: Connection reset by peer",
                               "the connection was closed"},
                    ReasonCase{"other_message_lower_cased", "Could not connect: Connection refused",
                               "could not connect: Connection refused"},
                    ReasonCase{"acronym_kept", "TLS handshake failed", "TLS handshake failed"},
                    ReasonCase{"no_message", "", "the network failed"}),
    RowName{});

// The system's message with its first letter lowered, so "Permission denied" can follow a colon.
TEST(ReasonOfErrno, ReadsAsPartOfASentence) {
  EXPECT_EQ(reason_of_errno(EACCES), "permission denied");
  EXPECT_EQ(reason_of_errno(ENOSPC), "no space left on device");
}

// A Content-Disposition header value and whether it asks for the content to be downloaded rather
// than displayed.
struct DispositionCase {
  std::string name;
  std::string value;
  bool attachment;
};

class AttachmentDisposition : public testing::TestWithParam<DispositionCase> {};

TEST_P(AttachmentDisposition, Rule) {
  EXPECT_EQ(is_attachment_disposition(GetParam().value), GetParam().attachment) << GetParam().name;
}

// Only the type before the first semicolon decides, compared as a whole word without regard to
// case or leading spaces. So "attachments" does not count, nor does "attachment" as the filename
// of an inline value. An empty value is not an attachment.
INSTANTIATE_TEST_SUITE_P(
    Rows, AttachmentDisposition,
    testing::Values(DispositionCase{"bare", "attachment", true},
                    DispositionCase{"with_filename", "attachment; filename=\"a.pdf\"", true},
                    DispositionCase{"upper_case", "ATTACHMENT;filename=a.pdf", true},
                    DispositionCase{"leading_space", "  attachment", true},
                    DispositionCase{"inline", "inline; filename=\"a.pdf\"", false},
                    DispositionCase{"longer_word", "attachments", false},
                    DispositionCase{"filename_mentions_it", "inline; filename=attachment", false},
                    DispositionCase{"empty", "", false}),
    RowName{});

}  // namespace
}  // namespace orvia::shell
