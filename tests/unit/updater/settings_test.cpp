// Reading and validating the updater's settings block.
#include "updater/settings.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>

namespace orvia::updater {
namespace {

using nlohmann::json;

constexpr const char* kInsecureText =
    "The configured updater endpoint must use a secure protocol like `https`.";

struct AcceptRow {
  const char* name;
  const char* block;
  std::function<void(const Config&)> check;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const AcceptRow& row, std::ostream* os) { *os << row.name; }

class SettingsAccept : public testing::TestWithParam<AcceptRow> {};

TEST_P(SettingsAccept, Reads) {
  const AcceptRow& row = GetParam();
  auto config = read_settings(json::parse(row.block));
  ASSERT_TRUE(config.has_value()) << row.name << ": " << config.error().to_string();
  row.check(*config);
}

std::string name_of(const testing::TestParamInfo<AcceptRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsAccept,
    testing::Values(
        AcceptRow{"MinimalDefaults", R"({"pubkey":"KEY"})",
                  [](const Config& c) {
                    EXPECT_TRUE(c.endpoints.empty());
                    EXPECT_EQ(c.pubkey, "KEY");
                    EXPECT_FALSE(c.windows.has_value());
                    EXPECT_FALSE(c.dangerous_insecure_transport_protocol);
                    EXPECT_FALSE(c.dangerous_accept_invalid_certs);
                    EXPECT_FALSE(c.dangerous_accept_invalid_hostnames);
                  }},
        AcceptRow{
            "EndpointsInOrder",
            R"({"pubkey":"K","endpoints":["https://a.example/{{target}}/x","https://b.example/l.json?v={{current_version}}"]})",
            [](const Config& c) {
              ASSERT_EQ(c.endpoints.size(), 2u);
              EXPECT_EQ(c.endpoints[0].str(), "https://a.example/%7B%7Btarget%7D%7D/x");
              EXPECT_EQ(c.endpoints[1].str(), "https://b.example/l.json?v={{current_version}}");
            }},
        AcceptRow{
            "HttpWithInsecureFlag",
            R"({"pubkey":"K","endpoints":["http://feed.example/latest.json"],"dangerousInsecureTransportProtocol":true})",
            [](const Config& c) {
              EXPECT_TRUE(c.dangerous_insecure_transport_protocol);
              EXPECT_EQ(c.endpoints.at(0).scheme(), "http");
            }},
        AcceptRow{
            "HttpWithKebabInsecureFlag",
            R"({"pubkey":"K","endpoints":["http://feed.example/"],"dangerous-insecure-transport-protocol":true})",
            [](const Config& c) { EXPECT_TRUE(c.dangerous_insecure_transport_protocol); }},
        AcceptRow{
            "CamelCaseCertificateFlags",
            R"({"pubkey":"K","dangerousAcceptInvalidCerts":true,"dangerousAcceptInvalidHostnames":true})",
            [](const Config& c) {
              EXPECT_TRUE(c.dangerous_accept_invalid_certs);
              EXPECT_TRUE(c.dangerous_accept_invalid_hostnames);
            }},
        AcceptRow{
            "KebabCaseCertificateFlags",
            R"({"pubkey":"K","dangerous-accept-invalid-certs":true,"dangerous-accept-invalid-hostnames":true})",
            [](const Config& c) {
              EXPECT_TRUE(c.dangerous_accept_invalid_certs);
              EXPECT_TRUE(c.dangerous_accept_invalid_hostnames);
            }},
        AcceptRow{"UnknownKeysIgnored",
                  R"({"pubkey":"K","active":true,"dialog":false,"extra":{"a":1}})",
                  [](const Config& c) { EXPECT_EQ(c.pubkey, "K"); }},
        AcceptRow{"WindowsNull", R"({"pubkey":"K","windows":null})",
                  [](const Config& c) { EXPECT_FALSE(c.windows.has_value()); }},
        AcceptRow{"WindowsDefaults", R"({"pubkey":"K","windows":{}})",
                  [](const Config& c) {
                    ASSERT_TRUE(c.windows.has_value());
                    EXPECT_EQ(c.windows->install_mode, WindowsUpdateInstallMode::Passive);
                    EXPECT_TRUE(c.windows->installer_args.empty());
                  }},
        AcceptRow{
            "WindowsCamel",
            R"({"pubkey":"K","windows":{"installMode":"quiet","installerArgs":["/S","/D=x"]}})",
            [](const Config& c) {
              ASSERT_TRUE(c.windows.has_value());
              EXPECT_EQ(c.windows->install_mode, WindowsUpdateInstallMode::Quiet);
              EXPECT_EQ(c.windows->installer_args, (std::vector<std::string>{"/S", "/D=x"}));
            }},
        AcceptRow{"WindowsKebab",
                  R"({"pubkey":"K","windows":{"install-mode":"basicUi","installer-args":["a"]}})",
                  [](const Config& c) {
                    ASSERT_TRUE(c.windows.has_value());
                    EXPECT_EQ(c.windows->install_mode, WindowsUpdateInstallMode::BasicUi);
                    EXPECT_EQ(c.windows->installer_args, std::vector<std::string>{"a"});
                  }},
        AcceptRow{"PubkeyNotCheckedHere", R"({"pubkey":"not base64 at all!"})",
                  [](const Config& c) { EXPECT_EQ(c.pubkey, "not base64 at all!"); }}),
    name_of);

struct RejectRow {
  const char* name;
  const char* block;
  ErrorKind kind;
  std::string text;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const RejectRow& row, std::ostream* os) { *os << row.name; }

class SettingsReject : public testing::TestWithParam<RejectRow> {};

// Fails with the error.
TEST_P(SettingsReject, Fails) {
  const RejectRow& row = GetParam();
  auto config = read_settings(json::parse(row.block));
  ASSERT_FALSE(config.has_value()) << row.name;
  EXPECT_EQ(kind_name(config.error().kind()), kind_name(row.kind)) << row.name;
  EXPECT_EQ(config.error().to_string(), row.text) << row.name;
}

std::string reject_name(const testing::TestParamInfo<RejectRow>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsReject,
    testing::Values(
        RejectRow{"HttpEndpointWithoutFlag",
                  R"({"pubkey":"K","endpoints":["http://feed.example/latest.json"]})",
                  ErrorKind::InsecureEndpoint, kInsecureText},
        RejectRow{"SecondEndpointHttp",
                  R"({"pubkey":"K","endpoints":["https://ok.example/","http://feed.example/"]})",
                  ErrorKind::InsecureEndpoint, kInsecureText},
        RejectRow{
            "InsecureFlagFalse",
            R"({"pubkey":"K","endpoints":["ftp://feed.example/"],"dangerousInsecureTransportProtocol":false})",
            ErrorKind::InsecureEndpoint, kInsecureText},
        RejectRow{"MissingPubkey", R"({"endpoints":["https://a.example/"]})", ErrorKind::Json,
                  "missing field `pubkey`"},
        RejectRow{"PubkeyNotString", R"({"pubkey":42})", ErrorKind::Json,
                  "invalid type: integer `42`, expected a string"},
        RejectRow{
            "DuplicateCertsFlag",
            R"({"pubkey":"K","dangerousAcceptInvalidCerts":true,"dangerous-accept-invalid-certs":true})",
            ErrorKind::Json, "duplicate field `dangerousAcceptInvalidCerts`"},
        RejectRow{
            "DuplicateInsecureFlag",
            R"({"pubkey":"K","dangerousInsecureTransportProtocol":false,"dangerous-insecure-transport-protocol":false})",
            ErrorKind::Json, "duplicate field `dangerousInsecureTransportProtocol`"},
        RejectRow{"DuplicateInstallMode",
                  R"({"pubkey":"K","windows":{"installMode":"quiet","install-mode":"quiet"}})",
                  ErrorKind::Json, "duplicate field `installMode`"},
        RejectRow{"FlagAsString", R"({"pubkey":"K","dangerousAcceptInvalidCerts":"yes"})",
                  ErrorKind::Json, "invalid type: string \"yes\", expected a boolean"},
        RejectRow{"FlagAsNull", R"({"pubkey":"K","dangerousAcceptInvalidHostnames":null})",
                  ErrorKind::Json, "invalid type: null, expected a boolean"},
        RejectRow{"EndpointsNotArray", R"({"pubkey":"K","endpoints":"https://a.example/"})",
                  ErrorKind::Json,
                  "invalid type: string \"https://a.example/\", expected a sequence"},
        RejectRow{"EndpointNotString", R"({"pubkey":"K","endpoints":[1]})", ErrorKind::Json,
                  "invalid type: integer `1`, expected a string"},
        RejectRow{
            "EndpointNotUrl", R"({"pubkey":"K","endpoints":["/latest.json"]})", ErrorKind::Json,
            "invalid value: string \"/latest.json\", expected a URL: relative URL without a base"},
        RejectRow{"UnreadableUrlHidesPassword",
                  R"({"pubkey":"K","endpoints":["https://user:s3/cret@feed.example/latest.json"]})",
                  ErrorKind::Json,
                  "invalid value: string \"https://user:***@feed.example/latest.json\", expected a "
                  "URL: invalid port "
                  "number"},
        RejectRow{"UnknownInstallMode", R"({"pubkey":"K","windows":{"installMode":"Quiet"}})",
                  ErrorKind::Json,
                  "unknown variant `Quiet`, expected one of `basicUi`, `quiet`, `passive`"},
        RejectRow{"InstallerArgsNotStrings", R"({"pubkey":"K","windows":{"installerArgs":[true]}})",
                  ErrorKind::Json, "invalid type: boolean `true`, expected a string"},
        RejectRow{"WindowsNotObject", R"({"pubkey":"K","windows":[]})", ErrorKind::Json,
                  "invalid type: sequence, expected struct WindowsConfig"},
        RejectRow{"BlockNotObject", R"([])", ErrorKind::Json,
                  "invalid type: sequence, expected struct Config"}),
    reject_name);

TEST(ValidateEndpoints, InsecureFlagSkipsTheCheck) {
  std::vector<base::Url> endpoints{*base::Url::parse("http://a.example/"),
                                   *base::Url::parse("ftp://b.example/")};
  EXPECT_TRUE(validate_endpoints(endpoints, true).has_value());
  auto refused = validate_endpoints(endpoints, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), kInsecureText);
  EXPECT_TRUE(validate_endpoints({}, false).has_value());
}

// The block this program is built with must read and validate.
TEST(SettingsBlock, TheShippedBlockIsValid) {
  std::ifstream in(std::string(ORVIA_SOURCE_DIR) + "/config/updater.json");
  ASSERT_TRUE(in) << "config/updater.json";
  std::stringstream text;
  text << in.rdbuf();
  auto config = read_settings(json::parse(text.str()));
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  ASSERT_FALSE(config->endpoints.empty());
  for (const auto& endpoint : config->endpoints) EXPECT_EQ(endpoint.scheme(), "https");
  EXPECT_FALSE(config->pubkey.empty());
}

}  // namespace
}  // namespace orvia::updater
