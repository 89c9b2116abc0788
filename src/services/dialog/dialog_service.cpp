/*
 * Answers a page's `message` command by decoding its JSON arguments into dialog options, handing
 * these to a presenter and replying when the presenter reports an answer. Decoding stops at the
 * first bad argument, so a call with bad arguments opens no dialog. The presenter is the one given
 * to make_dialog_service or, when that is empty, the shell of the call. run may return before the
 * user has answered; the reply then comes from the callback.
 */
#include "services/dialog/dialog_service.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "base/expected.hpp"
#include "bridge/args.hpp"

namespace orvia::bridge::scripts {
// Without extern, a const at namespace scope would have internal linkage and need its initializer
// here.
extern const std::string_view dialog_js;
}

namespace orvia::services {
namespace {

constexpr std::string_view k_message = "message";
constexpr std::string_view k_buttons = "buttons";

constexpr std::string_view k_button_sets_expected =
    "one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, `OkCancelCustom`, "
    "`YesNoCancelCustom`";

// Words the errors for a wrong name or label count inside `buttons`; a wrong JSON type goes
// through bridge::invalid_type_error instead.
std::string buttons_error(std::string_view detail) {
  return "invalid args `" + std::string(k_buttons) + "` for command `" + std::string(k_message) +
         "`: " + std::string(detail);
}

// The labels of a custom set: exactly `count` strings (one string alone for
// a single label).
std::expected<std::vector<std::string>, std::string> custom_labels(const shell::Json& value,
                                                                   std::size_t count) {
  // A single label comes as a bare string: {"OkCustom": "Save"} is accepted, while {"OkCustom":
  // ["Save"]} is a type error.
  if (count == 1) {
    if (!value.is_string()) {
      return std::unexpected(bridge::invalid_type_error(k_buttons, k_message, value, "a string"));
    }
    return std::vector<std::string>{value.get<std::string>()};
  }
  if (!value.is_array()) {
    return std::unexpected(bridge::invalid_type_error(
        k_buttons, k_message, value, "a sequence of " + std::to_string(count) + " strings"));
  }
  // Checking the length here lets decode_buttons index the result up to count - 1 without a test
  // of its own. Two labels for YesNoCancelCustom fail with "invalid length 2, expected 3 labels".
  if (value.size() != count) {
    return std::unexpected(buttons_error("invalid length " + std::to_string(value.size()) +
                                         ", expected " + std::to_string(count) + " labels"));
  }
  std::vector<std::string> labels;
  for (const auto& label : value) {
    if (!label.is_string())
      return std::unexpected(bridge::invalid_type_error(k_buttons, k_message, label, "a string"));
    labels.push_back(label.get<std::string>());
  }
  return labels;
}

// Plain sets come as a string, custom sets as an object whose one key names the set and whose
// value holds the labels. Names are case-sensitive. Any other shape, including an object with no
// key or with two, falls through to the type error at the end.
std::expected<shell::DialogButtons, std::string> decode_buttons(const shell::Json& value) {
  if (value.is_string()) {
    const auto name = value.get<std::string>();
    if (name == "Ok") return shell::DialogButtons::ok();
    if (name == "OkCancel") return shell::DialogButtons::ok_cancel();
    if (name == "YesNo") return shell::DialogButtons::yes_no();
    if (name == "YesNoCancel") return shell::DialogButtons::yes_no_cancel();
    // These names are known but lack their labels in string form, so the error shows the object
    // form instead of reporting an unknown variant.
    if (name == "OkCustom" || name == "OkCancelCustom" || name == "YesNoCancelCustom") {
      return std::unexpected(
          buttons_error("`" + name + "` needs its labels, written as {\"" + name + "\": ...}"));
    }
    return std::unexpected(buttons_error("unknown variant `" + name + "`, expected " +
                                         std::string(k_button_sets_expected)));
  }
  if (value.is_object() && value.size() == 1) {
    const auto first = value.begin();
    const std::string name = first.key();
    const shell::Json& labels_value = first.value();
    // The count doubles as the test for a known name: 0 marks a key that is no custom set. This
    // also refuses {"Ok": null}, because plain sets are accepted only as strings.
    const std::size_t count = name == "OkCustom"            ? 1
                              : name == "OkCancelCustom"    ? 2
                              : name == "YesNoCancelCustom" ? 3
                                                            : 0;
    if (count == 0) {
      return std::unexpected(buttons_error("unknown variant `" + name + "`, expected " +
                                           std::string(k_button_sets_expected)));
    }
    auto labels = ORVIA_TRY(custom_labels(labels_value, count));
    auto& l = labels;
    if (count == 1) return shell::DialogButtons::ok_custom(std::move(l[0]));
    if (count == 2) return shell::DialogButtons::ok_cancel_custom(std::move(l[0]), std::move(l[1]));
    return shell::DialogButtons::yes_no_cancel_custom(std::move(l[0]), std::move(l[1]),
                                                      std::move(l[2]));
  }
  return std::unexpected(bridge::invalid_type_error(k_buttons, k_message, value, "a button set"));
}

void show_through_shell(const shell::ServiceCall& call, shell::MessageDialogOptions options,
                        std::function<void(std::string)> on_answer) {
  // The callback form: a dialog waiting for its answer holds no worker, so
  // any number of them can be open at once.
  call.shell->message_dialog(std::move(options), std::move(on_answer));
}

class DialogService final : public shell::Service {
 public:
  explicit DialogService(DialogPresenter present) : present_(std::move(present)) {}

