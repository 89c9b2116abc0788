// Progress windows: a plain top-level window with a heading, a bar, a line of
// detail and one button, built and changed on the GUI thread only.
#include "shell/progress_window.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

#include "shell/gtk/shell_state.hpp"

namespace orvia::shell {
namespace detail {

// One progress window. Its signal handlers point to it and go with it;
// `self` keeps it alive for as long as the GTK window exists.
struct ProgressWindowState {
  std::weak_ptr<Shell> shell;
  // GUI thread only, from here on.
  std::shared_ptr<ProgressWindowState> self;
  GtkWidget* window = nullptr;
  GtkWidget* heading = nullptr;
  GtkWidget* bar = nullptr;
  GtkWidget* detail = nullptr;
  GtkWidget* button = nullptr;
  guint pulse_source = 0;
  bool closed = false;
  bool dismissable = true;
  bool button_shown = false;
  std::function<bool()> on_dismiss;
  glib::SignalHandlers handlers;

  void stop_pulsing() {
    if (pulse_source != 0) g_source_remove(pulse_source);
    pulse_source = 0;
  }
};

namespace {

// Fast enough to read as movement, slow enough to cost nothing.
constexpr guint kPulseIntervalMs = 120;

gboolean pulse(gpointer data) {
  auto* state = static_cast<ProgressWindowState*>(data);
  gtk_progress_bar_pulse(GTK_PROGRESS_BAR(state->bar));
  return G_SOURCE_CONTINUE;
}

// Forgets the window; the last reference to the state may go here.
void detach(ProgressWindowState& state) {
  state.stop_pulsing();
  // Here, on the GUI thread: the last reference may go on another one.
  state.handlers.disconnect_all();
  state.closed = true;
  state.window = state.heading = state.bar = state.detail = state.button = nullptr;
  auto keep = std::move(state.self);
}

// Hidden, never destroyed: GTK 3's window accessible outlives its window
// and then fails an assertion whenever the accessibility bridge walks its
// cache, which screen readers ask for at any time. A closed window is
// detached from its state and stays hidden until the program ends; there
// is one per update the user let run.
void close_now(ProgressWindowState& state) {
  if (state.window != nullptr) gtk_widget_hide(state.window);
  detach(state);  // before the window is built: it never will be
}

void ask_owner(ProgressWindowState* state) {
  if (!state->on_dismiss) return;
  // Closing the window may drop the last reference to the state.
  auto keep = state->self;
  if (state->on_dismiss()) close_now(*state);
}

void dismiss(ProgressWindowState* state) {
  if (state->dismissable) ask_owner(state);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // Closing stands for the button; the owner closes the window itself.
  dismiss(static_cast<ProgressWindowState*>(data));
  return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  dismiss(static_cast<ProgressWindowState*>(data));
  return TRUE;
}

void on_button(GtkButton*, gpointer data) { ask_owner(static_cast<ProgressWindowState*>(data)); }

void on_destroy(GtkWidget*, gpointer data) { detach(*static_cast<ProgressWindowState*>(data)); }

GtkWidget* wrapping_label(bool selectable) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  // Error texts carry long addresses without spaces.
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 60);
  gtk_label_set_width_chars(GTK_LABEL(label), 44);
  gtk_label_set_selectable(GTK_LABEL(label), selectable ? TRUE : FALSE);
  return label;
}

void apply(ProgressWindowState& state, const ProgressView& view) {
  if (state.closed || state.window == nullptr) return;
  gtk_label_set_text(GTK_LABEL(state.heading), view.heading.c_str());
  gtk_label_set_text(GTK_LABEL(state.detail), view.detail.c_str());
  gtk_widget_set_visible(state.detail, view.detail.empty() ? FALSE : TRUE);

  auto* bar = GTK_PROGRESS_BAR(state.bar);
  switch (view.bar) {
    case ProgressView::Bar::Hidden:
      state.stop_pulsing();
      gtk_widget_hide(state.bar);
      break;
    case ProgressView::Bar::Fraction:
      state.stop_pulsing();
      gtk_progress_bar_set_fraction(bar, std::clamp(view.fraction, 0.0, 1.0));
      gtk_widget_show(state.bar);
      break;
    case ProgressView::Bar::Pulse:
      if (state.pulse_source == 0) {
        gtk_progress_bar_pulse(bar);
        state.pulse_source = g_timeout_add(kPulseIntervalMs, pulse, &state);
      }
      gtk_widget_show(state.bar);
      break;
  }

  state.dismissable = view.dismissable;
  gtk_window_set_deletable(GTK_WINDOW(state.window), view.dismissable ? TRUE : FALSE);
  const bool had_button = std::exchange(state.button_shown, view.button.has_value());
  if (view.button) {
    gtk_button_set_label(GTK_BUTTON(state.button), view.button->c_str());
    gtk_widget_show(state.button);
    // A selectable label that has the focus shows a cursor (or selects all
    // its text); the button is where the keyboard belongs.
    if (!had_button) gtk_widget_grab_focus(state.button);
  } else {
    gtk_widget_hide(state.button);
    gtk_window_set_focus(GTK_WINDOW(state.window), nullptr);
  }
}

void build(Shell& shell, ProgressWindowState& state, const std::string& title,
           const ProgressView& view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.window = window;
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  if (shell.config.default_window_icon) {
    gtk_window_set_icon(GTK_WINDOW(window),
                        gtk::pixbuf_from_icon(*shell.config.default_window_icon).get());
  }

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_set_border_width(GTK_CONTAINER(box), 18);
  gtk_container_add(GTK_CONTAINER(window), box);

  state.heading = wrapping_label(false);
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(state.heading), bold);
  pango_attr_list_unref(bold);
  gtk_box_pack_start(GTK_BOX(box), state.heading, FALSE, FALSE, 0);

