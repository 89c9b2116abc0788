// The dialog service: decoding `message`'s arguments with the bridge's error
// texts, and a call from a page reaching the dialog and answering with the
// button pressed.
#include "services/dialog/dialog_service.hpp"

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
using shell::ButtonSet;
using shell::DialogKind;

using test::call_of;
using test::RowName;

// One call's arguments and what decoding them should give. The rows below fill the fields by
// position, so reordering or inserting a field means changing each row. A non-empty error makes
// the row a refusal.
struct DecodeRow {
  const char* name;
  // Has to be valid JSON even in refusal rows: the test parses it before decoding, and json::parse
  // throws on bad text.
  const char* args;
  // Accepted:
  std::string message;
  // nullopt when the page gives no title or a null one, which is not the same as an empty title.
  std::optional<std::string> heading;
  DialogKind kind = DialogKind::Info;
  ButtonSet set = ButtonSet::Ok;
  // An answer is the text the page gets back for a button. For custom sets it is the label itself.
  std::vector<std::string> answers;  // of the buttons, left to right
  // Refused (then the fields above are not looked at):
  std::string error;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DecodeRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const DecodeRow& row, std::ostream* os) { *os << row.name; }

class MessageArgs : public testing::TestWithParam<DecodeRow> {};

// Each row decodes or fails with its text.
TEST_P(MessageArgs, Decode) {
  const DecodeRow& row = GetParam();
  auto decoded = decode_message_args(json::parse(row.args));
  // A refusal row ends in this block, since a failed decode has no value for the checks further
  // down to read.
  if (!row.error.empty()) {
    ASSERT_FALSE(decoded.has_value()) << row.name;
    // The whole text is compared, so rewording an error means changing its row here.
    EXPECT_EQ(decoded.error(), row.error);
    return;
  }
  // Stops the test before decoded is dereferenced; the decoder's error is read for the message
  // only if there is one.
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->message, row.message);
  EXPECT_EQ(decoded->heading, row.heading);
  EXPECT_EQ(decoded->kind, row.kind);
  EXPECT_EQ(decoded->buttons.set(), row.set);
  // Collected in display order, so the comparison checks both the answers and the places of the
  // buttons. YesNo gives "No", then "Yes": the affirmative button is on the right.
  std::vector<std::string> answers;
  for (const auto& b : decoded->buttons.buttons()) answers.push_back(b.answer);
  EXPECT_EQ(answers, row.answers);
  // Decoding leaves the parent unset, because the arguments do not name a window. The service
  // fills it in from the call, as MessageAnswersThePressedButton shows.
  EXPECT_FALSE(decoded->parent.has_value());
}

// The common tail of the unknown-variant errors. A new button set has to be added here as well as
// in the decoder, in the same order.
const std::string k_sets =
    "expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, "
    "`YesNoCancelCustom`";

