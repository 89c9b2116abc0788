#pragma once
// The window shell: windows by label, web views with ordered document-start
// scripts, menus, a tray item, one GTK event loop, exit and restart. This
// header is plain C++; only the shell's sources include GTK and WebKit.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/shell_config.hpp"
#include "shell/command.hpp"
#include "shell/dialog.hpp"
#include "shell/menu.hpp"
#include "shell/progress_window.hpp"

namespace orvia::shell {

namespace detail {
class Shell;
}

class ShellHandle;
class Service;

using Error = std::string;
using Result = std::expected<void, Error>;

// ---------------------------------------------------------------- windows --

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  Focused,
  Unfocused,
  Resized,
  Moved,
  FilesDropped
};

struct WindowEvent {
  explicit WindowEvent(WindowEventKind k) : kind(k) {}
  WindowEventKind kind;
  // FilesDropped: what was dragged from another program onto the window's
  // page (local paths, or the URIs that name no local file). The shell takes
  // such drops itself; the page never sees them.
  std::vector<std::string> paths;
  // Set by a window-event hook to keep the window from closing
  // (meaningful for CloseRequested only).
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  bool close_prevented_ = false;
};

enum class NewWindowResponse { Allow, Deny };

// Requested features of a new top-level browsing context.
struct NewWindowFeatures {
  std::optional<int> x, y, width, height;
};

// Called by the web view when a page asks for a new window (window.open,
// target=_blank). Allow opens a plain related window titled with the URL.
using NewWindowHandler =
    std::function<NewWindowResponse(const std::string& url, const NewWindowFeatures&)>;

struct WindowOptions {
  std::string label;
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool resizable = true;
  std::string url;                        // loaded as an external address
  std::vector<std::string> init_scripts;  // after the shell's own page scripts, in order
  NewWindowHandler on_new_window;         // none: new windows are denied
};

// A shell window, addressed by its label. Operations may be called from any
// thread: off the GUI thread they are posted to the loop (and then report
// success when posted); on it they run at once.
class Window {
 public:
  const std::string& label() const { return label_; }
  Result show() const;
  Result hide() const;
  Result set_focus() const;
  Result minimize() const;
  // Runs `script` in the main frame of the page currently loaded.
  Result eval(std::string script) const;
  // Reloads the page shown: the document reloads itself, as
  // `window.location.reload()` asks. A page whose web process is gone (after
  // repeated crashes the shell stops bringing it back by itself) is loaded
  // again from its address, never by re-sending a form.
  Result reload() const;
  // Loads `url` in the window's web view as the program's own request (no
  // page asked for it).
  Result navigate(std::string url) const;
  // GUI thread only.
  bool is_visible() const;
  std::string url() const;
  // The shell this window belongs to.
  ShellHandle shell() const;

 private:
  friend class detail::Shell;
  friend class ShellHandle;
  Window(std::shared_ptr<detail::Shell> shell, std::string label)
      : shell_(std::move(shell)), label_(std::move(label)) {}
  std::shared_ptr<detail::Shell> shell_;
  std::string label_;
};

// ------------------------------------------------------------------- tray --

enum class MouseButton { Left, Right, Middle };
enum class MouseButtonState { Up, Down };

struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
  std::string tray_id;
};

using MenuEventHandler = void (*)(const ShellHandle&, const std::string& item_id);
using TrayEventHandler = void (*)(const ShellHandle&, const TrayEvent&);

struct TrayOptions {
  config::Icon icon;
  Menu menu;
  bool menu_on_left_click = true;
  std::optional<std::string> tooltip;
  std::optional<std::string> title;
  MenuEventHandler on_menu_event = nullptr;  // registered application-wide
  TrayEventHandler on_tray_event = nullptr;
};

// ------------------------------------------------------------------ shell --

using SetupHook = Result (*)(const ShellHandle&);
using WindowEventHook = void (*)(const Window&, WindowEvent&);

