// Downloading an offered update from real local servers and verifying it
// with real minisign signatures.
#include "updater/download.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "signing_helpers.hpp"
#include "test_servers.hpp"
#include "unit/support/row_name.hpp"

namespace orvia::updater {
namespace {

using namespace std::chrono_literals;
using test::fixture_base64;
using test::HttpServer;
using test::minisign_fixture;
using test::RawServer;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;

using test::RowName;

// ------------------------------------------------------ announced length --

struct LengthCase {
  const char* name;
  // The header value as the server would send it, without its name.
  std::string value;
  // No value means the text is unusable as a length, which differs from a length of 0.
  std::optional<std::uint64_t> expected;
};

class ContentLengthTest : public testing::TestWithParam<LengthCase> {};

// Reads only plain unsigned numbers.
TEST_P(ContentLengthTest, Reads) {
  // The optional is compared as a whole, so returning 0 for unusable text would fail the rows that
  // expect no value.
  EXPECT_EQ(parse_content_length(GetParam().value), GetParam().expected) << GetParam().name;
}

// The upper edge is 2^64 - 1: 18446744073709551615 is read and the next number is refused, so an
// overflow neither wraps nor clamps. One leading plus is taken, while a second plus, a minus or a
// space is not. The rows with trailing text guard against a parser that stops at the first
// non-digit and would read "12abc" or "12,12" as 12.
INSTANTIATE_TEST_SUITE_P(
    Rows, ContentLengthTest,
    testing::Values(
        LengthCase{"zero", "0", 0}, LengthCase{"plain", "1234", 1234},
        LengthCase{"leading_zeros", "007", 7}, LengthCase{"plus", "+12", 12},
        LengthCase{"u64_max", "18446744073709551615", 18446744073709551615ull},
        LengthCase{"overflow", "18446744073709551616", std::nullopt},
        LengthCase{"far_overflow", "99999999999999999999999", std::nullopt},
        LengthCase{"letters_after_digits", "12abc", std::nullopt},
        LengthCase{"minus", "-12", std::nullopt}, LengthCase{"double_plus", "++12", std::nullopt},
        LengthCase{"plus_only", "+", std::nullopt}, LengthCase{"empty", "", std::nullopt},
        LengthCase{"inner_space", "1 2", std::nullopt},
        LengthCase{"leading_space", " 12", std::nullopt}, LengthCase{"tab", "12\t", std::nullopt},
        LengthCase{"non_ascii", "12\xc2\xb2", std::nullopt},
        LengthCase{"hex", "0x10", std::nullopt}, LengthCase{"list", "12,12", std::nullopt}),
    RowName{});

// The reason phrase comes from the status number. 599 has no standard phrase, so the message must
// end right after the number, with no trailing space.
TEST(DownloadFailureMessage, UsesTheStandardReasonPhrase) {
  EXPECT_EQ(download_failure_message(404), "Download request failed with status: 404 Not Found");
  EXPECT_EQ(download_failure_message(500),
            "Download request failed with status: 500 Internal Server Error");
  EXPECT_EQ(download_failure_message(599), "Download request failed with status: 599");
}

// ------------------------------------------------------------- download --

// The largest single allocation this thread asks for while watched (the
// program-wide operator new below records it).
namespace allocation_watch {
// Per thread, because the local servers run in the same process and their allocations must not
// count towards the downloading thread. Both variables are plain values with constant
// initialisers: operator new reads them, so setting them up must not itself allocate.
thread_local bool watching = false;
thread_local std::size_t largest = 0;
// Clears the old maximum before recording begins, so a test never sees a figure left by an earlier
// one.
void start() {
  largest = 0;
  watching = true;
}
// Recording ends here, so what the test allocates afterwards, such as assertion messages, cannot
// raise the result.
std::size_t stop() {
  watching = false;
  return largest;
}
}  // namespace allocation_watch

// Read once before the tests run and constant from then on, so handlers on server threads can use
// it without a lock. With static storage duration it also needs no lambda capture.
const std::string kPayload = read_file(minisign_fixture("release.bin"));

// `signature` is base64 text, as an offer carries it, not the raw minisign file. The public key is
// the one of the test key; a test that needs a different key overwrites it afterwards.
Update make_update(const std::string& url, std::string signature) {
  Update update;
  update.download_url = base::Url::parse(url).value();
  update.signature = std::move(signature);
  update.context.config.pubkey = fixture_base64("test.pub");
  return update;
}

// An offer of the release fixture at `url`, with its own signature.
Update signed_update(const std::string& url) {
  // The signature covers exactly the bytes of kPayload, so a download succeeds only if the server
  // delivers those. Tests that expect a failure before the signature check use the same offer,
  // since the signature is not reached there.
  return make_update(url, fixture_base64("release.bin.minisig"));
}

// Everything the callbacks saw, in order.
struct Recorder {
  // Filled together with `lengths`, so entry i of both belongs to the same callback.
  std::vector<std::size_t> chunks;
  std::vector<std::optional<std::uint64_t>> lengths;
  int finished = 0;
  // Set when a chunk is reported after the finished callback, an order the counters alone would
  // not show.
  bool chunk_after_finish = false;

