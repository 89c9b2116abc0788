// The AppImage swap under file-system faults. This binary puts its own
// rename, renameat2 and link in front of the C library's: they pass every
// call on unless a test asks for a failure, and let a test look at the
// AppImage's path after each step. So it is built apart from the other
// updater tests.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "unit/support/elf_image.hpp"
#include "updater/install.hpp"

namespace fs = std::filesystem;

namespace faults {
int renameat2_errno = 0;         // fail every renameat2 with this
int link_errno = 0;              // fail every link with this
std::vector<int> rename_errnos;  // the n-th rename fails with [n] (0: passes)
std::size_t rename_calls = 0;
std::function<void()> after_step;  // after every rename, renameat2 and link

void reset() {
  renameat2_errno = 0;
  link_errno = 0;
  rename_errnos.clear();
  rename_calls = 0;
  after_step = nullptr;
}

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

int finish(int result) {
  const int saved = errno;
  if (after_step) after_step();
  errno = saved;
  return result;
}
}  // namespace faults

extern "C" int rename(const char* from, const char* to) {
  static const auto next = faults::real<int (*)(const char*, const char*)>("rename");
  const std::size_t n = faults::rename_calls++;
  if (n < faults::rename_errnos.size() && faults::rename_errnos[n] != 0) {
    errno = faults::rename_errnos[n];
    return faults::finish(-1);
  }
  return faults::finish(next(from, to));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                         unsigned int flags) {
  static const auto next =
      faults::real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  if (faults::renameat2_errno != 0) {
    errno = faults::renameat2_errno;
    return faults::finish(-1);
  }
  return faults::finish(next(from_dir, from, to_dir, to, flags));
}

extern "C" int link(const char* from, const char* to) {
  static const auto next = faults::real<int (*)(const char*, const char*)>("link");
  if (faults::link_errno != 0) {
    errno = faults::link_errno;
    return faults::finish(-1);
  }
  return faults::finish(next(from, to));
}

namespace orvia::updater {
namespace {

using test::elf_image;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

Bytes to_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A private TMPDIR, cache and application directory, all on one file system.
class Box : public testing::Test {
 protected:
  void SetUp() override {
    faults::reset();
    char pattern[] = "/tmp/orvia-swap-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* sub : {"tmp", "cache", "app"}) fs::create_directories(root_ / sub);
    saved_tmpdir_ =
        std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    saved_cache_ = std::getenv("XDG_CACHE_HOME")
                       ? std::optional<std::string>(std::getenv("XDG_CACHE_HOME"))
                       : std::nullopt;
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    write_file(image(), old_image_);
    fs::permissions(image(), fs::perms(0755));
  }
  void TearDown() override {
    faults::reset();
    if (saved_tmpdir_)
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    if (saved_cache_)
      ::setenv("XDG_CACHE_HOME", saved_cache_->c_str(), 1);
    else
      ::unsetenv("XDG_CACHE_HOME");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path image() const { return root_ / "app" / "Orvia.AppImage"; }

  // Watches the AppImage's path after every step of the swap.
  void watch_path() {
    seen_.clear();
    faults::after_step = [this] { seen_.push_back(read_file(image())); };
  }

  fs::path root_;
  std::optional<std::string> saved_tmpdir_, saved_cache_;
  const std::string old_image_ = elf_image("old image");
  const std::string new_image_ = elf_image("new image");
  std::vector<std::string> seen_;
};

// Whether the file system exchanges atomically or not, the AppImage's path
// holds the old or the new file, complete, after every step.
TEST_F(Box, AtEveryStepACompleteAppImageIsAtItsPath) {
  for (const int exchange_errno : {0, EINVAL}) {
    faults::renameat2_errno = exchange_errno;
    write_file(image(), old_image_);
    watch_path();
    auto result = install_appimage(image(), to_bytes(new_image_));
    faults::after_step = nullptr;
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(read_file(image()), new_image_);
    ASSERT_FALSE(seen_.empty());
    for (const std::string& content : seen_) {
      EXPECT_TRUE(content == old_image_ || content == new_image_)
          << (exchange_errno != 0 ? "without exchange: " : "") << content;
    }
  }
}

// Neither an exchange nor a second link is possible, the new file cannot take
// the path and the old one cannot go back: the old one must survive in its
// backup, and the error must say where.
TEST_F(Box, SwapAndRestoreFailBackupIsKeptAndNamed) {
  faults::renameat2_errno = EINVAL;
  faults::link_errno = EPERM;
  faults::rename_errnos = {0, EIO, EROFS};
  auto result = install_appimage(image(), to_bytes(new_image_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  const std::string text = result.error().to_string();
  std::vector<fs::path> backups;
  for (const fs::path& dir : {root_ / "tmp", root_ / "cache", root_ / "app"}) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.path().filename() == kAppImageBackupName) backups.push_back(entry.path());
    }
  }
  ASSERT_EQ(backups.size(), 1u) << text;
  EXPECT_EQ(read_file(backups[0]), old_image_);
  EXPECT_NE(text.find(backups[0].string()), std::string::npos) << text;
  EXPECT_NE(text.find("Input/output error"), std::string::npos) << text;
}

// When the new file cannot take the path, the old one stays or comes back,
// and nothing of the attempt is left.
TEST_F(Box, FailedSwapLeavesOnlyTheOldAppImage) {
  struct Row {
    const char* name;
    int exchange, link;
    std::vector<int> renames;
  };
  for (const Row& row :
       {Row{"exchange_fails", EIO, 0, {}}, Row{"replace_after_link_fails", EINVAL, 0, {EIO}},
        Row{"renames_restore", EINVAL, EPERM, {0, EIO}}}) {
    faults::reset();
    faults::renameat2_errno = row.exchange;
    faults::link_errno = row.link;
    faults::rename_errnos = row.renames;
    auto result = install_appimage(image(), to_bytes(new_image_));
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Io) << row.name;
    EXPECT_EQ(read_file(image()), old_image_) << row.name;
    for (const fs::path& dir : {root_ / "tmp", root_ / "cache"})
      EXPECT_TRUE(fs::is_empty(dir)) << row.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "app"), fs::directory_iterator()), 1)
        << row.name;
  }
}

}  // namespace
}  // namespace orvia::updater
