// A catalogue of hostile inputs for everything the updater reads from
// outside: the release feed's answer, the settings block of a variant build,
// the downloaded bytes with their signature texts, and response heads. Each
// row is one concrete input and the exact error it must end in; every row
// also checks that nothing was left in the temporary locations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bounded_json.hpp"
#include "signing_helpers.hpp"
#include "test_servers.hpp"
#include "unit/support/row_name.hpp"
#include "updater/base64.hpp"
#include "updater/download.hpp"
#include "updater/settings.hpp"
#include "updater/updater.hpp"

namespace orvia::updater {
namespace {

using namespace std::string_literals;
using test::fixture_base64;
using test::HttpServer;
using test::minisign_fixture;
using test::RawServer;
using test::read_file;
using test::RowName;
using test::ScopedEnv;
using test::TempDir;

// Points every temporary location at fresh directories; `untouched` says
// whether they are still empty.
class TempLocations {
 public:
  // The variables are set while the members are built and the directories are created afterwards,
  // so an object of this class must be complete before the code under test looks for a temporary
  // location.
  TempLocations()
      : tmp_env_("TMPDIR", (root_.path() / "tmp").c_str()),
        cache_env_("XDG_CACHE_HOME", (root_.path() / "cache").c_str()) {
    std::filesystem::create_directories(root_.path() / "tmp");
    std::filesystem::create_directories(root_.path() / "cache");
  }
  // Both directories must also still exist, since is_empty throws for a missing path.
  bool untouched() const {
    return std::filesystem::is_empty(root_.path() / "tmp") &&
           std::filesystem::is_empty(root_.path() / "cache");
  }

