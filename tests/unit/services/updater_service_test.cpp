// The updater service: settings at start-up, the state it keeps, the
// builder it hands out and the page command `check` against a local HTTPS feed.
#include "services/updater/updater_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "unit/support/row_name.hpp"
#include "unit/updater/check_support.hpp"

namespace orvia::services {
namespace {

using nlohmann::json;
using updater::check_support::pki;
using updater::check_support::TlsServer;
using updater::check_support::TrustTestCa;

using test::RowName;

base::SemVer version(const char* text) { return *base::SemVer::parse(text); }

// ------------------------------------------------------------- settings --

struct SettingsRow {
  const char* name;
  const char* block;
  std::string error;  // empty: accepted
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const SettingsRow& row, std::ostream* os) { *os << row.name; }

class ServiceSettings : public testing::TestWithParam<SettingsRow> {};

// Accepts or rejects the updater settings block.
TEST_P(ServiceSettings, Validates) {
  const SettingsRow& row = GetParam();
  UpdaterService service;
  auto result =
      service.configure(json::parse(row.block), "Orvia Business Workspace", version("0.1.1"), {});
  if (row.error.empty()) {
    ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error();
    ASSERT_NE(service.state(), nullptr);
  } else {
    ASSERT_FALSE(result.has_value()) << row.name;
    EXPECT_EQ(result.error(), row.error) << row.name;
    EXPECT_EQ(service.state(), nullptr) << row.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceSettings,
    testing::Values(
        SettingsRow{"HttpsEndpoint",
                    R"({"pubkey":"K","endpoints":["https://feed.example/latest.json"]})", ""},
        SettingsRow{"NoEndpoints", R"({"pubkey":"K"})", ""},
        SettingsRow{"HttpEndpoint",
                    R"({"pubkey":"K","endpoints":["http://feed.example/latest.json"]})",
                    "The configured updater endpoint must use a secure protocol like `https`."},
        SettingsRow{
            "HttpEndpointAllowed",
            R"({"pubkey":"K","endpoints":["http://feed.example/"],"dangerousInsecureTransportProtocol":true})",
            ""},
        SettingsRow{"MissingPubkey", R"({"endpoints":[]})", "missing field `pubkey`"},
        SettingsRow{"EmptyBlock", R"({})", "missing field `pubkey`"}),
    RowName{});

// The service is named updater and handles its commands.
TEST(UpdaterServiceIdentity, NamedUpdaterWithItsCommands) {
  auto service = make_updater_service();
  EXPECT_EQ(service->name(), "updater");
  EXPECT_TRUE(service->handles("check"));
  EXPECT_TRUE(service->handles("download"));
  EXPECT_FALSE(service->handles("notify"));
  EXPECT_FALSE(service->handles("Check"));
}

// -------------------------------------------------------------- builder --

TEST(UpdaterServiceBuilder, FillsTheBuilderFromTheState) {
  UpdaterService service;
  ProcessFacts facts;
  facts.args = {"/usr/bin/orvia-desktop", "--flag"};
  ASSERT_TRUE(service
                  .configure(json::parse(R"({"pubkey":"K","endpoints":["https://feed.example/"],
                                             "windows":{"installerArgs":["/S"]}})"),
                             "Orvia Business Workspace", version("0.1.1"), facts)
                  .has_value());
  auto b = service.builder(std::nullopt);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->current_exe_args(), facts.args);
  EXPECT_EQ(b->installer_args(), std::vector<std::string>{"/S"});
  EXPECT_FALSE(b->executable_path().has_value());
  auto built = std::move(*b).build();
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_EQ(built->context.app_name, "Orvia Business Workspace");
  EXPECT_EQ(built->current_version.to_string(), "0.1.1");
  EXPECT_EQ(built->context.executable_path, std::filesystem::read_symlink("/proc/self/exe"));
}

// The AppImage path becomes the executable path.
TEST(UpdaterServiceBuilder, AppImageIsTheExecutablePath) {
  UpdaterService service;
  ProcessFacts facts;
  facts.appimage = "/home/user/Apps/Orvia.AppImage";
  ASSERT_TRUE(service
                  .configure(json::parse(R"({"pubkey":"K","endpoints":["https://feed.example/"]})"),
                             "Orvia", version("0.1.1"), facts)
                  .has_value());
  auto built = std::move(*service.builder(std::nullopt)).build();
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->context.executable_path, "/home/user/Apps/Orvia.AppImage");
  EXPECT_TRUE(built->context.current_exe_args.empty());
}

TEST(UpdaterServiceBuilder, NoEndpointsFailsAtBuild) {
  UpdaterService service;
  ASSERT_TRUE(service.configure(json::parse(R"({"pubkey":"K"})"), "Orvia", version("0.1.1"), {})
                  .has_value());
  auto built = std::move(*service.builder(std::nullopt)).build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().to_string(), "Updater does not have any endpoints set.");
}

// An unconfigured service has no builder.
TEST(UpdaterServiceBuilder, UnconfiguredHasNoBuilder) {
  UpdaterService service;
  auto b = service.builder(std::nullopt);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), updater::ErrorKind::ShellError);
}

