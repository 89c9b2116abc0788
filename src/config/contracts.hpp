#pragma once
// Texts that someone outside the source file relies on: a peer process, a
// server, a file stored on disk, a packaging tool or the tests. They look like
// any other literal, but changing one breaks whoever reads it, so they live
// here, each with a note of who relies on it. Change one only together with
// every reader named beside it.
//
// Header only and free of dependencies: the web process extension, which is
// built without the program's libraries, includes it as well. Every text is a
// string literal, so `.data()` is NUL-terminated and may go to C functions.
#include <cstddef>
#include <string_view>

namespace orvia::contracts {

// ---------------------------------------------------------------- requests --

// The User-Agent of the updater's feed and download requests. Update servers
// see it on every request (it names the updater, not the product), and the
// updater's tests check it on the requests their servers receive.
inline constexpr std::string_view user_agent = "druvo-plugin-updater/2.10.1";

// ------------------------------------------------------- stored in binaries --

// The bundle type marker stored in the executable: this prefix, three capital
// letters naming the package kind ("DEB", "RPM", "APP") and a NUL. Packaging
// (tools/bundle-marker) finds and rewrites it in built images; the updater
// reads it back to choose how to install. The length counts the prefix and
// the three letters.
inline constexpr std::string_view bundle_marker_prefix = "__DRUVO_BUNDLE_TYPE_VAR_";
inline constexpr std::size_t bundle_marker_length = 27;

// ------------------------------------------------------ temporary locations --

// An update package is unpacked in a fresh directory of the system temporary
// directory named "<prefix><package extension>_update<6 random characters>";
// the AppImage swap keeps the running image in "<prefix><6 random>". The
// updater's tests and the self-update end-to-end tests look for these names,
// as does anyone cleaning up after an update that was cut short.
inline constexpr std::string_view update_package_dir_prefix = "druvo_";
inline constexpr std::string_view update_package_dir_suffix = "_update";
inline constexpr std::string_view appimage_swap_dir_prefix = "druvo_current_app";
// The administrator's private copy of a package, made by the step that runs
// as root in /tmp ("<prefix><6 random>", mode 0700, owned by root) and removed
// by it. The install tests find the tool's argument there.
inline constexpr std::string_view verified_package_dir_prefix = "druvo_verified_";

// The tray icon file handed to the status-notifier host, which reads it by
// path: "<runtime dir>/<folder>/<file prefix><tray id>-0.png" (the last
// number is the icon's revision). The tray tests find the icon there; the
// shell deletes it when the item goes.
inline constexpr std::string_view tray_icon_folder = "tray-icon";
inline constexpr std::string_view tray_icon_file_prefix = "tray-icon-";

// The status-notifier item's Id is this prefix followed by the tray id
// ("<pid>-<n>"). Desktop hosts see it over the bus, and the end-to-end tests
// and the soak bench find the item by it.
inline constexpr std::string_view tray_item_id_prefix = "tray-icon tray app ";

// ------------------------------------------------------- the local origin --

// The shell serves its own pages from the embedded assets at
// "<scheme>://<host>/...". The bridge judges these pages local by the
// scheme, WebKit keeps their local storage under this origin, and the web
// extension names the page scripts' source by it.
inline constexpr std::string_view local_scheme = "orvia";
inline constexpr std::string_view local_host = "localhost";

// ------------------------------------------------------------ stored files --

// The web views' cookie store, in the program's data directory. Renaming it
// logs every user out of the workspace at the next start.
inline constexpr std::string_view cookie_file = "cookies.sqlite";

// ------------------------------------------------------------- log targets --

// Logger names (base/log.hpp). Tests attach a sink and pick records by
// target; a developer raising a target's level names it.
namespace log_target {
// Shell windows, pages and the tray (debug and warning records).
inline constexpr std::string_view shell = "shell";
// The application's own records (a failed update check), which also carry
// the source file "src/lib"; the application's tests pick them by both.
inline constexpr std::string_view app = "app_lib";
// The updater's feed, download, verification and install records, at debug,
// warning and error level; the updater's tests read them.
inline constexpr std::string_view updater = "druvo_plugin_updater";
// Background tasks of the runtime. The base layer sits below this header and
// names its target itself (base/runtime.hpp); the unit tests check that the
// two agree.
inline constexpr std::string_view runtime = "runtime";
}  // namespace log_target

// ------------------------------------------------------ texts others match --

// The page's answer to a call it may not make is "Command <name>" followed
// by this. The page's own scripts and the tests that try refused calls (unit,
// end-to-end and the page-script tests) match it.
inline constexpr std::string_view refused_call_suffix = " not allowed by ACL";
// Standard error's last line before the program aborts because the setup
// hook (or the tray, built after the first frame) failed; the start-up tests
// and a desktop's crash report show it.
inline constexpr std::string_view setup_failure_prefix =
    "Failed to setup app: error encountered during setup hook: ";

// ------------------------------------------------ the web extension channel --

// User messages between the shell (UI process) and the web process extension
// (src/shell/web_extension). Both sides name them; a message of another name
// is ignored by the receiver, so a name changed on one side only silently
// cuts pages off from native code.
namespace web_message {
// view -> page (as scripts): the scripts the page runs at document start.
inline constexpr std::string_view mark = "orvia.mark";
// page -> view (u document): the main frame has a new document.
inline constexpr std::string_view document = "orvia.document";
// page -> view (u document): the main frame shows again a document it had
// left, from the back/forward cache.
inline constexpr std::string_view restored = "orvia.restored";
// page -> view (u document, s payload): one call from a page, marked with the
// document that made it; the reply carries (s reply).
inline constexpr std::string_view invoke = "orvia.invoke";
// view -> page (u document, u id, s json): a message for a callback of that
// document; another document drops it.
inline constexpr std::string_view event = "orvia.event";
}  // namespace web_message

}  // namespace orvia::contracts