  // The callbacks hold a pointer to this recorder, so it must outlive the download and must not be
  // moved meanwhile. The default stop token belongs to no stop source, so it can never ask for a
  // stop.
  TransferHooks hooks(std::stop_token stop = {}) {
    TransferHooks hooks;
    hooks.on_chunk = [this](std::size_t size, std::optional<std::uint64_t> length) {
      if (finished > 0) chunk_after_finish = true;
      chunks.push_back(size);
      lengths.push_back(length);
    };
    hooks.on_download_finish = [this] { ++finished; };
    hooks.stop = std::move(stop);
    return hooks;
  }
  // Comparing this sum with the body size shows that the chunk callbacks covered the whole body,
  // however the network split it.
  std::size_t total() const {
    std::size_t sum = 0;
    for (auto c : chunks) sum += c;
    return sum;
  }
};

// Builds repeatable pseudo-random bytes, so the same size gives the same payload on each run and a
// failure can be reproduced. The unsigned arithmetic wraps modulo 2^32 by definition: the first
// step turns 12345 into 3554416254, whose top byte is 0xD3.
std::string large_payload(std::size_t size) {
  std::string payload(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : payload) {
    x = x * 1103515245u + 12345u;
    // Takes the top byte because the low bits of such a generator repeat after a short period: the
    // lowest byte would cycle every 256 values and give the payload a regular pattern.
    c = static_cast<char>(x >> 24);
  }
  return payload;
}

// Each test gets its own server with the common routes already in place. The request log therefore
// holds just that test's requests, and the last entry is the one the test just made. Tests add
// further routes before they request them.
class DownloadTest : public testing::Test {
 protected:
  void SetUp() override {
    server_.routes().Get("/release.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    server_.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no such release", "text/plain");
    });
    // Sends the payload in two halves without a Content-Length. The library passes the number of
    // bytes written so far as `offset`: for 78 bytes the calls see 0, 39 and 78, and the last one
    // ends the body.
    server_.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](std::size_t offset,
                                                                      httplib::DataSink& sink) {
        if (offset < kPayload.size()) {
          const std::size_t half = kPayload.size() / 2;
          const std::string part = offset == 0 ? kPayload.substr(0, half) : kPayload.substr(offset);
          sink.write(part.data(), part.size());
        } else {
          sink.done();
        }
        // True keeps the transfer going; false would make the library break off the response.
        return true;
      });
    });
    // A successful answer with a body of length zero, unlike /missing, whose status is the
    // failure.
    server_.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    server_.start();
  }

  HttpServer server_;
};

// Minisign signs either a hash of the file (prehashed) or the file itself (legacy), so the two
// fixtures take different ways through the verification. Both must return the same bytes and the
// same callback sequence.
TEST_F(DownloadTest, PrehashedAndLegacySignaturesBothVerify) {
  for (const char* sig : {"release.bin.minisig", "release.bin.legacy.minisig"}) {
    Recorder rec;
    const auto update = make_update(server_.url("/release.bin"), fixture_base64(sig));
    const auto bytes = download(update, rec.hooks());
    // The message after << is built only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(bytes.has_value()) << sig << ": " << bytes.error().to_string();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kPayload) << sig;
    EXPECT_EQ(rec.total(), kPayload.size()) << sig;
    EXPECT_EQ(rec.finished, 1) << sig;
    EXPECT_FALSE(rec.chunk_after_finish) << sig;
    // set_content announces the body size, so each callback must carry it. The total checked above
    // already rules out an empty list, which would pass this loop unnoticed.
    for (const auto& length : rec.lengths) EXPECT_EQ(length, kPayload.size()) << sig;
  }
}

// Many chunks arrive in order, each with the announced length.
TEST_F(DownloadTest, ChunksArriveInOrderWithTheLength) {
  // Over 3 MiB, so the body cannot come in a single read, and the extra 17 bytes keep its end off
  // a round block boundary.
  const std::string payload = large_payload(3 * 1024 * 1024 + 17);
  const auto signature = test::sign_with_minisign(payload);
  ASSERT_TRUE(signature.has_value());
  // The handler refers to the local payload. That holds because download() blocks until the
  // transfer is over and nothing requests this path after the test body.
  server_.routes().Get("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  Recorder rec;
  const auto bytes = download(make_update(server_.url("/large"), *signature), rec.hooks());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  // A plain truth check, since EXPECT_EQ would print both multi-megabyte strings on a failure.
  EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == payload);
  EXPECT_GT(rec.chunks.size(), 1u);
  EXPECT_EQ(rec.total(), payload.size());
  for (const auto& length : rec.lengths) EXPECT_EQ(length, payload.size());
  EXPECT_EQ(rec.finished, 1);
}

// A body sent in irregular pieces verifies only when every piece arrives once.
TEST_F(DownloadTest, IrregularPiecesVerifyWhenAllArrive) {
  // Pieces of 1, 2, 3, ... bytes and then the rest, each flushed on its own,
  // so the client sees many chunks of changing sizes. A server that repeats
  // or drops a piece changes the data and must fail in both modes.
  const std::string payload = large_payload(256 * 1024 + 3);
  // Offset and length of each piece within the payload. The pieces are adjacent and together cover
  // it exactly once.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  std::size_t at = 0;
  // Piece n starts at n(n-1)/2. The loop ends after n = 361, where 65341 bytes are covered,
  // because piece 362 would reach 65703 and pass 65536. The rest, 196806 of 262147 bytes, becomes
  // the last piece, which makes 362 in total.
  for (std::size_t n = 1; at + n < 64 * 1024; at += n, ++n) pieces.emplace_back(at, n);
  pieces.emplace_back(at, payload.size() - at);
  ASSERT_GT(pieces.size(), 300u);

  struct Row {
    const char* name;
    std::optional<std::size_t> repeated;  // index of a piece sent twice
    std::optional<std::size_t> dropped;   // index of a piece never sent
    // Holds for both signature modes, since the loop below runs each row with either one.
    bool verifies;
  };
  // Index 57 is the piece of 58 bytes at offset 1653, well inside the small pieces, so the fault
  // has intact data before and after it.
  const Row rows[] = {
      {"every_piece_once", std::nullopt, std::nullopt, true},
      {"one_piece_repeated", 57, std::nullopt, false},
      {"one_piece_dropped", std::nullopt, 57, false},
  };
  for (const bool legacy : {false, true}) {
    // Signed over the intact payload, whatever the row's server then sends.
    const auto signature = test::sign_with_minisign(payload, "test.key", legacy);
    ASSERT_TRUE(signature.has_value());
    for (const auto& row : rows) {
      // One path for each row and mode, so that no request is answered by a handler registered in
      // an earlier round.
      const std::string path = fmt::format("/pieces/{}/{}", row.name, legacy);
      // The library calls the inner provider after this handler has returned. What it refers to
      // must therefore live in the test body, as `pieces`, `payload` and the rows do; a local of
      // the handler would be gone by then.
      server_.routes().Get(path, [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream",
            [&, next = std::size_t{0}](std::size_t, httplib::DataSink& sink) mutable {
              // Progress is counted in calls, not taken from the offset the library passes. That
              // offset counts bytes written, so it would no longer match the table after a
              // repeated or dropped piece.
              if (next == pieces.size()) {
                sink.done();
                return true;
              }
              const std::size_t index = next++;
              // Nothing is written but the transfer goes on, so the piece is missing without any
              // sign in the chunked framing. A row without a dropped piece never matches, as an
              // empty optional equals no index.
              if (row.dropped == index) return true;
              const auto [offset, length] = pieces[index];
              const int times = row.repeated == index ? 2 : 1;
              for (int i = 0; i < times; ++i) sink.write(payload.data() + offset, length);
              return true;
            });
      });
      Recorder rec;
      const auto bytes = download(make_update(server_.url(path), *signature), rec.hooks());
      const std::string label = fmt::format("{} legacy={}", row.name, legacy);
      // Checked for the failing rows too: a body that came in one chunk would not exercise
      // verification across chunks.
      EXPECT_GT(rec.chunks.size(), 1u) << label;
      if (row.verifies) {
        ASSERT_TRUE(bytes.has_value()) << label << ": " << bytes.error().to_string();
        EXPECT_TRUE(std::string(bytes->begin(), bytes->end()) == payload) << label;
      } else {
        ASSERT_FALSE(bytes.has_value()) << label;
        // The transfer itself was complete and well framed, so the fault has to surface as a
        // signature error and not as an HTTP one.
        EXPECT_EQ(bytes.error().kind(), ErrorKind::SignatureCheck) << label;
      }
    }
  }
}

