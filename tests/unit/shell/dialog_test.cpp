// Message dialog settings: kinds by name, the buttons of each set in the
// order shown, and the answer each button and a dismissal give.
#include "shell/dialog.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "unit/support/row_name.hpp"

namespace orvia::shell {
namespace {

using test::RowName;

// One row of the name-to-kind table: `name` identifies the row in test output, `text` is the
// input, and `kind` is what the lookup must return.
struct KindRow {
  const char* name;
  const char* text;
  DialogKind kind;
};
// GoogleTest finds this overload through the namespace of the argument, so it has to stay in the
// same namespace as the row type. Without it a failing parameter is printed as raw bytes.
void PrintTo(const KindRow& row, std::ostream* os) { *os << row.name; }

class KindByName : public testing::TestWithParam<KindRow> {};

// The input text is streamed after the comparison, so a failure shows the exact string that was
// looked up.
TEST_P(KindByName, SelectsTheKind) {
  EXPECT_EQ(dialog_kind_from_name(GetParam().text), GetParam().kind) << GetParam().text;
}

// Letter case is ignored, but the whole text has to match. "WaRnInG" gives Warning, while "warning
// " with its trailing space, the shorter "warn" and the longer "errors" all fall back to Info, as
// does the empty string. An unknown name therefore yields a usable kind rather than a failure.
INSTANTIATE_TEST_SUITE_P(Rows, KindByName,
                         testing::Values(KindRow{"Warning", "warning", DialogKind::Warning},
                                         KindRow{"WarningUpper", "WARNING", DialogKind::Warning},
                                         KindRow{"WarningMixed", "WaRnInG", DialogKind::Warning},
                                         KindRow{"Error", "error", DialogKind::Error},
                                         KindRow{"ErrorCapital", "Error", DialogKind::Error},
                                         KindRow{"Info", "info", DialogKind::Info},
                                         KindRow{"Information", "information", DialogKind::Info},
                                         KindRow{"Empty", "", DialogKind::Info},
                                         KindRow{"WarningWithSpace", "warning ", DialogKind::Info},
                                         KindRow{"Prefix", "warn", DialogKind::Info},
                                         KindRow{"Longer", "errors", DialogKind::Info}),
                         RowName{});

// One button set with everything a dialog needs to know about it. `labels` and `answers` run in
// parallel: the entry at an index in one belongs to the same button as that index in the other.
struct ButtonsRow {
  const char* name;
  DialogButtons buttons;
  ButtonSet set;
  std::vector<std::string> labels;   // left to right
  std::vector<std::string> answers;  // of the same buttons
  // The answer reported when the dialog is dismissed without a button being pressed. In each row
  // below it equals the answer of the leftmost button.
  std::string cancel_answer;
};
void PrintTo(const ButtonsRow& row, std::ostream* os) { *os << row.name; }

class ButtonSets : public testing::TestWithParam<ButtonsRow> {};

// Each button set shows its buttons and answers with their names.
TEST_P(ButtonSets, Answer) {
  const ButtonsRow& row = GetParam();
  // The set is checked apart from the buttons because different sets can show similar buttons: Ok
  // and OkCustom both have a single one.
  EXPECT_EQ(row.buttons.set(), row.set);
  const auto buttons = row.buttons.buttons();
  std::vector<std::string> labels;
  std::vector<std::string> answers;
  // Splitting the buttons into two lists lets whole vectors be compared, so a missing, extra or
  // reordered button fails as well as a wrong text.
  for (const auto& b : buttons) {
    labels.push_back(b.label);
    answers.push_back(b.answer);
  }
  EXPECT_EQ(labels, row.labels);
  EXPECT_EQ(answers, row.answers);
  EXPECT_EQ(row.buttons.cancel_answer(), row.cancel_answer);
}

// The custom factories take the affirmative label first and the cancelling one last, while the
// buttons are shown the other way round: `yes_no_cancel_custom("Save", "Discard", "Back")` shows
// Back, Discard, Save and is dismissed with "Back". Built-in labels carry a mnemonic underscore
// that their answers lack, as in "_OK" and "Ok". For custom labels the underscore is doubled in
// the label only, so "save_as" is shown through "save__as" but still answers "save_as". Empty
// labels are accepted and give empty answers.
INSTANTIATE_TEST_SUITE_P(
    Rows, ButtonSets,
    testing::Values(ButtonsRow{"Ok", DialogButtons::ok(), ButtonSet::Ok, {"_OK"}, {"Ok"}, "Ok"},
                    ButtonsRow{"OkCancel",
                               DialogButtons::ok_cancel(),
                               ButtonSet::OkCancel,
                               {"_Cancel", "_OK"},
                               {"Cancel", "Ok"},
                               "Cancel"},
                    ButtonsRow{"YesNo",
                               DialogButtons::yes_no(),
                               ButtonSet::YesNo,
                               {"_No", "_Yes"},
                               {"No", "Yes"},
                               "No"},
                    ButtonsRow{"YesNoCancel",
                               DialogButtons::yes_no_cancel(),
                               ButtonSet::YesNoCancel,
                               {"_Cancel", "_No", "_Yes"},
                               {"Cancel", "No", "Yes"},
                               "Cancel"},
                    ButtonsRow{"OkCustom",
                               DialogButtons::ok_custom("Got it"),
                               ButtonSet::OkCustom,
                               {"Got it"},
                               {"Got it"},
                               "Got it"},
                    ButtonsRow{"OkCancelCustom",
                               DialogButtons::ok_cancel_custom("Send", "Keep editing"),
                               ButtonSet::OkCancelCustom,
                               {"Keep editing", "Send"},
                               {"Keep editing", "Send"},
                               "Keep editing"},
                    ButtonsRow{"YesNoCancelCustom",
                               DialogButtons::yes_no_cancel_custom("Save", "Discard", "Back"),
                               ButtonSet::YesNoCancelCustom,
                               {"Back", "Discard", "Save"},
                               {"Back", "Discard", "Save"},
                               "Back"},
                    // An underscore in a custom label is shown, not taken as a mnemonic;
                    // the answer is the label as given.
                    ButtonsRow{"CustomUnderscore",
                               DialogButtons::ok_custom("save_as"),
                               ButtonSet::OkCustom,
                               {"save__as"},
                               {"save_as"},
                               "save_as"},
                    ButtonsRow{"CustomEmpty",
                               DialogButtons::ok_cancel_custom("", ""),
                               ButtonSet::OkCancelCustom,
                               {"", ""},
                               {"", ""},
                               ""}),
    RowName{});

// The defaults are an information dialog with OK and no parent or heading.
TEST(DialogOptions, DefaultsAreInformationWithOk) {
  // Nothing is assigned here, so the checks read the member defaults that a caller gets when it
  // sets no option.
  MessageDialogOptions options;
  EXPECT_FALSE(options.heading.has_value());
  EXPECT_EQ(options.kind, DialogKind::Info);
  EXPECT_EQ(options.buttons.set(), ButtonSet::Ok);
  EXPECT_FALSE(options.parent.has_value());
}

}  // namespace
}  // namespace orvia::shell
