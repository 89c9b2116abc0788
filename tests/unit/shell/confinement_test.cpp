// Whether web content runs sandboxed, unconfined by the user's choice, or not
// at all; and the probe that tells whether the sandbox can run.
#include "shell/confinement.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "unit/support/row_name.hpp"

namespace orvia::shell {
namespace {

struct ChoiceRow {
  const char* name;
  ConfinementFacts facts;
  Confinement expected;
  std::vector<std::string> notice_holds;  // texts the notice must contain; none: no notice
};

void PrintTo(const ChoiceRow& row, std::ostream* os) { *os << row.name; }

class ChooseConfinement : public testing::TestWithParam<ChoiceRow> {};

// Follows the rule and says so.
TEST_P(ChooseConfinement, Rule) {
  const auto& row = GetParam();
  const auto choice = choose_confinement(row.facts);
  EXPECT_EQ(choice.kind, row.expected);
  if (row.notice_holds.empty()) {
    EXPECT_EQ(choice.notice, "");
  }
  for (const auto& text : row.notice_holds)
    EXPECT_NE(choice.notice.find(text), std::string::npos) << choice.notice;
}

const std::string kNoUserns = "bwrap: No permissions to creating new namespace";

ConfinementFacts facts(bool asked, bool webkit, std::optional<std::string> failure) {
  ConfinementFacts f;
  f.unconfined_asked = asked;
  f.webkit_unconfined = webkit;
  f.sandbox_failure = std::move(failure);
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChooseConfinement,
    testing::Values(
        ChoiceRow{"SandboxCanRun", facts(false, false, std::nullopt), Confinement::Sandboxed, {}},
        // Never unconfined without a word: the notice names the reason and the way out.
        ChoiceRow{"SandboxCannotRun",
                  facts(false, false, kNoUserns),
                  Confinement::Refused,
                  {kNoUserns, "nothing from the web is loaded", "ORVIA_DISABLE_WEB_SANDBOX=1"}},
        ChoiceRow{"UserChoseUnconfined",
                  facts(true, false, std::nullopt),
                  Confinement::Unconfined,
                  {"without the sandbox", "ORVIA_DISABLE_WEB_SANDBOX"}},
        ChoiceRow{"UnconfinedWhereItCannotRun",
                  facts(true, false, kNoUserns),
                  Confinement::Unconfined,
                  {"without the sandbox", "ORVIA_DISABLE_WEB_SANDBOX"}},
        ChoiceRow{"WebKitsOwnSwitch",
                  facts(false, true, std::nullopt),
                  Confinement::Unconfined,
                  {"without the sandbox", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}}),
    [](const testing::TestParamInfo<ChoiceRow>& row) { return std::string(row.param.name); });

class ProbeSandbox : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("confinement-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A stand-in bubblewrap: a shell script with `body`.
  std::string stub(const std::string& body) {
    const auto path = dir_ / "bwrap";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  std::filesystem::path dir_;
};

TEST_F(ProbeSandbox, ABubblewrapThatSetsUpItsNamespacesPasses) {
  // It is asked for the namespaces WebKit uses, then runs `true`.
  const auto args = dir_ / "args";
  EXPECT_EQ(probe_sandbox(stub("echo \"$@\" > " + args.string() + "; exit 0")), std::nullopt);
  std::ifstream in(args);
  std::string line;
  std::getline(in, line);
  for (const char* want :
       {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-net", "-- true"}) {
    EXPECT_NE(line.find(want), std::string::npos) << line;
  }
}

TEST_F(ProbeSandbox, AFailureGivesBubblewrapsOwnFirstLine) {
  EXPECT_EQ(probe_sandbox(stub("echo '" + kNoUserns + "' >&2; echo 'more detail' >&2; exit 1")),
            kNoUserns);
}

TEST_F(ProbeSandbox, ASilentFailureStillGivesAReason) {
  auto why = probe_sandbox(stub("exit 1"));
  ASSERT_TRUE(why.has_value());
  EXPECT_FALSE(why->empty());
}

TEST_F(ProbeSandbox, NoBubblewrapInstalled) {
  EXPECT_EQ(probe_sandbox((dir_ / "missing").string()),
            "bubblewrap is not installed at " + (dir_ / "missing").string());
}

TEST_F(ProbeSandbox, TheUsersChoiceSkipsTheProbe) {
  const auto ran = dir_ / "ran";
  const std::string bwrap = stub("touch " + ran.string() + "; exit 1");
  ::unsetenv(k_webkit_unconfined_env);  // WebKit's switch would skip the probe as well
  ::setenv(k_unconfined_env, "1", 1);
  const auto chosen = gather_confinement_facts(bwrap);
  ::unsetenv(k_unconfined_env);
  EXPECT_TRUE(chosen.unconfined_asked);
  EXPECT_FALSE(chosen.sandbox_failure.has_value());
  EXPECT_FALSE(std::filesystem::exists(ran));
  // "0" is no choice: the probe runs and its failure counts.
  ::setenv(k_unconfined_env, "0", 1);
  const auto probed = gather_confinement_facts(bwrap);
  ::unsetenv(k_unconfined_env);
  EXPECT_FALSE(probed.unconfined_asked);
  EXPECT_TRUE(probed.sandbox_failure.has_value());
  EXPECT_TRUE(std::filesystem::exists(ran));
}

TEST_F(ProbeSandbox, TheEarlyProbeGivesTheSameFacts) {
  // The probe that runs beside the toolkit's start answers as the one run in
  // place: the user's choice skips it, anything but "1" is no choice, and a
  // failing or passing bubblewrap counts.
  struct Row {
    const char* choice;  // k_unconfined_env, or nullptr for unset
    const char* body;    // the stand-in bubblewrap
    bool probed;
  };
  // Only exactly "1" is the choice: "false" or "no" must never turn it off.
  for (const Row& row :
       {Row{"1", "exit 1", false}, Row{"0", "exit 1", true}, Row{"false", "exit 1", true},
        Row{"no", "exit 1", true}, Row{"", "exit 1", true}, Row{"1 ", "exit 1", true},
        Row{"01", "exit 1", true}, Row{"true", "exit 1", true}, Row{nullptr, "exit 1", true},
        Row{nullptr, "exit 0", true}}) {
    SCOPED_TRACE(std::string(row.choice ? row.choice : "unset") + " / " + row.body);
    const auto ran = dir_ / "ran";
    std::filesystem::remove(ran);
    const std::string bwrap = stub("touch " + ran.string() + "; " + row.body);
    ::unsetenv(k_webkit_unconfined_env);
    if (row.choice) {
      ::setenv(k_unconfined_env, row.choice, 1);
    } else {
      ::unsetenv(k_unconfined_env);
    }
    auto pending = gather_confinement_facts_early(bwrap);
    ::unsetenv(k_unconfined_env);  // read at the call, not when the answer is taken
    const ConfinementFacts early = pending.get();
    EXPECT_EQ(std::filesystem::exists(ran), row.probed);
    if (row.choice) ::setenv(k_unconfined_env, row.choice, 1);
    const ConfinementFacts in_place = gather_confinement_facts(bwrap);
    ::unsetenv(k_unconfined_env);
    EXPECT_EQ(early.unconfined_asked, in_place.unconfined_asked);
    EXPECT_EQ(early.webkit_unconfined, in_place.webkit_unconfined);
    EXPECT_EQ(early.sandbox_failure, in_place.sandbox_failure);
  }
}

// Only a socket of the user's own passes; a directory, a file, a link to
// the socket or a relative name does not.
TEST_F(ProbeSandbox, WaylandPathMustBeTheUsersOwnSocket) {
  const auto socket_path = dir_ / "wayland-9";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_directories(dir_ / "Documents");
  std::ofstream(dir_ / "file") << "x";
  std::filesystem::create_symlink(socket_path, dir_ / "link");
  EXPECT_TRUE(is_own_socket(socket_path.string()));
  EXPECT_FALSE(is_own_socket((dir_ / "Documents").string()));
  EXPECT_FALSE(is_own_socket((dir_ / "file").string()));
  EXPECT_FALSE(is_own_socket((dir_ / "link").string()));
  EXPECT_FALSE(is_own_socket((dir_ / "missing").string()));
  EXPECT_FALSE(is_own_socket("wayland-9"));
  EXPECT_FALSE(is_own_socket(""));
  if (::geteuid() == 0) {
    // Another user's socket, as root can make one.
    ASSERT_EQ(::chown(socket_path.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(is_own_socket(socket_path.string()));
  }
  ::close(fd);
}

struct CacheRow {
  const char* name;
  const char* xdg_cache_home;  // nullptr: unset
  std::string cache;           // the user's cache directory, under the test's folder
};

class UserCache : public ProbeSandbox, public testing::WithParamInterface<CacheRow> {};

// GLib in this process answers the program's own folder, so WebKit binds
// only that into the sandbox; the environment (children, a restart) keeps
// the user's value, and Mesa's cache goes in the same folder. GLib keeps its
// first answer for the life of a process, so each row runs in a child.
TEST_P(UserCache, OwnFolderForGLib) {
  const CacheRow& row = GetParam();
  const std::string home = (dir_ / "home").string();
  const std::string xdg = row.xdg_cache_home == nullptr || row.xdg_cache_home[0] != '/'
                              ? std::string(row.xdg_cache_home ? row.xdg_cache_home : "")
                              : (dir_ / std::string(row.xdg_cache_home).substr(1)).string();
  const std::string own = (dir_ / row.cache / "network.orvia.test").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("HOME", home.c_str(), 1);
    if (row.xdg_cache_home) {
      ::setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
    ::unsetenv("MESA_SHADER_CACHE_DIR");
    int failed = 0;
    if (!confine_user_cache("network.orvia.test")) failed |= 1;
    if (std::string(g_get_user_cache_dir()) != own) failed |= 2;
    const char* now = std::getenv("XDG_CACHE_HOME");
    if (row.xdg_cache_home ? (now == nullptr || xdg != now) : now != nullptr) failed |= 4;
    const char* mesa = std::getenv("MESA_SHADER_CACHE_DIR");
    if (mesa == nullptr || own != mesa) failed |= 8;
    if (!std::filesystem::is_directory(own)) failed |= 16;
    if (own_cache_directory("network.orvia.test") != own) failed |= 32;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

INSTANTIATE_TEST_SUITE_P(Rows, UserCache,
                         testing::Values(CacheRow{"XdgCacheHome", "/xdg-cache", "xdg-cache"},
                                         CacheRow{"Unset", nullptr, "home/.cache"},
                                         CacheRow{"RelativeIgnored", "rel", "home/.cache"}),
                         test::RowName{});

}  // namespace
}  // namespace orvia::shell
