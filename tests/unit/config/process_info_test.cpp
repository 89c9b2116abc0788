// Facts about the running process: which AppImage it runs from, and the
// environment a new copy of it gets.
#include "config/process_info.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvia::config {
namespace {

// The mount is the temp directory plus the first path component below it, provided that component
// starts with ".mount_". The temp directory has to match as a whole component, so "/tmpx/.mount_a"
// is no mount under "/tmp", while a trailing slash on it changes nothing. An executable path that
// is empty or lies elsewhere gives nullopt.
TEST(AppImageMount, IsTheMountDirectoryTheExecutableLiesIn) {
  const struct {
    const char* exe;
    const char* temp_dir;
    std::optional<std::string> mount;
  } rows[] = {
      {"/tmp/.mount_OrviaX1/usr/bin/orvia", "/tmp", "/tmp/.mount_OrviaX1"},
      {"/tmp/.mount_OrviaX1/usr/bin/orvia", "/tmp/", "/tmp/.mount_OrviaX1"},
      {"/run/user/1/.mount_ab/orvia", "/run/user/1", "/run/user/1/.mount_ab"},
      {"/usr/bin/orvia", "/tmp", std::nullopt},
      {"/tmpx/.mount_a/orvia", "/tmp", std::nullopt},
      {"/tmp/mount_a/orvia", "/tmp", std::nullopt},
      {"", "/tmp", std::nullopt},
  };
  for (const auto& row : rows)
    EXPECT_EQ(appimage_mount_of(row.exe, row.temp_dir), row.mount) << row.exe;
}

// The APPIMAGE value is returned only if it is non-empty and the executable lies in a mount under
// the temp directory. A null value, as for an unset variable, counts like an empty one.
TEST(TrustedAppImage, OnlyWhenTheExecutableRunsFromAMount) {
  const struct {
    const char* appimage;
    const char* exe;
    std::optional<std::string> trusted;
  } rows[] = {
      {"/home/u/Orvia.AppImage", "/tmp/.mount_OrviaX1/usr/bin/orvia", "/home/u/Orvia.AppImage"},
      // Inherited from a shell another AppImage started: a deb-installed copy.
      {"/home/u/Other.AppImage", "/usr/lib/orvia-desktop/orvia-desktop", std::nullopt},
      {"", "/tmp/.mount_OrviaX1/usr/bin/orvia", std::nullopt},
      {nullptr, "/tmp/.mount_OrviaX1/usr/bin/orvia", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(trusted_appimage(row.appimage, row.exe, "/tmp"), row.trusted)
        << (row.appimage ? row.appimage : "null");
  }
}

// Drops the old runtime's variables and its entries in the search paths.
TEST(EnvironmentForNewCopy, DropsOldRuntimeVarsAndEntries) {
  // Two entries are near misses: APPDIRECTORY begins with the name APPDIR, and /tmp/.mount_AB
  // begins with the text of /tmp/.mount_A. Both must stay, so names and directories are compared
  // whole, not by prefix.
  const std::vector<std::string> env = {
      "APPDIR=/tmp/.mount_A",
      "APPIMAGE=/opt/A.AppImage",
      "ARGV0=A.AppImage",
      "OWD=/home/u",
      "PATH=/tmp/.mount_A/usr/bin:/usr/local/bin:/tmp/.mount_AB/bin:/tmp/.mount_A:/usr/bin",
      "LD_LIBRARY_PATH=/tmp/.mount_A/usr/lib:/tmp/.mount_B/lib",
      "XDG_DATA_DIRS=/tmp/.mount_A/usr/share:/usr/local/share:/usr/share",
      "GIO_EXTRA_MODULES=/tmp/.mount_A/usr/lib/gio/modules",
      "GTK_PATH=/tmp/.mount_B/usr/lib/gtk-3.0:/opt/gtk",
      "GDK_PIXBUF_MODULE_FILE=/tmp/.mount_A/usr/lib/loaders.cache",
      "GSETTINGS_SCHEMA_DIR=/tmp/.mount_A/usr/share/glib-2.0/schemas",
      "APPDIRECTORY=kept",
      "HOME=/home/u",
      "EMPTY=",
      "DISPLAY=:0",
      "URL=https://example.invalid:8443/x",
      "TRAILING=/opt/x:",
  };
  // What is left keeps its order. A list that loses its last entry loses its variable too, as
  // LD_LIBRARY_PATH does, but EMPTY was empty from the start and stays. The colons in URL and at
  // the end of TRAILING survive unchanged.
  const std::vector<std::string> expected = {
      "PATH=/usr/local/bin:/tmp/.mount_AB/bin:/usr/bin",
      "XDG_DATA_DIRS=/usr/local/share:/usr/share",
      "GTK_PATH=/opt/gtk",
      "APPDIRECTORY=kept",
      "HOME=/home/u",
      "EMPTY=",
      "DISPLAY=:0",
      "URL=https://example.invalid:8443/x",
      "TRAILING=/opt/x:",
  };
  // The second mount is given with a trailing slash and still removes /tmp/.mount_B/lib.
  EXPECT_EQ(environment_for_new_copy(env, {"/tmp/.mount_A", "/tmp/.mount_B/"}), expected);
  // Nothing is left of a list that lay wholly inside the old mount.
  EXPECT_EQ(
      environment_for_new_copy({"LD_LIBRARY_PATH=/tmp/.mount_A/lib", "PATH="}, {"/tmp/.mount_A"}),
      std::vector<std::string>{"PATH="});
  // With no old mounts, the search path passes through untouched.
  EXPECT_EQ(environment_for_new_copy({"PATH=/usr/bin:/bin"}, {}),
            std::vector<std::string>{"PATH=/usr/bin:/bin"});
}

}  // namespace
}  // namespace orvia::config