// A body signed with another key fails its signature check after the finished callback.
TEST_F(DownloadTest, OtherKeyFailsAfterFinishedCallback) {
  Recorder rec;
  const auto update =
      make_update(server_.url("/release.bin"), fixture_base64("release.bin.other.minisig"));
  const auto bytes = download(update, rec.hooks());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::SignatureCheck) << bytes.error().to_string();
  // The finished callback marks the end of the transfer, not a verified update: it runs before the
  // signature is judged, so a listener must not take it as success.
  EXPECT_EQ(rec.finished, 1);
  EXPECT_EQ(rec.total(), kPayload.size());
}

// A tampered body over plain HTTP is still rejected.
TEST_F(DownloadTest, TamperedBodyOverHttpIsRejected) {
  server_.routes().Get("/tampered", [](const httplib::Request&, httplib::Response& res) {
    std::string body = kPayload;
    // Flips the lowest bit of the fourth byte. The length stays the same, so nothing but the
    // signature can reveal the change.
    body[3] = static_cast<char>(body[3] ^ 1);
    res.set_content(body, "application/octet-stream");
  });
  for (const char* sig : {"release.bin.minisig", "release.bin.legacy.minisig"}) {
    Recorder rec;
    const auto bytes =
        download(make_update(server_.url("/tampered"), fixture_base64(sig)), rec.hooks());
    ASSERT_FALSE(bytes.has_value()) << sig;
    EXPECT_EQ(bytes.error().kind(), ErrorKind::SignatureCheck) << sig;
    // The body arrived completely, so the finished callback has already run when the change is
    // found.
    EXPECT_EQ(rec.finished, 1) << sig;
  }
}

// Bad signature texts are reported after the body.
TEST_F(DownloadTest, BadSignatureTextsAfterTheBody) {
  struct Row {
    const char* name;
    // Base64 text, set as it stands into the update.
    std::string signature;
    std::string pubkey;
    ErrorKind kind;
  };
  // Also the starting point of the first row, which differs from it by a single character.
  const std::string good_sig = fixture_base64("release.bin.minisig");
  // The rows fail at different steps. A line break inside otherwise good base64 is refused, not
  // skipped. "!!" is no base64 at all. Two 0xff bytes encode to the valid base64 "//8=", so
  // decoding succeeds and the failure comes one step later, because the result is not UTF-8 text.
  const Row rows[] = {
      {"signature_with_line_break", std::string(good_sig).insert(20, "\n"),
       fixture_base64("test.pub"), ErrorKind::Base64Decode},
      {"broken_key_and_signature", "!!", "!!", ErrorKind::Base64Decode},
      {"non_utf8_signature", encode_base64("\xff\xff"), fixture_base64("test.pub"),
       ErrorKind::SignatureText},
  };
  for (const auto& row : rows) {
    Recorder rec;
    auto update = make_update(server_.url("/release.bin"), row.signature);
    // Replaces the test key that make_update put in, so a row can break the key as well.
    update.context.config.pubkey = row.pubkey;
    const auto bytes = download(update, rec.hooks());
    ASSERT_FALSE(bytes.has_value()) << row.name;
    // Compares names instead of enum values, so a failure prints which error came.
    EXPECT_EQ(kind_name(bytes.error().kind()), kind_name(row.kind)) << row.name;
    // Even a signature that could never be decoded is looked at only once the transfer is
    // finished.
    EXPECT_EQ(rec.finished, 1) << row.name;
  }
}

// The status is judged before the body is handed on, so the bytes of the error page must not be
// reported as progress. The error's text is the message of download_failure_message() enclosed in
// backticks.
TEST_F(DownloadTest, NotFoundIsRequestFailedWithNoCallback) {
  Recorder rec;
  const auto bytes = download(signed_update(server_.url("/missing")), rec.hooks());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::RequestFailed);
  EXPECT_EQ(bytes.error().to_string(), "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(rec.chunks.empty());
  EXPECT_EQ(rec.finished, 0);
}

// Covers a server error, a client error and 304, which is neither an error class nor a success:
// anything outside the success range has to end the download without a callback.
TEST_F(DownloadTest, OtherStatusesOutsideTheSuccessRangeFail) {
  struct Row {
    int status;
    std::string display;
  };
  const Row rows[] = {
      {500, "`Download request failed with status: 500 Internal Server Error`"},
      {403, "`Download request failed with status: 403 Forbidden`"},
      {304, "`Download request failed with status: 304 Not Modified`"},
  };
  for (const auto& row : rows) {
    const std::string path = "/status" + std::to_string(row.status);
    server_.routes().Get(path,
                         [status = row.status](const httplib::Request&, httplib::Response& res) {
                           res.status = status;
                           // HTTP allows no body in a 304 answer, so that row sends the status
                           // alone.
                           if (status != 304) res.set_content("failure page", "text/plain");
                         });
    Recorder rec;
    const auto bytes = download(signed_update(server_.url(path)), rec.hooks());
    ASSERT_FALSE(bytes.has_value()) << row.status;
    EXPECT_EQ(bytes.error().to_string(), row.display);
    EXPECT_TRUE(rec.chunks.empty()) << row.status;
    EXPECT_EQ(rec.finished, 0) << row.status;
  }
}

