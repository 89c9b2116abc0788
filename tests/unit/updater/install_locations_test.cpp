// Where the installer puts its temporary directories, and what a full disk,
// a kill or another file system does to the AppImage. Tests that need their
// own mounts run again inside a private mount namespace (unshare -m) as
// root, and are skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/elf_image.hpp"
#include "unit/updater/install_support.hpp"
#include "updater/install.hpp"

namespace orvia::updater {
namespace {

using test::is_root;
using test::mode_of;
using test::read_file;
using test::Record;
using test::Sandbox;
using test::ScopedEnv;
using test::to_bytes;
using test::write_file;
namespace fs = std::filesystem;

constexpr const char* kInnerRun = "ORVIA_TEST_PRIVATE_MOUNTS";

// True inside the private-mount run of the current test. Outside, runs the
// current test again under `unshare -m` and reports its outcome; false then.
bool in_private_mounts() {
  if (std::getenv(kInnerRun) != nullptr) return true;
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const std::string command =
      std::string(kInnerRun) + "=1 /usr/bin/unshare -m --propagation private " +
      fs::read_symlink("/proc/self/exe").string() + " --gtest_filter='" + filter + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the run in a private mount namespace failed";
  return false;
}

// Root in a container may still lack the right to make a mount namespace.
bool can_make_private_mounts() {
  static const bool can = is_root() && std::system("/usr/bin/unshare -m true >/dev/null 2>&1") == 0;
  return can;
}

#define REQUIRE_PRIVATE_MOUNTS()                                                                \
  do {                                                                                          \
    if (!can_make_private_mounts()) GTEST_SKIP() << "needs root and a private mount namespace"; \
    if (!in_private_mounts()) return;                                                           \
  } while (false)

// Mounts made for one test, undone (newest first) before the sandbox that
// holds them is removed; declare after the Sandbox.
class Mounts {
 public:
  Mounts() = default;
  Mounts(const Mounts&) = delete;
  Mounts& operator=(const Mounts&) = delete;
  ~Mounts() {
    for (auto it = points_.rbegin(); it != points_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  void tmpfs(const fs::path& where, const std::string& options = "size=1m") {
    fs::create_directories(where);
    ASSERT_EQ(::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()), 0)
        << where << ": " << std::strerror(errno);
    points_.push_back(where);
  }
  void bind(const fs::path& from, const fs::path& onto) {
    ASSERT_EQ(::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr), 0)
        << onto << ": " << std::strerror(errno);
    points_.push_back(onto);
  }

 private:
  std::vector<fs::path> points_;
};

// Names created directly in each watched directory, in order.
class CreationWatch {
 public:
  explicit CreationWatch(const std::vector<fs::path>& dirs)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& d : dirs) watches_[::inotify_add_watch(fd_, d.c_str(), IN_CREATE)] = d;
  }
  ~CreationWatch() { ::close(fd_); }
  // Directories in which an entry starting with `prefix` was created.
  std::set<fs::path> where(const std::string& prefix) {
    drain();
    std::set<fs::path> out;
    for (const auto& [dir, name] : created_) {
      if (name.starts_with(prefix)) out.insert(dir);
    }
    return out;
  }

 private:
  void drain() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        if (event->len > 0) created_.emplace_back(watches_[event->wd], event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
  }
  int fd_;
  std::map<int, fs::path> watches_;
  std::vector<std::pair<fs::path, std::string>> created_;
};

using test::elf_image;

const std::string kOld = "old AppImage";

const std::string kNew = elf_image("new");
constexpr unsigned kOldMode = 0751;

void put_old_appimage(const fs::path& path) {
  write_file(path, kOld);
  fs::permissions(path, static_cast<fs::perms>(kOldMode));
}

std::string fake_deb() { return test::deb_package("1.4.0"); }

// ------------------------------------------------- temporary locations --

