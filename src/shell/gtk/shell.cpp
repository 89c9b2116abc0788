// The window shell on GTK 3 + WebKitGTK 4.1: assembly, the event loop,
// windows with web views, page calls, exit and restart.
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include "config/process_info.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/log.hpp"
#include "shell/runtime.hpp"
#include "shell/service.hpp"
#include "shell/shell.hpp"

namespace orvia::shell {
namespace detail {

namespace {

constexpr const char* k_mark_message = "orvia.mark";
// The same name marks a call coming from the page and the reply sent back to it.
constexpr const char* k_invoke_message = "orvia.invoke";
constexpr const char* k_event_message = "orvia.event";

template <class T>
struct GUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GRef = std::unique_ptr<T, GUnref<T>>;

// Lets unique_ptr release strings that GLib allocated; they must go back through g_free, not
// delete.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// Runs a std::function on the default main context.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source after one run makes each posted task run once; GLib then calls
  // free_posted, which deletes the heap copy of the function.
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

std::string exe_path() { return config::executable_path(); }

// The arguments the process received, without the program name.
std::vector<std::string> process_arguments() {
  // An empty command line stays empty. Otherwise the first entry goes, because relaunch puts the
  // resolved executable path in its place.
  std::vector<std::string> args = config::command_line();
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Looks beside the executable first, then in two places relative to its parent; the first existing
// directory wins. For /opt/app/bin/prog these are /opt/app/bin/web-extensions,
// /opt/app/web-extensions and /opt/app/lib/orvia-desktop/web-extensions. An empty result means
// that the executable path is unknown or none of the three exists.
std::string web_extensions_dir() {
  std::string exe = exe_path();
  if (exe.empty()) return {};
  GString_ dir(g_path_get_dirname(exe.c_str()));
  for (const char* rel : {"web-extensions", "../web-extensions", "../lib/orvia-desktop/web-extensions"}) {
    GString_ candidate(g_build_filename(dir.get(), rel, nullptr));
    GString_ canonical(g_canonicalize_filename(candidate.get(), nullptr));
    if (g_file_test(canonical.get(), G_FILE_TEST_IS_DIR)) return canonical.get();
  }
  return {};
}

}  // namespace

// Holds the state behind ShellHandle and Window. The window table, menus and trays belong to the
// GUI thread; other threads reach them by posting a task. It must be owned by a shared_ptr, since
// handle() and the tasks call shared_from_this.
class Shell : public std::enable_shared_from_this<Shell> {
 public:
  // One top-level window with its web view. The signal handlers get a raw pointer to it, so it has
  // to stay at a fixed address and outlive the signals; on_destroy frees it by erasing its entry
  // in the window table.
  struct WindowRec {
    std::string label;
    GtkWidget* window = nullptr;
    GtkWidget* box = nullptr;
    // Null while the window has no menu bar; attach_menu_bar relies on that to avoid adding a
    // second one.
    GtkWidget* menu_bar = nullptr;
    WebKitWebView* view = nullptr;
    // Kept after the first use, because mark_page must send the whole list again when the view
    // gets a new web process.
    std::vector<std::string> scripts;
    // Shared with each call the window makes, so a call still running keeps the table alive after
    // the window is gone.
    std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
    NewWindowHandler on_new_window;
    // The page that last received the scripts. on_load_changed compares it with the view's present
    // page to notice that the mark was lost.
    guint64 page_id = 0;
    // Weak, because the shell owns the records through its window table; a strong pointer back
    // would be a cycle.
    std::weak_ptr<Shell> shell;
  };

  config::ShellConfig config;
  std::vector<std::shared_ptr<Service>> services;
  SetupHook setup = nullptr;
  std::vector<WindowEventHook> window_event_hooks;
  std::string bridge_script;
  CallHandler call_handler;

