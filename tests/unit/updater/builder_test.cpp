// Assembling an Updater, the facts about the running copy, endpoint templates.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "updater/bundle_type.hpp"
#include "updater/updater.hpp"

namespace orvia::updater {
namespace {

using nlohmann::json;

// The parse result is dereferenced without a check, so `text` has to be a valid semantic version.
base::SemVer version(const char* text) { return *base::SemVer::parse(text); }

// Takes raw JSON through the same `read_settings` path as real settings. `json::parse` throws on
// malformed text, and the settings result is dereferenced unchecked, so `block` has to be accepted
// by both.
Config config_with(const char* block) { return *read_settings(json::parse(block)); }

// The default block holds just a key and one endpoint. A test that passes its own block replaces
// it whole, as nothing is merged, so a block without `endpoints` leaves the builder with none.
UpdaterBuilder builder(
    const char* block = R"({"pubkey":"K","endpoints":["https://feed.example/latest.json"]})") {
  return UpdaterBuilder("Orvia Business Workspace", version("0.1.1"), config_with(block));
}

// With no setter called, the optional parts stay unset and the rest comes from the constructor
// arguments, the settings block and the running process.
TEST(UpdaterBuild, FreshBuilderGivesTheDefaults) {
  auto updater = builder().build();
  ASSERT_TRUE(updater.has_value()) << updater.error().to_string();
  EXPECT_EQ(updater->context.app_name, "Orvia Business Workspace");
  EXPECT_EQ(updater->current_version.to_string(), "0.1.1");
  EXPECT_EQ(updater->arch, "x86_64");
  ASSERT_EQ(updater->endpoints.size(), 1u);
  EXPECT_EQ(updater->endpoints[0].str(), "https://feed.example/latest.json");
  EXPECT_TRUE(updater->context.headers.empty());
  EXPECT_FALSE(updater->timeout.has_value());
  EXPECT_FALSE(updater->context.proxy.has_value());
  EXPECT_FALSE(updater->context.proxy_disabled);
  EXPECT_FALSE(updater->target.has_value());
  EXPECT_TRUE(updater->context.installer_args.empty());
  EXPECT_TRUE(updater->context.current_exe_args.empty());
  EXPECT_FALSE(updater->version_comparator);
  EXPECT_FALSE(updater->context.client_customizer);
  // On Linux this link names the running binary, so the expected path holds wherever the tests are
  // built.
  EXPECT_EQ(updater->context.executable_path, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(updater->context.bundle_type, BundleType::Deb);
}

// A settings block without `endpoints` is still read successfully; the lack of them shows only
// when `build()` runs.
TEST(UpdaterBuild, NoEndpointsFails) {
  auto updater = builder(R"({"pubkey":"K"})").build();
  ASSERT_FALSE(updater.has_value());
  EXPECT_EQ(updater.error().to_string(), "Updater does not have any endpoints set.");

  // The builder's own list replaces the settings' list, even when empty.
  auto explicit_empty = builder().endpoints({}).build();
  ASSERT_FALSE(explicit_empty.has_value());
  EXPECT_EQ(explicit_empty.error().kind(), ErrorKind::NoEndpoints);

  // The opposite case: the settings give no list, and the one set on the builder is enough.
  auto replaced = builder(R"({"pubkey":"K"})")
                      .endpoints({*base::Url::parse("https://other.example/x")})
                      .build();
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->endpoints.at(0).str(), "https://other.example/x");
}

// An executable that cannot be resolved fails the build even with a path set.
TEST(UpdaterBuild, UnresolvableExecutableFailsWithAPath) {
  // The resolver is replaced by one that fails, so the error path runs although the real lookup
  // would succeed. `b` is moved from by the build and not used again.
  auto b = builder();
  b.executable_path("/opt/Orvia.AppImage");
  b.executable_resolver([]() -> std::expected<std::filesystem::path, std::string> {
    return std::unexpected(std::string("No such file or directory (os error 2)"));
  });
  auto updater = std::move(b).build();
  ASSERT_FALSE(updater.has_value());
  // The resolver reports a plain string; the build turns it into an `Io` error and leaves the text
  // unchanged.
  EXPECT_EQ(updater.error().kind(), ErrorKind::Io);
  EXPECT_EQ(updater.error().to_string(), "No such file or directory (os error 2)");
}

// Sets the optional fields through the builder and checks that each arrives in the built Updater,
// next to the installer arguments that come from the settings alone.
TEST(UpdaterBuild, SetFieldsCarryOver) {
  // The builder stays in a named variable because `header()` returns a result that may hold an
  // error, so its outcome is checked before the build.
  auto b = builder(R"({"pubkey":"K","endpoints":["https://feed.example/"],
                       "windows":{"installerArgs":["/S"]}})");
  b.executable_path("/opt/Orvia.AppImage");
  // Repeated calls append: {"orvia", "--flag"} followed by {"more"} gives three arguments in that
  // order.
  b.current_exe_args({"orvia", "--flag"}).current_exe_args({"more"});
  b.timeout(std::chrono::milliseconds(1500))
      .target("custom")
      .proxy(*base::Url::parse("http://127.0.0.1:3128"));
  // The comparator is only carried along here; the test checks that one is present and does not
  // call it.
  b.version_comparator([](base::SemVer, RemoteRelease) { return true; });
  ASSERT_TRUE(b.header("X-Token", "abc").has_value());
  auto updater = std::move(b).build();
  ASSERT_TRUE(updater.has_value()) << updater.error().to_string();
  EXPECT_EQ(updater->context.executable_path, "/opt/Orvia.AppImage");
  // No builder call set this; it comes from `windows.installerArgs` in the settings block.
  EXPECT_EQ(updater->context.installer_args, std::vector<std::string>{"/S"});
  EXPECT_EQ(updater->context.current_exe_args,
            (std::vector<std::string>{"orvia", "--flag", "more"}));
  EXPECT_EQ(updater->timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(updater->target, "custom");
  // Parsing normalises the URL, so the empty path given above comes back as "/".
  EXPECT_EQ(updater->context.proxy->str(), "http://127.0.0.1:3128/");
  // Set as "X-Token" and found as "x-token": header names are looked up without regard to case.
  EXPECT_EQ(updater->context.headers.get("x-token"), "abc");
  ASSERT_TRUE(updater->version_comparator);
}

struct HeaderRow {
  const char* name;
  const char* value;
  // Whether `header()` should accept the pair.
  bool ok;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const HeaderRow& row, std::ostream* os) {
  *os << testing::PrintToString(std::string(row.name) + ": " + row.value);
}

class BuilderHeader : public testing::TestWithParam<HeaderRow> {};

// An accepted pair can be read back unchanged, including a tab or an empty value. A rejected pair
// gives an error with a message and leaves the header list empty, so a failed call adds nothing.
TEST_P(BuilderHeader, ValidatesNameAndValue) {
  const HeaderRow& row = GetParam();
  auto b = builder();
  auto result = b.header(row.name, row.value);
  ASSERT_EQ(result.has_value(), row.ok) << "[" << row.name << "] [" << row.value << "]";
  if (!row.ok) {
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpRequestBuild);
    EXPECT_FALSE(result.error().to_string().empty());
    EXPECT_TRUE(b.headers().empty());
  } else {
    EXPECT_EQ(b.headers().get(row.name), row.value);
  }
}

// Names may use the punctuation HTTP allows in a token but may not be empty or hold a space or
// colon. Values may be empty or hold a tab, but not LF, CR or DEL; the first two would end the
// header line. With no name generator given, gtest numbers the cases, as names like "Bad Name" are
// not valid there.
INSTANTIATE_TEST_SUITE_P(
    Rows, BuilderHeader,
    testing::Values(HeaderRow{"Authorization", "Bearer x", true},
                    HeaderRow{"X-A!#$%&'*+-.^_`|~", "v", true}, HeaderRow{"X-Tab", "a\tb", true},
                    HeaderRow{"X-Empty", "", true}, HeaderRow{"", "v", false},
                    HeaderRow{"Bad Name", "v", false}, HeaderRow{"Bad:Name", "v", false},
                    HeaderRow{"X-A", "line\nbreak", false}, HeaderRow{"X-A", "cr\rx", false},
                    HeaderRow{"X-A", "del\x7f", false}));

// ---------------------------------------------------------------- templates --

TEST(EncodeVersion, EncodesPlusControlAndHighBytes) {
  // A plus sign is often read as a space in a query, so build metadata has to travel as %2B.
  EXPECT_EQ(encode_version("1.2.0+7"), "1.2.0%2B7");
  EXPECT_EQ(encode_version("2.0.1-rc.1+5.x"), "2.0.1-rc.1%2B5.x");
  // Each control or high byte becomes its own upper-case escape, so the two bytes C3 A4 give
  // %C3%A4, while the space is left alone. In the literal, the space also ends the \xa4 escape;
  // without it the "b" would be taken as another hex digit.
  EXPECT_EQ(encode_version(std::string("a\x01\x7f\xc3\xa4 b")), "a%01%7F%C3%A4 b");
}

struct TemplateRow {
  const char* endpoint;
  const char* version;
  std::string target;
  std::string bundle;
  std::string expected;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const TemplateRow& row, std::ostream* os) { *os << row.endpoint; }

class EndpointTemplate : public testing::TestWithParam<TemplateRow> {};

// The architecture is the same for each row; version, target and bundle name vary.
TEST_P(EndpointTemplate, Expands) {
  const TemplateRow& row = GetParam();
  auto url = expand_endpoint(*base::Url::parse(row.endpoint), version(row.version), row.target,
                             "x86_64", row.bundle);
  ASSERT_TRUE(url.has_value()) << row.endpoint << ": " << url.error().to_string();
  EXPECT_EQ(url->str(), row.expected) << row.endpoint;
}

// Placeholders are replaced in both path and query, and at each occurrence: version 2.0.1+5
// appears twice as 2.0.1%2B5. A template without placeholders passes through unchanged, and an
// unknown name such as {{other}} is kept with its braces percent-encoded instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Rows, EndpointTemplate,
    testing::Values(
        TemplateRow{"https://feed.example/{{target}}/{{arch}}/{{current_version}}", "0.1.1",
                    "linux", "deb", "https://feed.example/linux/x86_64/0.1.1"},
        TemplateRow{"https://feed.example/"
                    "latest.json?t={{target}}&a={{arch}}&v={{current_version}}&b={{bundle_type}}",
                    "0.1.1", "linux", "deb",
                    "https://feed.example/latest.json?t=linux&a=x86_64&v=0.1.1&b=deb"},
        TemplateRow{"https://feed.example/{{current_version}}?v={{current_version}}", "2.0.1+5",
                    "linux", "deb", "https://feed.example/2.0.1%2B5?v=2.0.1%2B5"},
        TemplateRow{"https://feed.example/{{bundle_type}}/{{bundle_type}}", "1.0.0", "linux",
                    "unknown", "https://feed.example/unknown/unknown"},
        TemplateRow{"https://feed.example/{{target}}", "1.0.0", "my-target", "deb",
                    "https://feed.example/my-target"},
        TemplateRow{"https://feed.example/static.json", "1.0.0", "linux", "deb",
                    "https://feed.example/static.json"},
        TemplateRow{"https://feed.example/{{other}}", "1.0.0", "linux", "deb",
                    "https://feed.example/%7B%7Bother%7D%7D"}));

