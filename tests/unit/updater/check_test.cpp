// The release-feed check against real local HTTPS servers that a test CA
// vouches for (given through SSL_CERT_FILE; verification stays on).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "check_support.hpp"
#include "unit/support/row_name.hpp"
#include "updater/updater.hpp"

namespace orvia::updater {
namespace {

using test::RowName;

using namespace check_support;
using nlohmann::json;

constexpr const char* kNewer =
    R"({"version":"v1.4.0","notes":"Notes","pub_date":"2024-05-01T12:00:00Z",
  "platforms":{"linux-x86_64":{"url":"https://dl.example/generic.AppImage","signature":"R0VO"},
               "linux-x86_64-deb":{"url":"https://dl.example/orvia_1.4.0_amd64.deb","signature":"REVC"}}})";
constexpr const char* kSameVersion =
    R"({"version":"0.1.1","url":"https://dl.example/a.deb","signature":"Uw=="})";
constexpr const char* kInvalid =
    R"({"version":"1.4","url":"https://dl.example/a.deb","signature":"Uw=="})";

// A feed server with one route per kind of answer.
class Feed {
 public:
  explicit Feed(const std::string& cert = pki().server_cert,
                const std::string& key = pki().server_key)
      : server_(cert, key) {
    auto& r = server_.routes();
    auto text = [](int status, std::string body, std::string type = "application/json") {
      return [status, body, type](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        if (!body.empty()) res.set_content(body, type.c_str());
      };
    };
    r.Get("/valid", text(200, kNewer));
    r.Get("/same", text(200, kSameVersion));
    r.Get("/invalid", text(200, kInvalid));
    r.Get("/notjson", text(200, "<html>not json</html>", "text/html"));
    r.Get("/404", text(404, "missing", "text/plain"));
    r.Get("/500", text(500, "broken", "text/plain"));
    r.Get("/204", text(204, ""));
    r.Get(R"(/t/.*)", text(200, kSameVersion));
    server_.start();
  }
  std::string url(const std::string& path) const { return server_.url(path); }
  std::vector<std::string> targets() const { return server_.targets(); }
  std::vector<Seen> seen() const { return server_.seen(); }

 private:
  TlsServer server_;
};

std::string dead_url() {
  return "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
}

UpdaterBuilder builder_for(const std::vector<std::string>& endpoints, const char* version = "0.1.1",
                           json extra = json::object()) {
  json block = {{"pubkey", "K"}, {"endpoints", endpoints}};
  block.update(extra);
  auto config = Config::from_json(block);
  EXPECT_TRUE(config.has_value()) << config.error().to_string();
  return UpdaterBuilder("Orvia Business Workspace", *base::SemVer::parse(version), *config);
}

