// Shell windows: a GTK window holding a web view (and the menu bar when the
// application set one), popups that pages open, and the window events handed
// to the application's hooks.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <chrono>
#include <future>
#include <memory>

#include "shell/gtk/shell_state.hpp"
#include "shell/startup_trace.hpp"

namespace orvia::shell {
namespace detail {

namespace {

// A popup opens at the size its page asked for (window.open's width and
// height), else at a size fit for a sign-in or preview page: GTK's own
// default would be 200x200. WebKit hands over the asked-for features right
// after the create signal (unasked dimensions 0); later it fills the
// geometry from the opener, which must not count as asked. So the popup
// keeps what arrives before the loop turns over.
constexpr int k_popup_width = 800;
constexpr int k_popup_height = 600;

// Kept by the popup's view.
struct PopupSize {
  int width = 0;  // 0: not asked
  int height = 0;
  glib::SignalHandlers asking;  // the view's window properties, until the loop turns over
};

void on_asked_geometry(GObject* properties, GParamSpec*, gpointer data) {
  auto* size = static_cast<PopupSize*>(data);
  GdkRectangle asked{0, 0, 0, 0};
  webkit_window_properties_get_geometry(WEBKIT_WINDOW_PROPERTIES(properties), &asked);
  size->width = asked.width;
  size->height = asked.height;
}

void stop_taking_asked_geometry(PopupSize& size) { size.asking.disconnect_all(); }

// What the first turn of the loop needs: the view holds the size.
struct FirstTurn {
  glib::Object<WebKitWebView> view;
  PopupSize* size;
};

void show_popup(WebKitWebView* view, gpointer data) {
  PopupSize& size = *static_cast<PopupSize*>(data);
  stop_taking_asked_geometry(size);
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  gtk_window_set_default_size(GTK_WINDOW(window), size.width > 0 ? size.width : k_popup_width,
                              size.height > 0 ? size.height : k_popup_height);
  gtk_widget_show_all(window);
}

void watch_asked_geometry(WebKitWebView* popup_view) {
  PopupSize* size = glib::keep_with(popup_view, std::make_unique<PopupSize>());
  size->asking.connect(webkit_web_view_get_window_properties(popup_view), "notify::geometry",
                       G_CALLBACK(on_asked_geometry), size);
  // Ahead of every other source, so the opener's geometry cannot come first.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) {
        stop_taking_asked_geometry(*static_cast<FirstTurn*>(p)->size);
        return G_SOURCE_REMOVE;
      },
      new FirstTurn{glib::ref(popup_view), size},
      [](gpointer p) { delete static_cast<FirstTurn*>(p); });
  g_signal_connect(popup_view, "ready-to-show", G_CALLBACK(show_popup), size);
}

void on_popup_title(WebKitWebView* view, GParamSpec*, gpointer window) {
  // An empty title (a new document before its <title>) keeps the last one.
  const gchar* title = webkit_web_view_get_title(view);
  if (title != nullptr && title[0] != '\0') gtk_window_set_title(GTK_WINDOW(window), title);
}

// A page asked for a new window: allowed requests get a plain window with
// a view related to the opener (same process, same cookies, window.opener).
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto shell = rec->shell.lock();
  if (!shell) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string url = request ? webkit_uri_request_get_uri(request) : "";
  NewWindowFeatures features;
  if (!rec->on_new_window || rec->on_new_window(url, features) != NewWindowResponse::Allow) {
    return nullptr;
  }
  GtkWidget* popup_view = webkit_web_view_new_with_related_view(view);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Titled with its address until its page names itself; the app's icon, so
  // the task bar groups it with the main window rather than a generic one.
  gtk_window_set_title(GTK_WINDOW(window), url.c_str());
  // Tied to the window: a view outliving its window never retitles it.
  g_signal_connect_object(popup_view, "notify::title", G_CALLBACK(on_popup_title), window,
                          GConnectFlags(0));
  if (shell->config.default_window_icon) {
    gtk_window_set_icon(GTK_WINDOW(window),
                        gtk::pixbuf_from_icon(*shell->config.default_window_icon).get());
  }
  Shell::connect_download_policy(WEBKIT_WEB_VIEW(popup_view));
  gtk_container_add(GTK_CONTAINER(window), popup_view);
  connect_history_navigation(window, WEBKIT_WEB_VIEW(popup_view));
  gtk_application_add_window(shell->app, GTK_WINDOW(window));
  watch_asked_geometry(WEBKIT_WEB_VIEW(popup_view));
  g_signal_connect(popup_view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                     gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                   }),
                   nullptr);
  return popup_view;
}

// Files dragged from another program onto a window are the shell's: the
// drop is completed here and announced as a window event, and the page sees
// neither the drag nor the drop. Every other drag (an element or a selection
// of the page, text from another program) is left to the web view, so the
// page's own drag and drop works.
GdkAtom uri_list_target() { return gdk_atom_intern_static_string("text/uri-list"); }