TEST(ProcessFactsCapture, RecordsThisProcesssCommandLine) {
  auto facts = ProcessFacts::capture();
  ASSERT_FALSE(facts.args.empty());
  EXPECT_EQ(std::filesystem::path(facts.args[0]).filename(),
            std::filesystem::read_symlink("/proc/self/exe").filename());
}

// This test binary runs from no AppImage mount: an inherited APPIMAGE names
// another program, so an update replaces the running executable instead.
TEST(ProcessFactsCapture, InheritedAppImageIsNotUpdated) {
  updater::check_support::ScopedEnv appimage("APPIMAGE", "/home/user/Apps/Other.AppImage");
  EXPECT_EQ(ProcessFacts::capture().appimage, std::nullopt);
}

struct MismatchRow {
  const char* name;
  bool appimage, appdir;
  const char* exe;
  bool warned;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const MismatchRow& row, std::ostream* os) { *os << row.name; }

class AppImageMismatch : public testing::TestWithParam<MismatchRow> {};

// Warns only outside the mount.
TEST_P(AppImageMismatch, Warns) {
  const MismatchRow& row = GetParam();
  EXPECT_EQ(appimage_mismatch(row.appimage, row.appdir, row.exe, "/tmp"), row.warned) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AppImageMismatch,
    testing::Values(MismatchRow{"NeitherSet", false, false, "/usr/bin/orvia", false},
                    MismatchRow{"AppImageOutside", true, false, "/usr/bin/orvia", true},
                    MismatchRow{"AppDirOutside", false, true, "/usr/bin/orvia", true},
                    MismatchRow{"InsideMount", true, true, "/tmp/.mount_OrviaX1/usr/bin/orvia",
                                false},
                    MismatchRow{"SimilarPrefix", true, false, "/tmpx/.mount_a/orvia", true}),
    RowName{});

// ------------------------------------------------------- check command --

constexpr const char* kManifest =
    R"({"version":"0.2.0","notes":"New","pub_date":"2024-05-01T12:00:00Z",
  "platforms":{"linux-x86_64-deb":{"url":"https://dl.example/orvia_0.2.0_amd64.deb","signature":"U0lH"},
               "custom-target":{"url":"https://dl.example/custom","signature":"Q1VT"}}})";
constexpr const char* kOlder =
    R"({"version":"0.1.0","url":"https://dl.example/old.deb","signature":"T0xE"})";

class CheckCommand : public testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kManifest, "application/json");
    });
    server_.routes().Get("/older.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kOlder, "application/json");
    });
    server_.start();
  }

  UpdaterService configured(const std::string& path = "/latest.json") {
    UpdaterService service;
    const json block = {{"pubkey", "K"}, {"endpoints", {server_.url(path)}}};
    EXPECT_TRUE(
        service.configure(block, "Orvia Business Workspace", version("0.1.1"), {}).has_value());
    return service;
  }

  TrustTestCa trust_;
  TlsServer server_{pki().server_cert, pki().server_key};
  shell::ResourceTable resources_;
};

TEST_F(CheckCommand, StoresOfferAnswersHandleAndMetadata) {
  auto service = configured();
  auto reply = service.run_check(json::object(), resources_, std::nullopt);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const json& v = reply.value;
  EXPECT_EQ(v["version"], "0.2.0");
  EXPECT_EQ(v["currentVersion"], "0.1.1");
  EXPECT_EQ(v["date"], "2024-05-01T12:00:00Z");
  EXPECT_EQ(v["body"], "New");
  EXPECT_EQ(v["rawJson"], json::parse(kManifest));
  ASSERT_TRUE(v["rid"].is_number_unsigned());
  auto stored = resources_.get<updater::Update>(v["rid"].get<shell::ResourceId>());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->download_url.str(), "https://dl.example/orvia_0.2.0_amd64.deb");
  EXPECT_EQ(stored->signature, "U0lH");
  EXPECT_EQ(stored->context.config.pubkey, "K");
}

TEST_F(CheckCommand, NoOfferAnswersNullStoresNothing) {
  auto service = configured("/older.json");
  auto reply = service.run_check(json::object(), resources_, std::nullopt);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_TRUE(reply.value.is_null());
  EXPECT_EQ(resources_.size(), 0u);
}

TEST_F(CheckCommand, AllowDowngradesOffersAnOlderRelease) {
  auto service = configured("/older.json");
  auto reply = service.run_check(json{{"allowDowngrades", true}}, resources_, std::nullopt);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["version"], "0.1.0");
  EXPECT_EQ(resources_.size(), 1u);
  // Only such an offer may install a package older than the running copy.
  auto stored = resources_.get<updater::Update>(reply.value["rid"].get<shell::ResourceId>());
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(stored->context.allow_downgrades);
}

TEST_F(CheckCommand, OrdinaryOfferKeepsVersionCheck) {
  auto service = configured();
  auto reply = service.run_check(json::object(), resources_, std::nullopt);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  auto stored = resources_.get<updater::Update>(reply.value["rid"].get<shell::ResourceId>());
  ASSERT_NE(stored, nullptr);
  EXPECT_FALSE(stored->context.allow_downgrades);
  EXPECT_EQ(stored->context.program_dirs, updater::process::system_program_dirs());
}