// Accepted rows come first, then refusals. A null counts as left out, except for message, which is
// required. Kinds ignore letter case and an unknown one becomes Info, while button sets are
// matched exactly and an unknown one is refused. Custom labels arrive with the affirmative one
// first and are shown the other way round: ["Go","Stay"] is laid out as "Stay", "Go". The set
// without labels and the set with too few have errors of their own. When several arguments are
// bad, a missing message is reported ahead of the title and the buttons.
INSTANTIATE_TEST_SUITE_P(
    Rows, MessageArgs,
    testing::Values(
        DecodeRow{"MessageOnly",
                  R"({"message":"Saved"})",
                  "Saved",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {"Ok"},
                  ""},
        DecodeRow{"AllGiven",
                  R"({"message":"m","title":"T","kind":"Warning","buttons":"YesNo"})",
                  "m",
                  "T",
                  DialogKind::Warning,
                  ButtonSet::YesNo,
                  {"No", "Yes"},
                  ""},
        DecodeRow{"NullsAreDefaults",
                  R"({"message":"m","title":null,"kind":null,"buttons":null})",
                  "m",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {"Ok"},
                  ""},
        DecodeRow{"UnknownKindIsInfo",
                  R"({"message":"m","kind":"question"})",
                  "m",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {"Ok"},
                  ""},
        DecodeRow{"ErrorKind",
                  R"({"message":"m","kind":"ERROR"})",
                  "m",
                  std::nullopt,
                  DialogKind::Error,
                  ButtonSet::Ok,
                  {"Ok"},
                  ""},
        DecodeRow{"OkCancel",
                  R"({"message":"m","buttons":"OkCancel"})",
                  "m",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::OkCancel,
                  {"Cancel", "Ok"},
                  ""},
        DecodeRow{"YesNoCancel",
                  R"({"message":"m","buttons":"YesNoCancel"})",
                  "m",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::YesNoCancel,
                  {"Cancel", "No", "Yes"},
                  ""},
        DecodeRow{"OkCustom",
                  R"({"message":"m","buttons":{"OkCustom":"Fine"}})",
                  "m",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::OkCustom,
                  {"Fine"},
                  ""},
        DecodeRow{"OkCancelCustom",
                  R"({"message":"m","buttons":{"OkCancelCustom":["Go","Stay"]}})",
                  "m",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::OkCancelCustom,
                  {"Stay", "Go"},
                  ""},
        DecodeRow{"YesNoCancelCustom",
                  R"({"message":"m","buttons":{"YesNoCancelCustom":["S","D","B"]}})",
                  "m",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::YesNoCancelCustom,
                  {"B", "D", "S"},
                  ""},
        DecodeRow{"ExtraKeysIgnored",
                  R"({"message":"m","other":5})",
                  "m",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {"Ok"},
                  ""},
        // Refusals, each with the text a page sees.
        DecodeRow{"MissingMessage",
                  R"({"title":"T"})",
                  "",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {},
                  "invalid args `message` for command `message`: command message missing required "
                  "key message"},
        DecodeRow{"MessageNotAString",
                  R"({"message":5})",
                  "",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {},
                  "invalid args `message` for command `message`: invalid type: integer `5`, "
                  "expected a string"},
        DecodeRow{
            "MessageNull",
            R"({"message":null})",
            "",
            std::nullopt,
            DialogKind::Info,
            ButtonSet::Ok,
            {},
            "invalid args `message` for command `message`: invalid type: null, expected a string"},
        DecodeRow{"TitleNotAString",
                  R"({"message":"m","title":true})",
                  "",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {},
                  "invalid args `title` for command `message`: invalid type: boolean `true`, "
                  "expected a string"},
        DecodeRow{
            "KindNotAString",
            R"({"message":"m","kind":[]})",
            "",
            std::nullopt,
            DialogKind::Info,
            ButtonSet::Ok,
            {},
            "invalid args `kind` for command `message`: invalid type: sequence, expected a string"},
        DecodeRow{
            "UnknownButtonSet",
            R"({"message":"m","buttons":"Maybe"})",
            "",
            std::nullopt,
            DialogKind::Info,
            ButtonSet::Ok,
            {},
            "invalid args `buttons` for command `message`: unknown variant `Maybe`, " + k_sets},
        DecodeRow{
            "ButtonSetsCaseSensitive",
            R"({"message":"m","buttons":"yesno"})",
            "",
            std::nullopt,
            DialogKind::Info,
            ButtonSet::Ok,
            {},
            "invalid args `buttons` for command `message`: unknown variant `yesno`, " + k_sets},
        DecodeRow{"UnknownCustomSet",
                  R"({"message":"m","buttons":{"MaybeCustom":"x"}})",
                  "",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {},
                  "invalid args `buttons` for command `message`: unknown variant `MaybeCustom`, " +
                      k_sets},
        DecodeRow{
            "CustomSetWithoutLabels",
            R"({"message":"m","buttons":"OkCustom"})",
            "",
            std::nullopt,
            DialogKind::Info,
            ButtonSet::Ok,
            {},
            "invalid args `buttons` for command `message`: `OkCustom` needs its labels, written as "
            "{\"OkCustom\": ...}"},
        DecodeRow{
            "TooFewLabels",
            R"({"message":"m","buttons":{"OkCancelCustom":["Go"]}})",
            "",
            std::nullopt,
            DialogKind::Info,
            ButtonSet::Ok,
            {},
            "invalid args `buttons` for command `message`: invalid length 1, expected 2 labels"},
        DecodeRow{"LabelNotAString",
                  R"({"message":"m","buttons":{"YesNoCancelCustom":["S",2,"B"]}})",
                  "",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {},
                  "invalid args `buttons` for command `message`: invalid type: integer `2`, "
                  "expected a string"},
        DecodeRow{"ButtonsNumber",
                  R"({"message":"m","buttons":3})",
                  "",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {},
                  "invalid args `buttons` for command `message`: invalid type: integer `3`, "
                  "expected a button set"},
        DecodeRow{"TwoSetsInOneObject",
                  R"({"message":"m","buttons":{"OkCustom":"a","YesNo":"b"}})",
                  "",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {},
                  "invalid args `buttons` for command `message`: invalid type: map, expected a "
                  "button set"},
        // The first bad argument is the one reported.
        DecodeRow{"FirstErrorWins",
                  R"({"title":1,"buttons":"Maybe"})",
                  "",
                  std::nullopt,
                  DialogKind::Info,
                  ButtonSet::Ok,
                  {},
                  "invalid args `message` for command `message`: command message missing required "
                  "key message"}),
    RowName{});

