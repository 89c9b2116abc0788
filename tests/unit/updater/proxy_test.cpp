// Which road a request takes: the updater's own proxy setting, then the
// environment's proxy variables (by libcurl's rules), then the desktop's
// proxy settings; no_proxy keeps its meaning. Stand-in proxies on loopback
// answer with their own name, so the body says which road was taken.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "unit/support/row_name.hpp"
#include "unit/updater/check_support.hpp"
#include "updater/download.hpp"
#include "updater/http.hpp"
#include "updater/updater.hpp"

namespace orvia::updater {
namespace {

using check_support::CannedServer;
using check_support::closed_port;
using check_support::ScopedEnv;
using test::RowName;

// Checks the choice of a proxy in two steps: first the separate decisions on environment variables
// and desktop answers, then real requests whose response body or connection count tells which
// server was reached. The last test runs a check and then a download from one builder and searches
// the log. These variables belong to the whole process, so the tests that depend on them clear
// them all and set their own before making a request.
constexpr const char* kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                           "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Every proxy variable unset, then the row's own set.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::pair<const char*, std::string>>& set) {
    // The clearing comes first: run after the row's values it would wipe them, and without it a
    // proxy set on the machine running the tests would sway the result.
    for (const char* name : kProxyVariables) env_.set(name, nullptr);
    for (const auto& [name, value] : set) env_.set(name, value.c_str());
  }

 private:
  ScopedEnv env_;
};

// Content-Length is counted from the name, 6 for "direct". A proxy's reply to a plain http request
// reaches the client as the response, so the same text serves for the target and for a proxy.
std::string answer_named(const std::string& name) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name.size()) +
         "\r\nConnection: close\r\n\r\n" + name;
}

// ------------------------------------------------ the environment's rules --

struct EnvironmentRow {
  std::string name;
  std::vector<std::pair<const char*, std::string>> set;
  // The scheme of the URL to be fetched, not of the proxy: AllLower asks for https and names a
  // socks5 proxy.
  const char* scheme;
  bool names_proxy;
};

class EnvProxy : public testing::TestWithParam<EnvironmentRow> {};

TEST_P(EnvProxy, Names) {
  const EnvironmentRow& row = GetParam();
  ProxyEnvironment env(row.set);
  EXPECT_EQ(http::environment_names_proxy(row.scheme), row.names_proxy);
}

// EmptyLowerHidesTheRest stops at https_proxy, which is set though empty, so neither HTTPS_PROXY
// nor all_proxy is considered and the answer is false. no_proxy on its own excludes hosts and
// gives no proxy address.
INSTANTIATE_TEST_SUITE_P(
    Rows, EnvProxy,
    testing::Values(
        EnvironmentRow{"NothingSet", {}, "https", false},
        EnvironmentRow{"HttpsLower", {{"https_proxy", "http://p:1"}}, "https", true},
        EnvironmentRow{"HttpsUpper", {{"HTTPS_PROXY", "http://p:1"}}, "https", true},
        EnvironmentRow{"HttpLower", {{"http_proxy", "http://p:1"}}, "http", true},
        // libcurl never reads HTTP_PROXY (a CGI script's Proxy: header).
        EnvironmentRow{"HttpUpperIgnored", {{"HTTP_PROXY", "http://p:1"}}, "http", false},
        EnvironmentRow{"HttpDoesNotCoverHttps", {{"http_proxy", "http://p:1"}}, "https", false},
        EnvironmentRow{"AllLower", {{"all_proxy", "socks5://p:1"}}, "https", true},
        EnvironmentRow{"AllUpper", {{"ALL_PROXY", "socks5://p:1"}}, "http", true},
        EnvironmentRow{"SchemeAnyCase", {{"https_proxy", "http://p:1"}}, "HTTPS", true},
        EnvironmentRow{"EmptyNamesNone", {{"https_proxy", ""}}, "https", false},
        // The empty lower-case one decides, as for libcurl.
        EnvironmentRow{
            "EmptyLowerHidesTheRest",
            {{"https_proxy", ""}, {"HTTPS_PROXY", "http://p:1"}, {"all_proxy", "http://p:2"}},
            "https",
            false},
        EnvironmentRow{"NoProxyAloneNamesNone", {{"no_proxy", "*"}}, "https", false}),
    RowName());

