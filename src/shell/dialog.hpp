#pragma once
// Native message dialogs: a modal GTK message dialog with a heading, a
// message, an icon for its kind and a set of buttons. The dialog itself is
// always created on the GUI thread; callers on other threads either wait for
// the answer (ShellHandle::ask) or get it in a callback
// (ShellHandle::show_message_dialog).
//
// Example, from a worker or blocking-pool thread:
//
//   shell::MessageDialogOptions question;
//   question.heading = "Update available";
//   question.message = "Version 1.2.0 is available. Install it now?";
//   question.buttons = shell::DialogButtons::yes_no();
//   auto answer = handle.ask(std::move(question));
//   if (answer && *answer == shell::dialog_answer::yes) { ... }
//
// Plain C++: the toolkit stays inside the shell's sources.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::shell {

enum class DialogKind { Info, Warning, Error };

// "warning" and "error", compared without letter case, select those kinds;
// anything else is an information dialog.
DialogKind dialog_kind_from_name(std::string_view name);

enum class ButtonSet {
  Ok,
  OkCancel,
  YesNo,
  YesNoCancel,
  OkCustom,
  OkCancelCustom,
  YesNoCancelCustom
};

// The answers of the standard buttons. A custom button answers its label.
namespace dialog_answer {
inline constexpr std::string_view ok = "Ok";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view yes = "Yes";
inline constexpr std::string_view no = "No";
}  // namespace dialog_answer

// A button set with its labels. Build one with the factories, which give the
// custom forms exactly the number of labels they need.
class DialogButtons {
 public:
  static DialogButtons ok() { return DialogButtons(ButtonSet::Ok, {}); }
  static DialogButtons ok_cancel() { return DialogButtons(ButtonSet::OkCancel, {}); }
  static DialogButtons yes_no() { return DialogButtons(ButtonSet::YesNo, {}); }
  static DialogButtons yes_no_cancel() { return DialogButtons(ButtonSet::YesNoCancel, {}); }
  static DialogButtons ok_custom(std::string ok) {
    return DialogButtons(ButtonSet::OkCustom, {std::move(ok)});
  }
  static DialogButtons ok_cancel_custom(std::string ok, std::string cancel) {
    return DialogButtons(ButtonSet::OkCancelCustom, {std::move(ok), std::move(cancel)});
  }
  static DialogButtons yes_no_cancel_custom(std::string yes, std::string no, std::string cancel) {
    return DialogButtons(ButtonSet::YesNoCancelCustom,
                         {std::move(yes), std::move(no), std::move(cancel)});
  }

  ButtonSet set() const { return set_; }

  // One entry per button, left to right as shown: its label (with a mnemonic
  // for the standard ones) and the answer it gives.
  struct Button {
    std::string label;
    std::string answer;
  };
  std::vector<Button> buttons() const;

  // The answer when the dialog is dismissed without a button (Escape, the
  // window manager's close): No or Cancel where the set has one, else its
  // only button. Custom sets answer the label in that place.
  std::string cancel_answer() const;

 private:
  DialogButtons(ButtonSet set, std::vector<std::string> labels)
      : set_(set), labels_(std::move(labels)) {}
  ButtonSet set_;
  std::vector<std::string> labels_;
};

struct MessageDialogOptions {
  // The window title and the dialog's primary text; none gives the product
  // name.
  std::optional<std::string> heading;
  // The secondary text. Both texts are selectable and shown as plain text.
  std::string message;
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons = DialogButtons::ok();
  // Label of a shell window the dialog is modal for; none (the default), or
  // a window that does not exist, gives a dialog of its own.
  std::optional<std::string> parent;
};

}  // namespace orvia::shell
