// Web process extension. WebKit loads it into every web process of our web
// context. It injects the shell's page scripts into the main frame of pages
// the UI process has marked (the main window's view only: popups and other
// related views stay clean) and carries page calls to that view.
//
// Protocol with the UI process: the user messages of
// contracts::web_message (config/contracts.hpp), which the shell names too.
//
// A document's number is given when its window object is made, before any of
// its scripts run, and announced to the view at once; a document shown again
// from the back/forward cache gets no new window object, so it announces its
// number again when it is shown. The view judges each call by the document
// it names (see shell/page_document.hpp), and names the document each event
// is for: only the document shown now receives events.
//
// The first script (the bridge) must evaluate to a function. It is called with
// a native `send(text, onReply)` and returns a `receive(id, text)` function for
// events; neither is ever reachable from page globals.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/contracts.hpp"
#include "shell/glib_ptr.hpp"
#include "shell/startup_trace.hpp"

namespace {

constexpr const char* k_scripts_key = "orvia-scripts";
constexpr const char* k_receiver_key = "orvia-receiver";
constexpr const char* k_documents_key = "orvia-documents";  // the last number given
constexpr const char* k_shown_key = "orvia-shown";          // the number of the one shown now
constexpr const char* k_script_uri = "orvia://page-scripts";
static_assert(std::string_view(k_script_uri).starts_with(orvia::contracts::local_scheme));

namespace message = orvia::contracts::web_message;
namespace glib = orvia::shell::glib;

struct PageScripts {
  std::vector<std::string> texts;
};

void free_page_scripts(gpointer p) { delete static_cast<PageScripts*>(p); }

// One call in flight: holds the page's reply callback until the view answers.
struct PendingSend {
  glib::Object<JSCValue> on_reply;
};

void on_invoke_reply(GObject* source, GAsyncResult* result, gpointer user_data) {
  std::unique_ptr<PendingSend> pending(static_cast<PendingSend*>(user_data));
  glib::Error error;
  glib::Object<WebKitUserMessage> reply(webkit_web_page_send_message_to_view_finish(
      WEBKIT_WEB_PAGE(source), result, glib::out(error)));
  // The view did not answer (a dropped call): nothing settles.
  if (!reply) return;
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) return;
  const char* text = nullptr;
  g_variant_get(params, "(&s)", &text);
  JSCContext* ctx = jsc_value_get_context(pending->on_reply.get());
  glib::Object<JSCValue> arg(jsc_value_new_string(ctx, text));
  glib::Object<JSCValue> ignored(
      jsc_value_function_call(pending->on_reply.get(), JSC_TYPE_VALUE, arg.get(), G_TYPE_NONE));
}

// What a document's `send` knows: its page and the document's number.
struct Sender {
  WebKitWebPage* page;
  guint32 document;
};

void free_sender(gpointer p) { delete static_cast<Sender*>(p); }

void announce(WebKitWebPage* page, std::string_view name, guint32 document) {
  g_object_set_data(G_OBJECT(page), k_shown_key, GUINT_TO_POINTER(document));
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(name.data(), g_variant_new("(u)", document)), nullptr, nullptr,
      nullptr);
}

void set_receiver(WebKitWebPage* page, JSCValue* receiver) {
  if (receiver != nullptr && jsc_value_is_function(receiver)) {
    g_object_set_data_full(G_OBJECT(page), k_receiver_key, g_object_ref(receiver), g_object_unref);
  } else {
    g_object_set_data(G_OBJECT(page), k_receiver_key, nullptr);
  }
}

// The native `restored(receiver)`: the document is shown again from the
// back/forward cache. Its event receiver comes back with it, and the view
// learns its number again, after the commit that shows it.
JSCValue* native_restored(GPtrArray* args, gpointer user_data) {
  auto* sender = static_cast<Sender*>(user_data);
  JSCContext* ctx = jsc_context_get_current();
  set_receiver(sender->page,
               args->len > 0 ? static_cast<JSCValue*>(g_ptr_array_index(args, 0)) : nullptr);
  announce(sender->page, message::restored, sender->document);
  return jsc_value_new_undefined(ctx);
}

// Evaluated before any script of the page, so what it takes from the page's
// globals is still the engine's own; the page can neither reach the listener
// nor call `restored`. Only the engine's own `pageshow` counts (`isTrusted`
// cannot be forged), and only when it shows the document from the cache: the
// first `pageshow` of a load follows the announcement of its window object.
constexpr std::string_view k_restore_watch = R"js((function (restored, receiver) {
  'use strict';
  const persisted = Object.getOwnPropertyDescriptor(PageTransitionEvent.prototype, 'persisted').get;
  const apply = Reflect.apply;
  addEventListener('pageshow', function (event) {
    if (event.isTrusted && apply(persisted, event, [])) restored(receiver);
  }, true);
}))js";

void watch_restores(JSCContext* ctx, WebKitWebPage* page, guint32 document, JSCValue* receiver) {
  glib::Object<JSCValue> watch(jsc_context_evaluate_with_source_uri(
      ctx, k_restore_watch.data(), static_cast<gssize>(k_restore_watch.size()), k_script_uri, 1));
  if (watch && jsc_value_is_function(watch.get())) {
    glib::Object<JSCValue> restored(
        jsc_value_new_function_variadic(ctx, "restored", G_CALLBACK(native_restored),
                                        new Sender{page, document}, free_sender, JSC_TYPE_VALUE));
    glib::Object<JSCValue> no_receiver;
    if (receiver == nullptr) no_receiver.reset(jsc_value_new_null(ctx));
    glib::Object<JSCValue> ignored(
        jsc_value_function_call(watch.get(), JSC_TYPE_VALUE, restored.get(), JSC_TYPE_VALUE,
                                receiver != nullptr ? receiver : no_receiver.get(), G_TYPE_NONE));
  }
  if (JSCException* ex = jsc_context_get_exception(ctx)) {
    glib::Chars report(jsc_exception_report(ex));
    g_warning("restore watch failed: %s", report.get());
    jsc_context_clear_exception(ctx);
  }
}

