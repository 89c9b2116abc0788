// A catalogue of hostile page invocations: the message text as the page's
// bridge would deliver it, from a workspace page or a local one, through the
// real dispatcher, grant table and approvals command. Each row names the
// exact reply (or that the invocation is dropped without one); no row may
// reach the desktop notification, which only a success reply would mean.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "bridge/dispatcher.hpp"
#include "config/shell_config.hpp"

namespace orvia::app {
namespace {

using namespace std::string_literals;

// The dispatcher is set up with this key and invoke uses it by default, so a row fails on the key
// only where it passes or writes another one.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
constexpr const char* kCommand = "notify_pending_approvals";

// Replaced: a document the view no longer shows (one being replaced), whatever
// address the view reads now.
enum class Page { Workspace, Local, Foreign, Replaced };

// One message and its expected outcome. There is no way to expect success: a row either names a
// failure text or expects silence.
struct BridgeRow {
  const char* name;
  Page page;
  std::string message;               // the JSON text the bridge sends
  std::optional<std::string> reply;  // the failure text; nullopt: dropped, no reply
};

// GoogleTest finds this by argument type and prints the name in place of the row's contents, which
// run to ten megabytes in one row.
void PrintTo(const BridgeRow& row, std::ostream* os) { *os << row.name; }

std::string invoke(const std::string& command, const std::string& payload,
                   const std::string& key = kKey) {
  return fmt::format(R"({{"cmd":{},"callback":1,"error":2,"payload":{},"__invokeKey":"{}"}})",
                     bridge::Json(command).dump(), payload, key);
}

std::string approvals(const std::string& payload) { return invoke(kCommand, payload); }

// The text must match the command's reply to the letter, backquotes included, since the test
// compares whole strings.
std::string arg_error(const std::string& key, const std::string& what) {
  return fmt::format("invalid args `{}` for command `notify_pending_approvals`: {}", key, what);
}

// missing("count") gives "invalid args `count` for command `notify_pending_approvals`: command
// notify_pending_approvals missing required key count".
std::string missing(const std::string& key) {
  return arg_error(key, "command notify_pending_approvals missing required key " + key);
}

// nested(3) is "[[[]]]". The rows use it on both sides of the parser's depth limit: 100 levels
// inside the arguments still parse and fail on their type, while 200 get the message dropped.
std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// many_keys(2) is {"k0":0,"k1":1}. No key can equal an argument's name, so however many there are,
// count is still reported missing.
std::string many_keys(int count) {
  std::string out = "{";
  for (int i = 0; i < count; ++i) out += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i);
  return out + "}";
}

// Needs no state of its own: each row builds a fresh dispatcher, so no reply or report carries
// over from one row to the next.
class HostileBridge : public testing::TestWithParam<BridgeRow> {};

// Each hostile message gets its reply and shows nothing.
TEST_P(HostileBridge, StaysQuiet) {
  const BridgeRow& row = GetParam();
  // value() throws if the configuration cannot be built, which fails the row before anything is
  // sent.
  const auto config = config::build_shell_config().value();
  std::vector<std::string> reported;
  int shown = 0;
  // The real command; a success reply is what follows handing the text to the desktop.
  bridge::Dispatcher::Options options{
      .invoke_key = kKey,
      .grants = bridge::GrantTable::build(config, {{kCommand, &notify_pending_approvals}}),
      .commands = {{kCommand, &notify_pending_approvals}},
      .find_service = [](const std::string&) -> std::shared_ptr<shell::Service> { return nullptr; },
      .spawn = {},
      .report = [&](const std::string& line) { reported.push_back(line); },
      .shell = std::nullopt};
  // The options' report callback holds a reference to reported, which is declared earlier and so
  // outlives the dispatcher. No service can be found and no spawn function is given, so rows that
  // name a service command rely on being refused by the grants first.
  bridge::Dispatcher dispatcher(std::move(options));

  std::vector<shell::Reply> replies;
  shell::IncomingCall call;
  call.payload = row.message;
  // The page decides which refusal an unknown command gets: a local page is told "not found", the
  // others "not allowed by ACL". Workspace and Foreign addresses both lie under /business, so the
  // origin is what sets them apart.
  switch (row.page) {
    case Page::Workspace:
      call.origin_url = config.workspace_origin + "/business/inbox";
      break;
    case Page::Local:
      call.origin_url = "orvia://localhost/index.html";
      break;
    case Page::Foreign:
      call.origin_url = "https://evil.example/business";
      break;
    case Page::Replaced:
      // With no address, no grant can match, so even good arguments with the right key are
      // refused.
      call.origin_url = std::nullopt;
      break;
  }
  // Grants depend on the window as well as the address. With "main" here, a refusal comes from the
  // page or the command and not from the window.
  call.window_label = "main";
  call.webview_label = "main";
  // A success reply is counted before the reply is moved into the list. The lambda refers to
  // locals of this test, so it must not be called after the test returns.
  call.respond = [&](shell::Reply reply) {
    if (reply.ok) ++shown;
    replies.push_back(std::move(reply));
  };
  // The checks follow at once, so the reply or the report has to be made before handle returns.
  dispatcher.handle(std::move(call));

  EXPECT_EQ(shown, 0);
  // The two outcomes exclude each other: a dropped message leaves one report line and no reply,
  // and an answered one leaves a single failure reply and no report.
  if (!row.reply) {
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(reported.size(), 1u);
  } else {
    // Stops the row here if the count is wrong, because replies[0] is read next.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].value, bridge::Json(*row.reply));
    EXPECT_TRUE(reported.empty());
  }
}

// Has no braces, so that a row can put its own count in front: {"count":true, followed by this and
// a closing brace. Both other arguments are then valid, and only count can be at fault.
const std::string kGood = R"("filename":"Q3.pdf","orgName":"Acme")";

// Rows with a valid count leave out orgName or come from a page without the grant, so none can
// succeed. The big counts show how numbers are read: 9007199254740993 is 2^53 + 1 and comes back
// exact, so it did not pass through a double, while 2^64 no longer fits an integer and is reported
// as floating point. The last argument makes the row's name the test's name, so names must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostileBridge,
    testing::Values(
        // Enormous argument objects and deep nesting.
        BridgeRow{"HundredThousandKeysNoCount", Page::Workspace, approvals(many_keys(100000)),
                  missing("count")},
        BridgeRow{"TenMegabyteNameWithoutOrg", Page::Workspace,
                  approvals(R"({"count":1,"filename":")" + std::string(10 << 20, 'f') + "\"}"),
                  missing("orgName")},
        BridgeRow{"CountAsAHugeArray", Page::Workspace,
                  approvals(R"({"count":[0)" +
                            [] {
                              // Appends 200000 times ",0" to the "[0" before it, an array of
                              // 200001 elements. The expected error says just "sequence", so the
                              // reply stays short however long the input is.
                              std::string zeros;
                              for (int i = 0; i < 200000; ++i) zeros += ",0";
                              return zeros;
                            }() +
                            "]," + kGood + "}"),
                  arg_error("count", "invalid type: sequence, expected u32")},
        BridgeRow{"ArgumentsNestedTooDeep", Page::Workspace,
                  approvals(R"({"deep":)" + nested(200) + "}"), std::nullopt},
        BridgeRow{"MessageNested100000Deep", Page::Workspace, nested(100000), std::nullopt},
        BridgeRow{"CountNestedWithinTheLimit", Page::Workspace,
                  approvals(R"({"count":)" + nested(100) + "}"),
                  arg_error("count", "invalid type: sequence, expected u32")},
        // Prototype keys are plain keys here: they neither supply nor hide arguments.
        BridgeRow{"ArgumentsUnderProto", Page::Workspace,
                  approvals(R"({"__proto__":{"count":1,"filename":"a","orgName":"b"}})"),
                  missing("count")},
        BridgeRow{
            "ArgumentsUnderConstructor", Page::Workspace,
            approvals(R"({"constructor":{"prototype":{"count":1}},"filename":"a","orgName":"b"})"),
            missing("count")},
        BridgeRow{"ProtoBesideBadCount", Page::Workspace,
                  approvals(R"({"__proto__":null,"count":true,)" + kGood + "}"),
                  arg_error("count", "invalid type: boolean `true`, expected u32")},
        BridgeRow{"PayloadIsAnArray", Page::Workspace, approvals(R"([1,"Q3.pdf","Acme"])"),
                  missing("count")},
        BridgeRow{"PayloadIsAString", Page::Workspace, approvals(R"("count=1")"), missing("count")},
        // Numbers as strings, and numbers past 2^32, 2^53 and 2^64.
        BridgeRow{"CountAsString", Page::Workspace, approvals(R"({"count":"2",)" + kGood + "}"),
                  arg_error("count", "invalid type: string \"2\", expected u32")},
        BridgeRow{"CountAsHexString", Page::Workspace,
                  approvals(R"({"count":"0x10",)" + kGood + "}"),
                  arg_error("count", "invalid type: string \"0x10\", expected u32")},
        BridgeRow{"CountWithExponent", Page::Workspace, approvals(R"({"count":1e2,)" + kGood + "}"),
                  arg_error("count", "invalid type: floating point `100.0`, expected u32")},
        BridgeRow{"CountPast2To32", Page::Workspace,
                  approvals(R"({"count":4294967296,)" + kGood + "}"),
                  arg_error("count", "invalid value: integer `4294967296`, expected u32")},
        BridgeRow{"CountPast2To53", Page::Workspace,
                  approvals(R"({"count":9007199254740993,)" + kGood + "}"),
                  arg_error("count", "invalid value: integer `9007199254740993`, expected u32")},
        BridgeRow{"CountPast2To64", Page::Workspace,
                  approvals(R"({"count":18446744073709551616,)" + kGood + "}"),
                  arg_error("count",
                            "invalid type: floating point `1.8446744073709552e+19`, expected u32")},
        BridgeRow{"CountBelowMinus2To63", Page::Workspace,
                  approvals(R"({"count":-9223372036854775809,)" + kGood + "}"),
                  arg_error("count",
                            "invalid type: floating point `-9.223372036854776e+18`, expected u32")},
        BridgeRow{"CountNegativeZero", Page::Workspace,
                  approvals(R"({"count":-0.0,)" + kGood + "}"),
                  arg_error("count", "invalid type: floating point `-0.0`, expected u32")},
        // NUL and invalid UTF-8 in every text.
        BridgeRow{"NulInFilenameIsJustText", Page::Workspace,
                  approvals(R"({"count":1,"filename":"a\u0000b"})"), missing("orgName")},
        BridgeRow{"NulInCountString", Page::Workspace,
                  approvals(R"({"count":"1\u0000",)" + kGood + "}"),
                  arg_error("count", "invalid type: string \"1\\u0000\", expected u32")},
        BridgeRow{"InvalidUtf8InFilename", Page::Workspace,
                  approvals("{\"count\":1,\"filename\":\"\xff\",\"orgName\":\"Acme\"}"),
                  std::nullopt},
        BridgeRow{"NulInCommandName", Page::Workspace, invoke("notify_pending_approvals\0x"s, "{}"),
                  "Command notify_pending_approvals\0x not allowed by ACL"s},
        BridgeRow{"NulInTheKey", Page::Workspace,
                  invoke(kCommand, "{}", "0123456789abcdef\\u00000123456789abcde"), std::nullopt},
        // Who may call what.
        BridgeRow{"ForeignOriginGoodArguments", Page::Foreign,
                  approvals(R"({"count":1,)" + kGood + "}"),
                  "Command notify_pending_approvals not allowed by ACL"},
        BridgeRow{"WorkspaceServiceCommand", Page::Workspace,
                  invoke("plugin:updater|download", R"({"rid":1})"),
                  "Command plugin:updater|download not allowed by ACL"},
        BridgeRow{"WorkspaceUnknownCommand", Page::Workspace, invoke("__proto__", "{}"),
                  "Command __proto__ not allowed by ACL"},
        BridgeRow{"LocalPageUnknownCommand", Page::Local, invoke("constructor", "{}"),
                  "Command constructor not found"},
        BridgeRow{"ReplacedGoodArguments", Page::Replaced,
                  approvals(R"({"count":1,)" + kGood + "}"),
                  "Command notify_pending_approvals not allowed by ACL"},
        BridgeRow{"ReplacedServiceCommand", Page::Replaced,
                  invoke("plugin:notification|notify", R"({"options":{"title":"borrowed"}})"),
                  "Command plugin:notification|notify not allowed by ACL"},
        BridgeRow{"ReplacedUnknownCommand", Page::Replaced, invoke("no_such_thing", "{}"),
                  "Command no_such_thing not allowed by ACL"},
        BridgeRow{"ReplacedWrongKey", Page::Replaced,
                  invoke(kCommand, "{}", "ffffffffffffffffffffffffffffffff"), std::nullopt},
        BridgeRow{"KeyMissing", Page::Workspace,
                  R"({"cmd":"notify_pending_approvals","payload":{}})", std::nullopt},
        BridgeRow{"KeyAsNumber", Page::Workspace,
                  R"({"cmd":"notify_pending_approvals","payload":{},"__invokeKey":123456789})",
                  std::nullopt},
        BridgeRow{"CommandAsNumber", Page::Workspace,
                  R"({"cmd":7,"payload":{},"__invokeKey":")"s + kKey + "\"}", std::nullopt},
        BridgeRow{
            "CallbackIdPast2To64", Page::Workspace,
            R"({"cmd":"notify_pending_approvals","callback":18446744073709551616,"error":-1,"payload":{},"__invokeKey":")"s +
                kKey + "\"}",
            missing("count")},
        BridgeRow{"NotJson", Page::Workspace, "notify_pending_approvals(1)", std::nullopt}),
    [](const testing::TestParamInfo<BridgeRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace orvia::app