// -------------------------------------------------- the desktop's answers --

struct AnswerRow {
  std::string name;
  std::vector<std::string> answers;
  // Empty means connect directly, both when the desktop says so and when none of its answers can
  // be used.
  std::optional<std::string> proxy;
};

class DesktopAnswer : public testing::TestWithParam<AnswerRow> {};

TEST_P(DesktopAnswer, Reads) {
  const AnswerRow& row = GetParam();
  EXPECT_EQ(http::usable_desktop_proxy(row.answers), row.proxy);
}

// The first usable answer decides, and direct counts as one, so DirectFirstWins ignores the proxy
// behind it while an ftp answer is passed over. MalformedSkipped lacks in turn a scheme separator,
// a scheme and a host, so its fourth answer is taken. socks and socks5 become socks5h, with which
// libcurl leaves name lookup to the proxy.
INSTANTIATE_TEST_SUITE_P(
    Rows, DesktopAnswer,
    testing::Values(
        AnswerRow{"None", {}, std::nullopt}, AnswerRow{"Direct", {"direct://"}, std::nullopt},
        AnswerRow{"Http", {"http://proxy.corp:3128"}, "http://proxy.corp:3128"},
        AnswerRow{
            "HttpWithPassword", {"http://u:pw@proxy.corp:3128"}, "http://u:pw@proxy.corp:3128"},
        AnswerRow{"Https", {"https://proxy.corp:443"}, "https://proxy.corp:443"},
        AnswerRow{"GioSocks", {"socks://proxy.corp:1080"}, "socks5h://proxy.corp:1080"},
        AnswerRow{
            "Socks5NamesToTheProxy", {"socks5://proxy.corp:1080"}, "socks5h://proxy.corp:1080"},
        AnswerRow{"Socks4a", {"socks4a://proxy.corp:1080"}, "socks4a://proxy.corp:1080"},
        AnswerRow{"Socks4", {"socks4://proxy.corp:1080"}, "socks4://proxy.corp:1080"},
        AnswerRow{"SchemeAnyCase", {"HTTP://proxy.corp:3128"}, "http://proxy.corp:3128"},
        AnswerRow{"FirstWins", {"http://a:1", "http://b:2"}, "http://a:1"},
        AnswerRow{"DirectFirstWins", {"direct://", "http://b:2"}, std::nullopt},
        AnswerRow{"UnusableSkipped", {"ftp://a:21", "http://b:2"}, "http://b:2"},
        AnswerRow{
            "MalformedSkipped", {"proxy.corp:3128", "://x", "http://", "http://b:2"}, "http://b:2"},
        AnswerRow{"NothingUsable", {"ftp://a:21"}, std::nullopt}),
    RowName());

// ------------------------------------------------------- the road taken --

enum class Mode { Usual, Disabled, Settings };
// Either leaves the lookup unchecked, for the row where no_proxy rules out a proxy and only the
// road matters.
enum class Asked { Yes, No, Either };

struct RoadRow {
  std::string name;
  Mode mode;
  // Values may name the stand-ins: "@ENV@" the environment's proxy, "@DESKTOP@" the desktop's.
  std::vector<std::pair<const char*, std::string>> env;
  std::vector<std::string> desktop;
  std::string road;  // "direct", "environment", "desktop" or "settings"
  Asked asked;
};

class ProxyRoad : public testing::TestWithParam<RoadRow> {};