// Without a Content-Length, every chunk has an absent length.
TEST_F(DownloadTest, NoContentLengthMeansNoChunkLength) {
  Recorder rec;
  const auto bytes = download(signed_update(server_.url("/chunked")), rec.hooks());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  // Without this, an empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(rec.chunks.empty());
  for (const auto& length : rec.lengths) EXPECT_EQ(length, std::nullopt);
  EXPECT_EQ(rec.total(), kPayload.size());
}

// No bytes means no chunk callback, yet the transfer did complete, so the finished callback runs
// once. The failure then comes from the signature, which was made for a payload that is not empty.
TEST_F(DownloadTest, EmptyBodyCallsOnlyTheFinishedCallback) {
  Recorder rec;
  const auto bytes = download(signed_update(server_.url("/empty")), rec.hooks());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::SignatureCheck);
  EXPECT_TRUE(rec.chunks.empty());
  EXPECT_EQ(rec.finished, 1);
}

// The two defaults must go out next to a header set by the update. Whole lists are compared, so a
// default sent twice would fail as well.
TEST_F(DownloadTest, SendsAcceptOctetStreamAndTheUserAgent) {
  auto update = signed_update(server_.url("/release.bin"));
  update.context.headers.append("X-Release-Channel", "stable");
  ASSERT_TRUE(download(update).has_value());
  // The log's last entry belongs to the download just made.
  const auto seen = server_.requests().back();
  EXPECT_EQ(seen.values("Accept"), std::vector<std::string>{"application/octet-stream"});
  EXPECT_EQ(seen.values("User-Agent"), std::vector<std::string>{"druvo-plugin-updater/2.10.1"});
  EXPECT_EQ(seen.values("X-Release-Channel"), std::vector<std::string>{"stable"});
}

// The update's own Accept replaces the default instead of joining it. Header names ignore case, so
// the lower-case spelling must replace it too; a case-sensitive lookup would send both values.
TEST_F(DownloadTest, AnAcceptHeaderOfTheUpdateIsSentAlone) {
  for (const char* name : {"Accept", "accept"}) {
    auto update = signed_update(server_.url("/release.bin"));
    update.context.headers.append(name, "application/x-debian-package");
    ASSERT_TRUE(download(update).has_value()) << name;
    EXPECT_EQ(server_.requests().back().values("Accept"),
              std::vector<std::string>{"application/x-debian-package"})
        << name;
  }
}

// Appending the same name twice must keep both values in order, not let the second overwrite the
// first.
TEST_F(DownloadTest, RepeatedHeaderNamesSendEveryValue) {
  auto update = signed_update(server_.url("/release.bin"));
  update.context.headers.append("X-Token", "one");
  update.context.headers.append("X-Token", "two");
  ASSERT_TRUE(download(update).has_value());
  auto values = server_.requests().back().values("X-Token");
  // Servers may fold repeated fields; either way both values must arrive.
  std::string joined;
  // Puts a comma between entries: two separate fields become "one,two", while a field the server
  // has already folded stays as it is, possibly with a space after the comma.
  for (const auto& v : values) joined += (joined.empty() ? "" : ",") + v;
  EXPECT_TRUE(joined == "one,two" || joined == "one, two") << joined;
}

// The customizer receives the settings, changes its copy and returns it, and the request follows
// what it returned. Its user agent takes the place of the default, so exactly one value arrives.
TEST_F(DownloadTest, ClientCustomizerAdjustsTheRequest) {
  auto update = signed_update(server_.url("/release.bin"));
  update.context.client_customizer = [](http::ClientSettings settings) {
    settings.user_agent = "orvia-release-check/1";
    return settings;
  };
  ASSERT_TRUE(download(update).has_value());
  EXPECT_EQ(server_.requests().back().values("User-Agent"),
            std::vector<std::string>{"orvia-release-check/1"});
}

// --------------------------------------------- answers from a raw socket --

struct RawCase {
  const char* name;
  // The bytes the server writes, from the status line on, with no HTTP library to correct them.
  std::string response;
  bool ok;  // else HttpClient
  // The length the chunk callbacks must report. Failing rows do not check it.
  std::optional<std::uint64_t> announced;
};

// Each header passed in must bring its own line ending, because only the blank line that closes
// the head is added here. A missing one would join the last header with that blank line and leave
// the head open.
std::string head_with(const std::string& headers) {
  return "HTTP/1.1 200 OK\r\n" + headers + "\r\n";
}

class RawAnswerTest : public testing::TestWithParam<RawCase> {};

// Reads the answer as the server sent it.
TEST_P(RawAnswerTest, Reads) {
  const auto& c = GetParam();
  // Every row gets a fresh server with a single prepared answer.
  RawServer server(c.response);
  Recorder rec;
  const auto bytes = download(signed_update(server.url("/f")), rec.hooks());
  if (c.ok) {
    ASSERT_TRUE(bytes.has_value()) << c.name << ": " << bytes.error().to_string();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kPayload) << c.name;
    EXPECT_EQ(rec.finished, 1) << c.name;
    // Ensures the loop after it has something to check.
    ASSERT_FALSE(rec.lengths.empty()) << c.name;
    for (const auto& length : rec.lengths) EXPECT_EQ(length, c.announced) << c.name;
  } else {
    ASSERT_FALSE(bytes.has_value()) << c.name;
    EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient)
        << c.name << ": " << bytes.error().to_string();
    // Chunks are not checked here, because a body cut midway may well have delivered some before
    // the failure. What must not happen is the finished callback.
    EXPECT_EQ(rec.finished, 0) << c.name;
  }
}

