// The packaging and release tools: bundle-marker rewrites the marker of a
// built executable (and the rewritten copy reads it at run time), and
// orvia-release check reads a feed the way the installed app does.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>

#include "check_support.hpp"
#include "tool_run.hpp"
#include "unit/support/row_name.hpp"
#include "updater/bundle_type.hpp"

namespace orvia::updater {
namespace {

using namespace check_support;
using namespace tool_run;
using nlohmann::json;
namespace fs = std::filesystem;

using test::RowName;

std::string write_settings(const std::string& name, const json& block) {
  const fs::path path = pki().dir / name;
  std::ofstream(path) << block.dump();
  return path.string();
}

// ------------------------------------------------------ marker rewriting --

struct RewriteRow {
  const char* name;
  std::string image;
  BundleType type;
  std::string expected;  // image after rewriting, or
  std::string error;     // the failure
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const RewriteRow& row, std::ostream* os) { *os << row.name; }

class RewriteMarker : public testing::TestWithParam<RewriteRow> {};

// Rewrites exactly one marker.
TEST_P(RewriteMarker, RewritesOne) {
  const RewriteRow& row = GetParam();
  std::string image = row.image;
  auto result = rewrite_bundle_marker(image, row.type);
  if (row.error.empty()) {
    ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error();
    EXPECT_EQ(image, row.expected) << row.name;
  } else {
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), row.error) << row.name;
    EXPECT_EQ(image, row.image) << row.name;
  }
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Rows, RewriteMarker,
    testing::Values(
        RewriteRow{"DebToRpm", "ELF..__DRUVO_BUNDLE_TYPE_VAR_DEB\0.."s, BundleType::Rpm,
                   "ELF..__DRUVO_BUNDLE_TYPE_VAR_RPM\0.."s, ""},
        RewriteRow{"ToAppImage", "__DRUVO_BUNDLE_TYPE_VAR_DEB\0"s, BundleType::AppImage,
                   "__DRUVO_BUNDLE_TYPE_VAR_APP\0"s, ""},
        RewriteRow{"PrefixAloneIsNoMarker",
                   "x__DRUVO_BUNDLE_TYPE_VAR_\0y__DRUVO_BUNDLE_TYPE_VAR_MSI\0"s, BundleType::Nsis,
                   "x__DRUVO_BUNDLE_TYPE_VAR_\0y__DRUVO_BUNDLE_TYPE_VAR_NSS\0"s, ""},
        RewriteRow{"LongerTextIsNoMarker", "__DRUVO_BUNDLE_TYPE_VAR_DEBX\0"s, BundleType::Rpm, "",
                   "no bundle type marker found"},
        RewriteRow{"NoMarker", "plain bytes"s, BundleType::Deb, "", "no bundle type marker found"},
        RewriteRow{"TwoMarkers", "__DRUVO_BUNDLE_TYPE_VAR_DEB\0__DRUVO_BUNDLE_TYPE_VAR_RPM\0"s,
                   BundleType::Deb, "", "found 2 bundle type markers, expected one"}),
    RowName{});

// A copy of a built tool, rewritten to each kind, reads the new kind at run
// time: the marker is not folded into the code.
struct KindRow {
  const char* name;
  const char* kind;
  std::string bundle_text;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }

class MarkerInBinary : public testing::TestWithParam<KindRow> {};

// The rewritten copy reports the new kind.
TEST_P(MarkerInBinary, CopyReportsNewKind) {
  const KindRow& row = GetParam();
  ASSERT_TRUE(fs::exists(kReleaseTool)) << kReleaseTool;
  TrustTestCa trust;
  TlsServer feed(pki().server_cert, pki().server_key);
  feed.routes().Get(R"(/k/.*)",
                    [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  feed.start();

  const fs::path copy = pki().dir / (std::string("orvia-release-") + row.name);
  fs::copy_file(kReleaseTool, copy, fs::copy_options::overwrite_existing);
  const auto perms_before = fs::status(copy).permissions();
  ToolRun rewrite = run(kMarkerTool + " " + copy.string() + " " + row.kind);
  ASSERT_EQ(rewrite.status, 0) << rewrite.err;
  EXPECT_EQ(fs::status(copy).permissions(), perms_before);
  EXPECT_EQ(fs::file_size(copy), fs::file_size(kReleaseTool));

  ToolRun shown = run(kMarkerTool + " " + copy.string());
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, row.bundle_text + "\n");

  const auto settings = write_settings(
      "kind.json", {{"pubkey", "K"}, {"endpoints", {feed.url("/k/{{bundle_type}}")}}});
  ToolRun checked = run(copy.string() + " check --settings " + settings);
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(feed.targets(), std::vector<std::string>{"/k/" + row.bundle_text});
}

INSTANTIATE_TEST_SUITE_P(Rows, MarkerInBinary,
                         testing::Values(KindRow{"Deb", "deb", "deb"}, KindRow{"Rpm", "rpm", "rpm"},
                                         KindRow{"AppImage", "appimage", "appimage"},
                                         KindRow{"Msi", "msi", "msi"},
                                         KindRow{"Nsis", "nsis", "nsis"}),
                         RowName{});

TEST(MarkerTool, RefusesAnUnknownKindAndAFileWithoutMarker) {
  const fs::path plain = pki().dir / "plain.bin";
  std::ofstream(plain) << "no marker here";
  EXPECT_EQ(run(kMarkerTool + " " + plain.string() + " deb").status, 1);
  EXPECT_EQ(slurp(plain), "no marker here");
  EXPECT_EQ(run(kMarkerTool + " " + plain.string() + " zip").status, 2);
}

// ---------------------------------------------------------- orvia-release --

class ReleaseCheck : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kReleaseTool)) << kReleaseTool;
    feed_.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"v1.4.0","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z",
        "platforms":{"linux-x86_64-deb":{"url":"https://dl.example/o.deb","signature":"REVC"},
                     "linux-x86_64-rpm":{"url":"https://dl.example/o.rpm","signature":"UlBN"},
                     "linux-x86_64":{"url":"https://dl.example/o.AppImage","signature":"QVBQ"}}})",
                      "application/json");
    });
    feed_.routes().Get("/404",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    feed_.start();
  }
  std::string settings(const std::vector<std::string>& paths, json extra = json::object()) {
    std::vector<std::string> urls;
    for (const auto& p : paths) urls.push_back(feed_.url(p));
    json block = {{"pubkey", "K"}, {"endpoints", urls}};
    block.update(extra);
    return write_settings("settings.json", block);
  }

  TrustTestCa trust_;
  TlsServer feed_{pki().server_cert, pki().server_key};
};