 private:
  // Must stay the first member: members are built in the order of declaration, and the two below
  // take their paths from it. In the reverse order of destruction, the directory outlives both.
  TempDir root_;
  ScopedEnv tmp_env_;
  ScopedEnv cache_env_;
};

// Builds `depth` arrays around `inner`, so nested(2) is "[[0]]". A row that places it in an object
// adds one more level.
std::string nested(int depth, const std::string& inner = "0") {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ------------------------------------------------------- feed answers --

enum class Result { Offer, Nothing, Error };

struct ManifestRow {
  const char* name;
  std::string body;  // served with 200 as application/json
  Result result;
  // Compared for Error rows only; the Offer and Nothing rows pass an empty value to reach the next
  // field.
  ErrorKind kind = ErrorKind::Json;
  // A placeholder is needed because the endpoint's address is not known until the test has started
  // its server.
  std::string text;  // exact display text; "{url}" stands for the endpoint
};

void PrintTo(const ManifestRow& row, std::ostream* os) { *os << row.name; }

// The running version is 0.1.1, so a manifest with 9.0.0 gives an offer and one with 0.1.1 gives
// nothing. The insecure transport flag is set because the test server's endpoint would otherwise
// be refused for not being https.
Updater updater_for(const std::string& endpoint) {
  auto config = Config::from_json({{"pubkey", fixture_base64("test.pub")},
                                   {"endpoints", {endpoint}},
                                   {"dangerousInsecureTransportProtocol", true}});
  auto built =
      UpdaterBuilder("Orvia Business Workspace", *base::SemVer::parse("0.1.1"), *config).build();
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

constexpr const char* kParseError = "error decoding response body for url ({url}): ";
// Starts with a comma and ends with the closing brace, so a row writes an object that is still
// open, as in {"version":"9.0.0", and appends this to get a complete manifest.
const std::string kTail = R"(,"url":"https://dl.example/a.deb","signature":"Uw=="})";

class HostileManifest : public testing::TestWithParam<ManifestRow> {};

// Ends in its error, an offer or nothing, and leaves no file behind.
TEST_P(HostileManifest, Handled) {
  const ManifestRow& row = GetParam();
  // Comes before the server and the updater, so that whatever they write to a temporary location
  // goes to the fresh directories.
  TempLocations temp;
  HttpServer feed;
  feed.routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(row.body, "application/json");
  });
  feed.start();
  const std::string url = feed.url("/latest.json");

  // The result has two layers: the outer one holds a value or an error, and the inner one is empty
  // when the check succeeded but there is nothing to install. Offer and Nothing differ in the
  // inner layer alone.
  auto result = updater_for(url).check();
  switch (row.result) {
    case Result::Offer:
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_TRUE(result->has_value());
      break;
    case Result::Nothing:
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_FALSE(result->has_value());
      break;
    case Result::Error:
      ASSERT_FALSE(result.has_value());
      // The kinds are compared by name, so a failed row shows readable words instead of enum
      // values.
      EXPECT_EQ(kind_name(result.error().kind()), kind_name(row.kind));
      EXPECT_EQ(result.error().to_string(), replace_all(row.text, "{url}", url));
      break;
  }
  EXPECT_TRUE(temp.untouched());
}

// The object around the arrays counts as a level: nested(127) makes 128 and passes, nested(128)
// makes 129 and fails. A body that is not acceptable JSON ends as HttpClient with the kParseError
// prefix; valid JSON that does not describe a release ends as Json, or as NoPlatformEntry. Columns
// count bytes from one: in {"version":"9.0.0 the last zero is byte 17, so the bad byte is reported
// at 18. The s suffix keeps texts with a NUL whole and lets a plain pointer be joined to them.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostileManifest,
    testing::Values(
        // Deep and huge JSON.
        ManifestRow{"NestedPastTheLimit", R"({"version":"9.0.0","extra":)" + nested(128) + kTail,
                    Result::Error, ErrorKind::HttpClient,
                    kParseError + "JSON nested deeper than 128 levels"s},
        ManifestRow{"Nested100000Deep", R"({"version":"9.0.0","extra":)" + nested(100000) + kTail,
                    Result::Error, ErrorKind::HttpClient,
                    kParseError + "JSON nested deeper than 128 levels"s},
        ManifestRow{"NestedWithinTheLimit",
                    R"({"version":"9.0.0","extra":)" + nested(127) + kTail,
                    Result::Offer,
                    {},
                    ""},
        ManifestRow{"FiveMegabyteNotesRead",
                    R"({"version":"9.0.0","notes":")" + std::string(5 << 20, 'n') + "\"" + kTail,
                    Result::Offer,
                    {},
                    ""},
        ManifestRow{"NoneOf100000Platforms",
                    [] {
                      // Builds keys p0 to p99999, none of which is a platform the updater looks
                      // for. The expected error lists the two names that were wanted and not the
                      // ones offered, so its length does not grow with the answer.
                      std::string body = R"({"version":"9.0.0","platforms":{)";
                      for (int i = 0; i < 100000; ++i) {
                        // The comma goes before all entries but the first. Doubled braces are
                        // fmt's way to write a single one.
                        body +=
                            (i ? "," : "") +
                            fmt::format(R"("p{}":{{"url":"https://d/{}","signature":"S"}})", i, i);
                      }
                      // This is not a format string, so both braces are real: one closes
                      // `platforms`, the other the manifest.
                      return body + "}}";
                    }(),
                    Result::Error, ErrorKind::NoPlatformEntry,
                    "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` "
                    "were found in the "
                    "response `platforms` object"},
        // Duplicate keys: the later value counts, `version` with `name` is refused.
        ManifestRow{"SecondVersionWins",
                    R"({"version":"9.0.0","version":"0.1.1")" + kTail,
                    Result::Nothing,
                    {},
                    ""},
        ManifestRow{
            "SecondPlatformsWin",
            R"({"version":"9.0.0","platforms":{"linux-x86_64":{"url":"https://d/a","signature":"S"}},"platforms":{}})",
            Result::Error, ErrorKind::NoPlatformEntry,
            "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found "
            "in the "
            "response `platforms` object"},
        ManifestRow{"VersionAndName", R"({"version":"9.0.0","name":"9.0.0")" + kTail, Result::Error,
                    ErrorKind::Json, "duplicate field `version`"},
        // NUL and invalid UTF-8 in every text.
        ManifestRow{"NulInVersion", R"({"version":"9.0.0\u0000")" + kTail, Result::Error,
                    ErrorKind::Json, "invalid character in patch version number: \"0\0\""s},
        // In a path NUL is percent-encoded like every control character.
        ManifestRow{
            "NulInUrlPathIsEncoded",
            R"({"version":"9.0.0","url":"https://dl.example/a\u0000.deb","signature":"Uw=="})",
            Result::Offer,
            {},
            ""},
        ManifestRow{
            "NulInHost",
            R"({"version":"9.0.0","url":"https://dl.exa\u0000mple/a","signature":"Uw=="})",
            Result::Error, ErrorKind::Json,
            "invalid value: string \"https://dl.exa\0mple/a\", expected a URL: invalid domain character"s},
        ManifestRow{"NulInPubDate",
                    R"({"version":"9.0.0","pub_date":"2024-05-01T12:00:00Z\u0000")" + kTail,
                    Result::Error, ErrorKind::Json, "invalid value for `pub_date`: trailing input"},
        ManifestRow{"NulInNotesIsJustText",
                    R"({"version":"9.0.0","notes":"a\u0000b")" + kTail,
                    Result::Offer,
                    {},
                    ""},
        ManifestRow{
            "InvalidUtf8InVersion", "{\"version\":\"9.0.0\xff\"" + kTail, Result::Error,
            ErrorKind::HttpClient,
            kParseError +
                "[json.exception.parse_error.101] parse error at line 1, column 18: syntax error "
                "while "
                "parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"9.0.0\xff'"s},
        ManifestRow{
            "InvalidUtf8InNotes", "{\"version\":\"9.0.0\",\"notes\":\"\xc3\x28\"" + kTail,
            Result::Error, ErrorKind::HttpClient,
            kParseError +
                "[json.exception.parse_error.101] parse error at line 1, column 30: syntax error "
                "while "
                "parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xc3\x28'"s},
        ManifestRow{"LoneSurrogateEscape", R"({"version":"9.0.0","notes":"\ud800")" + kTail,
                    Result::Error, ErrorKind::HttpClient,
                    kParseError + "[json.exception.parse_error.101] parse error at line 1, column "
                                  "35: syntax error while "
                                  "parsing value - invalid string: surrogate U+D800..U+DBFF must "
                                  "be followed by U+DC00..U+DFFF; "
                                  "last read: '\"\\ud800\"'"s},
        // Numbers past 2^53 and 2^64.
        ManifestRow{"VersionPast2To64", R"({"version":"18446744073709551616.0.0")" + kTail,
                    Result::Error, ErrorKind::Json,
                    "major version number too large: \"18446744073709551616\""},
        ManifestRow{"VersionNumberPast2To53", R"({"version":9007199254740993)" + kTail,
                    Result::Error, ErrorKind::Json,
                    "invalid type: integer `9007199254740993`, expected a string"},
        ManifestRow{"SignaturePast2To64",
                    R"({"version":"9.0.0","url":"https://d/a","signature":18446744073709551616})",
                    Result::Error, ErrorKind::Json,
                    "invalid type: floating point `1.8446744073709552e+19`, expected a string"},
        ManifestRow{
            "NumberBeyondDouble", R"({"version":"9.0.0","size":1e400)" + kTail, Result::Error,
            ErrorKind::HttpClient,
            kParseError + "[json.exception.out_of_range.406] number overflow parsing '1e400'"s},
        // Not a manifest at all.
        ManifestRow{
            "EmptyBody", "", Result::Error, ErrorKind::HttpClient,
            kParseError +
                "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
                "while "
                "parsing value - unexpected end of input; expected '[', '{', or a literal"s},
        ManifestRow{"TopLevelArray", "[]", Result::Error, ErrorKind::Json,
                    "invalid type: sequence, expected struct RemoteRelease"},
        ManifestRow{"TwoDocuments", R"({"version":"9.0.0"}{"version":"9.0.1"})", Result::Error,
                    ErrorKind::HttpClient,
                    kParseError + "[json.exception.parse_error.101] parse error at line 1, column "
                                  "20: syntax error while "
                                  "parsing value - unexpected '{'; expected end of input"s}),
    RowName{});

// More than the manifest limit is refused while it streams in, whether the
// server announces the size or not; the rest of the body is never read.
TEST(HostileManifestSize, OverAHundredMegabytesIsRefused) {
  // One byte more than 100 MiB, against a limit of 8388608 bytes that the error names. The 92 MiB
  // between them leave ample room to tell an early stop from a body that was served whole.
  constexpr std::size_t kAnnounced = 100 * 1024 * 1024 + 1;
  // Blanks are legal whitespace before a JSON value, so no syntax error can come ahead of the size
  // limit.
  const std::string block(64 * 1024, ' ');
  // A server that announces the length lets the client refuse early, while a chunked answer can be
  // refused only by counting what arrives. Both must end in the same error.
  for (const bool announced : {true, false}) {
    TempLocations temp;
    HttpServer feed;
    std::size_t served = 0;
    // Serves the block that starts at `offset`. The total is 1600 blocks of 65536 bytes and one
    // byte more, so the last call writes a single byte. `served` is set before the write and thus
    // counts bytes offered, even if the client is gone.
    auto provide = [&](std::size_t offset, httplib::DataSink& sink) {
      const std::size_t n = std::min(block.size(), kAnnounced - offset);
      served = offset + n;
      // A failed write returns false, which tells the server to give up on this body.
      return sink.write(block.data(), n);
    };
    // The form for a known length also passes the number of bytes left. It can be ignored, because
    // `provide` already stops at kAnnounced.
    auto provide_range = [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      return provide(offset, sink);
    };
    feed.routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
      if (announced) {
        res.set_content_provider(kAnnounced, "application/json", provide_range);
      } else {
        res.set_chunked_content_provider("application/json",
                                         [&](std::size_t offset, httplib::DataSink& sink) {
                                           // A chunked body has no length to end it, so the end
                                           // must be signalled with done(). Without this the
                                           // provider would be called again and again with nothing
                                           // left to send.
                                           if (offset >= kAnnounced) {
                                             sink.done();
                                             return true;
                                           }
                                           return provide(offset, sink);
                                         });
      }
    });
    feed.start();
    const std::string url = feed.url("/latest.json");
    auto result = updater_for(url).check();
    // The label tells which of the two passes failed, since both run the same checks.
    ASSERT_FALSE(result.has_value()) << (announced ? "announced" : "chunked");
    EXPECT_EQ(result.error().kind(), ErrorKind::HttpClient);
    EXPECT_EQ(result.error().to_string(), "error decoding response body for url (" + url +
                                              "): the answer is larger than 8388608 bytes");
    // The handler updates `served` while the server runs, so the server is stopped before the
    // count is read.
    feed.stop();
    // Reaching kAnnounced would mean that the whole body had been offered to a client that should
    // have hung up long before.
    EXPECT_LT(served, kAnnounced);
    EXPECT_TRUE(temp.untouched());
  }
}

