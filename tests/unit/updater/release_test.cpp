// Reading release manifests and choosing the download for this system.
#include "updater/release.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "unit/support/row_name.hpp"
#include "updater/updater.hpp"

namespace orvia::updater {
namespace {

using test::RowName;

using nlohmann::json;

struct ManifestRow {
  const char* name;
  const char* document;
  std::function<void(const RemoteRelease&)> check;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const ManifestRow& row, std::ostream* os) { *os << row.name; }

class ManifestAccept : public testing::TestWithParam<ManifestRow> {};

TEST_P(ManifestAccept, Reads) {
  const ManifestRow& row = GetParam();
  auto release = RemoteRelease::from_json(json::parse(row.document));
  ASSERT_TRUE(release.has_value()) << row.name << ": " << release.error().to_string();
  row.check(*release);
}

const RemoteReleaseInner::Static& as_static(const RemoteRelease& r) {
  return std::get<RemoteReleaseInner::Static>(r.data.value);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestAccept,
    testing::Values(
        ManifestRow{"StaticWithDate",
                    R"({"version":"1.4.0","notes":"Fixes","pub_date":"2024-05-01T12:00:00Z",
                        "platforms":{"linux-x86_64-deb":{"url":"https://dl.example/a.deb","signature":"S1"},
                                     "linux-x86_64":{"url":"https://dl.example/a.AppImage","signature":"S2"}}})",
                    [](const RemoteRelease& r) {
                      EXPECT_EQ(r.version.to_string(), "1.4.0");
                      EXPECT_EQ(r.notes, "Fixes");
                      ASSERT_TRUE(r.pub_date.has_value());
                      EXPECT_EQ(r.pub_date->unix_seconds(), 1714564800);
                      EXPECT_EQ(as_static(r).platforms.size(), 2u);
                      EXPECT_EQ(r.download_url("linux-x86_64-deb")->str(),
                                "https://dl.example/a.deb");
                      EXPECT_EQ(*r.signature("linux-x86_64"), "S2");
                    }},
        ManifestRow{"LeadingV",
                    R"({"version":"v1.4.0","url":"https://dl.example/a","signature":"S"})",
                    [](const RemoteRelease& r) { EXPECT_EQ(r.version.to_string(), "1.4.0"); }},
        ManifestRow{"LeadingVV",
                    R"({"version":"vv1.4.0","url":"https://dl.example/a","signature":"S"})",
                    [](const RemoteRelease& r) { EXPECT_EQ(r.version.to_string(), "1.4.0"); }},
        ManifestRow{
            "NameInsteadOfVersion",
            R"({"name":"2.0.0-rc.1+7","url":"https://dl.example/a","signature":"S"})",
            [](const RemoteRelease& r) { EXPECT_EQ(r.version.to_string(), "2.0.0-rc.1+7"); }},
        ManifestRow{"DynamicAnswersEveryKey",
                    R"({"version":"1.0.0","url":"https://dl.example/any","signature":"SIG"})",
                    [](const RemoteRelease& r) {
                      ASSERT_TRUE(
                          std::holds_alternative<RemoteReleaseInner::Dynamic>(r.data.value));
                      EXPECT_EQ(r.download_url("whatever")->str(), "https://dl.example/any");
                      EXPECT_EQ(*r.signature("darwin-aarch64"), "SIG");
                    }},
        ManifestRow{"PlatformsWinOverTopLevel",
                    R"({"version":"1.0.0","url":"https://dl.example/top","signature":"TOP",
                        "platforms":{"linux-x86_64":{"url":"https://dl.example/map","signature":"MAP"}}})",
                    [](const RemoteRelease& r) {
                      ASSERT_TRUE(std::holds_alternative<RemoteReleaseInner::Static>(r.data.value));
                      EXPECT_EQ(r.download_url("linux-x86_64")->str(), "https://dl.example/map");
                      auto missing = r.download_url("linux-x86_64-deb");
                      ASSERT_FALSE(missing.has_value());
                      EXPECT_EQ(missing.error().to_string(),
                                "the platform `linux-x86_64-deb` was not found in the response "
                                "`platforms` object");
                    }},
        ManifestRow{"NullsCountAsAbsent",
                    R"({"version":"1.0.0","notes":null,"pub_date":null,"platforms":null,
                        "url":"https://dl.example/a","signature":"S"})",
                    [](const RemoteRelease& r) {
                      EXPECT_FALSE(r.notes.has_value());
                      EXPECT_FALSE(r.pub_date.has_value());
                      EXPECT_TRUE(
                          std::holds_alternative<RemoteReleaseInner::Dynamic>(r.data.value));
                    }},
        ManifestRow{"NullTopLevelWithPlatforms",
                    R"({"version":"1.0.0","url":null,"signature":null,"platforms":{}})",
                    [](const RemoteRelease& r) { EXPECT_TRUE(as_static(r).platforms.empty()); }},
        ManifestRow{"UnknownKeysIgnored",
                    R"({"version":"1.0.0","extra":[1,2],"platforms":{"linux-x86_64":
                        {"url":"https://dl.example/a","signature":"S","size":12}}})",
                    [](const RemoteRelease& r) { EXPECT_EQ(*r.signature("linux-x86_64"), "S"); }},
        ManifestRow{
            "LaterDuplicateKeyWins",
            R"({"version":"1.0.0","version":"1.2.0","url":"https://dl.example/a","signature":"S"})",
            [](const RemoteRelease& r) { EXPECT_EQ(r.version.to_string(), "1.2.0"); }},
        ManifestRow{
            "OffsetDate",
            R"({"version":"1.0.0","pub_date":"2024-05-01T14:00:00+02:00","url":"https://dl.example/a","signature":"S"})",
            [](const RemoteRelease& r) {
              ASSERT_TRUE(r.pub_date.has_value());
              EXPECT_EQ(r.pub_date->unix_seconds(), 1714564800);
              EXPECT_EQ(r.pub_date->offset_minutes, 120);
            }}),
    RowName{});

