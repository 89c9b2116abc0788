#pragma once
// What the shell hands to native command handlers: one page invocation, the
// way to answer it, and the way to push events back to the calling page.
// Pure C++: usable by the bridge and the services without the toolkit.
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "config/contracts.hpp"
#include "shell/resources.hpp"

namespace orvia::shell {

using Json = nlohmann::json;

// The shell's own local origin: pages it serves from the embedded assets
// (orvia://localhost/...). Only these pages are "local" to the permission check.
inline constexpr const char* local_scheme = contracts::local_scheme.data();
inline constexpr const char* local_host = contracts::local_host.data();

// One answer: success with a JSON value, or failure with a JSON value (every
// failure this program produces is a JSON string).
struct Reply {
  bool ok = true;
  Json value;  // null when the command has nothing to return

  static Reply success(Json v = nullptr) { return Reply{true, std::move(v)}; }
  static Reply failure(std::string text) { return Reply{false, Json(std::move(text))}; }
};

// Answers an invocation. Call exactly once, from any thread; the shell
// marshals it to the GUI thread and drops it when the page is gone.
using Responder = std::function<void(Reply)>;

// Sends a message to a callback the page registered (a channel id), from any
// thread. Dropped silently when the page is gone.
using PageEmitter = std::function<void(std::uint32_t callback_id, Json message)>;

// A raw invocation as it arrived from a page of a shell window, before any
// checking. Built by the shell on the GUI thread.
struct IncomingCall {
  std::string payload;  // the JSON text the page's bridge sent
  // The address of the calling document, as the view committed it; nullopt
  // when the call came from a document the view no longer shows (one being
  // replaced), which may call nothing.
  std::optional<std::string> origin_url;
  std::string window_label;
  std::string webview_label;
  Responder respond;
  PageEmitter emit;
  std::shared_ptr<ResourceTable> resources;  // the calling page's table
};

// Handles every IncomingCall of every shell window (installed by the app).
using CallHandler = std::function<void(IncomingCall)>;

}  // namespace orvia::shell