// ------------------------------------------------------ settings block --

struct SettingsRow {
  const char* name;
  std::string text;   // the block as a variant build would embed it
  // Holds either the parser's message or that of read_settings; the row does not say which of the
  // two stages refuses the block.
  std::string error;  // exact; empty when the block is accepted
};

void PrintTo(const SettingsRow& row, std::ostream* os) { *os << row.name; }

class HostileSettings : public testing::TestWithParam<SettingsRow> {};

// Is refused with its error, or read safely.
TEST_P(HostileSettings, Handled) {
  const SettingsRow& row = GetParam();
  // The stages run as in use: text to JSON, then JSON to settings. The second is tried only when
  // the first succeeds, and the errors of both end up in one string that stays empty when the
  // block is accepted.
  auto block = base::parse_json(row.text);
  std::string error;
  if (!block) {
    error = block.error();
  } else if (auto settings = read_settings(*block); !settings) {
    error = settings.error().to_string();
  }
  EXPECT_EQ(error, row.error);
}

// A valid key field without braces. Rows add it so that a missing key cannot be the reason for
// their error; PubkeyMissing leaves it out for that very error.
const std::string kKey = R"("pubkey":"K")";

// A key repeated in the same spelling keeps its later value: the second endpoint list is http, and
// the complaint about https shows that it replaced the first. A field given under its name and its
// alias is a duplicate instead. Parser messages have no url prefix here, because the text does not
// come from a request. As a JSON number 18446744073709551616, which is 2^64, no longer fits an
// integer and is reported as floating point.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostileSettings,
    testing::Values(
        SettingsRow{
            "NulInEndpointHost", R"({"endpoints":["https://feed\u0000.example/"],)" + kKey + "}",
            "invalid value: string \"https://feed\0.example/\", expected a URL: invalid domain character"s},
        SettingsRow{"InvalidUtf8InPubkey", "{\"pubkey\":\"\xfe\"}",
                    "[json.exception.parse_error.101] parse error at line 1, column 12: syntax "
                    "error while parsing "
                    "value - invalid string: ill-formed UTF-8 byte; last read: '\"\xfe'"},
        SettingsRow{"FlagAsNumberPast2To64",
                    R"({"dangerousAcceptInvalidCerts":18446744073709551616,)" + kKey + "}",
                    "invalid type: floating point `1.8446744073709552e+19`, expected a boolean"},
        SettingsRow{"FlagAsString", R"({"dangerousInsecureTransportProtocol":"true",)" + kKey + "}",
                    "invalid type: string \"true\", expected a boolean"},
        SettingsRow{
            "FlagAndItsAlias",
            R"({"dangerousAcceptInvalidHostnames":false,"dangerous-accept-invalid-hostnames":true,)" +
                kKey + "}",
            "duplicate field `dangerousAcceptInvalidHostnames`"},
        SettingsRow{"SecondEndpointsWin",
                    R"({"endpoints":["https://a.example/"],"endpoints":["http://b.example/"],)" +
                        kKey + "}",
                    "The configured updater endpoint must use a secure protocol like `https`."},
        SettingsRow{"NestedPastTheLimit", R"({"extra":)" + nested(200) + "," + kKey + "}",
                    "JSON nested deeper than 128 levels"},
        SettingsRow{"PubkeyMissing", R"({"endpoints":[]})", "missing field `pubkey`"},
        SettingsRow{"FileSchemeEndpoint", R"({"endpoints":["file:///etc/passwd"],)" + kKey + "}",
                    "The configured updater endpoint must use a secure protocol like `https`."},
        SettingsRow{"InstallerArgsPast2To53",
                    R"({"windows":{"installerArgs":[9007199254740993]},)" + kKey + "}",
                    "invalid type: integer `9007199254740993`, expected a string"},
        SettingsRow{"UnknownModeWithNul",
                    R"({"windows":{"installMode":"quiet\u0000"},)" + kKey + "}",
                    "unknown variant `quiet\0`, expected one of `basicUi`, `quiet`, `passive`"s}),
    RowName{});