// Temporary files go to TMPDIR, then the cache, then the application's directory.
TEST(TempLocations, TmpdirThenCacheThenAppDirectory) {
  struct Row {
    const char* name;
    const char* tmpdir;
    const char* xdg_cache;
    const char* home;
    fs::path executable;
    std::vector<fs::path> expected;
  };
  const Row rows[] = {
      {"all_set",
       "/var/tmp/x",
       "/srv/cache",
       "/home/ann",
       "/opt/Orvia/Orvia.AppImage",
       {"/var/tmp/x", "/srv/cache", "/opt/Orvia"}},
      {"nothing_set_uses_tmp_and_home",
       nullptr,
       nullptr,
       "/home/ann",
       "/opt/o/app",
       {"/tmp", "/home/ann/.cache", "/opt/o"}},
      {"empty_tmpdir_is_unset",
       "",
       nullptr,
       "/home/ann",
       "/opt/o/app",
       {"/tmp", "/home/ann/.cache", "/opt/o"}},
      {"relative_cache_is_ignored",
       "/t",
       "cache",
       "/home/ann",
       "/opt/o/app",
       {"/t", "/home/ann/.cache", "/opt/o"}},
      {"absolute_cache_wins_over_home",
       "/t",
       "/c",
       "/home/ann",
       "/opt/o/app",
       {"/t", "/c", "/opt/o"}},
  };
  for (const Row& row : rows) {
    ScopedEnv tmpdir("TMPDIR", row.tmpdir);
    ScopedEnv cache("XDG_CACHE_HOME", row.xdg_cache);
    ScopedEnv home("HOME", row.home);
    EXPECT_EQ(temp_locations(row.executable), row.expected) << row.name;
  }
}

// A Debian copy installed at `executable`, its tools in the sandbox.
Update deb_update(Sandbox& box, const fs::path& executable) {
  Update deb;
  deb.context.bundle_type = BundleType::Deb;
  deb.current_version = "0.1.1";
  deb.context.program_dirs = box.program_dirs();
  deb.context.executable_path = executable;
  return deb;
}