Updater updater_for(const std::vector<std::string>& endpoints, json extra = json::object()) {
  auto built = builder_for(endpoints, "0.1.1", std::move(extra)).build();
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

class CheckTest : public testing::Test {
 protected:
  TrustTestCa trust_;
  Feed feed_;
};

// ---------------------------------------------------------- endpoint loop --

enum class Outcome { Offer, Nothing, Error };

struct LoopRow {
  const char* name;
  std::vector<std::string> endpoints;  // route names; "dead" is an unreachable server
  Outcome outcome;
  ErrorKind kind;                      // for Error
  std::string text;                    // exact error text when not empty
  std::vector<std::string> requested;  // routes the feed saw, in order
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const LoopRow& row, std::ostream* os) { *os << row.name; }

class CheckLoop : public CheckTest, public testing::WithParamInterface<LoopRow> {};

// Follows the endpoint rules.
TEST_P(CheckLoop, FollowsRules) {
  const LoopRow& row = GetParam();
  std::vector<std::string> urls;
  for (const auto& e : row.endpoints) urls.push_back(e == "dead" ? dead_url() : feed_.url("/" + e));
  auto result = updater_for(urls).check();
  switch (row.outcome) {
    case Outcome::Offer:
      ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error().to_string();
      ASSERT_TRUE(result->has_value()) << row.name << ": nothing offered";
      EXPECT_EQ((*result)->version, "1.4.0") << row.name;
      break;
    case Outcome::Nothing:
      ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error().to_string();
      EXPECT_FALSE(result->has_value()) << row.name << ": offered " << (*result)->version;
      break;
    case Outcome::Error:
      ASSERT_FALSE(result.has_value()) << row.name << ": no error";
      EXPECT_EQ(kind_name(result.error().kind()), kind_name(row.kind))
          << row.name << ": " << result.error().to_string();
      if (!row.text.empty()) {
        EXPECT_EQ(result.error().to_string(), row.text) << row.name;
      }
      break;
  }
  std::vector<std::string> expected;
  for (const auto& r : row.requested) expected.push_back("/" + r);
  EXPECT_EQ(feed_.targets(), expected) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckLoop,
    testing::Values(
        LoopRow{"UnreachableThenValid", {"dead", "valid"}, Outcome::Offer, {}, "", {"valid"}},
        LoopRow{"Unreachable404FirstError",
                {"dead", "404"},
                Outcome::Error,
                ErrorKind::HttpClient,
                "",
                {"404"}},
        LoopRow{"TwoNotFound",
                {"404", "404"},
                Outcome::Error,
                ErrorKind::NoUsableRelease,
                "Could not fetch a valid release JSON from the remote",
                {"404", "404"}},
        LoopRow{"ServerErrorThenNotFound",
                {"500", "404"},
                Outcome::Error,
                ErrorKind::NoUsableRelease,
                "",
                {"500", "404"}},
        LoopRow{"NoContentAfterFailure", {"dead", "204"}, Outcome::Nothing, {}, "", {"204"}},
        LoopRow{"NoContentStopsTheLoop", {"204", "valid"}, Outcome::Nothing, {}, "", {"204"}},
        LoopRow{"NotJsonStopsAtOnce",
                {"notjson", "valid"},
                Outcome::Error,
                ErrorKind::HttpClient,
                "",
                {"notjson"}},
        LoopRow{"InvalidThenNotFound",
                {"invalid", "404"},
                Outcome::Error,
                ErrorKind::Json,
                "",
                {"invalid", "404"}},
        LoopRow{"InvalidThenUnreachable",
                {"invalid", "dead"},
                Outcome::Error,
                ErrorKind::HttpClient,
                "",
                {"invalid"}},
        LoopRow{
            "InvalidThenValid", {"invalid", "valid"}, Outcome::Offer, {}, "", {"invalid", "valid"}},
        LoopRow{"ValidStopsTheLoop", {"valid", "404"}, Outcome::Offer, {}, "", {"valid"}},
        LoopRow{"SameVersionOffersNothing", {"same"}, Outcome::Nothing, {}, "", {"same"}}),
    RowName{});

// An unreachable endpoint, then a 404: the connection failure is reported.
TEST_F(CheckTest, UnreachableThen404ReportsConnection) {
  const std::string dead = dead_url();
  auto result = updater_for({dead, feed_.url("/404")}).check();
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().to_string().find(dead), std::string::npos) << result.error().to_string();
}

// An invalid manifest's error is the version reader's text.
TEST_F(CheckTest, InvalidManifestIsVersionReadersText) {
  auto result = updater_for({feed_.url("/invalid"), feed_.url("/404")}).check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), base::SemVer::parse("1.4").error());
}

TEST_F(CheckTest, BodyCutOffAfterASuccessStatusStopsAtOnce) {
  // Cut off before the first body byte, and after some.
  for (const char* body : {"", "{\"version\":"}) {
    CannedServer cut(
        std::string(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n") +
        body);
    auto result = updater_for({cut.url("/latest.json"), feed_.url("/valid")}).check();
    ASSERT_FALSE(result.has_value()) << "[" << body << "]";
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient) << "[" << body << "]";
    EXPECT_EQ(cut.connections(), 1);
    EXPECT_TRUE(feed_.targets().empty()) << "[" << body << "]";
  }
}