// ------------------------------------------------ signatures and bytes --

// The release file, its key and signature texts before the base64 layer.
const std::string kPayload = read_file(minisign_fixture("release.bin"));
// These texts are read while the program starts, in the order they stand in the file. The base64
// forms further down are made from them and have to stay below.
const std::string kPub = read_file(minisign_fixture("test.pub"));
const std::string kSig = read_file(minisign_fixture("release.bin.minisig"));

// A line counts only once its line feed is found, so text after the last one is dropped: "a\nb"
// gives just "a". An empty line is kept as an empty string.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Puts `end` after the last line as well, which makes join(lines_of(text)) equal to a text that
// ends in a line feed. With "\r\n" it turns the same lines into the other line-end style.
std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string out;
  for (const auto& line : lines) out += line + end;
  return out;
}

// The signature line's bytes (algorithm, key id, signature) with `edit`
// applied, written back in base64.
template <class Edit>
std::string with_signature_bytes(Edit edit) {
  auto lines = lines_of(kSig);
  // The line decodes to 74 bytes: two for the algorithm, eight for the key id and 64 for the
  // signature. An edit at offset 1 thus hits the algorithm, and one from 2 up to but not including
  // 10 hits the key id. value() throws if the fixture's line is not base64.
  std::string bytes = decode_base64(lines[1]).value();
  edit(bytes);
  lines[1] = encode_base64(bytes);
  return join(lines);
}