// Frames data as one HTTP chunk: the size in hexadecimal, a line break, the data and another line
// break. Ten bytes give "a\r\n", the data and "\r\n". Empty data would produce the zero-size chunk
// that ends the body, so callers pass at least one byte.
std::string chunk(const std::string& data) {
  char size[32];
  // Sixteen hex digits, the line break and the terminator need 19 characters, so 32 hold any
  // 64-bit size.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// In chunked_length_not_framing the callbacks report 20 although the chunks carry the whole
// payload: the announced length is passed on but does not decide where the body ends. The two cut
// rows promise more than they send, ten times the payload in one and 0x100 = 256 bytes with 3
// delivered in the other, so a closed connection must not count as the end of the body.
INSTANTIATE_TEST_SUITE_P(
    Rows, RawAnswerTest,
    testing::Values(
        // "20abc" is unusable as a length: the body is read to the end of
        // the connection, never cut at the leading digits.
        RawCase{"letters_after_digits", head_with("Content-Length: 20abc\r\n") + kPayload, true,
                std::nullopt},
        RawCase{"bytes_past_the_length",
                head_with("Content-Length: " + std::to_string(kPayload.size()) + "\r\n") +
                    kPayload + "not part of the body",
                true, kPayload.size()},
        RawCase{"chunked_length_not_framing",
                head_with("Transfer-Encoding: chunked\r\nContent-Length: 20\r\n") +
                    chunk(kPayload) + "0\r\n\r\n",
                true, 20},
        RawCase{
            "plus_sign",
            head_with("Content-Length: +" + std::to_string(kPayload.size()) + "\r\n") + kPayload,
            true, kPayload.size()},
        RawCase{"close_delimited_body", head_with("Connection: close\r\n") + kPayload, true,
                std::nullopt},
        RawCase{"trailer_fields_ignored",
                head_with("Transfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n") +
                    chunk(kPayload.substr(0, 10)) + chunk(kPayload.substr(10)) +
                    "0\r\nX-Checksum: abc\r\n\r\n",
                true, std::nullopt},
        RawCase{"cut_mid_body",
                head_with("Content-Length: " + std::to_string(kPayload.size() * 10) + "\r\n") +
                    kPayload,
                false, std::nullopt},
        RawCase{"cut_mid_chunked_body",
                head_with("Transfer-Encoding: chunked\r\n") + chunk(kPayload) + "100\r\nabc", false,
                std::nullopt},
        RawCase{"not_http", "SSH-2.0-OpenSSH_9.2\r\n", false, std::nullopt}),
    RowName{});

// A refused connection must give the same error kind as a broken transfer, with no callback at
// all.
TEST(DownloadErrors, NoServerIsHttpClient) {
  int port = 0;
  {
    // The inner block ends this server before the download starts; if it were still alive, the
    // connection would be accepted.
    RawServer closed("");  // learn a free port, then let it go
    port = closed.port();
  }
  Recorder rec;
  const auto bytes =
      download(signed_update("http://127.0.0.1:" + std::to_string(port) + "/f"), rec.hooks());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient);
  EXPECT_TRUE(rec.chunks.empty());
  EXPECT_EQ(rec.finished, 0);
}

// The server holds the connection for 3 s, ten times the limit of 300 ms, and the announced 100000
// bytes never arrive in full. The limit is therefore what ends the transfer.
TEST(DownloadErrors, TimeLimitCoversTheBody) {
  // Head and part of the body at once, then the server stalls.
  RawServer server(head_with("Content-Length: 100000\r\n") + kPayload, 3s);
  auto update = signed_update(server.url("/f"));
  update.timeout = 300ms;
  Recorder rec;
  const auto bytes = download(update, rec.hooks());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient) << bytes.error().to_string();
  // A chunk was seen, so the limit struck in the body and not while connecting or waiting for the
  // head.
  EXPECT_FALSE(rec.chunks.empty());
  EXPECT_EQ(rec.finished, 0);
}

// ------------------------------------------------------------- limits --

// Shortens the stall limit (a second is libcurl's smallest) and the size
// limit, so the limits' tests take seconds, not minutes or gigabytes.
http::ClientCustomizer tight_limits(std::optional<std::uint64_t> max_body) {
  // The limit is captured by value because the returned function is called long after this one has
  // ended.
  return [max_body](http::ClientSettings s) {
    // One byte per second over one second: a transfer slower than that counts as stalled.
    s.stall_limit = http::StallLimit{1, 1s};
    // Without a value the default size limit stays in force; it is not switched off.
    if (max_body) s.max_body_size = max_body;
    return s;
  };
}

// Every download has a size, a stall and a connect limit.
TEST(DownloadLimits, SizeStallAndConnectLimits) {
  HttpServer server;
  server.routes().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPayload, "application/octet-stream");
  });
  server.start();
  auto update = signed_update(server.url("/f"));
  // Empty until the customizer runs, so the check after the download also proves that it was
  // called.
  std::optional<http::ClientSettings> seen;
  update.context.client_customizer = [&](http::ClientSettings s) {
    // Copies the settings as download() prepared them and returns them unchanged, so the test sees
    // the defaults without affecting the request.
    seen = s;
    return s;
  };
  ASSERT_TRUE(download(update).has_value());
  ASSERT_TRUE(seen.has_value());
  // 2^30 bytes, or 1 GiB.
  EXPECT_EQ(seen->max_body_size, std::optional<std::uint64_t>(std::uint64_t{1} << 30));
  ASSERT_TRUE(seen->stall_limit.has_value());
  EXPECT_EQ(seen->stall_limit->bytes_per_second, 1);
  EXPECT_EQ(seen->stall_limit->period, 60s);
  EXPECT_EQ(seen->connect_timeout, std::optional<std::chrono::milliseconds>(30s));
  // No limit on the total time unless the update sets one: a large release on a slow line may take
  // as long as it keeps moving.
  EXPECT_FALSE(seen->timeout.has_value());
}

TEST(DownloadLimits, AnEndlessBodyStopsAtTheSizeLimit) {
  // 262144 bytes, sixteen of the server's 16 KiB blocks, so the seventeenth would pass the limit.
  // The error text below repeats this number and changes with it.
  constexpr std::uint64_t kLimit = 256 * 1024;
  HttpServer server;
  server.routes().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](std::size_t, httplib::DataSink& sink) {
                                       // The provider never ends the body. It stops when write()
                                       // reports that the client has gone, so the client's limit
                                       // is what ends this exchange.
                                       static const std::string block(16 * 1024, 'x');
                                       return sink.write(block.data(), block.size());
                                     });
  });
  server.start();
  auto update = signed_update(server.url("/endless"));
  update.context.client_customizer = tight_limits(kLimit);
  Recorder rec;
  const auto bytes = download(update, rec.hooks());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient);
  EXPECT_NE(bytes.error().to_string().find("larger than 262144 bytes"), std::string::npos)
      << bytes.error().to_string();
  // The bytes that would pass the limit are not reported, so a listener never sees progress beyond
  // it.
  EXPECT_LE(rec.total(), kLimit);
  EXPECT_EQ(rec.finished, 0);
}