TEST_F(CheckTest, BodyCutOffAfterAFailureStatusGoesOn) {
  CannedServer cut("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 500\r\n\r\nbusy");
  auto result = updater_for({cut.url("/latest.json"), feed_.url("/valid")}).check();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->has_value());
}

// ----------------------------------------------------------------- offer --

// The offer carries the manifest and the updater's fields.
TEST_F(CheckTest, OfferCarriesManifestAndUpdaterFields) {
  auto b = builder_for({feed_.url("/valid")});
  b.current_exe_args({"/usr/bin/orvia", "--x"});
  ASSERT_TRUE(b.header("X-Extra", "1").has_value());
  b.executable_path("/opt/orvia/orvia");
  auto result = std::move(b).build()->check();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  const Update& u = **result;
  EXPECT_EQ(u.version, "1.4.0");
  EXPECT_EQ(u.current_version, "0.1.1");
  ASSERT_TRUE(u.date.has_value());
  EXPECT_EQ(u.date->to_string(), "2024-05-01T12:00:00Z");
  EXPECT_EQ(u.body, "Notes");
  EXPECT_EQ(u.raw_json, json::parse(kNewer));
  EXPECT_EQ(u.download_url.str(),
            "https://dl.example/orvia_1.4.0_amd64.deb");  // the deb entry wins
  EXPECT_EQ(u.signature, "REVC");
  EXPECT_EQ(u.target, "linux");
  EXPECT_EQ(u.context.config.pubkey, "K");
  EXPECT_EQ(u.context.app_name, "Orvia Business Workspace");
  EXPECT_EQ(u.context.executable_path, "/opt/orvia/orvia");
  EXPECT_EQ(u.context.current_exe_args, (std::vector<std::string>{"/usr/bin/orvia", "--x"}));
  EXPECT_EQ(u.context.headers, (http::HeaderMap{{"X-Extra", "1"}}));  // without the check's Accept
  EXPECT_FALSE(u.timeout.has_value());
}

TEST_F(CheckTest, MissingPlatformFailsEvenWhenNotNewer) {
  TlsServer other(pki().server_cert, pki().server_key);
  other.routes().Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"version":"0.0.1","platforms":{"darwin-aarch64":{"url":"https://d/m","signature":"M"}}})",
        "application/json");
  });
  other.start();
  auto result = updater_for({other.url("/old")}).check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found "
            "in the response "
            "`platforms` object");
}

TEST_F(CheckTest, ComparatorDecides) {
  // A downgrade-allowing comparator offers the same version's neighbour...
  auto b = builder_for({feed_.url("/valid")}, "2.0.0");
  b.version_comparator(
      [](base::SemVer current, RemoteRelease release) { return current != release.version; });
  auto offered = std::move(b).build()->check();
  ASSERT_TRUE(offered.has_value());
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "1.4.0");
  EXPECT_EQ((*offered)->current_version, "2.0.0");

  // ...and a comparator saying no wins over a newer release.
  auto refusing = builder_for({feed_.url("/valid")});
  refusing.version_comparator([](base::SemVer, RemoteRelease) { return false; });
  auto nothing = std::move(refusing).build()->check();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

struct OrderRow {
  const char* current;
  const char* release;
  bool offered;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const OrderRow& row, std::ostream* os) { *os << row.current << " -> " << row.release; }

class CheckVersionOrder : public CheckTest, public testing::WithParamInterface<OrderRow> {};