// The application's handle to the running shell: cheap to copy, valid for the
// life of the process, usable from any thread.
class ShellHandle {
 public:
  const config::ShellConfig& config() const;

  std::optional<Window> get_window(const std::string& label) const;
  // GUI thread only. Creates and shows a window with a web view.
  std::expected<Window, Error> create_window(WindowOptions options) const;

  // GUI thread only.
  Result set_app_menu(Menu menu) const;
  void on_menu_event(MenuEventHandler handler) const;
  // GUI thread only. The tray identifier is "<pid>-<n>", n counting from 1.
  std::expected<std::string, Error> create_tray(TrayOptions options) const;
  // GUI thread only. Whether a status-notifier host shows a tray item of
  // ours (the watcher is on the bus and reports a host); false before the
  // first tray icon exists. Instant: the host is followed asynchronously.
  bool tray_host_available() const;

  const std::optional<config::Icon>& default_window_icon() const;

  // A registered service by name, or null.
  std::shared_ptr<Service> service(const std::string& name) const;

  // Shows a native message dialog (shell/dialog.hpp) and waits for the
  // answer: the name of the button pressed. For worker and blocking-pool
  // threads. On the GUI thread it would stall the loop that runs the dialog,
  // so it is refused with an error there (use message_dialog instead); it
  // also fails when the event loop is gone.
  std::expected<std::string, Error> message_dialog_blocking(MessageDialogOptions options) const;
  // Shows a native message dialog and returns at once; `on_answer` runs
  // later on the GUI thread with the name of the button pressed. From any
  // thread; when the event loop is gone nothing is shown and `on_answer` is
  // never called.
  void message_dialog(MessageDialogOptions options,
                      std::function<void(std::string answer)> on_answer) const;

  // Opens a progress window (shell/progress_window.hpp) titled
  // `options.title`, raised above the other windows. From any thread; when
  // the event loop is gone nothing is shown and the handle does nothing.
  ProgressWindow open_progress_window(ProgressWindowOptions options) const;

  // Runs `task` on the shared asynchronous runtime, detached.
  void spawn(std::function<void()> task) const;
  // Runs `task` on the GUI thread (at once when called there).
  void run_on_gui(std::function<void()> task) const;
  // Runs `task` on the GUI thread once the first window has shown its page:
  // its first load finished (or failed) and the frame after it was painted,
  // or a few seconds after the window appeared, whichever comes first. At
  // once when that has happened. Start-up work the first frame does not need
  // waits here instead of competing with the page. Tasks run in the order
  // given; they wait for a first window if none was created yet.
  void after_first_frame(std::function<void()> task) const;
  bool on_gui_thread() const;

  // Ends the process with `code` after tearing down windows and the tray.
  void exit(int code) const;
  // Ends the process with status 0 and starts the same executable with the
  // same arguments. Off the GUI thread it blocks the caller for good.
  [[noreturn]] void restart() const;

 private:
  friend class detail::Shell;
  explicit ShellHandle(std::shared_ptr<detail::Shell> shell) : shell_(std::move(shell)) {}
  std::shared_ptr<detail::Shell> shell_;
};

// What the application hands the shell before it starts.
struct Assembly {
  std::vector<std::shared_ptr<Service>> services;  // in registration order
  SetupHook setup = nullptr;
  std::vector<WindowEventHook> window_event_hooks;
  // Builds the page bridge once the shell exists: the bridge page script
  // (first of every page's scripts) and the handler of every invocation.
  std::function<std::pair<std::string, CallHandler>(const ShellHandle&)> bridge;
};

// Makes the configuration, or says why it cannot.
using ConfigFactory = std::function<std::expected<config::ShellConfig, std::string>()>;

// Builds the configuration on a construction thread with an 8 MiB stack,
// assembles the shell on the calling (initial) thread and runs the loop.
// Returns only on a fatal start-up error, with the process exit status.
int run(Assembly assembly, ConfigFactory build_config);

}  // namespace orvia::shell
