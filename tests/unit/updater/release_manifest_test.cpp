// orvia-release manifest: the feed file it writes is read by the app's own
// check and download (a round trip through a local HTTPS feed), and it
// refuses, writing nothing, whenever the app would reject the result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check_support.hpp"
#include "signing_helpers.hpp"
#include "tool_run.hpp"
#include "unit/support/row_name.hpp"
#include "unit/updater/install_support.hpp"
#include "updater/base64.hpp"

namespace orvia::updater {
namespace {

using namespace check_support;
using namespace tool_run;
using nlohmann::json;
namespace fs = std::filesystem;
using test::minisign_fixture;
using test::read_file;
using test::RowName;
using test::write_file;

const std::string kDeb = "orvia-desktop_0.2.0_amd64.deb";
const std::string kRpm = "orvia-desktop-0.2.0.x86_64.rpm";
const std::string kAppImage = "Orvia_0.2.0_amd64.AppImage.tar.gz";

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Signs a file with a committed test key into FILE.minisig, its trusted
// comment stating the release version as AppImage releases must.
void sign(const fs::path& file, const std::string& key = "test.key",
          const std::string& comment = "version:0.2.0") {
  run_or_throw("minisign -S -s " + quoted(minisign_fixture(key)) + " -t '" + comment + "' -m " +
               quoted(file) + " </dev/null");
}

class Manifest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kReleaseTool)) << kReleaseTool;
    ASSERT_FALSE(dir_.path().empty());
    for (const auto& name : {kDeb, kRpm, kAppImage}) add(name, "the bytes of " + name);
  }

  fs::path add(const std::string& name, const std::string& bytes,
               const std::string& key = "test.key", const std::string& comment = "version:0.2.0") {
    const fs::path path = dir_.path() / name;
    write_file(path, bytes);
    sign(path, key, comment);
    return path;
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }
  fs::path output() const { return dir_.path() / "latest.json"; }

  // manifest with the test key and the given arguments and artifacts.
  ToolRun manifest(const std::string& arguments, const std::vector<std::string>& artifacts) {
    std::string command = kReleaseTool + " manifest --pubkey " +
                          quoted(minisign_fixture("test.pub")) + " --output " + quoted(output()) +
                          " " + arguments;
    for (const auto& a : artifacts) command += " " + quoted(dir_.path() / a);
    return run(command);
  }

  test::TempDir dir_;
};

TEST_F(Manifest, WritesEveryArtifactWithItsSignatureAndUrl) {
  ToolRun r = manifest(
      "--version 0.2.0 --base-url https://dl.example/r/0.2.0/ --notes 'Faster start' "
      "--pub-date 2026-12-01T10:00:00Z",
      {kDeb, kRpm, kAppImage});
  ASSERT_EQ(r.status, 0) << r.err;
  const json written = json::parse(read_file(output()));
  const auto entry = [&](const std::string& name) {
    return json{{"url", "https://dl.example/r/0.2.0/" + name},
                {"signature", encode_base64(read_file(path(name + ".minisig")))}};
  };
  EXPECT_EQ(written, (json{{"version", "0.2.0"},
                           {"notes", "Faster start"},
                           {"pub_date", "2026-12-01T10:00:00Z"},
                           {"platforms",
                            {{"linux-x86_64-deb", entry(kDeb)},
                             {"linux-x86_64-rpm", entry(kRpm)},
                             {"linux-x86_64-appimage", entry(kAppImage)}}}}));
}

// File names to target keys and URLs.
struct NameRow {
  const char* name;
  std::string artifact;  // FILE or KEY=FILE (FILE relative to the scratch directory)
  std::string key;
  std::string url_tail;
};

void PrintTo(const NameRow& row, std::ostream* os) { *os << row.name; }

class ManifestNames : public Manifest, public testing::WithParamInterface<NameRow> {};

// The key and the URL come from the file name.
TEST_P(ManifestNames, FromFileName) {
  const NameRow& row = GetParam();
  const std::string file = row.artifact.substr(row.artifact.find('=') + 1);
  add(file, "payload");
  const std::string argument = row.artifact.find('=') == std::string::npos
                                   ? quoted(path(file))
                                   : row.key + "=" + quoted(path(file));
  ToolRun r = run(kReleaseTool + " manifest --partial --pubkey " +
                  quoted(minisign_fixture("test.pub")) + " --output " + quoted(output()) +
                  " --version 0.2.0 --base-url https://dl.example/x " + argument);
  ASSERT_EQ(r.status, 0) << r.err;
  const json platforms = json::parse(read_file(output()))["platforms"];
  ASSERT_EQ(platforms.size(), 1u) << platforms.dump();
  ASSERT_TRUE(platforms.contains(row.key)) << platforms.dump();
  EXPECT_EQ(platforms[row.key]["url"], "https://dl.example/x/" + row.url_tail);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestNames,
    testing::Values(NameRow{"Deb", "orvia-desktop_1.0.0_amd64.deb", "linux-x86_64-deb",
                            "orvia-desktop_1.0.0_amd64.deb"},
                    NameRow{"Rpm", "orvia-desktop-1.0.0.x86_64.rpm", "linux-x86_64-rpm",
                            "orvia-desktop-1.0.0.x86_64.rpm"},
                    NameRow{"AppImage", "Orvia-x86_64.AppImage", "linux-x86_64-appimage",
                            "Orvia-x86_64.AppImage"},
                    NameRow{"ArmDeb", "orvia-desktop_1.0.0_arm64.deb", "linux-aarch64-deb",
                            "orvia-desktop_1.0.0_arm64.deb"},
                    NameRow{"PreReleaseKeepsTilde", "orvia-desktop_1.0.0~rc.1_amd64.deb",
                            "linux-x86_64-deb", "orvia-desktop_1.0.0~rc.1_amd64.deb"},
                    NameRow{"PlusAndSpaceEncoded", "orvia desktop_1.0.0+7_amd64.deb",
                            "linux-x86_64-deb", "orvia%20desktop_1.0.0%2B7_amd64.deb"},
                    NameRow{"ExplicitKey", "linux-x86_64=orvia.bin", "linux-x86_64", "orvia.bin"}),
    RowName{});