// The default decision: offered only when the release is greater.
TEST_P(CheckVersionOrder, OffersOnlyGreaterReleases) {
  const OrderRow& row = GetParam();
  TlsServer server(pki().server_cert, pki().server_key);
  const std::string body =
      json{{"version", row.release}, {"url", "https://d/a"}, {"signature", "S"}}.dump();
  server.routes().Get("/m", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  server.start();
  auto result = builder_for({server.url("/m")}, row.current).build()->check();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(result->has_value(), row.offered) << row.current << " -> " << row.release;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CheckVersionOrder,
    testing::Values(OrderRow{"1.4.0+1", "1.4.0+2", true}, OrderRow{"1.4.0+2", "1.4.0+1", false},
                    OrderRow{"1.4.0", "1.4.0+1", true}, OrderRow{"1.4.0-rc.1", "1.4.0", true},
                    OrderRow{"1.4.0", "1.4.0-rc.1", false},
                    OrderRow{"1.4.0-1", "1.4.0-alpha", true},
                    OrderRow{"1.4.0-alpha", "1.4.0-1", false},
                    OrderRow{"1.4.0-rc.2", "1.4.0-rc.10", true}, OrderRow{"0.1.1", "0.1.2", true},
                    OrderRow{"0.1.1", "v0.1.1", false}, OrderRow{"0.1.1", "vv0.2.0", true},
                    OrderRow{"0.10.0", "0.9.9", false}));

// ------------------------------------------------------ request contents --

TEST_F(CheckTest, SendsAcceptJsonAndTheUserAgent) {
  ASSERT_TRUE(updater_for({feed_.url("/same")}).check().has_value());
  const auto seen = feed_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].headers;
  EXPECT_EQ(h.count("Accept"), 1u);
  EXPECT_EQ(h.find("Accept")->second, "application/json");
  EXPECT_EQ(h.find("User-Agent")->second, "druvo-plugin-updater/2.10.1");
}

TEST_F(CheckTest, OwnAcceptHeaderIsSentAlone) {
  auto b = builder_for({feed_.url("/same")});
  ASSERT_TRUE(b.header("accept", "application/vnd.feed+json").has_value());
  ASSERT_TRUE(b.header("X-Channel", "beta").has_value());
  ASSERT_TRUE(std::move(b).build()->check().has_value());
  const auto h = feed_.seen().at(0).headers;
  EXPECT_EQ(h.count("Accept"), 1u);
  EXPECT_EQ(h.find("Accept")->second, "application/vnd.feed+json");
  EXPECT_EQ(h.find("X-Channel")->second, "beta");
}

TEST_F(CheckTest, ExpandsTemplatesInPathAndQuery) {
  auto b = builder_for(
      {feed_.url(
          "/t/{{target}}/{{arch}}/{{current_version}}?b={{bundle_type}}&v={{current_version}}")},
      "2.0.1+5");
  ASSERT_TRUE(std::move(b).build()->check().has_value());
  EXPECT_EQ(feed_.targets(),
            std::vector<std::string>{"/t/linux/x86_64/2.0.1%2B5?b=deb&v=2.0.1%2B5"});
}

// A custom target goes into the endpoint template and the release lookup.
TEST_F(CheckTest, CustomTargetInTemplateAndLookup) {
  auto b = builder_for({feed_.url("/t/{{target}}")});
  b.target("linux-x86_64");
  b.version_comparator([](base::SemVer, RemoteRelease) { return true; });
  auto result = std::move(b).build()->check();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->target, "linux-x86_64");
  EXPECT_EQ(feed_.targets(), std::vector<std::string>{"/t/linux-x86_64"});
}

TEST_F(CheckTest, ClientCustomizerSeesTheSettings) {
  auto b = builder_for({feed_.url("/same")});
  std::string seen_agent;
  b.client_customizer([&](http::ClientSettings s) {
    seen_agent = s.user_agent;
    s.default_headers.insert("X-Customized", "yes");
    return s;
  });
  ASSERT_TRUE(std::move(b).build()->check().has_value());
  EXPECT_EQ(seen_agent, "druvo-plugin-updater/2.10.1");
  EXPECT_EQ(feed_.seen().at(0).headers.find("X-Customized")->second, "yes");
}

TEST_F(CheckTest, EveryRequestHasAConnectAndAStallLimit) {
  auto b = builder_for({feed_.url("/same")});
  std::optional<http::ClientSettings> seen;
  b.client_customizer([&](http::ClientSettings s) {
    seen = s;
    return s;
  });
  ASSERT_TRUE(std::move(b).build()->check().has_value());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->connect_timeout,
            std::optional<std::chrono::milliseconds>(std::chrono::seconds(30)));
  ASSERT_TRUE(seen->stall_limit.has_value());
  EXPECT_EQ(seen->stall_limit->bytes_per_second, 1);
  EXPECT_EQ(seen->stall_limit->period, std::chrono::seconds(60));
  // And none outlives the whole check's deadline.
  ASSERT_TRUE(seen->timeout.has_value());
  EXPECT_LE(*seen->timeout, kCheckDeadline);
  EXPECT_GT(*seen->timeout, std::chrono::milliseconds::zero());
}

