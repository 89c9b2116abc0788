#include "bridge/dispatcher.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "bridge/args.hpp"

namespace orvia::bridge {
namespace {

using shell::Reply;

constexpr const char* k_key = "0123456789abcdef0123456789abcdef";
constexpr const char* k_workspace = "https://work.example.test";

// A service that records what reached it and answers with its command name.
class RecordingService final : public shell::Service {
 public:
  explicit RecordingService(std::string name, std::vector<std::string> commands, bool waits = false)
      : name_(std::move(name)), commands_(std::move(commands)), waits_(waits) {}
  std::string name() const override { return name_; }
  bool waits() const override { return waits_; }
  std::vector<std::string_view> commands() const override {
    return {commands_.begin(), commands_.end()};
  }
  void run(shell::ServiceCall call) override {
    ran.push_back(call.command);
    call.respond(Reply::success(call.command));
  }
  std::vector<std::string> ran;

 private:
  std::string name_;
  std::vector<std::string> commands_;
  bool waits_;
};

std::vector<Json> g_app_calls;

void record_app_command(AppInvocation inv) {
  g_app_calls.push_back(inv.args);
  inv.respond(Reply::success(nullptr));
}

config::CommandGrant local_grant(const std::string& command) {
  config::CommandGrant g;
  g.command = command;
  g.windows.push_back(*config::Pattern::compile("main"));
  g.context = config::CommandGrant::Context::Local;
  return g;
}

struct Harness {
  std::shared_ptr<RecordingService> dialog =
      std::make_shared<RecordingService>("dialog", std::vector<std::string>{"message"});
  // A service whose commands wait (on the network, a child, the user).
  std::shared_ptr<RecordingService> feed =
      std::make_shared<RecordingService>("feed", std::vector<std::string>{"fetch"}, true);
  std::vector<std::string> reported;
  std::vector<std::function<void()>> spawned;
  std::vector<std::function<void()>> spawned_blocking;
  Dispatcher dispatcher;

  explicit Harness(std::string process_key = k_key)
      : dispatcher(make_options(std::move(process_key))) {}

  Dispatcher::Options make_options(std::string process_key) {
    config::ShellConfig config;
    config.workspace_origin = k_workspace;
    config.command_grants[config::service_command("dialog", "message")].push_back(
        local_grant(config::service_command("dialog", "message")));
    // Granted to local pages, but no service of that name exists.
    config.command_grants[config::service_command("ghost", "boo")].push_back(
        local_grant(config::service_command("ghost", "boo")));
    // Granted, but the dialog service does not handle it.
    config.command_grants[config::service_command("dialog", "open")].push_back(
        local_grant(config::service_command("dialog", "open")));
    config.command_grants[config::service_command("feed", "fetch")].push_back(
        local_grant(config::service_command("feed", "fetch")));
    return Dispatcher::Options{
        .invoke_key = std::move(process_key),
        .grants = GrantTable::build(config, {{"notify_pending_approvals", &record_app_command}}),
        .commands = {{"notify_pending_approvals", &record_app_command}},
        .find_service = [this](const std::string& name) -> std::shared_ptr<shell::Service> {
          if (name == "feed") return feed;
          return name == "dialog" ? dialog : nullptr;
        },
        .spawn = [this](std::function<void()> task) { spawned.push_back(std::move(task)); },
        .spawn_blocking =
            [this](std::function<void()> task) { spawned_blocking.push_back(std::move(task)); },
        .report = [this](const std::string& line) { reported.push_back(line); },
        .shell = std::nullopt,
    };
  }

