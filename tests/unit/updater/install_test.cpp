// Installing an update: the format checks that choose the way, the
// administrator-rights ladder against stand-in programs, the real dpkg and
// rpm into private roots, and the AppImage replacement with its archives,
// modes and backups.
#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "unit/support/row_name.hpp"
#include "unit/updater/check_support.hpp"
#include "unit/updater/install_support.hpp"
#include "unit/updater/test_servers.hpp"
#include "updater/download.hpp"
#include "updater/install_internal.hpp"
#include "updater/secret.hpp"
#include "updater/updater.hpp"

namespace orvia::updater {
namespace {

using check_support::CaptureSink;
using test::install_fixture;
using test::mode_of;
using test::read_file;
using test::Record;
using test::RowName;
using test::Sandbox;
using test::ScopedEnv;
using test::to_bytes;
using test::write_file;
namespace fs = std::filesystem;

using test::deb_package;
using test::deb_with_control;
using test::rpm_package;

// Small packages of a newer version than the running 0.1.1.
std::string fake_deb() { return deb_package("1.4.0"); }
std::string fake_rpm() { return rpm_package("1.4.0"); }

// Builds the smallest Update the package tests need. Signature, public key and download address
// are left at their defaults, so tests that verify or download must fill them in. The executable
// has to sit two levels below the sandbox root: root/app/Orvia.AppImage goes up to root/app, then
// to root, and from there to root/bin.
Update update_for(BundleType type, const fs::path& executable) {
  Update update;
  update.context.bundle_type = type;
  update.context.executable_path = executable;
  // This is the baseline the offered version is compared with. The 1.4.0 packages from fake_deb
  // and fake_rpm pass it; the tables about versions overwrite it from their rows.
  update.current_version = "0.1.1";
  // The sandbox's stand-ins (root/bin beside root/app) in place of the
  // system's directories.
  update.context.program_dirs = {(executable.parent_path().parent_path() / "bin").string()};
  return update;
}

// Folds success and failure into one string, so that a table needs a single column for the outcome
// and a mismatch prints a readable kind. Both branches build a std::string because the conditional
// operator needs one common type.
std::string result_name(const std::expected<void, UpdaterError>& result) {
  return result ? std::string("ok") : std::string(kind_name(result.error().kind()));
}

// ------------------------------------------------------------ the route --

struct RouteRow {
  const char* name;
  // Holding no value stands for a copy whose package kind is not known. That case is expected to
  // take the AppImage route even when the bytes are an rpm.
  std::optional<BundleType> bundle;
  // A std::string keeps the NUL bytes of the generated packages. A row written as a plain literal
  // ends at its first NUL, which is fine for the short text rows.
  std::string bytes;
  std::optional<InstallRoute> route;  // none: UnknownPackageFormat
};

class InstallRouteTable : public testing::TestWithParam<RouteRow> {};

// Chooses by package kind and format.
TEST_P(InstallRouteTable, Routes) {
  const RouteRow& row = GetParam();
  const auto bytes = to_bytes(row.bytes);
  auto route = choose_install_route(row.bundle, bytes);
  if (row.route) {
    // The ASSERT has to come before the dereference, since reading the value of an expected that
    // holds an error is undefined. The text after << is evaluated when the assertion fails and not
    // otherwise, so error() is not called on a success.
    ASSERT_TRUE(route.has_value()) << route.error().to_string();
    EXPECT_EQ(*route, *row.route);
  } else {
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error().kind(), ErrorKind::UnknownPackageFormat);
    EXPECT_EQ(route.error().to_string(), "invalid updater binary format");
  }
}

// The deb boundary is 21 bytes: 8 for "!<arch>\n" plus 13 for "debian-binary"; dropping the final
// y leaves 20 and is refused. An rpm cut to 96 bytes is exactly the lead that rpm_package writes,
// which is not enough by itself. The AppImage rows show that this step does not look at the bytes
// for that route; the ELF check belongs to install_appimage.
INSTANTIATE_TEST_SUITE_P(
    Rows, InstallRouteTable,
    testing::Values(
        RouteRow{"DebPackage", BundleType::Deb, fake_deb(), InstallRoute::Dpkg},
        RouteRow{"DebExactly21Bytes", BundleType::Deb, "!<arch>\ndebian-binary",
                 InstallRoute::Dpkg},
        RouteRow{"DebOneByteShort", BundleType::Deb, "!<arch>\ndebian-binar", std::nullopt},
        RouteRow{"DebGivenAnRpm", BundleType::Deb, fake_rpm(), std::nullopt},
        RouteRow{"DebGivenOtherArArchive", BundleType::Deb, "!<arch>\nfoo.o/          ",
                 std::nullopt},
        RouteRow{"DebGivenNothing", BundleType::Deb, "", std::nullopt},
        RouteRow{"RpmPackage", BundleType::Rpm, fake_rpm(), InstallRoute::Rpm},
        RouteRow{"RpmOnly96Bytes", BundleType::Rpm, fake_rpm().substr(0, 96), std::nullopt},
        RouteRow{"RpmGivenADeb", BundleType::Rpm, fake_deb(), std::nullopt},
        RouteRow{"AppImageTakesAnything", BundleType::AppImage, "anything", InstallRoute::AppImage},
        RouteRow{"AppImageTakesADeb", BundleType::AppImage, fake_deb(), InstallRoute::AppImage},
        RouteRow{"UnknownKindIsAppImage", std::nullopt, fake_rpm(), InstallRoute::AppImage},
        RouteRow{"MsiKindIsAppImage", BundleType::Msi, "x", InstallRoute::AppImage},
        RouteRow{"NsisKindIsAppImage", BundleType::Nsis, "x", InstallRoute::AppImage}),
    RowName{});

// Captures what the updater logs while it refuses a package. The sink is attached at trace, the
// lowest level, so an empty list means that not even a debugging record arrived. TearDown detaches
// it again, so later tests do not write into this fixture's sink.
class InstallRefusal : public testing::Test {
 protected:
  void SetUp() override { log::attach_sink(sink_, spdlog::level::trace); }
  void TearDown() override { log::detach_sinks(); }
  // Keeps just the text of the captured records. A test that also cares about the level reads
  // sink_->records() directly.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (auto& r : sink_->records()) out.push_back(r.text);
    return out;
  }
  // gtest constructs a new fixture object for each test, so the sink starts empty every time and
  // record counts need no reset.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

// A deb copy refuses an rpm with a warning and writes nothing.
TEST_F(InstallRefusal, DebCopyRefusesRpmWritesNothing) {
  Sandbox box;
  box.provide_all();
  write_file(box.executable(), "old");
  auto result = update_for(BundleType::Deb, box.executable()).install(to_bytes(fake_rpm()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::UnknownPackageFormat);
  // This must be an ASSERT, because the next two lines index the first record.
  ASSERT_EQ(sink_->records().size(), 1u);
  EXPECT_EQ(sink_->records()[0].level, spdlog::level::warn);
  EXPECT_EQ(sink_->records()[0].text, "update is not a valid deb package");
  EXPECT_TRUE(box.records().empty());
  // Requiring empty directories is stricter than leftovers(), which notices just the names that
  // start with "druvo_".
  for (const fs::path& dir : {box.tmp(), box.cache()}) EXPECT_TRUE(fs::is_empty(dir)) << dir;
  EXPECT_EQ(read_file(box.executable()), "old");
}

// The mirror case differs in its logging: a deb copy leaves one warning when it refuses a package,
// an rpm copy leaves no record at all. The error kind is the same for both.
TEST_F(InstallRefusal, RpmCopyRefusesADebWithoutARecord) {
  Sandbox box;
  box.provide_all();
  auto result = update_for(BundleType::Rpm, box.executable()).install(to_bytes(fake_deb()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::UnknownPackageFormat);
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(box.records().empty());
  EXPECT_TRUE(fs::is_empty(box.tmp()));
}

// ------------------------------------------------------------ rollback --

struct RollbackRow {
  const char* name;
  BundleType bundle;
  std::string bytes;
  // Replaces the "0.1.1" from update_for, so a row can also start from a pre-release such as
  // "0.2.0-rc.1".
  std::string running;
  bool allow_downgrades;
  std::string expected;   // "ok" or the error kind
  std::string text = {};  // the error's text, when given
};

class Rollback : public testing::TestWithParam<RollbackRow> {};

// A genuinely signed but older package offered as an update is refused
// before any file is written or any right is asked for.
TEST_P(Rollback, OnlyNewer) {
  const RollbackRow& row = GetParam();
  Sandbox box;
  box.provide_all();
  ScopedEnv pkexec("STANDIN_PKEXEC", "ok");
  Update update = update_for(row.bundle, box.executable());
  update.current_version = row.running;
  update.context.allow_downgrades = row.allow_downgrades;
  auto result = update.install(to_bytes(row.bytes));
  EXPECT_EQ(result_name(result), row.expected);
  if (!row.text.empty()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), row.text);
  }
  // An accepted package must reach the first way of getting rights and stop there. For a refused
  // one, the application directory can be required to be empty too, because this test never
  // creates the executable: anything found in it would have been written by the install.
  if (row.expected == "ok") {
    EXPECT_EQ(box.program_names(), std::vector<std::string>{"pkexec"});
  } else {
    EXPECT_TRUE(box.records().empty());
    for (const fs::path& dir : {box.tmp(), box.cache(), box.app()})
      EXPECT_TRUE(fs::is_empty(dir)) << dir;
  }
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// The rows fix how versions rank. Against a running 0.1.1, a Debian revision as in 0.1.1-3 does
// not count as newer, and 0.1.1~rc.1 comes before the release. 0.2.0 does follow 0.2.0-rc.1. An
// rpm with epoch 1 and version 0.0.1 still beats 0.1.1, because the epoch is compared before the
// version. A control file without a Version field is a format error, not an old version.
INSTANTIATE_TEST_SUITE_P(
    Rows, Rollback,
    testing::Values(RollbackRow{"OlderDebRefused", BundleType::Deb, deb_package("0.1.0"), "0.1.1",
                                false, "PackageNotNewer",
                                "the update package is version 0.1.0, which is not newer than "
                                "the running version 0.1.1; "
                                "it is not installed"},
                    RollbackRow{"SameDebRefused", BundleType::Deb, deb_package("0.1.1"), "0.1.1",
                                false, "PackageNotNewer"},
                    RollbackRow{"RebuiltDebRefused", BundleType::Deb, deb_package("0.1.1-3"),
                                "0.1.1", false, "PackageNotNewer"},
                    RollbackRow{"PreReleaseOfRunningRefused", BundleType::Deb,
                                deb_package("0.1.1~rc.1"), "0.1.1", false, "PackageNotNewer"},
                    RollbackRow{"NewerDebInstalled", BundleType::Deb, deb_package("0.1.2"), "0.1.1",
                                false, "ok"},
                    RollbackRow{"ReleaseAfterPreRelease", BundleType::Deb, deb_package("0.2.0"),
                                "0.2.0-rc.1", false, "ok"},
                    RollbackRow{"OlderDebDowngradeAllowed", BundleType::Deb, deb_package("0.1.0"),
                                "0.1.1", true, "ok"},
                    RollbackRow{"DebWithoutVersionRefused", BundleType::Deb,
                                deb_with_control("Package: orvia-desktop\nArchitecture: amd64\n"),
                                "0.1.1", false, "UnknownPackageFormat"},
                    RollbackRow{"OlderRpmRefused", BundleType::Rpm, rpm_package("0.1.0"), "0.1.1",
                                false, "PackageNotNewer"},
                    RollbackRow{"NewerRpmInstalled", BundleType::Rpm, rpm_package("0.2.0"), "0.1.1",
                                false, "ok"},
                    RollbackRow{"RpmEpochRanksFirst", BundleType::Rpm, rpm_package("0.0.1", "1", 1),
                                "0.1.1", false, "ok"},
                    RollbackRow{"OlderRpmDowngradeAllowed", BundleType::Rpm, rpm_package("0.1.0"),
                                "0.1.1", true, "ok"}),
    RowName{});

// ---------------------------------------------------- the rights ladder --

constexpr const char* kTypedPassword = " \t correct horse\xC2\xA0 \n";
// This is what must remain of kTypedPassword once the white space at both ends is gone, including
// the no-break space written as C2 A0; the space between the words stays. The two constants have
// to change together. The hygiene tests search for "horse", a piece that trimming cannot alter, so
// they would also notice the untrimmed text.
constexpr const char* kPassword = "correct horse";

struct LadderRow {
  const char* name;
  std::vector<std::string> missing;                        // programs not on PATH
  std::vector<std::pair<const char*, const char*>> modes;  // STANDIN_* settings
  std::vector<std::string> expected_runs;                  // "sudo -S" for the password form
  std::string expected;                                    // "ok" or the error kind
  // Placed last with a default, so that the deb rows can leave it out and the rpm rows can append
  // it.
  BundleType bundle = BundleType::Deb;
};

// Both forms of sudo are recorded under the same program name, so they are told apart by the first
// argument; argv does not contain the program name. A sudo record with the arguments -S, /bin/sh
// and so on becomes "sudo -S", and one that starts with /bin/sh stays "sudo". The empty check
// protects the access to argv[0].
std::vector<std::string> run_names(const std::vector<Record>& records) {
  std::vector<std::string> names;
  for (const Record& r : records) {
    names.push_back(r.name == "sudo" && !r.argv.empty() && r.argv[0] == "-S" ? "sudo -S" : r.name);
  }
  return names;
}

class Ladder : public testing::TestWithParam<LadderRow> {};

// Tries each way in order.
TEST_P(Ladder, Climbs) {
  const LadderRow& row = GetParam();
  Sandbox box;
  for (const char* name : {"pkexec", "zenity", "kdialog", "sudo", "dpkg", "rpm"}) {
    // A program counts as missing simply because no link to it is made in root/bin. The search
    // compares a std::string with the C string by content, not by pointer.
    if (std::find(row.missing.begin(), row.missing.end(), name) == row.missing.end())
      box.provide(name);
  }
  write_file(box.root() / "answer", kTypedPassword);
  ScopedEnv answer("STANDIN_ANSWER_FILE", (box.root() / "answer").c_str());
  // The number of settings differs from row to row, and each must stay in force until the test
  // ends. Holding them through unique_ptr lets the vector grow without moving or copying the
  // ScopedEnv objects themselves.
  std::vector<std::unique_ptr<ScopedEnv>> modes;
  for (const auto& [name, value] : row.modes)
    modes.push_back(std::make_unique<ScopedEnv>(name, value));

  const bool rpm = row.bundle == BundleType::Rpm;
  // The bytes are kept in a variable because the expected digest is computed from this same string
  // further down.
  const std::string bytes = rpm ? fake_rpm() : fake_deb();
  auto result = update_for(row.bundle, box.executable()).install(to_bytes(bytes));
  EXPECT_EQ(result_name(result), row.expected);
  const auto records = box.records();
  EXPECT_EQ(run_names(records), row.expected_runs);

  // Every run got exactly the arguments it should.
  const std::string digest = install_detail::sha256_hex(to_bytes(bytes));
  // Tool and option form a pair: rpm is called with -U, its upgrade mode, and dpkg with -i. Both
  // are checked twice, in the arguments handed to the elevated script and in the tool's own run.
  const std::string tool = rpm ? "rpm" : "dpkg";
  const std::string option = rpm ? "-U" : "-i";
  const std::regex package(box.tmp().string() + "/druvo_" + (rpm ? "rpm" : "deb") +
                           "_update[A-Za-z0-9]{6}/package\\." + (rpm ? "rpm" : "deb"));
  // This pattern names /tmp itself although TMPDIR points into the sandbox. The two patterns thus
  // describe two different files: the package the installer wrote under the user's temporary
  // directory, and the copy the elevated script made, which is the one the tool must be given.
  const std::regex root_copy("/tmp/druvo_verified_[A-Za-z0-9]{6}/package\\." +
                             std::string(rpm ? "rpm" : "deb"));
  for (const Record& r : records) {
    // A copy, because the -S of the password form is removed below. After that, the pkexec, plain
    // sudo and password runs have the same eight words at the same positions.
    std::vector<std::string> command = r.argv;
    if (r.name == "zenity") {
      EXPECT_EQ(r.argv,
                (std::vector<std::string>{"--password", "--title=Authentication Required",
                                          "--text=Enter your password to install the update:"}));
      // The prompt programs only ask for a password, so the checks of the install command further
      // down do not apply to them.
      continue;
    }
    if (r.name == "kdialog") {
      EXPECT_EQ(r.argv, (std::vector<std::string>{"--password",
                                                  "Enter your password to install the update:"}));
      continue;
    }
    if (r.name == "dpkg" || r.name == "rpm") {
      // The tool reads the administrator's own copy, which is the verified bytes.
      EXPECT_EQ(r.name, tool);
      // The count is asserted first because both arguments are then read by index.
      ASSERT_EQ(r.argv.size(), 2u);
      EXPECT_EQ(r.argv[0], option);
      EXPECT_TRUE(std::regex_match(r.argv[1], root_copy)) << r.argv[1];
      // The left side is an optional. One without a value is unequal to any string, so a run for
      // which no package hash was recorded fails here as well.
      EXPECT_EQ(r.package_sha256, digest);
      continue;
    }
    // With -S, sudo reads the password from standard input instead of the terminal. The input must
    // hold the trimmed password and exactly one newline to end the line, not the raw output of the
    // prompt.
    if (r.name == "sudo" && !command.empty() && command[0] == "-S") {
      command.erase(command.begin());
      ASSERT_TRUE(r.stdin_text.has_value());
      EXPECT_EQ(*r.stdin_text, std::string(kPassword) + "\n");
    }
    // pkexec and sudo run the fixed script, which is given the digest and
    // the tool by its absolute path.
    ASSERT_EQ(command.size(), 8u) << r.name;
    EXPECT_EQ(command[0], "/bin/sh") << r.name;
    EXPECT_EQ(command[1], "-c") << r.name;
    EXPECT_EQ(command[2], install_detail::kVerifiedInstallScript) << r.name;
    // For "sh -c", the word after the script becomes $0 and the rest are numbered from there. The
    // digest is therefore $1, the tool's path $2, the option $3 and the package $4. Leaving this
    // name out would shift every later argument down by one.
    EXPECT_EQ(command[3], install_detail::kVerifiedInstallName) << r.name;
    EXPECT_EQ(command[4], digest) << r.name;
    // The expected path is root/bin/dpkg or root/bin/rpm, the directory given in program_dirs, so
    // the elevated shell has no lookup of its own to do for the tool.
    EXPECT_EQ(command[5], (box.bin() / tool).string()) << r.name;
    EXPECT_EQ(command[6], option) << r.name;
    EXPECT_TRUE(std::regex_match(command[7], package)) << r.name << ": " << command[7];
  }
  // Checked for failing rows as well: the temporary package has to go away however the climb ends.
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// The order is pkexec, then a password from zenity or else kdialog given to sudo -S, then plain
// sudo. A tool that fails under pkexec does not end the climb: that row records pkexec and dpkg,
// then both prompts and sudo. The final error tells two endings apart: InstallCommandFailed when
// the last sudo ran and failed, Io when sudo could not be found.
INSTANTIATE_TEST_SUITE_P(
    Rows, Ladder,
    testing::Values(
        LadderRow{"PkexecInstallsAlone", {}, {{"STANDIN_PKEXEC", "run"}}, {"pkexec", "dpkg"}, "ok"},
        LadderRow{"PkexecRefusedZenityPasswordToSudo",
                  {},
                  {{"STANDIN_ZENITY", "answer"}, {"STANDIN_SUDO_S", "run"}},
                  {"pkexec", "zenity", "sudo -S", "dpkg"},
                  "ok"},
        LadderRow{"NoZenityAsksKdialog",
                  {"zenity"},
                  {{"STANDIN_KDIALOG", "answer"}, {"STANDIN_SUDO_S", "ok"}},
                  {"pkexec", "kdialog", "sudo -S"},
                  "ok"},
        LadderRow{"ZenityCancelledAsksKdialog",
                  {},
                  {{"STANDIN_KDIALOG", "answer"}, {"STANDIN_SUDO_S", "ok"}},
                  {"pkexec", "zenity", "kdialog", "sudo -S"},
                  "ok"},
        LadderRow{"PromptsCancelledPlainSudo",
                  {},
                  {{"STANDIN_SUDO", "run"}},
                  {"pkexec", "zenity", "kdialog", "sudo", "dpkg"},
                  "ok"},
        LadderRow{"NoPromptProgramsPlainSudo",
                  {"zenity", "kdialog"},
                  {{"STANDIN_SUDO", "ok"}},
                  {"pkexec", "sudo"},
                  "ok"},
        LadderRow{"WrongPasswordThenPlainSudoFails",
                  {},
                  {{"STANDIN_ZENITY", "answer"}},
                  {"pkexec", "zenity", "sudo -S", "sudo"},
                  "InstallCommandFailed"},
        LadderRow{"PkexecToolFailsGoesOn",
                  {},
                  {{"STANDIN_PKEXEC", "run"}, {"STANDIN_TOOL", "fail"}},
                  {"pkexec", "dpkg", "zenity", "kdialog", "sudo"},
                  "InstallCommandFailed"},
        LadderRow{"NoPkexecStartsWithThePrompt",
                  {"pkexec"},
                  {{"STANDIN_ZENITY", "answer"}, {"STANDIN_SUDO_S", "ok"}},
                  {"zenity", "sudo -S"},
                  "ok"},
        LadderRow{"SudoMissingIsIo", {"sudo"}, {}, {"pkexec", "zenity", "kdialog"}, "Io"},
        LadderRow{"SudoMissingWithAPasswordIsIo",
                  {"sudo"},
                  {{"STANDIN_ZENITY", "answer"}},
                  {"pkexec", "zenity"},
                  "Io"},
        LadderRow{"NothingOnPathIsIo",
                  {"pkexec", "zenity", "kdialog", "sudo", "dpkg", "rpm"},
                  {},
                  {},
                  "Io"},
        LadderRow{"RpmThroughPkexec",
                  {},
                  {{"STANDIN_PKEXEC", "run"}},
                  {"pkexec", "rpm"},
                  "ok",
                  BundleType::Rpm},
        LadderRow{"RpmThroughPlainSudo",
                  {},
                  {{"STANDIN_SUDO", "run"}},
                  {"pkexec", "zenity", "kdialog", "sudo", "rpm"},
                  "ok",
                  BundleType::Rpm}),
    RowName{});

// The programs come from the program directories only: stand-ins on the
// user's PATH are never run, and every child starts with the system's PATH.
TEST(LadderLookup, TheUsersPathIsNeverSearched) {
  Sandbox box;  // its PATH holds every stand-in
  box.provide_all();
  ScopedEnv pkexec("STANDIN_PKEXEC", "run");
  // This directory stays empty and replaces root/bin in program_dirs. pkexec is set to succeed, so
  // a search of PATH would turn the result into a success and leave records; the Io error with no
  // runs shows that PATH was not used.
  fs::create_directories(box.root() / "system");
  Update update = update_for(BundleType::Deb, box.executable());
  update.context.program_dirs = {(box.root() / "system").string()};
  auto result = update.install(to_bytes(fake_deb()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(box.records().empty());
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// The sandbox sets PATH to root/bin, so a child that merely inherited the environment would show
// that value. The test reads the environment recorded by pkexec, the first child.
TEST(LadderLookup, ChildrenStartWithTheSystemsPath) {
  Sandbox box;
  box.provide_all();
  ScopedEnv pkexec("STANDIN_PKEXEC", "run");
  auto result = update_for(BundleType::Deb, box.executable()).install(to_bytes(fake_deb()));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const auto records = box.records();
  // Asserting the run list first also guarantees that records[0] exists and belongs to pkexec.
  ASSERT_EQ(run_names(records), (std::vector<std::string>{"pkexec", "dpkg"}));
  const auto env = test::split_nul(records[0].env);
  // Two counts are needed. This one finds the fixed value once; the next counts entries with any
  // PATH value and must also give one. Together they rule out an environment in which the
  // sandbox's own PATH was kept beside the new one.
  EXPECT_EQ(std::count(env.begin(), env.end(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin"), 1);
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("PATH="); }),
            1);
  // The rest of the environment is the program's own.
  EXPECT_EQ(std::count(env.begin(), env.end(), "STANDIN_PKEXEC=run"), 1);
}

// The password goes to sudo's standard input and nowhere else; the prompt is
// read through a pipe; nothing of ours but the three streams is inherited.
TEST(LadderHygiene, ThePasswordReachesOnlySudosInput) {
  // pkexec gets no setting and so refuses, zenity answers and sudo -S accepts. That is the
  // shortest climb on which a password is asked for and handed over.
  Sandbox box;
  box.provide_all();
  write_file(box.root() / "answer", kTypedPassword);
  ScopedEnv answer("STANDIN_ANSWER_FILE", (box.root() / "answer").c_str());
  ScopedEnv zenity("STANDIN_ZENITY", "answer");
  ScopedEnv sudo("STANDIN_SUDO_S", "ok");

  // A descriptor without close-on-exec, as a library of ours might leave one.
  constexpr int kWatched = 57;
  // The descriptor is opened without O_CLOEXEC, and dup2 never carries close-on-exec over to the
  // new number. Descriptor 57 would therefore survive an exec unless the installer closes it in
  // the child.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, kWatched), kWatched);
  ::close(opened);
  ScopedEnv watch("STANDIN_WATCH_FD", std::to_string(kWatched).c_str());

  // The install has to run while descriptor 57 is still open in this process, so it is closed only
  // afterwards. Closing it earlier would make the check below pass without testing anything.
  auto result = update_for(BundleType::Deb, box.executable()).install(to_bytes(fake_deb()));
  ::close(kWatched);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  const auto records = box.records();
  // The order matters to the checks that follow: index 1 is read as zenity and index 2 as sudo.
  ASSERT_EQ(run_names(records), (std::vector<std::string>{"pkexec", "zenity", "sudo -S"}));
  for (const Record& r : records) {
    EXPECT_FALSE(r.leaked) << r.name << " inherited a descriptor";
    // Arguments and environment are both searched because other processes can often read them
    // while a program runs.
    for (const std::string& arg : r.argv) EXPECT_EQ(arg.find("horse"), std::string::npos) << r.name;
    EXPECT_EQ(r.env.find("horse"), std::string::npos) << r.name;
  }
  // On Linux the link for a pipe descriptor reads "pipe:" followed by an inode number, so just the
  // start is compared. The prompt writes its answer into this pipe and sudo reads from another
  // one; their remaining checked streams are /dev/null, where nothing is kept.
  EXPECT_TRUE(records[1].fd1.starts_with("pipe:")) << records[1].fd1;
  EXPECT_EQ(records[1].fd0, "/dev/null");
  EXPECT_TRUE(records[2].fd0.starts_with("pipe:")) << records[2].fd0;
  EXPECT_EQ(records[2].fd1, "/dev/null");
  EXPECT_EQ(records[2].fd2, "/dev/null");

  // No file anywhere in the sandbox holds it, but the typed answer and what
  // the stand-in sudo recorded from its input.
  const fs::path sudo_input = box.log() / "002-sudo" / "stdin";
  for (const auto& entry : fs::recursive_directory_iterator(box.root())) {
    if (!entry.is_regular_file()) continue;
    // Records are numbered from zero in the order of the runs: 000 is pkexec, 001 zenity and 002
    // sudo. If a program is added before sudo, the name of the exempted file has to change with
    // it.
    if (entry.path() == box.root() / "answer" || entry.path() == sudo_input) continue;
    EXPECT_EQ(read_file(entry.path()).find("horse"), std::string::npos) << entry.path();
  }
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

struct PasswordRow {
  const char* name;
  // The raw bytes as a prompt program would print them, before trimming and before invalid UTF-8
  // is replaced.
  std::string output;
  std::string password;
};

class PromptOutput : public testing::TestWithParam<PasswordRow> {};

// Trims white space and replaces invalid sequences.
TEST_P(PromptOutput, Cleans) {
  const PasswordRow& row = GetParam();
  EXPECT_EQ(password_from_prompt_output(row.output).view(), row.password);
}

// The bytes E3 80 80, C2 A0 and E2 80 A8 are the ideographic space, the no-break space and the
// line separator. A truncated sequence such as E2 82 yields one replacement character, while the
// encoded surrogate ED A0 80 yields one per byte. Splitting "a\xFF" from "b" is necessary, as a
// hex escape would otherwise swallow the b as a further digit.
INSTANTIATE_TEST_SUITE_P(
    Rows, PromptOutput,
    testing::Values(PasswordRow{"Plain", "hunter2\n", "hunter2"},
                    PasswordRow{"LeadingAndTrailingSpaces", "  pass word \t\r\n", "pass word"},
                    PasswordRow{"UnicodeSpacesTrimmed", "\xE3\x80\x80pw\xC2\xA0\xE2\x80\xA8", "pw"},
                    PasswordRow{"InnerSpacesKept", "a  b", "a  b"},
                    PasswordRow{"OnlySpaces", " \n\t ", ""}, PasswordRow{"Empty", "", ""},
                    PasswordRow{"NonAsciiKept", "p\xC3\xA4ss\n", "p\xC3\xA4ss"},
                    PasswordRow{"InvalidByteReplaced",
                                "a\xFF"
                                "b",
                                "a\xEF\xBF\xBD"
                                "b"},
                    PasswordRow{"TruncatedIsOneReplacement", "a\xE2\x82", "a\xEF\xBF\xBD"},
                    PasswordRow{"SurrogateThreeReplacements", "\xED\xA0\x80",
                                "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                    PasswordRow{"InvalidAtEdgeNotTrimmed", " \xC0 ", "\xEF\xBF\xBD"}),
    RowName{});

// The 300 bytes are pushed one at a time, so the content has to survive whatever growth happens on
// the way. The letters repeat after 26 (index 26 is an a again), so a lost or doubled byte shifts
// the rest and the comparison shows it.
TEST(SecretBuffer, GrowsAndMovesWithoutLosingBytes) {
  SecretBuffer buffer;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    buffer.push_back(c);
    expected += c;
  }
  EXPECT_EQ(buffer.view(), expected);
  // After the move, just the new owner is read; the test makes no assumption about what the source
  // holds.
  SecretBuffer moved = std::move(buffer);
  EXPECT_EQ(moved.view(), expected);
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

// ------------------------------------------------- real package managers --

std::string run_command(const std::string& command) {
  // Collects the command's output with its error stream merged in. A non-zero end puts
  // "FAILED(...)" in front, which is the word the callers search for, so the tool's own message is
  // printed with the failed assertion.
  std::string out;
  // The sandbox's PATH holds only stand-ins; build tools need the system's.
  const std::string full = "/usr/bin/env PATH=/usr/sbin:/usr/bin:/sbin:/bin " + command + " 2>&1";
  if (FILE* pipe = ::popen(full.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose returns a wait status, not the bare exit code: a command that exits with 1 shows up
    // as FAILED(256).
    const int status = ::pclose(pipe);
    if (status != 0) out = "FAILED(" + std::to_string(status) + "): " + out;
  }
  return out;
}

// access() does not search PATH, so callers pass absolute paths, and the answer does not depend on
// the PATH the sandbox has set.
bool have_program(const char* path) { return ::access(path, X_OK) == 0; }

// dpkg installs a built package into a private root.
TEST(RealPackageManager, DpkgInstallsIntoAPrivateRoot) {
  if (!have_program("/usr/bin/dpkg-deb") || !have_program("/usr/bin/dpkg"))
    GTEST_SKIP() << "dpkg-deb missing";
  Sandbox box;
  // The build directory sits beside tmp, cache and app, the three places leftovers() inspects, so
  // the test's own files cannot be taken for remains of an install.
  const fs::path work = box.root() / "build";
  fs::create_directories(work / "pkg/DEBIAN");
  fs::create_directories(work / "pkg/opt/orvia-install-test");
  write_file(
      work / "pkg/DEBIAN/control",
      "Package: orvia-install-test\nVersion: 1.4.0\nArchitecture: all\n"
      "Maintainer: Orvia tests <tests@example.invalid>\nDescription: installer test package\n");
  write_file(work / "pkg/opt/orvia-install-test/hello.txt", "installed by the updater\n");
  const std::string built =
      run_command("/usr/bin/dpkg-deb --root-owner-group -b " + (work / "pkg").string() + " " +
                  (work / "test.deb").string());
  ASSERT_EQ(built.find("FAILED"), std::string::npos) << built;

  // A private dpkg database needs its status file, even an empty one, and the info and updates
  // directories before the first install. The inst directory beside it receives the package's
  // files, so the machine's own database and file system stay out of the test.
  const fs::path root = box.root() / "dpkg-root";
  fs::create_directories(root / "admin/info");
  fs::create_directories(root / "admin/updates");
  fs::create_directories(root / "inst");
  write_file(root / "admin/status", "");
  ScopedEnv private_root("PRIVATE_DPKG_ROOT", root.c_str());
  // The value run is required here: with ok, pkexec would report success without starting the
  // script, and no file would be installed.
  ScopedEnv pkexec("STANDIN_PKEXEC", "run");
  box.provide("pkexec");
  box.provide("dpkg", "private-dpkg.sh");

  auto result =
      update_for(BundleType::Deb, box.executable()).install(to_bytes(read_file(work / "test.deb")));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(root / "inst/opt/orvia-install-test/hello.txt"),
            "installed by the updater\n");
  const std::string status = read_file(root / "admin/status");
  // "install ok installed" is dpkg's state for a package that is fully unpacked and configured.
  // Checking it besides the file excludes an install that stopped halfway.
  EXPECT_NE(status.find("Package: orvia-install-test\nStatus: install ok installed"),
            std::string::npos)
      << status;
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// A package built by dpkg-deb whose one file says `text`.
std::string build_test_deb(const fs::path& work, const std::string& version,
                           const std::string& text) {
  // Packages from different calls share name and file path and differ in version and text, so the
  // installed hello.txt tells which one was used. Each call needs its own `work` directory, since
  // both the tree and p.deb are written there.
  fs::create_directories(work / "pkg/DEBIAN");
  fs::create_directories(work / "pkg/opt/orvia-install-test");
  write_file(work / "pkg/DEBIAN/control",
             "Package: orvia-install-test\nVersion: " + version +
                 "\nArchitecture: all\n"
                 "Maintainer: Orvia tests <tests@example.invalid>\nDescription: swap test\n");
  write_file(work / "pkg/opt/orvia-install-test/hello.txt", text);
  const std::string built = run_command("/usr/bin/dpkg-deb --root-owner-group -b " +
                                        (work / "pkg").string() + " " + (work / "p.deb").string());
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a string.
  EXPECT_EQ(built.find("FAILED"), std::string::npos) << built;
  return read_file(work / "p.deb");
}

struct SwapRow {
  const char* name;
  std::vector<std::pair<const char*, const char*>> modes;  // STANDIN_* settings
  bool swap;                                               // the prompt replaces the package
  std::vector<std::string> expected_runs;
  std::string expected;
};

class Swap : public testing::TestWithParam<SwapRow> {};

// Whatever replaces the package while a prompt waits, the real dpkg
// installs the verified package or nothing, on every way of elevation.
TEST_P(Swap, OnlyVerified) {
  if (!have_program("/usr/bin/dpkg-deb") || !have_program("/usr/bin/dpkg"))
    GTEST_SKIP() << "dpkg-deb missing";
  const SwapRow& row = GetParam();
  Sandbox box;
  const std::string verified = build_test_deb(box.root() / "good", "1.4.0", "verified\n");
  // The replacement has the higher version 9.9.9 and is a well-formed package, so neither its
  // format nor its version would keep dpkg from installing it. What tells it apart is its content.
  const std::string impostor = build_test_deb(box.root() / "evil", "9.9.9", "impostor\n");
  write_file(box.root() / "impostor.deb", impostor);

  const fs::path root = box.root() / "dpkg-root";
  fs::create_directories(root / "admin/info");
  fs::create_directories(root / "admin/updates");
  fs::create_directories(root / "inst");
  write_file(root / "admin/status", "");
  for (const char* name : {"pkexec", "zenity", "kdialog", "sudo"}) box.provide(name);
  box.provide("dpkg", "private-dpkg.sh");
  write_file(box.root() / "answer", kTypedPassword);
  ScopedEnv answer("STANDIN_ANSWER_FILE", (box.root() / "answer").c_str());
  ScopedEnv private_root("PRIVATE_DPKG_ROOT", root.c_str());
  // The variable carries the path of the replacement, or null for the rows without a swap. The
  // temporary path object lives until the end of this declaration, so the pointer is still valid
  // while the constructor runs.
  ScopedEnv swap("STANDIN_SWAP", row.swap ? (box.root() / "impostor.deb").c_str() : nullptr);
  std::vector<std::unique_ptr<ScopedEnv>> modes;
  for (const auto& [name, value] : row.modes)
    modes.push_back(std::make_unique<ScopedEnv>(name, value));

  // The installer receives the verified bytes in memory; the swap concerns the file it writes from
  // them. That is why the digest passed to the elevated script can differ from what the script
  // finds on disk.
  auto result = update_for(BundleType::Deb, box.executable()).install(to_bytes(verified));
  EXPECT_EQ(result_name(result), row.expected);
  EXPECT_EQ(run_names(box.records()), row.expected_runs);
  const fs::path installed = root / "inst/opt/orvia-install-test/hello.txt";
  if (row.swap) {
    EXPECT_EQ(result.error().to_string(),
              "the update package was changed on disk before it could be installed; nothing was "
              "installed");
    // Two traces are checked: the package's file is absent, and the dpkg database does not mention
    // the name. The second would also reveal a package that was unpacked but not configured.
    EXPECT_FALSE(fs::exists(installed));
    EXPECT_EQ(read_file(root / "admin/status").find("orvia-install-test"), std::string::npos);
  } else {
    EXPECT_EQ(read_file(installed), "verified\n");
  }
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// A changed package ends the climb at once. PkexecSwapped expects just the pkexec run and no
// prompt after it, whereas an ordinary tool failure under pkexec goes on to the next way. The
// remaining swapped rows do the same for the password form, through either prompt, and for plain
// sudo.
INSTANTIATE_TEST_SUITE_P(
    Rows, Swap,
    testing::Values(
        SwapRow{"Pkexec", {{"STANDIN_PKEXEC", "run"}}, false, {"pkexec"}, "ok"},
        SwapRow{"PkexecSwapped", {{"STANDIN_PKEXEC", "run"}}, true, {"pkexec"}, "PackageChanged"},
        SwapRow{"Zenity",
                {{"STANDIN_ZENITY", "answer"}, {"STANDIN_SUDO_S", "run"}},
                false,
                {"pkexec", "zenity", "sudo -S"},
                "ok"},
        SwapRow{"ZenitySwapped",
                {{"STANDIN_ZENITY", "answer"}, {"STANDIN_SUDO_S", "run"}},
                true,
                {"pkexec", "zenity", "sudo -S"},
                "PackageChanged"},
        SwapRow{"KdialogSwapped",
                {{"STANDIN_KDIALOG", "answer"}, {"STANDIN_SUDO_S", "run"}},
                true,
                {"pkexec", "zenity", "kdialog", "sudo -S"},
                "PackageChanged"},
        SwapRow{"Sudo",
                {{"STANDIN_SUDO", "run"}},
                false,
                {"pkexec", "zenity", "kdialog", "sudo"},
                "ok"},
        SwapRow{"SudoSwapped",
                {{"STANDIN_SUDO", "run"}},
                true,
                {"pkexec", "zenity", "kdialog", "sudo"},
                "PackageChanged"}),
    RowName{});

// rpm installs a built package into a private root.
TEST(RealPackageManager, RpmInstallsIntoAPrivateRoot) {
  if (!have_program("/usr/bin/rpmbuild") || !have_program("/usr/bin/rpm"))
    GTEST_SKIP() << "rpmbuild missing";
  // rpm changes its root directory for --root, which an ordinary user may not do, so the test is
  // skipped without those rights.
  if (!test::is_root()) GTEST_SKIP() << "rpm --root needs administrator rights";
  Sandbox box;
  const fs::path work = box.root() / "build";
  fs::create_directories(work / "top");
  write_file(
      work / "test-package.rpmbuild",
      "Name: orvia-install-test\nVersion: 1.4.0\nRelease: 1\nSummary: installer test package\n"
      "License: MIT\nBuildArch: noarch\n%description\ninstaller test package\n%install\n"
      "mkdir -p %{buildroot}/opt/orvia-install-test\n"
      "echo 'installed by the updater' > %{buildroot}/opt/orvia-install-test/hello.txt\n"
      "%files\n/opt/orvia-install-test/hello.txt\n");
  // Setting _topdir keeps everything rpmbuild writes inside the sandbox. The single quotes are for
  // the shell that popen starts: a macro's name and value must arrive as one argument although a
  // space separates them.
  const std::string built = run_command(
      "/usr/bin/rpmbuild --define '_topdir " + (work / "top").string() +
      "' --define '_build_id_links none' -bb " + (work / "test-package.rpmbuild").string());
  ASSERT_EQ(built.find("FAILED"), std::string::npos) << built;
  // rpmbuild derives this path from the spec: the architecture directory, then
  // name-version-release.architecture. Changing Version, Release or BuildArch above means changing
  // it here too.
  const fs::path rpm_file = work / "top/RPMS/noarch/orvia-install-test-1.4.0-1.noarch.rpm";
  ASSERT_TRUE(fs::exists(rpm_file)) << built;

  const fs::path root = box.root() / "rpm-root";
  fs::create_directories(root);
  ScopedEnv private_root("PRIVATE_RPM_ROOT", root.c_str());
  ScopedEnv pkexec("STANDIN_PKEXEC", "run");
  box.provide("pkexec");
  box.provide("rpm", "private-rpm.sh");

  auto result =
      update_for(BundleType::Rpm, box.executable()).install(to_bytes(read_file(rpm_file)));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(root / "opt/orvia-install-test/hello.txt"), "installed by the updater\n");
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

// -------------------------------------------------------------- AppImage --

// One entry of a test archive.
struct TarEntry {
  // The types exist so that an archive can hold entries with an AppImage name that are not regular
  // files; make_tar_gz turns each into the matching libarchive entry.
  enum Type { File, Symlink, Hardlink, Directory };
  std::string path;
  Type type = File;
  unsigned mode = 0755;
  std::string content = {};  // File
  std::string link = {};     // Symlink, Hardlink: the target
};

// libarchive calls this with the pointer given to archive_write_open, here the output string.
// Returning the full size reports that all bytes were taken; a smaller number would mean a partial
// write.
la_ssize_t append_to_string(archive*, void* out, const void* data, size_t size) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A last block size of 1 turns off the padding at the end, so the string ends with the gzip
  // data. The tests that cut an archive by a fraction of its length rely on that.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_to_string, nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.type) {
      case TarEntry::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size must be set before the header is written, because a tar header states how many
        // bytes follow it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Hardlink:
        // A hard link is a regular entry with a link target and no size, so no data follows it.
        // The installer has to look at the target to tell it from a real file.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Directory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
    }
    archive_write_header(a, entry);
    if (e.type == TarEntry::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the tar and flushes the compressor into `out`, so it must happen
  // before the string is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// An ELF executable header (64-bit, little-endian, e_type `type`) followed by
// `tag`, as far as the format check reads; `appimage` adds the type 2 mark.
std::string elf(const std::string& tag, unsigned type = 2, bool appimage = true) {
  // The literal is split because E is a hex digit and would otherwise become part of the \x7f
  // escape. The explicit length 8 keeps the final NUL, which a plain C string would lose.
  std::string head(
      "\x7f"
      "ELF\x02\x01\x01\0",
      8);
  // The mark occupies bytes 8 to 10. Without it the same three bytes are zero, so all later
  // offsets stay the same.
  head += appimage ? std::string("AI\x02", 3) : std::string(3, '\0');
  head.resize(16, '\0');
  // e_type is a 16-bit little-endian number at offset 16: type 2 is written as 02 00. Type 2 is an
  // executable, 3 a shared or position-independent object and 1 an object file. The header is then
  // filled to 64 bytes, the size of a 64-bit ELF header, and the tag makes images distinguishable.
  head += static_cast<char>(type);
  head += '\0';
  head.resize(64, '\0');
  return head + tag;
}

// An uncommon mode is useful here: a replacement that simply got 0755 or 0644 would not match it
// by accident.
constexpr unsigned kOldMode = 0751;
const std::string kOldImage = elf("old AppImage");

// A sandbox whose application is an old AppImage with mode 0751, and a file
// that archive links may point at.
struct AppImageBox {
  // The sandbox must be declared before `outside`, whose initialiser asks it for the root; members
  // are initialised in the order of declaration.
  Sandbox box;
  fs::path outside = box.root() / "outside.txt";
  AppImageBox() {
    write_file(box.executable(), kOldImage);
    // Setting the permissions explicitly gives exactly 0751, whatever the umask of the test
    // process made of the newly created file.
    fs::permissions(box.executable(), static_cast<fs::perms>(kOldMode));
    write_file(outside, "not to be touched");
  }
  // Goes straight to install_appimage and so passes by the signature and version checks of
  // Update::install. Tests that need those checks build their Update with appimage_update.
  std::expected<void, UpdaterError> install(const std::string& bytes) const {
    return install_appimage(box.executable(), to_bytes(bytes));
  }
  // The old AppImage is at its path, byte for byte, with its mode.
  void expect_old_in_place() const {
    EXPECT_EQ(read_file(box.executable()), kOldImage);
    EXPECT_EQ(mode_of(box.executable()), kOldMode);
  }
};

TEST(AppImage, PlainBytesReplaceTheFileKeepingItsMode) {
  AppImageBox image;
  auto result = image.install(elf("new AppImage bytes"));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(read_file(image.box.executable()), elf("new AppImage bytes"));
  EXPECT_EQ(mode_of(image.box.executable()), kOldMode);
  EXPECT_EQ(image.box.leftovers(), std::vector<std::string>{});
}

// base64 of a minisign signature of `bytes` by the test key with this trusted comment.
std::string signed_by_test_key(const std::string& bytes, std::string_view comment) {
  ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
  auto signature = test::sign_with_minisign(bytes, "test.key", false, comment);
  EXPECT_TRUE(signature.has_value()) << "minisign failed";
  return signature.value_or("");
}

// An update of the AppImage at `executable` whose signature over `bytes`
// states `comment`, offered to a running 0.1.1.
Update appimage_update(const fs::path& executable, const std::string& bytes,
                       std::string_view comment) {
  // The public key belongs to the test key that signs, so verification succeeds when the bytes
  // passed to install() are the ones signed here. Passing other bytes to this function is how a
  // test gets a signature that does not match.
  Update update = update_for(BundleType::AppImage, executable);
  update.signature = signed_by_test_key(bytes, comment);
  update.context.config.pubkey = test::fixture_base64("test.pub");
  return update;
}

TEST(AppImage, InstallThroughTheUpdateTakesTheAppImageWay) {
  AppImageBox image;
  Sandbox& box = image.box;
  box.provide_all();  // none of them may run
  // Both kinds run in the same sandbox. The second round is still offered as an update, because
  // update_for states 0.1.1 as the running version again, whatever the first round installed.
  for (const std::optional<BundleType> kind :
       {std::optional<BundleType>(BundleType::AppImage), std::optional<BundleType>()}) {
    Update update = appimage_update(box.executable(), elf("an AppImage"), "version:1.4.0");
    update.context.bundle_type = kind;
    auto result = update.install(to_bytes(elf("an AppImage")));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(read_file(box.executable()), elf("an AppImage"));
  }
  EXPECT_TRUE(box.records().empty());
  EXPECT_EQ(box.leftovers(), std::vector<std::string>{});
}

struct AppImageVersionRow {
  const char* name;
  std::string comment;  // the signature's trusted comment
  std::string running;  // the running version
  bool allow_downgrades;
  std::string expected;  // "ok" or the error kind
  // When set, the signature is made over a different image. The trusted comment then states an
  // acceptable version but does not belong to the offered bytes, so SignatureCheck is expected.
  bool other_bytes_signed = false;
};

class AppImageVersion : public testing::TestWithParam<AppImageVersionRow> {};

// Only a version the signature states counts, whatever the feed said; a
// refusal leaves the old AppImage and everything else untouched.
TEST_P(AppImageVersion, OnlyNewer) {
  const AppImageVersionRow& row = GetParam();
  AppImageBox image;
  const std::string bytes = elf("offered AppImage");
  Update update = appimage_update(image.box.executable(),
                                  row.other_bytes_signed ? elf("other") : bytes, row.comment);
  update.version = "9.9.9";  // what the feed claims
  // Set together with the feed's 9.9.9 above: a comparison that used the feed's number would
  // accept all these rows, so the PackageNotNewer rows would fail.
  update.current_version = row.running;
  update.context.allow_downgrades = row.allow_downgrades;
  auto result = update.install(to_bytes(bytes));
  EXPECT_EQ(result_name(result), row.expected)
      << (result ? std::string() : result.error().to_string());
  if (row.expected == "ok") {
    EXPECT_EQ(read_file(image.box.executable()), bytes);
  } else {
    // The unpacking area is checked too, since a refusal is expected before any temporary file is
    // left in it.
    image.expect_old_in_place();
    EXPECT_TRUE(fs::is_empty(image.box.tmp()));
  }
  if (row.expected == "PackageNotNewer") {
    EXPECT_NE(result.error().to_string().find("which is not newer than the running version " +
                                              row.running + "; it is not installed"),
              std::string::npos)
        << result.error().to_string();
  }
  EXPECT_EQ(image.box.leftovers(), std::vector<std::string>{});
}

// The statement may stand among other fields separated by tabs, and a leading v is accepted. Two
// statements are refused even though the first, 0.2.0, would be newer than 0.1.1, so neither is
// picked over the other. "0.2" does not pass as a version. Missing or unusable statements give
// UnknownPackageFormat, while PackageNotNewer is kept for versions that were read and compared.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppImageVersion,
    testing::Values(AppImageVersionRow{"Newer", "version:0.1.2", "0.1.1", false, "ok"},
                    AppImageVersionRow{"AmongOtherFields",
                                       "timestamp:1700000000\tfile:Orvia.AppImage\tversion:v0.2.0",
                                       "0.1.1", false, "ok"},
                    AppImageVersionRow{"Equal", "version:0.1.1", "0.1.1", false, "PackageNotNewer"},
                    AppImageVersionRow{"Older", "version:0.1.1", "0.2.0", false, "PackageNotNewer"},
                    AppImageVersionRow{"PreReleaseOfRunning", "version:0.1.1-rc.1", "0.1.1", false,
                                       "PackageNotNewer"},
                    AppImageVersionRow{"DowngradeAllowed", "version:0.1.1", "0.2.0", true, "ok"},
                    AppImageVersionRow{"NoStatement", "timestamp:1700000000\tfile:Orvia.AppImage",
                                       "0.1.1", false, "UnknownPackageFormat"},
                    AppImageVersionRow{"TwoStatements", "version:0.2.0 version:0.1.0", "0.1.1",
                                       false, "UnknownPackageFormat"},
                    AppImageVersionRow{"NotAVersion", "version:0.2", "0.1.1", false,
                                       "UnknownPackageFormat"},
                    AppImageVersionRow{"OtherBytesSigned", "version:0.2.0", "0.1.1", false,
                                       "SignatureCheck", true}),
    RowName{});

// A missing AppImage is an I/O error and creates nothing.
TEST(AppImage, MissingAppImageIsIoErrorCreatesNothing) {
  // The sandbox has made the app directory, so what is missing is the file alone. The error text
  // is therefore the system's message for a path that does not exist.
  Sandbox box;
  auto result = install_appimage(box.executable(), to_bytes(elf("new")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::Io);
  EXPECT_NE(result.error().to_string().find("No such file or directory"), std::string::npos)
      << result.error().to_string();
  EXPECT_TRUE(fs::is_empty(box.tmp()));
  EXPECT_FALSE(fs::exists(box.executable()));
}

using E = TarEntry;

struct ModeRow {
  const char* name;
  unsigned old_mode;
  unsigned new_mode;
};

class AppImageMode : public testing::TestWithParam<ModeRow> {};

// The new AppImage takes the old file's permission bits, but is never
// writable by group or others and always executable by its owner.
TEST_P(AppImageMode, FollowsOldFile) {
  const ModeRow& row = GetParam();
  // Plain and archived bytes must give the same mode. A new sandbox for each pass keeps the first
  // result from serving as the old file of the second.
  for (const bool archived : {false, true}) {
    Sandbox box;
    write_file(box.executable(), kOldImage);
    // chmod sets the listed bits exactly, including the setuid, setgid and sticky bits, which
    // creating the file through write_file would not do.
    ASSERT_EQ(::chmod(box.executable().c_str(), row.old_mode), 0);
    // An archive entry's own mode does not count.
    const std::string bytes =
        archived ? make_tar_gz({E{"Orvia.AppImage", E::File, 07777, elf("new")}}) : elf("new");
    auto result = install_appimage(box.executable(), to_bytes(bytes));
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(read_file(box.executable()), elf("new"));
    EXPECT_EQ(mode_of(box.executable()), row.new_mode)
        << std::oct << row.old_mode << (archived ? " archived" : "");
  }
}

// The rows all fit (old & 0755) | 0100. For example 0644 stays 0644 under the mask and becomes
// 0744 with the owner's execute bit, 0400 becomes 0500, 0775 loses the group's write bit and
// becomes 0755, and 07755 loses its three special bits.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppImageMode,
    testing::Values(ModeRow{"Usual", 0755, 0755}, ModeRow{"OwnerOnly", 0700, 0700},
                    ModeRow{"GroupExecute", 0751, 0751}, ModeRow{"NotExecutable", 0644, 0744},
                    ModeRow{"ReadOnlyForOwner", 0400, 0500}, ModeRow{"WorldWritable", 0777, 0755},
                    ModeRow{"GroupWritable", 0775, 0755}, ModeRow{"SetuidAndSticky", 07755, 0755}),
    RowName{});

struct FormatRow {
  const char* name;
  std::string bytes;
  bool accepted;
};

class AppImageFormat : public testing::TestWithParam<FormatRow> {};

// Only an ELF executable may take the AppImage's place; anything else is
// refused before a file is made or moved.
TEST_P(AppImageFormat, Replaces) {
  const FormatRow& row = GetParam();
  AppImageBox image;
  auto result = image.install(row.bytes);
  if (row.accepted) {
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_EQ(read_file(image.box.executable()), row.bytes);
  } else {
    ASSERT_FALSE(result.has_value());
    // The kind is the same one that a package of the wrong format gets on the deb and rpm routes.
    EXPECT_EQ(result.error().kind(), ErrorKind::UnknownPackageFormat);
    image.expect_old_in_place();
    EXPECT_TRUE(fs::is_empty(image.box.tmp()));
  }
  EXPECT_EQ(image.box.leftovers(), std::vector<std::string>{});
}

// PositionIndependent has type 3 and no AppImage mark and is still accepted, so the mark is not a
// requirement. The 12-byte head contains the whole magic and the mark, but ends before the type at
// offset 16 and is refused. In RandomBytes the length 18 counts the 5 escaped bytes and 13
// characters of text, which keeps the NUL in the third place.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppImageFormat,
    testing::Values(FormatRow{"AppImageType2", elf("image", 2, true), true},
                    FormatRow{"PositionIndependent", elf("image", 3, false), true},
                    FormatRow{"DebianPackage", test::deb_package("9.9.9"), false},
                    FormatRow{"RpmPackage", test::rpm_package("9.9.9"), false},
                    FormatRow{"Readme", "# Orvia\n\nRead me first.\n", false},
                    FormatRow{"RandomBytes", std::string("\x13\x37\x00\xfe\x42 random bytes", 18),
                              false},
                    FormatRow{"ElfObjectFile", elf("object", 1, false), false},
                    FormatRow{"ElfHeadCutShort", elf("").substr(0, 12), false},
                    FormatRow{"Empty", "", false}),
    RowName{});

struct ArchiveRow {
  const char* name;
  std::vector<TarEntry> entries;
  std::string expected;      // "ok" or the error kind
  // Written without the ELF head: the test wraps both this text and the matching entry with elf(),
  // so rows stay readable.
  std::string content = {};  // the AppImage afterwards when ok
  unsigned mode = 0;         // its mode when ok
};

class AppImageArchive : public testing::TestWithParam<ArchiveRow> {};

// Installs the first regular AppImage entry.
TEST_P(AppImageArchive, Picks) {
  const ArchiveRow& row = GetParam();
  AppImageBox image;
  // The parameter is const, so the entries are copied before the placeholders in them are filled
  // in.
  std::vector<TarEntry> entries = row.entries;
  for (TarEntry& e : entries) {
    // The path of the outside file is not known until the box exists, and the rows are built
    // before that. "@outside" marks the places where the real path goes.
    if (e.link == "@outside") e.link = image.outside.string();
    // Only these texts become ELF images. Others, such as the shell script or "x", stay as they
    // are, which EntryThatIsNoExecutable depends on. A new row that expects success needs a text
    // that matches this condition.
    if (e.content.starts_with("new image") || e.content == "first" || e.content == "second")
      e.content = elf(e.content);
  }
  auto result = image.install(make_tar_gz(entries));
  EXPECT_EQ(result_name(result), row.expected) << (result ? "" : result.error().to_string());
  if (row.expected == "ok") {
    EXPECT_EQ(read_file(image.box.executable()), elf(row.content));
    EXPECT_EQ(mode_of(image.box.executable()), row.mode);
    EXPECT_FALSE(fs::is_symlink(image.box.executable()));
  } else {
    image.expect_old_in_place();
  }
  if (row.expected == "ArchiveLacksBinary") {
    EXPECT_EQ(result.error().to_string(), "binary for the current target not found in the archive");
  }
  // If an entry were written through the symbolic link, this file would change, even though the
  // application itself might look right.
  EXPECT_EQ(read_file(image.outside), "not to be touched");
  EXPECT_EQ(image.box.leftovers(), std::vector<std::string>{});
}

// The extension must be exactly ".AppImage": other cases do not match, and a name consisting of
// just ".AppImage" has no extension in the sense of std::filesystem. Links and directories are
// passed over and the search goes on. The choice is made by name and type before the content is
// checked, so a script called app.AppImage gives UnknownPackageFormat, not ArchiveLacksBinary.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppImageArchive,
    testing::Values(
        ArchiveRow{"NestedEntryTakesOldMode",
                   {E{"dir", E::Directory, 0755}, E{"dir/README", E::File, 0644, "read me"},
                    E{"dir/MyApp.AppImage", E::File, 0700, "new image 1"}},
                   "ok",
                   "new image 1",
                   kOldMode},
        ArchiveRow{"LowerCaseExtensionOnly",
                   {E{"myapp.appimage", E::File, 0755, "x"}},
                   "ArchiveLacksBinary"},
        ArchiveRow{
            "MixedCaseExtension", {E{"MyApp.Appimage", E::File, 0755, "x"}}, "ArchiveLacksBinary"},
        ArchiveRow{"HiddenNameHasNoExtension",
                   {E{"dir/.AppImage", E::File, 0755, "x"}},
                   "ArchiveLacksBinary"},
        ArchiveRow{"EmptyArchive", {}, "ArchiveLacksBinary"},
        ArchiveRow{"SymlinkIsSkipped",
                   {E{"evil.AppImage", E::Symlink, 0777, "", "@outside"},
                    E{"good.AppImage", E::File, 0755, "new image 2"}},
                   "ok",
                   "new image 2",
                   kOldMode},
        ArchiveRow{"OnlyASymlink",
                   {E{"evil.AppImage", E::Symlink, 0777, "", "@outside"}},
                   "ArchiveLacksBinary"},
        ArchiveRow{"HardlinkIsSkipped",
                   {E{"data.bin", E::File, 0644, "linked data"},
                    E{"link.AppImage", E::Hardlink, 0755, "", "data.bin"},
                    E{"real.AppImage", E::File, 0755, "new image 3"}},
                   "ok",
                   "new image 3",
                   kOldMode},
        ArchiveRow{"DirectoryLikeImageSkipped",
                   {E{"d.AppImage", E::Directory, 0755},
                    E{"d.AppImage/inner.AppImage", E::File, 0750, "new image 4"}},
                   "ok",
                   "new image 4",
                   kOldMode},
        ArchiveRow{"SetuidEntryTakesOldMode",
                   {E{"app.AppImage", E::File, 04755, "new image 5"}},
                   "ok",
                   "new image 5",
                   kOldMode},
        ArchiveRow{"WorldWritableTakesOldMode",
                   {E{"app.AppImage", E::File, 07777, "new image 6"}},
                   "ok",
                   "new image 6",
                   kOldMode},
        ArchiveRow{"UnexecutableTakesOldMode",
                   {E{"app.AppImage", E::File, 0644, "new image 7"}},
                   "ok",
                   "new image 7",
                   kOldMode},
        ArchiveRow{"EntryThatIsNoExecutable",
                   {E{"app.AppImage", E::File, 0755, "#!/bin/sh\necho hi\n"}},
                   "UnknownPackageFormat"},
        ArchiveRow{
            "FirstOfTwoWins",
            {E{"a.AppImage", E::File, 0755, "first"}, E{"b.AppImage", E::File, 0700, "second"}},
            "ok",
            "first",
            kOldMode}),
    RowName{});

// Bytes gzip cannot shrink, so that a cut archive still has its first header.
std::string noise(std::size_t size, unsigned seed) {
  // With a fixed seed the generator yields the same sequence on each run, so the compressed length
  // and the place of the cut do not vary between runs with the same compressor.
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

TEST(AppImageArchiveBytes, UnreadableOrCutArchives) {
  AppImageBox image;
  // Cut in the middle of the entry's data: the header reads, unpacking fails.
  std::string cut_data = make_tar_gz({E{"MyApp.AppImage", E::File, 0755, noise(4 << 20, 7)}});
  // Of roughly 4 MiB about 3 remain. The tar header lies at the very start, so the entry is found
  // and the failure comes while its data is being read; that is an Io error rather than a missing
  // binary.
  cut_data.resize(cut_data.size() * 3 / 4);
  // Cut so early that the archive cannot be opened at all.
  std::string cut_early = make_tar_gz({E{"MyApp.AppImage", E::File, 0755, noise(16 << 10, 8)}});
  cut_early.resize(cut_early.size() / 2);
  const std::vector<std::pair<std::string, std::string>> rows = {
      {std::string("\x1f\x8b\x08 not gzip at all", 19), "ArchiveLacksBinary"},
      {cut_early, "ArchiveLacksBinary"},
      {cut_data, "Io"},
  };
  // All three archives are tried on the same box. That works because each attempt has to leave the
  // old image as it was, which is checked before the next one starts.
  for (const auto& [bytes, expected] : rows) {
    EXPECT_EQ(result_name(image.install(bytes)), expected);
    image.expect_old_in_place();
  }
  EXPECT_EQ(image.box.leftovers(), std::vector<std::string>{});
}

// ---------------------------------------------------- download, install --

// Installs the verified download and stops at the first error.
TEST(DownloadAndInstall, InstallsVerifiedStopsAtFirstError) {
  const std::string image = elf("new AppImage from the feed");
  std::optional<std::string> signature;
  {
    ScopedEnv path("PATH", "/usr/local/bin:/usr/bin:/bin");
    signature = test::sign_with_minisign(image, "test.key", false, "version:1.4.0");
  }
  ASSERT_TRUE(signature.has_value());
  test::HttpServer server;
  // The handler holds `image` by reference and answers while the server runs. The string is
  // declared before the server and so is destroyed after it.
  server.routes().Get("/new.AppImage", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(image, "application/octet-stream");
  });
  server.routes().Get("/gone",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();

  AppImageBox box;
  Update update = update_for(BundleType::AppImage, box.box.executable());
  update.signature = *signature;
  update.context.config.pubkey = test::fixture_base64("test.pub");

  update.download_url = base::Url::parse(server.url("/gone")).value();
  int chunks = 0;
  int finished = 0;
  TransferHooks counting;
  // The same hooks object serves the first two downloads and its counters are not reset. They must
  // still be zero after the 404, so that the later numbers belong to the successful download
  // alone.
  counting.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; };
  counting.on_download_finish = [&] { ++finished; };
  auto failed = update.download_and_install(counting);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::RequestFailed);
  box.expect_old_in_place();
  // Neither hook may fire for a failed request: the body of an error answer is not reported as
  // progress.
  EXPECT_EQ(chunks + finished, 0);

  update.download_url = base::Url::parse(server.url("/new.AppImage")).value();
  auto installed = update.download_and_install(counting);
  ASSERT_TRUE(installed.has_value()) << installed.error().to_string();
  EXPECT_EQ(read_file(box.box.executable()), image);
  // Just a lower bound, because the number of pieces depends on how the transfer is split up; the
  // end is reported exactly once.
  EXPECT_GE(chunks, 1);
  EXPECT_EQ(finished, 1);

  // Bytes that fail the signature check are never installed.
  update.signature = test::fixture_base64("release.bin.minisig");
  // Puts the old image back first. The file holds the new image from the step before, so without
  // this a refusal and a wrongly accepted install would look the same. value() throws if this
  // preparation fails.
  box.install(kOldImage).value();
  auto refused = update.download_and_install();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::SignatureCheck);
  EXPECT_EQ(read_file(box.box.executable()), kOldImage);
  EXPECT_EQ(box.box.leftovers(), std::vector<std::string>{});

  // A stop asked for once the bytes are verified (Quit while verifying)
  // installs nothing.
  update.signature = *signature;
  std::stop_source stop;
  TransferHooks quitting;
  // The hook runs between verification and installation, and asks for the stop through the source
  // whose token is passed in the same hooks. The installer therefore has to look at the token
  // again after calling it.
  quitting.before_install = [&] { stop.request_stop(); };
  quitting.stop = stop.get_token();
  auto stopped = update.download_and_install(quitting);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), stopped_error());
  EXPECT_EQ(read_file(box.box.executable()), kOldImage);
  EXPECT_EQ(box.box.leftovers(), std::vector<std::string>{});
}

// With every record written out (ORVIA_LOG=debug), the password path still
// leaves the typed password out of the log.
TEST(LadderHygiene, ThePasswordNeverReachesTheLog) {
  Sandbox box;
  box.provide_all();
  write_file(box.root() / "answer", kTypedPassword);
  ScopedEnv answer("STANDIN_ANSWER_FILE", (box.root() / "answer").c_str());
  ScopedEnv zenity("STANDIN_ZENITY", "answer");
  ScopedEnv sudo("STANDIN_SUDO_S", "ok");
  // The temporary file has no place in the sandbox, so the log cannot disturb the checks made
  // there, and it disappears when it is closed.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  log::attach_sink(log::line_sink(file), spdlog::level::debug);

  auto result = update_for(BundleType::Deb, box.executable()).install(to_bytes(fake_deb()));
  // Detaching comes before the file is read and closed, so that the sink no longer writes to it.
  log::detach_sinks();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  // Confirms that this run really went through the prompt and sudo -S. On any other way there
  // would be no password that could have reached the log.
  ASSERT_EQ(run_names(box.records()), (std::vector<std::string>{"pkexec", "zenity", "sudo -S"}));
  // C requires a repositioning or a flush between writing to a stream and reading from it;
  // rewinding does that and goes back to the first record.
  std::rewind(file);
  std::string written;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    written.append(buffer, n);
  std::fclose(file);
  // Finding a known debug record proves that debug output was captured. Without it an empty log
  // would satisfy the search for the password below.
  EXPECT_NE(written.find(" debug druvo_plugin_updater: installed "), std::string::npos) << written;
  EXPECT_EQ(written.find("horse"), std::string::npos) << written;
}

}  // namespace
}  // namespace orvia::updater