TEST_F(CheckCommand, HeadersTimeoutAndTargetArePassedOn) {
  auto service = configured();
  auto reply =
      service.run_check(json{{"headers", json::array({json::array({"X-Channel", "beta"}),
                                                      json::array({"X-Channel", "stable"})})},
                             {"timeout", 5000},
                             {"target", "custom-target"}},
                        resources_, std::nullopt);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  auto stored = resources_.get<updater::Update>(reply.value["rid"].get<shell::ResourceId>());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->target, "custom-target");
  EXPECT_EQ(stored->download_url.str(), "https://dl.example/custom");
  EXPECT_EQ(stored->context.headers.get_all("X-Channel"), std::vector<std::string>{"stable"});
  EXPECT_FALSE(stored->timeout.has_value());  // the check's limit is not carried into the offer
  const auto seen = server_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.find("X-Channel")->second, "stable");
}

TEST_F(CheckCommand, ProxyArgumentIsUsed) {
  auto service = configured();
  const std::string dead =
      "http://127.0.0.1:" + std::to_string(updater::check_support::closed_port());
  auto reply = service.run_check(json{{"proxy", dead}}, resources_, std::nullopt);
  ASSERT_FALSE(reply.ok);
  EXPECT_TRUE(server_.seen().empty());
}

struct BadArgsRow {
  const char* name;
  const char* args;
  std::string error;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const BadArgsRow& row, std::ostream* os) { *os << row.name; }

class CheckCommandArgs : public CheckCommand, public testing::WithParamInterface<BadArgsRow> {};

// Each bad argument is rejected with its text.
TEST_P(CheckCommandArgs, Rejects) {
  const BadArgsRow& row = GetParam();
  auto service = configured();
  auto reply = service.run_check(json::parse(row.args), resources_, std::nullopt);
  ASSERT_FALSE(reply.ok) << row.name;
  EXPECT_EQ(reply.value, json(row.error)) << row.name;
  EXPECT_TRUE(server_.seen().empty()) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckCommandArgs,
    testing::Values(
        BadArgsRow{
            "TimeoutString", R"({"timeout":"5"})",
            "invalid args `timeout` for command `check`: invalid type: string \"5\", expected u64"},
        BadArgsRow{"TimeoutNegative", R"({"timeout":-1})",
                   "invalid args `timeout` for command `check`: invalid value: integer `-1`, "
                   "expected u64"},
        BadArgsRow{
            "HeadersObject", R"({"headers":{"a":"b"}})",
            "invalid args `headers` for command `check`: invalid type: map, expected a sequence"},
        BadArgsRow{"HeaderPairTooShort", R"({"headers":[["a"]]})",
                   "invalid args `headers` for command `check`: invalid length 1, expected a tuple "
                   "of size 2"},
        BadArgsRow{"HeaderValueNumber", R"({"headers":[["a",1]]})",
                   "invalid args `headers` for command `check`: invalid type: integer `1`, "
                   "expected a string"},
        BadArgsRow{"ProxyNotUrl", R"({"proxy":"nowhere"})",
                   "invalid args `proxy` for command `check`: invalid value: string \"nowhere\", "
                   "expected relative "
                   "URL without a base"},
        BadArgsRow{"ProxyPasswordNotUrl", R"({"proxy":"http://user:s3/cret@proxy.example:3128"})",
                   "invalid args `proxy` for command `check`: invalid value: string "
                   "\"http://user:***@proxy.example:"
                   "3128\", expected invalid port number"},
        BadArgsRow{"TargetNumber", R"({"target":5})",
                   "invalid args `target` for command `check`: invalid type: integer `5`, expected "
                   "a string"},
        BadArgsRow{"AllowDowngradesString", R"({"allowDowngrades":"yes"})",
                   "invalid args `allowDowngrades` for command `check`: invalid type: string "
                   "\"yes\", expected a "
                   "boolean"},
        BadArgsRow{"InvalidHeaderName", R"({"headers":[["bad name","v"]]})",
                   "invalid HTTP header name"},
        BadArgsRow{"InvalidHeaderValue", R"({"headers":[["X-A","line\nbreak"]]})",
                   "failed to parse header value"}),
    RowName{});

TEST_F(CheckCommand, RunRepliesThroughTheResponder) {
  UpdaterService service = configured();
  std::mutex m;
  std::condition_variable cv;
  std::optional<shell::Reply> answer;
  shell::ServiceCall call;
  call.command = "check";
  call.args = json::object();
  call.resources = std::make_shared<shell::ResourceTable>();
  call.respond = [&](shell::Reply r) {
    std::lock_guard lock(m);
    answer = std::move(r);
    cv.notify_all();
  };
  service.run(call);
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(20), [&] { return answer.has_value(); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok) << answer->value.dump();
  EXPECT_EQ(call.resources->size(), 1u);
}

}  // namespace
}  // namespace orvia::services
