// orvia-release install-check: the app's format checks on a release
// artifact, and the way the app would take, before it is published.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "unit/support/elf_image.hpp"
#include "unit/support/row_name.hpp"
#include "unit/updater/signing_helpers.hpp"

namespace orvia::updater {
namespace {

using test::elf_head;

using test::RowName;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// The macro has to expand to a string literal naming the build directory, and the tool must
// already be built there, since these tests run the real program.
const std::string kTool = std::string(ORVIA_BINARY_DIR) + "/tools/orvia-release/orvia-release";

// The status stays -1 when the pipe cannot be opened or the shell does not exit normally, so it
// never equals an exit code a test expects.
struct ToolResult {
  int status = -1;
  std::string out;
};

// The arguments reach a shell unquoted, so a space or shell character in a path would split or
// change the command. The redirection merges stderr into the captured text, so error messages can
// be compared too.
ToolResult run_tool(const std::string& arguments) {
  ToolResult result;
  if (FILE* pipe = ::popen((kTool + " " + arguments + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    // The loop above has read to end of file, so the tool cannot be left blocked on a full pipe
    // while this waits for it.
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

// A libarchive write callback: returning the full size tells the library that the whole block was
// taken, as a smaller count would make it offer the rest again.
la_ssize_t append_to_string(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// A .tar.gz with regular files (and one symbolic link when `link` is set),
// each holding `content`.
std::string tar_gz(const std::vector<std::string>& files, const std::string& link = "",
                   const std::string& content = elf_head()) {
  // The archive writes into this string through the callback until it is closed, so the string
  // must outlive it.
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(a, &out, nullptr, append_to_string, nullptr);
  auto add = [&](const std::string& path, bool symlink) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, path.c_str());
    archive_entry_set_perm(entry, 0755);
    if (symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, "/etc/passwd");
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      // The tar header records the size ahead of the data, so it must be set before the header is
      // written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    }
    archive_write_header(a, entry);
    if (!symlink) archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  };
  // The link goes in ahead of the regular files, so a reader that took the first matching name
  // would pick it.
  if (!link.empty()) add(link, true);
  for (const auto& f : files) add(f, false);
  // Closing flushes the end of the tar and gzip streams through the callback; the string is a
  // complete archive only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

struct CheckRow {
  const char* name;
  std::string bytes;
  const char* kind;
  int status;
  std::string said;  // the output after "<file>: "
};

class InstallCheckTool : public testing::TestWithParam<CheckRow> {};

// Says what the app would do.
TEST_P(InstallCheckTool, Answers) {
  const CheckRow& row = GetParam();
  TempDir dir;
  // The name has no extension, so the answer can depend only on the bytes and the bundle type.
  const fs::path file = dir.path() / "artifact";
  write_file(file, row.bytes);
  const ToolResult checked =
      run_tool("install-check " + file.string() + " --bundle-type " + row.kind);
  EXPECT_EQ(checked.status, row.status) << checked.out;
  // The whole output is compared, so one extra line on stdout or stderr fails the row.
  EXPECT_EQ(checked.out, file.string() + ": " + row.said + "\n");
}

// Only the start of a package: 8 bytes of ar magic, a 16-byte padded member name and 40 filler
// bytes, 64 in all.
const std::string kDeb = std::string("!<arch>\ndebian-binary   ") + std::string(40, 'd');
// 4 magic bytes and 93 filler bytes make 97. The ShortRpm row cuts this to 96 and is refused,
// which pins the smallest accepted length.
const std::string kRpm = std::string("\xED\xAB\xEE\xDB", 4) + std::string(93, 'r');

// Exit status 0 means the app would take the artifact, 1 that it would refuse it. In
// ArchivedAppImage both entries hold the same ELF bytes, so only the name can select the second
// one; the lower-case myapp.appimage shows that the suffix match is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Rows, InstallCheckTool,
    testing::Values(
        CheckRow{"Deb", kDeb, "deb", 0,
                 "a Debian package; the app installs it with pkexec (or sudo) dpkg -i"},
        CheckRow{"RpmAsDeb", kRpm, "deb", 1, "invalid updater binary format"},
        CheckRow{"Rpm", kRpm, "rpm", 0,
                 "an RPM package; the app installs it with pkexec (or sudo) rpm -U"},
        CheckRow{"ShortRpm", kRpm.substr(0, 96), "rpm", 1, "invalid updater binary format"},
        CheckRow{"PlainAppImage", elf_head(), "appimage", 0,
                 "the app writes it as it is in place of the AppImage"},
        CheckRow{"DebAsAppImage", kDeb, "appimage", 1,
                 "invalid updater binary format (not an ELF executable, so the app does not put it "
                 "in place of "
                 "the AppImage)"},
        CheckRow{"ReadmeAsAppImage", "# Orvia\nRead me.\n", "appimage", 1,
                 "invalid updater binary format (not an ELF executable, so the app does not put it "
                 "in place of "
                 "the AppImage)"},
        CheckRow{
            "ArchivedReadme", tar_gz({"MyApp.AppImage"}, "", "not a program"), "appimage", 1,
            "invalid updater binary format (its entry MyApp.AppImage is not an ELF executable)"},
        CheckRow{"ArchivedAppImage", tar_gz({"dir/README", "dir/MyApp.AppImage"}), "appimage", 0,
                 "a .tar.gz; the app replaces the AppImage with its entry dir/MyApp.AppImage"},
        CheckRow{"ArchiveWithALinkFirst", tar_gz({"real.AppImage"}, "evil.AppImage"), "appimage", 0,
                 "a .tar.gz; the app replaces the AppImage with its entry real.AppImage"},
        CheckRow{"ArchiveWithoutAppImage", tar_gz({"myapp.appimage"}), "appimage", 1,
                 "binary for the current target not found in the archive"},
        CheckRow{"UnknownKindIsAppImage", elf_head(), "unknown", 0,
                 "the app writes it as it is in place of the AppImage"}),
    RowName{});

TEST(InstallCheckToolUsage, WrongCommandLines) {
  TempDir dir;
  const fs::path file = dir.path() / "artifact";
  // A package that passes the check, so a status of 2 below can come only from the command line.
  write_file(file, kDeb);
  EXPECT_EQ(run_tool("install-check " + file.string()).status, 2);
  EXPECT_EQ(run_tool("install-check --bundle-type deb").status, 2);
  EXPECT_EQ(run_tool("install-check " + file.string() + " --bundle-type zip").status, 2);
  EXPECT_EQ(run_tool("install-check " + file.string() + " --bundle-type deb --pubkey x").status, 2);
  // This command line is well formed, so the absent file gives 1, like a refused artifact, and not
  // the usage status 2.
  const ToolResult missing =
      run_tool("install-check " + (dir.path() / "nothing").string() + " --bundle-type deb");
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
}  // namespace orvia::updater