// Each refusal names its cause, exits 1 and leaves no manifest behind.
struct RefusalRow {
  const char* name;
  std::string arguments;
  std::vector<std::string> artifacts;
  std::string says;
  int status = 1;
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class ManifestRefuses : public Manifest, public testing::WithParamInterface<RefusalRow> {
 protected:
  void SetUp() override {
    Manifest::SetUp();
    add("by-other_0.2.0_amd64.deb", "signed by someone else", "other.key");
    add("tampered_0.2.0_amd64.deb", "as signed");
    write_file(path("tampered_0.2.0_amd64.deb"), "changed after signing");
    write_file(path("unsigned_0.2.0_amd64.deb"), "no signature");
    add("payload.bin", "a name that says nothing");
    add("old_0.1.0_amd64.deb", test::deb_package("0.1.0"));
    add("old-0.1.0.x86_64.rpm", test::rpm_package("0.1.0"));
    add("unstated_0.2.0_amd64.AppImage", "no version stated", "test.key", "timestamp:1\tfile:x");
    add("old_0.1.0_amd64.AppImage", "states an old version", "test.key", "version:0.1.0");
  }
};

TEST_P(ManifestRefuses, WritesNothing) {
  const RefusalRow& row = GetParam();
  ToolRun r = manifest(row.arguments, row.artifacts);
  EXPECT_EQ(r.status, row.status) << r.err;
  EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(output()));
}

const std::string kOk = "--version 0.2.0 --base-url https://dl.example/r ";

INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestRefuses,
    testing::Values(
        RefusalRow{"OtherSigningKey",
                   kOk,
                   {"by-other_0.2.0_amd64.deb", kRpm, kAppImage},
                   "by-other_0.2.0_amd64.deb: the signature does not verify"},
        RefusalRow{"ChangedOnceSigned",
                   kOk,
                   {"tampered_0.2.0_amd64.deb", kRpm, kAppImage},
                   "tampered_0.2.0_amd64.deb: the signature does not verify"},
        RefusalRow{"NoSignatureFile",
                   kOk,
                   {"unsigned_0.2.0_amd64.deb", kRpm, kAppImage},
                   "unsigned_0.2.0_amd64.deb.minisig"},
        RefusalRow{"UnreadableVersion",
                   "--version 1.4 --base-url https://dl.example/r",
                   {kDeb, kRpm, kAppImage},
                   "the app would not read this manifest"},
        RefusalRow{"DateWithoutTime",
                   kOk + "--pub-date 2024-05-01",
                   {kDeb, kRpm, kAppImage},
                   "--pub-date 2024-05-01 is not an RFC 3339 date-time"},
        RefusalRow{"BaseThatIsNoUrl",
                   "--version 0.2.0 --base-url not-a-url",
                   {kDeb, kRpm, kAppImage},
                   "--base-url not-a-url does not make a URL"},
        RefusalRow{"NameWithoutTarget", kOk, {"payload.bin"}, "cannot tell the target of"},
        RefusalRow{"TwoForOneKey",
                   kOk,
                   {kDeb, "tampered_0.2.0_amd64.deb"},
                   "two artifacts for linux-x86_64-deb"},
        RefusalRow{"KindsWithoutEntry",
                   kOk,
                   {kDeb},
                   "copies installed as rpm, appimage would find no entry"},
        RefusalRow{
            "NoVersion", "--base-url https://dl.example/r", {kDeb}, "--version V is required", 2},
        // An older package offered under a newer number: a rollback in disguise.
        RefusalRow{"DebOfOtherVersion",
                   "--partial --version 9.9.9 --base-url https://dl.example/r",
                   {"old_0.1.0_amd64.deb"},
                   "old_0.1.0_amd64.deb: the package's own version is 0.1.0, but --version 9.9.9 "
                   "asks for 9.9.9"},
        RefusalRow{"RpmOfOtherVersion",
                   "--partial --version 0.2.0 --base-url https://dl.example/r",
                   {"old-0.1.0.x86_64.rpm"},
                   "old-0.1.0.x86_64.rpm: the package's own version is 0.1.0-1, but --version "
                   "0.2.0 asks for 0.2.0"},
        // An AppImage's version is what its signature states.
        RefusalRow{"AppImageUnstated",
                   "--partial " + kOk,
                   {"unstated_0.2.0_amd64.AppImage"},
                   "unstated_0.2.0_amd64.AppImage: its signature must state the release version "
                   "as \"version:0.2.0\" in its trusted comment; sign it with minisign -S -t "
                   "\"version:0.2.0\""},
        RefusalRow{"AppImageOtherVer",
                   "--partial " + kOk,
                   {"old_0.1.0_amd64.AppImage"},
                   "old_0.1.0_amd64.AppImage: its signature must state the release version as "
                   "\"version:0.2.0\" in its trusted comment (it states 0.1.0)"},
        RefusalRow{"NotesTwice", kOk + "--notes a --notes-file b", {kDeb}, "not both", 2},
        RefusalRow{"NoArtifact", kOk, {}, "name at least one artifact", 2}),
    RowName{});

