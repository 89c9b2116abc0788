// The tray's AppIndicator loader and its icon file.
#include "shell/gtk/tray_support.hpp"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "unit/support/row_name.hpp"

namespace fs = std::filesystem;
using orvia::shell::gtk::k_appindicator_libraries;
using orvia::shell::gtk::library_name;
using orvia::shell::gtk::load_appindicator_library;
using orvia::shell::gtk::parse_watcher_entry;
using orvia::shell::gtk::tray_icon_base_dir;
using orvia::shell::gtk::write_tray_icon_file;
using orvia::test::RowName;

namespace {

// Splits at each newline and keeps empty pieces: "a\nb" gives two lines, "a\n" gives "a" and "",
// and an empty text gives one empty line. The line counts asserted below therefore also catch a
// stray newline at the end of an error.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  for (;;) {
    auto end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// ----------------------------------------------------------------- loader --

TEST(AppIndicatorLoader, CandidatesAreFourLibrariesInOrder) {
  const std::array<std::string, 4> expected = {
      "libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
      "libappindicator3.so"};
  // The order is checked because the loader takes the first candidate that works: the names with a
  // version suffix come before the bare ".so" names. Comparing with std::string compares the text,
  // not the pointers.
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(k_appindicator_libraries[i], expected[i]) << "candidate " << i;
  }
}

// When no library loads, the error gives the message and every loader error in order.
TEST(AppIndicatorLoader, NoLibraryGivesEveryLoaderError) {
  const std::array<const char*, 4> names = {
      "liborvia-missing-one.so.1", "liborvia-missing-two.so.1", "liborvia-missing-three.so",
      "liborvia-missing-four.so"};
  auto loaded = load_appindicator_library(names);
  ASSERT_FALSE(loaded.has_value());
  const auto lines = lines_of(loaded.error());
  // One headline and one line for each of the four names, so attempt i is found at line i + 1. The
  // text after the name is the dynamic loader's own wording.
  ASSERT_EQ(lines.size(), 5u) << loaded.error();
  EXPECT_EQ(lines[0], "Failed to load ayatana-appindicator3 or appindicator3 dynamic library");
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(lines[i + 1],
              std::string(names[i]) + ": cannot open shared object file: No such file or directory")
        << "attempt " << i;
  }
}

TEST(AppIndicatorLoader, LibraryWithoutEntryPointsFails) {
  // libz loads fine but is no AppIndicator.
  const std::array<const char*, 2> names = {"libz.so.1", "liborvia-missing.so"};
  auto loaded = load_appindicator_library(names);
  ASSERT_FALSE(loaded.has_value());
  const auto lines = lines_of(loaded.error());
  ASSERT_EQ(lines.size(), 3u) << loaded.error();
  EXPECT_NE(lines[1].find("undefined symbol: app_indicator_new"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2],
            "liborvia-missing.so: cannot open shared object file: No such file or directory");
}

TEST(AppIndicatorLoader, FirstLoadableCandidateWins) {
  // The installed library (a run-time dependency of the program) is found
  // after a missing one.
  const std::array<const char*, 3> names = {"liborvia-missing.so.1", k_appindicator_libraries[0],
                                            k_appindicator_libraries[1]};
  auto loaded = load_appindicator_library(names);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  // The candidate after this one is never needed; the name shows which of the list was taken, and
  // that the failure before it did not end the search.
  EXPECT_EQ(library_name(**loaded), k_appindicator_libraries[0]);
}

// There is no skip here: on a machine with none of the four libraries this test fails.
TEST(AppIndicatorLoader, TheProductListLoadsOnThisSystem) {
  auto loaded = load_appindicator_library(k_appindicator_libraries);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
}

// -------------------------------------------------------------- icon file --

class TrayIconFile : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvia-tray-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name only after this
    // call. The folder it makes is open to its owner alone.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
  }
  void TearDown() override { fs::remove_all(base_); }

  // A file that cannot be opened reads as an empty string, so a missing icon shows up as a content
  // mismatch with png_.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path base_;
  // Only compared byte for byte with what was written; no test here decodes it as an image.
  const std::vector<std::uint8_t> png_ = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
};