// A feed that takes the request and then sends nothing: the stall limit
// (shortened to a second here) ends that endpoint, and the next one is asked.
TEST_F(CheckTest, ASilentFeedEndsAtTheStallLimit) {
  std::atomic<bool> release{false};
  TlsServer silent(pki().server_cert, pki().server_key);
  silent.routes().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    res.set_content(kNewer, "application/json");
  });
  silent.start();
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } release_at_end{release};
  const auto stall_after_a_second = [](http::ClientSettings s) {
    s.stall_limit = http::StallLimit{1, std::chrono::seconds(1)};
    return s;
  };

  auto alone = builder_for({silent.url("/silent")});
  alone.client_customizer(stall_after_a_second);
  auto failed = std::move(alone).build()->check();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::HttpClient) << failed.error().to_string();

  auto then_valid = builder_for({silent.url("/silent"), feed_.url("/valid")});
  then_valid.client_customizer(stall_after_a_second);
  auto offered = std::move(then_valid).build()->check();
  ASSERT_TRUE(offered.has_value()) << offered.error().to_string();
  EXPECT_TRUE(offered->has_value());
}

TEST_F(CheckTest, ATrickledManifestSurvivesTheStallLimit) {
  TlsServer slow(pki().server_cert, pki().server_key);
  const std::string manifest = kNewer;
  slow.routes().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(manifest.size(), "application/json",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // 20 bytes each 100 ms: about 1.7 s for the whole manifest.
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               return sink.write(
                                   manifest.data() + offset,
                                   std::min<std::size_t>(20, manifest.size() - offset));
                             });
  });
  slow.start();
  auto b = builder_for({slow.url("/trickle")});
  b.client_customizer([](http::ClientSettings s) {
    s.stall_limit = http::StallLimit{1, std::chrono::seconds(1)};
    return s;
  });
  auto result = std::move(b).build()->check();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->version, "1.4.0");
}

// A feed that sends a byte now and then passes every stall limit; the
// whole check's deadline (shortened here) still ends it, and no endpoint
// after it is asked.
TEST_F(CheckTest, ATricklingFeedEndsAtTheCheckDeadline) {
  TlsServer slow(pki().server_cert, pki().server_key);
  std::atomic<bool> done{false};
  slow.routes().Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    // A manifest padded to a size that takes hours at this pace.
    res.set_content_provider(std::size_t{1} << 20, "application/json",
                             [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               return !done && sink.write(" ", 1);
                             });
  });
  slow.start();
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } done_at_end{done};

  auto b = builder_for({slow.url("/trickle"), feed_.url("/valid")});
  b.client_customizer([](http::ClientSettings s) {
    s.stall_limit = http::StallLimit{1, std::chrono::seconds(1)};
    return s;
  });
  auto updater = std::move(b).build();
  ASSERT_TRUE(updater.has_value());
  updater->check_deadline = std::chrono::milliseconds(1500);
  auto result = updater->check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient) << result.error().to_string();
  EXPECT_TRUE(feed_.targets().empty());
}

TEST_F(CheckTest, UnusableProxyAddressFailsAtOnce) {
  auto b = builder_for({feed_.url("/same"), feed_.url("/same")});
  b.proxy(*base::Url::parse("ftp://127.0.0.1:21"));
  auto result = std::move(b).build()->check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient);
  EXPECT_TRUE(feed_.targets().empty());
}

// ------------------------------------------------------ TLS and proxies --

TEST(CheckTls, SelfSignedServerNeedsTheFlag) {
  TrustTestCa trust;
  Feed self_signed(pki().self_cert, pki().self_key);
  auto refused = updater_for({self_signed.url("/valid")}).check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::HttpClient);
  EXPECT_TRUE(self_signed.targets().empty());

  auto accepted =
      updater_for({self_signed.url("/valid")}, {{"dangerousAcceptInvalidCerts", true}}).check();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
  EXPECT_TRUE(accepted->has_value());
}

