#pragma once
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "shell/shell.hpp"

namespace orvia::app {

// Assembles the shell from the embedded configuration and runs it. Returns
// only on a fatal start-up error, with the exit status.
int run();

// The page services, in registration order, which is their page scripts'
// order: notification, dialog, updater.
std::vector<std::shared_ptr<shell::Service>> page_services();

// The application's own commands, which the workspace's pages call in the
// main window: each is granted there by being listed here.
bridge::CommandTable workspace_commands();

// The hooks and handlers the application hands the shell.
shell::Result setup(const shell::ShellHandle& shell);
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

// The one application command.
void notify_pending_approvals(bridge::AppInvocation invocation);

// Its arguments, decoded in declaration order (count, filename, orgName);
// the first that fails gives the page's argument error text.
struct PendingApprovals {
  std::uint32_t count = 0;
  std::string filename;
  std::string org_name;
};
std::expected<PendingApprovals, std::string> decode_pending_approvals(const bridge::Json& args,
                                                                      std::string_view command);

// "https://host/business" for the configured workspace origin.
std::string workspace_url(const config::ShellConfig& config);

// The notification text for `count` new documents.
std::string approvals_body(std::uint32_t count, const std::string& filename,
                           const std::string& org_name);

}  // namespace orvia::app
