// Calls from a page to native code, and events pushed back to the page. The
// web process extension sends each call as a user message to the calling
// view, marked with the document that made it; the answer goes back as the
// message's reply, on the GUI thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <optional>

#include "config/contracts.hpp"
#include "shell/gtk/shell_state.hpp"

namespace orvia::shell::detail {

namespace {

constexpr const char* k_invoke_message = contracts::web_message::invoke.data();
constexpr const char* k_event_message = contracts::web_message::event.data();
constexpr const char* k_document_message = contracts::web_message::document.data();
constexpr const char* k_restored_message = contracts::web_message::restored.data();

// The document number of an announcement, when the message is one.
std::optional<guint32> announced_document(GVariant* params) {
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(u)")))
    return std::nullopt;
  guint32 document = 0;
  g_variant_get(params, "(u)", &document);
  return document;
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  const char* name = webkit_user_message_get_name(message);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(name, k_document_message) == 0) {
    if (auto document = announced_document(params)) rec->document.named(*document);
    return FALSE;  // nothing to answer
  }
  if (g_strcmp0(name, k_restored_message) == 0) {
    if (auto document = announced_document(params)) rec->document.restored(*document);
    return FALSE;
  }
  if (g_strcmp0(name, k_invoke_message) != 0) return FALSE;
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return FALSE;
  auto shell = rec->shell.lock();
  if (!shell || !shell->call_handler) return FALSE;

  guint32 document = 0;
  const char* payload = nullptr;
  g_variant_get(params, "(u&s)", &document, &payload);

  IncomingCall call;
  call.payload = payload;
  // The address is the one the calling document committed at, never the
  // view's current one and never anything in the message.
  call.origin_url = rec->document.judge(document);
  call.window_label = rec->label;
  call.webview_label = rec->label;
  call.resources = rec->resources;

  // The message is answered once, on the GUI thread; dropping the responder
  // unanswered leaves the page's promise pending.
  auto held = std::shared_ptr<WebKitUserMessage>(
      WEBKIT_USER_MESSAGE(g_object_ref(message)), [weak = rec->shell](WebKitUserMessage* m) {
        auto s = weak.lock();
        if (!s || s->on_gui() || !s->post([m] { g_object_unref(m); })) g_object_unref(m);
      });
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Shell> weak = shell;
  call.respond = [held, answered, weak](Reply reply) {
    if (answered->exchange(true)) return;
    Json envelope = {{"ok", reply.ok}, {"value", std::move(reply.value)}};
    std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    auto send = [held, text = std::move(text)] {
      webkit_user_message_send_reply(
          held.get(),
          webkit_user_message_new(k_invoke_message, g_variant_new("(s)", text.c_str())));
    };
    auto s = weak.lock();
    if (!s) return;
    s->run_or_post(std::move(send));
  };
  std::string label = rec->label;
  // Events reach only the document that made the call.
  call.emit = [weak, label, document](std::uint32_t id, Json message_json) {
    auto s = weak.lock();
    if (!s) return;
    std::string text = message_json.dump(-1, ' ', false, Json::error_handler_t::replace);
    s->run_or_post([weak, label, document, id, text = std::move(text)] {
      auto s2 = weak.lock();
      if (!s2) return;
      WindowRec* r = s2->find(label);
      if (r == nullptr || r->document.current() != document) return;
      // Named for the extension too: the page may have moved on to another
      // document before this arrives there.
      webkit_web_view_send_message_to_page(
          r->view,
          webkit_user_message_new(k_event_message,
                                  g_variant_new("(uus)", document, id, text.c_str())),
          nullptr, nullptr, nullptr);
    });
  };
  shell->call_handler(std::move(call));
  return TRUE;
}

// The main frame committed a document, a new one or one shown again from the
// back/forward cache: from now on only it may call, judged by the address it
// committed at, and nothing the old one made is in reach.
void on_document_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* rec = static_cast<WindowRec*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  rec->document.committed(uri ? uri : "");
  // A fresh table rather than a cleared one: a command of the old document
  // still running stores its result in the old table, which goes with it.
  rec->resources = std::make_shared<ResourceTable>();
}

void on_document_lost(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->document.lost();
  rec->resources = std::make_shared<ResourceTable>();
}

}  // namespace

void Shell::connect_page_calls(WindowRec* rec) {
  rec->handlers.connect(rec->view, "load-changed", G_CALLBACK(on_document_changed), rec);
  rec->handlers.connect(rec->view, "web-process-terminated", G_CALLBACK(on_document_lost), rec);
  rec->handlers.connect(rec->view, "user-message-received", G_CALLBACK(on_user_message), rec);
}

}  // namespace orvia::shell::detail