// The texts have base64 at two depths: the whole file is encoded once, and inside it the key and
// signature lines are base64 again. Rows change one depth and encode the result anew, so the error
// shows which depth was reached.
struct SignatureRow {
  const char* name;
  std::string signature;  // base64 layer included
  std::string pubkey;     // base64 layer included
  std::string payload;    // what the server sends
  // Has to be filled in for accepted rows too, but is compared only when `text` is not empty.
  ErrorKind kind;
  std::string text;  // exact display text; empty when the download is accepted
};

void PrintTo(const SignatureRow& row, std::ostream* os) { *os << row.name; }

const std::string kSigB64 = encode_base64(kSig);
const std::string kPubB64 = encode_base64(kPub);

class HostileSignature : public testing::TestWithParam<SignatureRow> {};

// The download ends in its error.
TEST_P(HostileSignature, Handled) {
  const SignatureRow& row = GetParam();
  TempLocations temp;
  HttpServer server;
  server.routes().Get("/release.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(row.payload, "application/octet-stream");
  });
  server.start();
  // The update is filled in by hand, without a feed, so the row's texts reach the download
  // unchanged.
  Update update;
  update.download_url = base::Url::parse(server.url("/release.bin")).value();
  update.signature = row.signature;
  update.context.config.pubkey = row.pubkey;

  int finished = 0;
  TransferHooks hooks;
  hooks.on_download_finish = [&] { ++finished; };
  auto bytes = download(update, hooks);
  // Holds for failing rows as well, even those whose key or signature cannot be decoded: the
  // transfer runs to its end before the check's outcome is returned. A finished download is
  // therefore not yet an accepted one.
  EXPECT_EQ(finished, 1);
  if (row.text.empty()) {
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    // The caller gets exactly the bytes that were served, with nothing of the signature in them.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), row.payload);
  } else {
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(kind_name(bytes.error().kind()), kind_name(row.kind));
    EXPECT_EQ(bytes.error().to_string(), row.text);
  }
  EXPECT_TRUE(temp.untouched());
}