  state.bar = gtk_progress_bar_new();
  gtk_progress_bar_set_pulse_step(GTK_PROGRESS_BAR(state.bar), 0.08);
  gtk_box_pack_start(GTK_BOX(box), state.bar, FALSE, FALSE, 0);

  state.detail = wrapping_label(true);
  gtk_box_pack_start(GTK_BOX(box), state.detail, FALSE, FALSE, 0);

  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  state.button = gtk_button_new_with_mnemonic("");
  gtk_button_set_use_underline(GTK_BUTTON(state.button), TRUE);
  gtk_container_add(GTK_CONTAINER(buttons), state.button);
  gtk_box_pack_end(GTK_BOX(box), buttons, FALSE, FALSE, 0);

  state.handlers.connect(window, "delete-event", G_CALLBACK(on_delete), &state);
  state.handlers.connect(window, "key-press-event", G_CALLBACK(on_key), &state);
  state.handlers.connect(state.button, "clicked", G_CALLBACK(on_button), &state);
  state.handlers.connect(window, "destroy", G_CALLBACK(on_destroy), &state);

  gtk_widget_show_all(window);
  apply(state, view);
  // No parent: the window shows when the main window is hidden in the tray.
  present(GTK_WINDOW(window));
}

}  // namespace
}  // namespace detail

ProgressWindow ShellHandle::open_progress_window(ProgressWindowOptions options) const {
  auto state = std::make_shared<detail::ProgressWindowState>();
  state->shell = shell_;
  state->on_dismiss = std::move(options.on_dismiss);
  shell_->run_or_post(
      [s = shell_, state, title = std::move(options.title), view = std::move(options.view)] {
        if (s->exiting || state->closed) return;
        state->self = state;
        detail::build(*s, *state, title, view);
      });
  return ProgressWindow(state);
}

void ProgressWindow::show(ProgressView view) const {
  auto shell = state_->shell.lock();
  if (!shell) return;
  shell->run_or_post([state = state_, view = std::move(view)] { detail::apply(*state, view); });
}

void ProgressWindow::close() const {
  auto shell = state_->shell.lock();
  if (!shell) return;
  shell->run_or_post([state = state_] { detail::close_now(*state); });
}

}  // namespace orvia::shell
