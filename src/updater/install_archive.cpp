// The AppImage inside a .tar.gz: finding its entry and unpacking it.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "updater/archive_ptr.hpp"
#include "updater/install.hpp"
#include "updater/install_internal.hpp"

namespace orvia::updater {

namespace fs = std::filesystem;
using namespace install_detail;

namespace {

// True when the last component's extension (after its last dot, a leading
// dot not counting) is exactly "AppImage".
bool has_appimage_extension(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "AppImage";
}

ArchivePtr open_tar_gz(Bytes bytes) {
  ArchivePtr reader(archive_read_new());
  if (!reader) return reader;
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    reader.reset();
  return reader;
}

// Walks on to the first regular file named *.AppImage. Entries that cannot
// be read are passed over; links, devices and directories with such a name
// are skipped, never followed. Null at the end of what can be read.
archive_entry* next_appimage_entry(archive* reader) {
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL) return nullptr;
    if (r == ARCHIVE_RETRY || entry == nullptr) continue;  // this entry cannot be read
    const char* name = archive_entry_pathname(entry);
    if (name == nullptr || !has_appimage_extension(name)) continue;
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
      continue;
    return entry;
  }
}

}  // namespace

std::expected<Extracted, UpdaterError> install_detail::extract_appimage(Bytes bytes,
                                                                        const fs::path& target,
                                                                        mode_t mode) {
  ArchivePtr reader = open_tar_gz(bytes);
  if (!reader) return Extracted::NoEntry;
  archive_entry* entry = next_appimage_entry(reader.get());
  if (entry == nullptr) return Extracted::NoEntry;

  auto file = create_file(target);
  if (!file) return std::unexpected(io_error(file.error()));
  std::array<std::uint8_t, 64 * 1024> block;
  std::vector<std::uint8_t> head;  // the first bytes, for the format check
  for (;;) {
    const la_ssize_t n = archive_read_data(reader.get(), block.data(), block.size());
    if (n == 0) break;
    if (n < 0) {
      const char* text = archive_error_string(reader.get());
      return std::unexpected(
          UpdaterError::io(text != nullptr ? text : "the archive entry cannot be read"));
    }
    if (head.size() < kElfHeadSize) {
      head.insert(head.end(), block.begin(),
                  block.begin() + static_cast<std::ptrdiff_t>(std::min(
                                      kElfHeadSize - head.size(), static_cast<std::size_t>(n))));
    }
    if (auto ok = base::write_all(
            file->get(), std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
        !ok) {
      return std::unexpected(io_error(ok.error()));
    }
  }
  if (!is_elf_executable(head)) return Extracted::NotExecutable;
  if (auto ok = finish_file(*file, mode); !ok) return std::unexpected(io_error(ok.error()));
  return Extracted::Written;
}

std::optional<std::string> appimage_entry_in_archive(Bytes bytes) {
  ArchivePtr reader = open_tar_gz(bytes);
  if (!reader) return std::nullopt;
  archive_entry* entry = next_appimage_entry(reader.get());
  if (entry == nullptr) return std::nullopt;
  return std::string(archive_entry_pathname(entry));
}

bool archived_appimage_is_executable(Bytes bytes) {
  ArchivePtr reader = open_tar_gz(bytes);
  if (!reader) return false;
  if (next_appimage_entry(reader.get()) == nullptr) return false;
  std::array<std::uint8_t, kElfHeadSize> head{};
  std::size_t have = 0;
  while (have < head.size()) {
    const la_ssize_t n = archive_read_data(reader.get(), head.data() + have, head.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  return is_elf_executable(Bytes(head.data(), have));
}

}  // namespace orvia::updater