  // Dispatches and runs any spawned service task; the reply, if one came.
  std::optional<Reply> call(const std::string& command, const std::string& origin,
                            Json args = Json::object(), const std::string& key = k_key,
                            const std::string& window = "main") {
    std::optional<Reply> reply;
    int replies = 0;
    CommandRequest request{command, std::move(args), 1, 2, key, origin, window, window};
    dispatcher.dispatch(std::move(request), [&](Reply r) {
      ++replies;
      reply = std::move(r);
    });
    for (auto& task : spawned) task();
    spawned.clear();
    EXPECT_LE(replies, 1);
    return reply;
  }
};

const Json k_good_args = {{"count", 1}, {"filename", "Q3.pdf"}, {"orgName", "Acme"}};

struct AdmissionCase {
  const char* name;
  std::string command;
  std::string origin;
  bool ok;
  std::string text;  // failure text, or the success value as a string ("null" for null)
};

class Admission : public testing::TestWithParam<AdmissionCase> {};

// The dispatcher admits or refuses each call, refusing with the exact text.
TEST_P(Admission, Admits) {
  const auto& c = GetParam();
  Harness h;
  g_app_calls.clear();
  auto reply = h.call(c.command, c.origin, k_good_args);
  ASSERT_TRUE(reply.has_value()) << c.name;
  EXPECT_EQ(reply->ok, c.ok) << c.name;
  if (c.ok) {
    EXPECT_EQ(reply->value.is_null() ? std::string("null") : reply->value.get<std::string>(),
              c.text);
  } else {
    EXPECT_EQ(reply->value, Json(c.text)) << c.name;
  }
}

const std::string k_local = "orvia://localhost/index.html";

const std::vector<AdmissionCase> k_admission_rows = {
    AdmissionCase{"app_workspace", "notify_pending_approvals",
                  std::string(k_workspace) + "/business", true, "null"},
    AdmissionCase{"app_workspace_other_path", "notify_pending_approvals",
                  std::string(k_workspace) + "/business/docs?x=1#y", true, "null"},
    AdmissionCase{"app_workspace_port_spelled_out", "notify_pending_approvals",
                  "https://work.example.test:443/business", true, "null"},
    AdmissionCase{"app_other_origin", "notify_pending_approvals",
                  "https://evil.example.test/business", false,
                  "Command notify_pending_approvals not allowed by ACL"},
    AdmissionCase{"app_http_workspace_host", "notify_pending_approvals",
                  "http://work.example.test/business", false,
                  "Command notify_pending_approvals not allowed by ACL"},
    AdmissionCase{"app_other_port", "notify_pending_approvals",
                  "https://work.example.test:8443/business", false,
                  "Command notify_pending_approvals not allowed by ACL"},
    AdmissionCase{"app_lookalike_host", "notify_pending_approvals",
                  "https://work.example.test.evil.test/business", false,
                  "Command notify_pending_approvals not allowed by ACL"},
    AdmissionCase{"app_local_page", "notify_pending_approvals", k_local, true, "null"},
    AdmissionCase{"service_workspace", "plugin:dialog|message",
                  std::string(k_workspace) + "/business", false,
                  "Command plugin:dialog|message not allowed by ACL"},
    AdmissionCase{"service_local_page", "plugin:dialog|message", k_local, true, "message"},
    AdmissionCase{"updater_install", "plugin:updater|install",
                  std::string(k_workspace) + "/business", false,
                  "Command plugin:updater|install not allowed by ACL"},
    AdmissionCase{"updater_download_and_install", "plugin:updater|download_and_install",
                  std::string(k_workspace) + "/business", false,
                  "Command plugin:updater|download_and_install not allowed by ACL"},
    AdmissionCase{"unknown_command_workspace", "no_such_thing",
                  std::string(k_workspace) + "/business", false,
                  "Command no_such_thing not allowed by ACL"},
    AdmissionCase{"unknown_command_local_page", "no_such_thing", k_local, false,
                  "Command no_such_thing not found"},
    AdmissionCase{"unknown_service_local_page", "plugin:ghost|boo", k_local, false,
                  "plugin ghost not found"},
    AdmissionCase{"unhandled_service_local_page", "plugin:dialog|open", k_local, false,
                  "Command open not found"},
    AdmissionCase{"ungranted_service_local_page", "plugin:dialog|confirm", k_local, false,
                  "Command plugin:dialog|confirm not allowed by ACL"}};

INSTANTIATE_TEST_SUITE_P(Rows, Admission, testing::ValuesIn(k_admission_rows),
                         [](const testing::TestParamInfo<AdmissionCase>& row) {
                           return std::string(row.param.name);
                         });

// Every record while attached: target, level, text.
class RecordSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  struct Record {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
  };
  std::vector<Record> records;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                       std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

class RefusalRecords : public testing::Test {
 protected:
  void SetUp() override { log::attach_sink(sink_, spdlog::level::debug); }
  void TearDown() override { log::detach_sinks(); }
  std::shared_ptr<RecordSink> sink_ = std::make_shared<RecordSink>();
};

class Refusals : public RefusalRecords, public testing::WithParamInterface<AdmissionCase> {};

// A refused call leaves one info record saying what, from where and why; an
// admitted one leaves none. Neither shows the arguments or the key.
TEST_P(Refusals, Recorded) {
  const auto& c = GetParam();
  Harness h;
  auto reply = h.call(c.command, c.origin, k_good_args);
  ASSERT_TRUE(reply.has_value());
  if (c.ok) {
    EXPECT_TRUE(sink_->records.empty()) << sink_->records.front().text;
    return;
  }
  ASSERT_EQ(sink_->records.size(), 1u);
  const auto& record = sink_->records.front();
  EXPECT_EQ(record.target, "app_lib");
  EXPECT_EQ(record.level, spdlog::level::info);
  const std::string from = c.origin == k_local ? "the local page" : origin_of(c.origin);
  EXPECT_TRUE(record.text.starts_with("refused page call `" + c.command + "` from window `main` (" +
                                      from + "): "))
      << record.text;
  for (const char* secret : {"Q3.pdf", "Acme", k_key})
    EXPECT_EQ(record.text.find(secret), std::string::npos) << record.text;
}

INSTANTIATE_TEST_SUITE_P(Rows, Refusals, testing::ValuesIn(k_admission_rows),
                         [](const testing::TestParamInfo<AdmissionCase>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(RefusalRecords, APagesLongCommandNameIsCutShort) {
  Harness h;
  const std::string command(5000, 'a');
  auto reply = h.call(command, std::string(k_workspace) + "/business?token=abc");
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(sink_->records.size(), 1u);
  EXPECT_EQ(sink_->records.front().text, "refused page call `" + std::string(80, 'a') +
                                             "...` from window `main` (" + k_workspace +
                                             "): not granted there");
}

TEST(Dispatcher, ServiceCommandsRunOnTheRuntimeNotInline) {
  Harness h;
  std::optional<Reply> reply;
  h.dispatcher.dispatch(
      CommandRequest{"plugin:dialog|message", Json::object(), 1, 2, k_key, k_local, "main", "main"},
      [&](Reply r) { reply = r; });
  EXPECT_FALSE(reply.has_value());
  ASSERT_EQ(h.spawned.size(), 1u);
  h.spawned.front()();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(h.dialog->ran, std::vector<std::string>{"message"});
}

// A service that waits runs on the blocking pool: however many of its calls
// wait, they never hold the workers other pages' calls need.
TEST(Dispatcher, CommandsThatWaitRunOnTheBlockingPool) {
  Harness h;
  std::vector<std::string> replies;
  for (const char* command : {"plugin:feed|fetch", "plugin:dialog|message"}) {
    h.dispatcher.dispatch(
        CommandRequest{command, Json::object(), 1, 2, k_key, k_local, "main", "main"},
        [&](Reply r) { replies.push_back(r.value.get<std::string>()); });
  }
  EXPECT_TRUE(replies.empty());
  ASSERT_EQ(h.spawned_blocking.size(), 1u);
  ASSERT_EQ(h.spawned.size(), 1u);
  h.spawned_blocking.front()();
  h.spawned.front()();
  EXPECT_EQ(replies, (std::vector<std::string>{"fetch", "message"}));
  EXPECT_EQ(h.feed->ran, std::vector<std::string>{"fetch"});
}

TEST(Dispatcher, GrantsMatchTheWindowLabel) {
  Harness h;
  auto reply = h.call("notify_pending_approvals", std::string(k_workspace) + "/business",
                      k_good_args, k_key, "popup");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, Json("Command notify_pending_approvals not allowed by ACL"));
}

// A wrong or missing key is dropped with one log line that omits the keys.
TEST(Dispatcher, BadKeyIsDroppedWithOneLineOmittingKeys) {
  for (const std::string& bad : {std::string(""), std::string("0123456789abcdef0123456789abcdeX"),
                                 std::string("short"), std::string(k_key) + "0"}) {
    Harness h;
    g_app_calls.clear();
    auto reply = h.call("notify_pending_approvals", std::string(k_workspace) + "/business",
                        k_good_args, bad);
    EXPECT_FALSE(reply.has_value()) << bad;
    EXPECT_TRUE(g_app_calls.empty());
    ASSERT_EQ(h.reported.size(), 1u) << bad;
    EXPECT_EQ(h.reported[0].find(k_key), std::string::npos);
    if (!bad.empty()) {
      EXPECT_EQ(h.reported[0].find(bad), std::string::npos);
    }
  }
}

TEST(Dispatcher, WithoutAProcessKeyNothingIsAdmitted) {
  // An empty key must not match an empty one over zero bytes.
  for (const std::string& sent : {std::string(""), std::string(k_key)}) {
    Harness h("");
    g_app_calls.clear();
    auto reply = h.call("notify_pending_approvals", std::string(k_workspace) + "/business",
                        k_good_args, sent);
    EXPECT_FALSE(reply.has_value()) << "[" << sent << "]";
    EXPECT_TRUE(g_app_calls.empty()) << "[" << sent << "]";
    EXPECT_EQ(h.reported.size(), 1u) << "[" << sent << "]";
  }
}

// A command that throws answers its page with an error text instead of
// taking down the worker (or the GUI thread) it runs on.
class ThrowingService final : public shell::Service {
 public:
  explicit ThrowingService(bool std_exception) : std_exception_(std_exception) {}
  std::string name() const override { return "dialog"; }
  std::vector<std::string_view> commands() const override { return {"message"}; }
  void run(shell::ServiceCall) override {
    if (std_exception_) throw std::runtime_error("display gone");
    throw 3;
  }

 private:
  bool std_exception_;
};

void throwing_app_command(AppInvocation) { throw std::logic_error("broken handler"); }

TEST(Dispatcher, AThrowingCommandAnswersWithAnErrorText) {
  struct Row {
    bool std_exception;
    const char* text;
  };
  for (const Row& row : {Row{true, "Command message failed: display gone"},
                         Row{false, "Command message failed: unknown error"}}) {
    Harness h;
    auto service = std::make_shared<ThrowingService>(row.std_exception);
    Dispatcher dispatcher([&] {
      auto options = h.make_options(k_key);
      options.find_service = [service](const std::string&) { return service; };
      return options;
    }());
    std::vector<Reply> replies;
    dispatcher.dispatch(CommandRequest{"plugin:dialog|message", Json::object(), 1, 2, k_key,
                                       k_local, "main", "main"},
                        [&](Reply r) { replies.push_back(std::move(r)); });
    ASSERT_EQ(h.spawned.size(), 1u);
    h.spawned.front()();
    ASSERT_EQ(replies.size(), 1u) << row.text;
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].value, Json(row.text));
  }