TEST_F(TrayIconFile, WrittenUnderTrayIconFolderCreatedPrivate) {
  auto path = write_tray_icon_file(base_.string(), "4242-1", png_);
  ASSERT_TRUE(path.has_value()) << path.error();
  // The id given by the caller lands in the middle of the name: "4242-1" becomes
  // "tray-icon-4242-1-0.png". The tests below rely on this pattern to put something at the target
  // name beforehand.
  EXPECT_EQ(*path, (base_ / "tray-icon" / "tray-icon-4242-1-0.png").string());
  EXPECT_EQ(read(*path), std::string(png_.begin(), png_.end()));
  struct stat st {};
  ASSERT_EQ(stat((base_ / "tray-icon").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: full access for the owner, none
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing else (no temporary name) is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "tray-icon"), fs::directory_iterator()),
            1);
}

TEST_F(TrayIconFile, ExistingFolderAndFileAreReused) {
  fs::create_directory(base_ / "tray-icon");
  std::ofstream(base_ / "tray-icon" / "tray-icon-7-1-0.png") << "stale";
  auto path = write_tray_icon_file(base_.string(), "7-1", png_);
  ASSERT_TRUE(path.has_value()) << path.error();
  EXPECT_EQ(read(*path), std::string(png_.begin(), png_.end()));
}