  std::thread::id gui_thread;
  GtkApplication* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Keyed by window label. The records sit behind unique_ptr, so pointers to them stay valid while
  // other windows are added or removed.
  std::map<std::string, std::unique_ptr<WindowRec>> windows;
  std::optional<Menu> app_menu;
  // One list for the menu bars and all trays: each handler sees the item ids of both.
  std::vector<MenuEventHandler> menu_handlers;
  std::vector<std::unique_ptr<gtk::TrayIcon>> trays;
  int tray_counter = 0;
  // Tells post whether a loop will take the task. It is false before run starts the loop as well
  // as after the loop ends, and atomic because post is called from other threads.
  std::atomic<bool> loop_alive{false};
  // Set by restart on another thread and read by finish, so that whichever exit gets there first
  // starts the new process.
  std::atomic<bool> restart_marked{false};
  // Set once by clean_up. From then on the delete and destroy handlers leave the hooks and the
  // window table alone.
  std::atomic<bool> exiting{false};

  ShellHandle handle() { return ShellHandle(shared_from_this()); }

  // Meaningful only once run has stored gui_thread, which it does before it initializes the
  // services.
  bool on_gui() const { return std::this_thread::get_id() == gui_thread; }

  // Posts `task` to the GUI thread; false when the loop is gone.
  bool post(std::function<void()> task) {
    // A refused task is destroyed here without running, along with what it captured, so callers
    // that need the work done must check the result.
    if (!loop_alive.load()) return false;
    // GLib runs the function at once when the calling thread already owns the main context, so a
    // post from inside the running loop may finish before this returns. From other threads the
    // task is queued and the loop woken.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                               new std::function<void()>(std::move(task)), free_posted);
    return true;
  }

  // On the GUI thread the task runs before this returns; elsewhere it runs later, and is silently
  // dropped when there is no loop.
  void run_or_post(std::function<void()> task) {
    if (on_gui()) {
      task();
    } else {
      post(std::move(task));
    }
  }

  // For the GUI thread. The pointer is good only until the window is destroyed, so posted tasks
  // look the label up again instead of keeping the record.
  WindowRec* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // ---------------------------------------------------------------- exit --

  // Tears down what the process shows: the tray items (set passive, icon
  // files deleted) and every window. Idempotent.
  void clean_up() {
    // The exchange lets only the first caller through. It also has to come before the windows are
    // destroyed, because on_destroy would otherwise send events and erase entries in the middle of
    // this.
    if (exiting.exchange(true)) return;
    trays.clear();
    // Moved out first, so the table is already empty while the widgets go, and the records live
    // until the loop below has finished with their signal handlers.
    auto all = std::move(windows);
    for (auto& [label, rec] : all) {
      if (rec->window != nullptr) gtk_widget_destroy(rec->window);
    }
  }

  // The exit code counts only when no restart is marked: with the mark set, finish(3) starts the
  // new process and ends this one with 0.
  [[noreturn]] void finish(int code) {
    if (restart_marked.load()) relaunch();
    std::fflush(stdout);
    std::fflush(stderr);
    // _Exit runs no static destructors or exit handlers, so detached tasks that still hold handles
    // do not see globals vanish. It does not promise to flush streams either, hence the two calls
    // above.
    std::_Exit(code);
  }

  [[noreturn]] void relaunch() {
    std::string exe = exe_path();
    if (!exe.empty()) {
      std::vector<std::string> args = process_arguments();
      // The pointers borrow from exe and args, so neither may change until the spawn has returned.
      // GLib wants the list to end in a null pointer.
      std::vector<char*> argv;
      argv.push_back(exe.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      GError* error = nullptr;
      // A failed start is logged, and the process ends all the same: by now the windows and trays
      // have been taken down. With an unknown executable path no start is attempted.
      if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr,
                         &error)) {
        log::target("shell")->error("restart: could not start {}: {}", exe, error->message);
        g_error_free(error);
      }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }

  void handle_exit(int code) {
    // First of all, so that tasks posted by other threads during the clean-up are refused instead
    // of queued for a loop that will not run them.
    loop_alive = false;
    clean_up();
    finish(code);
  }