struct BadManifestRow {
  const char* name;
  const char* document;
  std::string text;  // empty: any text, only the kind is checked
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const BadManifestRow& row, std::ostream* os) { *os << row.name; }

class ManifestReject : public testing::TestWithParam<BadManifestRow> {};

// Fails as a JSON error.
TEST_P(ManifestReject, Fails) {
  const BadManifestRow& row = GetParam();
  auto release = RemoteRelease::from_json(json::parse(row.document));
  ASSERT_FALSE(release.has_value()) << row.name;
  EXPECT_EQ(release.error().kind(), ErrorKind::Json) << row.name;
  if (!row.text.empty()) {
    EXPECT_EQ(release.error().to_string(), row.text) << row.name;
  }
  EXPECT_FALSE(release.error().to_string().empty()) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ManifestReject,
    testing::Values(
        BadManifestRow{"TwoPartVersion", R"({"version":"1.4","url":"https://d/a","signature":"S"})",
                       ""},
        BadManifestRow{"LeadingZero", R"({"version":"01.4.0","url":"https://d/a","signature":"S"})",
                       ""},
        BadManifestRow{"VersionNotString", R"({"version":140,"url":"https://d/a","signature":"S"})",
                       "invalid type: integer `140`, expected a string"},
        BadManifestRow{"VersionMissing", R"({"url":"https://d/a","signature":"S"})",
                       "missing field `version`"},
        BadManifestRow{"VersionAndName",
                       R"({"version":"1.0.0","name":"1.0.0","url":"https://d/a","signature":"S"})",
                       "duplicate field `version`"},
        BadManifestRow{
            "DateOnly",
            R"({"version":"1.0.0","pub_date":"2024-05-01","url":"https://d/a","signature":"S"})",
            "invalid value for `pub_date`: premature end of input"},
        BadManifestRow{
            "DateGarbage",
            R"({"version":"1.0.0","pub_date":"yesterday","url":"https://d/a","signature":"S"})",
            "invalid value for `pub_date`: input contains invalid characters"},
        BadManifestRow{"DynamicWithoutUrl", R"({"version":"1.0.0","signature":"S"})",
                       "the `url` field was not set on the updater response"},
        BadManifestRow{"DynamicWithoutEither", R"({"version":"1.0.0"})",
                       "the `url` field was not set on the updater response"},
        BadManifestRow{"DynamicWithoutSignature", R"({"version":"1.0.0","url":"https://d/a"})",
                       "the `signature` field was not set on the updater response"},
        BadManifestRow{
            "DynamicUrlNotUrl", R"({"version":"1.0.0","url":"a.deb","signature":"S"})",
            "invalid value: string \"a.deb\", expected a URL: relative URL without a base"},
        BadManifestRow{
            "UnreadableUrlHidesPassword",
            R"({"version":"1.0.0","url":"https://user:s3/cret@d.example/a","signature":"S"})",
            "invalid value: string \"https://user:***@d.example/a\", expected a URL: invalid port "
            "number"},
        BadManifestRow{"PlatformWithoutSignature",
                       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://d/a"}}})",
                       "missing field `signature`"},
        BadManifestRow{"PlatformWithoutUrl",
                       R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"S"}}})",
                       "missing field `url`"},
        BadManifestRow{"PlatformsNotObject", R"({"version":"1.0.0","platforms":[]})",
                       "invalid type: sequence, expected a map"},
        BadManifestRow{"NotesNotString",
                       R"({"version":"1.0.0","notes":5,"url":"https://d/a","signature":"S"})",
                       "invalid type: integer `5`, expected a string"},
        BadManifestRow{"DocumentNotObject", R"("1.0.0")",
                       "invalid type: string \"1.0.0\", expected struct RemoteRelease"}),
    RowName{});