// The native `send(text, onReply)` handed to the bridge script. Taking a
// callback rather than returning a promise keeps the reply path free of
// anything page script can patch (Promise.prototype.then).
JSCValue* native_send(GPtrArray* args, gpointer user_data) {
  auto* sender = static_cast<Sender*>(user_data);
  JSCContext* ctx = jsc_context_get_current();
  if (args->len < 2) return jsc_value_new_undefined(ctx);
  auto* value = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  auto* on_reply = static_cast<JSCValue*>(g_ptr_array_index(args, 1));
  if (!jsc_value_is_string(value) || !jsc_value_is_function(on_reply)) {
    return jsc_value_new_undefined(ctx);
  }
  glib::Chars text(jsc_value_to_string(value));
  WebKitUserMessage* message = webkit_user_message_new(
      message::invoke.data(), g_variant_new("(us)", sender->document, text.get()));
  auto* pending = new PendingSend{glib::ref(on_reply)};
  webkit_web_page_send_message_to_view(sender->page, message, nullptr, on_invoke_reply, pending);
  return jsc_value_new_undefined(ctx);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer /*user_data*/) {
  if (!webkit_frame_is_main_frame(frame)) return;
  auto* scripts = static_cast<PageScripts*>(g_object_get_data(G_OBJECT(page), k_scripts_key));
  if (scripts == nullptr) return;
  g_object_set_data(G_OBJECT(page), k_receiver_key, nullptr);

  // Name the new document and tell the view before any script of it runs.
  const guint32 document = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(page), k_documents_key)) + 1;
  g_object_set_data(G_OBJECT(page), k_documents_key, GUINT_TO_POINTER(document));
  announce(page, message::document, document);

  glib::Object<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, world));
  bool first = true;
  bool bridged = false;
  for (const auto& text : scripts->texts) {
    glib::Object<JSCValue> result(jsc_context_evaluate_with_source_uri(
        ctx.get(), text.c_str(), static_cast<gssize>(text.size()), k_script_uri, 1));
    if (JSCException* ex = jsc_context_get_exception(ctx.get())) {
      glib::Chars report(jsc_exception_report(ex));
      g_warning("page script failed: %s", report.get());
      jsc_context_clear_exception(ctx.get());
    } else if (first && jsc_value_is_function(result.get())) {
      glib::Object<JSCValue> send(
          jsc_value_new_function_variadic(ctx.get(), "send", G_CALLBACK(native_send),
                                          new Sender{page, document}, free_sender, JSC_TYPE_VALUE));
      glib::Object<JSCValue> receiver(
          jsc_value_function_call(result.get(), JSC_TYPE_VALUE, send.get(), G_TYPE_NONE));
      if (JSCException* ex2 = jsc_context_get_exception(ctx.get())) {
        glib::Chars report(jsc_exception_report(ex2));
        g_warning("bridge setup failed: %s", report.get());
        jsc_context_clear_exception(ctx.get());
      } else if (receiver && jsc_value_is_function(receiver.get())) {
        set_receiver(page, receiver.get());
        // Before the page's own scripts, like the bridge.
        watch_restores(ctx.get(), page, document, receiver.get());
        bridged = true;
      }
    }
    first = false;
  }
  if (!bridged) watch_restores(ctx.get(), page, document, nullptr);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer /*user_data*/) {
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (name == message::mark) {
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(as)"))) return FALSE;
    auto* scripts = new PageScripts;
    GVariantIter* iter = nullptr;
    g_variant_get(params, "(as)", &iter);
    const char* text = nullptr;
    while (g_variant_iter_loop(iter, "&s", &text)) scripts->texts.emplace_back(text);
    g_variant_iter_free(iter);
    g_object_set_data_full(G_OBJECT(page), k_scripts_key, scripts, free_page_scripts);
    return TRUE;
  }
  if (name == message::event) {
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(uus)"))) return FALSE;
    guint32 document = 0;
    guint32 id = 0;
    const char* json = nullptr;
    g_variant_get(params, "(uu&s)", &document, &id, &json);
    // Meant for a document this page has left (or not yet shown): dropped.
    if (document != GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(page), k_shown_key))) return TRUE;
    auto* receiver = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), k_receiver_key));
    if (receiver == nullptr) return TRUE;
    JSCContext* ctx = jsc_value_get_context(receiver);
    glib::Object<JSCValue> id_value(jsc_value_new_number(ctx, id));
    glib::Object<JSCValue> json_value(jsc_value_new_string(ctx, json));
    glib::Object<JSCValue> ignored(jsc_value_function_call(
        receiver, JSC_TYPE_VALUE, id_value.get(), JSC_TYPE_VALUE, json_value.get(), G_TYPE_NONE));
    return TRUE;
  }
  return FALSE;
}

void on_page_created(WebKitWebExtension* /*extension*/, WebKitWebPage* page, gpointer /*data*/) {
  orvia::shell::trace_startup("web page created");
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, GVariant* /*user_data*/) {
  orvia::shell::trace_startup("web extension initialized");
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