  std::string name() const override { return "dialog"; }
  std::string page_script() const override { return std::string(bridge::scripts::dialog_js); }
  std::vector<std::string_view> commands() const override { return {k_message}; }

  void run(shell::ServiceCall call) override {
    if (call.command != k_message) {
      call.respond(shell::Reply::failure("Command " + call.command + " not found"));
      return;
    }
    auto options = decode_message_args(call.args);
    if (!options) {
      call.respond(shell::Reply::failure(std::move(options.error())));
      return;
    }
    // The dialog belongs to the window whose page asked.
    options->parent = call.window_label;
    // This comes before the presenter is chosen because show_through_shell dereferences
    // call.shell. A presenter given at construction is called even when the call has no shell.
    if (!present_ && !call.shell) {
      call.respond(shell::Reply::failure("no window shell to show the dialog"));
      return;
    }
    // The answer may arrive after run has returned and on another thread, so the callback captures
    // a copy of the responder and no reference to call.
    auto respond = call.respond;
    // One branch is a member and the other a temporary, so the conditional yields a new object;
    // binding it to a const reference keeps it alive until run returns.
    const auto& present = present_ ? present_ : DialogPresenter(&show_through_shell);
    present(call, std::move(*options),
            [respond](std::string answer) { respond(shell::Reply::success(std::move(answer))); });
  }

 private:
  DialogPresenter present_;
};

}  // namespace

std::expected<shell::MessageDialogOptions, std::string> decode_message_args(
    const shell::Json& args) {
  shell::MessageDialogOptions options;
  auto message = ORVIA_TRY(bridge::arg_string(args, "message", k_message));
  options.message = std::move(message);

  auto title = ORVIA_TRY(bridge::opt_string(args, "title", k_message));
  options.heading = std::move(title);

  auto kind = ORVIA_TRY(bridge::opt_string(args, "kind", k_message));
  options.kind = shell::dialog_kind_from_name(kind.value_or(""));

  // Indexing a const JSON object requires the key to exist, so contains has to come first. An
  // absent or null `buttons` leaves the default set of MessageDialogOptions in place.
  if (args.is_object() && args.contains(std::string(k_buttons)) &&
      !args[std::string(k_buttons)].is_null()) {
    auto buttons = ORVIA_TRY(decode_buttons(args[std::string(k_buttons)]));
    options.buttons = std::move(buttons);
  }
  return options;
}

std::shared_ptr<shell::Service> make_dialog_service(DialogPresenter present) {
  return std::make_shared<DialogService>(std::move(present));
}

}  // namespace orvia::services