  void request_exit(int code) {
    // The task holds the shell itself, so it survives until the exit is handled. Called from
    // inside the loop, this normally does not return, since post runs the task at once.
    if (!post([self = shared_from_this(), code] { self->handle_exit(code); })) {
      // No loop to take the request: clean up here.
      clean_up();
      finish(code);
    }
  }

  // ------------------------------------------------------------ web views --

  WebKitWebContext* ensure_web_context() {
    // Built for the first window and shared by all later ones, which therefore have the same
    // cookies and cache.
    if (web_context != nullptr) return web_context;
    GString_ data_dir(g_build_filename(g_get_user_data_dir(), config.identifier.c_str(), nullptr));
    GString_ cache_dir(g_build_filename(g_get_user_cache_dir(), config.identifier.c_str(), nullptr));
    // Mode 0700 keeps the directory, and the login cookies in it, to the user alone. It has to
    // exist before WebKit opens the cookie file there.
    g_mkdir_with_parents(data_dir.get(), 0700);
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr);
    // Cookies are kept in memory unless told otherwise; the workspace login
    // must survive a restart.
    GString_ cookie_file(g_build_filename(data_dir.get(), "cookies.sqlite", nullptr));
    // Set on the data manager before the context exists, so the first page load already sees the
    // stored cookies.
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(data_manager), cookie_file.get(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // A cross-site navigation would otherwise move the page to a new web
    // process and lose the mark that gives it our page scripts.
    web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                  data_manager,
                                                  "process-swap-on-cross-site-navigation-enabled",
                                                  FALSE, nullptr));
    // The context holds its own reference to the data manager from here on.
    g_object_unref(data_manager);
    std::string ext_dir = web_extensions_dir();
    if (ext_dir.empty()) {
      std::fprintf(stderr, "web extension directory not found; pages get no bridge\n");
    } else {
      // WebKit reads this directory when it starts a web process, so it must be set before the
      // first view loads anything.
      webkit_web_context_set_web_extensions_directory(web_context, ext_dir.c_str());
    }
    // The shell is passed as a plain pointer with nothing to release it. This holds because run
    // keeps the shell in a static pointer until the process ends.
    webkit_web_context_register_uri_scheme(web_context, local_scheme, on_local_scheme_request,
                                           this, nullptr);
    return web_context;
  }

  // Answers a request for the program's own scheme from the assets in the configuration; a missing
  // path counts as "/". A path without an asset fails the request with a not-found error.
  static void on_local_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* self = static_cast<Shell*>(user_data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto body = self->config.asset(path ? path : "/");
    if (!body) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // WebKit reads the stream after this function has returned, so the body moves to the heap. The
    // GBytes object owns it and deletes it with the last reference; the size is taken beforehand.
    auto* copy = new std::string(std::move(*body));
    const auto size = static_cast<gint64>(copy->size());
    GBytes* bytes = g_bytes_new_with_free_func(
        copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream keeps the bytes and the request keeps the stream, so both local references are
    // dropped as soon as they are handed over.
    g_bytes_unref(bytes);
    webkit_uri_scheme_request_finish(request, stream, size, "text/html");
    g_object_unref(stream);
  }

  static void disable_process_moving_features(WebKitSettings* settings) {
    // Pages sent with COOP/COEP headers would still move to another web process.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    // The features are looked up by identifier, so a WebKit that lacks one of them simply has
    // nothing to switch off.
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      const char* id = webkit_feature_get_identifier(feature);
      if (g_strcmp0(id, "CrossOriginOpenerPolicy") == 0 ||
          g_strcmp0(id, "CrossOriginEmbedderPolicy") == 0) {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
    webkit_feature_list_unref(features);
  }

  // Tells the web process which scripts this page runs at document start.
  static void mark_page(WindowRec* rec) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const auto& s : rec->scripts) g_variant_builder_add(&builder, "s", s.c_str());
    WebKitUserMessage* message =
        webkit_user_message_new(k_mark_message, g_variant_new("(as)", &builder));
    webkit_web_view_send_message_to_page(rec->view, message, nullptr, nullptr, nullptr);
    rec->page_id = webkit_web_view_get_page_id(rec->view);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // Safety net: a page that moved to another process lost its mark.
    if (webkit_web_view_get_page_id(view) != rec->page_id) {
      // The document just committed has started without the scripts, so it is loaded again once
      // they are sent. mark_page stores the new page id first; otherwise the commit of the reload
      // would land here again and reload without end.
      mark_page(rec);
      webkit_web_view_reload(view);
    }
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                        gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    // Copied because the string belongs to the view, and both calls below act on that view.
    std::string again = uri ? uri : "";
    mark_page(rec);
    if (!again.empty()) webkit_web_view_load_uri(view, again.c_str());
  }