bool is_outside_file_drag(GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) != nullptr) return false;  // started inside this program
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_target()) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!is_outside_file_drag(ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time,
                      gpointer data) {
  if (!is_outside_file_drag(ctx)) return FALSE;
  static_cast<WindowRec*>(data)->taking_file_drop = true;
  gtk_drag_get_data(widget, ctx, uri_list_target(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (!rec->taking_file_drop) return;  // the web view's own request
  rec->taking_file_drop = false;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  WindowEvent event{WindowEventKind::FilesDropped};
  if (glib::Strv uris{gtk_selection_data_get_uris(selection)}) {
    for (gchar** uri = uris.get(); *uri != nullptr; ++uri) {
      glib::Chars path(g_filename_from_uri(*uri, nullptr, nullptr));
      event.paths.emplace_back(path ? path.get() : *uri);
    }
  }
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  if (auto shell = rec->shell.lock()) shell->emit_window_event(rec, event);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto shell = rec->shell.lock();
  if (!shell || shell->exiting) return FALSE;
  WindowEvent event{WindowEventKind::CloseRequested};
  shell->emit_window_event(rec, event);
  return event.close_prevented() ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (auto shell = rec->shell.lock()) {
    WindowEvent event{WindowEventKind::Focused};
    shell->emit_window_event(rec, event);
  }
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (auto shell = rec->shell.lock()) {
    WindowEvent event{WindowEventKind::Unfocused};
    shell->emit_window_event(rec, event);
  }
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto shell = rec->shell.lock();
  if (!shell || shell->exiting) return;
  std::string label = rec->label;
  WindowEvent event{WindowEventKind::Destroyed};
  shell->emit_window_event(rec, event);
  shell->windows.erase(label);  // frees rec
}

}  // namespace

// Web content is refused (no sandbox on this system): the window says why
// and how to choose otherwise, above the empty view.
void Shell::show_refusal(WindowRec* rec) {
  GtkWidget* bar = gtk_info_bar_new();
  gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), GTK_MESSAGE_ERROR);
  GtkWidget* label = gtk_label_new(refused_text.c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_selectable(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), label);
  gtk_box_pack_start(GTK_BOX(rec->box), bar, FALSE, FALSE, 0);
}

void present(GtkWindow* window) {
  // Focus-stealing prevention leaves a window behind when it is raised
  // without a user time. Inside an input event GTK has its time; otherwise
  // (a tray item's activation arrives over D-Bus) the X server's current
  // time stands for "now". On Wayland the compositor decides from the
  // activation token GTK holds, if one was handed to the program.
  guint32 time = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (time == GDK_CURRENT_TIME && gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
    time = gdk_x11_get_server_time(gdk_window);
  }
#endif
  gtk_window_present_with_time(window, time);
}

void Shell::emit_window_event(WindowRec* rec, WindowEvent& event) {
  Window w(shared_from_this(), rec->label);
  for (auto hook : window_event_hooks) hook(w, event);
}

std::expected<Window, Error> Shell::create_window(WindowOptions options) {
  if (!on_gui()) return std::unexpected("windows are created on the GUI thread");
  if (options.label.empty()) return std::unexpected("a window needs a label");
  if (windows.contains(options.label)) {
    return std::unexpected("a window with label `" + options.label + "` already exists");
  }

  auto rec = std::make_unique<WindowRec>();
  rec->label = options.label;
  rec->shell = weak_from_this();
  rec->on_new_window = std::move(options.on_new_window);
  if (!bridge_script.empty()) rec->scripts.push_back(bridge_script);
  for (const auto& service : services) {
    std::string script = service->page_script();
    if (!script.empty()) rec->scripts.push_back(std::move(script));
  }
  for (auto& s : options.init_scripts) rec->scripts.push_back(std::move(s));

  rec->view = new_web_view();
  WindowRec* r = rec.get();
  connect_page_calls(r);
  keep_page_marked(r);
  connect_script_dialogs(r);
  connect_download_policy(r->view);
  r->handlers.connect(r->view, "create", G_CALLBACK(on_create), r);
  r->handlers.connect(r->view, "drag-motion", G_CALLBACK(on_drag_motion), r);
  r->handlers.connect(r->view, "drag-drop", G_CALLBACK(on_drag_drop), r);
  r->handlers.connect(r->view, "drag-data-received", G_CALLBACK(on_drag_data_received), r);

  // The page starts before the window around it is built: starting the web
  // process (inside its sandbox) is the longest step between here and the
  // page's request, and it needs nothing of the window. Refused web content:
  // nothing may start a web process (WebKit would abort when its sandbox
  // fails), so the page is neither marked nor loaded.
  if (confinement != Confinement::Refused) {
    mark_page(r);
    if (!options.url.empty()) webkit_web_view_load_uri(r->view, options.url.c_str());
    trace_startup("page load started");
  }

  rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(rec->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  gtk_window_set_resizable(window, options.resizable ? TRUE : FALSE);
  if (config.default_window_icon) {
    gtk_window_set_icon(window, gtk::pixbuf_from_icon(*config.default_window_icon).get());
  }
  rec->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), rec->box);
  gtk_box_pack_end(GTK_BOX(rec->box), GTK_WIDGET(rec->view), TRUE, TRUE, 0);
  gtk_application_add_window(app, window);

  r->handlers.connect(r->window, "delete-event", G_CALLBACK(on_delete_event), r);
  r->handlers.connect(r->window, "focus-in-event", G_CALLBACK(on_focus_in), r);
  r->handlers.connect(r->window, "focus-out-event", G_CALLBACK(on_focus_out), r);
  r->handlers.connect(r->window, "destroy", G_CALLBACK(on_destroy), r);
  connect_history_navigation(r->window, r->view);

  windows.emplace(rec->label, std::move(rec));
  attach_menu_bar(r);

  if (confinement == Confinement::Refused) show_refusal(r);
  gtk_widget_show_all(r->window);
  present(window);
  trace_startup("window shown");
  if (!first_frame_watched) watch_first_frame(r);
  return Window(shared_from_this(), options.label);
}

}  // namespace detail

