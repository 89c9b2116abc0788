// orvia-release verify and download: the release pipeline's checks run the
// app's own verification code and key.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/shell_config.hpp"
#include "signing_helpers.hpp"
#include "test_servers.hpp"
#include "updater/base64.hpp"
#include "updater/minisign.hpp"

namespace orvia::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::fixture_base64;
using test::HttpServer;
using test::minisign_fixture;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string kTool = std::string(ORVIA_BINARY_DIR) + "/tools/orvia-release/orvia-release";
const std::string kPayload = read_file(minisign_fixture("release.bin"));

struct ToolRun {
  int status = -1;
  std::string out, err;
};

std::string quote(const std::string& arg) { return "'" + arg + "'"; }

ToolRun run_tool(const TempDir& dir, const std::vector<std::string>& args) {
  std::string command = quote(kTool);
  for (const auto& a : args) command += " " + quote(a);
  const auto out = dir.path() / "stdout", err = dir.path() / "stderr";
  const int raw = std::system((command + " >" + quote(out) + " 2>" + quote(err)).c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), read_file(err)};
}

std::string fixture(const char* name) { return minisign_fixture(name).string(); }

// ------------------------------------------------------------------ verify --

struct VerifyRow {
  const char* name;
  std::string file;
  std::string signature_file;
  std::optional<std::string> pubkey_file;
  int status;
  std::string out;  // checked when the run succeeds
};

class ReleaseVerify : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kTool)) << kTool; }
  std::string make(const char* name, const std::string& content) {
    write_file(dir_.path() / name, content);
    return (dir_.path() / name).string();
  }
  TempDir dir_;
};

TEST_F(ReleaseVerify, ChecksFilesWithTheGivenKey) {
  const std::string sig_b64 = make("release.bin.sig", fixture_base64("release.bin.minisig") + "\n");
  const std::string pub_b64 = make("key.b64", fixture_base64("test.pub"));
  std::string tampered = kPayload;
  tampered[0] = static_cast<char>(tampered[0] ^ 1);
  const std::string tampered_file = make("tampered.bin", tampered);
  const std::string broken_sig =
      make("broken.sig", std::string(fixture_base64("release.bin.minisig")).insert(30, "\n"));
  const std::string verified = "verified " + fixture("release.bin") + "\n";
  const VerifyRow rows[] = {
      {"minisign_files", fixture("release.bin"), fixture("release.bin.minisig"),
       fixture("test.pub"), 0, verified + "trusted comment: orvia test fixture\n"},
      {"legacy_signature", fixture("release.bin"), fixture("release.bin.legacy.minisig"),
       fixture("test.pub"), 0, verified + "trusted comment: orvia test fixture legacy\n"},
      {"base64_forms", fixture("release.bin"), sig_b64, pub_b64, 0,
       verified + "trusted comment: orvia test fixture\n"},
      {"another_key", fixture("release.bin"), fixture("release.bin.other.minisig"),
       fixture("test.pub"), 1, ""},
      {"tampered_file", tampered_file, fixture("release.bin.minisig"), fixture("test.pub"), 1, ""},
      {"line_break_in_signature", fixture("release.bin"), broken_sig, fixture("test.pub"), 1, ""},
      {"missing_file", (dir_.path() / "absent").string(), fixture("release.bin.minisig"),
       fixture("test.pub"), 1, ""},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args{"verify", row.file, row.signature_file};
    if (row.pubkey_file) {
      args.push_back("--pubkey");
      args.push_back(*row.pubkey_file);
    }
    const auto r = run_tool(dir_, args);
    EXPECT_EQ(r.status, row.status) << row.name << ": " << r.err;
    if (row.status == 0) {
      EXPECT_EQ(r.out, row.out) << row.name;
    } else {
      EXPECT_TRUE(r.out.empty()) << row.name;
      EXPECT_FALSE(r.err.empty()) << row.name;
    }
  }
}

TEST_F(ReleaseVerify, ReportsTheSameErrorAsTheApp) {
  const std::string broken_sig =
      make("broken.sig", std::string(fixture_base64("release.bin.minisig")).insert(30, "\n"));
  const auto data = test::to_bytes(kPayload);
  const auto expected = verify_signature(data, read_file(broken_sig), fixture_base64("test.pub"));
  ASSERT_FALSE(expected.has_value());
  EXPECT_EQ(expected.error().kind(), ErrorKind::Base64Decode);
  const auto r = run_tool(
      dir_, {"verify", fixture("release.bin"), broken_sig, "--pubkey", fixture("test.pub")});
  EXPECT_EQ(r.err, expected.error().to_string() + "\n");
}