// A body announced beyond the limit is refused before its first byte.
TEST(DownloadLimits, OversizedBodyRefusedBeforeFirstByte) {
  // Just the small payload follows the head, far below the limit of 1000000, so the refusal can
  // come from nothing but the announced 2000000.
  RawServer server(head_with("Content-Length: 2000000\r\n") + kPayload);
  auto update = signed_update(server.url("/f"));
  update.context.client_customizer = tight_limits(1'000'000);
  Recorder rec;
  const auto bytes = download(update, rec.hooks());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient) << bytes.error().to_string();
  EXPECT_TRUE(rec.chunks.empty());
  EXPECT_EQ(rec.finished, 0);
}

// The limit is inclusive: with limit and body of the same size the download succeeds, so a
// comparison with >= instead of > would fail here.
TEST(DownloadLimits, ABodyOfExactlyTheLimitIsTaken) {
  HttpServer server;
  server.routes().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPayload, "application/octet-stream");
  });
  server.start();
  auto update = signed_update(server.url("/f"));
  update.context.client_customizer = tight_limits(kPayload.size());
  const auto bytes = download(update);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(bytes->size(), kPayload.size());
}

struct StallCase {
  const char* name;
  std::string sent;  // then nothing, with the connection held open
  // Whether the silence starts after some of the body has arrived.
  bool any_chunk;
};

class DownloadStall : public testing::TestWithParam<StallCase> {};

// Without a time limit, a server that goes silent ends the download at the
// stall limit instead of holding it for ever.
TEST_P(DownloadStall, SilenceEnds) {
  const auto& c = GetParam();
  // Held open for 120 s against a stall limit of one second, so the end cannot come from the
  // server closing the connection in the meantime.
  RawServer server(c.sent, 120s);
  auto update = signed_update(server.url("/f"));
  // No total time limit is set, which leaves the stall limit to end the wait.
  update.context.client_customizer = tight_limits(std::nullopt);
  Recorder rec;
  const auto bytes = download(update, rec.hooks());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient) << bytes.error().to_string();
  EXPECT_EQ(!rec.chunks.empty(), c.any_chunk);
  EXPECT_EQ(rec.finished, 0);
}

// Silence at three stages: before the status line, between head and body, and within the body. A
// limit that started counting only with the first body byte would miss the first two.
INSTANTIATE_TEST_SUITE_P(
    Rows, DownloadStall,
    testing::Values(StallCase{"no_answer_at_all", "", false},
                    StallCase{"head_only", head_with("Content-Length: 100000\r\n"), false},
                    StallCase{"head_and_100_bytes",
                              head_with("Content-Length: 100000\r\n") + std::string(100, 'x'),
                              true}),
    RowName{});

// A slow transfer that keeps moving is never cut: the release arrives a few
// bytes at a time over several stall periods and verifies.
TEST(DownloadLimits, MovingTrickleSurvivesStallLimit) {
  HttpServer server;
  server.routes().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    // The size is given up front, so the answer has a Content-Length and the end of the body is
    // known.
    res.set_content_provider(kPayload.size(), "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // 78 bytes in pieces of 3, one piece each 100 ms: 2.6 s in all.
                               std::this_thread::sleep_for(100ms);
                               // The last piece is cut to what is left, so a payload that is no
                               // multiple of 3 would not be read past its end.
                               const std::size_t n =
                                   std::min<std::size_t>(3, kPayload.size() - offset);
                               return sink.write(kPayload.data() + offset, n);
                             });
  });
  server.start();
  auto update = signed_update(server.url("/trickle"));
  // The stall limit of one second is passed more than twice over in total time, but about 30 bytes
  // arrive in each second, well above the one byte it asks for.
  update.context.client_customizer = tight_limits(std::nullopt);
  Recorder rec;
  const auto bytes = download(update, rec.hooks());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), kPayload);
  // Of 26 pieces, some may be merged on the way, so the test asks only for clearly more than a
  // few.
  EXPECT_GT(rec.chunks.size(), 10u);
  EXPECT_EQ(rec.finished, 1);
}

// Steady movement satisfies the stall limit but must not extend the total time limit. One byte
// each 100 ms would need 7.8 s for 78 bytes, so 700 ms end it after a few.
TEST(DownloadLimits, ATimeLimitStillEndsATrickle) {
  HttpServer server;
  server.routes().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(kPayload.size(), "application/octet-stream",
                             [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(100ms);
                               // About ten bytes per second, above the stall limit, so the time
                               // limit is the one that applies.
                               return sink.write(kPayload.data() + offset, 1);
                             });
  });
  server.start();
  auto update = signed_update(server.url("/trickle"));
  update.context.client_customizer = tight_limits(std::nullopt);
  update.timeout = 700ms;
  Recorder rec;
  const auto bytes = download(update, rec.hooks());
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient) << bytes.error().to_string();
  EXPECT_FALSE(rec.chunks.empty());
  EXPECT_EQ(rec.finished, 0);
}

// The user's Cancel: a stop asked for while the server sends nothing more
// ends the transfer then, not when the server gives up; nothing is returned
// and the download is not reported finished.
TEST(DownloadStop, EndsATransferThatWaitsForTheServer) {
  RawServer server(head_with("Content-Length: 100000\r\n") + kPayload, 60s);
  std::stop_source stop;
  // Tells the test thread that the transfer has reached the body, so the stop is asked for in the
  // middle of it and not before the connection exists.
  std::promise<void> first_chunk;
  // Touched only by the callback. A promise can be set once and throws on a second attempt, so
  // later chunks must skip it.
  bool first = true;
  int finished = 0;
  // Starts out as a success holding an empty vector, so the later check for an error also shows
  // that the thread stored a result.
  std::expected<std::vector<std::uint8_t>, UpdaterError> bytes;
  std::thread downloading([&] {
    TransferHooks hooks;
    hooks.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) {
      if (std::exchange(first, false)) first_chunk.set_value();
    };
    hooks.on_download_finish = [&] { ++finished; };
    hooks.stop = stop.get_token();
    bytes = download(signed_update(server.url("/f")), hooks);
  });
  // By now the payload has been delivered at least in part and the server has nothing more to
  // send, so the stop meets a transfer that is waiting.
  first_chunk.get_future().wait();
  stop.request_stop();
  // Joining comes before any look at `bytes` and `finished`: the other thread writes them, and the
  // join makes those writes visible here.
  downloading.join();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient);
  // The text of a stop during the transfer names the URL. A stop after the last byte gives
  // stopped_error() instead, as the next test shows.
  EXPECT_EQ(bytes.error().to_string(),
            "transfer for url (" + server.url("/f") + ") stopped by the caller");
  EXPECT_EQ(finished, 0);
}

