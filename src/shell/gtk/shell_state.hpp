#pragma once
// The running shell's state and the members that its GTK sources share. Each
// responsibility lives in a source file named for it:
//   event_loop.cpp   assembly, the GTK loop, posting to it, exit and restart
//   web_context.cpp  the web context, the local origin, web views and marking
//                    a page for our page scripts
//   page_calls.cpp   calls from pages to native code and events back to them
//   window.cpp       shell windows, popups and window events
//   history_navigation.cpp  back and forward from the keyboard and the mouse
//   app_menu.cpp     the application menu bar and menu events
//   dialog.cpp       native message dialogs and the page's confirm()
//   download.cpp     downloads: the save dialog, the temporary file, the
//                    notification, and which responses become downloads
//   handle.cpp       the remaining ShellHandle accessors (services, tray)
// and the tray item, one job per file: tray_library (loading the AppIndicator
// library), tray_icon_file, tray_host_watch, tray_indicator_type and
// tray_item (the item itself).
// Not for use outside src/shell.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/confinement.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/gtk/internal.hpp"
#include "shell/page_document.hpp"
#include "shell/relaunch.hpp"
#include "shell/resources.hpp"
#include "shell/service.hpp"
#include "shell/shell.hpp"

namespace orvia::shell::detail {

class Shell;

// One download under way (download.cpp).
struct DownloadRec;
struct DownloadRecDelete {
  void operator()(DownloadRec* rec) const;
};
using DownloadOwner = std::unique_ptr<DownloadRec, DownloadRecDelete>;

// Raises and focuses `window` with a user time, so a window manager's
// focus-stealing prevention does not leave it behind (window.cpp).
void present(GtkWindow* window);

// Alt+Left/Right, the Back/Forward keys and the mouse's back and forward
// buttons move `view` through its history while `window` has the focus
// (history_navigation.cpp).
void connect_history_navigation(GtkWidget* window, WebKitWebView* view);

// One shell window with its web view and what its pages are given.
struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menu_bar = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> scripts;
  // The main frame's committed document, which alone may call native code,
  // and its table of native objects (a fresh one per document).
  PageDocument document;
  std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
  NewWindowHandler on_new_window;
  guint64 page_id = 0;
  // When the page's web process went down and the shell brought it back;
  // past a few within a minute it stops, and `page_gone` stays set until the
  // page is loaded again.
  std::vector<std::chrono::steady_clock::time_point> crash_reloads;
  bool page_gone = false;
  std::string gone_uri;           // the view forgets its address once the page is left down
  bool taking_file_drop = false;  // the shell asked for a dropped file list
  std::weak_ptr<Shell> shell;
  // The window's and the view's handlers that are given this record. They
  // go with it (first, being declared last), so neither the window nor the
  // view, which may outlive the record while they are torn down, calls into
  // a freed record.
  glib::SignalHandlers handlers;
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  config::ShellConfig config;
  std::vector<std::shared_ptr<Service>> services;
  SetupHook setup = nullptr;
  std::vector<WindowEventHook> window_event_hooks;
  std::string bridge_script;
  CallHandler call_handler;

  std::thread::id gui_thread;
  GtkApplication* app = nullptr;
  WebKitWebContext* web_context = nullptr;
  // Decided with the web context: whether web processes run sandboxed, and
  // what windows show when web content is refused.
  Confinement confinement = Confinement::Sandboxed;
  // The facts behind it, gathered from the start of the process on; when
  // not valid, the web context gathers them itself.
  std::future<ConfinementFacts> confinement_facts;
  std::string refused_text;
  std::map<std::string, std::unique_ptr<WindowRec>> windows;
  std::optional<Menu> app_menu;
  std::vector<MenuEventHandler> menu_handlers;
  std::vector<std::unique_ptr<gtk::TrayIcon>> trays;
  int tray_counter = 0;
  std::atomic<bool> loop_alive{false};
  std::atomic<bool> restart_marked{false};
  LaunchFacts launch;  // read at start-up; what a restart starts again
  std::atomic<bool> exiting{false};

  ShellHandle handle() { return ShellHandle(shared_from_this()); }
  bool on_gui() const { return std::this_thread::get_id() == gui_thread; }

  WindowRec* find(const std::string& label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // event_loop.cpp
  // Posts `task` to the GUI thread; false when the loop is gone.
  bool post(std::function<void()> task);
  // Runs `task` at once on the GUI thread, else posts it.
  void run_or_post(std::function<void()> task);
  // Tears down what the process shows: the tray items (set passive, icon
  // files deleted) and every window. Idempotent.
  void clean_up();
  [[noreturn]] void finish(int code);
  [[noreturn]] void relaunch();
  void handle_exit(int code);
  void request_exit(int code);

  // web_context.cpp
  WebKitWebContext* ensure_web_context();
  // A web view of the shell's context with the shell's settings.
  WebKitWebView* new_web_view();
  // Tells the web process which scripts this page runs at document start.
  static void mark_page(WindowRec* rec);
  // Keeps the page marked across process swaps and web process crashes.
  static void keep_page_marked(WindowRec* rec);
  // Marks the page again and loads its address anew (a GET, whatever
  // brought the document): how a page comes back after its process died.
  static void load_again(WindowRec* rec);

  // page_calls.cpp
  // Routes the page's calls to the call handler, judged by the document that
  // sent them.
  static void connect_page_calls(WindowRec* rec);

  // first_frame.cpp
  std::vector<std::function<void()>> first_frame_tasks;
  bool first_frame_watched = false;
  bool first_frame_shown = false;
  // Watches the first window for its first page frame.
  void watch_first_frame(WindowRec* rec);
  void add_first_frame_task(std::function<void()> task);
  void run_first_frame_tasks();

  // window.cpp
  std::expected<Window, Error> create_window(WindowOptions options);
  // Tells in the window why it shows no web content.
  void show_refusal(WindowRec* rec);
  void emit_window_event(WindowRec* rec, WindowEvent& event);

  // dialog.cpp
  // Builds and shows a message dialog; GUI thread only. `on_answer` runs
  // once, on the GUI thread, with the name of the button pressed.
  void open_message_dialog(MessageDialogOptions options,
                           std::function<void(std::string)> on_answer);
  // Answers the page's confirm() with a native question.
  static void connect_script_dialogs(WindowRec* rec);

  // download.cpp
  std::vector<DownloadOwner> downloads;
  // Takes every download of the web context through the save dialog.
  void watch_downloads();
  // Makes responses the view cannot show, or attachments, downloads.
  static void connect_download_policy(WebKitWebView* view);
  // At exit: closes the dialogs, stops the transfers, removes their
  // temporary files.
  void stop_downloads();

  // app_menu.cpp
  void attach_menu_bar(WindowRec* rec);
  void dispatch_menu_event(const std::string& id);
};

}  // namespace orvia::shell::detail