TEST_F(ReleaseVerify, UsesTheEmbeddedKeyByDefault) {
  const auto shell_config = config::build_shell_config();
  ASSERT_TRUE(shell_config.has_value());
  const std::string embedded = shell_config->service_settings_for("updater").at("pubkey");
  const auto data = test::to_bytes(kPayload);
  // The test key is not the product's key: the tool must fail exactly as the
  // app's check with the embedded key does.
  const auto expected = verify_signature(data, fixture_base64("release.bin.minisig"), embedded);
  ASSERT_FALSE(expected.has_value());
  const auto r = run_tool(dir_, {"verify", fixture("release.bin"), fixture("release.bin.minisig")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expected.error().to_string() + "\n");
}

TEST_F(ReleaseVerify, RejectsABadCommandLine) {
  EXPECT_EQ(run_tool(dir_, {"verify"}).status, 2);
  EXPECT_EQ(run_tool(dir_, {"verify", fixture("release.bin")}).status, 2);
  EXPECT_EQ(run_tool(dir_, {"verify", "a", "b", "c"}).status, 2);
  EXPECT_EQ(run_tool(dir_, {"verify", "a", "b", "--key", "k"}).status, 2);
  EXPECT_EQ(run_tool(dir_, {"verify", "a", "b", "--pubkey"}).status, 2);
}

// ---------------------------------------------------------------- download --

class ReleaseDownload : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTool)) << kTool;
    server_.routes().Get("/release.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    server_.routes().Get("/gone.bin",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      res.set_content(manifest_, "application/json");
    });
    server_.start();
  }

  // A feed offering 1.4.0 at `path`, and settings that read it over plain
  // HTTP (allowed for this local test only).
  std::string settings(const std::string& path, const std::string& signature,
                       const std::string& userinfo = "") {
    std::string url = server_.url(path);
    if (!userinfo.empty()) url.insert(url.find("//") + 2, userinfo + "@");
    const json manifest = {
        {"version", "1.4.0"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    {
      std::lock_guard lock(mutex_);
      manifest_ = manifest.dump();
    }
    const json block = {{"endpoints", {server_.url("/latest.json")}},
                        {"pubkey", fixture_base64("test.pub")},
                        {"dangerousInsecureTransportProtocol", true}};
    write_file(dir_.path() / "settings.json", block.dump());
    return (dir_.path() / "settings.json").string();
  }

  ToolRun download(const std::string& settings_file, const std::string& current = "1.0.0") {
    return run_tool(dir_, {"download", "--settings", settings_file, "--current-version", current,
                           "--bundle-type", "unknown", "--output", output().string()});
  }
  fs::path output() const { return dir_.path() / "out" / "orvia.AppImage"; }

  std::mutex mutex_;
  std::string manifest_;
  HttpServer server_;
  TempDir dir_;
};

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    lines.push_back(json::parse(text.substr(start, nl - start)));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Writes the verified file and prints the events.
TEST_F(ReleaseDownload, WritesVerifiedFileAndPrintsEvents) {
  fs::create_directories(output().parent_path());
  const auto r = download(settings("/release.bin", fixture_base64("release.bin.minisig")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(output()), kPayload);
  const auto events = json_lines(r.out);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            json({{"event", "Started"}, {"data", {{"contentLength", kPayload.size()}}}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  std::size_t total = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].at("event"), "Progress");
    total += events[i].at("data").at("chunkLength").get<std::size_t>();
  }
  EXPECT_EQ(total, kPayload.size());
  // Only the verified file is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(output().parent_path()), fs::directory_iterator()),
            1);
}

// Never prints the password of the download URL.
TEST_F(ReleaseDownload, NeverPrintsTheUrlPassword) {
  fs::create_directories(output().parent_path());
  const auto r =
      download(settings("/release.bin", fixture_base64("release.bin.minisig"), "user:s3cret"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("from http://user:***@127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.out << r.err;
}

TEST_F(ReleaseDownload, WritesNothingWhenTheDownloadFails) {
  fs::create_directories(output().parent_path());
  struct Row {
    const char* name;
    std::string path;
    std::string signature;
    std::string current;
    std::string err;  // empty: any text
    bool finished;
  };
  const Row rows[] = {
      {"another_key", "/release.bin", fixture_base64("release.bin.other.minisig"), "1.0.0", "",
       true},
      {"not_found", "/gone.bin", fixture_base64("release.bin.minisig"), "1.0.0",
       "`Download request failed with status: 404 Not Found`\n", false},
      {"nothing_newer", "/release.bin", fixture_base64("release.bin.minisig"), "1.4.0",
       "no update offered: the feed has nothing newer than 1.4.0\n", false},
  };
  for (const auto& row : rows) {
    const auto r = download(settings(row.path, row.signature), row.current);
    EXPECT_EQ(r.status, 1) << row.name;
    if (!row.err.empty()) {
      EXPECT_EQ(r.err, row.err) << row.name;
    }
    EXPECT_EQ(r.out.find("\"Finished\"") != std::string::npos, row.finished) << row.name;
    EXPECT_FALSE(fs::exists(output())) << row.name;
    EXPECT_TRUE(fs::is_empty(output().parent_path())) << row.name;
  }
}

TEST_F(ReleaseDownload, RejectsABadCommandLine) {
  EXPECT_EQ(run_tool(dir_, {"download"}).status, 2);
  EXPECT_EQ(run_tool(dir_, {"download", "--output"}).status, 2);
  EXPECT_EQ(run_tool(dir_, {"download", "--output", "x", "--timeout", "5s"}).status, 2);
  EXPECT_EQ(run_tool(dir_, {"download", "--output", "x", "extra"}).status, 2);
}

}  // namespace
}  // namespace orvia::updater