// A certificate for another host passes only with the hostname flag.
TEST(CheckTls, OtherHostCertificateNeedsHostnameFlag) {
  TrustTestCa trust;
  Feed wrong_host(pki().wrong_host_cert, pki().wrong_host_key);
  auto refused = updater_for({wrong_host.url("/valid")}).check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::HttpClient);

  auto accepted =
      updater_for({wrong_host.url("/valid")}, {{"dangerous-accept-invalid-hostnames", true}})
          .check();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().to_string();
  EXPECT_TRUE(accepted->has_value());
}

TEST(CheckTls, TheCaComesFromSslCertFile) {
  // Without the test CA in SSL_CERT_FILE the same server is not trusted.
  Feed feed;
  ScopedEnv file("SSL_CERT_FILE", pki().self_cert.c_str());
  ScopedEnv dir("SSL_CERT_DIR", pki().empty_dir.c_str());
  auto refused = updater_for({feed.url("/valid")}).check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::HttpClient);
}

TEST(CheckTls, TheCaDirectoryComesFromSslCertDir) {
  // A hashed directory holding the test CA works as well as the file.
  const auto dir_path = pki().dir / "hashed";
  std::filesystem::create_directories(dir_path);
  std::filesystem::copy_file(pki().ca_cert, dir_path / "ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("openssl rehash " + dir_path.string() + " >/dev/null 2>&1").c_str()), 0);
  Feed feed;
  ScopedEnv file("SSL_CERT_FILE", pki().self_cert.c_str());
  ScopedEnv dir("SSL_CERT_DIR", dir_path.c_str());
  auto result = updater_for({feed.url("/valid")}).check();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->has_value());
}

TEST(CheckTls, AMissingCaFileLeavesTheDirectoryToVerify) {
  // As on systems whose store has no bundle file at the default path.
  const auto dir_path = pki().dir / "hashed-only";
  std::filesystem::create_directories(dir_path);
  std::filesystem::copy_file(pki().ca_cert, dir_path / "ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(std::system(("openssl rehash " + dir_path.string() + " >/dev/null 2>&1").c_str()), 0);
  const std::string missing = (pki().dir / "no-such-bundle.crt").string();
  Feed feed;
  ScopedEnv file("SSL_CERT_FILE", missing.c_str());
  ScopedEnv dir("SSL_CERT_DIR", dir_path.c_str());
  auto result = updater_for({feed.url("/valid")}).check();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->has_value());
  // The variables themselves are left as they were.
  EXPECT_EQ(std::getenv("SSL_CERT_FILE"), missing);
}

TEST(CheckTls, UnsetCaVariablesAreSetToTheSystemStore) {
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  Feed feed;
  auto result = updater_for({feed.url("/valid")}).check();
  // The test CA is not in the system store.
  ASSERT_FALSE(result.has_value());
  EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "/etc/ssl/certs");
}

TEST(CheckTls, TheStartUpDefaultsFillOnlyUnsetCaVariables) {
  {
    ScopedEnv file("SSL_CERT_FILE", nullptr);
    ScopedEnv dir("SSL_CERT_DIR", "/custom/certs");
    set_default_cert_environment();
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/etc/ssl/certs/ca-certificates.crt");
    EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "/custom/certs");
  }
  {
    ScopedEnv file("SSL_CERT_FILE", "/custom/bundle.crt");
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    set_default_cert_environment();
    EXPECT_STREQ(std::getenv("SSL_CERT_FILE"), "/custom/bundle.crt");
    EXPECT_STREQ(std::getenv("SSL_CERT_DIR"), "/etc/ssl/certs");
  }
}

