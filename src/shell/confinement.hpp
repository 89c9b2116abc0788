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
  bool unconfined_asked = false;               // k_unconfined_env set (not "0")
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

// Points Mesa's shader cache at the program's own cache directory unless the
// user placed it. Left in its default place, the whole user cache directory
// (every other program's cache, thumbnails of the user's pictures) is bound
// into the sandbox for it. Call before any thread or GL context exists.
void place_shader_cache(const std::string& identifier);

// The text a window shows instead of web content when it is refused.
std::string refused_window_text(const std::string& failure);

}  // namespace orvia::shell
