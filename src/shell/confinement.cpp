/*
 * Works out whether web content may run sandboxed, unconfined or not at all, and narrows what the
 * sandbox can reach. Facts come from the environment and a trial run of bubblewrap, either on the
 * calling thread or on one of its own, and choose_confinement turns them into a decision and a
 * notice. The cache functions work through process-wide state, the environment and GLib's
 * remembered cache directory, so confine_user_cache has to run before other threads or the
 * toolkit.
 */
#include "shell/confinement.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "shell/glib_ptr.hpp"

namespace orvia::shell {

namespace {

// Only "1" turns something dangerous on: "false", "no" or "off" must not.
bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::string_view(value) == "1";
}

// Strips newlines and spaces from the end only; line breaks inside the text stay for run_probe to
// cut at.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

ConfinementChoice choose_confinement(const ConfinementFacts& facts) {
  // The order settles which variable the notice names: with both set, it is WebKit's. Both tests
  // precede sandbox_failure, so a failed probe never overrides an explicit choice.
  if (facts.webkit_unconfined) {
    return {Confinement::Unconfined,
            std::string("warning: web content runs without the sandbox because ") +
                k_webkit_unconfined_env + " is set"};
  }
  if (facts.unconfined_asked) {
    return {Confinement::Unconfined,
            std::string("warning: web content runs without the sandbox because ") +
                k_unconfined_env + " is set"};
  }
  if (facts.sandbox_failure) {
    return {Confinement::Refused, "error: web content cannot be confined on this system (" +
                                      *facts.sandbox_failure +
                                      "), so nothing from the web is loaded. To load it without "
                                      "confinement, at your own risk, "
                                      "start the program with " +
                                      k_unconfined_env + "=1."};
  }
  return {Confinement::Sandboxed, {}};
}

namespace {

// Returns nullopt on success and a one-line reason otherwise. A null envp lets the child inherit
// this process's current environment.
std::optional<std::string> run_probe(const std::string& bubblewrap, gchar** envp) {
  if (!g_file_test(bubblewrap.c_str(), G_FILE_TEST_IS_EXECUTABLE)) {
    return "bubblewrap is not installed at " + bubblewrap;
  }
  // The namespaces WebKit asks for its web processes.
  const char* argv[] = {bubblewrap.c_str(),
                        "--ro-bind",
                        "/",
                        "/",
                        "--unshare-pid",
                        "--unshare-ipc",
                        "--unshare-uts",
                        "--unshare-net",
                        "--die-with-parent",
                        "--",
                        "true",
                        nullptr};
  glib::Chars err;
  gint status = 0;
  glib::Error error;
  // This blocks until the child exits. Only standard error is captured, since it carries
  // bubblewrap's explanation, and argv[0] is taken as a path because no PATH search is requested.
  const gboolean ran = g_spawn_sync(
      nullptr, const_cast<gchar**>(argv), envp,
      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
      nullptr, nullptr, glib::out(err), &status, glib::out(error));
  if (!ran) return std::string("bubblewrap cannot be started: ") + error->message;
  std::string said = trimmed(err ? err.get() : "");
  // True only for a normal exit with status 0; a child killed by a signal counts as a failure too.
  // Warnings printed by a successful run are dropped.
  if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  if (said.empty()) said = "bubblewrap failed to set up its namespaces";
  // Its first line says what failed.
  if (auto nl = said.find('\n'); nl != std::string::npos) said.resize(nl);
  return said;
}

ConfinementFacts facts_from_environment() {
  ConfinementFacts facts;
  // WebKit's variable counts by presence, so even "0" sets this fact, whereas the program's own
  // variable must be exactly "1".
  facts.webkit_unconfined = std::getenv(k_webkit_unconfined_env) != nullptr;
  facts.unconfined_asked = env_is_one(k_unconfined_env);
  return facts;
}

}  // namespace

std::optional<std::string> probe_sandbox(const std::string& bubblewrap) {
  return run_probe(bubblewrap, nullptr);
}

ConfinementFacts gather_confinement_facts(const std::string& bubblewrap) {
  ConfinementFacts facts = facts_from_environment();
  // With either switch set the probe's result could not change the choice, so no child is started
  // and sandbox_failure stays empty.
  if (!facts.webkit_unconfined && !facts.unconfined_asked)
    facts.sandbox_failure = probe_sandbox(bubblewrap);
  return facts;
}

std::future<ConfinementFacts> gather_confinement_facts_early(const std::string& bubblewrap) {
  ConfinementFacts facts = facts_from_environment();
  if (facts.webkit_unconfined || facts.unconfined_asked) {
    // With nothing to probe, the future is made ready at once and callers need no separate path.
    std::promise<ConfinementFacts> ready;
    ready.set_value(std::move(facts));
    return ready.get_future();
  }
  // The probe's thread holds its copy of the environment until it is done.
  auto envp = std::make_shared<glib::Strv>(g_get_environ());
  try {
    // The explicit launch policy matters: a deferred task would not start until get(). The lambda
    // changes its own copy of facts, which leaves the outer one intact for the fallback below.
    // Destroying the returned future unread also waits for the probe, as futures from std::async
    // do.
    return std::async(std::launch::async, [facts, bubblewrap, envp]() mutable {
      facts.sandbox_failure = run_probe(bubblewrap, envp->get());
      return facts;
    });
  } catch (const std::system_error&) {
    // No thread to be had: probe here and now.
    facts.sandbox_failure = run_probe(bubblewrap, nullptr);
    std::promise<ConfinementFacts> ready;
    ready.set_value(std::move(facts));
    return ready.get_future();
  }
}

std::string user_cache_directory() {
  // A relative or empty XDG_CACHE_HOME is ignored, and ~/.cache is used instead.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && g_path_is_absolute(xdg))
    return xdg;
  glib::Chars dir(g_build_filename(g_get_home_dir(), ".cache", nullptr));
  return dir.get();
}

std::string own_cache_directory(const std::string& identifier) {
  glib::Chars dir(g_build_filename(user_cache_directory().c_str(), identifier.c_str(), nullptr));
  return dir.get();
}

bool confine_user_cache(const std::string& identifier) {
  // Without an identifier the path would be the user's whole cache directory, the very thing to be
  // kept out of the sandbox.
  if (identifier.empty()) return false;
  const std::string own = own_cache_directory(identifier);
  g_mkdir_with_parents(own.c_str(), 0700);  // Mesa makes only its own directory inside
  const char* before = std::getenv("XDG_CACHE_HOME");
  // The value is copied because g_setenv below may invalidate the pointer getenv returned. The
  // optional keeps unset apart from set but empty, so each is restored as it was.
  const std::optional<std::string> saved =
      before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  g_setenv("XDG_CACHE_HOME", own.c_str(), TRUE);
  const std::string seen = g_get_user_cache_dir();  // read now, and kept by GLib
  if (saved) {
    g_setenv("XDG_CACHE_HOME", saved->c_str(), TRUE);
  } else {
    g_unsetenv("XDG_CACHE_HOME");
  }
  if (g_getenv("MESA_SHADER_CACHE_DIR") == nullptr)
    g_setenv("MESA_SHADER_CACHE_DIR", own.c_str(), FALSE);
  // If GLib was asked earlier it still answers the old directory, say /home/u/.cache, which
  // differs from our folder below it. The environment has already been restored by then.
  if (seen != own) {
    std::fprintf(stderr,
                 "warning: the user cache directory %s was read too early to keep it out of the "
                 "web sandbox\n",
                 seen.c_str());
    return false;
  }
  return true;
}

bool is_own_socket(const std::string& path) {
  // lstat does not follow a link, so a link to a socket fails the S_ISSOCK test. The order matters
  // as well: front() needs a path that is not empty, and st is meaningful only after lstat returns
  // 0.
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

// Offers the same way out as the Refused notice in choose_confinement, so change the two texts
// together.
std::string refused_window_text(const std::string& failure) {
  return "Web content cannot be confined on this system, so nothing from the web is shown.\n" +
         failure + "\nTo show it without confinement, at your own risk, start the program with " +
         k_unconfined_env + "=1.";
}

}  // namespace orvia::shell