// What one call led to: the dialog asked for and the replies sent to the page. The tests hand out
// references to it, so it has to outlive the service and any answer still to come.
struct Recorded {
  std::optional<shell::MessageDialogOptions> options;
  std::vector<shell::Reply> replies;
};

// The service is named dialog, handles message only and carries the page script.
TEST(DialogService, IsNamedDialogWithMessageAndScript) {
  // Made without a function to show dialogs. That is fine here, since no command is run.
  auto service = make_dialog_service();
  EXPECT_EQ(service->name(), "dialog");
  EXPECT_TRUE(service->handles("message"));
  // The other dialog commands are not handled, and "Message" shows that the name is
  // case-sensitive.
  for (const char* other : {"confirm", "open", "save", "ask", "Message"}) {
    EXPECT_FALSE(service->handles(other)) << other;
  }
  // Searches the text only and does not run the script, so this proves that both functions are
  // mentioned, not what the script does with them.
  const std::string script = service->page_script();
  EXPECT_NE(script.find("window.alert"), std::string::npos);
  EXPECT_NE(script.find("window.confirm"), std::string::npos);
}

// message shows a dialog for the calling window and answers the button pressed.
TEST(DialogService, MessageAnswersThePressedButton) {
  Recorded rec;
  // Holds the service's callback after run() has returned, so that the test can press the button
  // at a moment of its choosing.
  std::function<void(std::string)> answer;
  // The lambda takes the place of the real dialog and captures rec and answer by reference. Both
  // are declared before the service and so are destroyed after it.
  auto service =
      make_dialog_service([&](const shell::ServiceCall&, shell::MessageDialogOptions options,
                              std::function<void(std::string)> on_answer) {
        rec.options = std::move(options);
        answer = std::move(on_answer);
      });
  // The arguments name no window, so the parent checked below can only come from the call itself.
  service->run(call_of("message", R"({"message":"Delete?","buttons":"YesNo","kind":"warning"})",
                       rec.replies));
  // The dialog has to be asked for before run() returns. This also guards the call of answer
  // further down, since calling an empty std::function throws.
  ASSERT_TRUE(rec.options.has_value());
  EXPECT_EQ(rec.options->message, "Delete?");
  EXPECT_EQ(rec.options->parent, std::optional<std::string>("main"));
  EXPECT_EQ(rec.options->kind, DialogKind::Warning);
  // No answer before the user gives one.
  EXPECT_TRUE(rec.replies.empty());
  // Plays the user pressing "Yes". The reply has to be made inside this call, as the next line
  // already counts it.
  answer("Yes");
  ASSERT_EQ(rec.replies.size(), 1u);
  EXPECT_TRUE(rec.replies[0].ok);
  // The answer travels as a plain JSON string, with no object around it.
  EXPECT_EQ(rec.replies[0].value, json("Yes"));
}

// Arguments that fail to decode must end the call with an error reply. Without one the page would
// wait for an answer that no button can give.
TEST(DialogService, BadArgumentsAreAnsweredWithoutADialog) {
  Recorded rec;
  bool shown = false;
  auto service = make_dialog_service([&](const shell::ServiceCall&, shell::MessageDialogOptions,
                                         std::function<void(std::string)>) { shown = true; });
  // The buttons are valid and only the message is missing, so the refusal is due to that alone.
  service->run(call_of("message", R"({"buttons":"YesNo"})", rec.replies));
  EXPECT_FALSE(shown);
  // The refusal arrives before run() returns, and only once.
  ASSERT_EQ(rec.replies.size(), 1u);
  EXPECT_FALSE(rec.replies[0].ok);
  // The decoder's text, the same as in the MissingMessage row, reaches the page unchanged as a
  // JSON string.
  EXPECT_EQ(rec.replies[0].value, json("invalid args `message` for command `message`: command "
                                       "message missing required key message"));
}

}  // namespace
}  // namespace orvia::services