// A link planted at the file name is replaced, not followed.
TEST_F(TrayIconFile, PlantedLinkIsReplacedNotFollowed) {
  // The second argument makes the new folder copy the attributes of base_. With the owner-only
  // permissions set next, the folder itself is acceptable and the link inside is the only unusual
  // thing.
  fs::create_directory(base_ / "tray-icon", base_);
  fs::permissions(base_ / "tray-icon", fs::perms::owner_all);
  std::ofstream(base_ / "victim") << "precious";
  fs::create_symlink(base_ / "victim", base_ / "tray-icon" / "tray-icon-9-1-0.png");
  auto path = write_tray_icon_file(base_.string(), "9-1", png_);
  ASSERT_TRUE(path.has_value()) << path.error();
  // Writing through the link would have put the icon's bytes into this file. The next check looks
  // at the path itself without following it, so it proves that a regular entry took the link's
  // place.
  EXPECT_EQ(read(base_ / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(*path));
  EXPECT_EQ(read(*path), std::string(png_.begin(), png_.end()));
}

// The link leads to a folder of the same user, so it is refused for being a link and not for its
// owner. The empty target shows that nothing was written before the refusal.
TEST_F(TrayIconFile, FolderThatIsALinkIsRefused) {
  fs::create_directory(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", base_ / "tray-icon");
  auto path = write_tray_icon_file(base_.string(), "9-1", png_);
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(path.error().find("tray icon folder"), std::string::npos) << path.error();
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
}

TEST_F(TrayIconFile, FolderOfAnotherUserIsRefused) {
  // Root could write into the folder whatever its owner, so the refusal below has to come from an
  // ownership check and not from a failed write.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  fs::create_directory(base_ / "tray-icon");
  ASSERT_EQ(chown((base_ / "tray-icon").c_str(), 65534, 65534), 0);
  auto path = write_tray_icon_file(base_.string(), "9-1", png_);
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(path.error().find("belongs to another user"), std::string::npos) << path.error();
  EXPECT_TRUE(fs::is_empty(base_ / "tray-icon"));
}

// Just the last folder, "tray-icon", is created on demand. Missing parents of the base are not
// made up for but reported.
TEST_F(TrayIconFile, UnwritableBaseIsAnError) {
  auto path = write_tray_icon_file((base_ / "no" / "such" / "dir").string(), "1-1", png_);
  ASSERT_FALSE(path.has_value());
  EXPECT_NE(path.error().find("cannot create the tray icon folder"), std::string::npos)
      << path.error();
}

// Where the icon goes, by XDG_RUNTIME_DIR.
class TrayIconBaseDir : public testing::Test {
 protected:
  void SetUp() override {
    // Copied, because the pointer from getenv may not survive the setenv calls of the test. An
    // empty optional means the variable was unset, which differs from set but empty and is
    // restored differently.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(TrayIconBaseDir, RuntimeDirWhenSetElseTemporaryDir) {
  struct Row {
    const char* name;
    const char* value;  // null: unset
    bool runtime;
  };
  // Only an absolute path counts. An empty or relative value is treated like an unset one and
  // gives the temporary folder. The function just names a folder, so "/run/user/4242" need not
  // exist.
  const Row rows[] = {
      {"set", "/run/user/4242", true},
      {"unset", nullptr, false},
      {"empty", "", false},
      {"relative", "run/user", false},
  };
  for (const auto& row : rows) {
    if (row.value != nullptr) {
      setenv("XDG_RUNTIME_DIR", row.value, 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    // Called afresh for each row, so the result has to follow the current environment and must not
    // be remembered from the first call.
    const std::string dir = tray_icon_base_dir();
    if (row.runtime) {
      EXPECT_EQ(dir, row.value) << row.name;
    } else {
      EXPECT_EQ(dir, g_get_tmp_dir()) << row.name;
    }
  }
}

// ---------------------------------------------------------- watcher list --

struct EntryRow {
  const char* name;
  const char* entry;
  // When false, the two fields below are not looked at.
  bool valid;
  const char* bus_name;
  const char* object_path;
};

class WatcherEntry : public testing::TestWithParam<EntryRow> {};

// Each host's way of naming an item gives the same bus name and path.
TEST_P(WatcherEntry, Parts) {
  const EntryRow& row = GetParam();
  const auto parts = parse_watcher_entry(row.entry);
  // Fatal on a mismatch, because the lines below read through `parts`, which must hold a value by
  // then.
  ASSERT_EQ(parts.has_value(), row.valid) << row.entry;
  if (!row.valid) return;
  EXPECT_EQ(parts->bus_name, row.bus_name) << row.entry;
  EXPECT_EQ(parts->object_path, row.object_path) << row.entry;
}

// The path starts at the first '/' and keeps it, and an '@' right before it belongs to neither
// part: ":1.7@/" gives ":1.7" and "/". A name with neither sign is valid with an empty path. The
// name may not be empty, and an '@' has to be followed directly by '/', which is why ":1.42@",
// ":1.42@org/x" and ":1.42@@/x" are all turned down.
INSTANTIATE_TEST_SUITE_P(
    Rows, WatcherEntry,
    testing::Values(
        // KDE Plasma and waybar (sway): the name, then the path.
        EntryRow{"kde_waybar_unique_name", ":1.42/org/ayatana/NotificationItem/tray_icon_1", true,
                 ":1.42", "/org/ayatana/NotificationItem/tray_icon_1"},
        EntryRow{"kde_well_known_name", "org.kde.StatusNotifierItem-1234-1/StatusNotifierItem",
                 true, "org.kde.StatusNotifierItem-1234-1", "/StatusNotifierItem"},
        // GNOME Shell's AppIndicator extension: an '@' between them.
        EntryRow{"gnome_appindicator_extension", ":1.42@/org/ayatana/NotificationItem/tray_icon_1",
                 true, ":1.42", "/org/ayatana/NotificationItem/tray_icon_1"},
        EntryRow{"gnome_root_path", ":1.7@/", true, ":1.7", "/"},
        // A bus name alone: an item registered under a name of its own.
        EntryRow{"bare_unique_name", ":1.42", true, ":1.42", ""},
        EntryRow{"bare_well_known_name", "org.example.Item", true, "org.example.Item", ""},
        // Not an entry of any form.
        EntryRow{"empty", "", false, "", ""},
        EntryRow{"path_alone", "/StatusNotifierItem", false, "", ""},
        EntryRow{"at_and_path_alone", "@/StatusNotifierItem", false, "", ""},
        EntryRow{"at_without_path", ":1.42@", false, "", ""},
        EntryRow{"at_before_no_slash", ":1.42@org/x", false, "", ""},
        EntryRow{"two_ats", ":1.42@@/x", false, "", ""}),
    RowName{});

}  // namespace
