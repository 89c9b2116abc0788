// The notification service: decoding `notify`'s options with the bridge's
// error texts, what it hands to the desktop, and its permission answers.
#include "services/notification/notification_service.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "unit/support/row_name.hpp"
#include "unit/support/service_call.hpp"

namespace orvia::services {
namespace {

using nlohmann::json;

// Passed to the decoder as the title to use when the options have none.
constexpr const char* k_product = "Orvia Business Workspace";

using test::call_of;
using test::RowName;

// One case for the decoder. A non-empty error makes it a refusal; otherwise the four fields above
// are what decoding has to give. An absent icon or sound is nullopt, which is not the same as an
// empty string.
struct NotifyRow {
  const char* name;
  const char* args;
  // Accepted:
  std::string title;
  std::string body;
  std::optional<std::string> icon;
  std::optional<std::string> sound;
  // Refused (the fields above are not looked at):
  std::string error;
};
// GoogleTest finds this through the row's namespace and prints the name when a case fails, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const NotifyRow& row, std::ostream* os) { *os << row.name; }

class NotifyArgs : public testing::TestWithParam<NotifyRow> {};

// Each row decodes or fails with its text.
TEST_P(NotifyArgs, Decode) {
  const NotifyRow& row = GetParam();
  // The arguments are written as JSON text in the row; a row with malformed JSON would throw here
  // and not reach the decoder.
  auto decoded = decode_notify_args(json::parse(row.args), k_product);
  if (!row.error.empty()) {
    ASSERT_FALSE(decoded.has_value()) << row.name;
    EXPECT_EQ(decoded.error(), row.error);
    // A refused result has no value to compare, so the checks below must not run.
    return;
  }
  // The streamed error() is evaluated when the assertion fails, that is, just when there is an
  // error to read.
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->title, row.title);
  EXPECT_EQ(decoded->body, row.body);
  EXPECT_EQ(decoded->icon, row.icon);
  EXPECT_EQ(decoded->sound, row.sound);
}

constexpr const char* k_pre = "invalid args `options` for command `notify`: ";

// Lets a row state the end of the text alone; the part that names the argument and the command is
// the same for all refusals.
std::string err(const std::string& detail) { return k_pre + detail; }

INSTANTIATE_TEST_SUITE_P(
    Rows, NotifyArgs,
    testing::Values(
        NotifyRow{"AllLinuxMembers",
                  R"({"options":{"title":"Hello","body":"b","icon":"mail","sound":"bell"}})",
                  "Hello", "b", "mail", "bell", ""},
        NotifyRow{"NoTitleIsTheProductName", R"({"options":{"body":"b"}})", k_product, "b",
                  std::nullopt, std::nullopt, ""},
        NotifyRow{"EmptyOptions", R"({"options":{}})", k_product, "", std::nullopt, std::nullopt,
                  ""},
        NotifyRow{"NullMembersAreAbsent",
                  R"({"options":{"title":null,"body":null,"icon":null,"sound":null}})", k_product,
                  "", std::nullopt, std::nullopt, ""},
        NotifyRow{"EmptyTitleIsKept", R"({"options":{"title":""}})", "", "", std::nullopt,
                  std::nullopt, ""},
        NotifyRow{"MarkupIsPassedOnAsText", R"({"options":{"title":"<b>","body":"a < b & c"}})",
                  "<b>", "a < b & c", std::nullopt, std::nullopt, ""},
        NotifyRow{
            "InertMembersOfRightTypes",
            R"({"options":{"title":"t","id":-5,"channelId":"c","schedule":{"at":1},"largeBody":"l",
                     "summary":"s","actionTypeId":"a","group":"g","groupSummary":true,"inboxLines":["x","y"],
                     "largeIcon":"i","iconColor":"#fff","attachments":[{"id":"1","url":"u"}],"extra":{"k":1},
                     "ongoing":false,"autoCancel":true,"silent":false}})",
            "t", "", std::nullopt, std::nullopt, ""},
        NotifyRow{"UnknownMembersIgnored",
                  R"({"options":{"title":"t","whatever":[1,2],"priority":9}})", "t", "",
                  std::nullopt, std::nullopt, ""},
        // Refusals.
        NotifyRow{"MissingOptions", R"({})", "", "", std::nullopt, std::nullopt,
                  err("command notify missing required key options")},
        NotifyRow{"OptionsString", R"({"options":"Hello"})", "", "", std::nullopt, std::nullopt,
                  err("invalid type: string \"Hello\", expected a map")},
        NotifyRow{"OptionsNull", R"({"options":null})", "", "", std::nullopt, std::nullopt,
                  err("invalid type: null, expected a map")},
        NotifyRow{"OptionsArray", R"({"options":[]})", "", "", std::nullopt, std::nullopt,
                  err("invalid type: sequence, expected a map")},
        NotifyRow{"TitleNumber", R"({"options":{"title":5}})", "", "", std::nullopt, std::nullopt,
                  err("invalid type: integer `5`, expected a string")},
        NotifyRow{"BodyObject", R"({"options":{"body":{}}})", "", "", std::nullopt, std::nullopt,
                  err("invalid type: map, expected a string")},
        NotifyRow{"IconBoolean", R"({"options":{"icon":true}})", "", "", std::nullopt, std::nullopt,
                  err("invalid type: boolean `true`, expected a string")},
        NotifyRow{"SoundFloat", R"({"options":{"sound":1.5}})", "", "", std::nullopt, std::nullopt,
                  err("invalid type: floating point `1.5`, expected a string")},
        NotifyRow{"IdString", R"({"options":{"id":"7"}})", "", "", std::nullopt, std::nullopt,
                  err("invalid type: string \"7\", expected i32")},
        NotifyRow{"IdFloat", R"({"options":{"id":1.5}})", "", "", std::nullopt, std::nullopt,
                  err("invalid type: floating point `1.5`, expected i32")},
        NotifyRow{"IdTooLarge", R"({"options":{"id":2147483648}})", "", "", std::nullopt,
                  std::nullopt, err("invalid value: integer `2147483648`, expected i32")},
        NotifyRow{"IdTooSmall", R"({"options":{"id":-2147483649}})", "", "", std::nullopt,
                  std::nullopt, err("invalid value: integer `-2147483649`, expected i32")},
        NotifyRow{"SilentString", R"({"options":{"silent":"yes"}})", "", "", std::nullopt,
                  std::nullopt, err("invalid type: string \"yes\", expected a boolean")},
        NotifyRow{"ScheduleString", R"({"options":{"schedule":"now"}})", "", "", std::nullopt,
                  std::nullopt, err("invalid type: string \"now\", expected a map")},
        NotifyRow{"InboxLinesNotStrings", R"({"options":{"inboxLines":["a",3]}})", "", "",
                  std::nullopt, std::nullopt, err("invalid type: integer `3`, expected a string")},
        NotifyRow{"AttachmentsNotMaps", R"({"options":{"attachments":["a"]}})", "", "",
                  std::nullopt, std::nullopt, err("invalid type: string \"a\", expected a map")},
        NotifyRow{"InboxLinesMap", R"({"options":{"inboxLines":{}}})", "", "", std::nullopt,
                  std::nullopt, err("invalid type: map, expected a sequence")}),
    RowName{});

