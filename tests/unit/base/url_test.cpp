// Reading absolute URLs the way browsers do (the endpoint templates depend on
// how braces are serialised in paths and queries).
#include "base/url.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "unit/support/row_name.hpp"

namespace orvia::base {
namespace {

using test::RowName;

struct UrlRow {
  std::string input;
  std::string href;
  std::string scheme;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const UrlRow& row, std::ostream* os) { *os << testing::PrintToString(row.input); }

class UrlParse : public testing::TestWithParam<UrlRow> {};

TEST_P(UrlParse, Serialises) {
  const UrlRow& row = GetParam();
  auto url = Url::parse(row.input);
  ASSERT_TRUE(url.has_value()) << row.input << ": " << url.error();
  EXPECT_EQ(url->str(), row.href) << row.input;
  EXPECT_EQ(url->scheme(), row.scheme) << row.input;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UrlParse,
    testing::Values(
        UrlRow{"https://example.com", "https://example.com/", "https"},
        UrlRow{"HTTPS://Example.COM:443/a/b", "https://example.com/a/b", "https"},
        UrlRow{"http://example.com:80/", "http://example.com/", "http"},
        UrlRow{"https://example.com:8443/x", "https://example.com:8443/x", "https"},
        UrlRow{
            "https://example.com/{{target}}/{{arch}}/{{current_version}}",
            "https://example.com/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
            "https"},
        UrlRow{"https://example.com/latest.json?t={{target}}&v={{current_version}}",
               "https://example.com/latest.json?t={{target}}&v={{current_version}}", "https"},
        UrlRow{"https://example.com/a b?c d#e f", "https://example.com/a%20b?c%20d#e%20f", "https"},
        UrlRow{"https://example.com/a/./b/../c", "https://example.com/a/c", "https"},
        UrlRow{"https://example.com/a/..", "https://example.com/", "https"},
        UrlRow{"https://example.com/%7B", "https://example.com/%7B", "https"},
        UrlRow{"https://example.com/ä", "https://example.com/%C3%A4", "https"},
        UrlRow{"https://example.com/q?x='y'", "https://example.com/q?x=%27y%27", "https"},
        UrlRow{"https:\\\\example.com\\a\\b", "https://example.com/a/b", "https"},
        UrlRow{"  https://example.com/\t\n ", "https://example.com/", "https"},
        UrlRow{"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/", "https"},
        UrlRow{"https://127.0.0.1:8080/x", "https://127.0.0.1:8080/x", "https"},
        UrlRow{"http://0x7f.1/", "http://127.0.0.1/", "http"},
        UrlRow{"http://[::1]:9000/", "http://[::1]:9000/", "http"},
        UrlRow{"http://[2001:DB8:0:0:0:0:0:1]/", "http://[2001:db8::1]/", "http"},
        UrlRow{"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080", "socks5"},
        UrlRow{"file:///tmp/x", "file:///tmp/x", "file"},
        UrlRow{"mailto:someone@example.com", "mailto:someone@example.com", "mailto"},
        // A path that starts with an empty segment keeps its "/." so that it
        // never reads back as a host.
        UrlRow{"tps:/.//evil.example/x", "tps:/.//evil.example/x", "tps"},
        UrlRow{"web+x:/a/..//b", "web+x:/.//b", "web+x"}));

struct BadUrlRow {
  std::string input;
  std::string error;
};

// Shown in test listings instead of the row's bytes.
void PrintTo(const BadUrlRow& row, std::ostream* os) { *os << testing::PrintToString(row.input); }

class UrlReject : public testing::TestWithParam<BadUrlRow> {};

TEST_P(UrlReject, FailsWithTheReadersText) {
  auto url = Url::parse(GetParam().input);
  ASSERT_FALSE(url.has_value()) << GetParam().input << " read as " << url->str();
  EXPECT_EQ(url.error(), GetParam().error) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UrlReject,
    testing::Values(BadUrlRow{"", "relative URL without a base"},
                    BadUrlRow{"/latest.json", "relative URL without a base"},
                    BadUrlRow{"example.com/latest.json", "relative URL without a base"},
                    BadUrlRow{"https://", "empty host"}, BadUrlRow{"https://:443/x", "empty host"},
                    BadUrlRow{"https://example.com:99999/", "invalid port number"},
                    BadUrlRow{"https://example.com:12a/", "invalid port number"},
                    BadUrlRow{"https://exa mple.com/", "invalid domain character"},
                    BadUrlRow{"https://ex%20ample.com/", "invalid domain character"},
                    BadUrlRow{"http://256.1.1.1/", "invalid IPv4 address"},
                    BadUrlRow{"http://[::1/", "invalid IPv6 address"},
                    BadUrlRow{"http://[1:2:3]/", "invalid IPv6 address"}));

TEST(UrlRedacted, HidesOnlyThePassword) {
  struct Row {
    const char* input;
    const char* shown;
  };
  for (const Row& row :
       {Row{"http://user:s3cret@proxy.example:3128", "http://user:***@proxy.example:3128/"},
        Row{"https://user@feed.example/x", "https://user@feed.example/x"},
        Row{"https://feed.example/:s3cret@x", "https://feed.example/:s3cret@x"},
        Row{"https://a:b@feed.example/a:b@", "https://a:***@feed.example/a:b@"}}) {
    auto url = Url::parse(row.input);
    ASSERT_TRUE(url.has_value()) << row.input;
    EXPECT_EQ(url->redacted(), row.shown) << row.input;
  }
}

struct RedactRow {
  const char* name;
  const char* text;
  const char* shown;
};

void PrintTo(const RedactRow& row, std::ostream* os) { *os << row.name; }

class RedactUrlText : public testing::TestWithParam<RedactRow> {};

// Texts quoted in error messages and records, whether the reader took them
// or not: no password survives.
// Masks the password whether the text parses as a URL or not.
TEST_P(RedactUrlText, Masks) {
  const RedactRow& row = GetParam();
  EXPECT_EQ(redact_url_text(row.text), row.shown) << row.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RedactUrlText,
    testing::Values(RedactRow{"Parsed", "https://user:s3cret@feed.example/x",
                              "https://user:***@feed.example/x"},
                    RedactRow{"ParsedWithoutPassword", "https://user@feed.example/x",
                              "https://user@feed.example/x"},
                    RedactRow{"ParsedAtInPath", "https://feed.example/:s3cret@x",
                              "https://feed.example/:s3cret@x"},
                    RedactRow{"SlashInPasswordDoesNotParse", "https://user:s3/cret@feed.example/x",
                              "https://user:***@feed.example/x"},
                    RedactRow{"BadPortDoesNotParse", "https://user:s3cret@feed.example:99999/x",
                              "https://user:***@feed.example:99999/x"},
                    RedactRow{"SpaceInHostDoesNotParse", "https://user:s3cret@fe ed.example/",
                              "https://user:***@fe ed.example/"},
                    RedactRow{"NoSlashesAfterTheScheme", "https:user:s3cret@feed.example",
                              "https:user:***@feed.example"},
                    RedactRow{"NoScheme", "user:s3cret@feed.example/x", "user:***@feed.example/x"},
                    RedactRow{"UpperCaseKeptAsWritten", "HTTPS://user:s3cret@Feed.example/",
                              "HTTPS://user:***@Feed.example/"},
                    RedactRow{"NotAUrlAtAll", "nowhere", "nowhere"},
                    RedactRow{"UserNameAlone", "https://user@fe ed.example/",
                              "https://user@fe ed.example/"}),
    RowName{});

}  // namespace
}  // namespace orvia::base