// Unlike the version, the target is not escaped before it is inserted. In "a#b c" the # therefore
// starts a fragment, and only the space is encoded, when the result is read as a URL.
TEST(EndpointTemplate, AnExpansionThatIsNoURLIsAUrlError) {
  auto url = expand_endpoint(*base::Url::parse("https://feed.example/x?t={{target}}"),
                             version("1.0.0"), "a#b c", "x86_64", "deb");
  ASSERT_TRUE(url.has_value());  // inserted as-is, the reader encodes what it must
  EXPECT_EQ(url->str(), "https://feed.example/x?t=a#b%20c");

  // The template itself parses with its placeholder in the host. Only the expanded host, "bad
  // host.example", is refused because of its space, and the parser's message is passed on.
  auto broken = expand_endpoint(*base::Url::parse("https://{{target}}.example/"), version("1.0.0"),
                                "bad host", "x86_64", "deb");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), ErrorKind::UrlSyntax);
  EXPECT_EQ(broken.error().to_string(), "invalid domain character");
}

// ------------------------------------------------------------ bundle marker --

struct MarkerRow {
  std::string marker;
  // Empty when the marker stands for no known kind; the name is then "unknown".
  std::optional<BundleType> type;
  std::string name;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const MarkerRow& row, std::ostream* os) { *os << testing::PrintToString(row.marker); }

