#pragma once
// The native half of the script bridge: checks each page invocation, admits
// or refuses it against the grant table and routes it to the application's
// command table or to a service.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/shell_config.hpp"
#include "shell/command.hpp"
#include "shell/service.hpp"

namespace orvia::bridge {

using Json = nlohmann::json;

struct CommandRequest {
  std::string command;  // application command name, or "plugin:<service>|<command>"
  Json arguments = Json::object();
  std::uint32_t callback = 0;
  std::uint32_t error = 0;
  std::string invoke_key;
  std::string origin_url;
  std::string window_label;
  std::string webview_label;
  // Sent by a document the view no longer shows: refused like a command
  // without a grant, whatever its address.
  bool replaced_document = false;
};

// What an application command handler receives.
struct AppInvocation {
  std::optional<shell::ShellHandle> shell;
  std::string command;
  Json args;
  std::string window_label;
  shell::Responder respond;  // answer exactly once
};

using AppCommand = void (*)(AppInvocation invocation);
using CommandTable = std::map<std::string, AppCommand, std::less<>>;

// The grant table: command string -> grants. Read-only after start-up.
class GrantTable {
 public:
  // The configuration's grants, plus:
  // - each command of each of `services` (Service::commands), for the local
  //   pages of the main window;
  // - each of the application's `workspace_commands`, for pages of the
  //   workspace origin in the main window (local pages may call them all).
  static GrantTable build(const config::ShellConfig& config, const CommandTable& workspace_commands,
                          std::span<const std::shared_ptr<shell::Service>> services = {});
  explicit GrantTable(std::map<std::string, std::vector<config::CommandGrant>> grants)
      : grants_(std::move(grants)) {}

  // The grants of `command` that match the calling page, empty when none do.
  std::vector<const config::CommandGrant*> resolve(const std::string& command, bool local_page,
                                                   const std::string& origin_url,
                                                   const std::string& window_label,
                                                   const std::string& webview_label) const;

 private:
  std::map<std::string, std::vector<config::CommandGrant>> grants_;
};

// True when `url` is a page the shell serves itself (its own scheme).
bool is_local_origin(const std::string& url);
// scheme://host[:port] of `url`, lower-case, default port dropped; empty when
// it does not parse.
std::string origin_of(const std::string& url);

// Splits "plugin:<service>|<command>"; nullopt for application commands.
std::optional<std::pair<std::string, std::string>> split_service_command(
    const std::string& command);

// The envelope of a page call as the bridge sends it: the command, its
// arguments (left for the command to decode), the key and the callbacks.
// An error when the payload is not a bridge message.
std::expected<CommandRequest, std::string> parse_envelope(std::string_view payload);

class Dispatcher {
 public:
  struct Options {
    std::string invoke_key;
    GrantTable grants;
    CommandTable commands;
    std::function<std::shared_ptr<shell::Service>(const std::string&)> find_service;
    std::function<void(std::function<void()>)> spawn;  // runs service commands
    // Runs the commands of services that wait (Service::waits); `spawn`
    // when not given (its default, so that every maker of options need not
    // name it).
    std::function<void(std::function<void()>)> spawn_blocking = {};
    std::function<void(const std::string&)> report;  // a line for standard error
    std::optional<shell::ShellHandle> shell;
  };
  explicit Dispatcher(Options options) : options_(std::move(options)) {}

  // Parses what the page's bridge sent and dispatches it. A payload that is
  // not a bridge message is dropped like a wrong key.
  void handle(shell::IncomingCall call) const;

  void dispatch(CommandRequest request, const shell::Responder& respond,
                const shell::PageEmitter& emit = {},
                std::shared_ptr<shell::ResourceTable> resources = nullptr) const;

 private:
  Options options_;
};

// A fresh invoke key: 128 random bits from the system's secure source, hex.
// Fails when that source cannot be used; the program must not start then.
std::expected<std::string, std::string> generate_invoke_key();

// The bridge page script with `key` written into it.
std::string bridge_script(const std::string& key);

}  // namespace orvia::bridge