  Harness h;
  Dispatcher dispatcher([&] {
    auto options = h.make_options(k_key);
    options.commands = {{"notify_pending_approvals", &throwing_app_command}};
    return options;
  }());
  std::optional<Reply> reply;
  dispatcher.dispatch(CommandRequest{"notify_pending_approvals", k_good_args, 1, 2, k_key,
                                     std::string(k_workspace) + "/business", "main", "main"},
                      [&](Reply r) { reply = std::move(r); });
  ASSERT_TRUE(reply.has_value());
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value, Json("Command notify_pending_approvals failed: broken handler"));
}

TEST(Dispatcher, HandleParsesTheBridgeMessage) {
  Harness h;
  g_app_calls.clear();
  std::optional<Reply> reply;
  shell::IncomingCall call;
  call.payload = Json{
      {"cmd", "notify_pending_approvals"},
      {"callback", 11},
      {"error", 12},
      {"payload", k_good_args},
      {"__invokeKey",
       k_key}}.dump();
  call.origin_url = std::string(k_workspace) + "/business";
  call.window_label = call.webview_label = "main";
  call.respond = [&](Reply r) { reply = r; };
  h.dispatcher.handle(std::move(call));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  ASSERT_EQ(g_app_calls.size(), 1u);
  EXPECT_EQ(g_app_calls[0], k_good_args);
}