// ------------------------------------------------------------------ Window --

namespace {
// A window whose web content is refused runs no script: that would start a
// web process, which WebKit aborts on when its sandbox fails.
bool shows_no_web(detail::WindowRec* rec) {
  auto shell = rec->shell.lock();
  return !shell || shell->confinement == Confinement::Refused;
}

Result window_op(const std::shared_ptr<detail::Shell>& shell, const std::string& label,
                 std::function<void(detail::WindowRec*)> op) {
  if (shell->on_gui()) {
    auto* rec = shell->find(label);
    if (rec == nullptr) return std::unexpected("window `" + label + "` not found");
    op(rec);
    return {};
  }
  bool posted = shell->post([shell, label, op = std::move(op)] {
    if (auto* rec = shell->find(label)) op(rec);
  });
  if (!posted) return std::unexpected("the event loop is gone");
  return {};
}
}  // namespace

Result Window::show() const {
  return window_op(shell_, label_, [](auto* rec) { gtk_widget_show(rec->window); });
}
Result Window::hide() const {
  return window_op(shell_, label_, [](auto* rec) { gtk_widget_hide(rec->window); });
}
Result Window::set_focus() const {
  return window_op(shell_, label_, [](auto* rec) { detail::present(GTK_WINDOW(rec->window)); });
}
Result Window::minimize() const {
  return window_op(shell_, label_, [](auto* rec) { gtk_window_iconify(GTK_WINDOW(rec->window)); });
}
Result Window::eval(std::string script) const {
  return window_op(shell_, label_, [script = std::move(script)](detail::WindowRec* rec) {
    if (shows_no_web(rec)) return;
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}
Result Window::reload() const {
  return window_op(shell_, label_, [](detail::WindowRec* rec) {
    if (shows_no_web(rec)) return;
    if (rec->page_gone) {
      detail::Shell::load_again(rec);
      return;
    }
    static constexpr std::string_view k_reload = "window.location.reload()";
    webkit_web_view_evaluate_javascript(rec->view, k_reload.data(),
                                        static_cast<gssize>(k_reload.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}
Result Window::navigate(std::string url) const {
  return window_op(shell_, label_, [url = std::move(url)](detail::WindowRec* rec) {
    if (shows_no_web(rec)) return;
    webkit_web_view_load_uri(rec->view, url.c_str());
  });
}
bool Window::is_visible() const {
  auto* rec = shell_->find(label_);
  return rec != nullptr && gtk_widget_get_visible(rec->window);
}
std::string Window::url() const {
  auto* rec = shell_->find(label_);
  if (rec == nullptr) return {};
  const char* uri = webkit_web_view_get_uri(rec->view);
  return uri ? uri : "";
}
ShellHandle Window::shell() const { return shell_->handle(); }

// ------------------------------------------------------------- ShellHandle --

std::optional<Window> ShellHandle::get_window(const std::string& label) const {
  if (shell_->on_gui()) {
    if (shell_->find(label) == nullptr) return std::nullopt;
    return Window(shell_, label);
  }
  // Off the GUI thread the window table may change under us: ask the loop.
  auto found = std::make_shared<std::promise<bool>>();
  auto future = found->get_future();
  if (!shell_->post([s = shell_, label, found] { found->set_value(s->find(label) != nullptr); })) {
    return std::nullopt;
  }
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !future.get()) {
    return std::nullopt;
  }
  return Window(shell_, label);
}

std::expected<Window, Error> ShellHandle::create_window(WindowOptions options) const {
  return shell_->create_window(std::move(options));
}

}  // namespace orvia::shell