// ------------------------------------------------------------- get_urls --

Updater updater_for_lookup(std::optional<std::string> target = std::nullopt) {
  Updater u;
  u.arch = "x86_64";
  u.target = std::move(target);
  return u;
}

RemoteRelease release_of(const char* document) {
  return *RemoteRelease::from_json(json::parse(document));
}

struct UrlsRow {
  const char* name;
  const char* document;
  std::optional<BundleType> bundle;
  std::optional<std::string> target;
  std::string url;    // expected download URL, or
  std::string error;  // expected error text
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const UrlsRow& row, std::ostream* os) { *os << row.name; }

class GetUrls : public testing::TestWithParam<UrlsRow> {};

TEST_P(GetUrls, ChoosesTheEntry) {
  const UrlsRow& row = GetParam();
  auto urls = updater_for_lookup(row.target).get_urls(release_of(row.document), row.bundle);
  if (row.error.empty()) {
    ASSERT_TRUE(urls.has_value()) << row.name << ": " << urls.error().to_string();
    EXPECT_EQ(urls->first.str(), row.url) << row.name;
  } else {
    ASSERT_FALSE(urls.has_value()) << row.name << " chose " << urls->first.str();
    EXPECT_EQ(urls.error().to_string(), row.error) << row.name;
  }
}

constexpr const char* kBoth =
    R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://d/generic","signature":"G"},
        "linux-x86_64-deb":{"url":"https://d/deb","signature":"D"},
        "linux-x86_64-rpm":{"url":"https://d/rpm","signature":"R"},
        "custom":{"url":"https://d/custom","signature":"C"}}})";
constexpr const char* kGenericOnly =
    R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://d/generic","signature":"G"}}})";
constexpr const char* kOther =
    R"({"version":"1.0.0","platforms":{"darwin-aarch64":{"url":"https://d/mac","signature":"M"}}})";
constexpr const char* kDynamic = R"({"version":"1.0.0","url":"https://d/dyn","signature":"Y"})";

INSTANTIATE_TEST_SUITE_P(
    Rows, GetUrls,
    testing::Values(
        UrlsRow{"DebEntryPreferred", kBoth, BundleType::Deb, std::nullopt, "https://d/deb", ""},
        UrlsRow{"RpmEntryForRpm", kBoth, BundleType::Rpm, std::nullopt, "https://d/rpm", ""},
        UrlsRow{"GenericFallback", kGenericOnly, BundleType::Deb, std::nullopt, "https://d/generic",
                ""},
        UrlsRow{"UnknownKindUsesGeneric", kBoth, std::nullopt, std::nullopt, "https://d/generic",
                ""},
        UrlsRow{"DynamicForAnySystem", kDynamic, BundleType::AppImage, std::nullopt,
                "https://d/dyn", ""},
        UrlsRow{"CustomTargetExactKey", kBoth, BundleType::Deb, std::string("custom"),
                "https://d/custom", ""},
        UrlsRow{"NoEntryListsKeysTried", kOther, BundleType::Deb, std::nullopt, "",
                "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were "
                "found in the "
                "response `platforms` object"},
        UrlsRow{"NoEntryAppImageKeys", kOther, BundleType::AppImage, std::nullopt, "",
                "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` "
                "were found in the "
                "response `platforms` object"},
        UrlsRow{"NoEntryUnknownKind", kOther, std::nullopt, std::nullopt, "",
                "None of the fallback platforms `[\"linux-x86_64\"]` were found in the response "
                "`platforms` "
                "object"},
        UrlsRow{"CustomTargetMissing", kBoth, BundleType::Deb, std::string("linux-arm"), "",
                "the platform `linux-arm` was not found in the response `platforms` object"}),
    RowName{});

}  // namespace
}  // namespace orvia::updater