// A call from a document the view no longer shows carries no address: it
// is refused before any grant is looked at, local or workspace alike, and a
// wrong key is still dropped first.
TEST(Dispatcher, ACallFromAReplacedDocumentIsRefused) {
  struct Row {
    const char* command;
    const char* key;
    std::optional<std::string> reply;  // nullopt: dropped
  };
  const Row rows[] = {
      {"notify_pending_approvals", k_key, "Command notify_pending_approvals not allowed by ACL"},
      {"plugin:dialog|message", k_key, "Command plugin:dialog|message not allowed by ACL"},
      {"no_such_thing", k_key, "Command no_such_thing not allowed by ACL"},
      {"notify_pending_approvals", "ffffffffffffffffffffffffffffffff", std::nullopt},
  };
  for (const auto& row : rows) {
    Harness h;
    g_app_calls.clear();
    std::vector<Reply> replies;
    shell::IncomingCall call;
    call.payload = Json{
        {"cmd", row.command},
        {"callback", 1},
        {"error", 2},
        {"payload", {{"message", "borrowed"}, {"count", 1}, {"filename", "a"}, {"orgName", "b"}}},
        {"__invokeKey",
         row.key}}.dump();
    call.origin_url = std::nullopt;
    call.window_label = call.webview_label = "main";
    call.respond = [&](Reply r) { replies.push_back(std::move(r)); };
    h.dispatcher.handle(std::move(call));
    for (auto& task : h.spawned) task();
    EXPECT_TRUE(g_app_calls.empty()) << row.command;
    EXPECT_TRUE(h.dialog->ran.empty()) << row.command;
    if (!row.reply) {
      EXPECT_TRUE(replies.empty()) << row.command;
      EXPECT_EQ(h.reported.size(), 1u) << row.command;
      continue;
    }
    ASSERT_EQ(replies.size(), 1u) << row.command;
    EXPECT_FALSE(replies[0].ok) << row.command;
    EXPECT_EQ(replies[0].value, Json(*row.reply)) << row.command;
  }
}