class BundleMarker : public testing::TestWithParam<MarkerRow> {};

// Checks the marker lookup and the naming of its result together, so the fallback name is covered
// too.
TEST_P(BundleMarker, NamesTheKind) {
  const MarkerRow& row = GetParam();
  EXPECT_EQ(bundle_type_from_marker(row.marker), row.type) << row.marker;
  EXPECT_EQ(bundle_type_name(bundle_type_from_marker(row.marker)), row.name) << row.marker;
}

// The whole marker has to match exactly. Lower case, one letter too many or too few, another
// prefix and an empty string all give no type, and so does the UNK ending.
INSTANTIATE_TEST_SUITE_P(
    Rows, BundleMarker,
    testing::Values(MarkerRow{"__DRUVO_BUNDLE_TYPE_VAR_DEB", BundleType::Deb, "deb"},
                    MarkerRow{"__DRUVO_BUNDLE_TYPE_VAR_RPM", BundleType::Rpm, "rpm"},
                    MarkerRow{"__DRUVO_BUNDLE_TYPE_VAR_APP", BundleType::AppImage, "appimage"},
                    MarkerRow{"__DRUVO_BUNDLE_TYPE_VAR_MSI", BundleType::Msi, "msi"},
                    MarkerRow{"__DRUVO_BUNDLE_TYPE_VAR_NSS", BundleType::Nsis, "nsis"},
                    MarkerRow{"__DRUVO_BUNDLE_TYPE_VAR_UNK", std::nullopt, "unknown"},
                    MarkerRow{"__DRUVO_BUNDLE_TYPE_VAR_deb", std::nullopt, "unknown"},
                    MarkerRow{"__DRUVO_BUNDLE_TYPE_VAR_DEBX", std::nullopt, "unknown"},
                    MarkerRow{"__DRUVO_BUNDLE_TYPE_VAR_DE", std::nullopt, "unknown"},
                    MarkerRow{"__OTHER_BUNDLE_TYPE_VAR_DEB", std::nullopt, "unknown"},
                    MarkerRow{"", std::nullopt, "unknown"}));

// The defaults test above depends on this marker as well: a builder with nothing set takes its
// bundle type, Deb, from the running build.
TEST(BundleMarker, ThisBuildCarriesTheDebMarker) {
  EXPECT_EQ(current_bundle_marker(), "__DRUVO_BUNDLE_TYPE_VAR_DEB");
  EXPECT_EQ(current_bundle_type(), BundleType::Deb);
}

}  // namespace
}  // namespace orvia::updater
