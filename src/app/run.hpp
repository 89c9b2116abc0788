#pragma once
#include "bridge/dispatcher.hpp"
#include "shell/shell.hpp"

namespace orvia::app {

// Assembles the shell from the embedded configuration and runs it. Returns
// only on a fatal start-up error, with the exit status.
int run();

// The hooks and handlers the application hands the shell.
shell::Result setup(const shell::ShellHandle& shell);
void on_window_event(const shell::Window& window, shell::WindowEvent& event);

// The one application command.
void notify_pending_approvals(bridge::AppInvocation invocation);

// "https://host/business" for the configured workspace origin.
std::string workspace_url(const config::ShellConfig& config);

// The notification text for `count` new documents.
std::string approvals_body(std::uint32_t count, const std::string& filename,
                           const std::string& org_name);

}  // namespace orvia::app
