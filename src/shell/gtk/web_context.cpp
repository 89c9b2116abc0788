// The web context shared by every shell window: its data directories, the web
// process extension that gives pages our scripts, the shell's local origin,
// and the views built on it. A view's page is "marked" with the scripts it
// runs at document start; the mark is renewed whenever the page could lose it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>

#include "base/log.hpp"
#include "config/contracts.hpp"
#include "config/process_info.hpp"
#include "shell/acceleration.hpp"
#include "shell/gtk/shell_state.hpp"
#include "shell/startup_trace.hpp"

namespace orvia::shell::detail {

namespace {

std::string web_extensions_dir() {
  std::string exe = config::executable_path();
  if (exe.empty()) return {};
  glib::Chars dir(g_path_get_dirname(exe.c_str()));
  for (const char* rel :
       {"web-extensions", "../web-extensions", "../lib/orvia-desktop/web-extensions"}) {
    glib::Chars candidate(g_build_filename(dir.get(), rel, nullptr));
    glib::Chars canonical(g_canonicalize_filename(candidate.get(), nullptr));
    if (g_file_test(canonical.get(), G_FILE_TEST_IS_DIR)) return canonical.get();
  }
  return {};
}

void on_local_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* self = static_cast<Shell*>(user_data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto body = self->config.asset(path ? path : "/");
  if (!body) {
    glib::Error error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  auto* copy = new std::string(std::move(*body));
  const auto size = static_cast<gint64>(copy->size());
  glib::Bytes bytes(g_bytes_new_with_free_func(
      copy->data(), copy->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, copy));
  glib::Object<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), size, "text/html");
}

void disable_process_moving_features(WebKitSettings* settings) {
  // Pages sent with COOP/COEP headers would still move to another web process.
  WebKitFeatureList* features = webkit_settings_get_all_features();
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

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Safety net: a page that moved to another process lost its mark.
  if (webkit_web_view_get_page_id(view) != rec->page_id) {
    Shell::mark_page(rec);
    webkit_web_view_reload(view);
  }
}

// A page whose process keeps dying is brought back a few times a minute at
// most; then it stays down until the user reloads it.
constexpr std::size_t k_crash_reloads_per_window = 3;
constexpr std::chrono::seconds k_crash_window{60};

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(rec->crash_reloads, [&](auto at) { return now - at >= k_crash_window; });
  if (rec->crash_reloads.size() >= k_crash_reloads_per_window) {
    const char* uri = webkit_web_view_get_uri(rec->view);
    rec->gone_uri = uri ? uri : "";
    rec->page_gone = true;
    log::target(contracts::log_target::shell)
        ->warn("the page of window `{}` keeps crashing; not reloading it again", rec->label);
    return;
  }
  rec->crash_reloads.push_back(now);
  Shell::load_again(rec);
}

}  // namespace

WebKitWebContext* Shell::ensure_web_context() {
  if (web_context != nullptr) return web_context;
  trace_startup("sandbox probe");
  const ConfinementFacts facts =
      confinement_facts.valid() ? confinement_facts.get() : gather_confinement_facts();
  trace_startup("sandbox probed");
  const ConfinementChoice choice = choose_confinement(facts);
  confinement = choice.kind;
  if (!choice.notice.empty()) std::fprintf(stderr, "%s\n", choice.notice.c_str());
  if (confinement == Confinement::Refused)
    refused_text = refused_window_text(facts.sandbox_failure.value_or(""));
  glib::Chars data_dir(g_build_filename(g_get_user_data_dir(), config.identifier.c_str(), nullptr));
  // Not GLib's user cache directory: that is this folder already
  // (confine_user_cache), and the caches stay where they always were.
  const std::string cache_dir = own_cache_directory(config.identifier);
  g_mkdir_with_parents(data_dir.get(), 0700);
  glib::Object<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
      "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.c_str(), nullptr));
  // Cookies are kept in memory unless told otherwise; the workspace login
  // must survive a restart.
  glib::Chars cookie_file(g_build_filename(data_dir.get(), contracts::cookie_file.data(), nullptr));
  webkit_cookie_manager_set_persistent_storage(
      webkit_website_data_manager_get_cookie_manager(data_manager.get()), cookie_file.get(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  trace_startup("cookie store set");
  // A cross-site navigation would otherwise move the page to a new web
  // process and lose the mark that gives it our page scripts.
  web_context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager.get(),
                   "process-swap-on-cross-site-navigation-enabled", FALSE, nullptr));
  trace_startup("web context made");
  // Before any web process exists. Refused web content keeps the sandbox on
  // as well: whatever might still start a web process, it never runs
  // unconfined.
  webkit_web_context_set_sandbox_enabled(web_context, confinement != Confinement::Unconfined);
  // WebKit hands its sandbox the Wayland socket named relative to the
  // runtime directory; one named by an absolute path (WAYLAND_DISPLAY may be
  // one) is handed over here, or no web process could reach the display.
  // Only a socket of the user's own: the path is bound read-write.
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if (confinement == Confinement::Sandboxed && wayland != nullptr && is_own_socket(wayland)) {
    webkit_web_context_add_path_to_sandbox(web_context, wayland, FALSE);
  }
  std::string ext_dir = web_extensions_dir();
  if (ext_dir.empty()) {
    std::fprintf(stderr, "web extension directory not found; pages get no bridge\n");
  } else {
    webkit_web_context_set_web_extensions_directory(web_context, ext_dir.c_str());
  }
  webkit_web_context_register_uri_scheme(web_context, local_scheme, on_local_scheme_request, this,
                                         nullptr);
  watch_downloads();
  // Our own pages hold rights no remote page has: no remote document may
  // link, redirect or frame its way to them. The program still loads them.
  webkit_security_manager_register_uri_scheme_as_local(
      webkit_web_context_get_security_manager(web_context), local_scheme);
  return web_context;
}

WebKitWebView* Shell::new_web_view() {
  WebKitWebContext* ctx = ensure_web_context();
  glib::Object<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
  disable_process_moving_features(settings.get());
  // Decided once: the facts do not change while the process runs.
  static const Acceleration acceleration = choose_acceleration(gather_acceleration_facts());
  if (acceleration == Acceleration::Off) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings.get(), nullptr));
  trace_startup("web view made");
  return view;
}

void Shell::mark_page(WindowRec* rec) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const auto& s : rec->scripts) g_variant_builder_add(&builder, "s", s.c_str());
  WebKitUserMessage* message =
      webkit_user_message_new(contracts::web_message::mark.data(), g_variant_new("(as)", &builder));
  webkit_web_view_send_message_to_page(rec->view, message, nullptr, nullptr, nullptr);
  rec->page_id = webkit_web_view_get_page_id(rec->view);
}

void Shell::load_again(WindowRec* rec) {
  if (auto shell = rec->shell.lock(); shell && shell->confinement == Confinement::Refused) return;
  const char* uri = webkit_web_view_get_uri(rec->view);
  const std::string again = rec->page_gone ? rec->gone_uri : (uri ? uri : "");
  rec->page_gone = false;
  rec->gone_uri.clear();
  mark_page(rec);
  if (!again.empty()) webkit_web_view_load_uri(rec->view, again.c_str());
}

void Shell::keep_page_marked(WindowRec* rec) {
  rec->handlers.connect(rec->view, "load-changed", G_CALLBACK(on_load_changed), rec);
  rec->handlers.connect(rec->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        rec);
}

}  // namespace orvia::shell::detail
