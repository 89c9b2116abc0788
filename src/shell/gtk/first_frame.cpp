// Holding start-up work back until the first window has shown its page: the
// page's load and first paint are what the user waits for, and on a small
// machine anything else running then (loading the tray library, encoding and
// writing its icon, talking to the session bus) only delays them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/shell_state.hpp"
#include "shell/startup_trace.hpp"

namespace orvia::shell {
namespace detail {

namespace {

// A page that never finishes loading must not keep the tray away for good.
constexpr guint k_first_frame_cap_ms = 3000;

// Lives until the first frame was seen; the shell outlives it (it is kept
// until the process ends).
struct FirstFrameWatch {
  explicit FirstFrameWatch(Shell* owner, WebKitWebView* watched) : shell(owner), view(watched) {
    g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
  }
  ~FirstFrameWatch() {
    if (cap != 0) g_source_remove(cap);
    if (view != nullptr)
      g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
  }
  FirstFrameWatch(const FirstFrameWatch&) = delete;
  FirstFrameWatch& operator=(const FirstFrameWatch&) = delete;

  Shell* shell;
  WebKitWebView* view;                // weak: cleared when the view goes
  glib::Object<GdkFrameClock> clock;  // held while connected
  guint cap = 0;
  bool done = false;
  // Last, so that its handlers go first, while the clock is still held.
  glib::SignalHandlers handlers;
};

gboolean run_tasks_idle(gpointer data) {
  static_cast<Shell*>(data)->run_first_frame_tasks();
  return G_SOURCE_REMOVE;
}

void finish(FirstFrameWatch* watch) {
  if (watch->done) return;
  watch->done = true;
  trace_startup("first frame");
  // After the frame's own work, not inside the paint.
  g_idle_add(run_tasks_idle, watch->shell);
  delete watch;
}

gboolean on_cap(gpointer data) {
  auto* watch = static_cast<FirstFrameWatch*>(data);
  watch->cap = 0;
  finish(watch);
  return G_SOURCE_REMOVE;
}

void on_after_paint(GdkFrameClock*, gpointer data) { finish(static_cast<FirstFrameWatch*>(data)); }

// The page is there: wait for the frame that shows it.
void wait_for_paint(FirstFrameWatch* watch) {
  if (watch->clock || watch->view == nullptr) return;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(watch->view));
  GdkFrameClock* clock = window != nullptr ? gdk_window_get_frame_clock(window) : nullptr;
  if (clock == nullptr) {
    finish(watch);
    return;
  }
  watch->clock = glib::ref(clock);
  watch->handlers.connect(clock, "after-paint", G_CALLBACK(on_after_paint), watch);
  gtk_widget_queue_draw(GTK_WIDGET(watch->view));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) wait_for_paint(static_cast<FirstFrameWatch*>(data));
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  wait_for_paint(static_cast<FirstFrameWatch*>(data));
  return FALSE;  // the view shows its error page as usual
}

}  // namespace

void Shell::watch_first_frame(WindowRec* rec) {
  first_frame_watched = true;
  auto* watch = new FirstFrameWatch(this, rec->view);
  watch->handlers.connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), watch);
  watch->handlers.connect(rec->view, "load-failed", G_CALLBACK(on_load_failed), watch);
  watch->cap = g_timeout_add(k_first_frame_cap_ms, on_cap, watch);
}

void Shell::add_first_frame_task(std::function<void()> task) {
  if (first_frame_shown) {
    task();
  } else {
    first_frame_tasks.push_back(std::move(task));
  }
}

void Shell::run_first_frame_tasks() {
  first_frame_shown = true;
  // A task may add another; it then runs at once.
  auto tasks = std::move(first_frame_tasks);
  first_frame_tasks.clear();
  for (auto& task : tasks) task();
}

}  // namespace detail

void ShellHandle::after_first_frame(std::function<void()> task) const {
  shell_->run_or_post([shell = shell_, task = std::move(task)]() mutable {
    shell->add_first_frame_task(std::move(task));
  });
}

}  // namespace orvia::shell
