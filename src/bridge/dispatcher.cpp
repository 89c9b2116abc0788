/*
 * Takes calls that pages send as JSON text, decides whether each may run, and routes it to a
 * service or to a command in the table. A call is parsed into a request, given the origin and
 * labels its window reports, and then checked for the key, the document and the grants, in that
 * order, before anything is looked up to run. Grants are built once from the configuration, the
 * services and the workspace commands, and matched by command, page origin and window or webview.
 * Malformed calls and wrong keys get no reply; later refusals are recorded and answered.
 */
#include "bridge/dispatcher.hpp"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "base/ascii.hpp"
#include "base/bounded_json.hpp"
#include "base/expected.hpp"
#include "base/log.hpp"
#include "base/url.hpp"
#include "config/contracts.hpp"

namespace orvia::bridge {

namespace scripts {
extern const std::string_view bridge_js;
}

namespace {

constexpr std::string_view k_service_prefix = "plugin:";
constexpr std::string_view k_key_placeholder = "@INVOKE_KEY@";
constexpr std::string_view k_log_target = contracts::log_target::app;

using ascii::lower;

// The page's error text for a command that threw (call inside a handler),
// written as a record too.
std::string command_failure(const std::string& command) {
  std::string what;
  try {
    // Rethrows the exception the caller is handling, so that its type can be sorted here. Values
    // not derived from std::exception have no text to show.
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown error";
  }
  std::string text = "Command " + command + " failed: " + what;
  log::target(k_log_target)->error("{}", text);
  return text;
}

// A page call that is answered with a refusal, as a record: the command
// (cut short, as the page chose it), the window and the calling document's
// origin; never its arguments or key.
void record_refusal(const CommandRequest& request, std::string_view reason) {
  auto logger = log::target(k_log_target);
  // Tested first so that a muted level costs no string building or URL parsing.
  if (!logger->should_log(spdlog::level::info)) return;
  constexpr std::size_t kShownCommand = 80;
  std::string command = request.command.substr(0, kShownCommand);
  if (request.command.size() > kShownCommand) command += "...";
  std::string origin = request.replaced_document             ? std::string("a replaced document")
                       : is_local_origin(request.origin_url) ? std::string("the local page")
                                                             : origin_of(request.origin_url);
  if (origin.empty()) origin = "a page without an origin";
  logger->info("refused page call `{}` from window `{}` ({}): {}", command, request.window_label,
               origin, reason);
}

}  // namespace

std::string origin_of(const std::string& url) {
  // Scheme, host and a port other than the scheme's default, as the web's
  // same-origin rule compares them. Addresses without a host (about:, data:,
  // file:) have no origin a grant could name.
  auto parsed = base::Url::parse(url);
  if (!parsed || parsed->host().empty()) return {};
  std::string origin = parsed->scheme() + "://" + lower(parsed->host());
  if (auto port = parsed->port()) origin += ":" + std::to_string(*port);
  return origin;
}

// Looks only at the text before the first colon, whatever its case. Text without a colon is not
// local.
bool is_local_origin(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return false;
  return lower(url.substr(0, colon)) == shell::local_scheme;
}

// "plugin:store|get" gives "store" and "get". The split is at the first bar after the prefix, so
// later bars stay in the command name. Without a bar the result is empty and dispatch() treats the
// whole text as a table command.
std::optional<std::pair<std::string, std::string>> split_service_command(
    const std::string& command) {
  if (!command.starts_with(k_service_prefix)) return std::nullopt;
  auto bar = command.find('|', k_service_prefix.size());
  if (bar == std::string::npos) return std::nullopt;
  return std::make_pair(command.substr(k_service_prefix.size(), bar - k_service_prefix.size()),
                        command.substr(bar + 1));
}

// Adds to a copy of the configured grants and replaces none of them. Each service command is
// granted to local pages in the main window, and each workspace command to pages of the workspace
// origin there.
GrantTable GrantTable::build(const config::ShellConfig& config,
                             const CommandTable& workspace_commands,
                             std::span<const std::shared_ptr<shell::Service>> services) {
  auto grants = config.command_grants;
  for (const auto& service : services) {
    for (const std::string_view command : service->commands()) {
      config::CommandGrant local;
      local.command = config::service_command(service->name(), command);
      local.windows.push_back(*config::Pattern::compile(config.main_window_label));
      local.context = config::CommandGrant::Context::Local;
      grants[local.command].push_back(std::move(local));
    }
  }
  for (const auto& [name, handler] : workspace_commands) {
    config::CommandGrant remote;
    remote.command = name;
    remote.windows.push_back(*config::Pattern::compile(config.main_window_label));
    remote.context = config::CommandGrant::Context::Remote;
    // Passed through origin_of so that it has the same spelling as the page origins that resolve()
    // compares it with as plain text.
    remote.remote_origin = origin_of(config.workspace_origin + "/");
    grants[remote.command].push_back(std::move(remote));
  }
  return GrantTable(std::move(grants));
}

// Gives each grant that fits the call, or nothing for a command with no entry. The pointers lead
// into this table, so they must not outlive it.
std::vector<const config::CommandGrant*> GrantTable::resolve(
    const std::string& command, bool local_page, const std::string& origin_url,
    const std::string& window_label, const std::string& webview_label) const {
  std::vector<const config::CommandGrant*> matched;
  auto it = grants_.find(command);
  if (it == grants_.end()) return matched;
  const std::string page_origin = local_page ? std::string() : origin_of(origin_url);
  for (const auto& grant : it->second) {
    bool context_ok = false;
    if (grant.context == config::CommandGrant::Context::Local) {
      context_ok = local_page;
    } else {
      // The empty check keeps a page without an origin from matching a grant whose own origin came
      // out empty.
      context_ok = !local_page && !page_origin.empty() && page_origin == grant.remote_origin;
    }
    if (!context_ok) continue;
    bool window_ok = std::any_of(grant.windows.begin(), grant.windows.end(),
                                 [&](const config::Pattern& p) { return p.matches(window_label); });
    bool webview_ok =
        std::any_of(grant.webviews.begin(), grant.webviews.end(),
                    [&](const config::Pattern& p) { return p.matches(webview_label); });
    // One matching label is enough. An empty pattern list matches nothing, so a grant that lists
    // only windows is decided by the window label alone.
    if (window_ok || webview_ok) matched.push_back(&grant);
  }
  return matched;
}

// Only an object with a string "cmd" is required. Other fields that are absent or of the wrong
// type keep the request's defaults, so a missing key is not an error here but is turned away in
// dispatch().
std::expected<CommandRequest, std::string> parse_envelope(std::string_view payload) {
  Json message = ORVIA_TRY(base::parse_json(payload));
  if (!message.is_object()) return std::unexpected("not a bridge message");
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    return std::unexpected("not a bridge message");
  }
  CommandRequest request;
  request.command = command->get<std::string>();
  if (auto p = message.find("payload"); p != message.end()) request.arguments = std::move(*p);
  if (auto k = message.find("__invokeKey"); k != message.end() && k->is_string()) {
    request.invoke_key = k->get<std::string>();
  }
  if (auto c = message.find("callback"); c != message.end() && c->is_number_unsigned()) {
    request.callback = c->get<std::uint32_t>();
  }
  if (auto e = message.find("error"); e != message.end() && e->is_number_unsigned()) {
    request.error = e->get<std::uint32_t>();
  }
  return request;
}