TEST(Dispatcher, MalformedMessagesAreDroppedNotAnswered) {
  for (const char* payload : {"not json", "[]", "{}", R"({"cmd": 5})"}) {
    Harness h;
    bool replied = false;
    shell::IncomingCall call;
    call.payload = payload;
    call.origin_url = std::string(k_workspace) + "/business";
    call.respond = [&](Reply) { replied = true; };
    h.dispatcher.handle(std::move(call));
    EXPECT_FALSE(replied) << payload;
    EXPECT_EQ(h.reported.size(), 1u) << payload;
  }
}

TEST(Origins, LocalAndRemoteClassification) {
  EXPECT_TRUE(is_local_origin("orvia://localhost/"));
  EXPECT_TRUE(is_local_origin("ORVIA://localhost/index.html"));
  EXPECT_FALSE(is_local_origin("https://orvia.network/business"));
  EXPECT_FALSE(is_local_origin("about:blank"));
  EXPECT_FALSE(is_local_origin(""));
}

TEST(Origins, OriginOfAnAddress) {
  struct Row {
    const char* url;
    const char* origin;
  };
  const Row rows[] = {
      {"https://Work.Example.Test:443/a?b#c", "https://work.example.test"},
      {"http://127.0.0.1:47831/business", "http://127.0.0.1:47831"},
      {"HTTPS://WORK.example.test:8443/", "https://work.example.test:8443"},
      {"http://work.example.test:80/x", "http://work.example.test"},
      {"https://user:secret@work.example.test/", "https://work.example.test"},
      {"http://[::1]:8080/business", "http://[::1]:8080"},
      {"orvia://localhost/index.html", "orvia://localhost"},
      {"not a url", ""},
      {"about:blank", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(origin_of(row.url), row.origin) << row.url;
}

TEST(BridgeScript, CarriesTheKeyOnlyInsideTheScript) {
  const auto drawn = generate_invoke_key();
  ASSERT_TRUE(drawn.has_value()) << drawn.error();
  const std::string& key = *drawn;
  EXPECT_EQ(key.size(), 32u);  // 128 bits, hex
  EXPECT_NE(key, generate_invoke_key().value());
  const std::string script = bridge_script(key);
  EXPECT_NE(script.find("'" + key + "'"), std::string::npos);
  EXPECT_EQ(script.find("@INVOKE_KEY@"), std::string::npos);
}

}  // namespace
}  // namespace orvia::bridge