// The braces stand for the signature as it was passed in, still in base64, because the decoded
// bytes are not text that could be shown. The row fills them with replace_all.
const std::string kNotUtf8Text =
    "The signature {} could not be decoded, please check if it is a valid base64 string. The "
    "signature must be the "
    "contents of the `.sig` file generated by the Druvo bundler, as a string.";

// The key is looked at before the signature: with "!!" and "%%%%" both broken, the error names the
// '%' of the key, and with both texts empty it is again the key that is reported. The outer base64
// admits no whitespace, so a line feed put in after eight characters is refused at offset 8. Line
// ends inside the decoded texts may be "\r\n".
INSTANTIATE_TEST_SUITE_P(
    Rows, HostileSignature,
    testing::Values(
        SignatureRow{"Genuine", kSigB64, kPubB64, kPayload, ErrorKind::SignatureCheck, ""},
        SignatureRow{"CrlfLineEnds", encode_base64(join(lines_of(kSig), "\r\n")),
                     encode_base64(join(lines_of(kPub), "\r\n")), kPayload,
                     ErrorKind::SignatureCheck, ""},
        SignatureRow{"TrailingGarbageLine", encode_base64(kSig + "garbage\n"), kPubB64, kPayload,
                     ErrorKind::SignatureCheck,
                     "invalid minisign signature: expected 4 lines (untrusted comment, "
                     "signature, trusted comment, "
                     "global signature), found 5"},
        SignatureRow{"GarbageOnTheGlobalLine",
                     [] {
                       auto lines = lines_of(kSig);
                       // A signature of 64 bytes takes 88 base64 characters, the last two of them
                       // padding. The added letters therefore start at offset 88, where nothing
                       // may follow.
                       lines[3] += "AAAA";
                       return encode_base64(join(lines));
                     }(),
                     kPubB64, kPayload, ErrorKind::SignatureCheck,
                     "invalid minisign global signature: invalid base64: data after padding at "
                     "offset 88"},
        SignatureRow{"TruncatedSignatureLine",
                     [] {
                       auto lines = lines_of(kSig);
                       // 40 characters are ten whole groups of four and decode without an error to
                       // 30 bytes. The row thus reaches the length check rather than the base64
                       // check.
                       lines[1].resize(40);
                       return encode_base64(join(lines));
                     }(),
                     kPubB64, kPayload, ErrorKind::SignatureCheck,
                     "invalid minisign signature: 30 bytes instead of 74"},
        SignatureRow{"TruncatedFile", encode_base64(kSig.substr(0, kSig.size() / 2)), kPubB64,
                     kPayload, ErrorKind::SignatureCheck,
                     "invalid minisign signature: expected 4 lines (untrusted comment, "
                     "signature, trusted comment, "
                     "global signature), found 2"},
        SignatureRow{"WrongAlgorithm",
                     encode_base64(with_signature_bytes([](std::string& b) { b[1] = 'X'; })),
                     kPubB64, kPayload, ErrorKind::SignatureCheck,
                     "unsupported minisign signature algorithm"},
        SignatureRow{"KeyIdOfZeros", encode_base64(with_signature_bytes([](std::string& b) {
                       // Only the signature's id is cleared, so it no longer agrees with the key's
                       // and the mismatch is reported with both ids.
                       std::fill(b.begin() + 2, b.begin() + 10, '\0');
                     })),
                     kPubB64, kPayload, ErrorKind::SignatureCheck,
                     "the signature was made with key 0000000000000000 but the public key is "
                     "727032DF65A0D5BE"},
        // The key id only names the key: zeros on both sides still verify with the key itself.
        SignatureRow{"ZeroKeyIdOnBothSides", encode_base64(with_signature_bytes([](std::string& b) {
                       std::fill(b.begin() + 2, b.begin() + 10, '\0');
                     })),
                     [] {
                       auto lines = lines_of(kPub);
                       // The key line has the same layout at its start, two bytes of algorithm and
                       // eight of key id, so the same range is cleared as in the signature. The
                       // key itself follows from offset 10 and stays as it was.
                       std::string bytes = decode_base64(lines[1]).value();
                       std::fill(bytes.begin() + 2, bytes.begin() + 10, '\0');
                       lines[1] = encode_base64(bytes);
                       return encode_base64(join(lines));
                     }(),
                     kPayload, ErrorKind::SignatureCheck, ""},
        SignatureRow{"AlteredTrustedComment",
                     [] {
                       auto lines = lines_of(kSig);
                       // The trusted comment is covered by the global signature and not by the one
                       // over the file, so the payload still verifies and the error names the
                       // second check.
                       lines[2] += "!";
                       return encode_base64(join(lines));
                     }(),
                     kPubB64, kPayload, ErrorKind::SignatureCheck,
                     "global signature verification failed (trusted comment)"},
        SignatureRow{"OneByteMoreData", kSigB64, kPubB64, kPayload + "\n",
                     ErrorKind::SignatureCheck, "signature verification failed"},
        SignatureRow{"NulInTheComment",
                     [] {
                       auto lines = lines_of(kSig);
                       // The suffix keeps the leading NUL; without it the literal would end at
                       // once and nothing would be appended. The row is accepted because neither
                       // signature covers the untrusted comment, and because the NUL does not cut
                       // the text short.
                       lines[0] += "\0x"s;
                       return encode_base64(join(lines));
                     }(),
                     kPubB64, kPayload, ErrorKind::SignatureCheck, ""},
        SignatureRow{"NotUtf8", encode_base64("untrusted comment: \xff\n"), kPubB64, kPayload,
                     ErrorKind::SignatureText,
                     replace_all(kNotUtf8Text, "{}", encode_base64("untrusted comment: \xff\n"))},
        SignatureRow{"Base64WithALineBreak", kSigB64.substr(0, 8) + "\n" + kSigB64.substr(8),
                     kPubB64, kPayload, ErrorKind::Base64Decode,
                     "invalid base64: byte 0x0a at offset 8"},
        SignatureRow{"KeyNotBase64BothBroken", "!!", "%%%%", kPayload, ErrorKind::Base64Decode,
                     "invalid base64: '%' at offset 0"},
        SignatureRow{"KeyWithTrailingGarbage", kSigB64, encode_base64(kPub + "more\n"), kPayload,
                     ErrorKind::SignatureCheck,
                     "invalid minisign public key: expected an untrusted comment line and a "
                     "key line, found 3 "
                     "line(s)"},
        SignatureRow{"EmptyTexts", "", "", kPayload, ErrorKind::SignatureCheck,
                     "invalid minisign public key: expected an untrusted comment line and a "
                     "key line, found 0 "
                     "line(s)"}),
    RowName{});