// Cancel just as the last byte arrives (in the finished callback): the
// bytes are dropped, not verified and returned.
TEST(DownloadStop, AStopWithTheLastByteReturnsNothing) {
  // Body, length and signature are all good, so without the stop this download would succeed.
  RawServer server(head_with("Content-Length: " + std::to_string(kPayload.size()) + "\r\n") +
                   kPayload);
  std::stop_source stop;
  Recorder rec;
  TransferHooks hooks = rec.hooks(stop.get_token());
  // Replaces the recorder's finished callback but keeps its chunk callback, so the count has to be
  // raised by hand.
  hooks.on_download_finish = [&] {
    ++rec.finished;
    stop.request_stop();
  };
  const auto bytes = download(signed_update(server.url("/f")), hooks);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), stopped_error());
  EXPECT_EQ(rec.total(), kPayload.size());
  EXPECT_EQ(rec.finished, 1);
}

// A token that is already stopped must be noticed before anything is sent.
TEST(DownloadStop, AStopAskedForBeforehandSendsNoRequest) {
  RawServer server(head_with("Content-Length: 10\r\n") + "0123456789");
  std::stop_source stop;
  stop.request_stop();
  Recorder rec;
  const auto bytes = download(signed_update(server.url("/f")), rec.hooks(stop.get_token()));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient);
  EXPECT_TRUE(rec.chunks.empty());
  // An absence can only be checked after waiting; looking at once could miss a request still on
  // its way.
  std::this_thread::sleep_for(100ms);  // a request would have reached the server by now
  EXPECT_TRUE(server.request_heads().empty());
}

// The two flags give four cases: which callback throws, and whether the thrown value carries a
// text.
struct ThrowCase {
  const char* name;
  bool from_chunk;     // else from the finished callback
  bool std_exception;  // else a value that is no std::exception
};

class CallbackThrows : public testing::TestWithParam<ThrowCase> {};

// Whatever a callback throws becomes an error of the download; nothing
// unwinds through the HTTP library or out of download().
TEST_P(CallbackThrows, IsAnError) {
  const auto& c = GetParam();
  RawServer server(head_with("Content-Length: " + std::to_string(kPayload.size()) + "\r\n") +
                   kPayload);
  // 42 is an int, so a handler for std::exception does not catch it; a catch-all is needed to keep
  // it from escaping.
  auto thrower = [std_exception = c.std_exception] {
    if (std_exception) throw std::runtime_error("listener gone");
    throw 42;
  };
  int chunks = 0;
  int finished = 0;
  TransferHooks hooks;
  hooks.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) {
    // Counted before the throw, so the throwing call is included.
    ++chunks;
    if (c.from_chunk) thrower();
  };
  hooks.on_download_finish = [&] {
    ++finished;
    if (!c.from_chunk) thrower();
  };
  const auto bytes = download(signed_update(server.url("/f")), hooks);
  ASSERT_FALSE(bytes.has_value()) << c.name;
  EXPECT_EQ(bytes.error().kind(), ErrorKind::Io) << c.name << ": " << bytes.error().to_string();
  // A value that is no std::exception has no text to pass on, so for it the error kind is the only
  // thing checked.
  if (c.std_exception) {
    EXPECT_EQ(bytes.error().to_string(), "listener gone") << c.name;
  }
  // A throw from the chunk callback ends the transfer, so the finished callback is never reached.
  // In the other rows it has run once and thrown.
  EXPECT_EQ(finished, c.from_chunk ? 0 : 1) << c.name;
  EXPECT_GE(chunks, 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, CallbackThrows,
                         testing::Values(ThrowCase{"chunk_std_exception", true, true},
                                         ThrowCase{"chunk_other_value", true, false},
                                         ThrowCase{"finished_std_exception", false, true},
                                         ThrowCase{"finished_other_value", false, false}),
                         RowName{});

// An announced length reserves at most the bound.
TEST(DownloadMemory, AnnouncedLengthReservesAtMostBound) {
  // 30 bytes announcing 50 GB: the claim alone must not take memory.
  RawServer server(head_with("Content-Length: 53687091200\r\n") + std::string(30, 'x'));
  // Started after the server exists, so setting that up does not count. The watch sees what this
  // thread asks of operator new, not what C code takes directly with malloc.
  allocation_watch::start();
  const auto bytes = download(signed_update(server.url("/f")));
  // Stopped before the assertions, which may allocate themselves.
  const std::size_t largest = allocation_watch::stop();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient) << bytes.error().to_string();
  // Covers the largest single request, so several smaller ones within the bound are allowed: the
  // buffer may grow with bytes that really arrive.
  EXPECT_LE(largest, kMaxInitialReservation);
}

// ---------------------------------------------------------------- proxy --

TEST(DownloadProxy, AnExplicitProxyCarriesTheRequest) {
  // The proxy plays the origin's part and answers with the signed payload itself.
  RawServer proxy(head_with("Content-Length: " + std::to_string(kPayload.size()) + "\r\n") +
                  kPayload);
  // The origin does not exist: only the proxy can answer.
  auto update = signed_update("http://release.invalid/app.deb");
  update.context.proxy = base::Url::parse(proxy.url("")).value();
  const auto bytes = download(update);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  ASSERT_EQ(proxy.request_heads().size(), 1u);
  // A request to a proxy names the full URL in its first line; one sent straight to a server would
  // have only the path, "GET /app.deb".
  EXPECT_TRUE(proxy.request_heads()[0].starts_with("GET http://release.invalid/app.deb HTTP/1.1"))
      << proxy.request_heads()[0];
}

