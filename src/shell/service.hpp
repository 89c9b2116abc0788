#pragma once
// A service registered with the shell: page-callable commands under a service
// name, an optional page script, and settings from the configuration.
#include <algorithm>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/command.hpp"
#include "shell/shell.hpp"

namespace orvia::shell {

// One admitted service command, handed to Service::run on a runtime worker.
struct ServiceCall {
  std::optional<ShellHandle> shell;  // absent only in tests without a shell
  std::string command;               // the command name, without the service part
  Json args;                         // the argument object as the page sent it
  std::string window_label;
  std::string webview_label;
  Responder respond;  // answer exactly once, from any thread
  PageEmitter emit;   // push messages to a page callback (channels)
  std::shared_ptr<ResourceTable> resources;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual std::string name() const = 0;
  // Called once while the shell is assembled, on the GUI thread, with the
  // service's settings block (an empty object when it has none). An error
  // stops start-up.
  virtual Result initialize(const ShellHandle& /*shell*/, const Json& /*settings*/) { return {}; }
  // Script injected into the main frame of every page of the main window,
  // after the bridge; empty for none.
  virtual std::string page_script() const { return {}; }
  // The service's own command table: the names the page may call. Each is
  // granted to the local pages of the main window from this list alone.
  virtual std::vector<std::string_view> commands() const = 0;
  // Whether `command` is in that table.
  bool handles(std::string_view command) const {
    const auto table = commands();
    return std::find(table.begin(), table.end(), command) != table.end();
  }
  // Whether the service's commands wait on the network, child processes or
  // the user: they then run on the blocking pool, so that no number of them
  // can hold every runtime worker while other pages' calls queue behind.
  virtual bool waits() const { return false; }
  // Runs on a runtime worker (a blocking one when waits()); replies through
  // call.respond.
  virtual void run(ServiceCall call) = 0;
};

}  // namespace orvia::shell
