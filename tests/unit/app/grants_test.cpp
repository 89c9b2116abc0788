// Who may call what, as the running program decides it: the embedded
// configuration's grants, each service's own command table and the
// application's workspace commands, put together as the program does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run.hpp"
#include "bridge/dispatcher.hpp"
#include "config/shell_config.hpp"

namespace orvia::app {
namespace {

const config::ShellConfig& config() {
  static const config::ShellConfig c = config::build_shell_config().value();
  return c;
}

bridge::GrantTable program_grants() {
  const auto services = page_services();
  return bridge::GrantTable::build(config(), workspace_commands(), services);
}

std::string local_url() {
  return std::string(shell::local_scheme) + "://" + shell::local_host + "/index.html";
}
std::string workspace_page() { return config().workspace_origin + "/business"; }

struct Caller {
  const char* name;
  bool local;
  std::string url;
  std::string window;
};

std::vector<Caller> callers() {
  return {{"local page, main window", true, local_url(), "main"},
          {"local page, other window", true, local_url(), "popup"},
          {"workspace page, main window", false, workspace_page(), "main"},
          {"workspace page, other window", false, workspace_page(), "popup"},
          {"other site, main window", false, "https://elsewhere.example/business", "main"}};
}

// Every command a service implements is granted once, to the local pages of
// the main window, from the service's own table; the configuration does not
// list it a second time.
TEST(ProgramGrants, EachServiceCommandOnceForLocalMainPages) {
  const auto table = program_grants();
  std::size_t commands = 0;
  for (const auto& service : page_services()) {
    for (const std::string_view name : service->commands()) {
      ++commands;
      const std::string command = config::service_command(service->name(), name);
      EXPECT_TRUE(config().grants_for(command).empty()) << command << " is listed twice";
      for (const Caller& c : callers()) {
        const auto matched = table.resolve(command, c.local, c.url, c.window, c.window);
        const bool expected = c.local && c.window == "main";
        EXPECT_EQ(matched.size(), expected ? 1u : 0u) << command << " from " << c.name;
      }
    }
  }
  // notification: notify, request_permission, is_permission_granted; dialog:
  // message; updater: check, download, install, download_and_install.
  EXPECT_EQ(commands, 8u);
}

// The application's own command: the workspace's pages in the main window,
// and the local pages (which may call every application command).
TEST(ProgramGrants, WorkspaceCommandForWorkspacePagesInMain) {
  const auto table = program_grants();
  ASSERT_EQ(workspace_commands().size(), 1u);
  for (const auto& [command, handler] : workspace_commands()) {
    for (const Caller& c : callers()) {
      const auto matched = table.resolve(command, c.local, c.url, c.window, c.window);
      const bool granted = !c.local && c.url == workspace_page() && c.window == "main";
      EXPECT_EQ(matched.size(), granted ? 1u : 0u) << command << " from " << c.name;
    }
  }
}

}  // namespace
}  // namespace orvia::app
