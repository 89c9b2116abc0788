// A catalogue of hostile archives handed to the AppImage installer: entry
// names that climb out or point elsewhere, links, devices, and sizes that
// the bytes do not hold. Each row names its exact outcome; every row checks
// that nothing was written outside the AppImage's own path, that the old
// AppImage is back after a failure, and that no temporary directory is left.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "install_support.hpp"
#include "unit/support/elf_image.hpp"
#include "unit/support/row_name.hpp"
#include "updater/install.hpp"

namespace orvia::updater {
namespace {

using test::elf_head;

using namespace test;
using test::RowName;

// One entry as an attacker would write it.
struct Entry {
  // The kind decides which of the fields below tar_gz uses: `content` is written just for File,
  // and `link` is read just for Symlink and Hardlink.
  enum Kind { File, Symlink, Hardlink, CharDevice, BlockDevice, Fifo } kind;
  std::string path;  // "@root" at the start stands for the sandbox root
  // tar_gz puts elf_head() in front of this, so a row names just the part that tells its file from
  // the others.
  std::string content = {};
  std::string link = {};
};

// Write callback for libarchive, with the output string as its client data. The bytes are copied
// because the buffer belongs to libarchive, and the full size is returned because a smaller count
// would mean that part of the block was not taken.
la_ssize_t append(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

// Packs the entries in the given order through libarchive's own writer, which stores names and
// link targets without checking where they lead. Order matters to rows in which a later entry
// leans on an earlier one.
std::string tar_gz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last block of one byte turns off padding, so the string ends where the gzip stream ends.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append, nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    // Differs from the 0751 of the installed file, which lets the test tell whose mode survived.
    archive_entry_set_perm(entry, 0755);
    const std::string content = elf_head() + e.content;
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      // A hard link has no file type of its own in libarchive: it is a regular entry with a link
      // target. No size is set, as it carries no data.
      case Entry::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case Entry::CharDevice:
      case Entry::BlockDevice:
        archive_entry_set_filetype(entry, e.kind == Entry::CharDevice ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdevmajor(entry, 1);
        archive_entry_set_rdevminor(entry, 3);
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    archive_write_header(a, entry);
    // Must follow the header, and must match the size announced there. The other kinds have no
    // body.
    if (e.kind == Entry::File) archive_write_data(a, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing sends the end of the tar and the last gzip bytes through append, so `out` is complete
  // only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A ustar header declaring `size` bytes for `path`, followed by `data` only,
// gzip-compressed: what a writer would never produce.
std::string declared_size(const std::string& path, std::uint64_t size, const std::string& data) {
  // One tar header block of 512 bytes. Starting from zeros leaves the unused fields empty and ends
  // a short path with NUL; a path over 100 bytes is cut to the width of the name field.
  std::string header(512, '\0');
  std::memcpy(header.data(), path.data(), std::min<std::size_t>(path.size(), 100));
  std::snprintf(header.data() + 100, 8, "%07o", 0755);
  std::snprintf(header.data() + 108, 8, "%07o", 0);
  std::snprintf(header.data() + 116, 8, "%07o", 0);
  // Eleven octal digits and a NUL fill the field. 4 GiB is 40000000000 in octal, exactly eleven
  // digits; from 8 GiB on the number would be cut short.
  std::snprintf(header.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(header.data() + 136, 12, "%011o", 0);
  header[156] = '0';
  // The literal is split because "\000" would be read as a single octal escape instead of a NUL
  // followed by two zero digits.
  std::memcpy(header.data() + 257,
              "ustar\0"
              "00",
              8);
  // The checksum is defined over the header with its own field filled with blanks, so the blanks
  // have to be in place before the sum is taken.
  std::memset(header.data() + 148, ' ', 8);
  unsigned sum = 0;
  // The bytes are added as unsigned, since a signed char would subtract those above 127. The
  // largest possible sum, 512 * 255 = 130560, is 377000 in octal and fits the six digits written
  // below.
  for (unsigned char c : header) sum += c;
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  header[155] = ' ';

  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format adds no header of its own, so the handmade block is the start of the tar once
  // the gzip layer is removed. It takes a single regular entry, whose header call must come before
  // the data.
  archive_write_set_format_raw(a);
  archive_write_open(a, &out, nullptr, append, nullptr);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_write_header(a, entry);
  const std::string body = header + data;
  archive_write_data(a, body.data(), body.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

constexpr const char* kOld = "old AppImage";
// Expected when the archive can be read but offers no regular file that would serve as the image.
constexpr const char* kLacks = "binary for the current target not found in the archive";

struct ArchiveRow {
  const char* name;
  // A function rather than finished bytes, because some entries name paths under the sandbox root,
  // which exists only once the test body has made its Sandbox.
  std::function<std::string(const fs::path& root)> bytes;
  std::string error;    // exact display text; empty when the archive installs
  std::string content;  // the AppImage afterwards when it installs
};

// GoogleTest finds this overload through the row's namespace and prints the name in its messages,
// instead of a dump of the row's bytes.
void PrintTo(const ArchiveRow& row, std::ostream* os) { *os << row.name; }

// Everything under the sandbox root, apart from its fixed directories' own
// names, as relative paths.
std::vector<std::string> tree(const fs::path& root) {
  // The iteration order of a directory is unspecified, so the list is sorted to let two calls be
  // compared. Only paths are listed; a change of contents would not show here.
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(entry.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class HostileArchive : public testing::TestWithParam<ArchiveRow> {};

// Installs only the AppImage, or nothing.
TEST_P(HostileArchive, Installs) {
  const ArchiveRow& row = GetParam();
  Sandbox box;
  write_file(box.executable(), kOld);
  // An unusual mode, so that keeping it cannot be confused with a default or with the entry's
  // 0755.
  fs::permissions(box.executable(), fs::perms(0751));
  // Taken after the old AppImage is written: a replacement under the same path leaves the list
  // equal, while a file planted elsewhere or a lost AppImage changes it.
  const auto before = tree(box.root());

  auto result = install_appimage(box.executable(), to_bytes(row.bytes(box.root())));
  if (row.error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(read_file(box.executable()), elf_head() + row.content);
    EXPECT_EQ(mode_of(box.executable()), 0751u);  // the old file's, not the entry's
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), row.error);
    EXPECT_EQ(read_file(box.executable()), kOld);
    EXPECT_EQ(mode_of(box.executable()), 0751u);
  }
  EXPECT_FALSE(fs::is_symlink(box.executable()));
  EXPECT_EQ(tree(box.root()), before);
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

std::string at_root(const fs::path& root, const std::string& rest) {
  return (root / rest).string();
}

// An entry's name merely selects the image; its bytes land at the executable's path, so names with
// ".." or an absolute path install like any other. Links, devices and pipes are passed over even
// when their name ends in .AppImage, and the search goes on to the next entry.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostileArchive,
    testing::Values(
        ArchiveRow{"DotDotEntryAsTheImage",
                   [](const fs::path&) {
                     return tar_gz({{Entry::File, "../../app/../escape.AppImage", "dotdot"}});
                   },
                   "", "dotdot"},
        ArchiveRow{"AbsoluteEntryAsTheImage",
                   [](const fs::path& root) {
                     return tar_gz({{Entry::File, at_root(root, "planted.AppImage"), "absolute"}});
                   },
                   "", "absolute"},
        ArchiveRow{"SymlinkToAFileOutside",
                   [](const fs::path& root) {
                     return tar_gz({{Entry::Symlink, "x.AppImage", "", at_root(root, "bin")}});
                   },
                   kLacks, ""},
        ArchiveRow{"FileThroughASymlink",
                   [](const fs::path& root) {
                     // The second entry's path leads through the link made by the first. It still
                     // installs as plain bytes, and the tree comparison shows that nothing
                     // appeared below bin.
                     return tar_gz({{Entry::Symlink, "d", "", at_root(root, "bin")},
                                    {Entry::File, "d/through.AppImage", "through"}});
                   },
                   "", "through"},
        ArchiveRow{"HardlinkToEarlierEntry",
                   [](const fs::path&) {
                     // The target is a real file in the same archive, yet the link is not resolved
                     // to it: "secret" must not be installed.
                     return tar_gz({{Entry::File, "data", "secret"},
                                    {Entry::Hardlink, "h.AppImage", "", "data"}});
                   },
                   kLacks, ""},
        ArchiveRow{"HardlinkToAnOutsidePath",
                   [](const fs::path&) {
                     return tar_gz({{Entry::Hardlink, "h.AppImage", "", "/etc/passwd"}});
                   },
                   kLacks, ""},
        ArchiveRow{"CharacterDevice",
                   [](const fs::path&) {
                     return tar_gz({{Entry::CharDevice, "null.AppImage"}});
                   },
                   kLacks, ""},
        ArchiveRow{"BlockDevice",
                   [](const fs::path&) {
                     return tar_gz({{Entry::BlockDevice, "disk.AppImage"}});
                   },
                   kLacks, ""},
        ArchiveRow{"Fifo",
                   [](const fs::path&) {
                     return tar_gz({{Entry::Fifo, "pipe.AppImage"}});
                   },
                   kLacks, ""},
        ArchiveRow{"DevicesBeforeARealImage",
                   [](const fs::path&) {
                     return tar_gz({{Entry::CharDevice, "a.AppImage"},
                                    {Entry::Fifo, "b.AppImage"},
                                    {Entry::File, "c.AppImage", "real"}});
                   },
                   "", "real"},
        ArchiveRow{"FourGigabytesFewBytes",
                   [](const fs::path&) {
                     // The header promises 4294967296 bytes and 1024 follow, so reading the image
                     // fails partway and the old one must be back.
                     return declared_size("big.AppImage", 4ull << 30, std::string(1024, 'x'));
                   },
                   "Truncated tar archive", ""},
        ArchiveRow{"FourGigabytesThenImage",
                   [](const fs::path&) {
                     // The inner archive lies within the bytes that big.bin claims, so
                     // late.AppImage is data and not an entry. As big.bin is not an image, the row
                     // ends in the lacking-binary text and not in the truncation error of the row
                     // before.
                     return declared_size(
                         "big.bin", 4ull << 30,
                         std::string(1024, 'x') + tar_gz({{Entry::File, "late.AppImage", "late"}}));
                   },
                   kLacks, ""},
        ArchiveRow{"NotUtf8Name",
                   [](const fs::path&) {
                     return tar_gz({{Entry::File, "\xff\xfe.AppImage", "bytes"}});
                   },
                   "", "bytes"}),
    RowName{});

}  // namespace
}  // namespace orvia::updater