TEST_P(ProxyRoad, Takes) {
  const RoadRow& row = GetParam();
  // All four servers exist for every row, so a wrong choice shows up as another server's name
  // rather than as a failed connection.
  CannedServer direct(answer_named("direct"));
  CannedServer environment(answer_named("environment"));
  CannedServer desktop(answer_named("desktop"));
  CannedServer settings_proxy(answer_named("settings"));
  // The servers' URLs are known only at run time, so the table holds marks and this puts the URLs
  // in. A mark must be the whole value; other text, such as a direct answer, comes back unchanged.
  auto fill = [&](std::string text) {
    for (auto [mark, server] :
         {std::pair{"@ENV@", &environment}, std::pair{"@DESKTOP@", &desktop}}) {
      if (text == mark) text = server->url("");
    }
    return text;
  };
  std::vector<std::pair<const char*, std::string>> env;
  for (const auto& [name, value] : row.env) env.emplace_back(name, fill(value));
  ProxyEnvironment scoped(env);

  std::mutex mutex;
  std::vector<std::string> asked;
  http::ClientSettings settings;
  // The lookup holds locals by reference, which works because the client is declared later and so
  // destroyed before them. The lock covers a lookup made on another thread.
  settings.desktop_proxies = [&](const std::string& url) {
    std::lock_guard lock(mutex);
    asked.push_back(url);
    std::vector<std::string> answers;
    for (const auto& a : row.desktop) answers.push_back(fill(a));
    return answers;
  };
  if (row.mode == Mode::Disabled) settings.proxy_mode = http::ProxyMode::Disabled;
  if (row.mode == Mode::Settings) {
    settings.proxy_mode = http::ProxyMode::Explicit;
    settings.proxy_url = settings_proxy.url("");
  }
  auto client = http::Client::build(std::move(settings));
  ASSERT_TRUE(client.has_value()) << client.error();
  const std::string url = direct.url("/latest.json");
  auto response = client->get_all(url, {});
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->body, row.road);
  if (row.asked == Asked::Yes) {
    // One request makes exactly one lookup, with the whole URL and not just the host.
    EXPECT_EQ(asked, std::vector<std::string>{url});
  } else if (row.asked == Asked::No) {
    EXPECT_EQ(asked, std::vector<std::string>{});
  }
}

// SettingsBeforeEverything also sets no_proxy for the target's host, yet the settings proxy is
// used, while in NoProxyKeepsItsMeaning the same value beats the desktop's proxy. UpperHttpIgnored
// and HttpsProxyNotForHttp fall through to the desktop because neither variable applies to an http
// URL.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProxyRoad,
    testing::Values(
        RoadRow{"DesktopWhenNothingElse", Mode::Usual, {}, {"@DESKTOP@"}, "desktop", Asked::Yes},
        RoadRow{"DesktopSaysDirect", Mode::Usual, {}, {"direct://"}, "direct", Asked::Yes},
        RoadRow{"DesktopSilent", Mode::Usual, {}, {}, "direct", Asked::Yes},
        RoadRow{"EnvironmentBeforeDesktop",
                Mode::Usual,
                {{"http_proxy", "@ENV@"}},
                {"@DESKTOP@"},
                "environment",
                Asked::No},
        RoadRow{"AllProxyBeforeDesktop",
                Mode::Usual,
                {{"ALL_PROXY", "@ENV@"}},
                {"@DESKTOP@"},
                "environment",
                Asked::No},
        RoadRow{"UpperHttpIgnored",
                Mode::Usual,
                {{"HTTP_PROXY", "@ENV@"}},
                {"@DESKTOP@"},
                "desktop",
                Asked::Yes},
        RoadRow{"HttpsProxyNotForHttp",
                Mode::Usual,
                {{"https_proxy", "@ENV@"}},
                {"@DESKTOP@"},
                "desktop",
                Asked::Yes},
        RoadRow{"NoProxyKeepsItsMeaning",
                Mode::Usual,
                {{"no_proxy", "127.0.0.1"}},
                {"@DESKTOP@"},
                "direct",
                Asked::Either},
        RoadRow{"SettingsBeforeEverything",
                Mode::Settings,
                {{"http_proxy", "@ENV@"}, {"no_proxy", "127.0.0.1"}},
                {"@DESKTOP@"},
                "settings",
                Asked::No},
        RoadRow{"DisabledMeansNone",
                Mode::Disabled,
                {{"http_proxy", "@ENV@"}},
                {"@DESKTOP@"},
                "direct",
                Asked::No}),
    RowName());