// The proxy address is a well-formed URL, so building the update succeeds and its scheme is turned
// down only by the download, as an error and not as a silent direct connection.
TEST(DownloadProxy, AnUnusableProxyAddressIsHttpClient) {
  auto update = signed_update("http://127.0.0.1:9/f");
  update.context.proxy = base::Url::parse("ftp://127.0.0.1:21/").value();
  const auto bytes = download(update);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient);
}

TEST(DownloadProxy, DisabledProxyIgnoresTheEnvironment) {
  RawServer origin(head_with("Content-Length: " + std::to_string(kPayload.size()) + "\r\n") +
                   kPayload);
  // Answers with 502, which the origin never sends, so the result alone tells which way the
  // request went.
  RawServer env_proxy("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  // libcurl reads the proxy for plain HTTP from the lower-case name only.
  ScopedEnv http_proxy("http_proxy", env_proxy.url("").c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  auto update = signed_update(origin.url("/f"));
  // With the environment's proxy in force, the download goes through it.
  const auto via_env = download(update);
  // Proves that the environment's proxy works here; otherwise the second half could pass without
  // disabling anything.
  ASSERT_FALSE(via_env.has_value());
  EXPECT_EQ(via_env.error().to_string(), "`Download request failed with status: 502 Bad Gateway`");

  // The same update is used again with this one flag changed, so the flag alone explains the
  // different outcome.
  update.context.proxy_disabled = true;
  const auto direct = download(update);
  ASSERT_TRUE(direct.has_value()) << direct.error().to_string();
  // One request each: the first download never touched the origin and the second never touched the
  // proxy.
  EXPECT_EQ(env_proxy.request_heads().size(), 1u);
  EXPECT_EQ(origin.request_heads().size(), 1u);
}

// ------------------------------------------------------------------ TLS --

// Certificates made with openssl for one test; nothing is committed.
struct TestPki {
  // Declared first, so the directory exists before the constructor writes into it. The files are
  // used through this object's paths, so it must outlive the servers that load them.
  TempDir dir;
  // Carries the outcome out of the constructor, where a fatal assertion cannot be used. Check it
  // before using a path.
  bool ok = false;

  // Makes three certificates: a test authority, a leaf for wrong.example signed by it, and a
  // self-signed one for 127.0.0.1. The leaf's signing step reads leaf.ext, so that file is written
  // before the script runs.
  TestPki() {
    const std::string d = dir.path().string();
    test::write_file(dir.path() / "leaf.ext", "subjectAltName=DNS:wrong.example\n");
    // -nodes leaves the keys unencrypted, so neither openssl nor the server has to ask for a
    // passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // The steps are joined by &&, so the first one that fails ends the script and gives it a
    // failing status. Their order matters: the leaf can be signed only once the authority's key
    // and certificate exist.
    const std::string script =
        "cd '" + d + "' && " + "openssl req -x509 " + ec +
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Orvia Test CA' && " + "openssl req " + ec +
        "-keyout leaf.key -out leaf.csr -subj /CN=wrong.example && " +
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile leaf.ext -out leaf.pem && " +
        "openssl req -x509 " + ec +
        "-keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1";
    // The parentheses make the redirection cover the whole chain and not just its last command.
    ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  std::string path(const char* name) const { return (dir.path() / name).string(); }
};

// Tests the two certificate checks apart from each other: who issued the certificate, and whether
// it names the host that was asked for.
TEST(DownloadTls, CertificateFlagsOfTheSettingsApply) {
  TestPki pki;
  ASSERT_TRUE(pki.ok) << "openssl could not make the test certificates";
  // This certificate has the right address but no trusted issuer; the next one has a trusted
  // issuer but the wrong name. Each fails exactly one check.
  HttpServer self_signed(pki.path("self.pem"), pki.path("self.key"));
  HttpServer wrong_host(pki.path("leaf.pem"), pki.path("leaf.key"));
  for (HttpServer* server : {&self_signed, &wrong_host}) {
    server->routes().Get("/release.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    server->start();
  }
  // Makes the test authority trusted, so the chain of the wrong.example certificate verifies and
  // its name is the only thing left to object to. It has to be set before the downloads that rely
  // on it.
  ScopedEnv ca_file("SSL_CERT_FILE", pki.path("ca.pem").c_str());
  ScopedEnv ca_dir("SSL_CERT_DIR", pki.dir.path().c_str());

  struct Row {
    const char* name;
    HttpServer* server;
    bool accept_invalid_certs;
    bool accept_invalid_hostnames;
    bool ok;
  };
  // The second row shows that ignoring the host name does not make an unknown issuer acceptable.
  // The last shows that the chain is still checked, and passes, when only the name is ignored.
  const Row rows[] = {
      {"self_signed_refused", &self_signed, false, false, false},
      {"self_signed_hostname_flag_not_enough", &self_signed, false, true, false},
      {"self_signed_accepted", &self_signed, true, false, true},
      {"wrong_host_refused", &wrong_host, false, false, false},
      {"wrong_host_accepted", &wrong_host, false, true, true},
  };
  for (const auto& row : rows) {
    // The scheme is given explicitly, because these servers speak TLS.
    auto update = signed_update(row.server->url("/release.bin", "https"));
    update.context.config.dangerous_accept_invalid_certs = row.accept_invalid_certs;
    update.context.config.dangerous_accept_invalid_hostnames = row.accept_invalid_hostnames;
    const auto bytes = download(update);
    if (row.ok) {
      EXPECT_TRUE(bytes.has_value()) << row.name << ": " << bytes.error().to_string();
    } else {
      ASSERT_FALSE(bytes.has_value()) << row.name;
      EXPECT_EQ(bytes.error().kind(), ErrorKind::HttpClient) << row.name;
    }
  }
}

}  // namespace
}  // namespace orvia::updater

// Replaced for the whole test program so a test can see what one thread
// asks the allocator for; otherwise it behaves as the standard one.
void* operator new(std::size_t size) {
  using namespace orvia::updater;
  // Runs for each allocation in the program, so it does no more than compare two thread-local
  // values and must not allocate. The standard array form calls this one, so array allocations are
  // seen too.
  if (allocation_watch::watching && size > allocation_watch::largest)
    allocation_watch::largest = size;
  // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  // Callers of this form do not test for null, so failure has to be an exception.
  throw std::bad_alloc();
}
// GCC takes the pairing of this operator new with free() for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call this sized form instead of the plain one. Both have to hand the memory to
// free(), because it came from malloc().
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