// Collects both results of a call: what went to the desktop and what went back to the page. The
// sender lambdas hold it by reference, so the tests declare it before the service and it is
// destroyed after it.
struct Recorded {
  std::vector<notify::Notification> sent;
  std::vector<shell::Reply> replies;
};

// The service is named notification, with its three commands and the page script.
TEST(NotificationService, NamedWithThreeCommandsAndScript) {
  // This test sends nothing, so the sender can be empty.
  auto service = make_notification_service([](notify::Notification) {});
  EXPECT_EQ(service->name(), "notification");
  for (const char* command : {"notify", "request_permission", "is_permission_granted"}) {
    EXPECT_TRUE(service->handles(command)) << command;
  }
  // Names the service must leave alone, among them a known command with a capital letter: the
  // match is exact.
  for (const char* command : {"show", "cancel", "check_permissions", "Notify"}) {
    EXPECT_FALSE(service->handles(command)) << command;
  }
  // The script has to mention window.Notification, the browser's own interface, so that a page
  // using it can reach this service.
  EXPECT_NE(service->page_script().find("window.Notification"), std::string::npos);
}

// notify sends one notification and answers null.
TEST(NotificationService, NotifySendsOneAndAnswersNull) {
  Recorded rec;
  // The sender is passed in, so the test gets the notification as a value and no desktop is
  // involved.
  auto service =
      make_notification_service([&](notify::Notification n) { rec.sent.push_back(std::move(n)); });
  // The results are read straight after this call without waiting, so run() has to send and to
  // reply before it returns.
  service->run(call_of("notify", R"({"options":{"title":"Hello","body":"World"}})", rec.replies));
  // Asserted, not just expected, because the next lines index into the vector. The same holds for
  // the replies below.
  ASSERT_EQ(rec.sent.size(), 1u);
  EXPECT_EQ(rec.sent[0].title, "Hello");
  EXPECT_EQ(rec.sent[0].body, "World");
  ASSERT_EQ(rec.replies.size(), 1u);
  EXPECT_TRUE(rec.replies[0].ok);
  EXPECT_TRUE(rec.replies[0].value.is_null());
}

TEST(NotificationService, BadOptionsSendNothing) {
  Recorded rec;
  auto service =
      make_notification_service([&](notify::Notification n) { rec.sent.push_back(std::move(n)); });
  // Uses the title of the TitleNumber row above, this time through the whole service: the
  // decoder's text has to come back unchanged as the reply.
  service->run(call_of("notify", R"({"options":{"title":5}})", rec.replies));
  EXPECT_TRUE(rec.sent.empty());
  ASSERT_EQ(rec.replies.size(), 1u);
  EXPECT_FALSE(rec.replies[0].ok);
  // Wrapped in json because the reply's value is a JSON string.
  EXPECT_EQ(rec.replies[0].value, json(err("invalid type: integer `5`, expected a string")));
}

// Both commands have fixed answers in different forms: request_permission gives the string
// "granted", is_permission_granted the boolean true. Neither may send a notification, and neither
// needs arguments.
TEST(NotificationService, PermissionGrantedWithoutAsking) {
  Recorded rec;
  auto service =
      make_notification_service([&](notify::Notification n) { rec.sent.push_back(std::move(n)); });
  service->run(call_of("request_permission", "{}", rec.replies));
  service->run(call_of("is_permission_granted", "{}", rec.replies));
  // The replies are collected in the order of the calls, so index 0 belongs to request_permission
  // and index 1 to is_permission_granted.
  ASSERT_EQ(rec.replies.size(), 2u);
  EXPECT_TRUE(rec.replies[0].ok);
  EXPECT_EQ(rec.replies[0].value, json("granted"));
  EXPECT_TRUE(rec.replies[1].ok);
  EXPECT_EQ(rec.replies[1].value, json(true));
  EXPECT_TRUE(rec.sent.empty());
}

}  // namespace
}  // namespace orvia::services
