#include "shell/confinement.hpp"

#include <glib.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "shell/glib_ptr.hpp"

namespace orvia::shell {

namespace {

bool env_true(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  const std::string_view v(value);
  return !v.empty() && v != "0";
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

ConfinementChoice choose_confinement(const ConfinementFacts& facts) {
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
  const gboolean ran = g_spawn_sync(
      nullptr, const_cast<gchar**>(argv), envp,
      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL), nullptr,
      nullptr, nullptr, glib::out(err), &status, glib::out(error));
  if (!ran) return std::string("bubblewrap cannot be started: ") + error->message;
  std::string said = trimmed(err ? err.get() : "");
  if (g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  if (said.empty()) said = "bubblewrap failed to set up its namespaces";
  // Its first line says what failed.
  if (auto nl = said.find('\n'); nl != std::string::npos) said.resize(nl);
  return said;
}

ConfinementFacts facts_from_environment() {
  ConfinementFacts facts;
  facts.webkit_unconfined = std::getenv(k_webkit_unconfined_env) != nullptr;
  facts.unconfined_asked = env_true(k_unconfined_env);
  return facts;
}

}  // namespace

std::optional<std::string> probe_sandbox(const std::string& bubblewrap) {
  return run_probe(bubblewrap, nullptr);
}

ConfinementFacts gather_confinement_facts(const std::string& bubblewrap) {
  ConfinementFacts facts = facts_from_environment();
  if (!facts.webkit_unconfined && !facts.unconfined_asked)
    facts.sandbox_failure = probe_sandbox(bubblewrap);
  return facts;
}

std::future<ConfinementFacts> gather_confinement_facts_early(const std::string& bubblewrap) {
  ConfinementFacts facts = facts_from_environment();
  if (facts.webkit_unconfined || facts.unconfined_asked) {
    std::promise<ConfinementFacts> ready;
    ready.set_value(std::move(facts));
    return ready.get_future();
  }
  gchar** envp = g_get_environ();
  try {
    return std::async(std::launch::async, [facts, bubblewrap, envp]() mutable {
      facts.sandbox_failure = run_probe(bubblewrap, envp);
      g_strfreev(envp);
      return facts;
    });
  } catch (const std::system_error&) {
    // No thread to be had: probe here and now.
    g_strfreev(envp);
    facts.sandbox_failure = run_probe(bubblewrap, nullptr);
    std::promise<ConfinementFacts> ready;
    ready.set_value(std::move(facts));
    return ready.get_future();
  }
}

void place_shader_cache(const std::string& identifier) {
  if (g_getenv("MESA_SHADER_CACHE_DIR") != nullptr || identifier.empty()) return;
  glib::Chars dir(g_build_filename(g_get_user_cache_dir(), identifier.c_str(), nullptr));
  g_mkdir_with_parents(dir.get(), 0700);  // Mesa makes only its own directory inside
  g_setenv("MESA_SHADER_CACHE_DIR", dir.get(), FALSE);
}

std::string refused_window_text(const std::string& failure) {
  return "Web content cannot be confined on this system, so nothing from the web is shown.\n" +
         failure + "\nTo show it without confinement, at your own risk, start the program with " +
         k_unconfined_env + "=1.";
}

}  // namespace orvia::shell
