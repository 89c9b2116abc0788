// The updater service's download command against a real local server: the
// arguments, the events sent to the page channel, and the resource it leaves.
#include "services/updater/download_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "unit/updater/signing_helpers.hpp"
#include "unit/updater/test_servers.hpp"

namespace orvia::services {
namespace {

using namespace std::chrono_literals;
using shell::Json;
using test::fixture_base64;
using test::HttpServer;
using test::minisign_fixture;
using test::RawServer;
using test::read_file;
using updater::DownloadedBytes;
using updater::Update;

// Read once, before the tests run. Being at namespace scope, it can be used by the route lambdas
// without a capture. The signature in release.bin.minisig has to cover exactly these bytes, so the
// two fixtures change together.
const std::string kPayload = read_file(minisign_fixture("release.bin"));
// Above 2147483647, the largest signed 32-bit value, and below 4294967295. An id that passed
// through a signed int on its way to the emitter would come out changed, and the id check in the
// first test would fail.
constexpr std::uint32_t kChannel = 4000000001u;

// Fills in by hand what a check would have found. The X-Update-Header entry marks the offer's own
// headers, so the header tests can tell from a request whether they were sent, replaced or
// removed.
Update make_update(const std::string& url, std::string signature) {
  Update update;
  update.download_url = base::Url::parse(url).value();
  update.signature = std::move(signature);
  update.context.config.pubkey = fixture_base64("test.pub");
  update.context.headers.append("X-Update-Header", "from-check");
  return update;
}

// What the page's channel received.
struct Channel {
  // Taken by the emitter for each append. names() and the tests read messages without it, so they
  // may do so only once the command has returned.
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, Json>> messages;

  // The returned function holds a pointer to this Channel, which therefore has to outlive the
  // command that calls it.
  shell::PageEmitter emitter() {
    return [this](std::uint32_t id, Json message) {
      std::lock_guard lock(mutex);
      messages.emplace_back(id, std::move(message));
    };
  }
  // Reduces the messages to their event names in the order of arrival, for tests that compare a
  // sequence and not the data.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    // at() throws when a message has no "event" key, so a malformed message fails the test here
    // and is not skipped.
    for (const auto& [id, message] : messages)
      out.push_back(message.at("event").get<std::string>());
    return out;
  }
};

class DownloadCommandTest : public testing::Test {
 protected:
  // The routes differ in how the body ends: a known length, chunks without a length, no bytes, and
  // an error status. Tests that need another body add a route of their own.
  void SetUp() override {
    server_.routes().Get("/release.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPayload, "application/octet-stream");
    });
    server_.routes().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // httplib calls the provider again with the offset reached so far. The first call, at 0,
      // writes the whole payload; the next one, at the payload's size, ends the reply. With an
      // empty payload the offset would stay 0 and done() would not be called. Returning false
      // would abort the reply.
      res.set_chunked_content_provider("application/octet-stream",
                                       [](std::size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           sink.write(kPayload.data(), kPayload.size());
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    });
    server_.routes().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/octet-stream");
    });
    server_.routes().Get("/missing",
                         [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server_.start();
  }

  // Puts an offer into the table and returns its id, as the page would pass it in rid. The default
  // signature fits the routes that serve kPayload; a route with another body needs its own.
  shell::ResourceId store(const std::string& path,
                          std::string signature = fixture_base64("release.bin.minisig")) {
    return table_.add(
        std::make_shared<Update>(make_update(server_.url(path), std::move(signature))));
  }

  // Runs of one test share the table and the channel, so messages from an earlier run stay in
  // front of later ones unless the test clears them.
  shell::Reply run(const Json& args) {
    return run_download_command(args, table_, channel_.emitter());
  }

  HttpServer server_;
  shell::ResourceTable table_;
  Channel channel_;
};