  static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    // FALSE leaves the message to other handlers. Messages with another name, parameters that are
    // not one string, and calls made before a call handler is installed all take that way out.
    if (g_strcmp0(webkit_user_message_get_name(message), k_invoke_message) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return FALSE;
    auto shell = rec->shell.lock();
    if (!shell || !shell->call_handler) return FALSE;

    const char* payload = nullptr;
    g_variant_get(params, "(&s)", &payload);
    // The origin is what the view itself shows, never anything in the message.
    const char* uri = webkit_web_view_get_uri(view);

    IncomingCall call;
    call.payload = payload;
    call.origin_url = uri ? uri : "";
    call.window_label = rec->label;
    call.webview_label = rec->label;
    call.resources = rec->resources;

    // The message is answered once, on the GUI thread; dropping the responder
    // unanswered leaves the page's promise pending.
    auto held = std::shared_ptr<WebKitUserMessage>(
        WEBKIT_USER_MESSAGE(g_object_ref(message)), [weak = rec->shell](WebKitUserMessage* m) {
          auto s = weak.lock();
          if (!s || s->on_gui() || !s->post([m] { g_object_unref(m); })) g_object_unref(m);
        });
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Shell> weak = shell;
    call.respond = [held, answered, weak](Reply reply) {
      // Responders can be copied and called from several threads; the first call wins and later
      // ones do nothing, because a message takes only one reply.
      if (answered->exchange(true)) return;
      Json envelope = {{"ok", reply.ok}, {"value", std::move(reply.value)}};
      // Invalid UTF-8 is replaced rather than thrown as an exception. Success and failure share
      // one shape, such as {"ok":true,"value":5}.
      std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
      auto send = [held, text = std::move(text)] {
        webkit_user_message_send_reply(
            held.get(), webkit_user_message_new(k_invoke_message, g_variant_new("(s)", text.c_str())));
      };
      auto s = weak.lock();
      if (!s) return;
      s->run_or_post(std::move(send));
    };
    std::string label = rec->label;
    call.emit = [weak, label](std::uint32_t id, Json message_json) {
      auto s = weak.lock();
      if (!s) return;
      std::string text = message_json.dump(-1, ' ', false, Json::error_handler_t::replace);
      // Only the label and a weak pointer travel with the task. The window may close before it
      // runs, and then the lookup finds nothing and the event is dropped.
      s->run_or_post([weak, label, id, text = std::move(text)] {
        auto s2 = weak.lock();
        if (!s2) return;
        WindowRec* r = s2->find(label);
        if (r == nullptr) return;
        webkit_web_view_send_message_to_page(
            r->view, webkit_user_message_new(k_event_message, g_variant_new("(us)", id, text.c_str())),
            nullptr, nullptr, nullptr);
      });
    };
    shell->call_handler(std::move(call));
    // TRUE tells WebKit that the reply may come later; the reference in held keeps the message
    // alive until then.
    return TRUE;
  }