TEST_F(ReleaseCheck, PrintsTheOfferedUpdate) {
  ToolRun r = run(kReleaseTool + " check --settings " + settings({"/latest.json"}) +
                  " --current-version 1.0.0");
  ASSERT_EQ(r.status, 0) << r.err;
  const json out = json::parse(r.out);
  EXPECT_EQ(out, (json{{"version", "1.4.0"},
                       {"current_version", "1.0.0"},
                       {"date", "2024-05-01T12:00:00Z"},
                       {"body", "Fixes"},
                       {"download_url", "https://dl.example/o.deb"},
                       {"signature", "REVC"},
                       {"target", "linux"}}));
}

TEST_F(ReleaseCheck, MasksThePasswordOfTheDownloadUrl) {
  TlsServer feed(pki().server_cert, pki().server_key);
  feed.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"version":"1.4.0","url":"https://user:s3cret@dl.example/o.deb","signature":"REVC"})",
        "application/json");
  });
  feed.start();
  ToolRun r = run(
      kReleaseTool + " check --current-version 1.0.0 --settings " +
      write_settings("secret.json", {{"pubkey", "K"}, {"endpoints", {feed.url("/latest.json")}}}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["download_url"], "https://user:***@dl.example/o.deb");
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.out;
}

TEST_F(ReleaseCheck, BundleTypeChoosesTheEntry) {
  struct Row {
    const char* kind;
    const char* url;
  };
  for (const Row& row :
       {Row{"rpm", "https://dl.example/o.rpm"}, Row{"appimage", "https://dl.example/o.AppImage"},
        Row{"unknown", "https://dl.example/o.AppImage"}, Row{"deb", "https://dl.example/o.deb"}}) {
    ToolRun r = run(kReleaseTool + " check --settings " + settings({"/latest.json"}) +
                    " --current-version 1.0.0 --bundle-type " + row.kind);
    ASSERT_EQ(r.status, 0) << row.kind << ": " << r.err;
    EXPECT_EQ(json::parse(r.out)["download_url"], row.url) << row.kind;
  }
}

TEST_F(ReleaseCheck, SaysWhenNothingIsOffered) {
  ToolRun r = run(kReleaseTool + " check --settings " + settings({"/latest.json"}) +
                  " --current-version=1.4.0");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no update offered: the feed has nothing newer than 1.4.0\n");
}

TEST_F(ReleaseCheck, FailsWithTheUpdaterErrorText) {
  ToolRun r = run(kReleaseTool + " check --settings " + settings({"/404", "/404"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not fetch a valid release JSON from the remote\n");
  EXPECT_TRUE(r.out.empty());

  ToolRun insecure = run(
      kReleaseTool + " check --settings " +
      write_settings("insecure.json", {{"pubkey", "K"}, {"endpoints", {"http://127.0.0.1:9/x"}}}));
  EXPECT_EQ(insecure.status, 1);
  EXPECT_EQ(insecure.err,
            "The configured updater endpoint must use a secure protocol like `https`.\n");

  ToolRun none =
      run(kReleaseTool + " check --settings " + write_settings("none.json", {{"pubkey", "K"}}));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Updater does not have any endpoints set.\n");
}

TEST_F(ReleaseCheck, RejectsABadCommandLine) {
  EXPECT_EQ(run(kReleaseTool).status, 2);
  EXPECT_EQ(run(kReleaseTool + " frobnicate").status, 2);
  EXPECT_EQ(run(kReleaseTool + " check --nope 1").status, 2);
  EXPECT_EQ(run(kReleaseTool + " check --settings").status, 2);
  EXPECT_EQ(run(kReleaseTool + " check --bundle-type zip --settings " + settings({"/latest.json"}))
                .status,
            1);
  EXPECT_EQ(run(kReleaseTool + " --help").status, 0);
}

// Uses the embedded settings by default.
TEST(ReleaseCheckEmbedded, UsesEmbeddedSettingsByDefault) {
  // The shipped feed is not reachable from here: with a proxy that refuses
  // every connection the check must fail on the network, which shows the
  // embedded endpoint was read and tried.
  ASSERT_TRUE(fs::exists(kReleaseTool)) << kReleaseTool;
  const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
  ScopedEnv proxy("https_proxy", dead.c_str());
  ScopedEnv upper("HTTPS_PROXY", dead.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  ToolRun r = run(kReleaseTool + " check");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("error sending request for url (https://"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvia::updater