TEST_F(DownloadCommandTest, StoresVerifiedReportsEachChunk) {
  const auto rid = store("/release.bin");
  const auto reply = run({{"rid", rid}, {"onEvent", kChannel}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_TRUE(reply.value.is_number_unsigned());
  // The reply is a bare number: the id of the new bytes resource, distinct from the offer's id.
  const auto handle = reply.value.get<shell::ResourceId>();
  EXPECT_NE(handle, rid);
  const auto bytes = table_.get<DownloadedBytes>(handle);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(bytes->bytes.begin(), bytes->bytes.end()), kPayload);
  ASSERT_NE(table_.get<Update>(rid), nullptr) << "the offer stays for another download";

  const auto& messages = channel_.messages;
  // Started, one Progress and Finished are the least a body with bytes can give. The number of
  // Progress messages depends on how the transfer is split, so no exact count is expected.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().second,
            Json({{"event", "Started"}, {"data", {{"contentLength", kPayload.size()}}}}));
  EXPECT_EQ(messages.back().second, Json({{"event", "Finished"}}));
  EXPECT_FALSE(messages.back().second.contains("data"));
  std::size_t total = 0;
  // Leaves out the first and the last message. With five messages it visits indexes 1, 2 and 3.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
    EXPECT_EQ(messages[i].second.at("event"), "Progress") << i;
    // chunkLength is the size of that one chunk, not a running total, which is why the sum has to
    // equal the payload's size.
    total += messages[i].second.at("data").at("chunkLength").get<std::size_t>();
  }
  EXPECT_EQ(total, kPayload.size());
  for (const auto& [id, message] : messages) EXPECT_EQ(id, kChannel);
}

