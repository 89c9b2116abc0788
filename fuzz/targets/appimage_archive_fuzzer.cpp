// Update bytes handed to the installer of an AppImage copy: a .tar.gz whose
// first regular "*.AppImage" entry replaces the AppImage, or any other bytes,
// which replace it as they are when they are an ELF executable. Each input is installed over a
// scratch AppImage in a private directory, which also holds the temporary locations.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "fuzz_check.hpp"
#include "updater/bundle_type.hpp"
#include "updater/install.hpp"

namespace fs = std::filesystem;
using namespace orvia::updater;

namespace {

constexpr std::string_view kOld = "old AppImage";

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Scratch {
  fs::path root;
  fs::path image;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "orvia-archive-fuzz-XXXXXX").string();
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "cache");
    fs::create_directories(root / "app");
    image = root / "app" / "Orvia.AppImage";
    // Every temporary location lies inside the scratch directory.
    ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void reset() const {
    std::ofstream(image, std::ios::binary | std::ios::trunc) << kOld;
    fs::permissions(image, fs::perms(0751));
  }
  // Nothing but the AppImage remains: no temporary directory, no backup, no
  // file written by an entry's own path.
  bool clean() const {
    return fs::is_empty(root / "tmp") && fs::is_empty(root / "cache") &&
           std::distance(fs::directory_iterator(root / "app"), fs::directory_iterator{}) == 1 &&
           std::distance(fs::directory_iterator(root), fs::directory_iterator{}) == 3;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const std::span<const std::uint8_t> bytes(data, size);

  // The pure parts: the way a package kind takes, and the entry that would be used.
  for (const auto kind : {BundleType::Deb, BundleType::Rpm, BundleType::AppImage}) {
    auto route = choose_install_route(kind, bytes);
    if (!route) FUZZ_CHECK(route.error().kind() == ErrorKind::UnknownPackageFormat);
  }
  const auto entry = appimage_entry_in_archive(bytes);
  if (entry) FUZZ_CHECK(entry->size() > 9 && entry->find(".AppImage") != std::string::npos);

  scratch.reset();
  auto installed = install_appimage(scratch.image, bytes);
  struct stat after {};
  FUZZ_CHECK(::lstat(scratch.image.c_str(), &after) == 0);
  FUZZ_CHECK(S_ISREG(after.st_mode));
  FUZZ_CHECK((after.st_mode & 07000) == 0);
  if (installed) {
    // Only an executable takes the AppImage's place, with the old file's mode.
    FUZZ_CHECK((after.st_mode & 07777) == 0751);
    if (!is_gzip(bytes)) {
      FUZZ_CHECK(is_elf_executable(bytes));
      FUZZ_CHECK(read_all(scratch.image) == std::string(reinterpret_cast<const char*>(data), size));
    } else {
      FUZZ_CHECK(entry.has_value());
      FUZZ_CHECK(archived_appimage_is_executable(bytes));
    }
  } else {
    // A failed replacement leaves the old AppImage as it was.
    FUZZ_CHECK(read_all(scratch.image) == kOld);
    FUZZ_CHECK((after.st_mode & 07777) == 0751);
    if (installed.error().kind() == ErrorKind::ArchiveLacksBinary) FUZZ_CHECK(!entry.has_value());
  }
  FUZZ_CHECK(scratch.clean());
  return 0;
}