// ------------------------------------------------------- response heads --

struct HeadRow {
  const char* name;
  // Goes out without an HTTP library in between, which makes heads possible that such a server
  // would not send.
  std::string response;  // sent byte for byte, then the connection closes
  ErrorKind kind;
  std::string text;  // exact error text; empty when the download goes through
  // Empty by default, which is also what the chunks report when the announced number is too large
  // to be held.
  std::optional<std::uint64_t> length = std::nullopt;  // announced length every chunk sees
};

void PrintTo(const HeadRow& row, std::ostream* os) { *os << row.name; }

class HostileHead : public testing::TestWithParam<HeadRow> {};

// Ends in its error or with the whole payload, and leaves no file behind.
TEST_P(HostileHead, Handled) {
  const HeadRow& row = GetParam();
  TempLocations temp;
  // The response is fixed before the address is known, so a `{url}` in the expected text is filled
  // in only at the comparison.
  RawServer server(row.response);
  Update update;
  update.download_url = base::Url::parse(server.url("/release.bin")).value();
  // Key and signature are the genuine pair, so a failure comes from the head or from a body that
  // is not the payload.
  update.signature = kSigB64;
  update.context.config.pubkey = kPubB64;
  std::vector<std::optional<std::uint64_t>> lengths;
  TransferHooks hooks;
  // Records the announced length seen with each chunk; the chunk's size is of no interest here.
  hooks.on_chunk = [&](std::size_t, std::optional<std::uint64_t> length) {
    lengths.push_back(length);
  };
  auto bytes = download(update, hooks);
  if (row.text.empty()) {
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kPayload);
  } else {
    ASSERT_FALSE(bytes.has_value());
    EXPECT_EQ(kind_name(bytes.error().kind()), kind_name(row.kind));
    EXPECT_EQ(bytes.error().to_string(),
              replace_all(row.text, "{url}", server.url("/release.bin")));
  }
  // Passes without comparing anything if no chunk arrived, as when the head itself is refused.
  for (const auto& length : lengths) EXPECT_EQ(length, row.length);
  EXPECT_TRUE(temp.untouched());
}