  // A page asked for a new window: allowed requests get a plain window with
  // a view related to the opener (same process, same cookies, window.opener).
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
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
    gtk_window_set_title(GTK_WINDOW(window), url.c_str());
    gtk_container_add(GTK_CONTAINER(window), popup_view);
    gtk_application_add_window(shell->app, GTK_WINDOW(window));
    // WebKit wants the view back before it is shown. The window stays hidden until the view
    // reports that its size and features are known.
    g_signal_connect(popup_view, "ready-to-show", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                       gtk_widget_show_all(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                     }),
                     nullptr);
    g_signal_connect(popup_view, "close", G_CALLBACK(+[](WebKitWebView* v, gpointer) {
                       gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(v)));
                     }),
                     nullptr);
    return popup_view;
  }

  // Files dragged onto a window are taken by the shell; the page sees no drop.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
    // Action 0 tells the drag source that nothing will be accepted here. Returning TRUE stops the
    // web view's own handler, which would pass the drag to the page.
    gdk_drag_status(ctx, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
    // The drop still has to be finished, as neither successful nor a move to delete, or the source
    // would go on waiting.
    gtk_drag_finish(ctx, FALSE, FALSE, time);
    return TRUE;
  }

  void emit_window_event(WindowRec* rec, WindowEvent& event) {
    Window w(shared_from_this(), rec->label);
    // The hooks run in order on one shared event, so any of them can prevent the close;
    // on_delete_event looks at the result after the last one.
    for (auto hook : window_event_hooks) hook(w, event);
  }

  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    auto shell = rec->shell.lock();
    // During the exit no hook is asked, so none can keep a window open.
    if (!shell || shell->exiting) return FALSE;
    WindowEvent event{WindowEventKind::CloseRequested};
    shell->emit_window_event(rec, event);
    // TRUE keeps the window. FALSE lets GTK destroy it, which leads on to on_destroy.
    return event.close_prevented() ? TRUE : FALSE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    if (auto shell = rec->shell.lock()) {
      WindowEvent event{WindowEventKind::Focused};
      shell->emit_window_event(rec, event);
    }
    // FALSE lets GTK do its own focus handling afterwards; the hooks only observe.
    return FALSE;
  }

  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    if (auto shell = rec->shell.lock()) {
      WindowEvent event{WindowEventKind::Unfocused};
      shell->emit_window_event(rec, event);
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* rec = static_cast<WindowRec*>(data);
    auto shell = rec->shell.lock();
    if (!shell || shell->exiting) return;
    // A copy, because erasing the entry frees the record and the label inside it.
    std::string label = rec->label;
    WindowEvent event{WindowEventKind::Destroyed};
    // Sent before the entry is erased, so a hook can still find the window by its label.
    shell->emit_window_event(rec, event);
    shell->windows.erase(label);  // frees rec
  }

  void attach_menu_bar(WindowRec* rec) {
    if (!app_menu || rec->menu_bar != nullptr) return;
    // The menu items store this callback. A weak pointer keeps a menu from holding the shell
    // alive.
    std::weak_ptr<Shell> weak = shared_from_this();
    rec->menu_bar = gtk::build_menu_bar(*app_menu, [weak](const std::string& id) {
      if (auto s = weak.lock()) s->dispatch_menu_event(id);
    });
    gtk_box_pack_start(GTK_BOX(rec->box), rec->menu_bar, FALSE, FALSE, 0);
    // The bar may arrive long after the view was packed, so it is moved to the top explicitly.
    gtk_box_reorder_child(GTK_BOX(rec->box), rec->menu_bar, 0);
    gtk_widget_show_all(rec->menu_bar);
  }

  void dispatch_menu_event(const std::string& id) {
    ShellHandle h = handle();
    auto handlers = menu_handlers;  // a handler may register another
    for (auto handler : handlers) handler(h, id);
  }

  // Refuses a wrong thread, an empty label and a label in use before anything is built, so a
  // failed call leaves no half-made window behind. The label must be unique because the handles
  // find their window by it.
  std::expected<Window, Error> create_window(WindowOptions options) {
    if (!on_gui()) return std::unexpected("windows are created on the GUI thread");
    if (options.label.empty()) return std::unexpected("a window needs a label");
    if (windows.contains(options.label)) {
      return std::unexpected("a window with label `" + options.label + "` already exists");
    }
    WebKitWebContext* ctx = ensure_web_context();

    auto rec = std::make_unique<WindowRec>();
    rec->label = options.label;
    rec->shell = weak_from_this();
    rec->on_new_window = std::move(options.on_new_window);
    // The order is the order of execution: the bridge first, then the services in the order of
    // their registration, then the window's own scripts, so later ones can use what earlier ones
    // set up.
    if (!bridge_script.empty()) rec->scripts.push_back(bridge_script);
    for (const auto& service : services) {
      std::string script = service->page_script();
      if (!script.empty()) rec->scripts.push_back(std::move(script));
    }
    for (auto& s : options.init_scripts) rec->scripts.push_back(std::move(s));

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Must be done on the settings before the view is made from them, so that its first load
    // already stays in one web process.
    disable_process_moving_features(settings);
    rec->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
    g_object_unref(settings);

    rec->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(rec->window);
    gtk_window_set_title(window, options.title.c_str());
    gtk_window_set_default_size(window, options.width, options.height);
    gtk_window_set_resizable(window, options.resizable ? TRUE : FALSE);
    if (config.default_window_icon) {
      GdkPixbuf* icon = gtk::pixbuf_from_icon(*config.default_window_icon);
      gtk_window_set_icon(window, icon);
      g_object_unref(icon);
    }
    rec->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), rec->box);
    // Packed at the end and expanding, the view fills whatever height the menu bar leaves.
    gtk_box_pack_end(GTK_BOX(rec->box), GTK_WIDGET(rec->view), TRUE, TRUE, 0);
    gtk_application_add_window(app, window);

    // Taken before the record moves into the table. The move passes on the ownership but leaves
    // the record where it is, so the pointer given to the handlers stays right.
    WindowRec* r = rec.get();
    g_signal_connect(rec->view, "user-message-received", G_CALLBACK(on_user_message), r);
    g_signal_connect(rec->view, "create", G_CALLBACK(on_create), r);
    g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), r);
    g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), r);
    g_signal_connect(rec->view, "drag-motion", G_CALLBACK(on_drag_motion), r);
    g_signal_connect(rec->view, "drag-drop", G_CALLBACK(on_drag_drop), r);
    g_signal_connect(rec->window, "delete-event", G_CALLBACK(on_delete_event), r);
    g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(on_focus_in), r);
    g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(on_focus_out), r);
    g_signal_connect(rec->window, "destroy", G_CALLBACK(on_destroy), r);

    windows.emplace(rec->label, std::move(rec));
    attach_menu_bar(r);

    // Before the load, so that the first document already gets its scripts, and so that page_id
    // matches when on_load_changed sees the first commit.
    mark_page(r);
    if (!options.url.empty()) webkit_web_view_load_uri(r->view, options.url.c_str());
    gtk_widget_show_all(r->window);
    gtk_window_present(window);
    return Window(shared_from_this(), options.label);
  }
};

}  // namespace detail

