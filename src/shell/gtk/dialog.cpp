// Native message dialogs: button sets and their answers, the GTK dialog
// itself (always built on the GUI thread), the blocking and callback calls
// that reach it from any thread, and the page's confirm() question, which the
// view hands us through its script-dialog signal.
#include "shell/dialog.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <memory>

#include "base/ascii.hpp"
#include "shell/gtk/shell_state.hpp"

namespace orvia::shell {

// ------------------------------------------------------- plain settings --

DialogKind dialog_kind_from_name(std::string_view name) {
  auto equals = [name](std::string_view word) { return ascii::iequals(name, word); };
  if (equals("warning")) return DialogKind::Warning;
  if (equals("error")) return DialogKind::Error;
  return DialogKind::Info;
}

namespace {

// Custom labels are shown as written: an underscore is not a mnemonic.
std::string literal_label(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

DialogButtons::Button standard(const char* label, std::string_view answer) {
  return {label, std::string(answer)};
}

DialogButtons::Button custom(const std::string& label) { return {literal_label(label), label}; }

}  // namespace

// The cancelling button comes first: it sits on the left, as in GTK's own
// button sets, and takes the initial focus, so Return alone never agrees.
std::vector<DialogButtons::Button> DialogButtons::buttons() const {
  switch (set_) {
    case ButtonSet::Ok:
      return {standard("_OK", dialog_answer::ok)};
    case ButtonSet::OkCancel:
      return {standard("_Cancel", dialog_answer::cancel), standard("_OK", dialog_answer::ok)};
    case ButtonSet::YesNo:
      return {standard("_No", dialog_answer::no), standard("_Yes", dialog_answer::yes)};
    case ButtonSet::YesNoCancel:
      return {standard("_Cancel", dialog_answer::cancel), standard("_No", dialog_answer::no),
              standard("_Yes", dialog_answer::yes)};
    case ButtonSet::OkCustom:
      return {custom(labels_[0])};
    case ButtonSet::OkCancelCustom:
      return {custom(labels_[1]), custom(labels_[0])};
    case ButtonSet::YesNoCancelCustom:
      return {custom(labels_[2]), custom(labels_[1]), custom(labels_[0])};
  }
  return {};
}

std::string DialogButtons::cancel_answer() const {
  switch (set_) {
    case ButtonSet::Ok:
      return std::string(dialog_answer::ok);
    case ButtonSet::OkCancel:
    case ButtonSet::YesNoCancel:
      return std::string(dialog_answer::cancel);
    case ButtonSet::YesNo:
      return std::string(dialog_answer::no);
    case ButtonSet::OkCustom:
      return labels_[0];
    case ButtonSet::OkCancelCustom:
      return labels_[1];
    case ButtonSet::YesNoCancelCustom:
      return labels_[2];
  }
  return std::string(dialog_answer::cancel);
}

// ------------------------------------------------------------ the dialog --

namespace detail {

namespace {

// One open dialog: what its buttons answer and who waits for the answer.
struct OpenDialog {
  std::vector<DialogButtons::Button> buttons;
  std::string cancel_answer;
  std::function<void(std::string)> on_answer;
  bool answered = false;