TEST_F(CheckTest, AnOversizedManifestIsAnError) {
  // Within the bound a large manifest reads; beyond it the check stops.
  TlsServer big(pki().server_cert, pki().server_key);
  auto manifest = [](std::size_t notes) {
    return json{{"version", "1.4.0"},
                {"notes", std::string(notes, 'x')},
                {"url", "https://d/a"},
                {"signature", "S"}}
        .dump();
  };
  const std::string fits = manifest(2u << 20);
  const std::string too_big = manifest(kMaxManifestSize);
  big.routes().Get("/fits", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(fits, "application/json");
  });
  big.routes().Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(too_big, "application/json");
  });
  big.start();

  auto read = updater_for({big.url("/fits")}).check();
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_TRUE(read->has_value());

  auto refused = updater_for({big.url("/huge"), feed_.url("/valid")}).check();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::HttpClient);
  EXPECT_NE(refused.error().to_string().find("larger than"), std::string::npos)
      << refused.error().to_string();
  EXPECT_TRUE(feed_.targets().empty());
}

TEST_F(CheckTest, DeadProxyFailsWithTheClientError) {
  auto b = builder_for({feed_.url("/valid")});
  b.proxy(*base::Url::parse("http://127.0.0.1:" + std::to_string(closed_port())));
  auto result = std::move(b).build()->check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient);
  EXPECT_TRUE(feed_.targets().empty());
}

TEST_F(CheckTest, EnvironmentProxyIsUsedUnlessDisabled) {
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ScopedEnv https_proxy("https_proxy", dead_proxy.c_str());
  ScopedEnv upper("HTTPS_PROXY", dead_proxy.c_str());
  ScopedEnv all("all_proxy", nullptr);
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  auto through_env = updater_for({feed_.url("/valid")}).check();
  ASSERT_FALSE(through_env.has_value()) << "the environment's proxy was not used";
  EXPECT_EQ(through_env.error().kind(), ErrorKind::HttpClient);

  auto b = builder_for({feed_.url("/valid")});
  b.proxy_disabled(true);
  auto direct = std::move(b).build()->check();
  ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
  EXPECT_TRUE(direct->has_value());
  EXPECT_EQ(feed_.targets(), std::vector<std::string>{"/valid"});
}

TEST_F(CheckTest, TimeoutLimitsTheRequest) {
  TlsServer slow(pki().server_cert, pki().server_key);
  slow.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content(kNewer, "application/json");
  });
  slow.start();
  auto b = builder_for({slow.url("/slow"), feed_.url("/valid")});
  b.timeout(std::chrono::milliseconds(300));
  auto result = std::move(b).build()->check();
  // The first endpoint times out; the second answers.
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->has_value());
}

TEST_F(CheckTest, ZeroTimeoutIsNotUnlimited) {
  TlsServer slow(pki().server_cert, pki().server_key);
  slow.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    res.set_content(kNewer, "application/json");
  });
  slow.start();
  auto b = builder_for({slow.url("/slow")});
  b.timeout(std::chrono::milliseconds(0));
  auto result = std::move(b).build()->check();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient);
}

// ---------------------------------------------------------------- records --

class CheckRecords : public CheckTest {
 protected:
  void SetUp() override { orvia::log::attach_sink(sink_, spdlog::level::trace); }
  void TearDown() override { orvia::log::detach_sinks(); }

