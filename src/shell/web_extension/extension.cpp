// Web process extension. WebKit loads it into every web process of our web
// context. It injects the shell's page scripts into the main frame of pages
// the UI process has marked (the main window's view only: popups and other
// related views stay clean) and carries page calls to that view.
//
// Protocol with the UI process (user messages):
//   view -> page  "orvia.mark"     (as scripts)  the page's document-start scripts
//   page -> view  "orvia.document" (u document)  the main frame has a new document
//   page -> view  "orvia.invoke"   (u document, s payload)  one call, marked with
//                                  the document that sent it; the reply carries (s reply)
//   view -> page  "orvia.event"    (u id, s json) a message for a page callback
//
// A document's number is given when its window object is made, before any of
// its scripts run, and announced to the view at once; the view judges each
// call by the document it names (see shell/page_document.hpp).
//
// The first script (the bridge) must evaluate to a function. It is called with
// a native `send(text, onReply)` and returns a `receive(id, text)` function for
// events; neither is ever reachable from page globals.
#include <jsc/jsc.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>
#include <vector>

#include "shell/startup_trace.hpp"

namespace {

constexpr const char* k_scripts_key = "orvia-scripts";
constexpr const char* k_receiver_key = "orvia-receiver";
constexpr const char* k_documents_key = "orvia-documents";  // the last number given
constexpr const char* k_script_uri = "orvia://page-scripts";

struct PageScripts {
  std::vector<std::string> texts;
};

void free_page_scripts(gpointer p) { delete static_cast<PageScripts*>(p); }

// One call in flight: holds the page's reply callback until the view answers.
struct PendingSend {
  JSCValue* on_reply;
};

void on_invoke_reply(GObject* source, GAsyncResult* result, gpointer user_data) {
  auto* pending = static_cast<PendingSend*>(user_data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (reply != nullptr) {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (params != nullptr && g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
      const char* text = nullptr;
      g_variant_get(params, "(&s)", &text);
      JSCContext* ctx = jsc_value_get_context(pending->on_reply);
      JSCValue* arg = jsc_value_new_string(ctx, text);
      JSCValue* ignored =
          jsc_value_function_call(pending->on_reply, JSC_TYPE_VALUE, arg, G_TYPE_NONE);
      if (ignored) g_object_unref(ignored);
      g_object_unref(arg);
    }
    g_object_unref(reply);
  } else {
    // The view did not answer (a dropped call): nothing settles.
    g_clear_error(&error);
  }
  g_object_unref(pending->on_reply);
  delete pending;
}

// What a document's `send` knows: its page and the document's number.
struct Sender {
  WebKitWebPage* page;
  guint32 document;
};

void free_sender(gpointer p) { delete static_cast<Sender*>(p); }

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
  char* text = jsc_value_to_string(value);
  WebKitUserMessage* message =
      webkit_user_message_new("orvia.invoke", g_variant_new("(us)", sender->document, text));
  g_free(text);
  auto* pending = new PendingSend{JSC_VALUE(g_object_ref(on_reply))};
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
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new("orvia.document", g_variant_new("(u)", document)), nullptr,
      nullptr, nullptr);

  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  bool first = true;
  for (const auto& text : scripts->texts) {
    JSCValue* result = jsc_context_evaluate_with_source_uri(
        ctx, text.c_str(), static_cast<gssize>(text.size()), k_script_uri, 1);
    if (JSCException* ex = jsc_context_get_exception(ctx)) {
      char* report = jsc_exception_report(ex);
      g_warning("page script failed: %s", report);
      g_free(report);
      jsc_context_clear_exception(ctx);
    } else if (first && jsc_value_is_function(result)) {
      JSCValue* send =
          jsc_value_new_function_variadic(ctx, "send", G_CALLBACK(native_send),
                                          new Sender{page, document}, free_sender, JSC_TYPE_VALUE);
      JSCValue* receiver = jsc_value_function_call(result, JSC_TYPE_VALUE, send, G_TYPE_NONE);
      if (receiver != nullptr && jsc_value_is_function(receiver)) {
        g_object_set_data_full(G_OBJECT(page), k_receiver_key, g_object_ref(receiver),
                               g_object_unref);
      }
      if (JSCException* ex2 = jsc_context_get_exception(ctx)) {
        char* report = jsc_exception_report(ex2);
        g_warning("bridge setup failed: %s", report);
        g_free(report);
        jsc_context_clear_exception(ctx);
      }
      if (receiver) g_object_unref(receiver);
      g_object_unref(send);
    }
    if (result) g_object_unref(result);
    first = false;
  }
  g_object_unref(ctx);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer /*user_data*/) {
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (std::strcmp(name, "orvia.mark") == 0) {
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
  if (std::strcmp(name, "orvia.event") == 0) {
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return FALSE;
    auto* receiver = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(page), k_receiver_key));
    if (receiver == nullptr) return TRUE;
    guint32 id = 0;
    const char* json = nullptr;
    g_variant_get(params, "(u&s)", &id, &json);
    JSCContext* ctx = jsc_value_get_context(receiver);
    JSCValue* id_value = jsc_value_new_number(ctx, id);
    JSCValue* json_value = jsc_value_new_string(ctx, json);
    JSCValue* ignored = jsc_value_function_call(receiver, JSC_TYPE_VALUE, id_value, JSC_TYPE_VALUE,
                                                json_value, G_TYPE_NONE);
    if (ignored) g_object_unref(ignored);
    g_object_unref(id_value);
    g_object_unref(json_value);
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