// With TMPDIR unusable: the package goes to the cache directory instead,
// while an AppImage, which must not be written anywhere but on its own file
// system's first location, fails with `appimage_error` in its text and is
// left as it was.
void expect_package_in_the_cache_and_appimage_refused(Sandbox& box,
                                                      std::string_view appimage_error) {
  ScopedEnv pkexec("STANDIN_PKEXEC", "ok");
  ASSERT_TRUE(deb_update(box, box.executable()).install(to_bytes(fake_deb())).has_value());
  const auto records = box.records();
  ASSERT_EQ(records.size(), 1u);
  // The package, last on pkexec's command line.
  ASSERT_FALSE(records[0].argv.empty());
  EXPECT_TRUE(records[0].argv.back().starts_with(box.cache().string() + "/druvo_deb_update"))
      << records[0].argv.back();

  put_old_appimage(box.executable());
  auto result = install_appimage(box.executable(), to_bytes(kNew));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_NE(result.error().to_string().find(appimage_error), std::string::npos)
      << result.error().to_string();
  EXPECT_EQ(read_file(box.executable()), kOld);
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// Without root: TMPDIR names a file, so no directory can be made there.
TEST(TempLocations, UnusableTmpdirPackageToCache) {
  Sandbox box;
  box.provide_all();
  write_file(box.root() / "a-file", "");
  ScopedEnv tmpdir("TMPDIR", (box.root() / "a-file").c_str());
  expect_package_in_the_cache_and_appimage_refused(box, "Not a directory");
}

TEST(TempLocations, NoLocationTakesThePackage) {
  Sandbox box;
  box.provide_all();
  write_file(box.root() / "a-file", "");
  const std::string file = (box.root() / "a-file").string();
  ScopedEnv tmpdir("TMPDIR", file.c_str());
  ScopedEnv cache("XDG_CACHE_HOME", file.c_str());
  // The application's directory is a file too.
  auto result = deb_update(box, box.root() / "a-file" / "app").install(to_bytes(fake_deb()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::TempDirCreateFailed);
  EXPECT_EQ(result.error().to_string(), "failed to create temporary directory");
  EXPECT_TRUE(box.records().empty());
}

TEST(TempLocations, ThePackageDirectoryIsPrivateAndFresh) {
  Sandbox box;
  box.provide_all();
  ScopedEnv pkexec("STANDIN_PKEXEC", "ok");
  ASSERT_TRUE(deb_update(box, box.executable()).install(to_bytes(fake_deb())).has_value());
  const auto records = box.records();
  ASSERT_EQ(records.size(), 1u);
  // What the stand-in saw of the package while it ran.
  EXPECT_EQ(read_file(box.log() / "000-pkexec" / "package-dir"), "700 directory\n");
  EXPECT_EQ(read_file(box.log() / "000-pkexec" / "package-file"),
            "600 regular file " + std::to_string(fake_deb().size()) + "\n");
}

// A read-only TMPDIR: the package goes to the cache, the AppImage fails.
TEST(TempLocations, ReadOnlyTmpdirPackageToCache) {
  REQUIRE_PRIVATE_MOUNTS();
  Sandbox box;
  Mounts mounts;
  box.provide_all();
  mounts.tmpfs(box.tmp(), "size=1m,ro");
  expect_package_in_the_cache_and_appimage_refused(box, "Read-only file system");
}

TEST(TempLocations, TmpdirOnAnotherFileSystemUsesTheCache) {
  REQUIRE_PRIVATE_MOUNTS();
  Sandbox box;
  Mounts mounts;
  mounts.tmpfs(box.tmp());
  put_old_appimage(box.executable());
  CreationWatch watch({box.tmp(), box.cache(), box.app()});
  auto result = install_appimage(box.executable(), to_bytes(kNew));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(box.executable()), kNew);
  EXPECT_EQ(watch.where("druvo_current_app"), (std::set<fs::path>{box.tmp(), box.cache()}));
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// TMPDIR and the cache on other file systems: the AppImage's directory is used.
TEST(TempLocations, OtherFileSystemsUseAppImageDir) {
  REQUIRE_PRIVATE_MOUNTS();
  Sandbox box;
  Mounts mounts;
  mounts.tmpfs(box.tmp());
  mounts.tmpfs(box.cache());
  put_old_appimage(box.executable());
  CreationWatch watch({box.tmp(), box.cache(), box.app()});
  auto result = install_appimage(box.executable(), to_bytes(kNew));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(box.executable()), kNew);
  EXPECT_EQ(mode_of(box.executable()), kOldMode);
  EXPECT_EQ(watch.where("druvo_current_app"),
            (std::set<fs::path>{box.tmp(), box.cache(), box.app()}));
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// No location on the AppImage's file system leaves it untouched.
TEST(TempLocations, NoLocationLeavesAppImageUntouched) {
  REQUIRE_PRIVATE_MOUNTS();
  Sandbox box;
  Mounts mounts;
  // The AppImage itself lies on a file system of its own: a file bind-mounted
  // from a tmpfs onto its path.
  mounts.tmpfs(box.root() / "elsewhere");
  put_old_appimage(box.root() / "elsewhere" / "Orvia.AppImage");
  write_file(box.executable(), "");
  mounts.bind(box.root() / "elsewhere" / "Orvia.AppImage", box.executable());
  CreationWatch watch({box.tmp(), box.cache(), box.app()});
  auto result = install_appimage(box.executable(), to_bytes(kNew));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::TempDirOnOtherMount);
  EXPECT_EQ(result.error().to_string(),
            "temp directory is not on the same mount point as the AppImage");
  EXPECT_EQ(read_file(box.executable()), kOld);
  EXPECT_EQ(mode_of(box.executable()), kOldMode);
  EXPECT_EQ(watch.where("druvo_current_app"),
            (std::set<fs::path>{box.tmp(), box.cache(), box.app()}));
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// ------------------------------------------------------------ full disk --

// Without root: a file size limit makes writing the new AppImage fail.
TEST(FullDisk, AFailedWriteLeavesTheOldAppImage) {
  Sandbox box;
  put_old_appimage(box.executable());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto result =
        install_appimage(box.executable(), to_bytes(elf_image(std::string(1 << 20, 'n'))));
    const bool io = !result && result.error().kind() == ErrorKind::Io &&
                    result.error().to_string().find("File too large") != std::string::npos;
    ::_exit(io ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the install did not fail with the write error";
  EXPECT_EQ(read_file(box.executable()), kOld);
  EXPECT_EQ(mode_of(box.executable()), kOldMode);
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

TEST(FullDisk, ATinyFileSystemLeavesTheOldAppImage) {
  REQUIRE_PRIVATE_MOUNTS();
  Sandbox box;
  Mounts mounts;
  mounts.tmpfs(box.app(), "size=256k");
  put_old_appimage(box.executable());
  auto result = install_appimage(box.executable(), to_bytes(elf_image(std::string(1 << 20, 'n'))));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_NE(result.error().to_string().find("No space left on device"), std::string::npos)
      << result.error().to_string();
  EXPECT_EQ(read_file(box.executable()), kOld);
  EXPECT_EQ(mode_of(box.executable()), kOldMode);
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// --------------------------------------------------------- crash safety --

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// What a kill left at the AppImage's path.
enum class Left { Old, New, BackupOnly };

// An install killed with SIGKILL at many moments: every time, the path holds
// the complete old or new file, or the old one waits complete in a backup.
TEST(CrashSafety, AKillAtAnyMomentLeavesACompleteAppImage) {
  Sandbox box;
  const std::string old_image = noise(2 << 20, 1);
  const std::string new_image = elf_image(noise(3 << 19, 2));
  const fs::path exe = box.executable();

  auto start_install = [&] {
    const pid_t child = ::fork();
    if (child == 0) {
      auto result = install_appimage(exe, to_bytes(new_image));
      ::_exit(result ? 0 : 1);
    }
    return child;
  };
  auto reset = [&] {
    for (const fs::path& dir : {box.tmp(), box.cache(), box.app()}) {
      for (const std::string& left : test::druvo_entries(dir)) fs::remove_all(left);
    }
    write_file(exe, old_image);
    fs::permissions(exe, static_cast<fs::perms>(kOldMode));
  };

  // How long one whole install takes here, to spread the kills over it.
  reset();
  const auto begin = std::chrono::steady_clock::now();
  const pid_t whole = start_install();
  ASSERT_GT(whole, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(whole, &status, 0), whole);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - begin);
  ASSERT_EQ(read_file(exe), new_image);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> delay(0, span.count());
  std::map<Left, int> outcomes;
  constexpr int kRuns = 200;
  for (int run = 0; run < kRuns; ++run) {
    reset();
    const pid_t child = start_install();
    ASSERT_GT(child, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    if (fs::exists(exe)) {
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(exe))) << "run " << run;
      const std::string now = read_file(exe);
      ASSERT_TRUE(now == old_image || now == new_image)
          << "run " << run << ": a partial AppImage of " << now.size() << " bytes";
      EXPECT_EQ(mode_of(exe), kOldMode) << "run " << run;
      ++outcomes[now == old_image ? Left::Old : Left::New];
    } else {
      // Killed between moving the old file aside and putting the new one in
      // place: the backup is complete and restores by a rename.
      bool restored = false;
      for (const fs::path& dir : {box.tmp(), box.cache(), box.app()}) {
        for (const std::string& left : test::druvo_entries(dir)) {
          const fs::path backup = fs::path(left) / "current_app.AppImage";
          if (fs::exists(backup) && read_file(backup) == old_image) {
            fs::rename(backup, exe);
            restored = true;
          }
        }
      }
      ASSERT_TRUE(restored) << "run " << run << ": no AppImage and no complete backup";
      ++outcomes[Left::BackupOnly];
    }
  }
  std::printf("[ figures  ] %d kills over %lld us: old %d, new %d, backup only %d\n", kRuns,
              static_cast<long long>(span.count()), outcomes[Left::Old], outcomes[Left::New],
              outcomes[Left::BackupOnly]);
  reset();
}

}  // namespace
}  // namespace orvia::updater