// ---------------------------------------------- the feed and the download --

// The updater hands its desktop lookup to the feed's and the download's
// requests, and a proxy password stays out of every record.
TEST(UpdaterProxy, FeedAndDownloadAskTheDesktop) {
  // With a proxy variable left over, the desktop might not be asked at all, since the environment
  // goes first.
  ProxyEnvironment no_proxies({});
  check_support::TrustTestCa trust;
  check_support::TlsServer feed(check_support::pki().server_cert, check_support::pki().server_key);
  // Version 1.4.0 lies above the running 0.1.1, so the check offers it. The package URL is https,
  // which makes the client ask the proxy for a tunnel.
  feed.routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"version":"1.4.0","url":"https://127.0.0.1:9/orvia.deb","signature":"Uw=="})",
        "application/json");
  });
  feed.start();
  // A proxy that refuses every tunnel: only the download is sent to it.
  CannedServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::string proxy_url = proxy.url("");
  // Puts a user and password into the proxy's URL by replacing its first 7 characters, the http
  // scheme with its colon and slashes.
  proxy_url.replace(0, 7, "http://user:s3cret@");

  auto sink = std::make_shared<check_support::CaptureSink>();
  // Attached at trace level before the check, so that even the most detailed records are searched
  // for the password.
  log::attach_sink(sink, spdlog::level::trace);
  std::mutex mutex;
  std::vector<std::string> asked;
  auto config = Config::from_json(
      {{"pubkey", "K"}, {"endpoints", std::vector<std::string>{feed.url("/latest.json")}}});
  ASSERT_TRUE(config.has_value());
  UpdaterBuilder builder("Orvia Business Workspace", *base::SemVer::parse("0.1.1"), *config);
  builder.desktop_proxies([&](const std::string& url) -> std::vector<std::string> {
    std::lock_guard lock(mutex);
    asked.push_back(url);
    if (url.find("/latest.json") != std::string::npos) return {"direct://"};
    return {proxy_url};
  });
  auto offered = std::move(builder).build()->check();
  ASSERT_TRUE(offered.has_value()) << offered.error().to_string();
  ASSERT_TRUE(offered->has_value());
  auto downloaded = download(**offered);
  // Detached before the checks below, because a failed ASSERT leaves the test at once.
  log::detach_sinks();

  ASSERT_FALSE(downloaded.has_value());
  // The refusal comes from the proxy before a tunnel exists, so it counts as a client error and
  // not as an answer from the download server.
  EXPECT_EQ(downloaded.error().kind(), ErrorKind::HttpClient) << downloaded.error().to_string();
  EXPECT_EQ(proxy.connections(), 1);
  EXPECT_EQ(asked,
            (std::vector<std::string>{feed.url("/latest.json"), "https://127.0.0.1:9/orvia.deb"}));
  // Finding the lookup's record proves that it was logged; without this the search for the
  // password would also pass on an empty log. The user name stays and the password becomes three
  // asterisks.
  bool recorded = false;
  for (const auto& record : sink->records()) {
    EXPECT_EQ(record.text.find("s3cret"), std::string::npos) << record.text;
    recorded =
        recorded || record.text == "the desktop's proxy for https://127.0.0.1:9/orvia.deb: " +
                                       proxy.url("").replace(0, 7, "http://user:***@");
  }
  EXPECT_TRUE(recorded);
  EXPECT_EQ(downloaded.error().to_string().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace orvia::updater