// Origin and labels are taken from the call and not from the payload, so a page cannot name its
// own.
void Dispatcher::handle(shell::IncomingCall call) const {
  auto envelope = parse_envelope(call.payload);
  if (!envelope) {
    if (options_.report) options_.report("dropped a malformed invocation from the page");
    return;
  }
  CommandRequest request = std::move(*envelope);
  if (call.origin_url) {
    request.origin_url = std::move(*call.origin_url);
  } else {
    // A call without an origin is marked here and not refused yet, because dispatch() checks the
    // key before it answers anything.
    request.replaced_document = true;
  }
  request.window_label = std::move(call.window_label);
  request.webview_label = std::move(call.webview_label);
  dispatch(std::move(request), call.respond, call.emit, std::move(call.resources));
}

// The order of the checks matters: the key comes before any reply, and admission before any
// lookup. A page without a grant thus gets the same refusal whether or not the service or command
// exists.
void Dispatcher::dispatch(CommandRequest request, const shell::Responder& respond,
                          const shell::PageEmitter& emit,
                          std::shared_ptr<shell::ResourceTable> resources) const {
  // 1. Only our own bridge script knows the key. Compared in constant time;
  // neither key is ever written anywhere.
  // Without a process key nothing is admitted: an empty key would match an
  // empty one over zero bytes.
  const std::string& key = options_.invoke_key;
  // Sizes are compared first because sodium_memcmp reads key.size() bytes from both sides.
  if (key.empty() || request.invoke_key.size() != key.size() ||
      sodium_memcmp(request.invoke_key.data(), key.data(), key.size()) != 0) {
    if (options_.report) options_.report("dropped an invocation with a wrong invoke key");
    return;
  }

  // Every refusal below answers the page with one of these texts.
  const auto refuse = [&](std::string_view reason, std::string text) {
    record_refusal(request, reason);
    respond(shell::Reply::failure(std::move(text)));
  };

  // Has to come before the grants, as such a request carries no origin to judge it by.
  if (request.replaced_document) {
    refuse("sent by a document the window no longer shows",
           "Command " + request.command + std::string(contracts::refused_call_suffix));
    return;
  }

  // 2-4. Origin class, grant resolution, admission.
  const bool local = is_local_origin(request.origin_url);
  auto matched = options_.grants.resolve(request.command, local, request.origin_url,
                                         request.window_label, request.webview_label);
  auto service_parts = split_service_command(request.command);
  // Service commands need a matching grant even from a local page. Other commands are open to
  // local pages, and need a grant from remote ones.
  const bool admitted = service_parts ? !matched.empty() : (local || !matched.empty());
  if (!admitted) {
    refuse("not granted there",
           "Command " + request.command + std::string(contracts::refused_call_suffix));
    return;
  }

  // 5-6. Routing and execution.
  if (service_parts) {
    auto& [service_name, command_name] = *service_parts;
    // With no lookup function set, every service counts as not found.
    auto service = options_.find_service ? options_.find_service(service_name) : nullptr;
    if (!service) {
      refuse("no such service", "plugin " + service_name + " not found");
      return;
    }
    if (!service->handles(command_name)) {
      refuse("no such command", "Command " + command_name + " not found");
      return;
    }
    // The arguments are moved out here, so `request` no longer holds them afterwards. A call that
    // came without a resource table gets a fresh one, so the service is never handed a null table.
    shell::ServiceCall call{
        options_.shell,
        command_name,
        std::move(request.arguments),
        request.window_label,
        request.webview_label,
        respond,
        emit,
        resources ? std::move(resources) : std::make_shared<shell::ResourceTable>()};
    // A command that throws answers its page with an error text; the
    // exception never reaches the runtime's worker. A reply already sent
    // stands (the responder answers once).
    auto task = [service, call = std::move(call)]() mutable {
      // Responder and name are copied before run() takes the call, since the handler below needs
      // both after `call` has been moved from.
      const shell::Responder answer = call.respond;
      const std::string name = call.command;
      try {
        service->run(std::move(call));
      } catch (...) {
        answer(shell::Reply::failure(command_failure(name)));
      }
    };
    // A service that waits goes to spawn_blocking if that is set, and otherwise to spawn like the
    // rest. With no runner to use, the task runs right here and ends before dispatch() returns.
    const auto& run_on =
        service->waits() && options_.spawn_blocking ? options_.spawn_blocking : options_.spawn;
    if (run_on) {
      run_on(std::move(task));
    } else {
      task();
    }
    return;
  }

  auto command = options_.commands.find(request.command);
  if (command == options_.commands.end()) {
    refuse("no such command", "Command " + request.command + " not found");
    return;
  }
  // Table commands are called directly, on the thread that called dispatch(). The command name is
  // not moved, because the handler still needs it for the error text.
  try {
    command->second(AppInvocation{options_.shell, request.command, std::move(request.arguments),
                                  request.window_label, respond});
  } catch (...) {
    respond(shell::Reply::failure(command_failure(request.command)));
  }
}

// Sixteen random bytes become 32 lower-case hex digits; the buffer has one more place for the
// terminator.
std::expected<std::string, std::string> generate_invoke_key() {
  // sodium_init gives 1 when the library is already set up, so only negative results are failures
  // and repeated calls work.
  if (sodium_init() < 0)
    return std::unexpected(std::string("the secure random source could not be initialised"));
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return hex;
}

// The key must be the one held in the dispatcher's options, or dispatch() drops the calls made
// with it. Only the first placeholder is filled in.
std::string bridge_script(const std::string& key) {
  std::string text(scripts::bridge_js);
  auto at = text.find(k_key_placeholder);
  if (at != std::string::npos) text.replace(at, k_key_placeholder.size(), key);
  return text;
}

}  // namespace orvia::bridge