  void answer(std::string text) {
    if (answered) return;
    answered = true;
    if (on_answer) on_answer(std::move(text));
  }
};

GtkMessageType message_type(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case DialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case DialogKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

const char* icon_name(DialogKind kind) {
  switch (kind) {
    case DialogKind::Warning:
      return "dialog-warning";
    case DialogKind::Error:
      return "dialog-error";
    case DialogKind::Info:
      break;
  }
  return "dialog-information";
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  // Escape and the window manager's close arrive as DELETE_EVENT.
  if (response >= 0 && static_cast<std::size_t>(response) < open->buttons.size()) {
    open->answer(open->buttons[static_cast<std::size_t>(response)].answer);
  } else {
    open->answer(open->cancel_answer);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog destroyed without an answer (its parent went away) still
// answers, so nobody waits for it forever.
void on_dialog_destroy(GtkWidget*, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  open->answer(open->cancel_answer);
}

void make_texts_selectable(GtkMessageDialog* dialog) {
  GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = children; l != nullptr; l = l->next) {
    if (GTK_IS_LABEL(l->data)) gtk_label_set_selectable(GTK_LABEL(l->data), TRUE);
  }
  g_list_free(children);
}

}  // namespace

void Shell::open_message_dialog(MessageDialogOptions options,
                                std::function<void(std::string)> on_answer) {
  const std::string heading = options.heading.value_or(config.product_name);

  // A hidden parent (the main window closed to the tray) would take the
  // dialog out of sight with it; such a dialog stands on its own.
  GtkWindow* parent = nullptr;
  if (options.parent) {
    if (WindowRec* rec = find(*options.parent);
        rec != nullptr && gtk_widget_get_visible(rec->window)) {
      parent = GTK_WINDOW(rec->window);
    }
  }

  // Both texts go in through "%s": they are shown as plain text, never as
  // markup or format directives.
  GtkWidget* widget = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      message_type(options.kind), GTK_BUTTONS_NONE, "%s", heading.c_str());
  auto* dialog = GTK_MESSAGE_DIALOG(widget);
  gtk_message_dialog_format_secondary_text(dialog, "%s", options.message.c_str());
  gtk_window_set_title(GTK_WINDOW(widget), heading.c_str());
  make_texts_selectable(dialog);
  if (parent == nullptr) {
    // Modal for its parent only: a dialog of its own, in a window group of
    // its own, neither blocks the application's windows nor other such
    // dialogs that are open at the same time.
    glib::Object<GtkWindowGroup> group(gtk_window_group_new());
    gtk_window_group_add_window(group.get(), GTK_WINDOW(widget));
  }

  // GTK 3 message dialogs no longer show the kind's icon by themselves.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkWidget* image = gtk_image_new_from_icon_name(icon_name(options.kind), GTK_ICON_SIZE_DIALOG);
  gtk_message_dialog_set_image(dialog, image);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (config.default_window_icon) {
    gtk_window_set_icon(GTK_WINDOW(widget),
                        gtk::pixbuf_from_icon(*config.default_window_icon).get());
  }

  auto* open = glib::keep_with(widget, std::make_unique<OpenDialog>(OpenDialog{
                                           options.buttons.buttons(),
                                           options.buttons.cancel_answer(), std::move(on_answer)}));
  GtkWidget* first = nullptr;
  for (std::size_t i = 0; i < open->buttons.size(); ++i) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(widget), open->buttons[i].label.c_str(),
                                              static_cast<gint>(i));
    if (first == nullptr) first = button;
  }
  g_signal_connect(widget, "response", G_CALLBACK(on_response), open);
  g_signal_connect(widget, "destroy", G_CALLBACK(on_dialog_destroy), open);

  gtk_widget_show_all(widget);
  if (first != nullptr) gtk_widget_grab_focus(first);
  // Raised with a user time as the main window is: the question and the
  // page's confirm() come without an input event of ours, and a bare
  // present would let focus-stealing prevention keep them behind the
  // active window.
  present(GTK_WINDOW(widget));
}

// ------------------------------------------------------ page confirm() --

namespace {

// The page's confirm() asks a native Yes/No question headed by the product
// name. The page's script stays blocked until the user answers, so
// `if (confirm(...))` gets the real answer.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto* rec = static_cast<WindowRec*>(data);
  auto shell = rec->shell.lock();
  if (!shell) return FALSE;

  MessageDialogOptions question;
  const char* message = webkit_script_dialog_get_message(dialog);
  question.message = message != nullptr ? message : "";
  question.buttons = DialogButtons::yes_no();
  question.parent = rec->label;
  webkit_script_dialog_ref(dialog);
  shell->open_message_dialog(std::move(question), [dialog](std::string answer) {
    webkit_script_dialog_confirm_set_confirmed(dialog, answer == dialog_answer::yes ? TRUE : FALSE);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

}  // namespace

void Shell::connect_script_dialogs(WindowRec* rec) {
  rec->handlers.connect(rec->view, "script-dialog", G_CALLBACK(on_script_dialog), rec);
}

}  // namespace detail

// ------------------------------------------------------------ the calls --

void ShellHandle::message_dialog(MessageDialogOptions options,
                                 std::function<void(std::string answer)> on_answer) const {
  shell_->run_or_post(
      [s = shell_, options = std::move(options), on_answer = std::move(on_answer)]() mutable {
        s->open_message_dialog(std::move(options), std::move(on_answer));
      });
}

std::expected<std::string, Error> ShellHandle::message_dialog_blocking(
    MessageDialogOptions options) const {
  if (shell_->on_gui()) {
    return std::unexpected(
        "a blocking message dialog cannot be shown from the GUI thread; use the callback form");
  }
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  bool posted = shell_->post([s = shell_, options = std::move(options), answer]() mutable {
    s->open_message_dialog(std::move(options),
                           [answer](std::string text) { answer->set_value(std::move(text)); });
  });
  if (!posted) return std::unexpected("the event loop is gone");
  return future.get();
}

}  // namespace orvia::shell