// Started comes once, right before the first progress.
TEST_F(DownloadCommandTest, StartedOnceBeforeFirstProgress) {
  // 2097152 bytes, large enough to arrive in several chunks. The check for more than three
  // messages below needs at least two Progress events; a small body could come as one.
  const std::string payload(2 * 1024 * 1024, 'z');
  // No fixture covers this payload, so it is signed here. The result is empty when signing fails,
  // hence the assertion before it is dereferenced.
  const auto signature = test::sign_with_minisign(payload);
  ASSERT_TRUE(signature.has_value());
  // payload is captured by reference. It lives until the end of the test body, and run() has
  // returned by then.
  server_.routes().Get("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  const auto reply = run({{"rid", store("/large", *signature)}, {"onEvent", kChannel}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto names = channel_.names();
  ASSERT_GT(names.size(), 3u);
  EXPECT_EQ(names.front(), "Started");
  EXPECT_EQ(names.back(), "Finished");
  EXPECT_EQ(std::count(names.begin(), names.end(), "Started"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Finished"), 1);
  // With Started first, Finished last and one of each, this leaves room for nothing but Progress
  // between them: 10 messages must hold 8. The cast matches the signed type that std::count
  // returns.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Progress"),
            static_cast<long>(names.size()) - 2);
}

// An unknown length gives a null contentLength.
TEST_F(DownloadCommandTest, UnknownLengthGivesNullLength) {
  // The default signature fits, because /chunked sends the same bytes as /release.bin and differs
  // in the missing Content-Length alone.
  const auto reply = run({{"rid", store("/chunked")}, {"onEvent", kChannel}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_FALSE(channel_.messages.empty());
  // The key stays in the message with a null value, so the page can read contentLength without
  // testing whether it exists.
  EXPECT_EQ(channel_.messages.front().second,
            Json({{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
}

// Started is tied to the first chunk, and an empty body has none, so a page must not count on
// Started before Finished. The download still succeeds and stores a resource, one with no bytes in
// it.
TEST_F(DownloadCommandTest, AnEmptyBodySendsOnlyFinished) {
  const auto signature = test::sign_with_minisign("");
  ASSERT_TRUE(signature.has_value());
  const auto reply = run({{"rid", store("/empty", *signature)}, {"onEvent", kChannel}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(channel_.names(), std::vector<std::string>{"Finished"});
  const auto bytes = table_.get<DownloadedBytes>(reply.value.get<shell::ResourceId>());
  ASSERT_NE(bytes, nullptr);
  EXPECT_TRUE(bytes->bytes.empty());
}

TEST_F(DownloadCommandTest, FailuresLeaveNoResource) {
  struct Row {
    const char* name;
    std::string path;
    std::string signature;
    std::string text;  // empty: only the kind's prefix is known
    std::vector<std::string> events;
  };
  // The 404 is refused on its status, before any body is reported, so no event goes out. With the
  // other key the body is complete before the signature is judged: the page sees Finished and then
  // gets an error, so Finished does not mean success. The exact list also needs kPayload to arrive
  // as one chunk.
  const Row rows[] = {
      {"not_found",
       "/missing",
       fixture_base64("release.bin.minisig"),
       "`Download request failed with status: 404 Not Found`",
       {}},
      {"another_key",
       "/release.bin",
       fixture_base64("release.bin.other.minisig"),
       "",
       {"Started", "Progress", "Finished"}},
  };
  for (const auto& row : rows) {
    // The rows share one channel; without this a row would also be compared with the events of the
    // rows before it.
    channel_.messages.clear();
    const auto rid = store(row.path, row.signature);
    // Taken after store(), so the offer is already counted and an equal size afterwards means that
    // no bytes resource was added.
    const auto before = table_.size();
    const auto reply = run({{"rid", rid}, {"onEvent", kChannel}});
    ASSERT_FALSE(reply.ok) << row.name;
    ASSERT_TRUE(reply.value.is_string()) << row.name;
    if (!row.text.empty()) {
      EXPECT_EQ(reply.value, row.text) << row.name;
    }
    EXPECT_EQ(table_.size(), before) << row.name;
    EXPECT_EQ(channel_.names(), row.events) << row.name;
  }
}

// Headers replace the offer's headers and keep repeated names.
TEST_F(DownloadCommandTest, HeadersReplaceKeepingRepeats) {
  const auto rid = store("/release.bin");
  // The headers travel as a list of pairs because a JSON object could not carry X-Token twice.
  // Both values have to reach the server, in the order given.
  const auto reply =
      run({{"rid", rid},
           {"onEvent", kChannel},
           {"headers",
            Json::array({Json::array({"X-Token", "one"}), Json::array({"X-Token", "two"})})}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto seen = server_.requests().back();
  EXPECT_EQ(seen.values("X-Token"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(seen.values("X-Update-Header").empty());
  // Accept is still sent although the given headers replaced the offer's and do not name it.
  EXPECT_EQ(seen.values("Accept"), std::vector<std::string>{"application/octet-stream"});
  // The stored offer is untouched.
  EXPECT_EQ(table_.get<Update>(rid)->context.headers.get("X-Update-Header"), "from-check");
}

// Empty headers remove the offer's headers; null keeps them.
TEST_F(DownloadCommandTest, EmptyHeadersRemoveNullKeeps) {
  const auto rid = store("/release.bin");
  // Both runs use the same offer. The second one finds the header again, which also shows that the
  // empty list of the first run did not change what is stored.
  ASSERT_TRUE(run({{"rid", rid}, {"onEvent", kChannel}, {"headers", Json::array()}}).ok);
  EXPECT_TRUE(server_.requests().back().values("X-Update-Header").empty());
  ASSERT_TRUE(run({{"rid", rid}, {"onEvent", kChannel}, {"headers", nullptr}}).ok);
  EXPECT_EQ(server_.requests().back().values("X-Update-Header"),
            std::vector<std::string>{"from-check"});
}

TEST_F(DownloadCommandTest, RefusedHeadersAndUnknownHandles) {
  const auto rid = store("/release.bin");
  // A live handle of another type. It gets the same text as an unknown id, so a lookup by id alone
  // would not be enough.
  const auto bytes_rid = table_.add(std::make_shared<DownloadedBytes>());
  struct Row {
    const char* name;
    Json args;
    std::string text;
  };
  // Json::array is spelled out because a braced list of pairs that start with a string would
  // become an object, not a list.
  auto pairs = [](std::string name, std::string value) {
    return Json::array({Json::array({std::move(name), std::move(value)})});
  };
  // Names and values are refused with different texts. A space or an empty name fails as a name; a
  // newline or the control character 0x7f fails as a value. The two handle rows send no headers,
  // so the handle is what is refused there.
  const Row rows[] = {
      {"space_in_name",
       {{"rid", rid}, {"onEvent", 1}, {"headers", pairs("X Token", "a")}},
       "invalid HTTP header name"},
      {"empty_name",
       {{"rid", rid}, {"onEvent", 1}, {"headers", pairs("", "a")}},
       "invalid HTTP header name"},
      {"newline_in_value",
       {{"rid", rid}, {"onEvent", 1}, {"headers", pairs("X-A", "a\nb")}},
       "failed to parse header value"},
      {"delete_in_value",
       {{"rid", rid}, {"onEvent", 1}, {"headers", pairs("X-A", "a\x7f")}},
       "failed to parse header value"},
      {"unknown_rid",
       {{"rid", 987654}, {"onEvent", 1}},
       "resource id 987654 is not an update offer of this page"},
      {"rid_of_other_kind",
       {{"rid", bytes_rid}, {"onEvent", 1}},
       "resource id " + std::to_string(bytes_rid) + " is not an update offer of this page"},
  };
  for (const auto& row : rows) {
    // Counted anew for each row, to show that the refusal comes before a request is made.
    const auto before = server_.requests().size();
    const auto reply = run(row.args);
    ASSERT_FALSE(reply.ok) << row.name;
    EXPECT_EQ(reply.value, row.text) << row.name;
    EXPECT_EQ(server_.requests().size(), before) << row.name << ": nothing may be sent";
  }
  // A tab is allowed in a value.
  EXPECT_TRUE(run({{"rid", rid}, {"onEvent", 1}, {"headers", pairs("X-A", "a\tb")}}).ok);
}

TEST_F(DownloadCommandTest, ArgumentErrorsUseTheBridgeTexts) {
  // A valid handle, so that in the rows that pass it the argument under test is the one thing that
  // can fail.
  const auto rid = store("/release.bin");
  struct Row {
    const char* name;
    Json args;
    std::string text;
  };
  // The texts separate a wrong type from a wrong value: -1 is an integer but outside u32, so it is
  // an "invalid value", while "30s" for the timeout is an "invalid type". In headers_pair_as_map
  // the inner braces make an object, where the neighbouring rows use Json::array to get a list.
  const Row rows[] = {
      {"missing_rid",
       {{"onEvent", 1}},
       "invalid args `rid` for command `download`: command download missing required key rid"},
      {"missing_channel",
       {{"rid", rid}},
       "invalid args `onEvent` for command `download`: command download missing required key "
       "onEvent"},
      {"negative_rid",
       {{"rid", -1}, {"onEvent", 1}},
       "invalid args `rid` for command `download`: invalid value: integer `-1`, expected u32"},
      {"headers_not_a_list",
       {{"rid", rid}, {"onEvent", 1}, {"headers", "X-A: b"}},
       "invalid args `headers` for command `download`: invalid type: string \"X-A: b\", expected "
       "a sequence"},
      {"headers_pair_too_short",
       {{"rid", rid}, {"onEvent", 1}, {"headers", Json::array({Json::array({"X-A"})})}},
       "invalid args `headers` for command `download`: invalid length 1, expected a tuple of size "
       "2"},
      {"headers_pair_as_map",
       {{"rid", rid}, {"onEvent", 1}, {"headers", Json::array({{{"X-A", "b"}}})}},
       "invalid args `headers` for command `download`: invalid type: map, expected a tuple of size "
       "2"},
      {"headers_value_number",
       {{"rid", rid}, {"onEvent", 1}, {"headers", Json::array({Json::array({"X-A", 5})})}},
       "invalid args `headers` for command `download`: invalid type: integer `5`, expected a "
       "string"},
      {"timeout_string",
       {{"rid", rid}, {"onEvent", 1}, {"timeout", "30s"}},
       "invalid args `timeout` for command `download`: invalid type: string \"30s\", expected u64"},
  };
  for (const auto& row : rows) {
    const auto reply = run(row.args);
    ASSERT_FALSE(reply.ok) << row.name;
    EXPECT_EQ(reply.value, row.text) << row.name;
  }
  // Checked once for all rows: arguments are decoded before the first event could be sent.
  EXPECT_TRUE(channel_.messages.empty());
}

// The timeout limits the whole download.
TEST(DownloadCommandTimeout, LimitsTheWholeDownload) {
  // The reply announces 100000 bytes but carries only kPayload, so the body cannot complete. The
  // headers and the first bytes do arrive, which is why Started is expected below and Finished is
  // not. kPayload has to stay shorter than the announced length.
  RawServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + kPayload, 3s);
  shell::ResourceTable table;
  Channel channel;
  const auto rid = table.add(std::make_shared<Update>(
      make_update(stalled.url("/f"), fixture_base64("release.bin.minisig"))));
  const auto reply = run_download_command({{"rid", rid}, {"onEvent", 7}, {"timeout", 300}}, table,
                                          channel.emitter());
  ASSERT_FALSE(reply.ok);
  EXPECT_EQ(table.size(), 1u);
  const auto names = channel.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "Started");
  EXPECT_EQ(std::count(names.begin(), names.end(), "Finished"), 0);
  // The timeout argument applies to this one download; the stored offer must not take it over, or
  // a later download would inherit it.
  EXPECT_EQ(table.get<Update>(rid)->timeout, std::nullopt);
}

TEST(DownloadCommandEvents, ThrowingEmitterDoesNotStopIt) {
  HttpServer server;
  server.routes().Get("/release.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPayload, "application/octet-stream");
  });
  server.start();
  shell::ResourceTable table;
  const auto rid = table.add(std::make_shared<Update>(
      make_update(server.url("/release.bin"), fixture_base64("release.bin.minisig"))));
  // The emitter throws on every call, so the command meets an exception at Started, at Progress
  // and at Finished. It still has to verify, store the bytes and answer with success, since a page
  // that is gone is no failure of the download.
  const auto reply =
      run_download_command({{"rid", rid}, {"onEvent", 7}}, table,
                           [](std::uint32_t, Json) { throw std::runtime_error("page gone"); });
  EXPECT_TRUE(reply.ok) << reply.value.dump();
}

}  // namespace
}  // namespace orvia::services