  std::vector<Record> updater_records() {
    std::vector<Record> out;
    for (auto& r : sink_->records()) {
      if (r.logger == kLogTarget) out.push_back(r);
    }
    return out;
  }
  bool has(spdlog::level::level_enum level, const std::string& text) {
    auto records = updater_records();
    return std::ranges::any_of(records,
                               [&](const Record& r) { return r.level == level && r.text == text; });
  }
  bool has_prefix(spdlog::level::level_enum level, const std::string& prefix) {
    auto records = updater_records();
    return std::ranges::any_of(
        records, [&](const Record& r) { return r.level == level && r.text.starts_with(prefix); });
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

TEST_F(CheckRecords, RecordsEachStepAtItsLevel) {
  const std::string dead = dead_url();
  auto result =
      updater_for({dead, feed_.url("/404"), feed_.url("/invalid"), feed_.url("/valid")}).check();
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  using spdlog::level::debug;
  using spdlog::level::err;
  EXPECT_TRUE(has(debug, "checking for updates " + dead));
  EXPECT_TRUE(has(debug, "checking for updates " + feed_.url("/valid")));
  EXPECT_TRUE(has_prefix(err, "failed to check for updates: "));
  EXPECT_TRUE(has(err, "update endpoint did not respond with a successful status code"));
  EXPECT_TRUE(has_prefix(err, "failed to deserialize update response: "));
  EXPECT_TRUE(has_prefix(debug, "update response: "));
  EXPECT_TRUE(has_prefix(debug, "parsed release response "));
  EXPECT_TRUE(has(debug, "Searching for updater target 'linux-x86_64-deb' in release data"));
  EXPECT_FALSE(has(debug, "Searching for updater target 'linux-x86_64' in release data"));
}

TEST_F(CheckRecords, RecordsProxyChoiceAndNoContent) {
  auto disabled = builder_for({feed_.url("/204")});
  disabled.proxy_disabled(true);
  ASSERT_TRUE(std::move(disabled).build()->check().has_value());
  EXPECT_TRUE(has(spdlog::level::debug, "disabling proxy"));
  EXPECT_TRUE(has(spdlog::level::debug, "update endpoint returned 204 No Content"));

  // A proxy password never reaches a record or the error text.
  auto proxied = builder_for({feed_.url("/204")});
  proxied.proxy(*base::Url::parse("http://user:s3cret@127.0.0.1:" + std::to_string(closed_port())));
  auto failed = std::move(proxied).build()->check();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string().find("s3cret"), std::string::npos)
      << failed.error().to_string();
  EXPECT_TRUE(has_prefix(spdlog::level::debug, "using proxy http://user:***@127.0.0.1:"));
  for (const auto& record : updater_records())
    EXPECT_EQ(record.text.find("s3cret"), std::string::npos) << record.text;
}

struct RedirectRow {
  const char* name;
  const char* to_scheme;  // where the https feed sends the check
  bool insecure_allowed;  // dangerousInsecureTransportProtocol
  bool followed;
};

void PrintTo(const RedirectRow& row, std::ostream* os) { *os << row.name; }

class CheckRedirect : public CheckRecords, public testing::WithParamInterface<RedirectRow> {};

// An unsigned manifest is only believed from https, after redirects too.
TEST_P(CheckRedirect, Follows) {
  const RedirectRow& row = GetParam();
  TlsServer plain;  // the same feed over plain http
  plain.routes().Get("/valid", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kNewer, "application/json");
  });
  plain.start();
  const std::string target =
      std::string(row.to_scheme) == "http" ? plain.url("/valid", "http") : feed_.url("/valid");
  TlsServer moved(pki().server_cert, pki().server_key);
  moved.routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target, 302);
  });
  moved.start();

  auto result = updater_for({moved.url("/latest.json")},
                            {{"dangerousInsecureTransportProtocol", row.insecure_allowed}})
                    .check();
  if (row.followed) {
    ASSERT_TRUE(result.has_value()) << row.name << ": " << result.error().to_string();
    EXPECT_TRUE(result->has_value()) << row.name;
    return;
  }
  ASSERT_FALSE(result.has_value()) << row.name << ": the redirect was followed";
  EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient) << row.name;
  EXPECT_TRUE(plain.targets().empty()) << row.name;
  EXPECT_TRUE(has_prefix(spdlog::level::err, "failed to check for updates: ")) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, CheckRedirect,
                         testing::Values(RedirectRow{"HttpsToHttpsIsFollowed", "https", false,
                                                     true},
                                         RedirectRow{"HttpsToHttpIsRefused", "http", false, false},
                                         RedirectRow{"HttpsToHttpWithTheFlag", "http", true, true}),
                         RowName{});

TEST(CheckLogging, TheUpdaterTargetWritesNothingByDefault) {
  auto logger = orvia::log::target(kLogTarget);
  EXPECT_EQ(logger->level(), spdlog::level::off);
  EXPECT_TRUE(logger->sinks().empty());
}

}  // namespace
}  // namespace orvia::updater
