#pragma once
// Whether the web processes run confined. WebKit's sandbox (bubblewrap and
// xdg-dbus-proxy) gives each web process its own mount namespace without the
// home directory, so a flaw in the engine or a script injected into a page
// cannot read the user's files. Where the sandbox cannot run (no user
// namespaces: some containers, distributions that restrict them), nothing
// from the web is loaded unless the user asked for unconfined web content
// explicitly; either way the user is told.
#include <future>
#include <optional>
#include <string>

namespace orvia::shell {

// The user's explicit choice to run web content without the sandbox.
inline constexpr const char* k_unconfined_env = "ORVIA_DISABLE_WEB_SANDBOX";
// WebKit's own switch, which turns its sandbox off whatever we ask.
inline constexpr const char* k_webkit_unconfined_env = "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS";
// WebKit runs the sandbox with the bubblewrap at this path.
inline constexpr const char* k_bubblewrap = "/usr/bin/bwrap";

// What the decision looks at.
struct ConfinementFacts {
  bool unconfined_asked = false;               // k_unconfined_env is exactly "1"
  bool webkit_unconfined = false;              // k_webkit_unconfined_env set
  std::optional<std::string> sandbox_failure;  // why the sandbox cannot run; nullopt when it can
};

enum class Confinement {
  Sandboxed,   // web processes run in WebKit's sandbox
  Unconfined,  // the user chose unconfined web content
  Refused,     // the sandbox cannot run and nobody chose otherwise: no web content
};

struct ConfinementChoice {
  Confinement kind = Confinement::Sandboxed;
  std::string notice;  // for standard error; empty when there is nothing to say
};

// The user's choice wins; else the sandbox, when it can run; else nothing
// from the web.
ConfinementChoice choose_confinement(const ConfinementFacts& facts);

// Whether `bubblewrap` can set up the namespaces WebKit asks of it; nullopt
// when it can, else what went wrong (its own message when it gave one).
std::optional<std::string> probe_sandbox(const std::string& bubblewrap = k_bubblewrap);

// Reads the environment and, unless the user chose otherwise, probes the sandbox.
ConfinementFacts gather_confinement_facts(const std::string& bubblewrap = k_bubblewrap);

// The same facts, with the probe run on a thread of its own so that it runs
// beside the toolkit's start. The environment is read (and handed to the
// probe) on the calling thread, so later changes to it do not race with the
// probe. get() waits for the probe.
std::future<ConfinementFacts> gather_confinement_facts_early(
    const std::string& bubblewrap = k_bubblewrap);

// The user's cache directory as the XDG base directories define it
// (XDG_CACHE_HOME when it is an absolute path, else ~/.cache), read from the
// environment, which confine_user_cache leaves as it was.
std::string user_cache_directory();

// The program's own folder in the user's cache directory: the web caches,
// and Mesa's shader cache unless the user placed it elsewhere.
std::string own_cache_directory(const std::string& identifier);

// Makes the program's own cache folder the one cache directory the web
// processes can reach. WebKit binds the user cache directory, as GLib tells
// it, into every web process's sandbox read-write; left as the user's, every
// other program's cache (thumbnails of the user's pictures, package caches)
// would be in reach of web content. GLib reads XDG_CACHE_HOME once, at the
// first question, and keeps the answer, so this points it at our folder
// for that one read and then puts the variable back: GLib in this process
// answers our folder, while children and a restart get the user's
// environment unchanged. Also points Mesa's shader cache there unless the
// user placed it. Call before anything asks GLib for the cache directory:
// before any other thread or the toolkit starts. False (with a notice on
// standard error) when GLib had already been asked.
bool confine_user_cache(const std::string& identifier);

// Whether `path` is itself (not through a link) a socket owned by this
// user: all a WAYLAND_DISPLAY given as a path may name before it is bound
// into the sandbox read-write. Anything else (a directory of documents, a
// link, another user's socket) stays out.
bool is_own_socket(const std::string& path);

// The text a window shows instead of web content when it is refused.
std::string refused_window_text(const std::string& failure);

}  // namespace orvia::shell