// Our packages write a pre-release with "~": that is the same version.
TEST_F(Manifest, APackageOfTheGivenVersionIsTaken) {
  add("orvia-desktop_0.2.0~rc.1_amd64.deb", test::deb_package("0.2.0~rc.1"));
  add("orvia-desktop-0.2.0~rc.1.x86_64.rpm", test::rpm_package("0.2.0~rc.1"));
  ToolRun r =
      manifest("--partial --version v0.2.0-rc.1 --base-url https://dl.example/r",
               {"orvia-desktop_0.2.0~rc.1_amd64.deb", "orvia-desktop-0.2.0~rc.1.x86_64.rpm"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(read_file(output()))["platforms"].size(), 2u);
}

TEST_F(Manifest, PartialAllowsKindsWithoutEntry) {
  ToolRun r = manifest("--partial " + kOk, {kDeb});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("note: copies installed as rpm, appimage find no entry"), std::string::npos)
      << r.err;
  EXPECT_EQ(json::parse(read_file(output()))["platforms"].size(), 1u);
}

TEST_F(Manifest, ChecksWithTheEmbeddedKeyByDefault) {
  // The artifacts carry test-key signatures, which the product's key refuses.
  ToolRun r = run(kReleaseTool + " manifest --output " + quoted(output()) + " " + kOk +
                  quoted(path(kDeb)) + " " + quoted(path(kRpm)) + " " + quoted(path(kAppImage)));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the signature does not verify"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(output()));
}

// Round trip: manifest -> check -> download, for each kind of installed copy.
struct KindRow {
  const char* name;
  const char* kind;
  std::string artifact;
};

void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }

class ManifestRoundTrip : public Manifest, public testing::WithParamInterface<KindRow> {};

// The check offers the release and the download verifies the artifact.
TEST_P(ManifestRoundTrip, OfferAndVerify) {
  const KindRow& row = GetParam();
  TrustTestCa trust;
  TlsServer feed(pki().server_cert, pki().server_key);
  std::map<std::string, std::string> files;
  feed.routes().Get(R"(/feed/(.+))", [&files](const httplib::Request& req, httplib::Response& res) {
    const auto it = files.find(req.matches[1].str());
    if (it == files.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "application/octet-stream");
  });
  feed.start();

  ToolRun made = manifest("--version 0.2.0 --notes 'Faster start' --base-url " + feed.url("/feed"),
                          {kDeb, kRpm, kAppImage});
  ASSERT_EQ(made.status, 0) << made.err;
  files["latest.json"] = read_file(output());
  for (const auto& name : {kDeb, kRpm, kAppImage}) files[name] = read_file(path(name));

  const json settings = {{"pubkey", test::fixture_base64("test.pub")},
                         {"endpoints", {feed.url("/feed/latest.json")}}};
  write_file(path("settings.json"), settings.dump());
  const std::string as_copy = " --settings " + quoted(path("settings.json")) +
                              " --current-version 0.1.1 --bundle-type " + row.kind;

  ToolRun checked = run(kReleaseTool + " check" + as_copy);
  ASSERT_EQ(checked.status, 0) << checked.err;
  const json offer = json::parse(checked.out);
  EXPECT_EQ(offer["version"], "0.2.0");
  EXPECT_EQ(offer["body"], "Faster start");
  EXPECT_EQ(offer["download_url"], feed.url("/feed/" + row.artifact));

  const fs::path downloaded = path("downloaded");
  ToolRun fetched = run(kReleaseTool + " download --output " + quoted(downloaded) + as_copy);
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(read_file(downloaded), files[row.artifact]);
}

INSTANTIATE_TEST_SUITE_P(Rows, ManifestRoundTrip,
                         testing::Values(KindRow{"Deb", "deb", kDeb}, KindRow{"Rpm", "rpm", kRpm},
                                         KindRow{"AppImage", "appimage", kAppImage}),
                         RowName{});

}  // namespace
}  // namespace orvia::updater
