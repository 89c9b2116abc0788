// What a restart starts, and starting it.
#include "shell/relaunch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unit/support/row_name.hpp"
#include "unit/support/scoped_env.hpp"

namespace fs = std::filesystem;
using orvia::shell::LaunchFacts;
using orvia::shell::relaunch_argv;
using orvia::shell::start_detached;

namespace {

using orvia::test::ScopedEnv;

struct ArgvRow {
  std::string name;
  LaunchFacts facts;
  std::string running_exe;
  std::vector<std::string> expected;
};

void PrintTo(const ArgvRow& row, std::ostream* os) { *os << row.name; }

class RelaunchArgv : public testing::TestWithParam<ArgvRow> {};

// Starts the right program with the same arguments.
TEST_P(RelaunchArgv, Starts) {
  const ArgvRow& row = GetParam();
  EXPECT_EQ(relaunch_argv(row.facts, row.running_exe), row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RelaunchArgv,
    testing::Values(
        // A package upgrade: the path of the running executable names the new file.
        ArgvRow{"package_restarts_executable",
                {{"/usr/bin/orvia-desktop", "--flag", "two words"}, std::nullopt, {}, {}},
                "/usr/lib/orvia-desktop/orvia-desktop",
                {"/usr/lib/orvia-desktop/orvia-desktop", "--flag", "two words"}},
        // From an AppImage the image file itself starts again, not the
        // executable inside its (soon gone) mount.
        ArgvRow{"appimage_restarts_image",
                {{"/tmp/.mount_OrviaX/usr/bin/orvia-desktop", "a", ""},
                 "/home/u/Apps/Orvia.AppImage",
                 {},
                 {}},
                "/tmp/.mount_OrviaX/usr/bin/orvia-desktop",
                {"/home/u/Apps/Orvia.AppImage", "a", ""}},
        ArgvRow{"appimage_without_exe_restarts",
                {{"Orvia.AppImage"}, "/opt/Orvia.AppImage", {}, {}},
                "",
                {"/opt/Orvia.AppImage"}},
        ArgvRow{"no_arguments",
                {{"orvia-desktop"}, std::nullopt, {}, {}},
                "/usr/bin/x",
                {"/usr/bin/x"}},
        ArgvRow{
            "unreadable_command_line", {{}, std::nullopt, {}, {}}, "/usr/bin/x", {"/usr/bin/x"}},
        ArgvRow{"nothing_without_a_path", {{"orvia-desktop", "a"}, std::nullopt, {}, {}}, "", {}}),
    orvia::test::RowName{});

// This test binary runs from no AppImage mount: an APPIMAGE it inherits
// names another program, which a restart must never start.
TEST(LaunchFacts, AnInheritedAppImageIsNeverRecorded) {
  for (const char* value : {"/opt/Other.AppImage", "", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("APPIMAGE", value);
    EXPECT_EQ(LaunchFacts::capture().appimage, std::nullopt) << (value ? value : "(unset)");
  }
}

// The new copy does not inherit the old AppImage runtime's variables or
// search-path entries into its mount.
TEST(LaunchFacts, RestartEnvironmentDropsOldRuntimeTraces) {
  ScopedEnv appdir("APPDIR", "/tmp/.mount_OtherX1");
  ScopedEnv appimage("APPIMAGE", "/opt/Other.AppImage");
  ScopedEnv argv0("ARGV0", "Other.AppImage");
  ScopedEnv owd("OWD", "/home/u");
  ScopedEnv path("PATH", "/tmp/.mount_OtherX1/usr/bin:/usr/bin:/tmp/.mount_OtherX10/bin:/bin");
  ScopedEnv library("LD_LIBRARY_PATH", "/tmp/.mount_OtherX1/usr/lib");
  ScopedEnv kept("ORVIA_RELAUNCH_KEPT", "yes");
  const LaunchFacts facts = LaunchFacts::capture();
  EXPECT_EQ(facts.old_mounts, std::vector<std::string>{"/tmp/.mount_OtherX1"});
  const std::vector<std::string> env = orvia::shell::restart_environment(facts);
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    for (const std::string& e : env) {
      if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
    }
    return std::nullopt;
  };
  for (const char* gone : {"APPDIR", "APPIMAGE", "ARGV0", "OWD"})
    EXPECT_EQ(value(gone), std::nullopt) << gone;
  EXPECT_EQ(value("PATH"), "/usr/bin:/tmp/.mount_OtherX10/bin:/bin");
  EXPECT_EQ(value("LD_LIBRARY_PATH"), std::nullopt);
  EXPECT_EQ(value("ORVIA_RELAUNCH_KEPT"), "yes");
}

TEST(LaunchFacts, RecordsTheWholeCommandLine) {
  const auto facts = LaunchFacts::capture();
  ASSERT_FALSE(facts.command_line.empty());
  // The test binary runs with gtest's own arguments at most; its name comes first.
  EXPECT_NE(facts.command_line.front().find("shell_tests"), std::string::npos);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "orvia-relaunch-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string wait_for_file(const fs::path& path) {
  // The child is detached; wait for what it wrote (bounded, not a timing assertion).
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.ends_with("end\n")) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

// Starts the program with its arguments and no other open descriptors.
TEST(StartDetached, PassesArgumentsAndNoOtherDescriptors) {
  TempDir dir;
  const fs::path script = dir.path() / "Orvia.AppImage";
  const fs::path out = dir.path() / "out";
  {
    std::ofstream s(script);
    // Prints $0, each argument on its own line, and what its descriptors name.
    s << "#!/bin/sh\n{ echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done;"
         " for f in /proc/$$/fd/*; do printf '%s ' \"$(readlink $f)\"; done; echo; echo end; } > '"
      << out.string() << ".part' && mv '" << out.string() << ".part' '" << out.string() << "'\n";
  }
  ::chmod(script.c_str(), 0755);
  // A descriptor of ours without close-on-exec must not reach the child.
  const fs::path marker = dir.path() / "held-by-the-parent";
  std::ofstream(marker) << "x";
  const int leaked = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);

  auto started = start_detached({script.string(), "two words", "", "--x"});
  ::close(leaked);
  ASSERT_TRUE(started.has_value()) << started.error();
  const std::string text = wait_for_file(out);
  ASSERT_FALSE(text.empty()) << "the started program wrote nothing";
  std::vector<std::string> lines;
  for (std::string::size_type start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  ASSERT_EQ(lines.size(), 6u) << text;
  EXPECT_EQ(lines[0], script.string());
  EXPECT_EQ(lines[1], "[two words]");
  EXPECT_EQ(lines[2], "[]");
  EXPECT_EQ(lines[3], "[--x]");
  EXPECT_EQ(lines[4].find(marker.string()), std::string::npos) << lines[4];
}

TEST(StartDetached, ReportsAProgramThatCannotBeStarted) {
  TempDir dir;
  const fs::path not_executable = dir.path() / "plain-file";
  std::ofstream(not_executable) << "data";
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{(dir.path() / "missing").string()},
        std::vector<std::string>{not_executable.string()}, std::vector<std::string>{}}) {
    auto started = start_detached(argv);
    EXPECT_FALSE(started.has_value()) << (argv.empty() ? "(empty)" : argv[0]);
    if (!started) {
      EXPECT_FALSE(started.error().empty());
    }
  }
}

}  // namespace