// ------------------------------------------------------------------ Window --

namespace {
// On the GUI thread the operation runs at once and a missing window is an error. From other
// threads success means only that the task was queued: if the window is gone when it runs, nothing
// happens and nobody is told.
Result window_op(const std::shared_ptr<detail::Shell>& shell, const std::string& label,
                 std::function<void(detail::Shell::WindowRec*)> op) {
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
  return window_op(shell_, label_, [](auto* rec) { gtk_window_present(GTK_WINDOW(rec->window)); });
}
Result Window::minimize() const {
  return window_op(shell_, label_, [](auto* rec) { gtk_window_iconify(GTK_WINDOW(rec->window)); });
}
// Runs the script without waiting for it; neither its value nor an exception in it comes back. The
// length is passed along, so the text need not end at a null character.
Result Window::eval(std::string script) const {
  return window_op(shell_, label_, [script = std::move(script)](auto* rec) {
    webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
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

const config::ShellConfig& ShellHandle::config() const { return shell_->config; }

// An empty result can also mean that there is no loop or that it did not answer within five
// seconds, so off the GUI thread it does not prove that the window is missing.
std::optional<Window> ShellHandle::get_window(const std::string& label) const {
  if (shell_->on_gui()) {
    if (shell_->find(label) == nullptr) return std::nullopt;
    return Window(shell_, label);
  }
  // Off the GUI thread the window table may change under us: ask the loop.
  auto found = std::make_shared<std::promise<bool>>();
  auto future = found->get_future();
  // The promise is shared with the task, which may run after the caller has given up waiting and
  // must still have somewhere to store its answer.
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

// Replaces the bar in each open window; windows made later take the stored menu when they are
// created.
Result ShellHandle::set_app_menu(Menu menu) const {
  if (!shell_->on_gui()) return std::unexpected("menus are set on the GUI thread");
  shell_->app_menu = std::move(menu);
  for (auto& [label, rec] : shell_->windows) {
    if (rec->menu_bar != nullptr) {
      gtk_widget_destroy(rec->menu_bar);
      // Without this attach_menu_bar would take the destroyed bar for a present one and return
      // early.
      rec->menu_bar = nullptr;
    }
    shell_->attach_menu_bar(rec.get());
  }
  return {};
}

void ShellHandle::on_menu_event(MenuEventHandler handler) const {
  // Changes the list on the GUI thread only, where dispatch_menu_event copies it.
  shell_->run_or_post([s = shell_, handler] { s->menu_handlers.push_back(handler); });
}

std::expected<std::string, Error> ShellHandle::create_tray(TrayOptions options) const {
  if (!shell_->on_gui()) return std::unexpected("tray icons are created on the GUI thread");
  // The counter goes up before the icon is made, so a failed attempt uses up its number: in
  // process 4711 a failed 4711-1 is followed by 4711-2. The process id keeps ids from two running
  // instances apart.
  std::string id = std::to_string(getpid()) + "-" + std::to_string(++shell_->tray_counter);
  std::weak_ptr<detail::Shell> weak = shell_;
  GtkWidget* menu = gtk::build_menu(options.menu, [weak](const std::string& item) {
    if (auto s = weak.lock()) s->dispatch_menu_event(item);
  });
  gtk::TraySpec desc{id, options.icon, menu, options.title.value_or("")};
  auto tray = gtk::create_tray_icon(desc);
  if (!tray) return std::unexpected(tray.error());
  // The list owns the icon until clean_up clears it.
  shell_->trays.push_back(std::move(*tray));
  if (options.on_menu_event != nullptr) shell_->menu_handlers.push_back(options.on_menu_event);
  // The status-notifier item reports no pointer events, so the tray event
  // handler is kept for platforms that do and never called here.
  return id;
}

// One tray that reports a host is enough; without any tray the answer is false.
bool ShellHandle::tray_host_available() const {
  for (const auto& tray : shell_->trays) {
    if (tray->host_available()) return true;
  }
  return false;
}

const std::optional<config::Icon>& ShellHandle::default_window_icon() const {
  return shell_->config.default_window_icon;
}

std::shared_ptr<Service> ShellHandle::service(const std::string& name) const {
  for (const auto& s : shell_->services) {
    if (s->name() == name) return s;
  }
  return nullptr;
}

void ShellHandle::spawn(std::function<void()> task) const { runtime::spawn(std::move(task)); }

void ShellHandle::run_on_gui(std::function<void()> task) const {
  shell_->run_or_post(std::move(task));
}

bool ShellHandle::on_gui_thread() const { return shell_->on_gui(); }

void ShellHandle::exit(int code) const { shell_->request_exit(code); }

// Does not return to its caller on any path. On the GUI thread the clean-up and the new start
// happen right here, since waiting for the loop would block the loop itself.
void ShellHandle::restart() const {
  if (shell_->on_gui()) {
    shell_->loop_alive = false;
    shell_->clean_up();
    shell_->relaunch();
  }
  // Must be set before the post, because finish reads it to choose between ending and starting
  // again. An exit already under way on the GUI thread can pick it up too.
  shell_->restart_marked = true;
  if (!shell_->post([s = shell_] { s->handle_exit(0); })) {
    shell_->clean_up();
    shell_->relaunch();
  }
  // Parks the calling thread until the GUI thread ends the process, so the caller's code does not
  // run on during the shutdown.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// --------------------------------------------------------------------- run --

namespace {

// Passed to the build thread by address. result stays empty when the build threw, and error then
// holds the text.
struct ConfigJob {
  std::function<config::ShellConfig()> build;
  std::optional<config::ShellConfig> result;
  std::string error;
};

void* build_config_thread(void* arg) {
  auto* job = static_cast<ConfigJob*>(arg);
  // An exception that left a thread's start function would end the process, so all of them become
  // text for run to print.
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

void on_activate(GtkApplication*, gpointer data) {
  auto* shell = static_cast<detail::Shell*>(data);
  // GTK may send "activate" more than once in a process; the setup hook must run just once.
  static bool started = false;
  if (started) return;
  started = true;
  // Runs inside the loop, with services and bridge in place, so the hook can create windows and
  // post tasks.
  if (shell->setup != nullptr) {
    Result r = shell->setup(shell->handle());
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   r.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
  }
}

}  // namespace

// Order matters here: configuration, GTK, services, bridge, then the loop. Each failure on the way
// returns a nonzero code before the loop starts.
int run(Assembly assembly, std::function<config::ShellConfig()> build_config) {
  // The record is large; build it on a thread with a generous stack.
  ConfigJob job{std::move(build_config), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  // job lives on this stack frame, which is fine only because the thread is joined before the
  // result is read. The attributes may be destroyed once the thread exists.
  int rc = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "failed to build the embedded configuration: %s\n", job.error.c_str());
    return 101;
  }

  // Unlike gtk_init, this returns when there is no display, which leaves room for a message and an
  // exit code.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Failed to initialize gtk backend!\n");
    return 101;
  }

  auto shell = std::make_shared<detail::Shell>();
  shell->config = std::move(*job.result);
  // Set before the services get their handle, since they may already ask whether they are on the
  // GUI thread.
  shell->gui_thread = std::this_thread::get_id();
  shell->services = std::move(assembly.services);
  shell->setup = assembly.setup;
  shell->window_event_hooks = std::move(assembly.window_event_hooks);
  // No application id: every start is its own process, not a remote call
  // into the first one.
  shell->app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);

  ShellHandle handle = shell->handle();
  for (const auto& service : shell->services) {
    // The loop does not run yet: what a service does here on this thread runs directly, while
    // tasks posted from other threads are refused.
    Result r = service->initialize(handle, shell->config.service_settings_for(service->name()));
    if (!r) {
      std::fprintf(stderr, "error while running application: failed to initialize plugin `%s`: %s\n",
                   service->name().c_str(), r.error().c_str());
      return 1;
    }
  }
  // Comes after the services and before the loop. Windows copy the bridge script when they are
  // created, so one made earlier would lack it.
  if (assembly.bridge) {
    auto [script, handler] = assembly.bridge(handle);
    shell->bridge_script = std::move(script);
    shell->call_handler = std::move(handler);
  }

  g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), shell.get());
  // The shell lives until the process ends; its windows come and go.
  g_application_hold(G_APPLICATION(shell->app));
  // Set just before the loop starts; a task posted in between waits in the main context until the
  // loop takes it.
  shell->loop_alive = true;
  // Keep the shell alive past the loop: handles may still be held by
  // detached tasks when the process ends.
  static std::shared_ptr<detail::Shell> keep_alive = shell;
  // Gets no arguments, so GApplication does not try to interpret the command line.
  int status = g_application_run(G_APPLICATION(shell->app), 0, nullptr);
  shell->loop_alive = false;
  return status;
}

}  // namespace orvia::shell