// Each field in `fields` must bring its own "\r\n", because the next header is put right behind
// it. No length is added, so unless a row announces one, the body runs until the connection
// closes.
std::string head(const std::string& fields) {
  return "HTTP/1.1 200 OK\r\n" + fields + "Connection: close\r\n\r\n";
}

// The prefix for failures before the body begins. Those met later say "error reading response
// body" instead, so the text also tells how far the transfer got.
constexpr const char* kSending = "error sending request for url ({url}): ";

// The two length rows fail at different points. 9223372036854775807 is over the limit of
// 1073741824 bytes and is refused from the head alone. 1000000000 is below it, so the transfer
// starts and fails once the connection closes after the 78 bytes of the payload. The length past
// 2^64 is treated as not announced, and the download succeeds. The row with just a status line
// gives no transfer error at all; it fails because the signature does not match zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostileHead,
    testing::Values(
        HeadRow{"OneLinePast100Kilobytes",
                head("X-Long: " + std::string(100 * 1024 + 1, 'a') + "\r\n") + kPayload,
                ErrorKind::HttpClient, kSending + "Out of memory"s},
        HeadRow{"LinesPast300Kilobytes",
                head([] {
                  // The 2000 lines come to 420890 bytes, and reading stops at the first line that
                  // crosses 307200. The status line has 17 bytes, and a header line has 207 plus
                  // the digits of its number. After 1461 lines the sum is 307178, still within the
                  // limit; the next line adds 211 and gives the 307389 of the message. Changing
                  // the value's length or the status line changes that number.
                  std::string many;
                  for (int i = 0; i < 2000; ++i)
                    many += fmt::format("X-H{}: {}\r\n", i, std::string(200, 'v'));
                  return many;
                }()) +
                    kPayload,
                ErrorKind::HttpClient, kSending + "Too large response headers: 307389 > 307200"s},
        // A length nobody can hold is no length; the body is read to the end.
        HeadRow{"LengthPast2To64", head("Content-Length: 18446744073709551616\r\n") + kPayload,
                ErrorKind::HttpClient, ""},
        // A length beyond any release ends the download before a byte of the body.
        HeadRow{"LengthNearTheTopRefused",
                head("Content-Length: 9223372036854775807\r\n") + kPayload, ErrorKind::HttpClient,
                "error reading response body for url ({url}): the body is larger than 1073741824 "
                "bytes"},
        // A false length reserves nothing it names; the short body ends the download.
        HeadRow{"BodyEndsBeforeItsLength", head("Content-Length: 1000000000\r\n") + kPayload,
                ErrorKind::HttpClient,
                "error reading response body for url ({url}): the connection closed after 78 of "
                "1000000000 "
                "announced bytes",
                1000000000ull},
        HeadRow{"NulInAHeaderLine", head("X-Nul: a\0b\r\n"s) + kPayload, ErrorKind::HttpClient,
                kSending + "Nul byte in header"s},
        HeadRow{"InvalidUtf8HeaderIgnored", head("X-Bytes: \xff\xfe\r\n") + kPayload,
                ErrorKind::HttpClient, ""},
        // A head that never ends is an empty answer, which no signature covers.
        HeadRow{"StatusLineOnly", "HTTP/1.1 200 OK\r\n", ErrorKind::SignatureCheck,
                "signature verification failed"}),
    RowName{});

}  // namespace
}  // namespace orvia::updater
