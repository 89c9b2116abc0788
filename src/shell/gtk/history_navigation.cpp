// Back and forward through a window's history from the keyboard and the
// mouse, in shell windows and in the popups pages open. A page cannot keep
// these for itself: a user must always find the way back from a document
// that replaced the workspace.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/shell_state.hpp"
#include "shell/history_input.hpp"

namespace orvia::shell::detail {

namespace {

static_assert(GDK_KEY_Left == keysym::left && GDK_KEY_Right == keysym::right);
static_assert(GDK_KEY_KP_Left == keysym::keypad_left && GDK_KEY_KP_Right == keysym::keypad_right);
static_assert(GDK_KEY_Back == keysym::back && GDK_KEY_Forward == keysym::forward);

void take_step(WebKitWebView* view, HistoryStep step) {
  if (step == HistoryStep::Back) {
    if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
  } else if (webkit_web_view_can_go_forward(view)) {
    webkit_web_view_go_forward(view);
  }
}

// On the window, ahead of its own handler: before the page, and before any
// mnemonic of the menu bar.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer view) {
  // Meta is left out: some keymaps report it along with Alt.
  const HeldModifiers held{
      .shift = (event->state & GDK_SHIFT_MASK) != 0,
      .control = (event->state & GDK_CONTROL_MASK) != 0,
      .alt = (event->state & GDK_MOD1_MASK) != 0,
      .super = (event->state & (GDK_SUPER_MASK | GDK_HYPER_MASK)) != 0,
  };
  const auto step = history_step_for_key(event->keyval, held);
  if (!step) return FALSE;
  take_step(WEBKIT_WEB_VIEW(view), *step);
  return TRUE;
}

// The press moves (once: a quick second press also reports a double click,
// which is not a second step); neither the press nor the release reaches the
// page.
gboolean on_button(GtkWidget* view, GdkEventButton* event, gpointer) {
  const auto step = history_step_for_button(event->button);
  if (!step) return FALSE;
  if (event->type == GDK_BUTTON_PRESS) take_step(WEBKIT_WEB_VIEW(view), *step);
  return TRUE;
}

}  // namespace

void connect_history_navigation(GtkWidget* window, WebKitWebView* view) {
  g_signal_connect_object(window, "key-press-event", G_CALLBACK(on_key_press), view,
                          GConnectFlags(0));
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), nullptr);
}

}  // namespace orvia::shell::detail
